// The pass phrase prompt.
#include "common/build.h"

namespace qm {

extern const char kPasswordRevision[] = "$Rev: 5546 $";

}  // namespace qm
