// Pass-phrase decryption of PEM private key blocks: the legacy "DEK-Info" form and PKCS#8.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/pem.h"

namespace qm {

// The text of the error that a wrong pass phrase gives, which the loader looks for.
inline constexpr std::string_view kIncorrectPassword = "x509: decryption password incorrect";

// True when the block carries a "DEK-Info" header.
bool isEncryptedPemBlock(const PemBlock& block);

// Decrypts a legacy-encrypted block (DES-CBC, DES-EDE3-CBC, AES-128/192/256-CBC, key from the
// MD5-based derivation salted with the first 8 bytes of the IV) and removes its padding.
// A bad padding is reported with the text kIncorrectPassword.
Result<std::string> decryptPemBlock(const PemBlock& block, std::string_view password);

// Decrypts an "ENCRYPTED PRIVATE KEY" block into the DER of an unencrypted PKCS#8 key.
Result<std::string> decryptPkcs8Block(const PemBlock& block, std::string_view password);

// Loads the "default" and "legacy" providers (single DES lives in the latter); once per process.
void loadCryptoProviders();

}  // namespace qm
