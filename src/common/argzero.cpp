// Argument zero of the command line, for the executable's own path.
#include "common/argzero.h"

#include <utility>

namespace qm {
namespace {
std::string& storedArgZero() {
  static std::string value;
  return value;
}
}  // namespace

void SetArgZero(std::string argZero) { storedArgZero() = std::move(argZero); }
const std::string& ArgZero() { return storedArgZero(); }

}  // namespace qm
