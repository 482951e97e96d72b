// TLS settings of one tunnel side, filled by applyCustom and applied by the context builder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qm {

struct TlsOptions {
  uint16_t minVersion = 0;  // wire number; 0 means the default minimum, TLS 1.2
  uint16_t maxVersion = 0;  // 0 means the highest this library supports
  std::optional<std::vector<std::string>> nextProtos;        // ALPN
  std::optional<std::vector<uint16_t>> cipherSuites;         // TLS 1.2 and below, suite numbers
  std::optional<std::vector<uint16_t>> curvePreferences;     // supported-groups numbers
  bool sessionTicketsDisabled = false;
  bool dynamicRecordSizingDisabled = false;
};

// Lower-case suite names of the settings string and their TLS suite numbers; built before main
// runs, never changed afterwards.
extern const std::map<std::string, uint16_t, std::less<>> cipherSuiteNames;

// Applies the settings string to options; the first entry that fails ends the call with its
// error, the entries before it staying applied.
Error applyCustom(std::string_view text, TlsOptions& options);

}  // namespace qm
