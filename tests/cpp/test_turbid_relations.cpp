// Scene relations: validation with its tolerances, the digest and revision rule
// of installation, synthesis from the residents and the coverage proof.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "turbid/turbid_relations_install.hpp"
#include "turbid_fixtures.hpp"
#include "turbid_meshes.hpp"

using namespace turbid_fixtures;

namespace {

// Builds small scene relation records in memory, changes one aspect at a time, and compares the
// exact exception text or the resulting state with what is expected. The helpers turn meshes into
// a consistent record of owners and parts over one shared vertex and triangle array, the starting
// point of most changes. Later tests put such a record, or resident domains, into a
// TurbidDomainStorage and watch installation, synthesis and coverage work on its relations. Since
// messages are compared whole, an edited record must still pass whatever is checked before the
// rule under test.
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
const char* kOk = "<ok>";

// One owner per mesh, each with one part holding the mesh; exact bounds and volumes.
TurbidSceneRelations relations_of(const std::vector<turbid_meshes::Mesh>& meshes) {
    TurbidSceneRelations r;
    for (size_t k = 0; k < meshes.size(); ++k) {
        const turbid_meshes::Mesh& m = meshes[k];
        // Mesh 1 becomes owner 2 with medium 501 under domain key 42, and below it gets part 12
        // and backend instance 1. The tests rely on these numbers.
        r.owners.push_back({k + 1, 100 + k, k + 1, 500 + k, 42});
        TurbidScenePart p;
        p.part_id = 11 + k;
        p.owner_id = k + 1;
        p.medium_id = 500 + k;
        p.domain_key = 42;
        p.backend_instance_id = static_cast<int32_t>(k);
        // Offsets count vertices and triangles, not array entries, and are taken before this mesh
        // is appended. For a second tetrahedron the array already holds 12 floats, so its vertex
        // offset is 4.
        p.vertex_offset = r.vertices.size() / 3;
        p.vertex_count = m.vertex_count();
        p.triangle_offset = r.triangles.size() / 3;
        p.triangle_count = m.triangle_count();
        for (int axis = 0; axis < 3; ++axis) {
            p.bounds_min[axis] = std::numeric_limits<float>::infinity();
            p.bounds_max[axis] = -std::numeric_limits<float>::infinity();
        }
        for (size_t i = 0; i < m.vertices.size(); ++i) {
            p.bounds_min[i % 3] = std::min(p.bounds_min[i % 3], m.vertices[i]);
            p.bounds_max[i % 3] = std::max(p.bounds_max[i % 3], m.vertices[i]);
        }
        // Triangle indices are absolute in the shared array: index 0 of a second tetrahedron
        // becomes 4. Without the base, later parts would point at the first part's vertices.
        const uint32_t base = static_cast<uint32_t>(p.vertex_offset);
        r.vertices.insert(r.vertices.end(), m.vertices.begin(), m.vertices.end());
        for (uint32_t i : m.triangles) r.triangles.push_back(base + i);
        // The function returns six times the signed volume, 1.0 for a tetrahedron of volume 1/6,
        // hence the division. fabs keeps the stated volume positive for an inward winding. The
        // call reads from r, so the mesh has to be appended first.
        p.volume = std::fabs(turbid_relation_signed_volume(r, p.vertex_offset, p.triangle_offset, p.triangle_count)) / 6;
        r.parts.push_back(p);
    }
    return r;
}

// The second tetrahedron is moved by 3 along x, clear of the first, which spans 0 to 1. Together
// they give 8 vertices and 8 triangles, 4 and 4 per part.
TurbidSceneRelations two_tetrahedra() {
    return relations_of({turbid_meshes::tetrahedron(), turbid_meshes::tetrahedron(3, 0, 0)});
}

// Only std::invalid_argument becomes a message; another exception type escapes and fails the
// calling test, so it cannot pass for a refusal.
std::string validation_message(const TurbidSceneRelations& r) {
    try {
        validate_turbid_scene_relations(r);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return kOk;
}

}  // namespace

TEST(TurbidSceneRelations, ValidationTable) {
    using R = TurbidSceneRelations;
    struct Case {
        const char* name;
        std::function<void(R&)> change;
        const char* message;
    };
    // In the range rows, part 1 has 4 vertices, so offset 5 would end at 9 of 8. Triangle offset
    // 2^64 - 3 plus 4 wraps round to 1, which a plain comparison of the end with the size would
    // accept. The tolerances are bracketed by neighbouring rows: a bound may be off by one float
    // step but not by 0.001, a volume by a factor of 1 + 4e-15 but not 1.001.
    const std::vector<Case> cases = {
        {"two tetrahedra", [](R&) {}, kOk},
        {"a new record", [](R& r) { r = R{}; }, kOk},
        {"every triangle reversed",
         [](R& r) {
             // Swapping two corners flips the winding. With every face flipped the surface stays
             // consistent and its signed volume turns negative, while the stated volume stays
             // positive, so validation has to compare magnitudes.
             for (size_t t = 0; t < r.triangles.size(); t += 3) std::swap(r.triangles[t + 1], r.triangles[t + 2]);
         },
         kOk},
        {"contract 2", [](R& r) { r.contract_revision = 2; }, "incompatible Turbid scene relation contract revision"},
        {"revision 0", [](R& r) { r.relation_revision = 0; }, "Turbid scene relation revision must be non-zero"},
        {"ragged vertices", [](R& r) { r.vertices.push_back(0); }, "Turbid scene part geometry shape mismatch"},
        {"owner key 0", [](R& r) { r.owners[1].domain_key = 0; }, "Turbid scene owner stable identifier is reserved"},
        {"owner instance all ones", [](R& r) { r.owners[0].instance_id = kNone; },
         "Turbid scene owner stable identifier is reserved"},
        {"owners share a medium", [](R& r) { r.owners[1].medium_id = 500; },
         "duplicate Turbid scene owner or medium identifier"},
        {"part medium differs from its owner's", [](R& r) { r.parts[0].medium_id = 501; },
         "invalid Turbid scene part ownership or identity"},
        {"part without backend instance", [](R& r) { r.parts[1].backend_instance_id = -1; },
         "invalid Turbid scene part ownership or identity"},
        {"part of an unknown owner", [](R& r) { r.parts[1].owner_id = 9; },
         "invalid Turbid scene part ownership or identity"},
        {"parts share an id", [](R& r) { r.parts[1].part_id = 11; }, "invalid Turbid scene part ownership or identity"},
        {"parts share backend instance 3",
         [](R& r) { r.parts[0].backend_instance_id = r.parts[1].backend_instance_id = 3; },
         "duplicate Turbid scene part backend instance identity"},
        {"alias without shift", [](R& r) { r.parts[0].alias_medium_id = 900; },
         "Turbid scene part alias/shift structure is inconsistent"},
        {"shift without alias", [](R& r) { r.parts[0].shift[1] = 1.0f; },
         "Turbid scene part alias/shift structure is inconsistent"},
        {"alias names an owner medium",
         [](R& r) {
             // 501 is the second owner's medium. The shift set next makes alias and shift agree,
             // so the record is refused for the identity alone.
             r.parts[0].alias_medium_id = 501;
             r.parts[0].shift[0] = 1;
         },
         "invalid or duplicate Turbid periodic alias identity"},
        {"alias used twice",
         [](R& r) {
             r.parts[0].alias_medium_id = r.parts[1].alias_medium_id = 900;
             r.parts[0].shift[0] = r.parts[1].shift[0] = 1;
         },
         "invalid or duplicate Turbid periodic alias identity"},
        {"flat bounds", [](R& r) { r.parts[0].bounds_max[1] = r.parts[0].bounds_min[1]; },
         "invalid Turbid scene part bounds or shift"},
        {"NaN shift", [](R& r) { r.parts[0].shift[2] = std::nanf(""); }, "invalid Turbid scene part bounds or shift"},
        {"volume 0", [](R& r) { r.parts[1].volume = 0.0; }, "Turbid scene part volume must be positive"},
        {"three triangles", [](R& r) { r.parts[0].triangle_count = 3; }, "Turbid scene part geometry range is invalid"},
        {"range past the vertices", [](R& r) { r.parts[1].vertex_offset = 5; },
         "Turbid scene part geometry range is invalid"},
        {"range overflowing 64 bits", [](R& r) { r.parts[1].triangle_offset = kNone - 2; },
         "Turbid scene part geometry range is invalid"},
        {"triangle into the neighbour's range", [](R& r) { r.triangles[2] = 4; },
         "Turbid scene part triangle crosses a geometry range"},
        {"NaN vertex no triangle uses",
         [](R& r) {
             r.vertices.insert(r.vertices.begin() + 12, {std::nanf(""), 0, 0});
             // The vertex inserted at index 4 pushes the second part's vertices up by one. Its
             // indices follow so that they keep naming the same points.
             for (uint32_t& i : r.triangles) i += i >= 4 ? 1 : 0;
             // The first part now claims the NaN vertex and the second starts behind it. No
             // triangle refers to it, so a check that only follows triangles would miss it.
             r.parts[0].vertex_count = 5;
             r.parts[1].vertex_offset = 5;
         },
         "Turbid scene part vertex must be finite"},
        {"bound one float step off", [](R& r) { r.parts[0].bounds_max[0] = std::nextafter(1.0f, 2.0f); }, kOk},
        {"bound 0.001 off", [](R& r) { r.parts[0].bounds_max[0] = 1.001f; },
         "Turbid scene part bounds do not match authoritative geometry"},
        {"degenerate face", [](R& r) { r.triangles[0] = r.triangles[1]; }, "Turbid scene part contains a degenerate face"},
        {"one triangle reversed", [](R& r) { std::swap(r.triangles[1], r.triangles[2]); },
         "Turbid scene part is not a consistently oriented closed surface"},
        {"volume within 2^-47", [](R& r) { r.parts[0].volume *= 1.0 + 4e-15; }, kOk},
        {"volume a thousandth too large", [](R& r) { r.parts[0].volume *= 1.001; },
         "Turbid scene part volume does not match authoritative geometry"},
        {"owner without part", [](R& r) { r.owners.push_back({3, 102, 3, 502, 42}); },
         "Turbid scene owner requires an authoritative part"},
        {"overlap pair", [](R& r) { r.overlaps = {{500, 501}}; }, kOk},
        {"overlap (5, 5)", [](R& r) { r.overlaps = {{500, 500}}; }, "invalid Turbid global overlap relation"},
        {"overlap reversed", [](R& r) { r.overlaps = {{501, 500}}; }, "invalid Turbid global overlap relation"},
        {"overlap naming an alias",
         [](R& r) {
             // 900 is a well-formed alias here, so the refusal comes from the overlap list, which
             // takes owner media and not alias ids.
             r.parts[0].alias_medium_id = 900;
             r.parts[0].shift[0] = 1;
             r.overlaps = {{500, 900}};
         },
         "invalid Turbid global overlap relation"},
        {"overlap twice", [](R& r) { r.overlaps = {{500, 501}, {500, 501}}; },
         "duplicate Turbid global overlap relation"},
    };
    for (const Case& c : cases) {
        TurbidSceneRelations r = two_tetrahedra();
        c.change(r);
        EXPECT_EQ(validation_message(r), c.message) << c.name;
    }

    // A unit cube stated a thousandth too large is refused; exact passes.
    TurbidSceneRelations cube = relations_of({turbid_meshes::cube()});
    EXPECT_DOUBLE_EQ(cube.parts[0].volume, 1.0);
    EXPECT_EQ(validation_message(cube), kOk);
    cube.parts[0].volume = 1.001;
    EXPECT_EQ(validation_message(cube), "Turbid scene part volume does not match authoritative geometry");
}

TEST(TurbidSceneRelations, SignedVolumeAndDigest) {
    const TurbidSceneRelations r = two_tetrahedra();
    EXPECT_DOUBLE_EQ(turbid_relation_signed_volume(r, 0, 0, 4), 1.0);
    EXPECT_DOUBLE_EQ(turbid_relation_signed_volume(r, 4, 4, 4), 1.0);
    EXPECT_EQ(turbid_relation_signed_volume(r, 0, 0, 0), 0.0);
    EXPECT_EQ(turbid_relation_digest(TurbidSceneRelations{}), 0x14650fb0739d0383ull);

    TurbidSceneRelations revised = r;
    // Revision and stored digest stay out of the hash. Otherwise installation could not recognise
    // the same content arriving under another revision.
    revised.relation_revision = 9;
    revised.relation_digest = 123;
    EXPECT_EQ(turbid_relation_digest(revised), turbid_relation_digest(r));
    revised.parts[1].backend_instance_id = 7;
    EXPECT_NE(turbid_relation_digest(revised), turbid_relation_digest(r));
    revised = r;
    revised.overlaps = {{500, 501}};
    EXPECT_NE(turbid_relation_digest(revised), turbid_relation_digest(r));
}

TEST(TurbidSceneRelations, InstallationRevisionRule) {
    TurbidDomainStorage storage;
    TurbidSceneRelations first = two_tetrahedra();
    first.relation_revision = 7;
    install_turbid_scene_relations(storage, std::move(first));
    EXPECT_EQ(storage.relations.relation_revision, 7u);
    EXPECT_EQ(storage.relations.relation_digest, turbid_relation_digest(two_tetrahedra()));
    EXPECT_TRUE(first.owners.empty());

    struct Step {
        const char* name;
        bool same_content;
        uint64_t supplied, expected;
    };
    // Changed content takes the larger of the supplied revision and the held one plus one: max(1,
    // 7 + 1) = 8 and max(20, 7 + 1) = 20. Same content ignores the supplied 40, so the revision
    // moves only with the content.
    for (const Step& s : {Step{"same content keeps the held revision", true, 40, 7},
                          Step{"changed content, supplied 1", false, 1, 8},
                          Step{"changed content, supplied 20", false, 20, 20}}) {
        TurbidDomainStorage copy = storage;
        TurbidSceneRelations next = two_tetrahedra();
        if (!s.same_content) next.overlaps = {{500, 501}};
        next.relation_revision = s.supplied;
        install_turbid_scene_relations(copy, std::move(next));
        EXPECT_EQ(copy.relations.relation_revision, s.expected) << s.name;
    }

    TurbidDomainStorage at_max = storage;
    // The held revision is 2^64 - 1, and one more would wrap to 0, which validation refuses. The
    // content has to differ, since equal content keeps its revision and needs no addition.
    at_max.relations.relation_revision = kNone;
    TurbidSceneRelations changed = two_tetrahedra();
    changed.overlaps = {{500, 501}};
    EXPECT_EQ(message_of<std::overflow_error>([&] { install_turbid_scene_relations(at_max, std::move(changed)); }),
              "TurbidDomain revision overflow");
    EXPECT_EQ(at_max.relations.owners.size(), 2u);  // untouched

    // An invalid record leaves the held relations in place.
    TurbidSceneRelations invalid = two_tetrahedra();
    invalid.parts[0].volume = 2.0;
    EXPECT_THROW(install_turbid_scene_relations(storage, std::move(invalid)), std::invalid_argument);
    EXPECT_EQ(storage.relations.relation_revision, 7u);

    // An empty record over held relations takes the next revision; then nothing is held.
    install_turbid_scene_relations(storage, TurbidSceneRelations{});
    EXPECT_EQ(storage.relations.relation_revision, 8u);
    EXPECT_TRUE(storage.relations.owners.empty());
    EXPECT_EQ(storage.relations.relation_digest, 0x14650fb0739d0383ull);
    // With no owners held, the old 8 no longer counts and the sequence starts again at 1.
    // Revisions therefore cannot be assumed to grow across an emptied state.
    install_turbid_scene_relations(storage, two_tetrahedra());
    EXPECT_EQ(storage.relations.relation_revision, 1u);
}

TEST(TurbidSceneRelations, SynthesisFromResidents) {
    TurbidDomainStorage empty;
    synthesize_turbid_relations(empty);
    EXPECT_TRUE(empty.relations.owners.empty());
    EXPECT_NO_THROW(check_turbid_relation_coverage(empty));

    TurbidDomainStorage storage;
    // The domain with key 900 is added before the one with key 30, so the owner order checked
    // below cannot come from the order of insertion.
    OwnedTurbidDomain high = tetra_domain(2, 900);
    OwnedTurbidDomain low = tetra_domain(1, 30);
    low.components[0].medium_id = 777;
    low.components[0].instance_id = 55;
    low.view.descriptor.geometry_revision = 6;
    // The offsets delimit one list per component: the first has medium 501, the second medium 500.
    // Both directions must merge into the single pair (500, 501), because validation refuses
    // reversed and repeated pairs.
    high.overlap_offsets = {0, 1, 2};
    high.overlap_medium_ids = {501, 500};  // each lists the other
    high.rebind_view();
    add_resident(storage, high);
    add_resident(storage, low);
    synthesize_turbid_relations(storage);

    const TurbidSceneRelations& r = storage.relations;
    ASSERT_EQ(r.owners.size(), 3u);
    EXPECT_EQ(r.owners[0].domain_key, 30u);  // the smaller key first
    EXPECT_EQ(r.owners[1].domain_key, 900u);
    EXPECT_EQ(r.relation_revision, 6u);
    EXPECT_EQ(r.overlaps, (std::vector<std::pair<uint64_t, uint64_t>>{{500, 501}}));
    // Backend instances number the parts through both residents in owner order, and each
    // tetrahedron adds 4 vertices, giving offsets 0, 4 and 8. An absent alias is stored as all
    // ones together with a zero shift.
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(r.parts[k].backend_instance_id, static_cast<int32_t>(k));
        EXPECT_EQ(r.parts[k].alias_medium_id, kNone);
        EXPECT_EQ(r.parts[k].shift[0], 0.0f);
        EXPECT_DOUBLE_EQ(r.parts[k].volume, 1.0 / 6.0);
        EXPECT_EQ(r.parts[k].vertex_offset, 4 * k);
        EXPECT_EQ(r.parts[k].owner_id, r.owners[k].owner_id);
    }
    // The identities are hashes of the stable ids, not of positions in the table.
    TurbidFnv1a owner(0x7696f6c495fb38d6ull);
    // The hash takes key 30, instance 55, then 1 and medium 777. The order is part of the
    // identity, as FNV-1a depends on it.
    for (uint64_t v : {uint64_t{30}, uint64_t{55}, uint64_t{1}, uint64_t{777}}) owner.value(v);
    EXPECT_EQ(r.owners[0].owner_id, owner.digest());
    EXPECT_NO_THROW(check_turbid_relation_coverage(storage));

