#pragma once
// Bessel functions of orders 0 to 31 for the cylinder mode series: J_n and Y_n
// of a real argument and J_n of a complex argument.
#include <cmath>

#include "core/mw/bounds.hpp"
#include "core/mw/complex.hpp"
#include "core/vec.hpp"

namespace qaro::mw {

constexpr int kBesselOrders = 32;  // modes 0..30 and the order above for their derivatives

// Beyond this magnitude the downward recurrences would run for too long; no
// tree trunk comes near it (at 40 GHz it is a radius of about 100 m).
constexpr double kMaxBesselArgument = 1e5;

QARO_HD double squared_magnitude(double v) { return v * v; }
QARO_HD double squared_magnitude(ComplexD v) { return norm2(v); }

// First order of Miller's downward recurrence for arguments of magnitude r:
// above the highest kept order and above r, with a margin that grows with the
// width of the turning region (r^(1/3)), so that J_start(r) is negligible
// against the kept orders for any r.
QARO_HD int miller_start_order(double r) {
    const double top = r > double(kBesselOrders - 1) ? r : double(kBesselOrders - 1);
    return static_cast<int>(top) + 20 + static_cast<int>(8.0 * std::cbrt(top));
}

// Miller's recurrence J_(k-1) = k·(2/r)·J_k - J_(k+1) from order `start` down to
// 0, seeded with J_start = 1e-30 and J_(start+1) = 0. Keeps orders 0..31 and
// returns the sum of weight(n, J_n) over all orders, for the normalisation.
// Values whose squared magnitude passes 1e200 are scaled by 1e-100 together
// with everything computed before them.
template <typename T, typename Weight>
QARO_HD T miller_recurrence(T two_over_arg, int start, T seed, T (&kept)[kBesselOrders], Weight weight) {
    for (int n = 0; n < kBesselOrders; ++n) kept[n] = T{};
    T above{};
    T current = seed;
    if (start < kBesselOrders) kept[start] = current;
    T sum = weight(start, current);
    for (int k = start; k >= 1; --k) {
        T next = (two_over_arg * static_cast<double>(k)) * current - above;
        if (squared_magnitude(next) > 1e200) {
            next = next * 1e-100;
            current = current * 1e-100;
            sum = sum * 1e-100;
            for (int n = 0; n < kBesselOrders; ++n) kept[n] = kept[n] * 1e-100;
        }
        above = current;
        current = next;
        if (k - 1 < kBesselOrders) kept[k - 1] = next;
        sum = sum + weight(k - 1, next);
    }
    return sum;
}

// J_n(x), n = 0..31, normalised by the sum rule J_0 + 2·(J_2 + J_4 + ...) = 1.
QARO_HD void bessel_j_real(float x, float (&j)[kBesselOrders]) {
    const double r = std::fabs(static_cast<double>(x));
    if (r < 1e-12) {
        for (int n = 0; n < kBesselOrders; ++n) j[n] = n == 0 ? 1.0f : 0.0f;
        return;
    }
    if (!(r <= kMaxBesselArgument)) {
        for (int n = 0; n < kBesselOrders; ++n) j[n] = quiet_nan();
        return;
    }
    double kept[kBesselOrders];
    const auto sum_rule = [](int n, double v) { return n == 0 ? v : (n % 2 == 0 ? 2.0 * v : 0.0); };
    const double sum = miller_recurrence(2.0 / static_cast<double>(x), miller_start_order(r), 1e-30, kept, sum_rule);
    for (int n = 0; n < kBesselOrders; ++n) j[n] = static_cast<float>(kept[n] / sum);
}

// Exponentially scaled J_n(z)·exp(-|Im z|), n = 0..31. The generating function
// at t = -i (t = i for Im z < 0) gives J_0 + 2·sum (-/+i)^n J_n = exp(-/+i·z),
// whose terms and value both grow like exp(|Im z|): unlike J_0 + 2·sum J_2k = 1
// it does not cancel for lossy arguments, and the scaled values cannot overflow.
QARO_HD void bessel_j_complex_scaled(ComplexF z, ComplexF (&j)[kBesselOrders]) {
    const ComplexD zd = complex_cast<double>(z);
    const double r = std::sqrt(norm2(zd));
    if (r < 1e-12) {
        for (int n = 0; n < kBesselOrders; ++n) j[n] = ComplexF{n == 0 ? 1.0f : 0.0f, 0.0f};
        return;
    }
    if (!(r <= kMaxBesselArgument)) {
        const float nan = quiet_nan();
        for (int n = 0; n < kBesselOrders; ++n) j[n] = ComplexF{nan, nan};
        return;
    }
    const bool upper = zd.im >= 0.0;
    const auto generating = [upper](int n, ComplexD v) {
        // (-i)^n for the upper half plane, i^n for the lower one; doubled for n >= 1.
        const int quarter = upper ? (4 - n % 4) % 4 : n % 4;
        const ComplexD turned = quarter == 0 ? v : quarter == 1 ? times_j(v) : quarter == 2 ? -v : -times_j(v);
        return n == 0 ? turned : turned * 2.0;
    };
    ComplexD kept[kBesselOrders];
    const ComplexD two_over_z = conj(zd) * (2.0 / norm2(zd));
    const ComplexD sum = miller_recurrence(two_over_z, miller_start_order(r), ComplexD{1e-30, 0.0}, kept, generating);
    const ComplexD target{std::cos(zd.re), upper ? -std::sin(zd.re) : std::sin(zd.re)};  // exp(-/+i·Re z)
    const ComplexD scale = target / sum;
    for (int n = 0; n < kBesselOrders; ++n) j[n] = complex_cast<float>(kept[n] * scale);
}

// Y_0(x) and Y_1(x) in single precision: Hankel's asymptotic forms from x = 8 on,
// the power series below.
QARO_HD void bessel_y01(float x, float& y0, float& y1) {
    if (x >= 8.0f) {
        const float t = 8.0f / x;
        const float y = t * t;
        const float a = std::sqrt(0.63661975f / x);
        const float p0 = 1.0f + y * (-0.0010986286f + y * (2.7345104e-5f + y * (-2.0733708e-6f + y * 2.0938872e-7f)));
        const float q0 =
            -0.015625f + y * (0.00014304888f + y * (-6.9111475e-6f + y * (7.621095e-7f + y * (-9.349352e-8f))));
        const float p1 = 1.0f + y * (0.00183105f + y * (-3.5163965e-5f + y * (2.4575202e-6f + y * (-2.4033702e-7f))));
        const float q1 =
            0.046875f + y * (-0.00020026909f + y * (8.449199e-6f + y * (-8.822899e-7f + y * 1.05787414e-7f)));
        y0 = a * (p0 * std::sin(x - 0.7853982f) + t * q0 * std::cos(x - 0.7853982f));
        y1 = a * (p1 * std::sin(x - 2.3561945f) + t * q1 * std::cos(x - 2.3561945f));
        return;
    }
    const float h = x / 2.0f;
    const float u = -h * h;
    float t = 1.0f, v = 1.0f;       // terms of the J_0 and J_1/h series
    float s0 = 1.0f, s1_sum = 1.0f;  // their sums
    float harmonic = 0.0f;
    float e0 = 0.0f;
    float e1 = 1.0f;  // k = 0 term: v_0·(2·H_0 + 1)
    for (int k = 1; k <= 40; ++k) {
        const float kf = static_cast<float>(k);
        t = t * u / (kf * kf);
        v = v * u / (kf * (kf + 1.0f));
        harmonic += 1.0f / kf;
        s0 += t;
        s1_sum += v;
        e0 -= t * harmonic;
        e1 += v * (2.0f * harmonic + 1.0f / (kf + 1.0f));
        if (k >= 5 && std::fabs(t) < 1e-12f * std::fabs(s0)) break;
    }
    const float s1 = h * s1_sum;
    const float log_term = std::log(h) + 0.5772157f;
    y0 = (s0 * log_term + e0) * 0.63661975f;
    y1 = (s1 * log_term - 1.0f / x) * 0.63661975f - (h / 3.1415927f) * e1;
}

// Y_n(x), n = 0..31, by the upward recurrence. For small x the high orders
// overflow; once an order is infinite every higher one is too.
QARO_HD void bessel_y_real(float x, float (&y)[kBesselOrders]) {
    bessel_y01(x, y[0], y[1]);
    for (int n = 1; n < kBesselOrders - 1; ++n)
        y[n + 1] = std::isinf(y[n]) ? y[n] : (2.0f * static_cast<float>(n) / x) * y[n] - y[n - 1];
}

}  // namespace qaro::mw
