/*
 * Checks a domain descriptor and turns a borrowed request into a copy that owns its arrays.
 * build_owned_turbid_domain validates first, copies each span into a vector, takes the scalars by
 * assigning the whole request view, and then repoints the spans. The validator settles array
 * lengths before it indexes them, and collects the medium ids before it follows references between
 * media. The owned type holds spans into its own vectors, so its constructors and assignments have
 * to end with those spans rebound.
 */
#include "turbid/turbid_description.hpp"

#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "turbid/turbid_domain_checks.hpp"

namespace qaro::backend {

namespace {

// The size is passed separately because vertices and triangles are counted in triples: a vector of
// 12 floats becomes a span of 4 vertices. The span only borrows the storage, so it goes stale once
// the vector reallocates.
template <typename T>
RequestSpan<T> span_of(const std::vector<T>& v, size_t size) {
    return {v.data(), size};
}

// Multiplies items by values per item, so 4 triangles copy 12 indices. With a count of zero the
// vector is left as it was, which means empty here because the caller passes fresh vectors, and no
// arithmetic is done on a pointer that may be null.
template <typename T>
void copy_span(std::vector<T>& out, const RequestSpan<T>& span, uint64_t values_per_item, const char* name) {
    check_view_length(span.data, span.size, span.size, name);
    const uint64_t count = checked_element_count({span.size, values_per_item}, name);
    if (count != 0) out.assign(span.data, span.data + count);
}

// The standard library has no hash for std::pair. Multiplying one half before the xor makes order
// count: a plain xor would give (1, 2) and (2, 1) the same value. Collisions cost only time, since
// the set still compares the pairs themselves.
struct PairHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& p) const {
        return std::hash<uint64_t>()(p.first * 0x9e3779b97f4a7c15ull ^ p.second);
    }
};

void fail(const char* message) { throw std::invalid_argument(message); }

void check_component_fields(const TurbidPlacedComponent& c) {
    for (float v : c.object_to_world) require_finite_value(v, "component transform");
    for (int axis = 0; axis < 3; ++axis) {
        require_finite_value(c.bounds_min[axis], "component bounds");
        require_finite_value(c.bounds_max[axis], "component bounds");
        // Equal bounds fail too, so a component left at its default 0 to 0 box is rejected.
        if (!(c.bounds_max[axis] > c.bounds_min[axis])) fail("Turbid component bounds must have positive extent");
    }
    require_finite_value(c.leaf_area_density, "leaf area density");
    require_finite_value(c.leaf_length, "leaf length");
    require_finite_value(c.leaf_width, "leaf width");
    if (!(c.leaf_area_density > 0.0f && c.leaf_length > 0.0f && c.leaf_width > 0.0f))
        fail("Turbid leaf density and dimensions must be positive");
    if (c.sidedness != 1 && c.sidedness != 2) fail("Turbid sidedness must be one or two");
    // The field is unsigned, so the upper limit alone confines it to 0 through 5.
    if (c.leaf_angle_distribution > 5) fail("unknown Turbid leaf-angle distribution");
    if (c.boundary_kind != 0) fail("unknown Turbid boundary geometry kind");
    // Only the kTurbidNoId sentinel counts as missing; id 0 is accepted.
    if (c.geometry_id == kTurbidNoId) fail("Turbid boundary sampling geometry id is missing");
    if (c.closed_orientation != -1 && c.closed_orientation != 1)
        fail("Turbid closed-boundary orientation must be -1 or +1");
}

// Accepts an absent relation or one to another medium of the same domain. The map must already
// hold the media of all components, because a component may refer to one listed after it.
void check_medium_relation(uint64_t related, uint64_t own, const std::unordered_map<uint64_t, size_t>& media) {
    if (related == kTurbidNoId) return;
    if (related == own) fail("Turbid medium relationship cannot reference itself");
    if (media.count(related) == 0) fail("Turbid medium relationship references an unknown medium");
}

// Walks every parent chain once; a chain that returns to a component of the
// current walk is a cycle.
void check_parent_cycles(const TurbidDomainDescriptor& d, const std::unordered_map<uint64_t, size_t>& media) {
    // The marks separate the current walk from earlier ones. With parents 0 to 1 and 1 to 0, the
    // walk from 0 marks both and then meets 0 still on_path, which is the cycle. Meeting a
    // finished component ends the walk, as its chain is known to terminate, so each component is
    // marked on_path at most once.
    enum : uint8_t { unmarked = 0, on_path = 1, finished = 2 };
    std::vector<uint8_t> mark(d.components.size, unmarked);
    std::vector<size_t> path;
    for (size_t start = 0; start < d.components.size; ++start) {
        if (mark[start] != unmarked) continue;
        path.clear();
        size_t current = start;
        for (;;) {
            if (mark[current] == on_path) fail("cyclic Turbid parent-medium relationship");
            if (mark[current] == finished) break;
            mark[current] = on_path;
            path.push_back(current);
            const uint64_t parent = d.components[current].parent_medium_id;
            if (parent == kTurbidNoId) break;
            // The lookup cannot miss, because the validator has already passed every parent id
            // through check_medium_relation.
            current = media.at(parent);
        }
        // Without this step, two components sharing a parent would look like a cycle: the second
        // walk would find that parent still on_path from the first.
        for (size_t k : path) mark[k] = finished;
    }
}

}  // namespace

