#version 460
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
// Turbid-leaf reverse transport: one invocation per (ray, sample, band). Each
// walks the CPU run's analog random walk from both leaf sides through triangle
// surfaces and optical turbid media (free paths, leaf orientations, absorption,
// reflection, transmission) with sun next-event estimates, optional grey
// emission and the sky on escape; ray 0 adds the direct sun terms.
#define QARO_GLSL 1
#include "core/shared/shared_language.h"
#include "core/shared/leaf_formulas.h"
#include "core/shared/optical_formulas.h"
#include "core/shared/periodic_tile.h"
#include "dispatch_index.glsl"

layout(local_size_x = 64) in;

struct MeshRecord {
    uint first_vertex;
    uint first_normal;
    uint first_triangle;
    int material_id;
};
struct InstanceRecord {
    vec4 normal_rows[3];
    int mesh_id;
    uint first_primitive;
    uint unused0;
    uint unused1;
};
struct MaterialRecord {
    uint type;
    int spectral_offset;
    uint parameter0;
    uint unused;
    float parameters[8];
};
struct TurbidMedium {
    float leaf_area_density;
    float leaf_characteristic_length;
    int leaf_angle_type;
    int orientation;
    int material_id;
    float projection_g[91];
};

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene_tlas;
// Every binding covers exactly its content, so .length() is the array's length.
layout(std430, set = 0, binding = 1) readonly buffer Vertices { vec4 vertices[]; };
layout(std430, set = 0, binding = 2) readonly buffer Normals { vec4 vertex_normals[]; };
layout(std430, set = 0, binding = 3) readonly buffer Triangles { uvec4 triangles[]; };
layout(std430, set = 0, binding = 4) readonly buffer Meshes { MeshRecord meshes[]; };
layout(std430, set = 0, binding = 5) readonly buffer Instances { InstanceRecord instances[]; };
layout(std430, set = 0, binding = 6) readonly buffer Materials { MaterialRecord materials[]; };
layout(std430, set = 0, binding = 7) readonly buffer Spectral { float spectral_params[]; };
layout(std430, set = 0, binding = 8) readonly buffer Media { TurbidMedium media[]; };
layout(std430, set = 0, binding = 9) readonly buffer MaterialMedia { int material_medium_ids[]; };
layout(std430, set = 0, binding = 10) readonly buffer SamplePositions { vec4 sample_positions[]; };
layout(std430, set = 0, binding = 11) readonly buffer SampleNormals { vec4 sample_normals[]; };
layout(std430, set = 0, binding = 12) readonly buffer SampleMedia { int sample_medium_ids[]; };
layout(std430, set = 0, binding = 13) readonly buffer SampleInstances { int sample_instance_ids[]; };
layout(std430, set = 0, binding = 14) readonly buffer ActiveOffsets { int active_offsets[]; };
layout(std430, set = 0, binding = 15) readonly buffer ActiveMedia { int active_medium_ids[]; };
layout(std430, set = 0, binding = 16) readonly buffer ActiveInstances { int active_instance_ids[]; };
layout(std430, set = 0, binding = 17) readonly buffer MediumReflectance { float medium_reflectance[]; };
layout(std430, set = 0, binding = 18) readonly buffer MediumBackReflectance { float medium_back_reflectance[]; };
layout(std430, set = 0, binding = 19) readonly buffer MediumTransmittance { float medium_transmittance[]; };
layout(std430, set = 0, binding = 20) readonly buffer Sun { float sun_irradiance[]; };
layout(std430, set = 0, binding = 21) readonly buffer Sky { float sky_radiance[]; };
layout(std430, set = 0, binding = 22) readonly buffer SkyTable { float sky_table[]; };
layout(std430, set = 0, binding = 23) buffer Top { uint top_bits[]; };
layout(std430, set = 0, binding = 24) buffer Bottom { uint bottom_bits[]; };
layout(std430, set = 0, binding = 25) buffer DirectTop { float direct_top[]; };
layout(std430, set = 0, binding = 26) buffer DirectBottom { float direct_bottom[]; };
layout(std430, set = 0, binding = 27) buffer Sunlit { float sunlit_probability[]; };
layout(std430, set = 0, binding = 28) readonly buffer InstanceRadiance { float instance_lw_radiance[]; };
layout(std430, set = 0, binding = 29) readonly buffer InstanceEmissivity { float instance_emissivity[]; };
layout(std430, set = 0, binding = 30) readonly buffer PrimitiveTemperatures { float primitive_temperatures[]; };
layout(std430, set = 0, binding = 31) readonly buffer PrimitiveEmissivities { float primitive_emissivities[]; };

