#pragma once
// Per-item bodies of the Turbid state work, written once for the host and the
// CUDA kernels: the per-sample transport input of a resident pool, the
// radiation-stage values of one sample from leaf-RRT irradiance, the per-owner
// band sums of a radiation state and the per-owner moments of a state field.
// The host assembly and aggregation call the same functions, so a kernel and
// its host twin agree bit for bit on the same inputs.
#include <stdint.h>
#include <string.h>

#include "core/physiology/static_photosynthesis.hpp"
#include "core/vec.hpp"
#include "turbid/turbid_device_state_records.hpp"
#include "turbid/turbid_samples.hpp"

namespace qaro::backend {

// Every `stride`-th byte from `base` read as an f32: the leaf areas of host
// arrays (stride 4) and of the 96-byte sample records alike.
struct TurbidStridedFloats {
    const void* base = nullptr;
    uint64_t stride = sizeof(float);

    QARO_HD float operator[](uint64_t i) const {
        float v;
        memcpy(&v, static_cast<const char*>(base) + i * stride, sizeof v);
        return v;
    }
};

QARO_HD TurbidStridedFloats turbid_sample_weights(const turbid::TurbidLeafAreaSample* samples) {
    return {samples == nullptr ? nullptr : &samples[0].weight, sizeof(turbid::TurbidLeafAreaSample)};
}

// Owner whose run [offsets[o], offsets[o + 1]) holds sample s (owner_count when none).
QARO_HD uint32_t turbid_owner_of_sample(const uint64_t* owner_offsets, uint32_t owner_count, uint64_t s) {
    uint32_t lo = 0, hi = owner_count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (owner_offsets[mid + 1] <= s) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < owner_count && owner_offsets[lo] <= s ? lo : owner_count;
}

// ---- the resident pool as per-sample transport input ----

struct TurbidSampleUnpackArgs {
    const turbid::TurbidLeafAreaSample* samples;
    const uint64_t* owner_offsets;
    const int32_t* owner_medium_ids;
    const int32_t* owner_instance_ids;
    const int32_t* owner_active_offsets;  // owners + 1
    const int32_t* active_medium_ids;     // the owners' lists
    const int32_t* active_instance_ids;
    uint32_t sample_count;
    uint32_t owner_count;
    float* positions;  // 3 per sample
    float* normals;
    int32_t* medium_ids;
    int32_t* instance_ids;
    int32_t* active_offsets;             // samples + 1
    int32_t* sample_active_medium_ids;   // the owners' lists repeated per sample
    int32_t* sample_active_instance_ids;
};

// Sample s takes its position, normal and owner's ids, and a copy of its owner's
// active list placed after the lists of every sample before it.
QARO_HD void unpack_turbid_radiation_sample(const TurbidSampleUnpackArgs& a, uint32_t s) {
    const turbid::TurbidLeafAreaSample& sample = a.samples[s];
    for (int k = 0; k < 3; ++k) {
        a.positions[3 * s + k] = sample.position[k];
        a.normals[3 * s + k] = sample.normal[k];
    }
    const uint32_t o = turbid_owner_of_sample(a.owner_offsets, a.owner_count, s);
    if (o == a.owner_count) return;  // a pool always covers its samples
    a.medium_ids[s] = a.owner_medium_ids[o];
    a.instance_ids[s] = a.owner_instance_ids[o];
    uint64_t start = 0;
    for (uint32_t q = 0; q < o; ++q)
        start += (a.owner_offsets[q + 1] - a.owner_offsets[q]) *
                 static_cast<uint64_t>(a.owner_active_offsets[q + 1] - a.owner_active_offsets[q]);
    const int32_t first = a.owner_active_offsets[o];
    const uint64_t length = static_cast<uint64_t>(a.owner_active_offsets[o + 1] - first);
    start += (s - a.owner_offsets[o]) * length;
    a.active_offsets[s] = static_cast<int32_t>(start);
    if (s + 1 == a.sample_count) a.active_offsets[s + 1] = static_cast<int32_t>(start + length);
    for (uint64_t j = 0; j < length; ++j) {
        a.sample_active_medium_ids[start + j] = a.active_medium_ids[first + j];
        a.sample_active_instance_ids[start + j] = a.active_instance_ids[first + j];
    }
}

// ---- radiation-stage values from leaf-RRT irradiance ----

// Leaf-RRT results band-major (band b, sample s at b x samples + s) and the
// owner-major optics (owner o, band b at o x bands + b).
struct TurbidRadiationSampleInputs {
    const float* total_top;
    const float* total_bottom;
    const float* direct_top;
    const float* direct_bottom;
    const float* sunlit_probability;
    const float* wavelengths;  // nm
    const float* reflectance;
    const float* back_reflectance;
    const float* transmittance;
    uint64_t sample_count;
    uint64_t band_count;
};

struct TurbidRadiationClass {
    double top = 0.0, bottom = 0.0, par = 0.0;
};

struct TurbidRadiationSampleValues {
    float p_sun = 0.0f;
    TurbidRadiationClass sunlit, shaded;
};

// A sunlit probability kept within [0, 1]; NaN stays NaN.
QARO_HD float turbid_clamped_p_sun(float p) {
    if (p < 0.0f) p = 0.0f;
    if (p > 1.0f) p = 1.0f;
    return p;
}

// Sample s of owner o: the two leaf classes' absorbed shortwave per face and
// PAR, with the per-band branch fluxes written to direct_row[b] (sunlit) and
// diffuse_row[b] (shaded). The shaded class receives the total minus the sunlit
// share of the beam.
QARO_HD TurbidRadiationSampleValues turbid_radiation_sample(const TurbidRadiationSampleInputs& in, uint64_t o,
                                                            uint64_t s, float* direct_row, float* diffuse_row) {
    TurbidRadiationSampleValues v;
    const float p = turbid_clamped_p_sun(in.sunlit_probability[s]);
    v.p_sun = p;
    const uint64_t n = in.sample_count, bands = in.band_count;
    for (uint64_t b = 0; b < bands; ++b) {
        const uint64_t i = b * n + s, optics = o * bands + b;
        float a_top = 1.0f - in.reflectance[optics] - in.transmittance[optics];
        float a_bottom = 1.0f - in.back_reflectance[optics] - in.transmittance[optics];
        if (!(a_top > 0.0f)) a_top = 0.0f;
        if (!(a_bottom > 0.0f)) a_bottom = 0.0f;
        const float direct_top = in.direct_top[i] * a_top, total_top = a_top * in.total_top[i];
        const float direct_bottom = in.direct_bottom[i] * a_bottom, total_bottom = a_bottom * in.total_bottom[i];
        double shaded_top = static_cast<double>(total_top) - static_cast<double>(direct_top) * p;
        double shaded_bottom = static_cast<double>(total_bottom) - static_cast<double>(direct_bottom) * p;
        if (!(shaded_top > 0.0)) shaded_top = 0.0;
        if (!(shaded_bottom > 0.0)) shaded_bottom = 0.0;
        const double sunlit_top = direct_top + shaded_top, sunlit_bottom = direct_bottom + shaded_bottom;
        v.sunlit.top += sunlit_top;
        v.sunlit.bottom += sunlit_bottom;
        v.shaded.top += shaded_top;
        v.shaded.bottom += shaded_bottom;
        direct_row[b] = static_cast<float>(sunlit_top + sunlit_bottom);
        diffuse_row[b] = static_cast<float>(shaded_top + shaded_bottom);
        const float wavelength = in.wavelengths[b];
        if (physiology::photosynthetically_active(wavelength)) {
            const double k = physiology::photon_factor(static_cast<double>(wavelength));
            v.sunlit.par += k * (sunlit_top + sunlit_bottom);
            v.shaded.par += k * (shaded_top + shaded_bottom);
        }
    }
    return v;
}

// The state planes of one radiation sample; every other field is 0 and both
// classes count as converged.
struct TurbidRadiationStateArgs {
    TurbidRadiationSampleInputs in;
    const turbid::TurbidLeafAreaSample* samples;
    const uint64_t* owner_offsets;
    uint32_t owner_count;
    float* state;             // 30 planes
    uint32_t* convergence;
    float* direct_spectrum;   // sample-major: s x bands + b
    float* diffuse_spectrum;
};

QARO_HD void assemble_turbid_radiation_sample(const TurbidRadiationStateArgs& a, uint32_t s) {
    const uint64_t n = a.in.sample_count;
    float* plane = a.state;
    for (uint32_t k = 0; k < kTurbidStatePlaneCount; ++k) plane[k * n + s] = 0.0f;
    plane[kTurbidLeafAreaPlane * n + s] = a.samples[s].weight;
    a.convergence[s] = kTurbidBothConverged;
    const uint32_t o = turbid_owner_of_sample(a.owner_offsets, a.owner_count, s);
    float* direct_row = a.direct_spectrum + uint64_t{s} * a.in.band_count;
    float* diffuse_row = a.diffuse_spectrum + uint64_t{s} * a.in.band_count;
    if (o == a.owner_count) {
        for (uint64_t b = 0; b < a.in.band_count; ++b) direct_row[b] = diffuse_row[b] = 0.0f;
        return;
    }
    const TurbidRadiationSampleValues v = turbid_radiation_sample(a.in, o, s, direct_row, diffuse_row);
    plane[kTurbidPSunPlane * n + s] = v.p_sun;
    const TurbidRadiationClass* classes[2] = {&v.sunlit, &v.shaded};
    for (uint32_t c = 0; c < 2; ++c) {
        plane[turbid_state_plane(c, 0) * n + s] = static_cast<float>(classes[c]->top);
        plane[turbid_state_plane(c, 1) * n + s] = static_cast<float>(classes[c]->bottom);
        plane[turbid_state_plane(c, 2) * n + s] = static_cast<float>(classes[c]->top + classes[c]->bottom);
        plane[turbid_state_plane(c, 3) * n + s] = static_cast<float>(classes[c]->par);
    }
}

// ---- per-owner sums of a radiation state ----

struct TurbidRadiationReductionArgs {
    const turbid::TurbidLeafAreaSample* samples;
    const uint64_t* owner_offsets;
    const float* sunlit_probability;  // as the leaf RRT left it; clamped here
    const float* direct_spectrum;     // sample-major
    const float* diffuse_spectrum;
    uint32_t sample_count;
    uint32_t owner_count;
    uint32_t band_count;
    DeviceRadiationAggregate* aggregates;  // owner x bands + band
};

// Leaf area, support and the leaf-area-weighted sunlit fraction and band fluxes of
// one owner's samples.
QARO_HD DeviceRadiationAggregate turbid_radiation_owner_band(TurbidStridedFloats weights, const float* p_sun,
                                                             const float* direct_spectrum,
                                                             const float* diffuse_spectrum, uint64_t begin,
                                                             uint64_t end, uint64_t bands, uint64_t b) {
    DeviceRadiationAggregate r;
    r.support = end - begin;
    for (uint64_t s = begin; s < end; ++s) r.leaf_area += weights[s];
    for (uint64_t s = begin; s < end; ++s) {
        const double w = weights[s] / r.leaf_area;
        r.p_sun += w * turbid_clamped_p_sun(p_sun[s]);
        r.absorbed_sw_direct += w * direct_spectrum[s * bands + b];
        r.absorbed_sw_diffuse += w * diffuse_spectrum[s * bands + b];
    }
    return r;
}

QARO_HD void reduce_turbid_radiation_item(const TurbidRadiationReductionArgs& a, uint64_t item) {
    const uint64_t o = item / a.band_count, b = item % a.band_count;
    a.aggregates[item] = turbid_radiation_owner_band(turbid_sample_weights(a.samples), a.sunlit_probability, a.direct_spectrum,
                                                     a.diffuse_spectrum, a.owner_offsets[o], a.owner_offsets[o + 1],
                                                     a.band_count, b);
}

// ---- per-owner moments of a state field ----

// With w = leaf area / owner leaf area and p the sunlit fraction: P = sum w p,
// mean = sum w (p s + (1 - p) h), second = sum w (p s^2 + (1 - p) h^2), and the
// class means divided by P and 1 - P where those are non-zero.
QARO_HD DeviceMoments turbid_owner_moments(TurbidStridedFloats weights, const float* p_sun, const float* sunlit,
                                           const float* shaded, uint64_t begin, uint64_t end) {
    DeviceMoments m;
    m.support = end - begin;
    for (uint64_t i = begin; i < end; ++i) m.leaf_area += weights[i];
    for (uint64_t i = begin; i < end; ++i)
        m.p_sun += (static_cast<double>(weights[i]) / m.leaf_area) * static_cast<double>(p_sun[i]);
    double sunlit_sum = 0.0, shaded_sum = 0.0;
    for (uint64_t i = begin; i < end; ++i) {
        const double w = static_cast<double>(weights[i]) / m.leaf_area;
        const double p = p_sun[i], q = 1.0 - p;
        const double s = sunlit[i], h = shaded[i];
        m.mean += ((p * s) + (q * h)) * w;
        m.second_moment += ((p * s) * s + (q * h) * h) * w;
        sunlit_sum += (p * w) * s;
        shaded_sum += (q * w) * h;
    }
    m.sunlit_mean = m.p_sun > 0.0 ? sunlit_sum / m.p_sun : sunlit_sum;
    m.shaded_mean = m.p_sun < 1.0 ? shaded_sum / (1.0 - m.p_sun) : shaded_sum;
    return m;
}

struct TurbidStateReductionArgs {
    const float* state;  // 30 planes
    const uint32_t* convergence;
    const uint64_t* owner_offsets;
    const uint32_t* fields;  // field numbers 0 .. 13
    uint32_t sample_count;
    uint32_t owner_count;
    uint32_t field_count;
    DeviceMoments* moments;  // owner x fields + field
};

QARO_HD void reduce_turbid_state_item(const TurbidStateReductionArgs& a, uint64_t item) {
    const uint64_t o = item / a.field_count, f = a.fields[item % a.field_count];
    const uint64_t n = a.sample_count, begin = a.owner_offsets[o], end = a.owner_offsets[o + 1];
    const TurbidStridedFloats weights{a.state + kTurbidLeafAreaPlane * n, sizeof(float)};
    DeviceMoments m = turbid_owner_moments(weights, a.state + kTurbidPSunPlane * n,
                                           a.state + turbid_state_plane(0, static_cast<uint32_t>(f)) * n,
                                           a.state + turbid_state_plane(1, static_cast<uint32_t>(f)) * n, begin, end);
    for (uint64_t i = begin; i < end; ++i)
        if ((a.convergence[i] & kTurbidBothConverged) == kTurbidBothConverged) ++m.converged;
    a.moments[item] = m;
}

}  // namespace qaro::backend
