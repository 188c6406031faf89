#pragma once
// Far-field scattering amplitudes of an infinitely long homogeneous dielectric
// cylinder lit by a plane wave at oblique incidence: the exact cylindrical-mode
// series truncated to the orders 0 to 30.
#include <cmath>

#include "core/mw/bessel.hpp"
#include "core/mw/complex.hpp"
#include "core/vec.hpp"

namespace qaro::mw {

constexpr int kCylinderModes = 31;  // orders 0..30

// Scattering coefficients of one mode: transverse magnetic, transverse electric, cross.
struct CylinderMode {
    ComplexD e;
    ComplexD h;
    ComplexD x;
    bool present;
};

// What every mode of one incidence shares.
struct CylinderIncidence {
    double c;           // cos psi
    double s;           // sin psi
    double k0a;         // free-space wavenumber times radius
    ComplexD eps;       // eps_r + j·|eps_i|
    ComplexD inv_n;     // 1/N, N = sqrt(eps - s^2)
    ComplexD eps_over_n;
    ComplexD q_unit;    // q_n / n = (s/k0a)·(1/N^2 - 1/c^2)
    double x;           // external argument k0a·c as a float
    ComplexD z;         // internal argument k0a·N as a complex float
    double degenerate;  // the bound 1e-60 on |D_n|^2 of a dropped mode, in the scaled units of U_n
};

// Mode n from J_n(x), Y_n(x) and the scaled J_n(z) with the order above each.
// The coefficients are ratios of terms of equal degree in U_n, so the common
// exp(-|Im z|) scale of the U_n cancels in them.
QARO_HD CylinderMode cylinder_mode(const CylinderIncidence& in, int n, double jx, double jx1, double yx, double yx1,
                                   ComplexD u, ComplexD u1) {
    CylinderMode mode{{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, false};
    // An overflowed Y_n means |H_n| beyond any bound, where every coefficient tends to 0.
    if (std::isinf(yx) || std::isinf(yx1)) return mode;
    const double nd = static_cast<double>(n);
    const double djx = (nd / in.x) * jx - jx1;
    const ComplexD h{jx, yx};
    const ComplexD dh{djx, (nd / in.x) * yx - yx1};
    const ComplexD du = ComplexD{nd, 0.0} / in.z * u - u1;
    const ComplexD q = in.q_unit * nd;
    const ComplexD hu_term = dh * u / in.c;
    const ComplexD a = in.inv_n * h * du - hu_term;
    const ComplexD b = in.eps_over_n * h * du - hu_term;
    const ComplexD qhu = q * h * u;
    const ComplexD d = a * b - qhu * qhu;
    if (norm2(d) <= in.degenerate) return mode;
    const ComplexD ju_term = u * (djx / in.c);
    const ComplexD a_j = in.inv_n * du * jx - ju_term;
    const ComplexD b_j = in.eps_over_n * du * jx - ju_term;
    const ComplexD p = q * q * jx * h * u * u;
    mode.e = (p - b_j * a) / d;
    mode.h = (p - a_j * b) / d;
    if (n >= 1) mode.x = times_j(q * u * u / (d * in.c)) * (2.0 / (3.141592653589793 * in.x));
    mode.present = true;
    return mode;
}

// The shared quantities of one incidence; false when nothing scatters: a
// direction along the axis, or no cylinder (zero radius or frequency).
QARO_HD bool cylinder_incidence(CylinderIncidence& in, float frequency, float radius, float eps_r, float eps_i,
                                float psi) {
    in.c = std::cos(static_cast<double>(psi));
    in.s = std::sin(static_cast<double>(psi));
    if (std::fabs(in.c) < 1e-6) return false;
    in.k0a = 6.283185307179586 * static_cast<double>(frequency) / 2.998e8 * static_cast<double>(radius);
    const float x = static_cast<float>(in.k0a * in.c);
    if (x == 0.0f) return false;
    in.x = x;
    in.eps = ComplexD{eps_r, std::fabs(static_cast<double>(eps_i))};
    const ComplexD inner = ComplexD{in.eps.re - in.s * in.s, in.eps.im};
    const ComplexD n_int = principal_sqrt(inner);
    in.z = complex_cast<double>(complex_cast<float>(n_int * in.k0a));
    in.inv_n = ComplexD{1.0, 0.0} / n_int;
    in.eps_over_n = in.eps / n_int;
    in.q_unit = (ComplexD{1.0, 0.0} / inner - ComplexD{1.0 / (in.c * in.c), 0.0}) * (in.s / in.k0a);
    in.degenerate = 1e-60 * std::exp(-4.0 * std::fabs(in.z.im));
    return true;
}

// t0: co-polarised amplitude of the field component in the plane of the axis;
// t1: co-polarised amplitude of the component normal to it; t2: cross-polarised.
// eps = eps_r + j·|eps_i|; psi is the angle between the incident direction and
// the plane normal to the axis; phi the scattering azimuth about the axis from
// the backscatter direction (pi is forward).
QARO_HD void dielectric_cylinder_scattering(ComplexF& t0, ComplexF& t1, ComplexF& t2, float frequency, float radius,
                                            float eps_r, float eps_i, float psi, float phi) {
    t0 = t1 = t2 = ComplexF{0.0f, 0.0f};
    CylinderIncidence in;
    if (!cylinder_incidence(in, frequency, radius, eps_r, eps_i, psi)) return;

    float jx[kBesselOrders], yx[kBesselOrders];
    ComplexF jz[kBesselOrders];
    bessel_j_real(static_cast<float>(in.x), jx);
    bessel_y_real(static_cast<float>(in.x), yx);
    bessel_j_complex_scaled(complex_cast<float>(in.z), jz);

    ComplexD s0{0.0, 0.0}, s1{0.0, 0.0}, s2{0.0, 0.0};
    for (int n = 0; n < kCylinderModes; ++n) {
        const CylinderMode mode = cylinder_mode(in, n, jx[n], jx[n + 1], yx[n], yx[n + 1],
                                                complex_cast<double>(jz[n]), complex_cast<double>(jz[n + 1]));
        if (!mode.present) continue;
        // Weight 1 for n = 0 and (-1)^n·2 above.
        const double weight = n == 0 ? 1.0 : (n % 2 == 0 ? 2.0 : -2.0);
        const double angle = static_cast<double>(n) * static_cast<double>(phi);
        s0 = s0 + mode.e * (weight * std::cos(angle));
        s1 = s1 + mode.h * (weight * std::cos(angle));
        s2 = s2 + times_j(mode.x) * (weight * std::sin(angle));
    }
    t0 = complex_cast<float>(s0);
    t1 = complex_cast<float>(s1);
    t2 = complex_cast<float>(s2);
}

}  // namespace qaro::mw
