// Errors taken off OpenSSL's error queue.
#include "common/ossl.h"

#include <openssl/err.h>

#include <string>

namespace qm {

// Empties the calling thread's OpenSSL error queue and joins the reasons into one Error; codes
// taken earlier can be worded later.
std::vector<unsigned long> takeOpensslErrors() {
  std::vector<unsigned long> codes;
  while (unsigned long code = ERR_get_error()) codes.push_back(code);
  return codes;
}

Error opensslErrorFrom(std::string_view what, const std::vector<unsigned long>& codes) {
  std::string text(what);
  std::string reasons;
  for (unsigned long code : codes) {
    const char* reason = ERR_reason_error_string(code);
    // OpenSSL has no reason text for some codes; these appear by number.
    std::string piece = reason ? reason : ("error " + std::to_string(ERR_GET_REASON(code)));
    // A substring test: it drops repeats, and also a reason contained in the text gathered so far.
    if (reasons.find(piece) != std::string::npos) continue;
    if (!reasons.empty()) reasons += ": ";
    reasons += piece;
  }
  if (reasons.empty()) reasons = "unknown error";
  if (!text.empty()) text += ": ";
  text += reasons;
  return Error::fromText(std::move(text));
}

Error opensslError(std::string_view what) { return opensslErrorFrom(what, takeOpensslErrors()); }

void clearOpensslErrors() { ERR_clear_error(); }

}  // namespace qm
