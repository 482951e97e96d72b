// The configuration display (--showcfg).
#include "config/showcfg.h"

namespace qm {

void showConfig() {}

}  // namespace qm
