/*
 * Prepares a sampling request and turns batches of candidates into a checked pool of leaf-area
 * samples. Preparation validates the request and gives each owner its world-space triangles,
 * enclosed volume, sample weight, stream key and id tag, running part of that work as OpenMP tasks
 * beside the validation. A pool is then opened, filled owner by owner from candidate batches,
 * closed per owner, and validated as a whole at the end. The accepted count is carried by the
 * caller from batch to batch, and each owner must reach exactly the sample budget.
 */
#include "turbid/turbid_sampling.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "turbid/turbid_boundary.hpp"
#include "turbid/turbid_domain_checks.hpp"
#include "turbid/turbid_parallel_chunks.hpp"
#include "turbid/turbid_state_validation.hpp"

namespace qaro::backend {

namespace {

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }
// Bad requests throw std::invalid_argument through fail, while trouble with the candidates
// themselves throws std::runtime_error here, so callers can tell the two apart.
[[noreturn]] void fail_candidate(const char* message) {
    throw std::runtime_error(std::string(message) + " No fallback was performed.");
}

// Both per-owner tables present, or neither.
bool per_owner_offsets(const TurbidSamplingDebugRequest& r) {
    const bool vertices = r.component_vertex_offsets.size != 0;
    const bool triangles = r.component_triangle_offsets.size != 0;
    if (vertices != triangles) fail("Turbid per-owner geometry offsets must be supplied together");
    return vertices;
}

// Parts subdivide an owner's geometry in two levels: component_part_offsets selects a run of
// parts, and the part tables give each part's vertices and triangles. It reads the per-owner
// tables and may therefore run only when those are present and already checked.
void validate_part_offsets(const TurbidSamplingDebugRequest& r, uint64_t components) {
    const bool owner_parts = r.component_part_offsets.size != 0;
    const bool part_vertices = r.part_vertex_offsets.size != 0;
    const bool part_triangles = r.part_triangle_offsets.size != 0;
    if (owner_parts != part_vertices || owner_parts != part_triangles)
        fail("Turbid part geometry offsets must be supplied together");
    if (!owner_parts) return;
    const uint64_t part_entries = r.part_vertex_offsets.size;
    // Two entries are the minimum, since one part needs a begin and an end.
    if (r.part_triangle_offsets.size != part_entries || part_entries < 2)
        fail("Turbid part geometry offsets have inconsistent counts");
    const uint64_t parts = part_entries - 1;
    validate_csr_offsets(r.component_part_offsets.data, r.component_part_offsets.size, components + 1, parts,
                         "Turbid owner part");
    validate_csr_offsets(r.part_vertex_offsets.data, part_entries, part_entries, r.vertices.size, "Turbid part vertex");
    validate_csr_offsets(r.part_triangle_offsets.data, part_entries, part_entries, r.triangles.size,
                         "Turbid part triangle");
    // First and last part must meet the owner's limits exactly. With part vertex offsets {0, 8,
    // 20}, an owner holding parts 0 and 1 must own vertices 0 to 20. The strict comparison also
    // refuses an owner without parts.
    for (uint64_t o = 0; o < components; ++o) {
        const uint64_t p0 = r.component_part_offsets[o], p1 = r.component_part_offsets[o + 1];
        if (!(p0 < p1) || r.part_vertex_offsets[p0] != r.component_vertex_offsets[o] ||
            r.part_vertex_offsets[p1] != r.component_vertex_offsets[o + 1] ||
            r.part_triangle_offsets[p0] != r.component_triangle_offsets[o] ||
            r.part_triangle_offsets[p1] != r.component_triangle_offsets[o + 1])
            fail("Turbid part ranges do not partition owner geometry");
    }
}

// Half-open ranges in vertices and triangles. In this request the vertex and triangle sizes count
// whole records, while their data pointers address single numbers, hence the factors of three
// further down.
struct OwnerRange {
    uint64_t vertex_begin, vertex_end, triangle_begin, triangle_end;
};

OwnerRange owner_range(const TurbidSamplingDebugRequest& r, uint64_t o, bool per_owner) {
    // Without per-owner tables each owner is the same mesh, told apart by its component's
    // placement.
    if (!per_owner) return {0, r.vertices.size, 0, r.triangles.size};
    return {r.component_vertex_offsets[o], r.component_vertex_offsets[o + 1], r.component_triangle_offsets[o],
            r.component_triangle_offsets[o + 1]};
}

void validate_geometry_offsets(const TurbidSamplingDebugRequest& r) {
    const uint64_t components = r.descriptor.components.size;
    const bool per_owner = per_owner_offsets(r);
    if (per_owner) {
        validate_csr_offsets(r.component_vertex_offsets.data, r.component_vertex_offsets.size, components + 1,
                             r.vertices.size, "Turbid owner vertex");
        validate_csr_offsets(r.component_triangle_offsets.data, r.component_triangle_offsets.size, components + 1,
                             r.triangles.size, "Turbid owner triangle");
    }
    for (uint64_t o = 0; o < components; ++o) {
        const OwnerRange range = owner_range(r, o, per_owner);
        // Fewer than four vertices or triangles cannot enclose a volume.
        if (range.vertex_end - range.vertex_begin < 4 || range.triangle_end - range.triangle_begin < 4)
            fail("Turbid owner geometry is missing a closed boundary");
    }
    if (per_owner) validate_part_offsets(r, components);
}

// One row of a row-major 3x4 transform, whose fourth entry is the translation. Float addition is
// not associative, so regrouping the terms could change the last bits of the world triangles.
float world_coordinate(const float* m, int row, float x, float y, float z) {
    const float* k = m + 4 * row;
    return ((k[1] * y + k[0] * x) + k[2] * z) + k[3];
}

bool bound_matches(float world, float declared) {
    // The tolerance is relative above magnitude 1 and fixed below it: a declared 200 allows 0.002
    // and a declared 0.5 allows 1e-5. A NaN or infinite world coordinate fails the comparison.
    const float tolerance = std::fabs(declared) > 1.0f ? 1e-5f * std::fabs(declared) : 1e-5f;
    return std::fabs(world - declared) <= tolerance;
}

// Uses only the 3x3 part, since the translation entries 3, 7 and 11 do not affect volume.
double transform_determinant(const float* m) {
    const double m0 = m[0], m1 = m[1], m2 = m[2], m4 = m[4], m5 = m[5], m6 = m[6], m8 = m[8], m9 = m[9],
                 m10 = m[10];
    return (m5 * m10 - m6 * m9) * m0 - (m4 * m10 - m6 * m8) * m1 + (m4 * m9 - m5 * m8) * m2;
}

bool finite_magnitude(double v) { return std::fabs(v) <= std::numeric_limits<double>::max(); }

// std::fmin(running, v) and std::fmax(running, v) for a running value that is
// not NaN (a fold from an infinite start): a NaN never replaces it, and of two
// zeros the new one is kept.
float lower_of(float running, float v) { return v <= running ? v : running; }
float upper_of(float running, float v) { return v >= running ? v : running; }

// Transforms the owner's triangles, checks its declared box and measures its
// oriented volume in one pass. Safe on any indices.
void read_owner_boundary(const TurbidSamplingDebugRequest& r, const OwnerRange& range,
                         PreparedTurbidSamplingOwner& owner) {
    const TurbidPlacedComponent& c = owner.component;
    const uint64_t triangle_count = range.triangle_end - range.triangle_begin;
    // Sized in full beforehand, three corners per triangle, because the loop writes through a raw
    // pointer.
    owner.closed_triangles.resize(3 * triangle_count);
    TurbidSamplingFloat4* out = owner.closed_triangles.data();
    const float inf = std::numeric_limits<float>::infinity();
    float world_min[3] = {inf, inf, inf}, world_max[3] = {-inf, -inf, -inf};
    float object_min[3] = {inf, inf, inf}, object_max[3] = {-inf, -inf, -inf};  // finite vertices
    double reference[3] = {0.0, 0.0, 0.0};
    double sum = 0.0, compensation = 0.0;
    for (uint64_t t = range.triangle_begin; t < range.triangle_end; ++t) {
        double corner[3][3];
        for (int k = 0; k < 3; ++k) {
            // Read beside the validation, which refuses any such index.
            const uint64_t index = r.triangles.data[3 * t + k];
            // This may run before the validation has looked at the indices, so each one is checked
            // before it is used to read a vertex.
            if (index >= r.vertices.size) fail("Turbid closed triangle boundary has invalid indices");
            const float* v = r.vertices.data + 3 * index;
            const float w[3] = {world_coordinate(c.object_to_world, 0, v[0], v[1], v[2]),
                                world_coordinate(c.object_to_world, 1, v[0], v[1], v[2]),
                                world_coordinate(c.object_to_world, 2, v[0], v[1], v[2])};
            *out++ = {w[0], w[1], w[2], 0.0f};
            for (int a = 0; a < 3; ++a) {
                world_min[a] = lower_of(world_min[a], w[a]);
                world_max[a] = upper_of(world_max[a], w[a]);
                // The object-space box only scales the rounding estimate below; the declared
                // bounds are compared with the world-space box.
                object_min[a] = std::min(object_min[a], v[a]);
                object_max[a] = std::max(object_max[a], v[a]);
                corner[k][a] = v[a];
            }
        }
        // The first corner of the first triangle becomes the origin for the volume terms, which
        // keeps them small when the mesh lies far from its object origin.
        if (t == range.triangle_begin)
            for (int a = 0; a < 3; ++a) reference[a] = corner[0][a];
        double A[3], B[3], C[3];
        for (int a = 0; a < 3; ++a) {
            A[a] = corner[0][a] - reference[a];
            B[a] = corner[1][a] - reference[a];
            C[a] = corner[2][a] - reference[a];
        }
        const double term = ((B[1] * C[2] - B[2] * C[1]) * A[0] + (B[2] * C[0] - C[2] * B[0]) * A[1]) +
                            (B[0] * C[1] - B[1] * C[0]) * A[2];
        // Kahan summation: compensation holds the rounding error of the last addition and is taken
        // off the next term. After adding 1 to 1e16 the sum is unchanged and compensation is -1,
        // so the next term is raised by 1.
        const double y = term - compensation;
        const double next = sum + y;
        compensation = (next - sum) - y;
        sum = next;
    }
    for (int a = 0; a < 3; ++a)
        if (!bound_matches(world_min[a], c.bounds_min[a])) fail("Turbid component bounds do not match closed triangle boundary");
    for (int a = 0; a < 3; ++a)
        if (!bound_matches(world_max[a], c.bounds_max[a])) fail("Turbid component bounds do not match closed triangle boundary");

    const char* degenerate = "Turbid closed triangle boundary is degenerate or has wrong orientation";
    double largest = 0.0;
    bool any_extent = false;
    for (int a = 0; a < 3; ++a) {
        const double extent = double{object_max[a]} - double{object_min[a]};
        if (extent > 0.0) any_extent = true;
        largest = std::fmax(largest, extent);
    }
    double error = 0.0;
    if (any_extent && std::isfinite(largest)) {
        // A bound on the accumulated rounding error that grows with the triangle count and the
        // cube of the largest extent. For 12 triangles g is 400 * 2^-52, about 8.9e-14, and a unit
        // cube gets an error of that size. Once g reaches 1 the formula has no meaning, so the
        // mesh is refused.
        const double g = (32.0 * static_cast<double>(triangle_count) + 16.0) * 0x1p-52;
        if (g >= 1.0) fail(degenerate);
        error = g / (1.0 - g) * largest * (largest * largest);
    }
    const double det = transform_determinant(c.object_to_world);
    // The sum is six times the object-space volume, the determinant carries it to world space, and
    // the orientation factor makes a correctly wound owner positive. A unit cube with sum 6,
    // scaled by 2 on each axis, has determinant 8 and yields 8. A mirroring transform turns the
    // determinant negative, so the sign of the sum or the orientation has to make up for it.
    owner.volume = ((sum * det) * static_cast<double>(c.closed_orientation)) / 6.0;
    const double tolerance = std::fabs(det) * error / 6.0;
    // The volume must exceed its own error estimate, not merely zero. A mesh collapsed to one
    // point has an error of 0, yet its zero volume still fails the strict comparison, and so does
    // a NaN.
    if (!(owner.volume > tolerance && finite_magnitude(owner.volume) && finite_magnitude(tolerance))) fail(degenerate);
}

bool float_representable_positive(double v) {
    // The range is tested in double first, because casting a value outside float's range is
    // undefined. The test after the cast catches the other end, where a value such as 1e-50
    // becomes zero.
    if (!(v > 0.0 && v <= 3.4028234663852886e38)) return false;
    const float f = static_cast<float>(v);
    return f > 0.0f && std::isfinite(f);
}

void assign_leaf_area(PreparedTurbidSamplingOwner& owner, uint32_t sample_budget) {
    // Total leaf area is density times volume, shared equally by the samples. Density 2, volume 3
    // and a budget of 1000 give a target of 6 and a weight of 0.006.
    const double target = static_cast<double>(owner.component.leaf_area_density) * owner.volume;
    const double weight = target / static_cast<double>(sample_budget);
    if (!float_representable_positive(target) || !float_representable_positive(weight))
        throw std::overflow_error("Turbid target leaf area and sample weight must be finite, positive, and float-representable");
    owner.sample_weight = static_cast<float>(weight);
}

bool finite_candidate(const TurbidSamplingCandidate& c) {
    for (int k = 0; k < 3; ++k)
        if (!std::isfinite(c.position[k]) || !std::isfinite(c.normal[k])) return false;
    return true;
}

// One past the candidate that would fill the budget (every accepted candidate
// before it must pass or stop the run), or the batch's end.
size_t verification_end(const TurbidCandidateBatch& batch, uint64_t needed) {
    // With two samples still needed and statuses accepted, rejected, accepted, accepted, the
    // result is 3, and the fourth candidate is not tested.
    for (size_t i = 0; i < batch.size(); ++i)
        if (batch[i].status == turbid::kTurbidCandidateAccepted && --needed == 0) return i + 1;
    return batch.size();
}

// The inside test of every accepted, finite candidate before `end`, answered in
// parallel ahead of the in-order checks (the test is pure).
std::vector<uint8_t> accepted_inside(const TurbidCandidateBatch& batch, size_t end,
                                     const OwnerBoundary& boundary) {
    // One byte per candidate lets the chunks write neighbouring entries at the same time; the
    // packed bits of a std::vector<bool> would race. Entries skipped below stay 0 and are not
    // consulted, since the in-order pass stops or moves on before reading them.
    std::vector<uint8_t> inside(end, 0);
    turbid::for_each_chunk(end, 256, [&](uint64_t begin, uint64_t stop) {
        for (uint64_t i = begin; i < stop; ++i) {
            const TurbidSamplingCandidate& c = batch[i];
            if (c.status == turbid::kTurbidCandidateAccepted && finite_candidate(c))
                inside[i] = boundary.contains(float3{c.position[0], c.position[1], c.position[2]});
        }
    });
    return inside;
}

}  // namespace

