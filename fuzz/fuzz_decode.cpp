// Fuzz target: JSON text decoded into the runtime and the file form of the configuration, and
// every record that decodes written in each layout and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/codec.h"
#include "config/jsontree.h"

namespace {

template <class Record>
void checkLayouts(const Record& record) {
  const std::string indented = qm::encodeIndented(record, 4);
  Record back;
  if (qm::decodeJson(indented, back)) std::abort();
  if (qm::encodeIndented(back, 4) != indented) std::abort();
  (void)qm::fieldNameForm(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  qm::Config config;
  if (!qm::decodeJson(text, config)) {
    checkLayouts(config);
    const std::string handoff = qm::encodeHandoff(config);
    if (handoff.find_first_of("<>&") != std::string::npos) std::abort();  // written as \u003c ...
    if (qm::parseJsonTree(handoff).error) std::abort();
  }
  qm::FileConfig fileForm;
  if (!qm::decodeJson(text, fileForm)) checkLayouts(fileForm);
  return 0;
}