layout(push_constant) uniform Push {
    uint n_samples;
    uint n_bands;
    uint rays_per_sample;
    uint max_depth;
    uint n_media;
    uint n_materials;
    uint sky_table_values;
    uint has_sky_table;
    float sun_x;
    float sun_y;
    float sun_z;
    uint width;
    uint thermal_mode;
    uint seed;
    float surface_window;  // of rays leaving surfaces (core/shared/straight_ray.h)
    uint first_item;  // items of earlier submissions of the run
    uint item_count;  // items of this submission
    float tile_x;     // the periodic tile; no tile when tile_repetitions is 0
    float tile_y;
    int tile_repetitions;
    float scene_top;  // the scene's highest point: a rising ray past it meets nothing more
} pc;

#include "thermal_sampling.glsl"
bool instance_bounds_medium(int instance);  // below: whether an instance is a medium boundary
bool scene_has_boundaries() { return pc.n_media > 0u; }
float boundary_window() { return pc.surface_window; }
#include "straight_ray_query.glsl"

const float kInvPi = 0.31830987f;
const int kMaxSunSteps = 128;
const int kMaxActive = 8;
const float kDefaultEmissivity = 0.98f;
const uint kDiffuse = 0u;
const uint kLeaf = 13u;

// The media a path point lies in: (medium, instance) pairs.
struct MediaList {
    int count;
    int medium_ids[kMaxActive];
    int instance_ids[kMaxActive];
};

struct Optics {
    float rho;
    float tau;
    float absorb;
};

struct SurfaceHit {
    bool hit;
    float t;         // query distance of the straight ray
    int instance_id;
    int material_id;
    uint primitive;  // scene-wide primitive index
    vec3 normal;     // shading normal on the side facing the ray origin
    bool back_face;  // met against the triangle's winding normal
    TracedHit traced;
};

uint n_instances() { return uint(instances.length()); }
bool valid_medium(int m) { return m >= 0 && uint(m) < uint(media.length()); }
bool valid_instance(int i) { return i >= 0 && uint(i) < n_instances(); }
vec3 sun_direction() { return vec3(pc.sun_x, pc.sun_y, pc.sun_z); }
bool has_sun(uint b) { return sun_irradiance[b] > 0.0f; }

// A missing per-instance array is bound as I + 1 zeros; a given one holds I values.
bool instance_array_given(uint length_value) { return length_value == n_instances() && length_value > 0u; }

// Extinction per unit length of medium m for a zenith cosine z.
float medium_sigma(int m, float z) {
    if (!valid_medium(m)) return 0.0f;
    const ProjectionLookup r = projection_lookup(z);
    return ((1.0f - r.w) * media[m].projection_g[r.k0] + r.w * media[m].projection_g[r.k1]) *
           media[m].leaf_area_density;
}

float list_sigma(MediaList list, float z) {
    float sigma = 0.0f;
    for (int k = 0; k < list.count; ++k) sigma += medium_sigma(list.medium_ids[k], z);
    return sigma;
}

// Slot of the medium whose leaf was met, from the selection number v (the
// slots of media outside the scene carry no extinction and are never chosen).
int select_slot(MediaList list, float z, float sigma, float v) {
    float t = min(max(v, 0.0f), 0.99999994f) * sigma;
    int chosen = -1;
    for (int k = 0; k < list.count; ++k) {
        const float s = medium_sigma(list.medium_ids[k], z);
        if (s <= 0.0f && !valid_medium(list.medium_ids[k])) continue;
        chosen = k;
        t -= s;
        if (t <= 0.0f) break;
    }
    return chosen;
}

// Crossing a boundary of (m, instance), decided by the side it is met from:
// leaving removes the pair, entering adds it; false when the list is full.
bool cross_medium(inout MediaList list, int m, int instance, bool leaving) {
    for (int e = 0; e < list.count; ++e) {
        if (list.medium_ids[e] != m || list.instance_ids[e] != instance) continue;
        if (!leaving) return true;
        for (int k = e; k + 1 < list.count; ++k) {
            list.medium_ids[k] = list.medium_ids[k + 1];
            list.instance_ids[k] = list.instance_ids[k + 1];
        }
        --list.count;
        return true;
    }
    if (leaving) return true;
    if (list.count >= kMaxActive) return false;
    list.medium_ids[list.count] = m;
    list.instance_ids[list.count] = instance;
    ++list.count;
    return true;
}

