/*
 * Builds small owned domains, sample pools that match them and resident storage entries, so that a
 * test can start from filled storage without running a real build. A domain starts as tetrahedra
 * with predictable ids; a single-owner variant swaps in another mesh and recomputes the box. The
 * pool copies its revisions and owner ids from the domain, and the resident takes over both.
 * Geometry is kept in flat arrays cut up by offset tables, and the view is rebound after the last
 * change to those arrays.
 */
#pragma once
// Small Turbid domains shared by the Turbid tests: unit tetrahedra wound
// counter-clockwise seen from outside, one per placed component.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "turbid/turbid_description.hpp"
#include "turbid/turbid_domain_storage.hpp"
#include "turbid_meshes.hpp"

namespace turbid_fixtures {

using namespace qaro::backend;

inline const std::vector<float>& tetra_vertices() {
    static const std::vector<float> v = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    return v;
}
// The first face, 0 2 1, has edges +y and +x, whose cross product is -z, so it faces out of the
// bottom.
inline const std::vector<uint32_t>& tetra_triangles() {
    static const std::vector<uint32_t> t = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
    return t;
}

// Each kind of id has its own base, so ids mixed up within a component show: k = 1 gives instance
// 101, component 2, medium 501, geometry 901 and property 8.
inline TurbidPlacedComponent component(uint64_t k) {
    TurbidPlacedComponent c;
    c.instance_id = 100 + k;
    c.component_id = k + 1;
    c.medium_id = 500 + k;
    c.geometry_id = 900 + k;
    for (int a = 0; a < 3; ++a) {
        c.bounds_min[a] = 0.0f;
        c.bounds_max[a] = 1.0f;
    }
    c.leaf_area_density = 2.0f;
    c.leaf_length = 0.1f;
    c.leaf_width = 0.05f;
    c.property_ids[0] = 7 + k;
    return c;
}

// A valid owned domain of `n` components, each with its own tetrahedron.
inline OwnedTurbidDomain tetra_domain(size_t n, uint64_t key = 42) {
    OwnedTurbidDomain d;
    for (size_t k = 0; k < n; ++k) {
        d.components.push_back(component(k));
        // Must be read before the insert. The second tetrahedron gets base 4, so its first face
        // becomes 4 6 5.
        const uint32_t base = static_cast<uint32_t>(d.vertices.size() / 3);
        d.vertices.insert(d.vertices.end(), tetra_vertices().begin(), tetra_vertices().end());
        for (uint32_t i : tetra_triangles()) d.triangles.push_back(base + i);
    }
    // All offsets equal, so each component has an empty overlap range.
    d.overlap_offsets.assign(n + 1, 0);
    // Runs to n inclusive, as the last entry closes the last range. A tetrahedron has four
    // vertices and four triangles, so n = 2 gives 0, 4, 8 in both tables.
    for (size_t k = 0; k <= n; ++k) {
        d.component_vertex_offsets.push_back(4 * k);
        d.component_triangle_offsets.push_back(4 * k);
    }
    d.view.domain_key = key;
    TurbidDomainDescriptor& desc = d.view.descriptor;
    desc.domain_revision = desc.geometry_revision = desc.transport_revision = 1;
    desc.property_revision = desc.illumination_revision = desc.microclimate_revision = 1;
    d.view.sampling_revision = 1;
    d.rebind_view();
    return d;
}

// One owner whose boundary is `m`, with its box as the candidate box.
inline OwnedTurbidDomain mesh_domain(const turbid_meshes::Mesh& m, uint32_t budget) {
    // Supplies the ids, leaf values and revisions; only the geometry, box and sampling settings
    // are replaced.
    OwnedTurbidDomain d = tetra_domain(1);
    d.vertices = m.vertices;
    d.triangles = m.triangles;
    d.component_vertex_offsets = {0, m.vertex_count()};
    d.component_triangle_offsets = {0, m.triangle_count()};
    TurbidPlacedComponent& c = d.components[0];
    for (int k = 0; k < 3; ++k) {
        // An inverted box, so that the first vertex sets both ends on each axis.
        c.bounds_min[k] = INFINITY;
        c.bounds_max[k] = -INFINITY;
    }
    // Coordinates lie flat as x, y, z, so i % 3 is the axis: i = 4 is the y of the second vertex.
    for (size_t i = 0; i < m.vertices.size(); ++i) {
        c.bounds_min[i % 3] = std::min(c.bounds_min[i % 3], m.vertices[i]);
        c.bounds_max[i % 3] = std::max(c.bounds_max[i % 3], m.vertices[i]);
    }
    d.view.config.sample_budget = budget;
    d.view.config.seed = 11;
    // The vectors were replaced after tetra_domain bound the view, so it has to be bound again.
    d.rebind_view();
    return d;
}

// A pool of `per_owner` samples for each component of `domain`.
inline TurbidSamplingDebugResult pool_for(const OwnedTurbidDomain& domain, uint32_t per_owner) {
    TurbidSamplingDebugResult pool;
    pool.domain_revision = domain.view.descriptor.domain_revision;
    pool.geometry_revision = domain.view.descriptor.geometry_revision;
    pool.sampling_revision = domain.view.sampling_revision;
    pool.config.sample_budget = per_owner;
    // Samples of owner k lie from offset k up to offset k + 1; two owners of four samples give 0,
    // 4, 8.
    pool.owner_offsets.push_back(0);
    for (const TurbidPlacedComponent& c : domain.components) {
        pool.owners.push_back({c.instance_id, c.component_id, c.medium_id});
        for (uint32_t i = 0; i < per_owner; ++i) {
            qaro::turbid::TurbidLeafAreaSample s;
            // Component id in the high 32 bits and index in the low ones: component 2, sample 3
            // gives 8589934595.
            s.sample_id = (c.component_id << 32) | i;
            // Samples step along x at y = z = 0.1, whatever the domain's mesh. They lie inside the
            // unit tetrahedron, where x + y + z < 1, for i up to 6.
            s.position[0] = 0.1f * static_cast<float>(i + 1);
            s.position[1] = s.position[2] = 0.1f;
            // The weights of one owner add up to 1.
            s.weight = 1.0f / static_cast<float>(per_owner);
            s.instance_id = c.instance_id;
            s.component_id = c.component_id;
            s.medium_id = c.medium_id;
            pool.samples.push_back(s);
        }
        pool.owner_offsets.push_back(pool.samples.size());
        pool.candidates_tested.push_back(4 * per_owner);
    }
    pool.identity = {2, "embree.cpp.turbid_sampling", true};
    return pool;
}

// Inserts a resident for `domain` the way a domain build does, with a new id.
inline uint64_t add_resident(TurbidDomainStorage& storage, OwnedTurbidDomain domain, uint32_t per_owner = 4) {
    TurbidDomainStorage::Resident r;
    r.domain_id = allocate_turbid_id(turbid_domain_id_counter);
    // The pool and the digest both read the domain, so they come before it is moved into the
    // resident.
    r.sample_pool = pool_for(domain, per_owner);
    r.content_digest = turbid_domain_digest(domain);
    r.build_count = 1;
    r.resident_revision = 1;
    r.requested_sample_budget = per_owner;
    r.domain = std::move(domain);
    // Key and id are read out before r is moved into the storage.
    const uint64_t key = r.domain_key();
    const uint64_t id = r.domain_id;
    storage.key_by_domain_id[id] = key;
    storage.residents.emplace(key, std::move(r));
    return id;
}

// Only exceptions of type E are caught; others pass through to the test. If nothing is thrown, the
// marker text makes a message comparison fail readably.
template <typename E = std::invalid_argument>
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace turbid_fixtures
