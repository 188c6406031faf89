#version 460
// Backward path tracing of the scene's sensor image, one invocation per pixel
// and row of a dispatch, looping over the pass's samples. Built per band
// capacity QARO_MAX_BANDS; QARO_TURBID selects the entry that walks through
// vegetation volumes. Larger band counts run in chunks of QARO_MAX_BANDS with
// the same path per chunk's random stream. Each pixel belongs to one
// invocation, so accumulators are plain read-modify-writes.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = QARO_LOCAL_X, local_size_y = QARO_LOCAL_Y, local_size_z = 1) in;

#define QARO_B_VERTICES 1
#define QARO_B_NORMALS 2
#define QARO_B_TRIANGLES 3
#define QARO_B_MESHES 4
#define QARO_B_INSTANCES 5
#define QARO_B_MATERIALS 6
#define QARO_B_SPECTRAL 7
#define QARO_B_MEDIA 13
#define QARO_B_MATERIAL_MEDIA 14
#include "scene_tables.glsl"
#include "random.glsl"
#include "optics.glsl"
#include "core/shared/leaf_emission_formulas.h"

layout(set = 0, binding = 8, std430) buffer ImageAccumulator { float image_mean[]; };
layout(set = 0, binding = 9, std430) readonly buffer BackwardParams {
    int width;
    int height;
    int n_bands;
    int pass_samples;
    float ortho_w;
    float ortho_h;
    float fov;
    float reserved_fov1;
    uint sensor_type;
    int projection_type;
    uint terrain_following;
    int directional_sky_offset;
    float cam[16];
    float sun_x, sun_y, sun_z;
    uint pad0;
    float hw_sun_x, hw_sun_y, hw_sun_z;
    uint pad1;
    float scene_x_size;
    float scene_y_size;
    float scene_max_z;
    float repetitive_count;
    uint emission_mode;
    int wavelength_index;
    uint has_primitive_temperatures;
    uint n_instances;
    uint has_primitive_sif;
    uint n_primitives;
    int n_bands_again;
    uint state_flags;
    int sun_offset;
    int sky_offset;
    int max_depth;
    int hw_sky_offset;
    uint first_sample;
    int spp;
    uint row_start;
    uint row_count;
    uint rr_depth;
    int n_media;
    int n_material_media;
    float surface_window;   // of rays leaving surfaces or re-entering the tile
    uint output_flags;
    int max_output_order;
    int order_layers;
    float terrain_backoff;  // how far a terrain-following ray starts before its ground point
} P;
layout(set = 0, binding = 10, std430) readonly buffer InstanceOffsets { uint instance_primitive_offsets[]; };
layout(set = 0, binding = 11, std430) readonly buffer PrimitiveTemperatures { float primitive_temperatures[]; };
layout(set = 0, binding = 12, std430) readonly buffer PrimitiveSif { float primitive_sif[]; };
layout(set = 0, binding = 15, std430) buffer SeMean { float se_running_mean[]; };
layout(set = 0, binding = 16, std430) buffer SeSquares { float se_squared_deviations[]; };
layout(set = 0, binding = 17, std430) buffer EventLayers { float event_layers[]; };
layout(set = 0, binding = 18, std430) buffer OrderLayers { float order_layers[]; };
layout(set = 0, binding = 19, std430) readonly buffer InstanceSunlit { float instance_temperature_sunlit[]; };
layout(set = 0, binding = 20, std430) readonly buffer InstanceShaded { float instance_temperature_shaded[]; };
layout(set = 0, binding = 21, std430) readonly buffer InstanceSunlitFraction { float instance_sunlit_fraction[]; };
layout(set = 0, binding = 22, std430) readonly buffer InstanceEmissivity { float instance_emissivity[]; };
// Band-major: band b of instance i at b * n_instances + i, zero beyond the SIF bands.
layout(set = 0, binding = 23, std430) readonly buffer InstanceSif { float instance_sif[]; };

#if QARO_TURBID
#include "turbid_observation_field.glsl"
// The instances' SIF source fields (vulkan/sif_source_field_table.hpp): a
// 20-word header (cell stride, theta and phi bins, the instance spectra's
// length, then a word offset and value count per array), then the arrays.
layout(set = 0, binding = 30, std430) readonly buffer SifSourceFields { uint sif_field_words[]; };
#include "core/shared/sif_source_field_formulas.h"
#endif