float sample_leaf_inclination(int leaf_angle_type, inout ThermalRng rng) {
    if (leaf_angle_type == 5) return next_float(rng) * 1.5707964f;
    if (leaf_angle_type < 1 || leaf_angle_type > 4) return acos(next_float(rng));
    const float a = (leaf_angle_type == 1 || leaf_angle_type == 4) ? 1.0f : -1.0f;
    const float c = leaf_angle_type <= 2 ? 2.0f : 4.0f;
    for (int tries = 0; tries < 64; ++tries) {
        const float theta = next_float(rng) * 1.5707964f;
        if (0.5f * (1.0f + a * cos(c * theta)) >= next_float(rng)) return theta;
    }
    return 0.0f;
}

vec3 sample_leaf_normal(int leaf_angle_type, vec3 d, inout ThermalRng rng) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        const float theta = sample_leaf_inclination(leaf_angle_type, rng);
        const float phi = 6.2831855f * next_float(rng);
        const float st = sin(theta);
        const vec3 n = vec3(st * cos(phi), st * sin(phi), cos(theta));
        if (abs(dot(d, n)) >= next_float(rng)) return n;
    }
    return vec3(0.0f, 0.0f, 1.0f);
}

vec3 to_world_normal(uint instance, vec3 n) {
    const InstanceRecord r = instances[instance];
    return vec3(dot(r.normal_rows[0].xyz, n), dot(r.normal_rows[1].xyz, n), dot(r.normal_rows[2].xyz, n));
}

int boundary_medium(int material) {
    if (material < 0 || uint(material) >= uint(material_medium_ids.length())) return -1;
    return material_medium_ids[material];
}

bool instance_bounds_medium(int instance) {
    if (!valid_instance(instance)) return false;
    const int mesh_id = instances[instance].mesh_id;
    return mesh_id >= 0 && uint(mesh_id) < uint(meshes.length()) && boundary_medium(meshes[mesh_id].material_id) >= 0;
}

SurfaceHit trace_surface(StraightRay r, float t_max) {
    const vec3 d = r.direction;
    SurfaceHit h;
    h.hit = false;
    h.t = 1e30f;
    h.instance_id = -1;
    h.material_id = -1;
    h.primitive = 0xFFFFFFFFu;
    h.normal = vec3(0.0f, 0.0f, 1.0f);
    h.back_face = false;
    h.traced = trace_straight(r, t_max);
    if (!h.traced.hit) return h;
    h.hit = true;
    h.t = h.traced.t;
    const uint inst = uint(h.traced.instance_id);
    const uint tri = uint(h.traced.primitive_id);
    const vec2 bary = h.traced.barycentrics;
    if (inst >= n_instances()) return h;
    h.instance_id = int(inst);
    h.primitive = instances[inst].first_primitive + tri;
    const int mesh_id = instances[inst].mesh_id;
    if (mesh_id < 0 || uint(mesh_id) >= uint(meshes.length())) return h;
    const MeshRecord mesh = meshes[mesh_id];
    h.material_id = mesh.material_id;
    const uvec4 t = triangles[mesh.first_triangle + tri];
    const vec3 a = vertices[mesh.first_vertex + t.x].xyz, b = vertices[mesh.first_vertex + t.y].xyz,
               c = vertices[mesh.first_vertex + t.z].xyz;
    vec3 ng = normalize(to_world_normal(inst, cross(b - a, c - a)));
    vec3 ns = ng;
    const uint mesh_end = uint(mesh_id) + 1u < uint(meshes.length()) ? meshes[mesh_id + 1].first_normal
                                                                     : uint(vertex_normals.length());
    if (mesh_end > mesh.first_normal && mesh.first_normal + max(t.x, max(t.y, t.z)) < uint(vertex_normals.length())) {
        const float w = 1.0f - bary.x - bary.y;
        const vec3 na = vertex_normals[mesh.first_normal + t.x].xyz, nb = vertex_normals[mesh.first_normal + t.y].xyz,
                   nc = vertex_normals[mesh.first_normal + t.z].xyz;
        const vec3 interp = w * na + bary.x * nb + bary.y * nc;
        if (dot(interp, interp) > 0.0f) ns = normalize(to_world_normal(inst, interp));
    }
    h.back_face = dot(d, ng) > 0.0f;
    if (h.back_face) ng = -ng;
    if (dot(ng, ns) < 0.0f) ns = -ns;
    h.normal = ns;
    return h;
}

