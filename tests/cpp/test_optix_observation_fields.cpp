// The observation block of the OptiX scene record over the scene's own Turbid
// tables: which resident fields it carries in each mode, their residency and
// token checks, and the cached merge of several fields.
#include "optix_observation_fixture.hpp"
#include "optix_scene_fixture.hpp"
#include "turbid_state_fixtures.hpp"

namespace qaro::optix {
namespace {

using backend::OwnedTurbidField;
using backend::TurbidFieldToken;
using backend::TurbidObservationSourceKind;

// Fixture that fills the scene's host and device Turbid tables directly, so a test decides field
// by field what resolves and what is resident. In the tests below, the map passed to add_field has
// one entry per instance, so its length has to match the count given to instances().
struct OptixObservationTest : OptixSceneTest {
    // A resolvable field of `kind` over a new resident domain, with `cells` host
    // cells and `owners` owners; resident on the device unless told otherwise.
    TurbidFieldToken add_field(TurbidObservationSourceKind kind, uint32_t cells, uint32_t owners, uint32_t bands,
                               const std::vector<int32_t>& map, bool resident = true) {
        // A fresh key for each call gives every field a domain of its own.
        const uint64_t domain_id = turbid_state_fixtures::add_resident(scene->turbid_domains, next_key++, owners);
        const backend::TurbidDomainStorage::Resident& r = scene->turbid_domains.resident(domain_id);
        TurbidFieldToken token;
        token.field_id = backend::allocate_turbid_id(backend::turbid_field_id_counter);
        token.domain_id = domain_id;
        // The state is stored against this very domain, one set of values sized by its sample
        // count, and the token it returns ties the field to that state.
        token.state_token = scene->turbid_states.upsert_host_state(
            r, turbid_state_fixtures::state_values(r.sample_pool.samples.size()));
        // Tests edit this number in the stored field later: 0 makes the token unresolvable, 2
        // counts as a changed field.
        token.field_revision = 1;
        OwnedTurbidField field;
        field.token = token;
        field.owners = r.sample_pool.owners;
        field.observation_kind = kind;
        for (uint32_t c = 0; c < cells; ++c) {
            // Parent and owner indices count within this field alone, from 0, so a merge has to
            // shift them.
            const backend::DeviceTurbidFieldCell d = chain_cell(c, owners);
            backend::TurbidFieldCell h;
            h.path = d.path, h.parent_index = d.parent_index, h.owner_index = d.owner_index, h.depth = d.depth;
            h.sample_count = d.sample_count;
            field.cells.push_back(h);
        }
        // Owner o gets the unit box from x = o to x = o + 1.
        for (uint32_t o = 0; o < owners; ++o) field.owner_bounds.push_back({{float(o), 0, 0}, {float(o) + 1, 1, 1}});
        scene->turbid_fields.fields.emplace(token.field_id, field);
        scene->turbid_fields.by_domain[domain_id] = token.field_id;
        // Without this entry the field still resolves on the host but has no device buffers, which
        // is the state the residency check refuses.
        if (resident) scene->turbid_field_buffers[token.field_id] = fake_resident_field(cells, owners, bands, map, 1.0f);
        return token;
    }

    // Places n copies of one triangle mesh one unit apart along x.
    void instances(int n) {
        add(unit_triangle());
        for (int i = 0; i < n; ++i) scene->add_instance(0, float(i), 0, 0, 1);
    }

