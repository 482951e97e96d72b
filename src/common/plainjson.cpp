// The monochrome twin of ColorJSON: the same line walk and wrapping, no escape sequences.
#include "common/plainjson.h"

#include "common/jsonlines.h"

namespace qm {

std::string PlainJSON(std::string_view text, int width) { return formatJsonLines(text, width, std::nullopt); }

}  // namespace qm
