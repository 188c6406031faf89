#pragma once
// Empirical moisture polynomials of Hallikainen et al. (1985), measured at nine
// frequencies from 1.4 to 18 GHz and interpolated linearly between them.
#include "core/mw/permittivity.hpp"
#include "core/vec.hpp"

namespace qaro::mw {

constexpr int kHallikainenNodes = 9;
constexpr int kHallikainenCoefficients = 18;  // a0 a1 a2 b0 b1 b2 c0 c1 c2, real part then loss part

QARO_HD float hallikainen_node_ghz(int node) {
    const float nodes[kHallikainenNodes] = {1.4f, 4.0f, 6.0f, 8.0f, 10.0f, 12.0f, 14.0f, 16.0f, 18.0f};
    return nodes[node];
}

// A local table so device code can read it too.
QARO_HD float hallikainen_coefficient(int node, int index) {
    const float table[kHallikainenNodes][kHallikainenCoefficients] = {
        {2.862f, -0.012f, 0.001f, 3.803f, 0.462f, -0.341f, 119.006f, -0.5f, 0.633f,
         0.356f, -0.003f, -0.008f, 5.507f, 0.044f, -0.002f, 17.753f, -0.313f, 0.206f},
        {2.927f, -0.012f, -0.001f, 5.505f, 0.371f, 0.062f, 114.826f, -0.389f, -0.547f,
         0.004f, 0.001f, 0.002f, 0.951f, 0.005f, -0.01f, 16.759f, 0.192f, 0.29f},
        {1.993f, 0.002f, 0.015f, 38.086f, -0.176f, -0.633f, 10.72f, 1.256f, 1.522f,
         -0.123f, 0.002f, 0.003f, 7.502f, -0.058f, -0.116f, 2.942f, 0.452f, 0.543f},
        {1.997f, 0.002f, 0.018f, 25.579f, -0.17f, -0.412f, 39.793f, 0.723f, 0.941f,
         -0.201f, 0.003f, 0.003f, 11.266f, -0.085f, -0.155f, 0.194f, 0.584f, 0.581f},
        {2.502f, -0.003f, -0.003f, 10.101f, 0.221f, -0.004f, 77.482f, -0.061f, -0.135f,
         -0.07f, 0.0f, 0.001f, 6.62f, 0.015f, -0.081f, 21.578f, 0.293f, 0.332f},
        {2.2f, -0.001f, 0.012f, 26.473f, 0.013f, -0.523f, 34.333f, 0.284f, 1.062f,
         -0.142f, 0.001f, 0.003f, 11.868f, -0.059f, -0.225f, 7.817f, 0.57f, 0.801f},
        {2.301f, 0.001f, 0.009f, 17.918f, 0.084f, -0.282f, 50.149f, 0.012f, 0.387f,
         -0.096f, 0.001f, 0.002f, 8.583f, -0.005f, -0.153f, 28.707f, 0.297f, 0.357f},
        {2.237f, 0.002f, 0.009f, 15.505f, 0.076f, -0.217f, 48.26f, 0.168f, 0.289f,
         -0.027f, -0.001f, 0.003f, 6.179f, 0.074f, -0.086f, 34.126f, 0.143f, 0.206f},
        {1.912f, 0.007f, 0.021f, 29.123f, -0.19f, -0.545f, 6.96f, 0.822f, 1.195f,
         -0.071f, 0.0f, 0.003f, 6.938f, 0.029f, -0.128f, 29.945f, 0.275f, 0.377f},
    };
    return table[node][index];
}

// Interpolation segment of a frequency: nodes lo and hi with weight t of hi.
// Below 1.4 GHz the first segment is extended (t < 0); from 18 GHz on the last
// node is used as it is. A NaN frequency lands on the last segment with t NaN.
struct HallikainenSegment {
    int lo;
    int hi;
    float t;
};

QARO_HD HallikainenSegment hallikainen_segment(float ghz) {
    if (ghz <= 1.4f) return {0, 1, (ghz - 1.4f) / 2.6f};
    if (ghz >= 18.0f) return {kHallikainenNodes - 1, kHallikainenNodes - 1, 0.0f};
    int hi = 1;
    while (hi < kHallikainenNodes - 1 && !(ghz <= hallikainen_node_ghz(hi))) ++hi;
    const float f_lo = hallikainen_node_ghz(hi - 1);
    return {hi - 1, hi, (ghz - f_lo) / (hallikainen_node_ghz(hi) - f_lo)};
}

QARO_HD float hallikainen_polynomial(const float* c, float sand_pct, float clay_pct, float moisture) {
    return (c[0] + c[1] * sand_pct + c[2] * clay_pct) + (c[3] + c[4] * sand_pct + c[5] * clay_pct) * moisture +
           (c[6] + c[7] * sand_pct + c[8] * clay_pct) * (moisture * moisture);
}

QARO_HD Permittivity hallikainen_soil_permittivity(float frequency, float sand, float clay, float moisture) {
    const HallikainenSegment seg = hallikainen_segment(frequency / 1e9f);
    float c[kHallikainenCoefficients];
    for (int i = 0; i < kHallikainenCoefficients; ++i) {
        const float lo = hallikainen_coefficient(seg.lo, i);
        c[i] = seg.lo == seg.hi ? lo : lo + seg.t * (hallikainen_coefficient(seg.hi, i) - lo);
    }
    const float sand_pct = sand * 100.0f;
    const float clay_pct = clay * 100.0f;
    const float loss = hallikainen_polynomial(c + 9, sand_pct, clay_pct, moisture);
    return {hallikainen_polynomial(c, sand_pct, clay_pct, moisture), loss < 0.0f ? 0.0f : loss};
}

}  // namespace qaro::mw
