#pragma once
// Tree-trunk wood as a linear volume mix of a dry host (permittivity 1.5),
// bound water (up to 12 % of the volume) and free water. Half of the trunk
// moisture is the water volume fraction of the wood.
#include "core/mw/bounds.hpp"
#include "core/mw/permittivity.hpp"
#include "core/mw/water_relaxation.hpp"
#include "core/vec.hpp"

namespace qaro::mw {

QARO_HD Permittivity trunk_permittivity(float frequency, float wood_moisture, float temperature) {
    const float water = 0.5f * wood_moisture;
    const float bound = at_most(water, 0.12f);
    const float free = at_least(water - 0.12f, 0.0f);
    const float t = temperature - 273.15f;
    // Static permittivity of pure water minus its optical limit 4.9.
    const float delta = 88.045f - 0.4147f * t + 0.0006295f * t * t + 1.075e-5f * t * t * t - 4.9f;
    const float x_f = frequency * water_relaxation_polynomial(t);
    const float x_b = 6.2831855f * frequency * 4e-11f;
    const float bound_relax = 1.0f + x_b * x_b;
    const float free_relax = 1.0f + x_f * x_f;
    const float real = 1.5f + bound * (4.9f + 52.8f / bound_relax - 1.5f) + free * (4.9f + delta / free_relax - 1.0f);
    const float loss = bound * x_b * 52.8f / bound_relax + free * x_f * delta / free_relax;
    return {real, loss};
}

}  // namespace qaro::mw
