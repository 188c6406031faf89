#pragma once
// QARO_MAX_DEPTH: a whole decimal in [1, 2147483647] that replaces the maximum
// path depth of the renderers; anything else leaves the depth unchanged.
#include <optional>

namespace qaro {

// The value of a QARO_MAX_DEPTH text, or nothing when the text is not a whole
// decimal in [1, 2147483647] (surrounding blanks and a leading '+' allowed).
std::optional<int> parse_max_depth(const char* text);

// max_depth, or the environment's QARO_MAX_DEPTH when that is valid; in that case
// prints "<tag> QARO_MAX_DEPTH=<value>" on standard output. Read on every call.
int max_depth_from_environment(int max_depth, const char* tag);

}  // namespace qaro
