// The configuration display (--showcfg).
#pragma once

namespace qm {

void showConfig();

}  // namespace qm
