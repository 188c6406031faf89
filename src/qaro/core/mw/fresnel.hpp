#pragma once
// Power reflectivities of a smooth dielectric half-space.
#include "core/mw/complex.hpp"
#include "core/mw/permittivity.hpp"

namespace qaro::mw {

struct FresnelReflectivity {
    float h;  // transverse electric
    float v;  // transverse magnetic
};

// mu is the cosine of the local incidence angle (callers keep it >= 0.001);
// eps = eps_r + j·eps_i, the sign of eps_i does not change the reflectivities.
QARO_HD FresnelReflectivity fresnel_reflectivity(float mu, float eps_r, float eps_i) {
    const ComplexF eps{eps_r, eps_i};
    const ComplexF s = principal_sqrt(ComplexF{eps_r - (1.0f - mu * mu), eps_i});
    const ComplexF m{mu, 0.0f};
    const ComplexF r_h = (m - s) / (m + s);
    const ComplexF r_v = (eps * mu - s) / (eps * mu + s);
    return {norm2(r_h), norm2(r_v)};
}

// The model permittivities carry the loss as a positive number.
QARO_HD FresnelReflectivity fresnel_reflectivity(float mu, Permittivity eps) {
    return fresnel_reflectivity(mu, eps.real, -eps.loss);
}

}  // namespace qaro::mw
