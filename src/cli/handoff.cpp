// The removal of the hand-off file, by the launcher and by its daemon child.
#include "cli/handoff.h"

#include "common/tempfile.h"

namespace qm {

void removeHandoff(const std::string& path, const Reporter& reporter) {
  reporter.warnIf(DeleteTempFiles(path), "Failed to delete temporary configuration file %s.", path);
}

}  // namespace qm
