#version 460
// Closest hit of one ray per invocation against the scene's top-level structure.
// The host completes each hit (position, normals, material, global id) from the
// scene's meshes and instances; a miss reports t_max, ids -1 and the front face.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include "dispatch_index.glsl"

struct TraceRay {
    vec3 origin;
    float t_min;
    vec3 direction;
    float t_max;
};

struct TraceHit {
    float t;
    int instance_id;
    int primitive_id;
    uint hit;
    vec2 barycentrics;  // weights of the second and third vertex
    uint front_face;    // the side the triangle's counter-clockwise normal faces
    uint unused;
};

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene_tlas;
layout(std430, set = 0, binding = 1) readonly buffer Rays { TraceRay rays[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Hits { TraceHit hits[]; };
layout(push_constant) uniform TracePush { uint ray_count; } push;

void main() {
    const uint i = dispatch_item_index();
    if (i >= push.ray_count) return;
    const TraceRay r = rays[i];
    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene_tlas, gl_RayFlagsOpaqueEXT, 0xFF, r.origin, r.t_min, r.direction, r.t_max);
    while (rayQueryProceedEXT(query)) {
    }
    TraceHit h;
    h.unused = 0u;
    if (rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionTriangleEXT) {
        h.t = rayQueryGetIntersectionTEXT(query, true);
        h.instance_id = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
        h.primitive_id = rayQueryGetIntersectionPrimitiveIndexEXT(query, true);
        h.hit = 1u;
        h.barycentrics = rayQueryGetIntersectionBarycentricsEXT(query, true);
        h.front_face = rayQueryGetIntersectionFrontFaceEXT(query, true) ? 1u : 0u;
    } else {
        h.t = r.t_max;
        h.instance_id = -1;
        h.primitive_id = -1;
        h.hit = 0u;
        h.barycentrics = vec2(0.0);
        h.front_face = 1u;
    }
    hits[i] = h;
}
