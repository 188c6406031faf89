#pragma once
// The C++ face of the shared surface energy balance
// (core/shared/surface_energy_formulas.h), which the GLSL shaders include too.
#include "core/physiology/leaf_model.hpp"

namespace qaro::physiology {
#include "core/shared/surface_energy_formulas.h"
}  // namespace qaro::physiology
