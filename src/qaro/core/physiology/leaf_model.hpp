#pragma once
// The C++ face of the shared leaf model (core/physiology/leaf_formulas.h), which
// the GLSL physiology shaders include too.
#include "core/shader_shared.h"

namespace qaro::physiology {
#include "core/physiology/leaf_formulas.h"
}  // namespace qaro::physiology
