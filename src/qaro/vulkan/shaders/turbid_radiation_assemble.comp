#version 460
#extension GL_GOOGLE_include_directive : require
// The radiation field of a resident Turbid domain, in three passes:
//   0: unpack, one invocation per sample: its position and normal, its owner's
//      transport medium and instance, and its owner's active media expanded
//      into per-sample lists (what the leaf RRT reads);
//   1: assemble, one invocation per sample: the radiation-stage state record,
//      the convergence word and the sunlit- and shaded-branch band spectra from
//      the leaf RRT's irradiance and the owner's optics;
//   2: groups, one invocation per owner and band: leaf area, support and the
//      leaf-area-weighted p_sun and branch fluxes.
#define QARO_GLSL 1
#include "core/shared/shared_language.h"
#include "core/shared/leaf_formulas.h"
#include "core/shared/static_photosynthesis_formulas.h"

layout(local_size_x = 128) in;

#include "dispatch_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Samples { float sample_words[]; };
layout(std430, set = 0, binding = 1) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
// Leaf RRT outputs, band-major (band b of sample s at b n + s).
layout(std430, set = 0, binding = 2) readonly buffer TotalTop { float total_top[]; };
layout(std430, set = 0, binding = 3) readonly buffer TotalBottom { float total_bottom[]; };
layout(std430, set = 0, binding = 4) readonly buffer DirectTop { float direct_top[]; };
layout(std430, set = 0, binding = 5) readonly buffer DirectBottom { float direct_bottom[]; };
layout(std430, set = 0, binding = 6) readonly buffer Sunlit { float sunlit_probability[]; };
// Per owner and band (owner o, band b at o B + b).
layout(std430, set = 0, binding = 7) readonly buffer Reflectance { float owner_reflectance[]; };
layout(std430, set = 0, binding = 8) readonly buffer BackReflectance { float owner_back_reflectance[]; };
layout(std430, set = 0, binding = 9) readonly buffer Transmittance { float owner_transmittance[]; };
layout(std430, set = 0, binding = 10) readonly buffer Wavelengths { float wavelengths[]; };
layout(std430, set = 0, binding = 11) buffer State { float planes[]; };
layout(std430, set = 0, binding = 12) writeonly buffer Convergence { uint convergence[]; };
// Per sample and band (sample s, band b at s B + b).
layout(std430, set = 0, binding = 13) buffer DirectSpectrum { float direct_spectrum[]; };
layout(std430, set = 0, binding = 14) buffer DiffuseSpectrum { float diffuse_spectrum[]; };

struct GroupRecord {
    float leaf_area;
    float p_sun;
    float absorbed_sw_direct;
    float absorbed_sw_diffuse;
    uint support;
    uint unused;
};
layout(std430, set = 0, binding = 15) writeonly buffer Groups { GroupRecord groups[]; };
// The owner transport maps.
layout(std430, set = 0, binding = 16) readonly buffer OwnerMedia { int owner_medium_ids[]; };
layout(std430, set = 0, binding = 17) readonly buffer OwnerInstances { int owner_instance_ids[]; };
layout(std430, set = 0, binding = 18) readonly buffer OwnerActiveOffsets { uint owner_active_offsets[]; };
layout(std430, set = 0, binding = 19) readonly buffer ActiveMedia { int active_medium_ids[]; };
layout(std430, set = 0, binding = 20) readonly buffer ActiveInstances { int active_instance_ids[]; };
// The per-sample arrays of the leaf RRT.
layout(std430, set = 0, binding = 21) writeonly buffer Positions { vec4 sample_positions[]; };
layout(std430, set = 0, binding = 22) writeonly buffer Normals { vec4 sample_normals[]; };
layout(std430, set = 0, binding = 23) writeonly buffer SampleMedia { int sample_medium_ids[]; };
layout(std430, set = 0, binding = 24) writeonly buffer SampleInstances { int sample_instance_ids[]; };
layout(std430, set = 0, binding = 25) writeonly buffer SampleActiveOffsets { int sample_active_offsets[]; };
layout(std430, set = 0, binding = 26) writeonly buffer SampleActiveMedia { int sample_active_medium_ids[]; };
layout(std430, set = 0, binding = 27) writeonly buffer SampleActiveInstances { int sample_active_instance_ids[]; };

layout(push_constant) uniform Push {
    uint sample_count;
    uint owner_count;
    uint band_count;
    uint pass;
} pc;

#include "turbid_process_common.glsl"
#include "turbid_radiation_model.glsl"
#include "turbid_sample_records.glsl"

uint active_length(uint o) { return owner_active_offsets[o + 1u] - owner_active_offsets[o]; }

