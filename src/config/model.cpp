// Configuration records: the tunnel label and the process-wide instance.
#include "config/model.h"

#include "common/build.h"
#include "common/format.h"

namespace qm {

extern const char kConfigRevision[] = "$Rev: 5502 $";

Config configuration;
std::string configFile;

std::string Tunnel::Name() const {
  return Sprintf("<%s:%d -> %s:%d>", Listen.Addr, Listen.Port, Connect.Addr, Connect.Port);
}

}  // namespace qm
