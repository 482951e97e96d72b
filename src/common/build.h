// Version text and the build number raised by the revision markers of the source units.
#pragma once

#include <string_view>

namespace qm {

inline constexpr const char* versionText = "1.1";

// Revision markers of the six source units, "$Rev: N $".
extern const char kMainRevision[];
extern const char kConfigRevision[];
extern const char kCommonRevision[];
extern const char kUsageRevision[];
extern const char kProcattrRevision[];
extern const char kPasswordRevision[];

// Raises the build number to the marker's revision when that is higher; a bad marker counts 0.
void GetBuild(std::string_view marker);
long long buildNumber();

// A decimal integer with optional sign, or def when text is not one.
long long AtoiDef(std::string_view text, long long def);

}  // namespace qm