int media_count() { return P.n_media; }
int material_medium_count() { return P.n_material_media; }
float boundary_window() { return P.surface_window; }
#include "media_walk.glsl"

const int kSurface = 0;
const int kMedium = 1;
const int kEnvironment = 2;
const int kEmission = 3;

// Per-sample state of the current band chunk.
float throughput[QARO_MAX_BANDS];
float radiance[QARO_MAX_BANDS];
int chunk_base;
int chunk_bands;
uint pixel_base;       // (row * width + column) * bands
uint layer_stride;     // width * height * bands
float inv_spp;

vec3 sun_direction() { return vec3(P.sun_x, P.sun_y, P.sun_z); }
ivec3 sky_offsets() { return ivec3(P.directional_sky_offset, P.hw_sky_offset, P.sky_offset); }
bool periodic() { return P.repetitive_count > 0.0 && P.scene_x_size > 0.0 && P.scene_y_size > 0.0; }
int repetitions() { return int(P.repetitive_count); }

void tally(int order, int k, int event_class, float value) {
    radiance[k] += value;
    const uint i = pixel_base + uint(chunk_base + k);
    if ((P.output_flags & 2u) != 0u) event_layers[uint(event_class) * layer_stride + i] += value * inv_spp;
    if ((P.output_flags & 4u) != 0u) {
        const int last = P.max_output_order + 1;
        const int layer = order < last ? order : last;
        order_layers[uint(layer) * layer_stride + i] += value * inv_spp;
    }
}

// Camera rays, as the CPU sensor model generates them.
vec3 camera_vector(vec3 v) {
    return vec3(P.cam[0] * v.x + P.cam[1] * v.y + P.cam[2] * v.z, P.cam[4] * v.x + P.cam[5] * v.y + P.cam[6] * v.z,
                P.cam[8] * v.x + P.cam[9] * v.y + P.cam[10] * v.z);
}

bool fisheye_angle(int mapping, float r, float half_fov, out float theta) {
    theta = 0.0;
    if (mapping == 0) {
        const float v = 2.0 * r * sin(0.5 * half_fov);
        if (v > 1.0) return false;
        theta = 2.0 * asin(v);
    } else if (mapping == 1) {
        theta = 2.0 * r * half_fov;
    } else if (mapping == 2) {
        const float v = 2.0 * r * sin(half_fov);
        if (v > 1.0) return false;
        theta = asin(v);
    } else {
        theta = 2.0 * atan(2.0 * r * tan(0.5 * half_fov));
    }
    return !(theta > half_fov);
}

bool primary_ray(int x, int y, float u1, float u2, out vec3 o, out vec3 d) {
    const float W = float(P.width);
    const float H = float(P.height);
    const float px = (float(x) + u1) / W - 0.5;
    const float py = (float(y) + u2) / H - 0.5;
    const vec3 position = vec3(P.cam[3], P.cam[7], P.cam[11]);
    o = position;
    d = vec3(0.0);
    if (P.sensor_type == 0u) {
        o = camera_vector(vec3(px * P.ortho_w, py * P.ortho_h, 0.0)) + position;
        d = normalize(camera_vector(vec3(0.0, 0.0, -1.0)));
    } else if (P.sensor_type == 1u) {
        const float t = tan(0.5 * P.fov);
        const float cx = 2.0 * px * t * (W / H);
        const float cy = 2.0 * py * t;
        const float len = sqrt(cx * cx + cy * cy + 1.0);
        d = normalize(camera_vector(vec3(cx / len, cy / len, -1.0 / len)));
    } else if (P.sensor_type == 3u) {
        const float t = tan(px * P.fov);
        const float len = sqrt(t * t + 1.0);
        d = normalize(camera_vector(vec3(t / len, 0.0, -1.0 / len)));
        o = camera_vector(vec3(0.0, py * P.ortho_h, 0.0)) + position;
    } else if (P.sensor_type == 4u) {
        const float r = sqrt(px * px + py * py);
        float theta;
        if (!fisheye_angle(P.projection_type, r, 0.5 * P.fov, theta)) return false;
        const float phi = atan(py, px);
        const float st = sin(theta);
        d = normalize(camera_vector(vec3(st * cos(phi), st * sin(phi), -cos(theta))));
    } else {
        return false;
    }
    return dot(d, d) > 0.5;
}

