// Closed triangle boundary validation: a table of meshes with the message each
// must give, the per-owner and per-part wrapper, the broad phase's work counts,
// crowns with one fault each, the edge table's order and the adjacent-pair
// shortcut of the self-intersection test.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <unordered_map>

#include "turbid/turbid_boundary.hpp"
#include "turbid/turbid_boundary_broad_phase.hpp"
#include "turbid/turbid_boundary_edges.hpp"
#include "turbid/turbid_predicates.hpp"
#include "turbid/turbid_sampling.hpp"
#include "turbid_fixtures.hpp"
#include "turbid_meshes.hpp"

using namespace turbid_fixtures;
using namespace qaro::backend::turbid_sampling_debug_detail;
using turbid_meshes::Mesh;

namespace {

// Returned by the helpers below when validation throws nothing, so accepted and refused meshes can
// share one column of expected messages in the tables.
const char* kOk = "<ok>";
const char* kNesting = "Turbid connected shell orientation does not match outer/cavity nesting semantics";
const char* kIntersection =
    "Turbid closed triangle boundary has an intersection or overlap beyond the shared adjacent simplex";

// A request over `mesh` whose components carry the given transforms and orientations.
struct BoundaryRequest {
    // The request keeps its own components and mesh because the view below only refers to their
    // arrays; it must stay alive, with these vectors not resized, for as long as the view is used.
    std::vector<TurbidPlacedComponent> components;
    Mesh mesh;
    TurbidSamplingDebugRequest view;

