// Sampling of the caller's Mueller tables (layouts in microwave_formulas.h),
// written once for C++ and GLSL. Before including it, the includer defines the
// readers of a table set's CDFs by index (`source` names the set, for includers
// that keep one set per material; the others ignore it):
//   float microwave_cosine_cdf(int source, int i), float microwave_azimuth_cdf(int source, int i)
#ifndef QARO_MICROWAVE_TABLES_H
#define QARO_MICROWAVE_TABLES_H
#include "core/shared/microwave_formulas.h"

QARO_SHARED_BEGIN
QARO_INCLUDER_BEGIN

// One material's tables: the set they are read from, where its Mueller
// entries, cosine CDF and azimuth CDF start in it, and the bins A (incident
// cosine), B (scattered cosine), C (azimuth).
struct MuellerTable {
    int source;
    int mueller;
    int cosine;
    int azimuth;
    int A;
    int B;
    int C;
};

QARO_SHARED bool mueller_table_present(MuellerTable t) { return t.A > 0 && t.B > 0 && t.C > 0; }

QARO_SHARED float microwave_cdf(int source, bool cosine, int i) {
    return cosine ? microwave_cosine_cdf(source, i) : microwave_azimuth_cdf(source, i);
}

// Whether the table scatters a wave incident along d at all (its CDF row is not empty).
QARO_SHARED bool mueller_row_scatters(MuellerTable t, vec3 d) {
    return mueller_table_present(t) &&
           microwave_cdf(t.source, true, t.cosine + cosine_bin(d.z, t.A) * t.B + t.B - 1) > 0.0f;
}

// The first of n bins whose cumulative value exceeds `target` (the last when none does).
QARO_SHARED int cdf_bin(int source, bool cosine, int first, int n, float target) {
    int lo = 0;
    int hi = n - 1;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (microwave_cdf(source, cosine, first + mid) > target) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// Probability of bin b of the n cumulative values from `first`, and 0 for an empty run.
QARO_SHARED float cdf_bin_probability(int source, bool cosine, int first, int n, int b) {
    const float total = microwave_cdf(source, cosine, first + n - 1);
    if (!(total > 0.0f)) return 0.0f;
    const float below = b > 0 ? microwave_cdf(source, cosine, first + b - 1) : 0.0f;
    return max(microwave_cdf(source, cosine, first + b) - below, 0.0f) / total;
}

// A direction and its density per steradian; density 0 when there is none.
struct MuellerSample {
    vec3 direction;
    float pdf;
};

// Next direction of a path traced back from the sensor that arrives along d
// at a scatterer: the table's CDFs for a wave incident along d give it (by
// reciprocity the path's next direction plays the scattered one), uniform
// within the cosine and azimuth bins drawn.
QARO_SHARED MuellerSample sample_mueller_direction(MuellerTable t, vec3 d, float u1, float u2, float u3, float u4) {
    MuellerSample s;
    s.direction = d;
    s.pdf = 0.0f;
    const int a = cosine_bin(d.z, t.A);
    const int cosines = t.cosine + a * t.B;
    const float cosine_total = microwave_cdf(t.source, true, cosines + t.B - 1);
    if (!(cosine_total > 0.0f)) return s;
    const int b = cdf_bin(t.source, true, cosines, t.B, u1 * cosine_total);
    const int azimuths = t.azimuth + (a * t.B + b) * t.C;
    const float azimuth_total = microwave_cdf(t.source, false, azimuths + t.C - 1);
    if (!(azimuth_total > 0.0f)) return s;
    const int c = cdf_bin(t.source, false, azimuths, t.C, u3 * azimuth_total);
    const float mu = clamp(-1.0f + (float(b) + u2) * 2.0f / float(t.B), -1.0f, 1.0f);
    const float phi = direction_azimuth(d) + (float(c) - 0.5f + u4) * 6.2831855f / float(t.C);
    const float sine = sqrt(max(1.0f - mu * mu, 0.0f));
    s.direction = make_vec3(sine * cos(phi), sine * sin(phi), mu);
    s.pdf = cdf_bin_probability(t.source, true, cosines, t.B, b) * float(t.B) * 0.5f *
            cdf_bin_probability(t.source, false, azimuths, t.C, c) * float(t.C) / 6.2831855f;
    return s;
}

QARO_INCLUDER_END
QARO_SHARED_END

#endif  // QARO_MICROWAVE_TABLES_H