turbid::TurbidCandidateOwner turbid_candidate_owner(const PreparedTurbidSamplingOwner& owner) {
    const TurbidPlacedComponent& c = owner.component;
    turbid::TurbidCandidateOwner out{};
    for (int a = 0; a < 3; ++a) {
        out.bounds_min[a] = c.bounds_min[a];
        out.extent[a] = c.bounds_max[a] - c.bounds_min[a];
    }
    out.leaf_angle_distribution = c.leaf_angle_distribution;
    out.closed_orientation = c.closed_orientation;
    out.stream_key = owner.stream_key;
    // Borrowed from the owner, which must outlive the returned value and keep its triangle array
    // unchanged meanwhile.
    out.corners = owner.closed_triangles.data();
    out.triangle_count = owner.closed_triangles.size() / 3;
    return out;
}

bool closed_boundary_contains(const PreparedTurbidSamplingOwner& owner, const float position[3]) {
    return turbid::turbid_closed_boundary_contains(owner.closed_triangles.data(), owner.closed_triangles.size() / 3,
                                                   owner.component.closed_orientation,
                                                   float3{position[0], position[1], position[2]});
}

// Keeps a pointer to the owner, so the owner must outlive this object. Linear mode needs no index;
// otherwise the index built during preparation is shared, and one is built here only if there is
// none, from the stored tree when the owner has one.
OwnerBoundary::OwnerBoundary(const PreparedTurbidSamplingOwner& owner, TurbidBoundarySearch search)
    : owner_(&owner), linear_(search == TurbidBoundarySearch::linear) {
    if (linear_) return;
    index_ = owner.boundary_index;
    if (!index_)
        index_ = std::make_shared<const turbid::ClosedBoundaryIndex>(
            owner.closed_triangles.data(), owner.closed_triangles.size() / 3, owner.component.closed_orientation,
            owner.boundary_tree ? owner.boundary_tree->data() : nullptr);
}

