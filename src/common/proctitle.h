// The process's title as ps and top show it: the command line, rewritten in place.
#pragma once

#include <string_view>

namespace qm {

// Takes over the space of the command line and of the environment strings that follow it,
// moving the environment elsewhere first. Called once by main with its own arguments, before
// anything reads the environment through saved pointers; later calls change nothing.
void initProcTitle(int argc, char** argv);

// Shows `title` as the process's command line, cut to the space the original one had (its
// arguments and environment strings). Without initProcTitle it does nothing.
void setProcTitle(std::string_view title);

}  // namespace qm
