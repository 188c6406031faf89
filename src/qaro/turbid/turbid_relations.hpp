#pragma once
// Scene relations: how the Turbid media of a scene are embodied in its
// ray-tracing geometry. Each owner is one placed component of one resident
// domain; each part is one closed triangle surface bounding an owner's medium,
// known to the backend under an instance id, possibly a shifted periodic image
// (alias) of it. The record's own vertices and triangles are authoritative.
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace qaro::backend {

struct TurbidSceneOwner {
    uint64_t owner_id = 0;
    uint64_t instance_id = 0;
    uint64_t component_id = 0;
    uint64_t medium_id = 0;
    uint64_t domain_key = 0;
};

struct TurbidScenePart {
    uint64_t part_id = 0;
    uint64_t owner_id = 0;
    uint64_t medium_id = 0;
    uint64_t alias_medium_id = std::numeric_limits<uint64_t>::max();  // all ones: no alias
    uint64_t domain_key = 0;
    int32_t backend_instance_id = -1;
    float shift[3] = {0, 0, 0};
    float bounds_min[3] = {0, 0, 0};
    float bounds_max[3] = {0, 0, 0};
    double volume = 0.0;
    uint64_t vertex_offset = 0;  // in vertices
    uint64_t vertex_count = 0;
    uint64_t triangle_offset = 0;  // in triangles
    uint64_t triangle_count = 0;
};

// A new record (contract 1, revision 1, nothing else) means "no relations".
struct TurbidSceneRelations {
    uint32_t contract_revision = 1;
    uint64_t relation_revision = 1;
    std::vector<TurbidSceneOwner> owners;
    std::vector<TurbidScenePart> parts;
    std::vector<std::pair<uint64_t, uint64_t>> overlaps;  // (lower, higher) owner medium ids
    std::vector<float> vertices;                           // three per vertex
    std::vector<uint32_t> triangles;                       // absolute vertex indices, three per triangle
    uint64_t relation_digest = 0;                          // set on installation
};

// Throws std::invalid_argument at the first violation of the relation contract.
void validate_turbid_scene_relations(const TurbidSceneRelations& relations);

// Six times the signed volume enclosed by the triangle range, relative to the
// reference vertex, by compensated summation; 0 for an empty range.
double turbid_relation_signed_volume(const TurbidSceneRelations& relations, uint64_t reference_vertex,
                                     uint64_t triangle_offset, uint64_t triangle_count);

// Content digest of the record (revisions excluded).
uint64_t turbid_relation_digest(const TurbidSceneRelations& relations);

}  // namespace qaro::backend