// Whether `hit` on a boundary of medium m is met from inside the volume.
bool leaves_volume(int m, SurfaceHit hit) { return valid_medium(m) && media[m].orientation == (hit.back_face ? 1 : -1); }

// Goes past the boundary of medium m that `hit` met; false when the list overflows.
bool cross_boundary(inout MediaList list, int m, SurfaceHit hit) {
    return cross_medium(list, m, hit.instance_id, leaves_volume(m, hit));
}

// The volumes of `list` a walk is still inside once it has wrapped through a
// tile wall, `ray` starting on the opposite wall: each goes on where its
// volume encloses the new start (the first of its faces met is an exit) or
// has a face on that wall (a slab filling the tile, met again there); a crown
// that only touches the wall it was left through is not there. An entry
// naming no scene instance or medium is bounded by no surface and stays.
MediaList media_past_wall(StraightRay ray, MediaList list) {
    bool decided[kMaxActive];
    bool goes_on[kMaxActive];
    int open = 0;
    for (int e = 0; e < kMaxActive; ++e) {
        const bool unbounded =
            e < list.count && (!valid_instance(list.instance_ids[e]) || !valid_medium(list.medium_ids[e]));
        decided[e] = unbounded;
        goes_on[e] = unbounded;
        if (e < list.count && !unbounded) open += 1;
    }
    const float start = ray.start_t;
    for (int step = 0; step < kMaxSunSteps && open > 0; ++step) {
        const SurfaceHit hit = trace_surface(ray, 1e16f);
        if (!hit.hit) break;
        const int m = boundary_medium(hit.material_id);
        for (int e = 0; e < list.count; ++e) {
            if (decided[e] || list.medium_ids[e] != m || list.instance_ids[e] != hit.instance_id) continue;
            decided[e] = true;
            goes_on[e] = leaves_volume(m, hit) || boundary_at_wall(hit.t, start);
            open -= 1;
        }
        ray = ray_meet(ray, hit.traced);
    }
    MediaList kept;
    kept.count = 0;
    for (int e = 0; e < list.count; ++e) {
        if (!goes_on[e]) continue;
        kept.medium_ids[kept.count] = list.medium_ids[e];
        kept.instance_ids[kept.count] = list.instance_ids[e];
        kept.count += 1;
    }
    return kept;
}

StraightRay ray_leaving_surface(SurfaceHit hit, vec3 start, vec3 direction) {
    return ray_leaving(hit.traced, start, direction, pc.surface_window);
}

bool is_leaf_material(int material) {
    return material >= 0 && uint(material) < pc.n_materials && materials[material].type == kLeaf;
}

// Optics of a surface material for band b seen by a ray of direction d; other
// materials than opaque diffuse and leaves are black.
Optics surface_optics(int material, vec3 d, vec3 shading_normal, uint b) {
    Optics o = Optics(0.0f, 0.0f, 1.0f);
    if (material < 0 || uint(material) >= pc.n_materials) return o;
    const MaterialRecord mat = materials[material];
    const bool leaf = mat.type == kLeaf;
    if (!leaf && mat.type != kDiffuse) return o;
    const uint blocks = leaf ? 3u : 1u;
    const bool spectral = mat.spectral_offset >= 0 &&
                          uint(mat.spectral_offset) + blocks * pc.n_bands <= uint(spectral_params.length());
    float rho = uintBitsToFloat(mat.parameter0), tau_raw = leaf ? mat.parameters[0] : 0.0f;
    if (spectral) {
        const uint base = uint(mat.spectral_offset);
        const bool front = !leaf || -dot(d, shading_normal) >= 0.0f;
        rho = spectral_params[base + (front ? 0u : pc.n_bands) + b];
        if (leaf) tau_raw = spectral_params[base + 2u * pc.n_bands + b];
    }
    o.rho = clamp(rho, 0.0f, 1.0f);
    o.tau = leaf ? min(max(tau_raw, 0.0f), 1.0f - o.rho) : 0.0f;
    o.absorb = max(1.0f - o.rho - o.tau, 0.0f);
    return o;
}