// Starts an orthographic ray back from the terrain below its ground point,
// beyond the scene.
void follow_terrain(inout vec3 o, vec3 d) {
    const float a = -o.z / d.z;
    const float gx = o.x + a * d.x;
    const float gy = o.y + a * d.y;
    const Hit h = trace_closest(ray_from_point(vec3(gx, gy, o.z), vec3(0.0, 0.0, -1.0)), 1e30);
    if (!h.hit) return;
    const float back = P.terrain_backoff;
    o = vec3(gx - back * d.x, gy - back * d.y, (o.z - h.t) - back * d.z);
}

bool tile_entry(float o, float d, float size, out float a) {
    a = 0.0;
    if (o > size && d < -1e-8) a = (size - o) / d;
    else if (o < 0.0 && d > 1e-8) a = -o / d;
    else return false;
    return a > 0.0;
}

// Moves a camera ray by whole tiles so that it enters the periodic tile.
void align_to_tile(inout vec3 o, vec3 d) {
    const float X = P.scene_x_size;
    const float Y = P.scene_y_size;
    float rx = o.x;
    float ry = o.y;
    if (o.z > P.scene_max_z && d.z < -1e-8) {
        const float a = -(o.z - P.scene_max_z) / d.z;
        rx = o.x + a * d.x;
        ry = o.y + a * d.y;
    }
    if (rx > X) o.x -= trunc(rx / X) * X;
    else if (rx < 0.0) o.x += trunc((X - rx) / X) * X;
    if (ry > Y) o.y -= trunc(ry / Y) * Y;
    else if (ry < 0.0) o.y += trunc((Y - ry) / Y) * Y;
    float a;
    float ay;
    const bool x_entry = tile_entry(o.x, d.x, X, a);
    const bool y_entry = tile_entry(o.y, d.y, Y, ay);
    if (x_entry && y_entry) a = max(a, ay);
    else if (!x_entry && y_entry) a = ay;
    else if (!x_entry) return;
    o = o + a * d;
    o.x = clamp(o.x, 0.0, X);
    o.y = clamp(o.y, 0.0, Y);
}

// Sun visibility along a shadow ray, through at most `repetitions` tiles.
bool sun_blocked(StraightRay ray) {
    return occluded_periodic_below(ray, P.scene_x_size, P.scene_y_size, repetitions(), P.surface_window,
                                   P.scene_max_z);
}

float band_wavelength(int b) { return P.wavelength_index >= 0 ? spectral_table[P.wavelength_index + b] : 0.0; }

bool surface_sunlit_and_shaded(MaterialRecord m) {
    return sunlit_and_shaded_set(material_parameter(m, 3), material_parameter(m, 4));
}

void add_emission(MaterialRecord m, Hit h, int order, float sun_visibility) {
    const uint g = instance_primitive_offsets[h.instance_id] + uint(h.primitive_id);
    if (P.emission_mode == 2u) {
        if (P.has_primitive_sif == 0u || g >= P.n_primitives) return;
        for (int k = 0; k < chunk_bands; ++k)
            tally(order, k, kEmission, primitive_sif[g + uint(chunk_base + k) * P.n_primitives] * throughput[k]);
    } else if (P.emission_mode == 1u) {
        // Per-primitive temperature, else sunlit and shaded weighed by the sun's visibility, else the material's.
        const bool per_primitive = P.has_primitive_temperatures != 0u && g < P.n_primitives;
        const LeafThermalState t =
            surface_thermal(per_primitive, per_primitive ? primitive_temperatures[g] : 0.0, material_parameter(m, 2),
                            material_parameter(m, 3), material_parameter(m, 4), sun_visibility);
        if (!(t.sunlit > 0.0)) return;
        for (int k = 0; k < chunk_bands; ++k) {
            const int b = chunk_base + k;
            const float lambda = band_wavelength(b);
            const float sunlit = planck_radiance_f32(lambda, t.sunlit);
            const float shaded = t.shaded == t.sunlit ? sunlit : planck_radiance_f32(lambda, t.shaded);
            const float L = leaf_thermal_radiance(sunlit, shaded, t.sunlit_probability,
                                                  spectral_table[m.spectral_offset + b]);
            tally(order, k, kEmission, L * throughput[k]);
        }
    }
}

