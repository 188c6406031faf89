#pragma once
// The microwave programs' side of the one microwave walk
// (core/shared/microwave_walk.h): their launch record, the readers the walk
// calls (materials evaluated with the core/mw models at each hit, the
// caller's scattering tables by device address) and the trace protocol
// between ray generation and the closest-hit and miss programs.
//
// Each pixel owns one 52-byte entry of the record's hits buffer; a ray carries
// the entry's address in its two payload values. The closest-hit program
// writes the surface (distance, world normal, microwave kind and material),
// the miss program a miss with the radiance of its record (the cosmic
// background).
#include <cstdint>

#include "core/mw/surface_responses.hpp"
#include "core/sampling.hpp"
#include "core/sensor.hpp"
#include "core/shared/microwave_formulas.h"
#include "optix/microwave_launch_params.hpp"
#include "optix/programs/device_api.cuh"
#include "optix/programs/microwave_launch_record.cuh"
#include "optix/scene_device_record.hpp"

namespace qaro::optix::programs {

// One pixel's entry of the hits buffer.
struct MicrowavePathHit {
    float t;
    float normal[3];
    int32_t kind;   // shared::kMicrowaveSoil, ... ; 0 for a surface without a microwave material
    int32_t index;  // the microwave material
    uint32_t hit;
    float background;  // after a miss: the radiance beyond the scene, K
    uint8_t unused[20];
};
static_assert(sizeof(MicrowavePathHit) == 52, "a pixel's entry of the microwave hits buffer is 52 bytes");

// The record of microwave material m, or null outside the material list.
QARO_DEVICE const uint8_t* microwave_material(int32_t m) {
    const MicrowaveLaunchParams& p = microwave_params();
    if (m < 0 || static_cast<uint32_t>(m) >= p.mw_n_materials || p.mw_materials == 0) return nullptr;
    return device_array<const uint8_t>(p.mw_materials) + mw::kMaterialRecordBytes * static_cast<uint32_t>(m);
}

template <typename T>
QARO_DEVICE T material_field(const uint8_t* record, size_t offset) {
    return *reinterpret_cast<const T*>(record + offset);
}

QARO_DEVICE float material_param(int32_t m, int k) {
    return material_field<float>(microwave_material(m), mw::kMaterialParams + 4 * k);
}

// The soil parameter vector of the core/mw models from a soil record.
QARO_DEVICE mw::SoilParameters soil_parameters(int32_t m) {
    const uint8_t* r = microwave_material(m);
    float p[mw::kSoilParameterCount];
    for (int k = 0; k < 9; ++k) p[k] = material_field<float>(r, mw::kMaterialParams + 4 * k);
    p[9] = static_cast<float>(material_field<int32_t>(r, mw::kSoilModel));
    p[10] = material_field<float>(r, mw::kSoilRms);
    p[11] = material_field<float>(r, mw::kSoilTwelfth);
    return mw::read_soil_parameters(p);
}

QARO_DEVICE mw::TrunkParameters trunk_parameters(int32_t m) {
    float p[mw::kTrunkParameterCount];
    for (int k = 0; k < mw::kTrunkParameterCount; ++k) p[k] = material_param(m, k);
    return mw::read_trunk_parameters(p);
}

// A table of material m by its address field.
QARO_DEVICE const float* material_table(int32_t m, size_t offset) {
    const uint8_t* r = microwave_material(m);
    return r == nullptr ? nullptr : device_array<const float>(material_field<uint64_t>(r, offset));
}

QARO_DEVICE void pack_entry(const MicrowavePathHit* e, unsigned int& p0, unsigned int& p1) {
    const uint64_t a = reinterpret_cast<uint64_t>(e);
    p0 = static_cast<unsigned int>(a);
    p1 = static_cast<unsigned int>(a >> 32);
}

QARO_DEVICE MicrowavePathHit& payload_entry() {
    const uint64_t a = (static_cast<uint64_t>(optixGetPayload_1()) << 32) | optixGetPayload_0();
    return *reinterpret_cast<MicrowavePathHit*>(a);
}

QARO_DEVICE MicrowavePathHit& pixel_entry(uint32_t pixel) {
    return device_array<MicrowavePathHit>(microwave_params().mw_hits)[pixel];
}

// The running launch's pixel (each launch index traces for its own pixel).
QARO_DEVICE uint32_t launch_pixel() {
    const uint3 index = optixGetLaunchIndex();
    return index.y * microwave_params().mw_width + index.x;
}

// Closest-hit program: the surface, its world normal and microwave material.
QARO_DEVICE void record_microwave_hit() {
    MicrowavePathHit& e = payload_entry();
    const HitGroupData& mesh = *device_array<const HitGroupData>(optixGetSbtDataPointer());
    e.t = optixGetRayTmax();
    e.hit = 1;
    e.kind = shared::kMicrowaveNothing;
    e.index = -1;
    e.normal[0] = 0.0f, e.normal[1] = 0.0f, e.normal[2] = 1.0f;
    if (mesh.indices == 0 || mesh.vertices == 0) return;
    const uint32_t* tri = device_array<const uint32_t>(mesh.indices) + 3u * optixGetPrimitiveIndex();
    const float3* v = device_array<const float3>(mesh.vertices);
    const float3 n = optixTransformNormalFromObjectToWorldSpace(cross(v[tri[1]] - v[tri[0]], v[tri[2]] - v[tri[0]]));
    const float length2 = dot(n, n);
    if (length2 > 0.0f) {
        const float3 u = n * (1.0f / std::sqrt(length2));
        e.normal[0] = u.x, e.normal[1] = u.y, e.normal[2] = u.z;
    }
    const MicrowaveLaunchParams& p = microwave_params();
    if (p.mw_material_map == 0) return;
    const int32_t m = device_array<const int32_t>(p.mw_material_map)[mesh.material_id];
    const uint8_t* record = microwave_material(m);
    if (record == nullptr) return;
    const uint32_t type = material_field<uint32_t>(record, mw::kMaterialType);
    if (type >= 1 && type <= 3) {
        e.kind = static_cast<int32_t>(type);
        e.index = m;
    }
}

// Miss program: nothing met; beyond the scene, the radiance of the miss record.
QARO_DEVICE void record_microwave_miss() {
    MicrowavePathHit& e = payload_entry();
    e.t = optixGetRayTmax();
    e.hit = 0;
    e.kind = shared::kMicrowaveNothing;
    e.index = -1;
    e.background = *device_array<const float>(optixGetSbtDataPointer());
}

}  // namespace qaro::optix::programs