    explicit BoundaryRequest(Mesh m, std::vector<TurbidPlacedComponent> c = {component(0)})
        : components(std::move(c)), mesh(std::move(m)) {
        // The pointers are taken from the members and only after the moves, since the parameters
        // no longer hold the data here. Coordinates and indices are flat lists of three, so both
        // counts are divided by 3.
        view.descriptor.components = {components.data(), components.size()};
        view.vertices = {mesh.vertices.data(), mesh.vertices.size() / 3};
        view.triangles = {mesh.triangles.data(), mesh.triangles.size() / 3};
    }
};

// Component 0 with the given closed orientation and a diagonal transform. With nothing off the
// diagonal, the sign of the determinant is the sign of the product of the three factors: {-1, 1,
// 1} mirrors and {1, 1, 0} flattens.
TurbidPlacedComponent oriented(int8_t orientation, std::initializer_list<float> diagonal = {1, 1, 1}) {
    TurbidPlacedComponent c = component(0);
    c.closed_orientation = orientation;
    int k = 0;
    // The step of 5 walks the diagonal of a matrix with four entries per row: elements 0, 5 and
    // 10.
    for (float d : diagonal) c.object_to_world[5 * k++] = d;
    return c;
}

// Runs the whole-mesh validation and turns its outcome into text. Only std::invalid_argument
// counts as a refusal; an exception of another type passes through and fails the test.
std::string boundary_message(Mesh mesh, std::vector<TurbidPlacedComponent> components = {component(0)}) {
    BoundaryRequest r(std::move(mesh), std::move(components));
    try {
        validate_closed_triangle_boundary(r.view);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return kOk;
}

// Replaces the index list and keeps the vertices, so a row can give indices that do not fit the
// vertex list or too few triangles.
Mesh with_triangles(Mesh m, std::vector<uint32_t> triangles) {
    m.triangles = std::move(triangles);
    return m;
}

// Puts the parts into a single vertex and triangle list without any part offsets, so the validator
// has to find the connected shells and their nesting by itself.
Mesh joined(std::initializer_list<Mesh> parts) {
    Mesh m;
    for (const Mesh& p : parts) m.append(p);
    return m;
}

}  // namespace

// Each row gives the whole mesh to the validator as one boundary and compares the exact text, so
// the table fixes which check refuses a mesh as well as the fact that it is refused.
TEST(TurbidClosedBoundary, MeshTable) {
    using namespace turbid_meshes;
    const Mesh tet = tetrahedron();
    Mesh bowtie = tet;  // a second tetrahedron standing on corner 3, sharing that vertex only
    {
        const Mesh second = tetrahedron(0, 0, 1);
        // The second tetrahedron's corner 0 is left out and its uses go to corner 3 of the first,
        // so the two share the vertex by index and not just by position. With base 4, its corners
        // 1, 2 and 3 become 4, 5 and 6.
        const uint32_t base = bowtie.vertex_count();
        bowtie.vertices.insert(bowtie.vertices.end(), second.vertices.begin() + 3, second.vertices.end());
        for (uint32_t i : second.triangles) bowtie.triangles.push_back(i == 0 ? 3 : base + i - 1);
    }
    Mesh non_manifold = tet;  // a third triangle on edge 0-1, then an invalid one
    non_manifold.vertices.insert(non_manifold.vertices.end(), {0.5f, -1, 0});
    // The last triangle repeats index 0 and names vertex 9 of a mesh with five vertices. The
    // expected message is still the non-manifold edge, so the triangles have to be judged in
    // order; a check of all indices up front would answer differently.
    non_manifold.triangles.insert(non_manifold.triangles.end(), {0, 1, 4, 0, 0, 9});
    Mesh flipped_face = cube();
    // Exchanging two corners reverses the winding of triangle 0 only. Its edges keep two uses
    // each, but both uses now run in the same direction.
    std::swap(flipped_face.triangles[1], flipped_face.triangles[2]);
    Mesh open = cube();
    // 33 indices are 11 triangles: the last one of the cube is gone, and its three edges are left
    // with one use each.
    open.triangles.resize(33);
    Mesh unused = tet;
    // A vertex that no triangle uses is accepted, so the checks may not assume that each vertex
    // has a fan of triangles around it.
    unused.vertices.insert(unused.vertices.end(), {5, 5, 5});
    Mesh non_finite = tet;
    // Element 4 is the y coordinate of vertex 1.
    non_finite.vertices[4] = std::numeric_limits<float>::infinity();
    Mesh degenerate = cube();
    // The indices of the flattened triangle stay distinct, so only a test on the positions can
    // find it.
    degenerate.vertices[3 * 7] = 0.5f, degenerate.vertices[3 * 7 + 1] = 0.0f;  // on the edge from 4 to 5

    struct Case {
        const char* name;
        Mesh mesh;
        // The placements are part of the row because the expected orientation depends on each
        // component's transform as well as on the winding.
        std::vector<TurbidPlacedComponent> components;
        const char* message;
    };
    // In the orientation rows, the sign of the winding times the sign of the determinant must
    // equal closed_orientation: an outward mesh (+1) under {-1, 1, 1} (-1) passes with -1. A zero
    // determinant is refused with +1. With several components one mismatch is enough: of the three
    // in "every component's transform counts", the first two agree and the third, unmirrored with
    // -1, does not. In the nesting rows the required winding alternates with depth: outer shell
    // outward, cavity inward, island outward again.
    const std::vector<Case> cases = {
        {"tetrahedron outward, +1", tet, {oriented(1)}, kOk},
        {"tetrahedron outward, -1", tet, {oriented(-1)}, kNesting},
        {"tetrahedron inward, -1", tet.flipped(), {oriented(-1)}, kOk},
        {"tetrahedron inward, +1", tet.flipped(), {oriented(1)}, kNesting},
        {"mirrored transform, -1", tet, {oriented(-1, {-1, 1, 1})}, kOk},
        {"mirrored transform, +1", tet, {oriented(1, {1, -1, 1})}, kNesting},
        {"zero-determinant transform", tet, {oriented(1, {1, 1, 0})}, kNesting},
        {"every component's transform counts", tet, {oriented(1), oriented(-1, {1, 1, -1}), oriented(-1)}, kNesting},
        {"two disjoint outward tetrahedra", joined({tet, tetrahedron(3, 0, 0)}), {oriented(1)}, kOk},
        {"cavity wound inward", joined({tetrahedron(0, 0, 0, 4), tetrahedron(0.5f, 0.5f, 0.5f).flipped()}),
         {oriented(1)}, kOk},
        {"cavity wound outward", joined({tetrahedron(0, 0, 0, 4), tetrahedron(0.5f, 0.5f, 0.5f)}), {oriented(1)},
         kNesting},
        {"island inside a cavity",
         joined({cube(0, 0, 0, 10), cube(1, 1, 1, 8).flipped(), cube(4, 4, 4, 1)}), {oriented(1)}, kOk},
        {"island inside a cavity wound inward",
         joined({cube(0, 0, 0, 10), cube(1, 1, 1, 8).flipped(), cube(4, 4, 4, 1).flipped()}), {oriented(1)}, kNesting},
        {"bow-tie vertex", bowtie, {oriented(1)}, "Turbid closed triangle boundary has a bow-tie/non-manifold vertex"},
        {"non-manifold edge before a later invalid index", non_manifold, {oriented(1)},
         "Turbid closed triangle boundary has a non-manifold edge"},
        {"open", open, {oriented(1)}, "Turbid closed triangle boundary is open"},
        {"flipped face", flipped_face, {oriented(1)}, "Turbid closed triangle boundary has inconsistent orientation"},
        {"interpenetrating tetrahedra", joined({tet, tetrahedron(0.2f, 0.2f, 0.2f)}), {oriented(1)}, kIntersection},
        {"repeated index", with_triangles(tet, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 2}), {oriented(1)},
         "Turbid closed triangle boundary has invalid indices"},
        {"index past the vertices", with_triangles(tet, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 4}), {oriented(1)},
         "Turbid closed triangle boundary has invalid indices"},
        {"unused vertex", unused, {oriented(1)}, kOk},
        {"three triangles", with_triangles(tet, {0, 2, 1, 0, 1, 3, 0, 3, 2}), {oriented(1)},
         "Turbid closed triangle boundary is missing geometry"},
        {"three vertices", Mesh{{0, 0, 0, 1, 0, 0, 0, 1, 0}, tet.triangles}, {oriented(1)},
         "Turbid closed triangle boundary is missing geometry"},
        {"non-finite vertex", non_finite, {oriented(1)},
         "Turbid closed triangle boundary contains non-finite vertices"},
        {"degenerate triangle", degenerate, {oriented(1)},
         "Turbid closed triangle boundary contains a degenerate triangle"},
        {"closed latitude-longitude sphere", turbid_meshes::uv_sphere(12, 16), {oriented(1)}, kOk},
        {"closed icosphere of 5120 triangles", turbid_meshes::icosphere(4), {oriented(1)}, kOk},
    };
    // The left side is a std::string, so the text is compared and not the address of the literal.
    for (const Case& c : cases) EXPECT_EQ(boundary_message(c.mesh, c.components), c.message) << c.name;
}