Optics leaf_optics(int m, float dn, uint b) {
    Optics o = Optics(0.0f, 0.0f, 1.0f);
    if (m < 0 || uint(m) >= pc.n_media) return o;  // no optics row: a black leaf
    const uint k = uint(m) * pc.n_bands + b;
    o.rho = clamp(dn >= 0.0f ? medium_reflectance[k] : medium_back_reflectance[k], 0.0f, 1.0f);
    o.tau = min(max(medium_transmittance[k], 0.0f), 1.0f - o.rho);
    o.absorb = max(1.0f - o.rho - o.tau, 0.0f);
    return o;
}

float emissivity_of_instance(int inst) {
    if (instance_array_given(uint(instance_emissivity.length())) && valid_instance(inst))
        return clamp(instance_emissivity[inst], 0.0f, 1.0f);
    return kDefaultEmissivity;
}

float radiance_of_instance(int inst) {
    if (instance_array_given(uint(instance_lw_radiance.length())) && valid_instance(inst))
        return instance_lw_radiance[inst];
    return 0.0f;
}

void make_grey_emitter(inout Optics o, float emissivity) {
    o.rho = 1.0f - emissivity;
    o.tau = 0.0f;
    o.absorb = emissivity;
}

// Thermal emission of a surface hit: the instance's radiance when positive,
// else the primitive's own temperature and emissivity.
float surface_emission(SurfaceHit hit, inout float emissivity) {
    const float given = radiance_of_instance(hit.instance_id);
    if (given > 0.0f) return given;
    if (hit.primitive >= uint(primitive_temperatures.length())) return 0.0f;
    emissivity = primitive_emissivities[hit.primitive];
    return grey_body_emission(emissivity, primitive_temperatures[hit.primitive]) * kInvPi;
}

float sky(uint b, vec3 d) { return pc.has_sky_table != 0u ? tabulated_sky(b, d) : sky_radiance[b]; }

struct SunTransmittance {
    float medium;
    float surface;
    bool met_surface;
};

// A path's start in the repeated scene, moved by whole tiles into the tile.
StraightRay ray_in_tile(StraightRay ray) {
    return ray_into_repeated_tile(ray, pc.tile_x, pc.tile_y, pc.tile_repetitions, pc.surface_window);
}

// The nearest hit before the tile wall the walk, having wrapped `wraps` times,
// may still wrap at (`wall`: its query distance and axis, axis -1 for none).
SurfaceHit trace_in_tile(StraightRay ray, int wraps, out vec2 wall) {
    wall = wrappable_wall(ray, pc.tile_x, pc.tile_y, wraps, pc.tile_repetitions);
    return trace_surface(ray, tile_segment_end(wall, wall.y >= 0.0f, 1e30f, boundary_window()));
}

// The wall comes before `hit`: nothing lies before it, or a medium's face on
// it; unless the walk, in no volume and meeting nothing, has risen above the
// scene: no tile past the wall holds anything it can meet.
bool wall_ahead(StraightRay ray, SurfaceHit hit, MediaList list, vec2 wall) {
    if (!hit.hit && list.count == 0 && ray_risen_above(ray, pc.scene_top)) return false;
    return wall_comes_first(wall, hit.hit, hit.t, hit.hit && boundary_medium(hit.material_id) >= 0);
}