#if QARO_TURBID
bool instance_thermal_state(int instance) {
    return (P.state_flags & 1u) != 0u && instance >= 0 && uint(instance) < P.n_instances;
}

// The thermal state of the leaves of a volume instance: its Turbid state, else the medium's material.
LeafThermalState leaf_thermal_state(MaterialRecord m, int instance) {
    if (instance_thermal_state(instance))
        return instance_leaf_thermal(instance_temperature_sunlit[instance], instance_temperature_shaded[instance],
                                     instance_sunlit_fraction[instance], instance_emissivity[instance]);
    return material_leaf_thermal(material_parameter(m, 2), material_parameter(m, 3), material_parameter(m, 4));
}

// The bound observation field's emission at a leaf of a volume instance that
// one of its owners holds; false when no field covers the instance.
bool add_observation_field_emission(int instance, vec3 position, vec3 drawn_normal, bool back_side, int order) {
    if ((P.state_flags & kObservationFieldBound) == 0u || instance < 0 || uint(instance) >= P.n_instances) return false;
    const uint owner = observation_field_owner(uint(instance));
    if (owner == kNoTurbidCell) return false;
    const vec2 period = periodic() ? vec2(P.scene_x_size, P.scene_y_size) : vec2(0.0);
    const uint slot = observation_field_slot(owner, position, drawn_normal, period);
    if (slot == kNoTurbidCell) return true;
    for (int k = 0; k < chunk_bands; ++k)
        tally(order, k, kEmission,
              observation_field_value(slot, uint(chunk_base + k), uint(P.n_bands), back_side) * throughput[k]);
    return true;
}

const uint kSifSpatial = 4u;
const uint kSifOrientation = 6u;
const uint kSifJoint = 8u;
const uint kSifDirectJoint = 10u;
const uint kSifBoundsMin = 12u;
const uint kSifBoundsMax = 14u;
const uint kSifGridDims = 16u;

uint sif_count(uint array) { return sif_field_words[array + 1u]; }
uint sif_word(uint array, uint k) { return sif_field_words[sif_field_words[array] + k]; }
float sif_value(uint array, uint k) { return uintBitsToFloat(sif_word(array, k)); }

// row * width + column < count for column < width, without forming the product.
bool sif_table_holds(uint row, uint width, uint column, uint count) {
    const uint rows = count / width;
    return row < rows || (row == rows && column < count - rows * width);
}

vec3 sif_box_corner(uint array, uint instance) {
    return vec3(sif_value(array, 3u * instance), sif_value(array, 3u * instance + 1u),
                sif_value(array, 3u * instance + 2u));
}

// Cell and orientation bin of a leaf in its instance's SIF source fields; false
// without fields. A cell beyond the stride (a grid the CPU refuses) is outside
// them. A leaf met in a periodic image reads the cell where it lies in the
// instance's own grid box.
bool sif_field_location(int instance, vec3 position, vec3 leaf_normal, out uint cell, out uint bin) {
    cell = 0u;
    bin = 0u;
    const uint stride = sif_field_words[0];
    if (stride == 0u) return false;
    const uint i = uint(instance);
    if (!sif_table_holds(i, 3u, 2u, sif_count(kSifBoundsMin)) || !sif_table_holds(i, 3u, 2u, sif_count(kSifBoundsMax)) ||
        !sif_table_holds(i, 3u, 2u, sif_count(kSifGridDims)))
        return false;
    const vec3 lo = sif_box_corner(kSifBoundsMin, i), hi = sif_box_corner(kSifBoundsMax, i);
    const vec2 period = periodic() ? vec2(P.scene_x_size, P.scene_y_size) : vec2(0.0);
    const int c = sif_field_cell(periodic_point_in_box(position, lo, hi, period.x, period.y), lo, hi,
                                 int(sif_word(kSifGridDims, 3u * i)), int(sif_word(kSifGridDims, 3u * i + 1u)),
                                 int(sif_word(kSifGridDims, 3u * i + 2u)));
    const int b = sif_leaf_orientation_bin(leaf_normal, int(sif_field_words[1]), int(sif_field_words[2]));
    if (c < 0 || uint(c) >= stride || b < 0) return false;
    cell = uint(c);
    bin = uint(b);
    return true;
}

