// Errors taken off OpenSSL's error queue.
#include "common/ossl.h"

#include <openssl/err.h>

#include <string>

namespace qm {

Error opensslError(std::string_view what) {
  std::string text(what);
  std::string reasons;
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    std::string piece = reason ? reason : ("error " + std::to_string(ERR_GET_REASON(code)));
    if (reasons.find(piece) != std::string::npos) continue;
    if (!reasons.empty()) reasons += ": ";
    reasons += piece;
  }
  if (reasons.empty()) reasons = "unknown error";
  if (!text.empty()) text += ": ";
  text += reasons;
  return Error::fromText(std::move(text));
}

void clearOpensslErrors() { ERR_clear_error(); }

}  // namespace qm
