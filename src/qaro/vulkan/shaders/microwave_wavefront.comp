#version 460
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
// Microwave wavefront: one invocation per ray, three passes over all rays.
// Pass 0 traces each ray's first hit; pass 1 walks the path (surfaces reflect
// specularly, vegetation layers attenuate and emit, unmapped surfaces let the
// ray through); pass 2 applies the atmosphere and writes the four outputs:
// passive (T_B,H, T_B,V, 0, 0) in kelvin, active (HH, HV, VH, VV) linear sigma0.
//
// Microwave materials: 0..S-1 soils, S..S+V-1 vegetation, S+V.. trunks, -1 none.
// Response tables hold R rows per material over incidence cosines j / (R - 1):
// passive soil and trunk rows (T_B,H, T_B,V, r_H, r_V), active soil rows
// (HH, HV, VH, VV). A vegetation record is (nadir optical depth, single
// scattering albedo, temperature in K, 5 unused). Every table index is clamped.
layout(local_size_x = 64) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene_tlas;
layout(std430, set = 0, binding = 1) readonly buffer Origins { vec4 origins[]; };
layout(std430, set = 0, binding = 2) readonly buffer Directions { vec4 directions[]; };
struct PrimitiveRecord {
    vec4 normal;
    int material;
    uint pad0, pad1, pad2;
};
layout(std430, set = 0, binding = 3) readonly buffer Primitives { PrimitiveRecord primitives[]; };
layout(std430, set = 0, binding = 4) readonly buffer InstanceFirst { uint instance_first_primitive[]; };
layout(std430, set = 0, binding = 5) readonly buffer MaterialMap { int material_map[]; };
layout(std430, set = 0, binding = 6) readonly buffer PassiveSoil { float passive_soil[]; };
layout(std430, set = 0, binding = 7) readonly buffer ActiveSoil { float active_soil[]; };
layout(std430, set = 0, binding = 8) readonly buffer SmoothSoil { float smooth_soil[]; };
layout(std430, set = 0, binding = 9) readonly buffer Vegetation { float vegetation[]; };
layout(std430, set = 0, binding = 10) readonly buffer LutInfo { uint lut_info[]; };
layout(std430, set = 0, binding = 11) readonly buffer Mueller { float mueller_lut[]; };
layout(std430, set = 0, binding = 12) readonly buffer CosineCdf { float cosine_cdf[]; };
layout(std430, set = 0, binding = 13) readonly buffer AzimuthCdf { float azimuth_cdf[]; };
layout(std430, set = 0, binding = 14) readonly buffer TrunkResponse { float trunk_response[]; };
layout(std430, set = 0, binding = 15) readonly buffer Trunks { float trunk_parameters[]; };
layout(std430, set = 0, binding = 16) readonly buffer TrunkDihedral { float trunk_dihedral[]; };
layout(std430, set = 0, binding = 17) readonly buffer DihedralGround { float dihedral_ground[]; };
// Per ray: vec4 hit (t, primitive, hit flag, 0), vec4 accumulated outputs,
// vec4 path weights, vec4 origin, vec4 direction, then unused words (160 bytes).
struct WavefrontState {
    vec4 hit;
    vec4 value;
    vec4 weight;
    vec4 origin;
    vec4 direction;
    vec4 unused0, unused1, unused2, unused3, unused4;
};
layout(std430, set = 0, binding = 18) buffer State { WavefrontState states[]; };
layout(std430, set = 0, binding = 19) writeonly buffer Output { vec4 ray_output[]; };

layout(push_constant) uniform Push {
    uint n_rays;
    uint pass_index;
    uint active_mode;
    int max_depth;
    int soil_count;
    int vegetation_count;
    int response_table_size;
    uint reserved0;
    int repetitive_count;
    uint dispatch_width;
    int trunk_count;
    uint reserved1;
    float air_temperature;
    float atmosphere_tau;
    float scene_x_size;
    float scene_y_size;
} pc;

const float kMinCosine = 0.01f;

