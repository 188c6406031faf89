#pragma once
// The C++ face of the shared leaf model (core/shared/leaf_formulas.h), which
// the GLSL physiology shaders include too.
#include "core/shared/shared_language.h"

namespace qaro::physiology {
#include "core/shared/leaf_formulas.h"
}  // namespace qaro::physiology