// ---- the walk's readers (local to each program file, see shared_language.h)

namespace qaro::shared {
QARO_INCLUDER_BEGIN

using MicrowaveRng = RNG;

QARO_SHARED float microwave_random(RNG& rng) { return rng.next_float(); }

QARO_SHARED float microwave_cosine_cdf(int source, int i) {
    return optix::programs::material_table(source, mw::kMaterialCosineCdf)[i];
}

QARO_SHARED float microwave_azimuth_cdf(int source, int i) {
    return optix::programs::material_table(source, mw::kMaterialAzimuthCdf)[i];
}

QARO_SHARED float microwave_mueller(int source, int i) {
    return optix::programs::material_table(source, mw::kMaterialMueller)[i];
}

QARO_INCLUDER_END
}  // namespace qaro::shared

#include "core/shared/microwave_tables.h"

namespace qaro::shared {
QARO_INCLUDER_BEGIN

QARO_SHARED MicrowaveHit microwave_trace_once(vec3 o, vec3 d) {
    using namespace optix::programs;
    const MicrowaveLaunchParams& p = microwave_params();
    MicrowavePathHit& e = pixel_entry(launch_pixel());
    unsigned int p0 = 0, p1 = 0;
    pack_entry(&e, p0, p1);
    optixTrace(p.mw_traversable, o, d, 1e-4f, 1e30f, 0.0f, OptixVisibilityMask(255), OPTIX_RAY_FLAG_DISABLE_ANYHIT, 0u,
               1u, 0u, p0, p1);
    MicrowaveHit h = microwave_miss();
    if (e.hit == 0) {
        h.background = e.background;
        return h;
    }
    h.hit = true;
    h.t = e.t;
    h.normal = make_vec3(e.normal[0], e.normal[1], e.normal[2]);
    h.kind = e.kind;
    h.index = e.index;
    return h;
}

QARO_SHARED MicrowaveLayer microwave_layer(int m) {
    MicrowaveLayer layer;
    layer.tau = optix::programs::material_param(m, 0);
    layer.omega = optix::programs::material_param(m, 1);
    layer.temperature = optix::programs::material_param(m, 2);
    return layer;
}

// A vegetation material's tables: its own set, read from the start.
QARO_SHARED MuellerTable microwave_layer_table(int m) {
    const uint8_t* r = optix::programs::microwave_material(m);
    MuellerTable t{m, 0, 0, 0, 0, 0, 0};
    if (optix::programs::material_field<uint64_t>(r, mw::kMaterialMueller) == 0) return t;
    t.A = optix::programs::material_field<int32_t>(r, mw::kMaterialBins);
    t.B = optix::programs::material_field<int32_t>(r, mw::kMaterialBins + 4);
    t.C = optix::programs::material_field<int32_t>(r, mw::kMaterialBins + 8);
    return t;
}

QARO_SHARED float microwave_frequency() { return optix::programs::microwave_params().mw_frequency; }

QARO_SHARED vec4 microwave_soil_emission(int m, float mu) {
    const mw::SoilPassiveResponse r =
        mw::soil_passive_response(microwave_frequency(), optix::programs::soil_parameters(m), mu);
    return make_vec4(r.emission.tb_h, r.emission.tb_v, r.emission.r_h, r.emission.r_v);
}

QARO_SHARED vec2 microwave_soil_smooth(int m, float mu) {
    const mw::SoilPassiveResponse r =
        mw::soil_passive_response(microwave_frequency(), optix::programs::soil_parameters(m), mu);
    return make_vec2(r.smooth.h, r.smooth.v);
}

QARO_SHARED vec4 microwave_soil_backscatter(int m, float mu) {
    const mw::SoilBackscatter s =
        mw::soil_backscatter_response(microwave_frequency(), optix::programs::soil_parameters(m), mu);
    return make_vec4(s.hh, s.hv, s.vh, s.vv);
}

QARO_SHARED vec2 microwave_soil_coherent(int m, float mu) {
    const mw::GroundReflection g =
        mw::soil_coherent_response(microwave_frequency(), optix::programs::soil_parameters(m), mu);
    return make_vec2(g.r_h, g.r_v);
}

QARO_SHARED vec4 microwave_trunk_emission(int m, float mu) {
    const mw::TrunkEmission e =
        mw::trunk_emission_response(microwave_frequency(), optix::programs::trunk_parameters(m), mu);
    return make_vec4(e.tb_h, e.tb_v, e.r_h, e.r_v);
}

QARO_SHARED vec4 microwave_trunk_backscatter(int m, float, vec3 d) {
    const mw::TrunkPowers s =
        mw::trunk_backscatter_response(microwave_frequency(), optix::programs::trunk_parameters(m), d);
    return make_vec4(s.hh, s.hv, s.vh, s.vv);
}

QARO_SHARED vec2 microwave_trunk_dihedral(int m, vec3 d) {
    const mw::DoubleBounce b =
        mw::trunk_dihedral_response(microwave_frequency(), optix::programs::trunk_parameters(m), d);
    return make_vec2(b.hh, b.vv);
}

QARO_INCLUDER_END
}  // namespace qaro::shared