// Transmittance toward the sun along `ray` through media and leaves.
SunTransmittance sun_step(StraightRay ray, uint b, MediaList list) {
    SunTransmittance out_t = SunTransmittance(1.0f, 1.0f, false);
    const vec3 sun = sun_direction();
    ray = ray_in_tile(ray);
    int wraps = 0;
    // The step budget counts the surfaces met; wraps are bounded by the tile's repetitions.
    for (int step = 0; step < kMaxSunSteps;) {
        vec2 wall;
        const SurfaceHit hit = trace_in_tile(ray, wraps, wall);
        const bool at_wall = wall_ahead(ray, hit, list, wall);
        if (!hit.hit && !at_wall) return out_t;
        if (list.count > 0) {
            out_t.medium *= exp(-list_sigma(list, sun.z) * length_to(ray, at_wall ? wall.x : hit.t));
            if (out_t.medium < 1e-6f) {
                out_t.medium = 0.0f;
                return out_t;
            }
        }
        if (at_wall) {  // the volumes that go on across the opposite wall
            ray = ray_across_wall(ray, wall, pc.tile_x, pc.tile_y, pc.surface_window);
            if (list.count > 0) list = media_past_wall(ray, list);
            ++wraps;
            continue;
        }
        const int mat = hit.material_id;
        if (mat < 0) {
            out_t.met_surface = true;
            out_t.surface = 0.0f;
            return out_t;
        }
        const int m = boundary_medium(mat);
        if (m >= 0) {
            if (!cross_boundary(list, m, hit)) {
                out_t.medium = 0.0f;
                out_t.surface = 0.0f;
                return out_t;
            }
        } else {
            out_t.met_surface = true;
            const float tau = is_leaf_material(mat) ? surface_optics(mat, sun, hit.normal, b).tau : 0.0f;
            if (tau <= 0.0f || out_t.surface * tau < 1e-6f) {
                out_t.surface = 0.0f;
                return out_t;
            }
            out_t.surface *= tau;
        }
        ray = ray_meet(ray, hit.traced);
        ++step;
    }
    out_t.medium = 0.0f;
    out_t.surface = 0.0f;
    return out_t;
}

// Sun next-event estimate along `toward_sun` (from the scatterer) for a scatterer facing n_f.
float sun_next_event(StraightRay toward_sun, vec3 n_f, Optics o, uint b, MediaList list) {
    if (!has_sun(b)) return 0.0f;
    const vec3 sun = sun_direction();
    const float cs = dot(sun, n_f);
    const float weight = cs < 0.0f ? o.tau : o.rho;
    if (!(abs(cs) > 0.0f) || !(weight > 0.0f)) return 0.0f;
    const SunTransmittance t = sun_step(toward_sun, b, list);
    return sun_irradiance[b] * weight * kInvPi * abs(cs) * t.medium * t.surface;
}

// Radiance along one ray of band b (analog walk, weight 1 per event).
// In a repeated scene the path wraps at the tile walls, keeping the volumes
// that go on past the wall (media_past_wall); the free path is drawn again
// past a wall. Neither a wall nor the face on it of a volume that goes on
// across it counts as a segment; leaving or entering a volume there does.
float trace_walk(StraightRay ray, uint b, inout ThermalRng rng, MediaList list) {
    float L = 0.0f;
    const vec3 sun = sun_direction();
    ray = ray_in_tile(ray);
    int wraps = 0;
    bool past_wall = false;  // the last step wrapped
    for (uint depth = 0u; depth < pc.max_depth; ++depth) {
        const bool after_wall = past_wall;
        past_wall = false;
        const vec3 d = ray.direction;
        vec2 wall;
        const SurfaceHit hit = trace_in_tile(ray, wraps, wall);
        const bool at_wall = wall_ahead(ray, hit, list, wall);
        float u_path = 0.0f, distance = 3.4028235e38f, sigma = 0.0f;
        bool collision = false;
        if (list.count > 0) {
            u_path = next_float(rng);
            sigma = list_sigma(list, d.z);
            if (sigma > 0.0f) distance = -log(max(1.0f - u_path, 1e-7f)) / sigma;
            collision = distance < length_to(ray, at_wall ? wall.x : hit.hit ? hit.t : 1e16f);
        }
        vec3 x, n_f;
        Optics o;
        if (collision) {
            x = straight_ray_point(ray, straight_ray_reached(ray) + distance);
            const int slot = select_slot(list, d.z, sigma, next_float(rng));
            const int m = list.medium_ids[slot], inst = list.instance_ids[slot];
            const vec3 n_leaf = sample_leaf_normal(media[m].leaf_angle_type, d, rng);
            const float dn = -dot(d, n_leaf);
            n_f = dn >= 0.0f ? n_leaf : -n_leaf;
            o = leaf_optics(m, dn, b);
            if (pc.thermal_mode != 0u) {
                L += radiance_of_instance(inst);
                make_grey_emitter(o, emissivity_of_instance(inst));
            }
        } else if (at_wall) {  // no event: the path goes on past the opposite wall
            ray = ray_across_wall(ray, wall, pc.tile_x, pc.tile_y, pc.surface_window);
            const int inside = list.count;
            if (inside > 0) list = media_past_wall(ray, list);
            ++wraps;
            if (list.count == inside) --depth;  // leaving a volume there is a crossing
            past_wall = true;
            continue;
        } else if (hit.hit) {
            x = straight_ray_point(ray, hit.t);
            const int m = boundary_medium(hit.material_id);
            if (m >= 0) {
                const int inside = list.count;
                if (!cross_boundary(list, m, hit)) return L;
                // A face on the wall of a volume that goes on there is no crossing.
                if (after_wall && boundary_at_wall(hit.t, ray.start_t) && list.count == inside) --depth;
                ray = ray_meet(ray, hit.traced);
                continue;
            }
            n_f = -dot(d, hit.normal) >= 0.0f ? hit.normal : -hit.normal;
            o = surface_optics(hit.material_id, d, hit.normal, b);
            if (pc.thermal_mode != 0u) {
                float emissivity = emissivity_of_instance(hit.instance_id);
                L += surface_emission(hit, emissivity);
                make_grey_emitter(o, emissivity);
            }
        } else {
            return L + sky(b, d);
        }
        L += sun_next_event(collision ? ray_from_point(x, sun) : ray_leaving_surface(hit, x, sun), n_f, o, b, list);
        const float u = next_float(rng);
        if (u < o.absorb) return L;
        const vec3 next = sample_cosine_about_normal(u < o.absorb + o.rho ? n_f : -n_f, rng);
        ray = collision ? ray_from_point(x, next) : ray_leaving_surface(hit, x, next);
    }
    return L;
}

