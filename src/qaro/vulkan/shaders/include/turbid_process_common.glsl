// What the Turbid process kernels share: the resident state record (30 planes
// of n floats: p_sun, the fourteen sunlit and the fourteen shaded quantities,
// the leaf area), the owner of a sample found in the domain's owner offsets,
// and a compensated f32 sum that keeps long owner runs as accurate as the
// host's double sums. The including kernel declares `owner_offsets` (u64 per
// owner + 1, as uvec2 whose low words hold the offsets).
#ifndef QARO_TURBID_PROCESS_COMMON_GLSL
#define QARO_TURBID_PROCESS_COMMON_GLSL

const uint kPSunPlane = 0u;
const uint kLeafAreaPlane = 29u;
const uint kSunlit = 0u;
const uint kShaded = 1u;
// Quantities of a leaf class, in the state's field order.
const uint kAbsorbedSwTop = 0u;
const uint kAbsorbedSwBottom = 1u;
const uint kAbsorbedSwDirect = 2u;
const uint kApar = 3u;
const uint kAbsorbedLwTop = 4u;
const uint kAbsorbedLwBottom = 5u;
const uint kTemperature = 6u;
const uint kAn = 7u;
const uint kGs = 8u;
const uint kCi = 9u;
const uint kPhiF = 10u;
const uint kSensibleHeat = 11u;
const uint kLatentHeat = 12u;
const uint kEmittedLongwave = 13u;
const uint kClassQuantities = 14u;

uint state_plane(uint leaf_class, uint quantity) { return 1u + kClassQuantities * leaf_class + quantity; }

// Index of sample s of n in plane p.
uint plane_index(uint plane, uint s, uint n) { return plane * n + s; }

uint owner_begin(uint o) { return owner_offsets[o].x; }
uint owner_end(uint o) { return owner_offsets[o + 1u].x; }

// The owner whose sample run holds s (owners without samples hold none).
uint owner_of_sample(uint s, uint owner_count) {
    uint lo = 0u, hi = owner_count - 1u;
    while (lo < hi) {
        const uint mid = (lo + hi + 1u) / 2u;
        if (owner_begin(mid) <= s)
            lo = mid;
        else
            hi = mid - 1u;
    }
    return lo;
}

// Neumaier's compensated sum: the running total and its correction.
struct CompensatedSum {
    float total;
    float correction;
};

CompensatedSum compensated_add(CompensatedSum sum, float x) {
    precise float t = sum.total + x;
    precise float lost = abs(sum.total) >= abs(x) ? (sum.total - t) + x : (x - t) + sum.total;
    precise float correction = sum.correction + lost;
    return CompensatedSum(t, correction);
}

float compensated_value(CompensatedSum sum) {
    precise float value = sum.total + sum.correction;
    return value;
}

#endif  // QARO_TURBID_PROCESS_COMMON_GLSL