void unpack_sample(uint s) {
    const uint o = owner_of_sample(s, pc.owner_count);
    sample_positions[s] = vec4(sample_position(s), 0.0);
    sample_normals[s] = vec4(sample_normal(s), 0.0);
    sample_medium_ids[s] = owner_medium_ids[o];
    sample_instance_ids[s] = owner_instance_ids[o];
    // The expanded lists: every earlier owner's samples times its list length.
    uint first = 0u;
    for (uint k = 0u; k < o; ++k) first += (owner_end(k) - owner_begin(k)) * active_length(k);
    const uint length = active_length(o);
    first += (s - owner_begin(o)) * length;
    sample_active_offsets[s] = int(first);
    if (s + 1u == pc.sample_count) sample_active_offsets[s + 1u] = int(first + length);
    for (uint k = 0u; k < length; ++k) {
        sample_active_medium_ids[first + k] = active_medium_ids[owner_active_offsets[o] + k];
        sample_active_instance_ids[first + k] = active_instance_ids[owner_active_offsets[o] + k];
    }
}

void write_class(uint leaf_class, uint s, float top, float bottom, float par) {
    const uint n = pc.sample_count;
    planes[plane_index(state_plane(leaf_class, kAbsorbedSwTop), s, n)] = top;
    planes[plane_index(state_plane(leaf_class, kAbsorbedSwBottom), s, n)] = bottom;
    planes[plane_index(state_plane(leaf_class, kAbsorbedSwDirect), s, n)] = top + bottom;
    planes[plane_index(state_plane(leaf_class, kApar), s, n)] = par;
}

void assemble_sample(uint s) {
    const uint n = pc.sample_count, B = pc.band_count;
    const uint o = owner_of_sample(s, pc.owner_count);
    const float p = turbid_sunlit_probability(sunlit_probability[s]);
    float sunlit_top = 0.0, sunlit_bottom = 0.0, shaded_top = 0.0, shaded_bottom = 0.0;
    float sunlit_par = 0.0, shaded_par = 0.0;
    for (uint b = 0u; b < B; ++b) {
        const uint i = b * n + s, optics = o * B + b;
        const TurbidBandAbsorption a =
            turbid_band_absorption(owner_reflectance[optics], owner_back_reflectance[optics],
                                   owner_transmittance[optics], total_top[i], total_bottom[i], direct_top[i],
                                   direct_bottom[i], p);
        sunlit_top += a.sunlit_top;
        sunlit_bottom += a.sunlit_bottom;
        shaded_top += a.shaded_top;
        shaded_bottom += a.shaded_bottom;
        direct_spectrum[s * B + b] = a.sunlit_top + a.sunlit_bottom;
        diffuse_spectrum[s * B + b] = a.shaded_top + a.shaded_bottom;
        const float k = turbid_par_factor(wavelengths[b]);
        sunlit_par += k * (a.sunlit_top + a.sunlit_bottom);
        shaded_par += k * (a.shaded_top + a.shaded_bottom);
    }
    planes[plane_index(kPSunPlane, s, n)] = p;
    write_class(kSunlit, s, sunlit_top, sunlit_bottom, sunlit_par);
    write_class(kShaded, s, shaded_top, shaded_bottom, shaded_par);
    planes[plane_index(kLeafAreaPlane, s, n)] = sample_weight(s);
    convergence[s] = 3u;
}

void assemble_group(uint item) {
    const uint n = pc.sample_count, B = pc.band_count;
    const uint o = item / B, b = item % B;
    const uint begin = owner_begin(o), end = owner_end(o);
    CompensatedSum area = CompensatedSum(0.0, 0.0);
    for (uint s = begin; s < end; ++s) area = compensated_add(area, sample_weight(s));
    const float leaf_area = compensated_value(area);
    CompensatedSum p_sun = CompensatedSum(0.0, 0.0), direct = CompensatedSum(0.0, 0.0),
                   diffuse = CompensatedSum(0.0, 0.0);
    for (uint s = begin; s < end; ++s) {
        const float w = sample_weight(s) / leaf_area;
        p_sun = compensated_add(p_sun, w * planes[plane_index(kPSunPlane, s, n)]);
        direct = compensated_add(direct, w * direct_spectrum[s * B + b]);
        diffuse = compensated_add(diffuse, w * diffuse_spectrum[s * B + b]);
    }
    const bool empty = end == begin;
    groups[item] = GroupRecord(empty ? 0.0 : leaf_area, empty ? 0.0 : compensated_value(p_sun),
                               empty ? 0.0 : compensated_value(direct), empty ? 0.0 : compensated_value(diffuse),
                               end - begin, 0u);
}

void main() {
    const uint item = dispatch_item_index();
    if (pc.pass == 2u) {
        if (item < pc.owner_count * pc.band_count) assemble_group(item);
        return;
    }
    if (item >= pc.sample_count) return;
    if (pc.pass == 0u)
        unpack_sample(item);
    else
        assemble_sample(item);
}