// Whether a first leaf's SIF takes the direct part of its joint field, which
// needs the hotspot's extra sun.
bool sif_direct_field_at(int instance, vec3 position, vec3 leaf_normal) {
    uint cell, bin;
    return (P.state_flags & 2u) != 0u && instance >= 0 && uint(instance) < P.n_instances &&
           sif_count(kSifDirectJoint) > 0u && sif_field_location(instance, position, leaf_normal, cell, bin);
}

// The instance's SIF at a leaf: its spectrum, or what its source fields hold
// at the leaf's cell and orientation bin (the joint field, with its direct
// part times `extra_sun`, else the separable fields).
void add_instance_sif(int instance, vec3 position, vec3 leaf_normal, int order, float extra_sun) {
    if ((P.state_flags & 2u) == 0u || instance < 0 || uint(instance) >= P.n_instances) return;
    uint cell, bin;
    const bool located = sif_field_location(instance, position, leaf_normal, cell, bin);
    const uint stride = sif_field_words[0];
    const uint bins = sif_field_words[1] * sif_field_words[2];
    for (int k = 0; k < chunk_bands; ++k) {
        const uint idx = uint(chunk_base + k) * P.n_instances + uint(instance);
        float value = instance_sif[idx];
        if (located) {
            if (idx >= sif_field_words[3]) break;  // beyond the instance spectra: no more SIF bands
            if (sif_count(kSifJoint) == 0u) {
                const float spatial = sif_table_holds(idx, stride, cell, sif_count(kSifSpatial))
                                          ? sif_value(kSifSpatial, idx * stride + cell) : 0.0;
                const float orientation = sif_table_holds(idx, bins, bin, sif_count(kSifOrientation))
                                              ? sif_value(kSifOrientation, idx * bins + bin) : 0.0;
                value = sif_separable_field_value(spatial, orientation, value);
            } else {
                // (idx * stride + cell) * bins + bin, formed only once it lies inside the joint field.
                const uint count = sif_count(kSifJoint);
                const uint rows = count / bins;
                if (sif_table_holds(idx, stride, cell, rows + 1u)) {
                    const uint row = idx * stride + cell;
                    const uint j = row * bins + bin;
                    if (row < rows || bin < count - rows * bins) {
                        value = sif_value(kSifJoint, j);
                        if (j < sif_count(kSifDirectJoint))
                            value = sif_joint_field_value(value, sif_value(kSifDirectJoint, j), extra_sun);
                    }
                }
            }
        }
        tally(order, k, kEmission, value * throughput[k]);
    }
}

// Thermal emission (thermal mode) and the instance's SIF (every mode) of the
// leaf a path meets in a volume, from the bound observation field of the mode
// where it covers the instance; `sunlit_probability` replaces the state's when
// its two temperatures differ.
void add_leaf_emission(MaterialRecord m, int instance, LeafThermalState t, float sunlit_probability, int order,
                       vec3 position, vec3 drawn_normal, bool back_side, float sif_extra_sun) {
    const bool field = add_observation_field_emission(instance, position, drawn_normal, back_side, order);
    if (field && P.emission_mode == 2u) return;
    if (P.emission_mode == 1u && !field) {
        if (leaf_temperatures_differ(t)) t.sunlit_probability = sunlit_probability;
        if (leaf_population_emits(t)) {
            for (int k = 0; k < chunk_bands; ++k) {
                const int b = chunk_base + k;
                const float lambda = band_wavelength(b);
                const float eps = t.material_emissivity ? spectral_table[m.spectral_offset + b] : t.emissivity;
                const float L = leaf_thermal_radiance(planck_radiance_f32(lambda, t.sunlit),
                                                      planck_radiance_f32(lambda, t.shaded), t.sunlit_probability, eps);
                tally(order, k, kEmission, L * throughput[k]);
            }
        }
    }
    add_instance_sif(instance, position, drawn_normal, order, sif_extra_sun);
}
#endif

