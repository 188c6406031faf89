#version 460
#extension GL_GOOGLE_include_directive : require
// Static physiology of a resident radiation-stage state, one invocation per
// sample, as turbid/turbid_static_physiology.cpp assembles it: the radiation
// values carried over, each class at its owner's temperature, and for an
// active owner the shared leaf model (photosynthesis, conductance, ci and the
// fluorescence yield) solved per class. The iteration budget is unsigned.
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
layout(std430, set = 0, binding = 5) writeonly buffer State { float planes[]; };
layout(std430, set = 0, binding = 6) writeonly buffer Convergence { uint convergence[]; };

layout(push_constant) uniform Push {
    uint sample_count;
    uint owner_count;
    uint max_iterations;
    float tolerance;
} pc;

#include "turbid_process_common.glsl"

const uint kCarried[4] = uint[4](kAbsorbedSwTop, kAbsorbedSwBottom, kAbsorbedSwDirect, kApar);

// One class of sample s: its temperature and, when active, the leaf model.
// Returns the class's convergence flag.
bool solve_class(uint leaf_class, uint s, float temperature, bool solve, LeafParameters leaf, float ca, float h) {
    const uint n = pc.sample_count;
    for (int k = 0; k < 4; ++k) {
        const uint plane = state_plane(leaf_class, kCarried[k]);
        planes[plane_index(plane, s, n)] = radiation[plane_index(plane, s, n)];
    }
    planes[plane_index(state_plane(leaf_class, kTemperature), s, n)] = temperature;
    float an = 0.0, gs = 0.0, ci = 0.0, phi_f = 0.0;
    bool converged = true;
    if (solve) {
        const float apar = radiation[plane_index(state_plane(leaf_class, kApar), s, n)];
        const LeafPhotosynthesis p = leaf_photosynthesis(temperature, apar, leaf, ca, h, pc.max_iterations, pc.tolerance);
        an = p.an;
        gs = p.gs;
        ci = p.ci;
        phi_f = p.phi_f;
        converged = p.converged;
    }
    planes[plane_index(state_plane(leaf_class, kAn), s, n)] = an;
    planes[plane_index(state_plane(leaf_class, kGs), s, n)] = gs;
    planes[plane_index(state_plane(leaf_class, kCi), s, n)] = ci;
    planes[plane_index(state_plane(leaf_class, kPhiF), s, n)] = phi_f;
    return converged;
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
    planes[plane_index(kPSunPlane, s, n)] = radiation[plane_index(kPSunPlane, s, n)];
    planes[plane_index(kLeafAreaPlane, s, n)] = radiation[plane_index(kLeafAreaPlane, s, n)];
    const bool sunlit =
        solve_class(kSunlit, s, owner.temperature_sunlit, active_owner, leaf, co2[o], relative_humidity[o]);
    const bool shaded =
        solve_class(kShaded, s, owner.temperature_shaded, active_owner, leaf, co2[o], relative_humidity[o]);
    convergence[s] = (sunlit ? 1u : 0u) | (shaded ? 2u : 0u);
}