// Closest hit: x = t, y = global primitive, z = 1 on a hit.
vec4 trace(vec3 origin, vec3 direction) {
    rayQueryEXT rq;
    rayQueryInitializeEXT(rq, scene_tlas, gl_RayFlagsOpaqueEXT, 0xFF, origin, 1e-4f, direction, 1e30f);
    while (rayQueryProceedEXT(rq)) {
    }
    if (rayQueryGetIntersectionTypeEXT(rq, true) != gl_RayQueryCommittedIntersectionTriangleEXT)
        return vec4(1e30f, -1.0f, 0.0f, 0.0f);
    const int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(rq, true);
    const int triangle = rayQueryGetIntersectionPrimitiveIndexEXT(rq, true);
    const uint primitive = instance_first_primitive[instance] + uint(triangle);
    return vec4(rayQueryGetIntersectionTEXT(rq, true), float(primitive), 1.0f, 0.0f);
}

int microwave_material(uint primitive) {
    const int optical = primitives[primitive].material;
    const int mapped = optical >= 0 && optical < material_map.length() ? material_map[optical] : -1;
    return mapped >= -1 && mapped < pc.soil_count + pc.vegetation_count + pc.trunk_count ? mapped : -1;
}

// Linear interpolation of row `material` of a table with `width` values per
// entry over incidence cosines; indices clamped to the table.
vec4 lookup_passive_soil(int material, float mu) {
    const int R = pc.response_table_size;
    const float x = clamp(mu, 0.0f, 1.0f) * float(R - 1);
    const int j0 = clamp(int(floor(x)), 0, R - 1), j1 = min(j0 + 1, R - 1);
    const float f = x - float(j0);
    const int limit = passive_soil.length() / 4 - 1;
    const int a = clamp(material * R + j0, 0, limit), b = clamp(material * R + j1, 0, limit);
    const vec4 v0 = vec4(passive_soil[4 * a], passive_soil[4 * a + 1], passive_soil[4 * a + 2], passive_soil[4 * a + 3]);
    const vec4 v1 = vec4(passive_soil[4 * b], passive_soil[4 * b + 1], passive_soil[4 * b + 2], passive_soil[4 * b + 3]);
    return mix(v0, v1, f);
}

vec4 lookup_active_soil(int material, float mu) {
    const int R = pc.response_table_size;
    const float x = clamp(mu, 0.0f, 1.0f) * float(R - 1);
    const int j0 = clamp(int(floor(x)), 0, R - 1), j1 = min(j0 + 1, R - 1);
    const float f = x - float(j0);
    const int limit = active_soil.length() / 4 - 1;
    const int a = clamp(material * R + j0, 0, limit), b = clamp(material * R + j1, 0, limit);
    const vec4 v0 = vec4(active_soil[4 * a], active_soil[4 * a + 1], active_soil[4 * a + 2], active_soil[4 * a + 3]);
    const vec4 v1 = vec4(active_soil[4 * b], active_soil[4 * b + 1], active_soil[4 * b + 2], active_soil[4 * b + 3]);
    return mix(v0, v1, f);
}

vec4 lookup_trunk(int trunk, float mu) {
    const int R = pc.response_table_size;
    const float x = clamp(mu, 0.0f, 1.0f) * float(R - 1);
    const int j0 = clamp(int(floor(x)), 0, R - 1), j1 = min(j0 + 1, R - 1);
    const float f = x - float(j0);
    const int limit = trunk_response.length() / 4 - 1;
    const int a = clamp(trunk * R + j0, 0, limit), b = clamp(trunk * R + j1, 0, limit);
    const vec4 v0 =
        vec4(trunk_response[4 * a], trunk_response[4 * a + 1], trunk_response[4 * a + 2], trunk_response[4 * a + 3]);
    const vec4 v1 =
        vec4(trunk_response[4 * b], trunk_response[4 * b + 1], trunk_response[4 * b + 2], trunk_response[4 * b + 3]);
    return mix(v0, v1, f);
}

// (optical depth, single-scattering albedo, temperature) of vegetation v.
vec3 vegetation_layer(int v) {
    const int base = clamp(8 * v, 0, max(vegetation.length() - 8, 0));
    return vec3(vegetation[base], vegetation[base + 1], vegetation[base + 2]);
}

// Downwelling atmosphere seen along an upward direction.
float sky_temperature(vec3 direction) {
    if (direction.z <= 0.0f || pc.atmosphere_tau <= 0.0f) return 0.0f;
    return pc.air_temperature * (1.0f - exp(-pc.atmosphere_tau / max(direction.z, kMinCosine)));
}