TEST(TurbidClosedBoundary, MissingArrays) {
    BoundaryRequest r(turbid_meshes::tetrahedron());
    // Only the pointer is cleared and the count stays, so a check of the count alone would go on
    // to read through null.
    r.view.triangles.data = nullptr;
    EXPECT_EQ(message_of([&] { validate_closed_triangle_boundary(r.view); }),
              "Turbid closed triangle boundary is missing geometry");
}

// Bounds the work of the broad phase from both sides: too few candidates would mean missed
// contacts, too many that the sweep hardly prunes.
TEST(TurbidClosedBoundary, SweepVisitsFarFewerPairsThanAll) {
    // A closed sphere of 3744 triangles.
    BoundaryRequest r(turbid_meshes::uv_sphere(40, 48));
    TurbidBoundaryValidationStats stats;
    validate_closed_triangle_boundary(r.view, &stats);
    const uint64_t t = r.mesh.triangle_count();
    EXPECT_EQ(t, 3744u);
    // The statistic is the number of all unordered pairs, 3744 * 3743 / 2 = 7,006,896, and not the
    // number of pairs tested.
    EXPECT_EQ(stats.triangle_pairs, t * (t - 1) / 2);
    // A closed mesh of t triangles has 3t / 2 edges, here 5616, and the two triangles at each edge
    // touch, so the count must exceed t.
    EXPECT_GT(stats.candidate_pairs, t);  // every triangle meets its neighbours
    // The limits are 37,440 candidates from this line, about 70,000 from the next and about
    // 700,000 operations from the one after. The first grows linearly with the mesh, the others
    // are shares of the quadratic total.
    EXPECT_LT(stats.candidate_pairs, 10 * t);
    EXPECT_LT(stats.candidate_pairs, stats.triangle_pairs / 100);
    EXPECT_LT(stats.broad_phase_operations, stats.triangle_pairs / 10);
    EXPECT_LE(stats.candidate_pairs, stats.broad_phase_operations);
}

namespace {

// An owner request over several boundaries with per-owner (and optional
// per-part) offset tables.
struct OwnerRequest {
    std::vector<TurbidPlacedComponent> components;
    Mesh mesh;
    // Running offsets with a leading 0: entry o is where range o starts and entry o + 1 where it
    // ends. Two owners with two and one tetrahedra give cvo = 0, 8, 12, pvo = 0, 4, 8, 12 and cpo
    // = 0, 2, 3.
    std::vector<uint64_t> cvo{0}, cto{0}, cpo{0}, pvo{0}, pto{0};
    TurbidSamplingDebugRequest view;

    // `owners` lists, per owner, its parts.
    explicit OwnerRequest(const std::vector<std::vector<Mesh>>& owners, bool with_parts) {
        for (size_t o = 0; o < owners.size(); ++o) {
            components.push_back(component(o));
            for (const Mesh& part : owners[o]) {
                mesh.append(part);
                pvo.push_back(mesh.vertex_count());
                pto.push_back(mesh.triangle_count());
            }
            cvo.push_back(mesh.vertex_count());
            cto.push_back(mesh.triangle_count());
            // pvo holds one entry more than there are parts so far, so its size minus 1 is the end
            // of this owner's range of parts.
            cpo.push_back(pvo.size() - 1);
        }
        // The views are taken after the loop, because each append or push_back above may move the
        // arrays they point to.
        view.descriptor.components = {components.data(), components.size()};
        view.vertices = {mesh.vertices.data(), mesh.vertex_count()};
        view.triangles = {mesh.triangles.data(), mesh.triangle_count()};
        view.component_vertex_offsets = {cvo.data(), cvo.size()};
        view.component_triangle_offsets = {cto.data(), cto.size()};
        // The part tables are filled in either case but only attached on request; without them an
        // owner's whole range is treated as one boundary.
        if (with_parts) {
            view.component_part_offsets = {cpo.data(), cpo.size()};
            view.part_vertex_offsets = {pvo.data(), pvo.size()};
            view.part_triangle_offsets = {pto.data(), pto.size()};
        }
    }