namespace turbid_sampling_debug_detail {

namespace {

PreparedTurbidSamplingRequest prepare_on_this_team(const TurbidSamplingDebugRequest& r) {
    validate_turbid_domain_descriptor(r.descriptor);
    validate_turbid_sampling_config(r.config);
    if (r.sampling_revision == 0) fail("sampling revision must be non-zero");
    // Proves the offset tables before the owner loop turns their entries into ranges.
    validate_geometry_offsets(r);

    PreparedTurbidSamplingRequest out;
    out.config = r.config;
    out.domain_revision = r.descriptor.domain_revision;
    out.geometry_revision = r.descriptor.geometry_revision;
    out.sampling_revision = r.sampling_revision;
    // Computed in 64 bits and capped at the 32-bit maximum. A budget of 1024 gives 1048576
    // candidates, while one of 4194304 would give 2^32 and is cut to 4294967295. An explicit
    // non-zero limit is used as it stands.
    const uint64_t derived = uint64_t{r.config.sample_budget} * 1024;
    out.candidate_limit = r.candidate_limit != 0 ? r.candidate_limit
                                                 : static_cast<uint32_t>(derived < 0xFFFFFFFFull ? derived : 0xFFFFFFFFull);

    const uint64_t components = r.descriptor.components.size;
    const bool per_owner = per_owner_offsets(r);
    out.owners.reserve(components);
    // Tags and keys must differ between owners: the tag forms the upper half of each sample id,
    // and a shared stream key would tie the random streams of two owners together.
    std::unordered_set<uint32_t> tags, keys;
    tags.reserve(components);
    keys.reserve(components);
    std::shared_ptr<const std::vector<uint32_t>> whole_mesh_tree;  // every owner's without per-owner offsets
    for (uint64_t o = 0; o < components; ++o) {
        const OwnerRange range = owner_range(r, o, per_owner);
        PreparedTurbidSamplingOwner owner;
        owner.component = r.descriptor.components[o];
        // The world triangles and the volume are read beside the validation;
        // a failure of theirs is reported after the validation's checks and
        // the owner's identity checks.
        std::exception_ptr reading, indexing;
        // For a small owner the condition is false and the tasks run inline, which avoids the cost
        // of deferring them.
        const bool beside = turbid::boundary_work_in_team(range.triangle_end - range.triangle_begin);
#pragma omp task default(shared) depend(out : owner) if (beside)
        {
            try {
                read_owner_boundary(r, range, owner);
            } catch (...) {
                reading = std::current_exception();
            }
        }
        // The inside test's index is built on the validation's tree once that
        // and the world triangles are ready, beside the validation's later
        // checks.
        const auto tree_ready = [&](const std::vector<uint32_t>& order) {
            // The order is copied into shared storage because the index task may still need it
            // after this callback has returned. The reading task is not disturbed, as it writes
            // other members of the owner.
            owner.boundary_tree = std::make_shared<const std::vector<uint32_t>>(order);
#pragma omp task default(shared) depend(in : owner) if (beside)
            {
                try {
                    // A failed read leaves the triangles incomplete, so no index is built from
                    // them; the stored read error is reported instead.
                    if (!reading) owner.boundary_index = std::make_shared<const turbid::ClosedBoundaryIndex>(
                                      owner.closed_triangles.data(), owner.closed_triangles.size() / 3,
                                      owner.component.closed_orientation, owner.boundary_tree->data());
                } catch (...) {
                    indexing = std::current_exception();
                }
            }
        };
        std::vector<uint32_t> tree;
        // The tasks refer to this iteration's locals, so both ways out wait for them first.
        // Letting an exception leave the scope earlier would leave them with dangling references.
        try {
            tree = validate_owner_boundary_and_tree(r, o, per_owner, tree_ready);
        } catch (...) {
#pragma omp taskwait
            throw;
        }
#pragma omp taskwait
        // Covers a validation that returns a tree without having called tree_ready. No index
        // exists then, and OwnerBoundary builds one from this tree on demand.
        if (!tree.empty() && !owner.boundary_tree)
            owner.boundary_tree = std::make_shared<const std::vector<uint32_t>>(std::move(tree));
        // All owners use the same mesh here, so the tree kept from the first one serves the
        // others.
        if (!per_owner) {
            if (o == 0) whole_mesh_tree = owner.boundary_tree;
            owner.boundary_tree = whole_mesh_tree;
        }
        // Key and tag come from ids and seed, not from the owner's position, so reordering the
        // components leaves each one's stream and sample ids the same.
        owner.stream_key =
            turbid::turbid_stream_key(r.config.seed, owner.component.instance_id, owner.component.component_id);
        owner.stable_owner_tag = turbid::turbid_stable_owner_tag(owner.component.instance_id, owner.component.component_id);
        if (!tags.insert(owner.stable_owner_tag).second)
            fail("Turbid stable owner tag collision; no ambiguous sample IDs were generated");
        if (!keys.insert(owner.stream_key).second)
            fail("Turbid owner stream key collision; no correlated native sampling streams were launched");
        // Must come before the leaf area, which uses the volume a failed read never set. An index
        // failure ranks last and is rethrown only after the leaf area check has passed.
        if (reading) std::rethrow_exception(reading);
        assign_leaf_area(owner, r.config.sample_budget);
        if (indexing) std::rethrow_exception(indexing);
        out.owners.push_back(std::move(owner));
    }
    return out;
}

}  // namespace

PreparedTurbidSamplingRequest prepare_request(const TurbidSamplingDebugRequest& r) {
    // The whole request's triangle count decides about the team, whereas each owner's own count
    // decides whether its work is split into tasks.
    if (r.triangles.size < turbid::kTeamBoundaryTriangles) return prepare_on_this_team(r);
    return turbid::in_one_team([&] { return prepare_on_this_team(r); });
}

TurbidSamplingDebugResult start_pool(const PreparedTurbidSamplingRequest& prepared) {
    TurbidSamplingDebugResult pool;
    pool.domain_revision = prepared.domain_revision;
    pool.geometry_revision = prepared.geometry_revision;
    pool.sampling_revision = prepared.sampling_revision;
    pool.config = prepared.config;
    const size_t owners = prepared.owners.size();
    pool.owner_offsets.reserve(owners + 1);
    // The leading 0 lets owner k's samples run from owner_offsets[k] to owner_offsets[k + 1].
    pool.owner_offsets.push_back(0);
    pool.owners.reserve(owners);
    pool.candidates_tested.reserve(owners);
    // Exact for a completed pool, because each owner contributes precisely the budget.
    pool.samples.reserve(owners * size_t{prepared.config.sample_budget});
    return pool;
}

uint64_t batch_size(uint32_t sample_budget) {
    // Four candidates per wanted sample, computed in 64 bits and capped so the size still fits 32
    // bits. A budget of 100 gives batches of 400.
    const uint64_t b = uint64_t{sample_budget} * 4;
    return b < 0xFFFFFFFFull ? b : 0xFFFFFFFFull;
}

// Appends accepted candidates to the pool in index order and advances the caller's count. It
// expects accepted to be below the budget on entry. A failure throws midway, leaving the samples
// already appended in the pool, so the pool is unusable afterwards.
void consume_batch(const PreparedTurbidSamplingOwner& owner, const OwnerBoundary& boundary, uint32_t first_index,
                   const TurbidCandidateBatch& batch, uint32_t sample_budget, uint64_t& accepted,
                   TurbidSamplingDebugResult& pool) {
    const TurbidPlacedComponent& c = owner.component;
    const size_t end = verification_end(batch, sample_budget - accepted);
    // Only the inside tests run in parallel. The checks below stay sequential so that the first
    // bad candidate in index order is the one reported.
    const std::vector<uint8_t> inside = accepted_inside(batch, end, boundary);
    for (size_t i = 0; i < end; ++i) {
        const TurbidSamplingCandidate& candidate = batch[i];
        // Indices continue across batches: with a first index of 400, entry 5 must be 405. This
        // keeps the sample ids built from them distinct within an owner.
        if (candidate.index != first_index + static_cast<uint32_t>(i))
            fail_candidate("Turbid downloaded candidate index is not sequential/in range.");
        if (candidate.status > turbid::kTurbidCandidateExhausted)
            fail_candidate("Turbid downloaded candidate status is outside the native ABI.");
        // Comes before the status is acted on, so even a rejected candidate must hold finite
        // numbers.
        if (!finite_candidate(candidate)) fail_candidate("Turbid downloaded candidate contains non-finite data.");
        if (candidate.status == turbid::kTurbidCandidateRejected) continue;
        if (candidate.status == turbid::kTurbidCandidateExhausted)
            fail_candidate("Turbid de Wit LAD transform exhausted its checked attempts.");
        const double nx = candidate.normal[0], ny = candidate.normal[1], nz = candidate.normal[2];
        // Compares the squared length, which avoids a square root. A length of 1.00004 gives
        // 1.00008 and passes; 1.0001 gives about 1.0002 and fails.
        if (std::fabs((nx * nx + ny * ny + nz * nz) - 1.0) > 1e-4)
            fail_candidate("Turbid downloaded accepted candidate normal is not unit length.");
        if (!inside[i])
            fail_candidate("Turbid downloaded accepted candidate is outside the closed boundary.");
        turbid::TurbidLeafAreaSample s;
        // Owner tag in the upper 32 bits, candidate index in the lower. Tag 7 and index 12 give
        // 30064771084.
        s.sample_id = (uint64_t{owner.stable_owner_tag} << 32) | candidate.index;
        for (int k = 0; k < 3; ++k) {
            s.position[k] = candidate.position[k];
            s.normal[k] = candidate.normal[k];
        }
        s.weight = owner.sample_weight;
        s.instance_id = c.instance_id;
        s.component_id = c.component_id;
        s.medium_id = c.medium_id;
        for (int k = 0; k < 4; ++k) s.property_ids[k] = c.property_ids[k];
        pool.samples.push_back(s);
        // Stops at the exact budget; candidates left in the batch are dropped and add no samples.
        if (++accepted == sample_budget) return;
    }
}

// Call once per owner, in component order, after its last batch. The offset pushed here is both
// the end of this owner's samples and the start of the next one's.
void finish_owner(uint64_t accepted, uint32_t sample_budget, uint64_t tested, TurbidSamplingDebugResult& pool) {
    if (accepted != sample_budget)
        fail_candidate("Turbid boundary acceptance was too low for the checked candidate limit.");
    pool.candidates_tested.push_back(static_cast<uint32_t>(tested));  // tested <= candidate limit < 2^32
    pool.owner_offsets.push_back(pool.samples.size());
}

void finish_pool(TurbidSamplingDebugResult& pool, const TurbidSamplingDebugResult::PrivateExecutionIdentity& identity) {
    // The pool is checked as a whole before the identity is set, so a pool that fails validation
    // does not carry one from here.
    validate_turbid_sample_pool(turbid_sample_pool_view(pool));
    pool.identity = identity;
}

}  // namespace turbid_sampling_debug_detail

}  // namespace qaro::backend