#include "core/shared/microwave_walk.h"

namespace qaro::optix::programs {

// The channels of a pixel from its mean Stokes vector (passive) or sigma0
// (active): 1 the total (the mean of T_H and T_V; the unpolarised total
// power), 2 H and V (HH and VV), 3 and more the four values in order and
// zeros beyond them.
QARO_DEVICE float microwave_channel(const shared::vec4& v, uint32_t channels, uint32_t c, bool active) {
    if (channels == 1) return active ? shared::mueller_intensity(v.x, v.y, v.z, v.w) : 0.5f * (v.x + v.y);
    if (channels == 2) return c == 0 ? v.x : (active ? v.w : v.y);
    return c < 4 ? v[static_cast<int>(c)] : 0.0f;
}

// Ray generation of both microwave runs: the pixel's spp camera rays, jittered
// within the pixel, walked and averaged into its channels.
QARO_DEVICE void render_microwave_pixel(bool active) {
    const MicrowaveLaunchParams& p = microwave_params();
    const uint3 index = optixGetLaunchIndex();
    if (index.x >= p.mw_width || index.y >= p.mw_height) return;
    const uint32_t pixel = launch_pixel();
    if (pixel >= p.mw_n_pixels) return;
    RNG& rng = device_array<RNG>(p.mw_rngs)[pixel];
    shared::MicrowaveRun run;
    run.is_active = active;
    run.max_depth = p.mw_max_depth;
    run.air_temperature = p.mw_air_temperature;
    run.atmosphere_tau = p.mw_atm_tau;
    run.tile_x = p.mw_scene_size[0];
    run.tile_y = p.mw_scene_size[1];
    run.crossings = p.mw_num_repetitions > 0 ? p.mw_num_repetitions : 0;
    shared::vec4 sum = shared::make_vec4(0.0f, 0.0f, 0.0f, 0.0f);
    for (int32_t s = 0; s < p.mw_spp; ++s) {
        const float u1 = rng.next_float();
        const float u2 = rng.next_float();
        float3 origin{0.0f, 0.0f, 0.0f}, direction{0.0f, 0.0f, 0.0f};
        if (!sensor::generate_primary_ray(p.mw_sensor, static_cast<int32_t>(index.x), static_cast<int32_t>(index.y),
                                          u1, u2, origin, direction) ||
            !(dot(direction, direction) > 0.0f))
            continue;
        const float3 d = normalize(direction);
        float3 o = shared::microwave_start(origin, run);
        int wraps = 0;
        const shared::MicrowaveHit h = shared::microwave_trace(o, d, wraps, run);
        const shared::vec4 value = shared::microwave_walk(o, d, h, wraps, run, rng);
        sum += shared::microwave_through_atmosphere(value, d, run);
    }
    const float scale = p.mw_spp > 0 ? 1.0f / static_cast<float>(p.mw_spp) : 0.0f;
    float* film = device_array<float>(p.mw_film) + static_cast<size_t>(pixel) * p.mw_n_channels;
    for (uint32_t c = 0; c < p.mw_n_channels; ++c) film[c] = microwave_channel(sum * scale, p.mw_n_channels, c, active);
}

}  // namespace qaro::optix::programs
