// Bessel functions and dielectric-cylinder amplitudes against scipy.special, run
// in an embedded interpreter; the mode-series reference lives in test_microwave.py.
#include <gtest/gtest.h>
#include <pybind11/complex.h>
#include <pybind11/embed.h>

#include <cmath>
#include <complex>
#include <string>

#include "core/mw/bessel.hpp"
#include "core/mw/cylinder_scattering.hpp"
#include "core/mw/trunk_permittivity.hpp"

namespace py = pybind11;
using namespace qaro::mw;

namespace {

// The interpreter is a function-local static: the first call starts Python and the same one then
// serves every test until the process ends. pybind11 allows only one running interpreter, so tests
// share this one rather than opening a guard of their own.
py::scoped_interpreter& interpreter() {
    static py::scoped_interpreter guard;
    return guard;
}

// Puts the test directory first on sys.path, so that the import finds the module there before a
// namesake elsewhere. Needs a running interpreter. Later calls add the path again, but Python
// returns the module it has already loaded.
py::module_ reference() {
    py::module_::import("sys").attr("path").attr("insert")(0, QARO_TEST_PYTHON_DIR);
    return py::module_::import("test_microwave");
}

// Widening float to double is exact, so differences taken afterwards in double add no conversion
// error.
std::complex<double> as_std(ComplexF c) { return {c.re, c.im}; }

// The index follows the order of the out parameters: t[0] is T_0, t[1] is T_1, t[2] is T_2.
struct Amplitudes {
    std::complex<double> t[3];
};

Amplitudes ours(float f, float a, float er, float ei, float psi, float phi) {
    ComplexF t0, t1, t2;
    dielectric_cylinder_scattering(t0, t1, t2, f, a, er, ei, psi, phi);
    return {{as_std(t0), as_std(t1), as_std(t2)}};
}

// Takes doubles where ours() takes floats. A caller passing its float variables gives both sides
// exactly the same rounded input; a literal such as 0.2 differs from 0.2f by a few parts in 1e9,
// far below the tolerances used.
Amplitudes theirs(const py::module_& ref, double f, double a, double er, double ei, double psi, double phi) {
    py::tuple t = ref.attr("cylinder_amplitudes")(f, a, er, ei, psi, phi);
    return {{t[0].cast<std::complex<double>>(), t[1].cast<std::complex<double>>(), t[2].cast<std::complex<double>>()}};
}

// The common error scale of one set of amplitudes. A component that vanishes, as T_2 does at psi =
// 0, would leave no tolerance if it were measured against itself.
double largest(const Amplitudes& a) {
    return std::max({std::abs(a.t[0]), std::abs(a.t[1]), std::abs(a.t[2])});
}

}  // namespace

class MicrowaveCylinder : public ::testing::Test {
protected:
    // googletest runs this before each test body, so Python is up before the first import there.
    void SetUp() override { interpreter(); }
};

TEST_F(MicrowaveCylinder, RealBesselFunctionsMatchScipy) {
    py::module_ sp = py::module_::import("scipy.special");
    for (float x : {1e-4f, 0.3f, 2.5f, 7.99f, 8.0f, 15.0f, 25.0f, 31.0f, 60.0f, 95.0f, 250.0f, 1500.0f}) {
        float j[kBesselOrders], y[kBesselOrders];
        bessel_j_real(x, j);
        bessel_y_real(x, y);
        for (int n = 0; n < kBesselOrders; ++n) {
            const double jr = sp.attr("jv")(n, x).cast<double>();
            // The relative part governs ordinary values; the absolute 1e-7 takes over near zeros
            // of J_n and at high orders with small x, where J_n is practically 0.
            EXPECT_NEAR(j[n], jr, 2e-6 * std::fabs(jr) + 1e-7) << "J_" << n << "(" << x << ")";
            const double yr = sp.attr("yv")(n, x).cast<double>();
            // Splits off values near the single-precision limit of about 3.4e38. At x = 1e-4, Y_7
            // is about -3e32 and is compared normally, while Y_8 is about -4e37 and goes to the
            // other branch.
            if (std::fabs(yr) < 1e37) {
                // Y_0, Y_1 are single-precision series or asymptotic forms; the
                // upward recurrence keeps their relative error.
                const double scale = std::max(std::fabs(yr), std::fabs(sp.attr("yv")(0, x).cast<double>()));
                // Near a zero of Y_n the error carried up by the recurrence does not shrink with
                // the value, so the scale never falls below |Y_0|.
                EXPECT_NEAR(y[n], yr, 2e-4 * scale + 1e-6) << "Y_" << n << "(" << x << ")";
            } else {
                // Either an infinity or a huge finite value will do here; the sign is not checked.
                EXPECT_TRUE(std::isinf(y[n]) || std::fabs(y[n]) > 1e36f) << "Y_" << n << "(" << x << ")";
            }
        }
    }
}

