// Black-body spectral radiance in f32 for the shaders, which have no doubles:
// within 5e-6 of the host's double formula (core/sensor.hpp) over the thermal
// infrared, and finite from the far Wien tail to radio wavelengths; written
// once for C++ and GLSL (see shared_language.h).
#ifndef QARO_PLANCK_FORMULAS_H
#define QARO_PLANCK_FORMULAS_H
#include "core/shared/shared_language.h"

QARO_SHARED_BEGIN

// expm1 to f32 accuracy: a series below 0.5, exp(x) - 1 above.
QARO_SHARED float planck_expm1(float x) {
    if (x >= 0.5f) return qexp(x) - 1.0f;
    float term = 1.0f;
    for (int n = 9; n >= 1; --n) term = 1.0f + x * term / float(n + 1);
    return x * term;
}

// Black-body spectral radiance (W m-2 sr-1 nm-1) of the host's double formula
// in f32: zero beyond x = h c / (lambda k T) = 700, the Wien tail in log space
// where exp(x) leaves f32.
QARO_SHARED float planck_radiance_f32(float wavelength_nm, float temperature) {
    if (!(wavelength_nm > 0.0f) || !(temperature > 0.0f)) return 0.0f;
    const float x = 14387768.775039337f / (temperature * wavelength_nm);
    if (x > 700.0f) return 0.0f;
    const float l = wavelength_nm * 1e-3f;  // micrometres
    const float l5 = l * l * l * l * l;
    const float c = 1.1910429723971884e5f;  // 2 h c^2 in W um^4 m-2 sr-1, per nm
    if (x > 80.0f) return qexp(log(c / l5) - x);
    return c / (l5 * planck_expm1(x));
}

QARO_SHARED_END

#endif  // QARO_PLANCK_FORMULAS_H
