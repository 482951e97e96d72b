// The values a configuration may not hold although their type is right: a negative limit, a
// combination of keys that cannot work.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/report.h"
#include "config/model.h"

namespace qm {

// The first value that is not allowed, as the failure of a start, a reload or a check (exit
// code 2): "Invalid value of "<key>" in tunnel <label>: <reason>." or, for a top-level key,
// "Invalid value of "<key>": <reason>.".
std::optional<Failure> validateConfig(const Config& config);

// Why a listed DNS name of the client identity rules can never match ("is empty", ...), or ""
// for a name or a pattern "*.<name>" whose star stands for exactly one leftmost label.
std::string dnsPatternFault(std::string_view pattern);

}  // namespace qm
