#version 460
#extension GL_GOOGLE_include_directive : require
// Turbid leaf-area sample candidates of one owner, one invocation per candidate
// of the batch: candidate first_index + i of the owner's scrambled Sobol'
// stream, tested against the owner's closed boundary, with a de Wit leaf normal
// when inside. The host verifies every candidate it consumes.
layout(local_size_x = 128) in;

// The owner's closed boundary, three world-space corners per triangle (w unused).
layout(std430, set = 0, binding = 0) readonly buffer Triangles { vec4 corners[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Positions { vec4 positions[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Normals { vec4 normals[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Ids { uint ids[]; };
layout(std430, set = 0, binding = 4) writeonly buffer Status { uint status[]; };

layout(push_constant) uniform Push {
    uint triangle_count;
    uint stream_key;
    uint leaf_angle_distribution;
    int closed_orientation;
    uint first_index;
    uint count;
    uint reserved0;
    uint reserved1;
    vec3 bounds_min;
    float reserved2;
    vec3 bounds_max;
    float reserved3;
} pc;

#include "dispatch_index.glsl"
#include "turbid_candidates.glsl"

// Inside test against the closed boundary: a point on a face counts as inside;
// otherwise the summed solid angle, signed by the orientation, is about 4 pi
// inside and 0 outside.
bool turbid_closed_boundary_contains(vec3 p) {
    if (pc.triangle_count == 0u) return false;
    precise float solid_angle = 0.0;
    for (uint t = 0u; t < pc.triangle_count; ++t) {
        const vec3 a = corners[3u * t].xyz;
        const vec3 b = corners[3u * t + 1u].xyz;
        const vec3 c = corners[3u * t + 2u].xyz;
        if (turbid_point_on_triangle(a, b, c, p)) return true;
        solid_angle += turbid_triangle_solid_angle(a, b, c, p);
    }
    precise float signed_angle = float(pc.closed_orientation) * solid_angle;
    return signed_angle > 6.0;
}

void main() {
    const uint i = dispatch_item_index();
    if (i >= pc.count) return;
    const uint index = pc.first_index + i;
    const uint key = pc.stream_key;
    precise vec3 extent = vec3(pc.bounds_max.x - pc.bounds_min.x, pc.bounds_max.y - pc.bounds_min.y,
                               pc.bounds_max.z - pc.bounds_min.z);
    const float u0 = turbid_unit_value(turbid_scrambled_sobol(kSobolX, index, key));
    const float u1 = turbid_unit_value(turbid_scrambled_sobol(kSobolY, index, key));
    const float u2 = turbid_unit_value(turbid_scrambled_sobol(kSobolZ, index, key));
    precise vec3 p = vec3(u0 * extent.x + pc.bounds_min.x, u1 * extent.y + pc.bounds_min.y,
                          u2 * extent.z + pc.bounds_min.z);
    positions[i] = vec4(p, 0.0);
    ids[i] = index;
    if (!turbid_closed_boundary_contains(p)) {
        normals[i] = vec4(0.0, 0.0, 1.0, 0.0);
        status[i] = kTurbidCandidateRejected;
        return;
    }
    const vec2 zenith = turbid_leaf_zenith(pc.leaf_angle_distribution, turbid_scrambled_sobol(kSobolZenith, index, key));
    precise float phi =
        turbid_unit_value(turbid_scrambled_sobol(kSobolAzimuth, index, key)) * uintBitsToFloat(0x40C90FDBu);  // 6.2831855
    const vec2 azimuth = turbid_sin_cos(phi);
    precise vec3 normal = vec3(azimuth.y * zenith.x, zenith.x * azimuth.x, zenith.y);
    normals[i] = vec4(normal, 0.0);
    status[i] = kTurbidCandidateAccepted;
}