TEST_F(MicrowaveCylinder, ScaledComplexBesselFunctionsMatchScipy) {
    // Internal arguments of dry to soaked wood up to trunks far beyond the mode
    // truncation: the scaled values neither cancel nor overflow.
    py::module_ sp = py::module_::import("scipy.special");
    // The last two arguments leave the first quadrant: one has a negative imaginary part, the
    // other a negative real part.
    const std::complex<double> args[] = {{1e-3, 1e-4}, {0.4, 0.05},  {3.0, 0.6},     {12.0, 2.5},   {35.0, 4.0},
                                         {46.0, 9.0},  {101.0, 12.0}, {160.0, 60.0}, {370.0, 156.0}, {900.0, 80.0},
                                         {20.0, -3.0}, {-7.5, 1.5}};
    for (const auto& zc : args) {
        const ComplexF z{static_cast<float>(zc.real()), static_cast<float>(zc.imag())};
        // The reference is evaluated at the rounded float argument, so rounding the input does not
        // count as an error of the function.
        const std::complex<double> zf(z.re, z.im);
        ComplexF j[kBesselOrders];
        bessel_j_complex_scaled(z, j);
        double peak = 0.0;
        std::complex<double> ref[kBesselOrders];
        for (int n = 0; n < kBesselOrders; ++n) {
            // jve is J_n(z) times exp(-|Im z|). For Im z = 156 the factor taken out is about 1e67,
            // far beyond single precision.
            ref[n] = sp.attr("jve")(n, zf).cast<std::complex<double>>();
            peak = std::max(peak, std::abs(ref[n]));
        }
        // A second pass, because the tolerance needs the peak over all orders. Orders much smaller
        // than the peak are held only to 1e-6 of it.
        for (int n = 0; n < kBesselOrders; ++n)
            EXPECT_LE(std::abs(as_std(j[n]) - ref[n]), 2e-6 * std::abs(ref[n]) + 1e-6 * peak)
                << "J_" << n << "(" << zf << ")";
    }
}

TEST_F(MicrowaveCylinder, AmplitudesMatchTheModeSeriesWithScipyBessels) {
    py::module_ ref = reference();
    struct Case {
        float f, a, moisture;
    } trunks[] = {
        {0.43e9f, 0.15f, 0.8f}, {1.4e9f, 0.05f, 0.3f}, {1.4e9f, 0.35f, 0.9f},  // L-band, incl. a 0.35 m trunk
        {5.4e9f, 0.2f, 0.6f},   {5.4e9f, 0.08f, 1.1f}, {9.6e9f, 0.12f, 0.5f},  // C- and X-band, x up to ~25
        {1.4e9f, 0.9f, 0.7f},                                                  // x about 26
        // Soaked or large trunks: |z| from 75 to 150, beyond where the recurrence used to stop.
        {1.4e9f, 0.5f, 1.2f},   {5.4e9f, 0.2f, 1.2f},  {9.6e9f, 0.3f, 0.0f},
    };
    for (const Case& c : trunks) {
        const Permittivity eps = trunk_permittivity(c.f, c.moisture, 293.0f);
        for (float psi : {0.0f, 0.25f, 0.8f, 1.3f}) {
            // The angles include forward, sideways and backward azimuths and a negative one, so
            // the sign of T_2 is compared too.
            for (float phi : {0.0f, 0.6f, 1.5707964f, 2.5f, 3.1415927f, -1.1f}) {
                const Amplitudes got = ours(c.f, c.a, eps.real, eps.loss, psi, phi);
                const Amplitudes want = theirs(ref, c.f, c.a, eps.real, eps.loss, psi, phi);
                const double scale = largest(want);
                for (int i = 0; i < 3; ++i)
                    EXPECT_LE(std::abs(got.t[i] - want.t[i]), 2e-4 * scale)
                        << "T_" << i << " f=" << c.f << " a=" << c.a << " psi=" << psi << " phi=" << phi
                        << " got " << got.t[i] << " want " << want.t[i];
            }
        }
    }
}

