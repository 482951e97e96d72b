// The version banner.
#include "cli/banner.h"

#include <cstdio>

#include "common/build.h"

namespace qm {

// Prints the version and build number to standard output; both branches spell out the same text,
// so wording changes belong in both.
void showVersion(bool mono) {
  if (mono) {
    std::printf("\nQuillmoor (version %s, build %lld)\n", versionText, buildNumber());
  } else {
    std::printf("\n\033[38;5;13;1mQuillmoor \033[0m(version \033[38;5;27m%s\033[0m, build \033[38;5;33m%lld\033[0m)\n",
                versionText, buildNumber());
  }
}

}  // namespace qm
