// Sampling helpers of the thermal ray-query shaders (energy balance, leaf RRT):
// a 32-bit PCG stream per sample, uniform triangle points, cosine-weighted
// directions about a normal, the tabulated 16 x 32 sky and ray-query traces
// against binding 0 (the scene's top-level structure). Includers declare the
// directional sky table as `sky_table`.

struct ThermalRng {
    uint state;
};

uint thermal_hash(uint v) {
    uint s = v * 747796405u + 2891336453u;
    uint w = ((s >> ((s >> 28u) + 4u)) ^ s) * 277803737u;
    return (w >> 22u) ^ w;
}

ThermalRng thermal_stream(uint item, uint sample_index, uint seed) {
    ThermalRng r;
    r.state = thermal_hash(thermal_hash(item ^ thermal_hash(seed)) + sample_index * 0x9E3779B9u);
    return r;
}

float next_float(inout ThermalRng r) {
    r.state = r.state * 747796405u + 2891336453u;
    uint w = ((r.state >> ((r.state >> 28u) + 4u)) ^ r.state) * 277803737u;
    w = (w >> 22u) ^ w;
    return float(w >> 8u) * (1.0f / 16777216.0f);
}

vec3 sample_triangle_point(vec3 a, vec3 b, vec3 c, inout ThermalRng rng) {
    float u1 = next_float(rng);
    float u2 = next_float(rng);
    if (u1 + u2 > 1.0f) {
        u1 = 1.0f - u1;
        u2 = 1.0f - u2;
    }
    return (1.0f - u1 - u2) * a + u1 * b + u2 * c;
}

vec3 sample_cosine_about_normal(vec3 n, inout ThermalRng rng) {
    const float ua = next_float(rng);
    const float ub = next_float(rng);
    const float r = sqrt(ub);
    const float phi = 6.2831855f * ua;
    const float x = r * cos(phi), y = r * sin(phi);
    const float z = sqrt(max(0.0f, 1.0f - x * x - y * y));
    const vec3 helper = abs(n.x) > abs(n.y) ? vec3(0.0f, 1.0f, 0.0f) : vec3(1.0f, 0.0f, 0.0f);
    const vec3 t = normalize(cross(helper, n));
    const vec3 b = cross(n, t);
    return x * t + y * b + z * n;
}

// Closest hit against the scene: x = t, y = instance custom index, z = triangle
// index, w = 1 on a hit.
vec4 trace_closest(vec3 origin, vec3 direction, float t_min, float t_max) {
    rayQueryEXT rq;
    rayQueryInitializeEXT(rq, scene_tlas, gl_RayFlagsOpaqueEXT, 0xFF, origin, t_min, direction, t_max);
    while (rayQueryProceedEXT(rq)) {
    }
    if (rayQueryGetIntersectionTypeEXT(rq, true) != gl_RayQueryCommittedIntersectionTriangleEXT)
        return vec4(1e30f, -1.0f, -1.0f, 0.0f);
    return vec4(rayQueryGetIntersectionTEXT(rq, true), float(rayQueryGetIntersectionInstanceCustomIndexEXT(rq, true)),
                float(rayQueryGetIntersectionPrimitiveIndexEXT(rq, true)), 1.0f);
}

bool occluded(vec3 origin, vec3 direction, float t_max) {
    rayQueryEXT rq;
    rayQueryInitializeEXT(rq, scene_tlas, gl_RayFlagsOpaqueEXT | gl_RayFlagsTerminateOnFirstHitEXT, 0xFF, origin,
                          1e-4f, direction, t_max);
    while (rayQueryProceedEXT(rq)) {
    }
    return rayQueryGetIntersectionTypeEXT(rq, true) != gl_RayQueryCommittedIntersectionNoneEXT;
}

// Bilinear value of band b's 16 x 32 block toward d; 0 below the horizon.
float tabulated_sky(uint b, vec3 d) {
    if (d.z <= 0.0f) return 0.0f;
    const float theta = acos(clamp(d.z, 0.0f, 1.0f));
    const float u = theta * 0.63661975f * 15.0f;
    const int i = int(u);
    int r0 = 0;
    float wr = u;
    if (i > 14) {
        r0 = 14;
        wr = u - 14.0f;
    } else if (i > 0) {
        r0 = i;
        wr = u - float(i);
    }
    float phi = atan(d.x, -d.y);
    if (phi < 0.0f) phi += 6.2831855f;
    const float a = phi * 5.092958f;
    const float j = floor(a);
    const float wc = a - j;
    const int c0 = int(j) & 31, c1 = (c0 + 1) & 31;
    const uint base = 512u * b + 32u * uint(r0);
    const float v0 = (1.0f - wc) * sky_table[base + c0] + wc * sky_table[base + c1];
    const float v1 = (1.0f - wc) * sky_table[base + 32u + c0] + wc * sky_table[base + 32u + c1];
    return max((1.0f - wr) * v0 + wr * v1, 0.0f);
}
