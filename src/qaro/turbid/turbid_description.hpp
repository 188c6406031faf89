#pragma once
// What a Turbid domain is made of: its placed components, the descriptor with
// its revisions and overlaps, the request view that adds the boundary geometry
// and the sampling configuration, and the owned copy a resident domain keeps.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/request_views.hpp"
#include "turbid/turbid_sampling_config.hpp"

namespace qaro::backend {

constexpr uint64_t kTurbidNoId = std::numeric_limits<uint64_t>::max();

// One placed component: a fixed 184-byte little-endian record. Bytes 0 to 151
// are its content (hashed into the domain digest), bytes 152 to 183 its property
// ids. Reserved bytes are zero in every record.
struct TurbidPlacedComponent {
    uint64_t instance_id = 0;
    uint64_t component_id = 0;
    uint64_t medium_id = 0;
    float object_to_world[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};  // row-major 3 x 4
    float bounds_min[3] = {0, 0, 0};
    float bounds_max[3] = {0, 0, 0};
    float leaf_area_density = 0.0f;
    float leaf_length = 0.0f;
    float leaf_width = 0.0f;
    uint8_t sidedness = 2;
    uint8_t leaf_angle_distribution = 0;  // de Wit: 0 spherical .. 5 uniform
    uint8_t reserved0[2] = {0, 0};
    uint8_t boundary_kind = 0;  // 0: closed triangle boundary
    uint8_t reserved1[7] = {0, 0, 0, 0, 0, 0, 0};
    uint64_t geometry_id = 0;
    int8_t closed_orientation = 1;
    uint8_t reserved2[7] = {0, 0, 0, 0, 0, 0, 0};
    uint64_t parent_medium_id = kTurbidNoId;
    uint64_t related_medium_id = kTurbidNoId;
    uint64_t property_ids[4] = {0, 0, 0, 0};
};
static_assert(sizeof(TurbidPlacedComponent) == 184);
static_assert(offsetof(TurbidPlacedComponent, object_to_world) == 24);
static_assert(offsetof(TurbidPlacedComponent, bounds_min) == 72);
static_assert(offsetof(TurbidPlacedComponent, leaf_area_density) == 96);
static_assert(offsetof(TurbidPlacedComponent, sidedness) == 108);
static_assert(offsetof(TurbidPlacedComponent, boundary_kind) == 112);
static_assert(offsetof(TurbidPlacedComponent, geometry_id) == 120);
static_assert(offsetof(TurbidPlacedComponent, closed_orientation) == 128);
static_assert(offsetof(TurbidPlacedComponent, parent_medium_id) == 136);
static_assert(offsetof(TurbidPlacedComponent, property_ids) == 152);

constexpr size_t kTurbidComponentContentBytes = offsetof(TurbidPlacedComponent, property_ids);

// Borrowed view of a domain's description (nothing owned).
struct TurbidDomainDescriptor {
    uint32_t contract_revision = 1;
    uint8_t medium_kind = 0;  // 0: continuous statistical medium
    uint64_t domain_revision = 0;
    uint64_t geometry_revision = 0;
    uint64_t transport_revision = 0;
    uint64_t property_revision = 0;
    uint64_t illumination_revision = 0;
    uint64_t microclimate_revision = 0;
    RequestSpan<TurbidPlacedComponent> components;
    RequestSpan<uint64_t> overlap_offsets;     // components + 1 CSR offsets
    RequestSpan<uint64_t> overlap_medium_ids;  // media each component's medium overlaps
};

// Borrowed view of a whole domain request: descriptor, sampling configuration and
// the boundary geometry of the components with its offset tables.
struct TurbidSamplingDebugRequest {
    uint64_t domain_key = 0;
    TurbidDomainDescriptor descriptor;
    TurbidSamplingConfig config;
    uint64_t sampling_revision = 0;
    RequestSpan<float> vertices;      // size counted in vertices (three floats each)
    RequestSpan<uint32_t> triangles;  // size counted in triangles (three indices each)
    RequestSpan<uint64_t> component_vertex_offsets;
    RequestSpan<uint64_t> component_triangle_offsets;
    RequestSpan<uint64_t> component_part_offsets;
    RequestSpan<uint64_t> part_vertex_offsets;
    RequestSpan<uint64_t> part_triangle_offsets;
    uint32_t candidate_limit = 0;  // candidates per owner the sampler may test
};

// Owned copy of a domain request whose view always points at its own vectors.
struct OwnedTurbidDomain {
    std::vector<TurbidPlacedComponent> components;
    std::vector<uint64_t> overlap_offsets;
    std::vector<uint64_t> overlap_medium_ids;
    std::vector<float> vertices;     // three per vertex
    std::vector<uint32_t> triangles;  // three per triangle
    std::vector<uint64_t> component_vertex_offsets;
    std::vector<uint64_t> component_triangle_offsets;
    std::vector<uint64_t> component_part_offsets;
    std::vector<uint64_t> part_vertex_offsets;
    std::vector<uint64_t> part_triangle_offsets;
    TurbidSamplingDebugRequest view;

    OwnedTurbidDomain();
    OwnedTurbidDomain(const OwnedTurbidDomain& other);
    OwnedTurbidDomain(OwnedTurbidDomain&& other) noexcept;
    OwnedTurbidDomain& operator=(const OwnedTurbidDomain& other);
    OwnedTurbidDomain& operator=(OwnedTurbidDomain&& other) noexcept;
    ~OwnedTurbidDomain() = default;

    // Points the view's spans at this object's vectors again.
    void rebind_view();
};

// Throws std::invalid_argument at the first failed test, in the fixed order of
// the domain contract.
void validate_turbid_domain_descriptor(const TurbidDomainDescriptor& descriptor);

// Validates the request's descriptor and configuration and copies every array.
OwnedTurbidDomain build_owned_turbid_domain(const TurbidSamplingDebugRequest& request);

}  // namespace qaro::backend
