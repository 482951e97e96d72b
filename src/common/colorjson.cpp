// ANSI colouring of indented JSON text.
#include "common/colorjson.h"

#include "common/jsonlines.h"

namespace qm {

std::string ColorJSON(std::string_view text, std::string_view keyColour, int width) {
  return formatJsonLines(text, width, keyColour);
}

}  // namespace qm