// Sun reflected or transmitted at a scattering point; `transmittance` is the
// sun's along the shadow ray.
void add_sun(MaterialRecord m, vec3 wo, vec3 l, bool back_side, float transmittance, int order, int event_class) {
    if (!(abs(l.z) > 0.0)) return;
    for (int k = 0; k < chunk_bands; ++k) {
        const int b = chunk_base + k;
        const float f = evaluate_bsdf(m, b, wo, l, P.n_bands, back_side, false);
        tally(order, k, event_class, f * throughput[k] * spectral_table[P.sun_offset + b] * abs(l.z) * transmittance);
    }
}

void add_escape(vec3 d, int depth, int order) {
    if (depth == 0 && P.emission_mode == 0u && dot(d, sun_direction()) >= kSunDiscCosine) {
        for (int k = 0; k < chunk_bands; ++k)
            tally(order, k, kEnvironment, spectral_table[P.sun_offset + chunk_base + k] / kSunSolidAngle * throughput[k]);
        return;
    }
    if (P.emission_mode == 2u) return;
    const vec3 hw_sun = vec3(P.hw_sun_x, P.hw_sun_y, P.hw_sun_z);
    for (int k = 0; k < chunk_bands; ++k)
        tally(order, k, kEnvironment, selected_sky(sky_offsets(), hw_sun, d, chunk_base + k) * throughput[k]);
}

// Samples the continuation off a scattering point (a leaf inside a volume when
// `leaf_event`); false when the path ends.
bool scatter(MaterialRecord m, Frame F, vec3 wo, bool back_side, bool leaf_event, int depth, inout uint rng,
             out vec3 wi_world) {
    wi_world = vec3(0.0, 0.0, 1.0);
    const float r1 = next_float(rng);
    const float r2 = next_float(rng);
    const float r3 = next_float(rng);
    // A volume's leaf material keeps its blocks as reflectance and transmittance
    // in thermal mode; a diffuse one reflects 1 - emissivity.
    const bool thermal = P.emission_mode == 1u && !(leaf_event && m.type == kLeaf);
    const vec4 s = sample_bsdf(m, P.n_bands, back_side, thermal, r3, r2, r1);
    if (s.w < 1e-8 || !(abs(s.z) > 0.0)) return false;
    bool alive = false;
    for (int k = 0; k < chunk_bands; ++k) {
        const float f = evaluate_bsdf(m, chunk_base + k, wo, s.xyz, P.n_bands, back_side, thermal);
        throughput[k] = f * abs(s.z) / s.w * throughput[k];
        if (throughput[k] > 1e-6) alive = true;
    }
    if (!alive) return false;
    if (depth >= int(P.rr_depth)) {
        float q = 0.0;
        for (int k = 0; k < chunk_bands; ++k) q = max(q, throughput[k]);
        q = min(q, 0.95);
        if (next_float(rng) >= q) return false;
        for (int k = 0; k < chunk_bands; ++k) throughput[k] /= q;
    }
    wi_world = normalize(to_world(F, s.xyz));
    return true;
}

#if QARO_TURBID
// A segment of the camera ray before its first event, inside the listed volumes.
void add_camera_length(inout MediaList path, inout MediaList view, float length) {
    for (int i = 0; i < path.count; ++i) {
        path.path_lengths[i] += length;
        const int j = media_list_find(view, path.medium_ids[i], path.instance_ids[i]);
        if (j >= 0) view.path_lengths[j] += length;
    }
}
#endif

