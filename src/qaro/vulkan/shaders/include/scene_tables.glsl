// Flat ray-query scene tables shared by the optical shaders. The including
// shader defines the binding numbers (QARO_B_NORMALS, ...), when it binds the
// vertex array QARO_B_VERTICES, and material_medium_count(). Rays are straight
// rays (straight_ray_query.glsl); hits are completed as the CPU backend
// completes them: both normals face the arriving ray.
#ifndef QARO_SCENE_TABLES_GLSL
#define QARO_SCENE_TABLES_GLSL

struct MeshRecord {
    uint first_vertex;
    uint first_normal;
    uint first_triangle;
    int material_id;
};

struct InstanceRecord {
    vec4 row0;  // normal matrix (inverse transpose of the linear part), rows
    vec4 row1;
    vec4 row2;
    int mesh_id;
    uint first_primitive;
    uint pad0;
    uint pad1;
};

struct MaterialRecord {
    uint type;
    int spectral_offset;
    float param0;     // scalar parameter 0
    uint pad;
    float params[8];  // scalar parameters 1 to 8: read them with material_parameter
};

// Scalar parameter k (0 to 8) of a material's record.
float material_parameter(MaterialRecord m, int k) { return k == 0 ? m.param0 : m.params[k - 1]; }

struct TurbidMedium {
    float leaf_area_density;
    float leaf_characteristic_length;
    int leaf_angle_type;
    int orientation;
    int material_id;
    float projection_g[91];
};

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene_tlas;
#ifdef QARO_B_VERTICES
layout(set = 0, binding = QARO_B_VERTICES, std430) readonly buffer VertexTable { vec4 scene_vertices[]; };
#endif
layout(set = 0, binding = QARO_B_NORMALS, std430) readonly buffer NormalTable { vec4 scene_normals[]; };
layout(set = 0, binding = QARO_B_TRIANGLES, std430) readonly buffer TriangleTable { uvec4 scene_triangles[]; };
layout(set = 0, binding = QARO_B_MESHES, std430) readonly buffer MeshTable { MeshRecord scene_meshes[]; };
layout(set = 0, binding = QARO_B_INSTANCES, std430) readonly buffer InstanceTable { InstanceRecord scene_instances[]; };
layout(set = 0, binding = QARO_B_MATERIALS, std430) readonly buffer MaterialTable { MaterialRecord scene_materials[]; };
layout(set = 0, binding = QARO_B_SPECTRAL, std430) readonly buffer SpectralTable { float spectral_table[]; };
layout(set = 0, binding = QARO_B_MEDIA, std430) readonly buffer MediaTable { TurbidMedium scene_media[]; };
layout(set = 0, binding = QARO_B_MATERIAL_MEDIA, std430) readonly buffer MaterialMediumTable { int material_medium_ids[]; };

// Medium of a material, -1 when it bounds none.
int material_medium(int material_id, int n_ids) {
    if (material_id < 0 || material_id >= n_ids) return -1;
    const int m = material_medium_ids[material_id];
    return m >= 0 ? m : -1;
}

int material_medium_count();  // defined by the including shader

bool instance_bounds_medium(int instance) {
    return material_medium(scene_meshes[scene_instances[instance].mesh_id].material_id, material_medium_count()) >= 0;
}

bool scene_has_boundaries() { return material_medium_count() > 0; }

#include "straight_ray_query.glsl"

struct Hit {
    bool hit;
    bool back_face;
    float t;                // query distance of the straight ray
    vec3 position;
    vec3 normal;            // shading normal, facing the arriving ray
    vec3 geometric_normal;  // facing the arriving ray
    int material_id;
    int instance_id;
    int primitive_id;       // triangle within the mesh
    uint traced_instance;   // acceleration-structure instance that answered
};

vec3 apply_normal_matrix(InstanceRecord r, vec3 n) {
    return vec3(dot(r.row0.xyz, n), dot(r.row1.xyz, n), dot(r.row2.xyz, n));
}

Hit miss_record(float t_max) {
    Hit h;
    h.hit = false;
    h.back_face = false;
    h.t = t_max;
    h.position = vec3(0.0);
    h.normal = vec3(0.0, 0.0, 1.0);
    h.geometric_normal = vec3(0.0, 0.0, 1.0);
    h.material_id = -1;
    h.instance_id = -1;
    h.primitive_id = -1;
    h.traced_instance = kNoSurface;
    return h;
}

// The nearest surface a straight ray may meet, completed as the CPU completes it.
Hit trace_closest(StraightRay r, float t_max) {
    const TracedHit traced = trace_straight(r, t_max);
    if (!traced.hit) return miss_record(t_max);
    const vec3 direction = r.direction;
    Hit h;
    h.hit = true;
    h.t = traced.t;
    h.instance_id = traced.instance_id;
    h.primitive_id = traced.primitive_id;
    h.traced_instance = traced.traced_instance;
    h.back_face = !traced.front_face;
    h.position = straight_ray_point(r, h.t);
    const vec2 bary = traced.barycentrics;
    const InstanceRecord inst = scene_instances[h.instance_id];
    const MeshRecord mesh = scene_meshes[inst.mesh_id];
    h.material_id = mesh.material_id;
    const uvec4 tri = scene_triangles[mesh.first_triangle + uint(h.primitive_id)];
    const vec3 n0 = scene_normals[mesh.first_normal + tri.x].xyz;
    const vec3 n1 = scene_normals[mesh.first_normal + tri.y].xyz;
    const vec3 n2 = scene_normals[mesh.first_normal + tri.z].xyz;
#ifdef QARO_B_VERTICES
    const vec3 p0 = scene_vertices[mesh.first_vertex + tri.x].xyz;
    const vec3 p1 = scene_vertices[mesh.first_vertex + tri.y].xyz;
    const vec3 p2 = scene_vertices[mesh.first_vertex + tri.z].xyz;
    vec3 g = normalize(apply_normal_matrix(inst, cross(p1 - p0, p2 - p0)));
#else
    // Without the vertex array the face's side comes from the winding flag and
    // its orientation from the vertex normals.
    vec3 g = normalize(apply_normal_matrix(inst, n0 + n1 + n2));
#endif
    if (dot(g, direction) > 0.0) g = -g;
    vec3 n = normalize(apply_normal_matrix(inst, (1.0 - bary.x - bary.y) * n0 + bary.x * n1 + bary.y * n2));
    if (dot(n, g) < 0.0) n = -n;
    h.geometric_normal = g;
    h.normal = n;
    return h;
}

// A ray leaving the surface of a completed hit.
StraightRay ray_leaving_hit(Hit h, vec3 direction, float window) {
    return straight_ray_leaving(h.position, direction, window, h.traced_instance, uint(h.primitive_id));
}

StraightRay ray_past_hit(StraightRay r, Hit h) {
    return straight_ray_meet(r, h.t, h.traced_instance);
}

#endif