    // Relations once held are not synthesized again.
    const uint64_t digest = r.relation_digest;
    synthesize_turbid_relations(storage);
    EXPECT_EQ(storage.relations.relation_digest, digest);
}

TEST(TurbidSceneRelations, SynthesisFailures) {
    TurbidDomainStorage wrong_bounds;
    OwnedTurbidDomain d = tetra_domain(1);
    d.components[0].bounds_max[2] = 1.5f;
    add_resident(wrong_bounds, d);
    EXPECT_EQ(message_of([&] { synthesize_turbid_relations(wrong_bounds); }),
              "Turbid scene part bounds do not match authoritative geometry");
    EXPECT_TRUE(wrong_bounds.relations.owners.empty());

    TurbidDomainStorage shared_medium;
    add_resident(shared_medium, tetra_domain(1, 1));
    OwnedTurbidDomain other = tetra_domain(1, 2);
    // The keys already differ and now the instances do too, which leaves the equal medium as the
    // clash to be reported.
    other.components[0].instance_id = 9;
    add_resident(shared_medium, other);
    EXPECT_EQ(message_of([&] { synthesize_turbid_relations(shared_medium); }),
              "duplicate Turbid scene owner or medium identifier");

    TurbidDomainStorage flat;
    OwnedTurbidDomain f = tetra_domain(1);
    // With z = 0 everywhere the volume is 0, and synthesis answers with its own message instead of
    // the one validation has for a volume of 0.
    for (size_t i = 2; i < f.vertices.size(); i += 3) f.vertices[i] = 0.0f;
    add_resident(flat, f);
    EXPECT_EQ(message_of([&] { synthesize_turbid_relations(flat); }),
              "Synthesized Turbid relation part is not a closed volume");
}