    // With per_owner the check covers the owner's own range of the arrays; without it, the mesh as
    // a whole. The refusal comes back as text, as in boundary_message.
    std::string validate(uint64_t owner, bool per_owner = true) const {
        try {
            validate_owner_closed_triangle_boundary(view, owner, per_owner);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return kOk;
    }
};

}  // namespace

TEST(TurbidClosedBoundary, OwnersAndParts) {
    using namespace turbid_meshes;
    struct Case {
        const char* name;
        std::vector<std::vector<Mesh>> owners;
        bool with_parts;
        uint64_t owner;
        const char* message;
    };
    // In the first row the two owners cross in space, but owner 1 is checked alone and passes.
    // Parts of one owner are checked against each other: crossing parts are refused, and so is an
    // outward part inside another, even though their surfaces do not meet. A cavity is accepted
    // when it belongs to the same part as its outer shell.
    const std::vector<Case> cases = {
        {"owner alone", {{tetrahedron()}, {tetrahedron(0.2f, 0.2f, 0.2f)}}, false, 1, kOk},
        {"parts apart", {{tetrahedron(), tetrahedron(3, 0, 0)}}, true, 0, kOk},
        {"parts crossing", {{tetrahedron(), tetrahedron(0.2f, 0.2f, 0.2f)}}, true, 0, kIntersection},
        {"part inside another part", {{cube(0, 0, 0, 4), cube(1, 1, 1, 1)}}, true, 0, kNesting},
        {"boxes overlap, parts apart", {{tetrahedron(0, 0, 0, 2), tetrahedron(1.2f, 1.2f, 1.2f, -1).flipped()}}, true, 0,
         kOk},
        {"cavity kept with its outer shell", {{joined({cube(0, 0, 0, 4), cube(1, 1, 1, 1).flipped()})}}, true, 0, kOk},
        {"a part of three triangles", {{with_triangles(tetrahedron(), {0, 2, 1, 0, 1, 3, 0, 3, 2})}}, true, 0,
         "Turbid closed triangle boundary is missing geometry"},
    };
    for (const Case& c : cases) {
        const OwnerRequest r(c.owners, c.with_parts);
        EXPECT_EQ(r.validate(c.owner), c.message) << c.name;
    }

    // A triangle of owner 0 that uses a vertex of owner 1.
    OwnerRequest crossing({{tetrahedron()}, {tetrahedron(3, 0, 0)}}, false);
    // Element 5 is the last corner of triangle 1, which belongs to owner 0. That owner has
    // vertices 0 to 3, so index 4 is the first vertex of owner 1. The write is in place and the
    // view sees it without being rebuilt.
    crossing.mesh.triangles[5] = 4;
    EXPECT_EQ(crossing.validate(0), "Turbid part triangle references another geometry range");
    // Only the triangles in owner 1's range are read, so the bad index in owner 0's range does not
    // affect it.
    EXPECT_EQ(crossing.validate(1), kOk);

    // Without per-owner ranges the whole mesh is checked once, while preparing
    // owner 0, against every component's transform and orientation.
    OwnerRequest whole({{tetrahedron()}, {tetrahedron(3, 0, 0)}}, false);
    // The mismatch is put on owner 1's component, yet it is owner 0's call that must report it.
    whole.components[1].closed_orientation = -1;
    EXPECT_EQ(whole.validate(1, false), kOk);
    EXPECT_EQ(whole.validate(0, false), kNesting);
}

namespace {
using turbid_meshes::Mesh;

// The triangles after t move down by one index. A caller that changes another triangle afterwards
// must count in the shortened list.
Mesh without_triangle(Mesh m, uint32_t t) {
    m.triangles.erase(m.triangles.begin() + 3 * t, m.triangles.begin() + 3 * t + 3);
    return m;
}

// Reverses one winding. The number of uses of each edge stays the same, so the mesh is still
// closed and only the directions disagree.
Mesh with_flipped_triangle(Mesh m, uint32_t t) {
    std::swap(m.triangles[3 * t + 1], m.triangles[3 * t + 2]);
    return m;
}

// The crown with vertex `v` moved to `scale` times its position.
Mesh with_moved_vertex(Mesh m, uint32_t v, float scale) {
    // A negative scale carries the vertex through the origin to the opposite side and drags its
    // triangles across the rest of the surface. The indices do not change, so the edge and vertex
    // checks still pass.
    for (int k = 0; k < 3; ++k) m.vertices[3 * v + k] *= scale;
    return m;
}

// A small tetrahedron outside the crown that shares only the crown's vertex 0.
Mesh with_tetrahedron_on_vertex(Mesh m) {
    // The vertex count is read before the new corners are added, so base is the index of the first
    // of them.
    const uint32_t base = m.vertex_count();
    const float p[3] = {m.vertices[0], m.vertices[1], m.vertices[2]};
    // New corner k is the crown's vertex 0 scaled by 1.1 and then moved by 0.1 along axis k.
    for (int k = 0; k < 3; ++k)
        for (int a = 0; a < 3; ++a) m.vertices.push_back(p[a] * 1.1f + (a == k ? 0.1f : 0.0f));
    const uint32_t corner[4] = {0, base, base + 1, base + 2};
    // Corner 0 of the small tetrahedron is the crown's own vertex 0 by index. Each edge still has
    // two uses, but the triangles around that vertex now form two separate fans.
    for (uint32_t i : turbid_meshes::tetrahedron().triangles) m.triangles.push_back(corner[i]);
    return m;
}

// A third triangle on the first edge of triangle 0, out to a vertex of its own.
Mesh with_third_triangle_on_an_edge(Mesh m) {
    const uint32_t a = m.triangles[0], b = m.triangles[1], apex = m.vertex_count();
    for (int k = 0; k < 3; ++k) m.vertices.push_back(3.0f * m.vertices[3 * a + k]);
    // The triangle is appended last, so the first edge of triangle 0 already has its two regular
    // uses when this third one is met.
    m.triangles.insert(m.triangles.end(), {a, b, apex});
    return m;
}

// The first message of a request over `m` as one owner with its own offsets,
// and of the whole mesh validated as one boundary (with statistics).
struct CrownMessages {
    std::string owner, whole;
    // True when the call left all three counters at the values they had before it.
    bool stats_untouched;
};

CrownMessages crown_messages(const Mesh& m) {
    CrownMessages out{kOk, kOk, true};
    // The mesh is given as a domain of its own and goes through prepare_request, so the message
    // comes by way of the full preparation and not from a direct call of the boundary check.
    OwnedTurbidDomain d = mesh_domain(m, 16);
    try {
        prepare_request(d.view);
    } catch (const std::invalid_argument& e) {
        out.owner = e.what();
    }
    BoundaryRequest whole(m);
    // None of the crown meshes can produce 7 triangle pairs, since 320 triangles already have
    // 51,040. Finding the 7s again therefore proves that nothing was written.
    const TurbidBoundaryValidationStats sentinel{7, 7, 7};
    // Declared outside the try block so that the counters can be read after a refusal as well.
    TurbidBoundaryValidationStats stats = sentinel;
    try {
        validate_closed_triangle_boundary(whole.view, &stats);
    } catch (const std::invalid_argument& e) {
        out.whole = e.what();
    }
    out.stats_untouched = stats.triangle_pairs == sentinel.triangle_pairs &&
                          stats.broad_phase_operations == sentinel.broad_phase_operations &&
                          stats.candidate_pairs == sentinel.candidate_pairs;
    return out;
}

}  // namespace

// Crowns of 320 and 20,480 triangles with one fault each: every request is
// refused with the message a check of one triangle, edge, vertex and pair after
// another gives (the edges in the order of their hash table), and statistics
// are left alone by the faults found before the self-intersection test.
TEST(TurbidClosedBoundary, CrownFaultTable) {
    const char* open = "Turbid closed triangle boundary is open";
    const char* inconsistent = "Turbid closed triangle boundary has inconsistent orientation";
    // Each level splits a triangle into four: 20 * 4^2 = 320 and 20 * 4^5 = 20,480.
    for (int level : {2, 5}) {
        const Mesh crown = turbid_meshes::icosphere(level, 2.0f);
        const uint32_t t = crown.triangle_count(), v = crown.vertex_count();
        Mesh non_finite = crown;
        non_finite.vertices[3 * (v / 2) + 1] = std::nanf("");
        Mesh bad_index = crown;
        // The valid indices end at v - 1, so v is the first one past the vertices.
        bad_index.triangles[3 * (t / 2) + 1] = v;
        Mesh degenerate = crown;  // the second corner of triangle t / 2 moved onto its first
        // Only the position is copied and the two indices stay different, so the triangle passes
        // the index check and is found by its missing area.
        for (int k = 0; k < 3; ++k)
            degenerate.vertices[3 * crown.triangles[3 * (t / 2) + 1] + k] =
                crown.vertices[3 * crown.triangles[3 * (t / 2)] + k];
        // Open and inconsistently oriented at once: the edge the table lists first decides.
        const Mesh open_first = with_flipped_triangle(without_triangle(crown, 0), 2);
        // Triangle 0 has been removed before the flip, so index t / 4 - 1 is triangle t / 4 of the
        // crown, and index 2 in the mesh above is its triangle 3. Which fault comes first depends
        // on the order of the edge table; a change to the hash or to the number of buckets can
        // swap these two expectations.
        const Mesh inconsistent_first = with_flipped_triangle(without_triangle(crown, 0), t / 4 - 1);
        struct Case {
            const char* name;
            Mesh mesh;
            const char* owner;  // with per-owner offsets
            const char* whole;  // the whole mesh as one boundary
            // Whether the statistics are written, which happens once the self-intersection test is
            // reached.
            bool stats_set;
        };
        // The two routes differ in one row only: a bad index is a foreign range for an owner with
        // offsets and an invalid index for the whole mesh. Statistics are set for the closed
        // crown, the self-intersection and the crown wound inward, so nesting is judged after the
        // pairs have been counted.
        const std::vector<Case> cases = {
            {"closed", crown, kOk, kOk, true},
            {"open", without_triangle(crown, t / 2), open, open, false},
            {"non-manifold edge", with_third_triangle_on_an_edge(crown),
             "Turbid closed triangle boundary has a non-manifold edge",
             "Turbid closed triangle boundary has a non-manifold edge", false},
            {"inconsistent orientation", with_flipped_triangle(crown, t / 3), inconsistent, inconsistent, false},
            {"bow-tie vertex", with_tetrahedron_on_vertex(crown),
             "Turbid closed triangle boundary has a bow-tie/non-manifold vertex",
             "Turbid closed triangle boundary has a bow-tie/non-manifold vertex", false},
            {"degenerate triangle", degenerate, "Turbid closed triangle boundary contains a degenerate triangle",
             "Turbid closed triangle boundary contains a degenerate triangle", false},
            {"self-intersection", with_moved_vertex(crown, v / 3, -1.3f), kIntersection, kIntersection, true},
            {"non-finite vertex", non_finite, "Turbid closed triangle boundary contains non-finite vertices",
             "Turbid closed triangle boundary contains non-finite vertices", false},
            {"bad index", bad_index, "Turbid part triangle references another geometry range",
             "Turbid closed triangle boundary has invalid indices", false},
            {"open and inconsistent, open edge first", open_first, open, open, false},
            {"open and inconsistent, inconsistent edge first", inconsistent_first, inconsistent, inconsistent, false},
            {"wound inward", crown.flipped(), kNesting, kNesting, true},
        };
        for (const Case& c : cases) {
            const CrownMessages m = crown_messages(c.mesh);
            const std::string name = std::string(c.name) + ", " + std::to_string(t) + " triangles";
            EXPECT_EQ(m.owner, c.owner) << name;
            EXPECT_EQ(m.whole, c.whole) << name;
            EXPECT_EQ(m.stats_untouched, !c.stats_set) << name;
        }
    }
}

namespace {

using F3 = qaro::turbid::sampling_detail::TurbidSamplingFloat3;

// The entries of the edge table as the hash map it is defined as holds them,
// listed in the map's iteration order.
struct MapEdges {
    // The keys are dropped; the comparison needs only the uses and the order in which the map
    // lists them.
    std::vector<EdgeUse> entries;
};

MapEdges map_edges(const Mesh& m) {
    std::unordered_map<EdgeKey, EdgeUse, EdgeHash> table;
    // The iteration order depends on the number of buckets, which reserve derives from the load
    // factor, so this has to be set first. 3t entries are an upper bound, as edges are shared, so
    // no rehash changes the order during the inserts.
    table.max_load_factor(1.0f);
    table.reserve(3 * m.triangle_count());
    for (uint64_t t = 0; t < m.triangle_count(); ++t)
        for (int k = 0; k < 3; ++k) {
            const uint32_t from = m.triangles[3 * t + k], to = m.triangles[3 * t + (k + 1) % 3];
            // The smaller index comes first in the key, so 2 to 5 and 5 to 2 reach the same entry.
            // A new entry starts at zero.
            EdgeUse& use = table[from < to ? EdgeKey{from, to} : EdgeKey{to, from}];
            // There is room for two triangles; further uses are only counted.
            if (use.count < 2) use.triangles[use.count] = t;
            // Neighbours with matching winding run along their edge in opposite directions and sum
            // to 0; two uses in the same direction give 2 or -2.
            use.orientation += from < to ? 1 : -1;
            ++use.count;
        }
    MapEdges out;
    for (const auto& [key, use] : table) out.entries.push_back(use);
    return out;
}

}  // namespace

// The flat edge table gives the hash map's order: the same first open or
// inconsistently oriented edge, and every triangle's neighbours in the order
// the map lists the edges between them.
TEST(TurbidClosedBoundary, EdgeTableFollowsTheHashMapOrder) {
    std::mt19937 rng(5);
    for (int level : {1, 2, 4})
        for (int trial = 0; trial < 12; ++trial) {
            Mesh m = turbid_meshes::icosphere(level, 2.0f);
            // Trials 0, 4 and 8 of each level stay intact, so the comparison of neighbours below
            // always has meshes to work on. The others get one to three random faults.
            for (int fault = 0; fault < trial % 4; ++fault) {
                const uint32_t t = rng() % m.triangle_count();
                m = rng() % 2 ? with_flipped_triangle(m, t) : without_triangle(m, t);
            }
            const BoundaryView view{m.vertices.data(), m.triangles.data(), m.vertex_count(), m.triangle_count(), 0};
            BoundaryEdges edges(view, view.triangle_count);
            // Flipping or removing triangles cannot add a use to an edge, so none can have three
            // here.
            ASSERT_FALSE(edges.has_third_use());
            edges.order_as_table();
            const MapEdges map = map_edges(m);
            const char* expected = nullptr;
            for (const EdgeUse& use : map.entries) {
                // The count is tested first because an edge with a single use also has a nonzero
                // orientation sum and would otherwise be called inconsistent.
                if (use.count != 2) expected = "Turbid closed triangle boundary is open";
                else if (use.orientation != 0) expected = "Turbid closed triangle boundary has inconsistent orientation";
                if (expected) break;
            }
            const char* message = edges.first_open_or_inconsistent_edge();
            // A null message means no such edge. Both sides become strings so that the text is
            // compared and null is never passed on.
            EXPECT_EQ(std::string(message ? message : kOk), std::string(expected ? expected : kOk))
                << "level " << level << ", trial " << trial;
            // At an open edge the second triangle slot holds no neighbour, so the lists below only
            // make sense for an intact mesh.
            if (expected) continue;
            std::vector<std::vector<uint64_t>> adjacent(m.triangle_count());
            for (const EdgeUse& use : map.entries) {
                // Walking the entries in map order gives each triangle its three neighbours in
                // that same order, and the vector comparison below checks the order too.
                adjacent[use.triangles[0]].push_back(use.triangles[1]);
                adjacent[use.triangles[1]].push_back(use.triangles[0]);
            }
            for (uint64_t t = 0; t < m.triangle_count(); ++t) {
                const std::array<uint64_t, 3> mine = edges.adjacent_in_table_order(t);
                ASSERT_EQ(std::vector<uint64_t>(mine.begin(), mine.end()), adjacent[t]) << "triangle " << t;
            }
        }
}

// Whenever the shortcut for triangles sharing a corner or an edge settles a
// pair, the exact predicate finds no contact beyond the shared simplex, in
// either order; and it settles the neighbours of a fine crown.
TEST(TurbidClosedBoundary, AdjacentPairShortcutAgreesWithThePredicate) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const auto random_point = [&](double scale) { return std::array<double, 3>{scale * unit(rng), scale * unit(rng), scale * unit(rng)}; };
    uint64_t settled = 0, pairs = 0;
    for (int trial = 0; trial < 200000; ++trial) {
        // Sizes run from 0.001 to 1000, evenly spread in the exponent.
        const double scale = std::pow(10.0, 3.0 * unit(rng));
        // In two of three trials the last factor is 0 and the origin is zero. In the others it
        // lies at up to 1 to 10,000 times the triangle's size per axis, where rounding to float
        // costs the corners much of their relative precision.
        const std::array<double, 3> origin = random_point(scale * std::pow(10.0, 2.0 + 2.0 * unit(rng)) * (trial % 3 == 0));
        // a = (s, a1, a2); b shares s, or s and a1, and its other corners lie
        // near a's plane, folded over it or anywhere.
        std::array<double, 3> s = origin, a1 = random_point(scale), a2 = random_point(scale);
        for (int k = 0; k < 3; ++k) a1[k] += origin[k], a2[k] += origin[k];
        const bool edge = trial % 2 == 0;
        std::array<double, 3> b1 = edge ? a1 : random_point(scale), b2 = random_point(scale);
        // With a shared edge b1 is a copy of a1, which has already been moved by the origin;
        // adding it again would break the sharing.
        if (!edge)
            for (int k = 0; k < 3; ++k) b1[k] += origin[k];
        for (int k = 0; k < 3; ++k) b2[k] += origin[k];
        if (trial % 5 == 1) {  // b2 pushed towards a's plane
            const double mix = std::pow(10.0, -8.0 * std::fabs(unit(rng)));
            // Pulls b2 towards the midpoint of a1 and a2, which lies on triangle a itself. The
            // remaining share of the distance runs from 1 down to 1e-8, giving pairs that are
            // almost coplanar.
            for (int k = 0; k < 3; ++k) b2[k] = (a1[k] + a2[k]) / 2.0 + mix * (b2[k] - (a1[k] + a2[k]) / 2.0);
        }
        const auto to_f3 = [](const std::array<double, 3>& p) {
            return F3{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
        };
        // Corners in a random rotation of each winding, the shared ones marked by position.
        const int ra = rng() % 3, rb = rng() % 3;
        const F3 a_in[3] = {to_f3(s), to_f3(a1), to_f3(a2)};
        const F3 b_in[3] = {to_f3(s), to_f3(b1), to_f3(b2)};
        F3 a[3], b[3];
        unsigned shared_a = 0, shared_b = 0;
        for (int k = 0; k < 3; ++k) {
            a[k] = a_in[(k + ra) % 3];
            b[k] = b_in[(k + rb) % 3];
            // Bit k is set when corner k of the rotated triangle is s or, with a shared edge, a1.
            // With ra = 1 the order is a1, a2, s, so a shared edge gives bits 0 and 2, mask 5.
            if ((k + ra) % 3 == 0 || (edge && (k + ra) % 3 == 1)) shared_a |= 1u << k;
            if ((k + rb) % 3 == 0 || (edge && (k + rb) % 3 == 1)) shared_b |= 1u << k;
        }
        // The squared length of the cross product of two edges, which is four times the squared
        // area, computed in double from the float corners.
        const auto cross2 = [](const F3* t) {
            const double e1[3] = {double{t[1].x} - t[0].x, double{t[1].y} - t[0].y, double{t[1].z} - t[0].z};
            const double e2[3] = {double{t[2].x} - t[0].x, double{t[2].y} - t[0].y, double{t[2].z} - t[0].z};
            const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
            return n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
        };
        if (cross2(a) <= 1e-20 || cross2(b) <= 1e-20) continue;  // degenerate triangles never reach the test
        ++pairs;
        // The shortcut may decline a pair without being wrong; only the pairs it settles are held
        // against the exact predicate.
        if (!adjacent_pair_stays_apart(a, shared_a, b, shared_b)) continue;
        ++settled;
        // Collects the corners named by the mask and returns how many there are. The output has
        // two slots, so the mask may name one corner or an edge but not all three.
        const auto shared_of = [](const F3* first, unsigned mask, F3 out[2]) {
            unsigned n = 0;
            for (int k = 0; k < 3; ++k)
                if ((mask >> k) & 1u) out[n++] = first[k];
            return n;
        };
        F3 shared[2];
        const unsigned n_ab = shared_of(a, shared_a, shared);
        ASSERT_FALSE(triangle_intersection_exceeds_shared_simplex(a, b, shared, n_ab)) << "trial " << trial;
        const unsigned n_ba = shared_of(b, shared_b, shared);
        ASSERT_FALSE(triangle_intersection_exceeds_shared_simplex(b, a, shared, n_ba)) << "trial " << trial;
    }
    // A shortcut that declined everything would pass the loop above, so it must settle more than a
    // tenth of the usable pairs.
    EXPECT_GT(settled, pairs / 10);
    // The neighbours of a fine crown are settled, not sent to the predicate.
    const Mesh crown = turbid_meshes::icosphere(5, 2.0f);
    uint64_t crown_pairs = 0, crown_settled = 0;
    // The first 1999 triangles against all later ones, about 39 million pairs; the full crown
    // would need over 200 million.
    for (uint64_t t = 0; t + 1 < 2000; ++t)
        for (uint64_t u = t + 1; u < crown.triangle_count(); ++u) {
            unsigned shared_t = 0, shared_u = 0;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    if (crown.triangles[3 * t + i] == crown.triangles[3 * u + j]) shared_t |= 1u << i, shared_u |= 1u << j;
            // Sharing is decided by vertex index, and pairs without a common vertex are not the
            // shortcut's concern.
            if (shared_t == 0) continue;
            F3 ct[3], cu[3];
            for (int k = 0; k < 3; ++k) {
                ct[k] = F3{crown.vertices[3 * crown.triangles[3 * t + k]], crown.vertices[3 * crown.triangles[3 * t + k] + 1],
                           crown.vertices[3 * crown.triangles[3 * t + k] + 2]};
                cu[k] = F3{crown.vertices[3 * crown.triangles[3 * u + k]], crown.vertices[3 * crown.triangles[3 * u + k] + 1],
                           crown.vertices[3 * crown.triangles[3 * u + k] + 2]};
            }
            ++crown_pairs;
            crown_settled += adjacent_pair_stays_apart(ct, shared_t, cu, shared_u);
        }
    // Where six triangles meet at each corner, a triangle touches 3 * 5 - 3 = 12 others. Counting
    // each pair once leaves at least about half of 1999 * 12, roughly 12,000.
    EXPECT_GT(crown_pairs, 10000u);
    EXPECT_EQ(crown_settled, crown_pairs);
}