TEST_F(MicrowaveCylinder, LossyLargeTrunksStayFiniteAndAccurate) {
    // A 0.2 m trunk of wet wood at 40 GHz: the internal argument has an
    // imaginary part near 150, where J_n(z) overflows single precision.
    py::module_ ref = reference();
    const Permittivity eps = trunk_permittivity(40e9f, 0.5f, 293.0f);
    for (float psi : {0.0f, 0.6f}) {
        // Here 2 pi f a / c is about 168. The tolerance below is 1e-3, five times that of the
        // smaller trunks.
        const Amplitudes got = ours(40e9f, 0.2f, eps.real, eps.loss, psi, 0.4f);
        const Amplitudes want = theirs(ref, 40e9, 0.2, eps.real, eps.loss, psi, 0.4);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(std::isfinite(got.t[i].real()) && std::isfinite(got.t[i].imag()));
            EXPECT_LE(std::abs(got.t[i] - want.t[i]), 1e-3 * largest(want)) << "T_" << i;
        }
    }
}

TEST_F(MicrowaveCylinder, NormalIncidenceGivesTheTextbookCoefficients) {
    // At psi = 0 the modes decouple: T_0 and T_1 are the sums of the negated
    // textbook coefficients and T_2 vanishes.
    py::module_ ref = reference();
    for (float f : {1.4e9f, 5.4e9f}) {
        const float a = 0.12f;
        const Permittivity eps = trunk_permittivity(f, 0.9f, 290.0f);
        // The size parameter 2 pi f a / c, rounded to float: about 3.52 at 1.4 GHz and 13.6 at 5.4
        // GHz.
        const double x = static_cast<float>(6.283185307179586 * f / 2.998e8 * a);
        py::tuple coeff = ref.attr("normal_incidence_coefficients")(x, std::complex<double>(eps.real, eps.loss));
        py::list along = py::module_::import("builtins").attr("list")(coeff[0]);
        py::list across = py::module_::import("builtins").attr("list")(coeff[1]);
        for (double phi : {0.0, 0.9, 3.1415927}) {
            std::complex<double> t0 = 0.0, t1 = 0.0;
            for (int n = 0; n < kCylinderModes; ++n) {
                // Orders n and -n are folded into one term, hence the factor 2 for n > 0. At phi =
                // 0 the weights run 1, -2, 2, ...; at phi = pi the cosine cancels the alternating
                // sign and they are 1, 2, 2, ...
                const double w = (n == 0 ? 1.0 : 2.0) * (n % 2 ? -1.0 : 1.0) * std::cos(n * phi);
                t0 -= w * along[n].cast<std::complex<double>>();
                t1 -= w * across[n].cast<std::complex<double>>();
            }
            const Amplitudes got = ours(f, a, eps.real, eps.loss, 0.0f, static_cast<float>(phi));
            EXPECT_LE(std::abs(got.t[0] - t0), 2e-4 * std::abs(t0)) << f << " " << phi;
            EXPECT_LE(std::abs(got.t[1] - t1), 2e-4 * std::abs(t1)) << f << " " << phi;
            EXPECT_EQ(got.t[2], std::complex<double>(0.0, 0.0));
        }
    }
}