void validate_turbid_domain_descriptor(const TurbidDomainDescriptor& d) {
    if (d.contract_revision != 1) fail("incompatible Turbid contract revision");
    if (d.medium_kind != 0) fail("Turbid domain must remain a continuous statistical medium");
    // The descriptor's revisions default to zero, so one the caller never set is rejected here.
    require_nonzero(d.domain_revision, "domain revision");
    require_nonzero(d.geometry_revision, "geometry revision");
    require_nonzero(d.transport_revision, "transport revision");
    require_nonzero(d.property_revision, "property revision");
    require_nonzero(d.illumination_revision, "illumination revision");
    require_nonzero(d.microclimate_revision, "microclimate revision");
    if (d.components.size == 0) fail("Turbid domain must contain at least one placed component");
    require_native_index(d.components.size, "Turbid component");
    require_native_index(d.overlap_medium_ids.size, "Turbid overlap");
    check_view_length(d.components.data, d.components.size, d.components.size, "components");
    check_view_length(d.overlap_medium_ids.data, d.overlap_medium_ids.size, d.overlap_medium_ids.size,
                      "overlap_medium_ids");
    // The offsets need one entry more than there are components. For two components, offsets 0, 2,
    // 2 give the first entries 0 and 1 and the second none. The overlap loop below reads entry k +
    // 1 and depends on this.
    validate_csr_offsets(d.overlap_offsets.data, d.overlap_offsets.size, d.components.size + 1,
                         d.overlap_medium_ids.size, "overlap");

    const size_t n = d.components.size;
    std::unordered_map<uint64_t, size_t> component_of_medium;
    std::unordered_set<std::pair<uint64_t, uint64_t>, PairHash> stable_pairs;
    component_of_medium.reserve(n);
    stable_pairs.reserve(n);
    // The first pass tests each component alone and fills the map. References wait for the second
    // pass, when every medium id is known.
    for (size_t k = 0; k < n; ++k) {
        const TurbidPlacedComponent& c = d.components[k];
        if (c.instance_id == kTurbidNoId || c.component_id == kTurbidNoId || c.medium_id == kTurbidNoId)
            fail("Turbid component stable identifiers are missing");
        if (!component_of_medium.emplace(c.medium_id, k).second) fail("duplicate stable medium id");
        // Only the pair has to be unique; several components may share an instance id, or a
        // component id across instances.
        if (!stable_pairs.emplace(c.instance_id, c.component_id).second) fail("duplicate stable instance-component id");
        check_component_fields(c);
    }

    std::unordered_set<uint64_t> listed;
    for (size_t k = 0; k < n; ++k) {
        const TurbidPlacedComponent& c = d.components[k];
        check_medium_relation(c.parent_medium_id, c.medium_id, component_of_medium);
        check_medium_relation(c.related_medium_id, c.medium_id, component_of_medium);
        // Duplicates are judged within one component's list. Two media may therefore name each
        // other, and an overlap listed from one side only is accepted as well.
        listed.clear();
        for (uint64_t i = d.overlap_offsets[k]; i < d.overlap_offsets[k + 1]; ++i) {
            const uint64_t other = d.overlap_medium_ids[i];
            if (other == c.medium_id) fail("Turbid overlap cannot reference the same medium");
            if (component_of_medium.count(other) == 0) fail("Turbid overlap references an unknown medium");
            if (!listed.insert(other).second) fail("duplicate Turbid overlap edge");
        }
    }
    // Runs last because the walk looks up each parent and needs those references resolved.
    check_parent_cycles(d, component_of_medium);
}

OwnedTurbidDomain::OwnedTurbidDomain() { rebind_view(); }

OwnedTurbidDomain::OwnedTurbidDomain(const OwnedTurbidDomain& other)
    : components(other.components),
      overlap_offsets(other.overlap_offsets),
      overlap_medium_ids(other.overlap_medium_ids),
      vertices(other.vertices),
      triangles(other.triangles),
      component_vertex_offsets(other.component_vertex_offsets),
      component_triangle_offsets(other.component_triangle_offsets),
      component_part_offsets(other.component_part_offsets),
      part_vertex_offsets(other.part_vertex_offsets),
      part_triangle_offsets(other.part_triangle_offsets),
      view(other.view) {
    // The copied view brought the scalars along, but its spans still point into the other object's
    // vectors until this call.
    rebind_view();
}

