#version 460
#extension GL_GOOGLE_include_directive : require
// Static physiology of a resident radiation-stage state, one invocation per
// sample, as turbid/turbid_static_physiology.cpp assembles it: the radiation
// values carried over, each class at its owner's temperature, and for an
// active owner the shared leaf model (photosynthesis, conductance, ci and the
// fluorescence yield) solved per class. The iteration budget is unsigned and
// spent in passes: the first writes the whole record with the first part of
// the budget; each later pass resumes every class not yet converged from the
// ci it holds (the iteration depends on ci alone, so the passes give the
// result of one run) and rewrites its solved fields.
#define QARO_GLSL 1
#define QARO_GLSL_COUNT uint
#include "core/shared/shared_language.h"
#include "core/shared/leaf_formulas.h"

layout(local_size_x = 128) in;

#include "dispatch_index.glsl"

struct OwnerRecord {
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
    uint is_active;
    uint fluorescent;
    float temperature_sunlit;
    float temperature_shaded;
};

layout(std430, set = 0, binding = 0) readonly buffer Radiation { float radiation[]; };
layout(std430, set = 0, binding = 1) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
layout(std430, set = 0, binding = 2) readonly buffer Owners { OwnerRecord owners[]; };
layout(std430, set = 0, binding = 3) readonly buffer Co2 { float co2[]; };
layout(std430, set = 0, binding = 4) readonly buffer Humidity { float relative_humidity[]; };
layout(std430, set = 0, binding = 5) buffer State { float planes[]; };
layout(std430, set = 0, binding = 6) buffer Convergence { uint convergence[]; };

layout(push_constant) uniform Push {
    uint sample_count;
    uint owner_count;
    uint iterations;  // of this pass
    float tolerance;
    uint resume;      // 0: the first pass
} pc;

#include "turbid_process_common.glsl"

const uint kCarried[4] = uint[4](kAbsorbedSwTop, kAbsorbedSwBottom, kAbsorbedSwDirect, kApar);

// The solved fields of one class of sample s from `pc.iterations` steps
// started at `ci`; returns the class's convergence flag.
bool solve_leaf(uint leaf_class, uint s, float temperature, LeafParameters leaf, float ca, float h, float ci) {
    const uint n = pc.sample_count;
    const float apar = radiation[plane_index(state_plane(leaf_class, kApar), s, n)];
    const LeafPhotosynthesis p =
        leaf_photosynthesis_from(temperature, apar, leaf, ca, h, ci, pc.iterations, pc.tolerance);
    planes[plane_index(state_plane(leaf_class, kAn), s, n)] = p.an;
    planes[plane_index(state_plane(leaf_class, kGs), s, n)] = p.gs;
    planes[plane_index(state_plane(leaf_class, kCi), s, n)] = p.ci;
    planes[plane_index(state_plane(leaf_class, kPhiF), s, n)] = p.phi_f;
    return p.converged;
}

// One class of sample s in the first pass: its carried values, its
// temperature and its solved fields (0 and converged for an inactive owner).
bool first_pass_class(uint leaf_class, uint s, float temperature, bool solve, LeafParameters leaf, float ca, float h) {
    const uint n = pc.sample_count;
    for (int k = 0; k < 4; ++k) {
        const uint plane = state_plane(leaf_class, kCarried[k]);
        planes[plane_index(plane, s, n)] = radiation[plane_index(plane, s, n)];
    }
    planes[plane_index(state_plane(leaf_class, kTemperature), s, n)] = temperature;
    if (solve) return solve_leaf(leaf_class, s, temperature, leaf, ca, h, initial_intercellular_co2(ca));
    for (int k = 0; k < 4; ++k) planes[plane_index(state_plane(leaf_class, kAn + uint(k)), s, n)] = 0.0;
    return true;
}

// One class in a later pass: resumed from its ci unless it has converged.
bool resumed_class(uint leaf_class, uint s, float temperature, LeafParameters leaf, float ca, float h, bool done) {
    if (done) return true;
    const float ci = planes[plane_index(state_plane(leaf_class, kCi), s, pc.sample_count)];
    return solve_leaf(leaf_class, s, temperature, leaf, ca, h, ci);
}

void main() {
    const uint s = dispatch_item_index();
    const uint n = pc.sample_count;
    if (s >= n) return;
    const uint o = owner_of_sample(s, pc.owner_count);
    const OwnerRecord owner = owners[o];
    // Fluorescence is reported only for fluorescent owners.
    LeafParameters leaf;
    leaf.vcmax25 = owner.vcmax25;
    leaf.jmax25 = owner.jmax25;
    leaf.rd25 = owner.rd25;
    leaf.ball_berry_slope = owner.ball_berry_slope;
    leaf.ball_berry_intercept = owner.ball_berry_intercept;
    leaf.quantum_yield = owner.fluorescent == 1u ? owner.quantum_yield : 0.0;
    const bool active_owner = owner.is_active != 0u;
    if (pc.resume != 0u) {
        const uint word = convergence[s];
        const bool sunlit = resumed_class(kSunlit, s, owner.temperature_sunlit, leaf, co2[o], relative_humidity[o],
                                          (word & 1u) != 0u);
        const bool shaded = resumed_class(kShaded, s, owner.temperature_shaded, leaf, co2[o], relative_humidity[o],
                                          (word & 2u) != 0u);
        convergence[s] = (sunlit ? 1u : 0u) | (shaded ? 2u : 0u);
        return;
    }
    planes[plane_index(kPSunPlane, s, n)] = radiation[plane_index(kPSunPlane, s, n)];
    planes[plane_index(kLeafAreaPlane, s, n)] = radiation[plane_index(kLeafAreaPlane, s, n)];
    const bool sunlit =
        first_pass_class(kSunlit, s, owner.temperature_sunlit, active_owner, leaf, co2[o], relative_humidity[o]);
    const bool shaded =
        first_pass_class(kShaded, s, owner.temperature_shaded, active_owner, leaf, co2[o], relative_humidity[o]);
    convergence[s] = (sunlit ? 1u : 0u) | (shaded ? 2u : 0u);
}
