// Fuzz target: configuration text through the preprocessor and the JSON reader, and every
// record that decodes must come back unchanged through the hand-off text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/preprocess.h"
#include "config/codec.h"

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
  auto plain = qm::PreprocessJson(text, "/nonexistent/config.json");
  if (plain.error) return 0;
  qm::Config config;
  if (!qm::decodeJson(plain.value, config)) checkRoundTrip(config);
  qm::FileConfig fileForm;
  if (!qm::decodeJson(plain.value, fileForm)) (void)qm::encodeIndented(fileForm, 4);
  return 0;
}