void first_hit(uint i) {
    const vec3 o = origins[i].xyz, d = normalize(directions[i].xyz);
    WavefrontState s;
    s.hit = trace(o, d);
    s.value = vec4(0.0f);
    s.weight = vec4(1.0f);
    s.origin = vec4(o, 0.0f);
    s.direction = vec4(d, 0.0f);
    s.unused0 = s.unused1 = s.unused2 = s.unused3 = s.unused4 = vec4(0.0f);
    states[i] = s;
}

void walk_passive(inout WavefrontState s) {
    vec3 o = s.origin.xyz, d = s.direction.xyz;
    vec4 hit = s.hit;
    for (int depth = 0; depth < pc.max_depth; ++depth) {
        if (hit.z == 0.0f) {
            s.value.xy += s.weight.xy * sky_temperature(d);
            return;
        }
        const uint p = uint(hit.y);
        const vec3 n = primitives[p].normal.xyz;
        const vec3 point = o + hit.x * d;
        const float mu = max(abs(dot(d, n)), kMinCosine);
        const int m = microwave_material(p);
        if (m >= pc.soil_count && m < pc.soil_count + pc.vegetation_count) {
            const vec3 layer = vegetation_layer(m - pc.soil_count);
            const float gamma = exp(-max(layer.x, 0.0f) / mu);
            s.value.xy += s.weight.xy * (1.0f - layer.y) * (1.0f - gamma) * layer.z;
            s.weight.xy *= gamma;
            o = point;
        } else if (m >= 0) {
            const vec4 r = m < pc.soil_count ? lookup_passive_soil(m, mu)
                                             : lookup_trunk(m - pc.soil_count - pc.vegetation_count, mu);
            s.value.xy += s.weight.xy * r.xy;
            s.weight.xy *= r.zw;
            o = point;
            d = reflect(d, n);
        } else {
            o = point;
        }
        hit = trace(o, d);
    }
}

void walk_active(inout WavefrontState s) {
    vec3 o = s.origin.xyz;
    const vec3 d = s.direction.xyz;
    vec4 hit = s.hit;
    float two_way = 1.0f;
    for (int depth = 0; depth < pc.max_depth && hit.z != 0.0f; ++depth) {
        const uint p = uint(hit.y);
        const vec3 n = primitives[p].normal.xyz;
        const float mu = max(abs(dot(d, n)), kMinCosine);
        const int m = microwave_material(p);
        o = o + hit.x * d;
        if (m >= pc.soil_count && m < pc.soil_count + pc.vegetation_count) {
            // Water-cloud volume term of the layer, then its two-way loss.
            const vec3 layer = vegetation_layer(m - pc.soil_count);
            const float gamma2 = exp(-2.0f * max(layer.x, 0.0f) / mu);
            const float volume = 0.75f * layer.y * mu * (1.0f - gamma2);
            s.value += two_way * vec4(volume, 0.0f, 0.0f, volume);
            two_way *= gamma2;
        } else if (m >= 0 && m < pc.soil_count) {
            s.value += two_way * lookup_active_soil(m, mu);
            return;
        } else if (m >= 0) {
            return;  // trunks: no monostatic return from a single smooth bounce
        }
        hit = trace(o, d);
    }
}

void main() {
    const uint i = (gl_WorkGroupID.y * pc.dispatch_width + gl_WorkGroupID.x) * 64u + gl_LocalInvocationID.x;
    if (i >= pc.n_rays) return;
    if (pc.pass_index == 0u) {
        first_hit(i);
    } else if (pc.pass_index == 1u) {
        WavefrontState s = states[i];
        if (pc.active_mode != 0u)
            walk_active(s);
        else
            walk_passive(s);
        states[i] = s;
    } else {
        const WavefrontState s = states[i];
        const vec3 d = s.direction.xyz;
        vec4 value = s.value;
        if (pc.atmosphere_tau > 0.0f && d.z < 0.0f) {
            const float loss = exp(-pc.atmosphere_tau / max(-d.z, kMinCosine));
            if (pc.active_mode != 0u)
                value *= loss * loss;
            else
                value.xy = value.xy * loss + pc.air_temperature * (1.0f - loss);
        }
        ray_output[i] = pc.active_mode != 0u ? value : vec4(value.xy, 0.0f, 0.0f);
    }
}
