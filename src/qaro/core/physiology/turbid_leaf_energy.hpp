#pragma once
// The C++ face of the shared Turbid leaf energy balance
// (core/shared/turbid_leaf_energy_formulas.h), which the Vulkan energy-balance
// kernel includes too.
#include "core/physiology/surface_energy_balance.hpp"

namespace qaro::physiology {
#include "core/shared/turbid_leaf_energy_formulas.h"
}  // namespace qaro::physiology