TEST(TurbidSceneRelations, Coverage) {
    // One component whose boundary is two tetrahedra, covered by one owner whose
    // two parts hold one tetrahedron each.
    OwnedTurbidDomain d = tetra_domain(1);
    const turbid_meshes::Mesh second = turbid_meshes::tetrahedron(3, 0, 0);
    d.vertices.insert(d.vertices.end(), second.vertices.begin(), second.vertices.end());
    for (uint32_t i : second.triangles) d.triangles.push_back(4 + i);
    d.component_vertex_offsets = {0, 8};
    d.component_triangle_offsets = {0, 8};
    d.components[0].bounds_max[0] = 4.0f;
    d.rebind_view();

    // relations_of gives each mesh its own owner, so the second owner is dropped and its part
    // handed to owner 1 with medium 500. Swapping the meshes keeps the same surface but stores the
    // half at x = 3 first.
    auto split = [](bool swapped) {
        const turbid_meshes::Mesh a = turbid_meshes::tetrahedron(), b = turbid_meshes::tetrahedron(3, 0, 0);
        TurbidSceneRelations r = swapped ? relations_of({b, a}) : relations_of({a, b});
        r.owners.pop_back();
        r.parts[1].owner_id = 1;
        r.parts[1].medium_id = 500;
        return r;
    };
    struct Case {
        const char* name;
        std::function<void(TurbidDomainStorage&)> change;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"owner split into two parts in order", [&](TurbidDomainStorage& s) { s.relations = split(false); }, kOk},
        {"halves in the other vertex order", [&](TurbidDomainStorage& s) { s.relations = split(true); },
         "Turbid domain/relation vertex mismatch"},
        {"parts covering only one half",
         [&](TurbidDomainStorage& s) {
             s.relations = split(false);
             s.relations.parts.pop_back();
         },
         "Turbid domain/relation geometry range mismatch"},
        {"a triangle in another order",
         [&](TurbidDomainStorage& s) {
             s.relations = split(false);
             // (a, b, c) becomes (b, c, a), the same face with the same winding. It is still
             // refused, so coverage compares index by index and not as geometry.
             std::rotate(s.relations.triangles.begin(), s.relations.triangles.begin() + 1,
                         s.relations.triangles.begin() + 3);
         },
         "Turbid domain/relation triangle mismatch"},
        {"owner of a key no resident has",
         [&](TurbidDomainStorage& s) {
             s.relations = split(false);
             // Owner and parts change together, so the record stays consistent in itself and
             // differs only from the resident's key 42.
             s.relations.owners[0].domain_key = 43;
             for (auto& p : s.relations.parts) p.domain_key = 43;
         },
         "Missing Turbid domain/relation owner coverage"},
        {"more owners than components", [&](TurbidDomainStorage& s) { s.relations = two_tetrahedra(); },
         "Turbid domain/relation owner coverage mismatch"},
        {"no relations", [&](TurbidDomainStorage& s) { s.relations = TurbidSceneRelations{}; },
         "Turbid domain/relation owner coverage mismatch"},
    };
    for (const Case& c : cases) {
        TurbidDomainStorage storage;
        add_resident(storage, d);
        c.change(storage);
        std::string got = kOk;
        try {
            check_turbid_relation_coverage(storage);
        } catch (const std::invalid_argument& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.message) << c.name;
    }

    TurbidDomainStorage relations_only;
    relations_only.relations = two_tetrahedra();
    EXPECT_EQ(message_of([&] { check_turbid_relation_coverage(relations_only); }),
              "Turbid domain/relation owner coverage mismatch");
}