// One camera path. Without vegetation volumes it runs over opaque surfaces;
// with them (the turbid entry) free paths inside the listed volumes end on a
// leaf of the medium's leaf-angle distribution. Every event funnels through
// one shading block, so each kind of ray query appears once in the program.
void trace_path(vec3 o, vec3 d, inout uint rng) {
    if (periodic()) align_to_tile(o, d);
    const float X = P.scene_x_size;
    const float Y = P.scene_y_size;
    StraightRay ray = ray_from_point(o, d);
    const float window = P.surface_window;
#if QARO_TURBID
    MediaList path = empty_media_list();
    MediaList view = empty_media_list();  // the camera ray's volumes with its lengths in them
    bool recollect = P.n_media > 0;
    int crossings = 0;
#endif
    int depth = 0;
    int order = 0;
    int wraps = 0;
    while (depth < P.max_depth) {
        d = ray.direction;
#if QARO_TURBID
        if (recollect) {
            path = collect_enclosing_media(ray);
            recollect = false;
            // Until its first event the camera ray keeps every volume it was inside.
            for (int i = 0; i < path.count && depth == 0; ++i)
                if (media_list_find(view, path.medium_ids[i], path.instance_ids[i]) < 0)
                    media_list_append(view, path.medium_ids[i], path.instance_ids[i]);
        }
#endif
        vec2 tile = wrappable_wall(ray, X, Y, wraps, repetitions());
        // Outside every volume, a ray risen above the scene meets nothing more: it leaves.
#if QARO_TURBID
        if (path.count == 0 && ray_risen_above(ray, P.scene_max_z)) tile.y = -1.0;
#else
        if (ray_risen_above(ray, P.scene_max_z)) tile.y = -1.0;
#endif
        const bool wrap_possible = tile.y >= 0.0;
        const Hit h = trace_closest(ray, tile_segment_end(tile, wrap_possible, 1e30, boundary_window()));
        // The event: a leaf inside a volume, a surface, a boundary, a wall or the sky.
        bool leaf_event = false;
        int leaf_instance = -1;
        vec3 position = h.position;
        int material_id = h.material_id;
        bool back_side = h.back_face;
        vec3 normal = h.normal;
#if QARO_TURBID
        const TileStep reach = tile_step(h.hit, h.t, tile.x, wrap_possible, P.surface_window);
        const float segment = length_to(ray, reach.end);
        if (path.count > 0) {
            const float sigma = media_list_sigma(path, d.z);
            const float distance = -log(max(1.0 - next_float(rng), 1e-7)) / sigma;
            if (sigma > 0.0 && distance < segment) {
                if (depth == 0) add_camera_length(path, view, distance);
                const int slot = media_list_select(path, d, next_float(rng));
                if (slot < 0) return;
                const int medium = path.medium_ids[slot];
                material_id = scene_media[medium].material_id;
                if (material_id < 0) return;
                leaf_instance = path.instance_ids[slot];
                const vec4 leaf = sample_leaf_normal(scene_media[medium].leaf_angle_type, d, rng);
                leaf_event = true;
                position = straight_ray_point(ray, straight_ray_reached(ray) + distance);
                back_side = leaf.w > 0.5;
                normal = back_side ? -leaf.xyz : leaf.xyz;
            }
        }
        if (!leaf_event && depth == 0 && (h.hit || wrap_possible)) add_camera_length(path, view, segment);
        const int medium_hit = (!leaf_event && h.hit) ? material_medium(h.material_id, P.n_material_media) : -1;
        const bool wall =
            !leaf_event && wrap_possible && (!h.hit || (medium_hit >= 0 && reach.tie && boundary_at_wall(h.t, tile.x)));
#else
        const bool wall = !h.hit && wrap_possible;
        const int medium_hit = -1;
#endif
        if (wall) {
            ray = wrapped_ray(ray, tile, X, Y);
#if QARO_TURBID
            recollect = P.n_media > 0;
#endif
            wraps += 1;
            continue;
        }
        if (!leaf_event && !h.hit) {
            add_escape(d, depth, order);
            return;
        }
#if QARO_TURBID
        if (medium_hit >= 0) {
            crossings += 1;
            if (crossings > 128 || !media_list_cross(path, medium_hit, h)) return;
            // The camera ray lists every volume it enters.
            if (depth == 0 && media_list_find(path, medium_hit, h.instance_id) >= 0 &&
                media_list_find(view, medium_hit, h.instance_id) < 0 &&
                !media_list_append(view, medium_hit, h.instance_id))
                return;
            ray = ray_past_hit(ray, h);
            continue;
        }
#endif
        // A scattering event at a surface or a leaf.
        order += 1;
        const MaterialRecord m = scene_materials[material_id];
        const Frame F = make_frame(normal);
        const vec3 wo = to_local(F, -d);
        const vec3 l = to_local(F, sun_direction());
        const StraightRay shadow_ray =
            leaf_event ? ray_from_point(position, sun_direction()) : ray_leaving_hit(h, sun_direction(), window);
        const bool wants_sun = P.emission_mode == 0u && (l.z > 0.0 || m.type == kLeaf || leaf_event);
#if QARO_TURBID
        const LeafThermalState leaf_thermal = leaf_thermal_state(m, leaf_instance);
        const bool wants_shade = P.emission_mode == 1u && (leaf_event ? leaf_temperatures_differ(leaf_thermal)
                                                                       : surface_sunlit_and_shaded(m));
#else
        const bool wants_shade = P.emission_mode == 1u && surface_sunlit_and_shaded(m);
#endif
        float sun_visibility = 0.0;
        if (wants_sun || wants_shade) {
#if QARO_TURBID
            sun_visibility = shadow_transmittance(shadow_ray, path, repetitions(), X, Y, P.scene_max_z,
                                                  depth == 0 ? view : empty_media_list(), -d);
#else
            sun_visibility = sun_blocked(shadow_ray) ? 0.0 : 1.0;
#endif
        }
        if (!leaf_event) add_emission(m, h, order, sun_visibility);
#if QARO_TURBID
        else {
            const vec3 drawn_normal = back_side ? -normal : normal;
            // The hotspot's extra sun at a first leaf: its transmittance with the
            // camera ray's gaps counted, less the plain one.
            float sif_extra_sun = 0.0;
            if (depth == 0 && sif_direct_field_at(leaf_instance, position, drawn_normal))
                sif_extra_sun =
                    shadow_transmittance(shadow_ray, path, repetitions(), X, Y, P.scene_max_z, view, -d) -
                    shadow_transmittance(shadow_ray, path, repetitions(), X, Y, P.scene_max_z, empty_media_list(), -d);
            add_leaf_emission(m, leaf_instance, leaf_thermal, sun_visibility, order, position, drawn_normal,
                              back_side, sif_extra_sun);
        }
#endif
        if (wants_sun && sun_visibility > 1e-8)
            add_sun(m, wo, l, back_side, sun_visibility, order, leaf_event ? kMedium : kSurface);
        vec3 wi;
        if (!scatter(m, F, wo, back_side, leaf_event, depth, rng, wi)) return;
        ray = leaf_event ? ray_from_point(position, wi) : ray_leaving_hit(h, wi, window);
        depth += 1;
    }
}

