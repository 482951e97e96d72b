// Process attributes of the daemon child.
#include "common/build.h"

namespace qm {

extern const char kProcattrRevision[] = "$Rev: 5347 $";

}  // namespace qm
