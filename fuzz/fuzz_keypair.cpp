// Fuzz target: X509KeyPair over certificate text, key text and pass phrase (NUL-separated),
// plain, legacy-encrypted and PKCS#8 keys alike.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/keypair.h"
#include "fuzz_input.h"
#include "tunnel/tls/context.h"

namespace {

void check(const qm::Result<qm::Certificate>& pair) {
  if (pair.error) {
    if (pair.error.text().empty() || pair.value.leaf || pair.value.key) std::abort();
  } else if (!pair.value.leaf || !pair.value.key) {
    std::abort();
  }
  // Every failing OpenSSL call has had its entries taken off the queue.
  if (ERR_peek_error() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::initTls();  // single DES keys need the legacy provider
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = qm::fuzz::splitInput(data, size, 3);
  check(qm::X509KeyPair(parts[0], parts[1], parts[2]));
  if (parts[2].empty()) {
    bool asked = false;
    const qm::PassphraseCallback ask = [&]() -> qm::Result<std::string> {
      asked = true;
      return {"s3cret phrase", {}};
    };
    check(qm::X509KeyPair(parts[0], parts[1], "", ask));
  }
  return 0;
}
