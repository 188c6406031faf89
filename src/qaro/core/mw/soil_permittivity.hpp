#pragma once
// Choice among the three soil permittivity models.
#include <cmath>

#include "core/mw/dobson.hpp"
#include "core/mw/hallikainen.hpp"
#include "core/mw/mironov.hpp"
#include "core/vec.hpp"

namespace qaro::mw {

enum class SoilPermittivityModel : int { mironov = 0, dobson = 1, hallikainen = 2 };

// The selector is a float truncated toward zero: 0 chooses Mironov, 2 Hallikainen
// where the caller offers it, and every other value Dobson. NaN, infinities and
// values beyond the int range are "other values" too.
QARO_HD SoilPermittivityModel soil_permittivity_model(float selector, bool hallikainen_offered) {
    if (!(std::fabs(selector) < 2147483648.0f)) return SoilPermittivityModel::dobson;
    const int choice = static_cast<int>(selector);
    if (choice == 0) return SoilPermittivityModel::mironov;
    if (choice == 2 && hallikainen_offered) return SoilPermittivityModel::hallikainen;
    return SoilPermittivityModel::dobson;
}

// dobson_temperature in K; the other two models do not depend on temperature.
QARO_HD Permittivity soil_permittivity(SoilPermittivityModel model, float frequency, float sand, float clay,
                                       float moisture, float dobson_temperature) {
    switch (model) {
        case SoilPermittivityModel::mironov:
            return mironov_soil_permittivity(frequency, clay, moisture);
        case SoilPermittivityModel::hallikainen:
            return hallikainen_soil_permittivity(frequency, sand, clay, moisture);
        default:
            return dobson_soil_permittivity(frequency, sand, clay, moisture, dobson_temperature);
    }
}

}  // namespace qaro::mw
