// Configuration records: the tunnel label.
#include "config/model.h"

#include "common/build.h"
#include "common/format.h"

namespace qm {

// Formats the two endpoints of a tunnel as one label.
extern const char kConfigRevision[] = "$Rev: 5502 $";

std::string tunnelLabel(const std::string& listenAddr, int32_t listenPort, const std::string& connectAddr,
                        int32_t connectPort) {
  // An empty listen address with port 443 starts the label as "<:443".
  return Sprintf("<%s:%d -> %s:%d>", listenAddr, listenPort, connectAddr, connectPort);
}

}  // namespace qm
