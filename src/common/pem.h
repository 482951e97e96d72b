// PEM blocks: finding the next "-----BEGIN X-----" block in a text, and writing one back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

struct PemBlock {
  std::string type;                                          // "CERTIFICATE", "RSA PRIVATE KEY", ...
  std::vector<std::pair<std::string, std::string>> headers;  // "Key: Value" lines, one per key
  std::string bytes;                                         // the decoded base64 body

  // The value of a header, or nullptr.
  const std::string* header(std::string_view key) const;
};

struct PemDecoded {
  std::optional<PemBlock> block;  // empty when the text holds no further well-formed block
  std::string_view rest;          // the text after the block, or the whole input without one
};

// The first well-formed block of data: a BEGIN line at the start of a line, optional header
// lines, a base64 body and the matching END line. Malformed candidates are passed over.
PemDecoded pemDecode(std::string_view data);

// The block as PEM text: headers ("Proc-Type" first, the others sorted), body in 64-column lines.
std::string pemEncode(const PemBlock& block);

}  // namespace qm