// Media at sample i: its active list when it has entries, else its own medium.
MediaList initial_media(uint i) {
    MediaList list;
    list.count = 0;
    const int first = active_offsets[i], end = active_offsets[i + 1u];
    if (end > first) {
        for (int e = first; e < end && list.count < kMaxActive; ++e) {
            list.medium_ids[list.count] = active_medium_ids[e];
            list.instance_ids[list.count] = active_instance_ids[e];
            ++list.count;
        }
    } else if (sample_medium_ids[i] >= 0) {
        list.medium_ids[0] = sample_medium_ids[i];
        list.instance_ids[0] = sample_instance_ids[i];
        list.count = 1;
    }
    return list;
}

void add_to(uint k, bool bottom, float value) {
    if (value == 0.0f) return;
    uint expected = bottom ? bottom_bits[k] : top_bits[k];
    for (;;) {
        const uint wanted = floatBitsToUint(uintBitsToFloat(expected) + value);
        const uint seen = bottom ? atomicCompSwap(bottom_bits[k], expected, wanted)
                                 : atomicCompSwap(top_bits[k], expected, wanted);
        if (seen == expected) return;
        expected = seen;
    }
}

void main() {
    const uint local_item = dispatch_item_index();
    if (local_item >= pc.item_count) return;
    const uint item = pc.first_item + local_item;
    const uint R = pc.rays_per_sample, n = pc.n_samples;
    if (item >= R * n * pc.n_bands) return;
    const uint j = item % R;
    const uint i = (item / R) % n;
    const uint b = item / (R * n);
    const uint k = b * n + i;
    const vec3 pos = sample_positions[i].xyz;
    const vec3 nrm = normalize(sample_normals[i].xyz);
    const MediaList list = initial_media(i);
    const float weight = 3.1415927f / float(R);
    ThermalRng rng = thermal_stream(k, j, pc.seed);
    const vec3 d = sample_cosine_about_normal(nrm, rng);
    add_to(k, false, trace_walk(ray_from_point(pos, d), b, rng, list) * weight);
    const vec3 d_back = sample_cosine_about_normal(-nrm, rng);
    add_to(k, true, trace_walk(ray_from_point(pos, d_back), b, rng, list) * weight);
    if (j != 0u || !has_sun(b)) return;
    const vec3 sun = sun_direction();
    const SunTransmittance t = sun_step(ray_from_point(pos, sun), b, list);
    const float c = dot(sun, nrm);
    const float s = abs(c) * sun_irradiance[b] * t.surface;
    add_to(k, c < 0.0f, s * t.medium);
    if (!t.met_surface) {
        if (c < 0.0f)
            direct_bottom[k] += s;
        else
            direct_top[k] += s;
    }
    if (b == 0u) sunlit_probability[i] = t.met_surface ? 0.0f : t.medium;
}