void main() {
    const int x = int(gl_GlobalInvocationID.x);
    const uint local_row = gl_GlobalInvocationID.y;
    if (x >= P.width || local_row >= P.row_count) return;
    const int y = int(P.row_start + local_row);
    if (y >= P.height) return;
    const uint pixel = uint(y) * uint(P.width) + uint(x);
    inv_spp = 1.0 / float(P.spp);
    layer_stride = uint(P.width) * uint(P.height) * uint(P.n_bands);
    pixel_base = pixel * uint(P.n_bands);
    for (chunk_base = 0; chunk_base < P.n_bands; chunk_base += QARO_MAX_BANDS) {
        chunk_bands = min(QARO_MAX_BANDS, P.n_bands - chunk_base);
        for (int s = 0; s < P.pass_samples; ++s) {
            const uint sample_index = P.first_sample + uint(s);
            uint rng = seed_stream(pixel, sample_index, 0x51A7u);
            const float u1 = next_float(rng);
            const float u2 = next_float(rng);
            for (int k = 0; k < chunk_bands; ++k) {
                throughput[k] = 1.0;
                radiance[k] = 0.0;
            }
            vec3 o;
            vec3 d;
            if (primary_ray(x, y, u1, u2, o, d)) {
                if (P.terrain_following != 0u && P.sensor_type == 0u) follow_terrain(o, d);
                trace_path(o, d, rng);
            }
            // Mean and, with the standard error, Welford's running mean and squared deviations.
            const float n = float(sample_index + 1u);
            for (int k = 0; k < chunk_bands; ++k) {
                const uint i = pixel_base + uint(chunk_base + k);
                image_mean[i] += radiance[k] * inv_spp;
                if ((P.output_flags & 1u) != 0u) {
                    const float mean = se_running_mean[i];
                    const float delta = radiance[k] - mean;
                    const float updated = mean + delta / n;
                    se_squared_deviations[i] += delta * (radiance[k] - updated);
                    se_running_mean[i] = updated;
                }
            }
        }
    }
}