OwnedTurbidDomain::OwnedTurbidDomain(OwnedTurbidDomain&& other) noexcept
    : components(std::move(other.components)),
      overlap_offsets(std::move(other.overlap_offsets)),
      overlap_medium_ids(std::move(other.overlap_medium_ids)),
      vertices(std::move(other.vertices)),
      triangles(std::move(other.triangles)),
      component_vertex_offsets(std::move(other.component_vertex_offsets)),
      component_triangle_offsets(std::move(other.component_triangle_offsets)),
      component_part_offsets(std::move(other.component_part_offsets)),
      part_vertex_offsets(std::move(other.part_vertex_offsets)),
      part_triangle_offsets(std::move(other.part_triangle_offsets)),
      view(other.view) {
    rebind_view();
    // The source's old spans describe buffers this object now owns, so its view is matched to
    // whatever its vectors hold after the move.
    other.rebind_view();
}

OwnedTurbidDomain& OwnedTurbidDomain::operator=(const OwnedTurbidDomain& other) {
    if (this != &other) {
        // Copying into a temporary first means a failed allocation throws before this object
        // changes; the move that follows is noexcept.
        OwnedTurbidDomain copy(other);
        *this = std::move(copy);
    }
    return *this;
}

OwnedTurbidDomain& OwnedTurbidDomain::operator=(OwnedTurbidDomain&& other) noexcept {
    if (this == &other) return *this;
    components = std::move(other.components);
    overlap_offsets = std::move(other.overlap_offsets);
    overlap_medium_ids = std::move(other.overlap_medium_ids);
    vertices = std::move(other.vertices);
    triangles = std::move(other.triangles);
    component_vertex_offsets = std::move(other.component_vertex_offsets);
    component_triangle_offsets = std::move(other.component_triangle_offsets);
    component_part_offsets = std::move(other.component_part_offsets);
    part_vertex_offsets = std::move(other.part_vertex_offsets);
    part_triangle_offsets = std::move(other.part_triangle_offsets);
    view = other.view;
    rebind_view();
    other.rebind_view();
    return *this;
}

// Call this after anything that resizes or reallocates a vector. It replaces only the spans and
// keeps the scalars. A span added to the request needs a line here too, or an owned view would go
// on pointing at the caller's memory. Vertices and triangles are divided by three to get back to
// item counts.
void OwnedTurbidDomain::rebind_view() {
    view.descriptor.components = span_of(components, components.size());
    view.descriptor.overlap_offsets = span_of(overlap_offsets, overlap_offsets.size());
    view.descriptor.overlap_medium_ids = span_of(overlap_medium_ids, overlap_medium_ids.size());
    view.vertices = span_of(vertices, vertices.size() / 3);
    view.triangles = span_of(triangles, triangles.size() / 3);
    view.component_vertex_offsets = span_of(component_vertex_offsets, component_vertex_offsets.size());
    view.component_triangle_offsets = span_of(component_triangle_offsets, component_triangle_offsets.size());
    view.component_part_offsets = span_of(component_part_offsets, component_part_offsets.size());
    view.part_vertex_offsets = span_of(part_vertex_offsets, part_vertex_offsets.size());
    view.part_triangle_offsets = span_of(part_triangle_offsets, part_triangle_offsets.size());
}

OwnedTurbidDomain build_owned_turbid_domain(const TurbidSamplingDebugRequest& request) {
    OwnedTurbidDomain owned;
    // Both checks come before the copies, so a rejected request costs no copying of its arrays.
    validate_turbid_domain_descriptor(request.descriptor);
    validate_turbid_sampling_config(request.config);

    const TurbidDomainDescriptor& d = request.descriptor;
    copy_span(owned.components, d.components, 1, "components");
    copy_span(owned.overlap_offsets, d.overlap_offsets, 1, "overlap_offsets");
    copy_span(owned.overlap_medium_ids, d.overlap_medium_ids, 1, "overlap_medium_ids");
    copy_span(owned.vertices, request.vertices, 3, "vertices");
    copy_span(owned.triangles, request.triangles, 3, "triangles");
    copy_span(owned.component_vertex_offsets, request.component_vertex_offsets, 1, "component_vertex_offsets");
    copy_span(owned.component_triangle_offsets, request.component_triangle_offsets, 1, "component_triangle_offsets");
    copy_span(owned.component_part_offsets, request.component_part_offsets, 1, "component_part_offsets");
    copy_span(owned.part_vertex_offsets, request.part_vertex_offsets, 1, "part_vertex_offsets");
    copy_span(owned.part_triangle_offsets, request.part_triangle_offsets, 1, "part_triangle_offsets");

    // Every scalar of the request belongs to the owned domain; the spans are then
    // pointed at the owned vectors.
    owned.view = request;
    owned.rebind_view();
    // Repeats the checks through the rebound spans, so what is tested is the copy being returned.
    validate_turbid_domain_descriptor(owned.view.descriptor);
    return owned;
}

}  // namespace qaro::backend