// T_0 and T_1 are even in phi and T_2 is odd, checked with exact equality.
TEST_F(MicrowaveCylinder, AzimuthSymmetries) {
    const Permittivity eps = trunk_permittivity(5.4e9f, 0.8f, 293.0f);
    for (float psi : {0.2f, 0.7f}) {
        for (float phi : {0.3f, 1.2f, 2.9f}) {
            const Amplitudes plus = ours(5.4e9f, 0.1f, eps.real, eps.loss, psi, phi);
            const Amplitudes minus = ours(5.4e9f, 0.1f, eps.real, eps.loss, psi, -phi);
            EXPECT_EQ(plus.t[0], minus.t[0]);
            EXPECT_EQ(plus.t[1], minus.t[1]);
            EXPECT_EQ(plus.t[2], -minus.t[2]);
            // Without this, a T_2 that was zero everywhere would pass the sign test.
            EXPECT_GT(std::abs(plus.t[2]), 0.0);
        }
        // An odd, periodic T_2 must vanish at 0 and pi. Pi is not exact in float, so a small
        // remainder is allowed.
        for (float phi : {0.0f, 3.14159265358979f}) {
            const Amplitudes a = ours(5.4e9f, 0.1f, eps.real, eps.loss, psi, phi);
            EXPECT_LE(std::abs(a.t[2]), 1e-6 * largest(a)) << phi;
        }
    }
}

TEST_F(MicrowaveCylinder, DegenerateCases) {
    // A bound of 0.0 demands that all three amplitudes are exactly zero. Without contrast the
    // cylinder matches its surroundings, and only rounding residue up to 1e-5 may remain.
    struct Case {
        const char* what;
        float f, a, er, ei, psi;
        double bound;
    } cases[] = {
        {"no contrast", 5.4e9f, 0.1f, 1.0f, 0.0f, 0.4f, 1e-5},
        {"along the axis", 5.4e9f, 0.1f, 12.0f, 3.0f, 1.5707963f, 0.0},
        {"zero radius", 5.4e9f, 0.0f, 12.0f, 3.0f, 0.4f, 0.0},
        {"zero frequency", 0.0f, 0.1f, 12.0f, 3.0f, 0.4f, 0.0},
    };
    for (const Case& c : cases) {
        const Amplitudes a = ours(c.f, c.a, c.er, c.ei, c.psi, 0.5f);
        EXPECT_LE(largest(a), c.bound) << c.what;
    }
    // The sign of the loss part is ignored.
    const Amplitudes lossy = ours(5.4e9f, 0.1f, 12.0f, 3.0f, 0.4f, 0.5f);
    const Amplitudes flipped = ours(5.4e9f, 0.1f, 12.0f, -3.0f, 0.4f, 0.5f);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lossy.t[i], flipped.t[i]);
}

TEST_F(MicrowaveCylinder, ThinTrunksWithOverflowingHighOrdersStayFinite) {
    // x below ~1.2 overflows Y_31 in single precision; those modes vanish.
    const Permittivity eps = trunk_permittivity(0.5e9f, 0.8f, 293.0f);
    // At psi = 0 these radii give x of about 0.001, 0.1, 0.5 and 2.1, so the first three overflow
    // and the last does not.
    for (float a : {1e-4f, 0.01f, 0.05f, 0.2f}) {
        for (float psi : {0.0f, 1.2f, 1.5707f}) {
            const Amplitudes amp = ours(0.5e9f, a, eps.real, eps.loss, psi, 0.3f);
            for (int i = 0; i < 3; ++i)
                EXPECT_TRUE(std::isfinite(amp.t[i].real()) && std::isfinite(amp.t[i].imag())) << a << " " << psi;
        }
    }
    py::module_ ref = reference();
    // Being finite is not enough: at x about 0.5, within the overflowing range, the result must
    // still match the reference.
    const Amplitudes got = ours(0.5e9f, 0.05f, eps.real, eps.loss, 0.3f, 0.3f);
    const Amplitudes want = theirs(ref, 0.5e9, 0.05, eps.real, eps.loss, 0.3, 0.3);
    for (int i = 0; i < 3; ++i) EXPECT_LE(std::abs(got.t[i] - want.t[i]), 2e-4 * largest(want)) << i;
}

// A NaN radius or azimuth must come out as NaN and not be taken for a degenerate case that returns
// zero.
TEST_F(MicrowaveCylinder, NaNArgumentsPassThrough) {
    const float nan = std::nanf("");
    const Amplitudes a = ours(5.4e9f, nan, 12.0f, 3.0f, 0.4f, 0.5f);
    EXPECT_TRUE(std::isnan(a.t[0].real()));
    const Amplitudes b = ours(5.4e9f, 0.1f, 12.0f, 3.0f, 0.4f, nan);
    EXPECT_TRUE(std::isnan(b.t[0].real()));
}