    uint64_t next_key = 100;
};

TEST_F(OptixObservationTest, OutsideTheEmissionModesTheBlockStaysZero) {
    instances(2);
    add_field(TurbidObservationSourceKind::thermal_emission, 2, 1, 1, {0, -1});
    // Left off the device on purpose: with no emission mode set, even a missing buffer must not
    // raise an error.
    add_field(TurbidObservationSourceKind::sif_emission, 2, 1, 1, {-1, 0}, false);
    const SceneData d = scene->get_scene_data();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&d);
    for (size_t b = 592; b < 656; ++b) EXPECT_EQ(bytes[b], 0) << b;
}

TEST_F(OptixObservationTest, OneMatchingFieldIsCarriedAsItIs) {
    instances(2);
    const TurbidFieldToken thermal = add_field(TurbidObservationSourceKind::thermal_emission, 4, 2, 3, {1, 0});
    add_field(TurbidObservationSourceKind::sif_emission, 2, 1, 3, {-1, -1}, false);  // not read in thermal mode
    scene->set_thermal_mode(true, {});
    // Counted after all setup, so an unchanged count below shows that a single field is passed on
    // by its own pointers, without a merged copy.
    const int mallocs = fake::state().malloc_calls;
    const SceneData d = scene->get_scene_data();
    const TurbidFieldBuffers& b = scene->turbid_field_buffers.at(thermal.field_id);
    EXPECT_EQ(d.observation_cells, b.cells);
    EXPECT_EQ(d.observation_bins, b.bins);
    EXPECT_EQ(d.observation_instance_map, b.instance_map);
    EXPECT_EQ(d.observation_cell_count, 4u);
    EXPECT_EQ(d.observation_owner_count, 2u);
    EXPECT_EQ(d.observation_band_count, 3u);
    EXPECT_EQ(d.observation_map_entries, 2u);
    EXPECT_EQ(fake::state().malloc_calls, mallocs);
    scene->set_sif_only_mode(true);  // now the SIF field matches, and it is not resident
    EXPECT_EQ(error_of([&] { scene->get_scene_data(); }),
              "Passive Turbid observation field is not resident. No fallback was performed.");
}

TEST_F(OptixObservationTest, FieldsThatNoLongerResolveAreRefused) {
    instances(1);
    const TurbidFieldToken t = add_field(TurbidObservationSourceKind::thermal_emission, 2, 1, 1, {0});
    // Only the host token changes; the device buffers stay, so the refusal comes from the token
    // check and not from residency.
    scene->turbid_fields.fields.at(t.field_id).token.field_revision = 0;  // a token no table can match
    scene->set_thermal_mode(true, {});
    EXPECT_THROW(scene->get_scene_data(), std::invalid_argument);
    EXPECT_EQ(error_of([&] { scene->get_scene_data(); }),
              "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed.");
}

TEST_F(OptixObservationTest, SeveralFieldsAreMergedOnceAndRemergedOnAnyChange) {
    instances(3);
    const TurbidFieldToken a = add_field(TurbidObservationSourceKind::sif_emission, 4, 1, 2, {-1, 0, -1});
    const TurbidFieldToken b = add_field(TurbidObservationSourceKind::sif_emission, 6, 2, 2, {1, -1, 0});
    scene->set_sif_only_mode(true);
    const SceneData d = scene->get_scene_data();
    // Cells and owners add up, 4 + 6 and 1 + 2, while the map keeps one entry for each of the
    // three instances.
    EXPECT_EQ(d.observation_cell_count, 10u);
    EXPECT_EQ(d.observation_owner_count, 3u);
    EXPECT_EQ(d.observation_map_entries, 3u);
    EXPECT_EQ(d.observation_cells, scene->merged_observation.buffers().cells);
    const bool a_first = a.field_id < b.field_id;  // fields are merged by ascending id
    const std::vector<int32_t> map = device_values<int32_t>(d.observation_instance_map, 3);
    // Owner indices of the second field move up by the first field's owner count. With a first,
    // b's 1 and 0 become 2 and 1 while a's 0 stays, giving {2, 0, 1}; with b first, a's 0 becomes
    // 2, giving {1, 2, 0}. An instance with -1 in one field takes its owner from the other.
    EXPECT_EQ(map, a_first ? (std::vector<int32_t>{2, 0, 1}) : (std::vector<int32_t>{1, 2, 0}));
    const std::vector<backend::DeviceTurbidFieldCell> cells =
        device_values<backend::DeviceTurbidFieldCell>(d.observation_cells, 10);
    const size_t second_first_cell = a_first ? 4 : 6;
    // Parent indices shift by the first field's cell count: parent 0 of the second field becomes 4
    // or 6.
    EXPECT_EQ(cells[second_first_cell + 1].parent_index, second_first_cell);
    const int mallocs = fake::state().malloc_calls;
    EXPECT_EQ(scene->get_scene_data().observation_cells, d.observation_cells);
    EXPECT_EQ(fake::state().malloc_calls, mallocs);  // the same fields and revisions: reused
    // The revision stays the same, so this also shows that a cached merge does not bypass the band
    // check.
    scene->turbid_field_buffers.at(b.field_id).band_count = 3;
    EXPECT_EQ(error_of([&] { scene->get_scene_data(); }),
              "Resident Turbid observation domains have mismatched spectral bands. No fallback was performed.");
    scene->turbid_field_buffers.at(b.field_id).band_count = 2;
    scene->set_sif_only_mode(false);
    scene->set_thermal_mode(true, {});  // no thermal field: the block stays zero
    EXPECT_EQ(scene->get_scene_data().observation_cells, 0u);
    // Thermal mode is not switched off first; the SIF fields are read all the same.
    scene->set_sif_only_mode(true);
    EXPECT_NE(scene->get_scene_data().observation_cells, 0u);
    EXPECT_EQ(fake::state().malloc_calls, mallocs);  // same mode, fields and revisions: the cached set
    scene->turbid_fields.fields.at(b.field_id).token.field_revision = 2;
    // Taken before the new merge, so an equal count afterwards means the old buffers were freed
    // and not leaked.
    const size_t live = fake::state().live.size();
    EXPECT_EQ(scene->get_scene_data().observation_cell_count, 10u);
    EXPECT_EQ(fake::state().malloc_calls, mallocs + 6);  // a new revision: merged again
    EXPECT_EQ(fake::state().live.size(), live);          // in place of the old merged set
}

}  // namespace
}  // namespace qaro::optix
