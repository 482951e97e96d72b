// The usage screen.
#include "cli/usage.h"

#include "common/build.h"

namespace qm {

extern const char kUsageRevision[] = "$Rev: 5389 $";

void showUsage() {}

}  // namespace qm
