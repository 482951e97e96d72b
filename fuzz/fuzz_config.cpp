// Fuzz target: configuration text through the preprocessor and the JSON reader, and every
// record that decodes must come back unchanged through the hand-off text. Naming an error where
// it stands never changes whether the text decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/preprocess.h"
#include "config/codec.h"
#include "config/configfile.h"

namespace {

void checkRoundTrip(const qm::Config& config) {
  const std::string text = qm::encodeHandoff(config);
  auto plain = qm::PreprocessJson(text, "/nonexistent/handoff");
  if (plain.error) std::abort();
  qm::Config back;
  if (qm::decodeJson(plain.value, back)) std::abort();
  if (qm::encodeHandoff(back) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Include lines would read arbitrary host files (devices among them); they are tested apart.
  if (text.find('%') != std::string::npos) return 0;
  qm::Config direct;
  if (!qm::decodeJson(text, direct)) checkRoundTrip(direct);
  auto plain = qm::PreprocessJsonMapped(text, "/nonexistent/config.json");
  if (plain.error) return 0;
  qm::Config config;
  const qm::Error mapped = qm::decodePreprocessed(plain.value, config);
  qm::Config unmapped;
  if (bool(mapped) != bool(qm::decodeJson(plain.value.text, unmapped))) std::abort();
  if (!mapped) checkRoundTrip(config);
  qm::FileConfig fileForm;
  if (!qm::decodePreprocessed(plain.value, fileForm)) (void)qm::encodeIndented(fileForm, 4);
  return 0;
}
