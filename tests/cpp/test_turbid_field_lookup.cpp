// Reading Turbid fields back: owner resolution by part containment or selector,
// descent to the deepest cell, ancestor fallback, and the spectral sources the
// CPU camera path reads at leaf collisions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/sensor.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid/turbid_field_spectra.hpp"
#include "turbid_field_fixtures.hpp"

using namespace qaro::backend;
using turbid_field_fixtures::FieldScene;
using turbid_fixtures::message_of;

namespace {

// Largest 64-bit value, used in a selector's third place for "no alias". As an owner id it is
// refused just as 0 is.
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
const float kUp[3] = {0.0f, 0.0f, 1.0f};
const float kSide[3] = {1.0f, 0.0f, 0.0f};

// One sample per leaf cell; sample 0 alone lies on its side.
struct OnePerLeaf : ::testing::Test {
    // One owner with 20 samples. The callback turns sample 0 to face along x, which gives the
    // fallback test a bin that a single sample fills.
    FieldScene scene{1, 20, [](size_t i, qaro::turbid::TurbidLeafAreaSample& s) {
                         if (i == 0) s.normal[0] = 1.0f, s.normal[2] = 0.0f;
                     }};
    // Every call of lookup() passes this member, so a test makes its lookups stale by overwriting
    // it.
    TurbidFieldToken token;

    void SetUp() override {
        // The cap has to be in place before the build. With one sample per leaf cell, a lookup at
        // a sample returns that sample's value and not a mean over neighbours.
        scene.domains.resident(scene.domain_id).sample_pool.config.max_samples_per_leaf_cell = 1;
        token = scene.build();
    }

    // Without a selector the owner is found from the point alone, by testing which part contains
    // it.
    TurbidFieldLookupResult lookup(const float* p, const float* n, TurbidFieldSourceKind kind = TurbidFieldSourceKind::source,
                                   const TurbidFieldOwnerSelector* selector = nullptr) {
        return lookup_turbid_field_host(scene.fields, token, scene.domains, scene.states, p, n, kind, selector);
    }

    // Expected value of a leaf sample: the sunlit and shaded values weighted by the sunlit
    // fraction. With p = 0.25, sunlit 4 and shaded 2 this gives 1 + 1.5 = 2.5.
    float mixed(TurbidStateField f, size_t i) {
        const OwnedTurbidState& st = scene.host_state();
        const float p = st.p_sun[i];
        return static_cast<float>(static_cast<double>(p * st.sunlit[f][i]) + (1.0 - p) * st.shaded[f][i]);
    }
};

}  // namespace

TEST_F(OnePerLeaf, ALookupAtASampleReturnsItsBinnedValue) {
    const auto& samples = scene.resident().sample_pool.samples;
    // Sample 0 is left out because its normal differs; the fallback test below reads its value.
    for (size_t i = 1; i < samples.size(); ++i) {
        const TurbidFieldLookupResult r = lookup(samples[i].position, samples[i].normal);
        EXPECT_FLOAT_EQ(r.value, mixed(TurbidStateField::an, i)) << i;
        // A depth above 0 shows that the descent left the root, and an equal fallback depth shows
        // that the matched cell's own bin was populated.
        EXPECT_GT(r.matched_depth, 0u);
        EXPECT_EQ(r.fallback_depth, r.matched_depth);
        // The source kind selects the channel: in this scene source answers with an, direct with
        // apar and diffuse with gs.
        EXPECT_FLOAT_EQ(lookup(samples[i].position, samples[i].normal, TurbidFieldSourceKind::direct).value,
                        mixed(TurbidStateField::apar, i));
        EXPECT_FLOAT_EQ(lookup(samples[i].position, samples[i].normal, TurbidFieldSourceKind::diffuse).value,
                        mixed(TurbidStateField::gs, i));
    }
}

TEST_F(OnePerLeaf, AnEmptyBinFallsBackToTheNearestPopulatedAncestor) {
    const auto& samples = scene.resident().sample_pool.samples;
    // The leaf cell at sample 7 has no side-facing sample, so the search climbs until an ancestor
    // also covers sample 0. The matched depth stays at the leaf while the fallback depth is
    // smaller.
    const TurbidFieldLookupResult r = lookup(samples[7].position, kSide);
    EXPECT_LT(r.fallback_depth, r.matched_depth);
    EXPECT_FLOAT_EQ(r.value, mixed(TurbidStateField::an, 0));  // the only side-facing sample
    // No sample faces this way, so even the root's bin is empty and the lookup throws. The
    // spectral lookup differs here: it takes the nearest populated root bin instead.
    const float diagonal[3] = {-1.0f, -1.0f, 0.2f};
    EXPECT_EQ(message_of([&] { lookup(samples[7].position, diagonal); }),
              "Turbid field orientation has no populated ancestor");
    // A zero vector has no direction and so cannot name an orientation bin.
    const float zero[3] = {0, 0, 0};
    EXPECT_EQ(message_of([&] { lookup(samples[7].position, zero); }), "Turbid field lookup normal is zero");
}

TEST_F(OnePerLeaf, AStaleTokenIsRefusedAtTheLookup) {
    // Changing the copy leaves the fixture's token valid, so the first lookup is the control. The
    // changed revision is ahead of the stored one, which shows that a mismatch in that direction
    // is refused as well.
    TurbidFieldToken old = token;
    old.field_revision += 1;
    EXPECT_EQ(message_of([&] { lookup(scene.resident().sample_pool.samples[3].position, kUp); }), "<no exception>");
    token = old;
    EXPECT_EQ(message_of([&] { lookup(scene.resident().sample_pool.samples[3].position, kUp); }),
              "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed.");
}

TEST(TurbidFieldLookup, PartContainmentBySolidAngle) {
    FieldScene scene(1, 4);
    const TurbidSceneRelations& r = scene.domains.relations;
    const TurbidScenePart& part = r.parts.at(0);
    // Corners count as inside. The last two points lie 5e-7 below and above z = 0 and get opposite
    // answers, so the tolerance at that face has to be smaller than 5e-7.
    const std::vector<std::pair<std::vector<float>, bool>> cases = {
        {{0.25f, 0.25f, 0.25f}, true},  {{0.5f, 0.5f, 0.5f}, false}, {{0.0f, 0.0f, 0.0f}, true},
        {{1.0f, 0.0f, 0.0f}, true},     {{0.9f, 0.9f, 0.9f}, false}, {{2.0f, 0.1f, 0.1f}, false},
        {{0.1f, 0.1f, -5e-7f}, false},  {{0.1f, 0.1f, 5e-7f}, true},
    };
    for (const auto& [p, inside] : cases) EXPECT_EQ(authoritative_part_contains(r, part, p.data()), inside) << p[0];
    // The damaged copy points at triangles beyond the end of the table. The containment test must
    // throw for it and not read past the data.
    TurbidScenePart broken = part;
    broken.triangle_offset = 1000;
    EXPECT_THROW(authoritative_part_contains(r, broken, cases[0].first.data()), std::out_of_range);
}

TEST(TurbidFieldLookup, OwnerResolutionMessages) {
    FieldScene scene(2, 8);  // two owners on the same tetrahedron
    const TurbidFieldToken token = scene.build();
    const TurbidSceneOwner owner = scene.domains.relations.owners.at(0);
    const float inside[3] = {0.2f, 0.2f, 0.2f};
    // Only the point and the selector vary between calls. The result is the error text, or "<no
    // exception>" when the lookup succeeds.
    const auto run = [&](const float* p, const TurbidFieldOwnerSelector* s) {
        return message_of([&] {
            lookup_turbid_field_host(scene.fields, token, scene.domains, scene.states, p, kUp,
                                     TurbidFieldSourceKind::source, s);
        });
    };
    // The first point is inside the unit cube but outside the tetrahedron, the second is beyond
    // both. They must give the same error.
    const float corner[3] = {0.9f, 0.9f, 0.9f}, far[3] = {3.0f, 0.0f, 0.0f};
    // Both owners contain this point, and the lookup refuses to pick one by table order.
    EXPECT_EQ(run(inside, nullptr), "Turbid field lookup is ambiguous without a stable owner/medium selector");
    EXPECT_EQ(run(corner, nullptr), "Turbid field lookup is outside every field owner");
    EXPECT_EQ(run(far, nullptr), "Turbid field lookup is outside every field owner");

    // Each row changes one entry of the valid selector in the first row, so its message shows
    // which check fired. Reserved ids (0 and the largest value) and an alias equal to the medium
    // id or 0 are malformed. Well-formed ids that match nothing get the "does not belong"
    // messages.
    const std::vector<std::pair<TurbidFieldOwnerSelector, const char*>> cases = {
        {{owner.owner_id, owner.medium_id, kNone}, "<no exception>"},
        {{0, owner.medium_id, kNone}, "Turbid field owner selection requires stable owner and medium IDs"},
        {{kNone, owner.medium_id, kNone}, "Turbid field owner selection requires stable owner and medium IDs"},
        {{owner.owner_id, 0, kNone}, "Turbid field owner selection requires stable owner and medium IDs"},
        {{owner.owner_id, owner.medium_id, owner.medium_id},
         "Turbid field owner selection requires stable owner and medium IDs"},
        {{owner.owner_id, owner.medium_id, 0}, "Turbid field owner selection requires stable owner and medium IDs"},
        {{owner.owner_id + 1, owner.medium_id, kNone}, "Turbid field owner selector does not belong to this domain"},
        {{owner.owner_id, owner.medium_id + 7, kNone}, "Turbid field owner selector does not belong to this domain"},
        {{owner.owner_id, owner.medium_id, 777}, "Turbid field resolved alias does not belong to its owner"},
    };
    for (const auto& [selector, message] : cases) EXPECT_EQ(run(inside, &selector), message) << message;
    const TurbidFieldOwnerSelector good{owner.owner_id, owner.medium_id, kNone};
    // A selector settles which owner is meant but does not replace the geometry test: the point
    // must still lie in that owner's parts.
    EXPECT_EQ(run(corner, &good), "Turbid field lookup lies outside the selected authoritative part union");
    // The selector still agrees with the domain's relations, while the field's own owner list has
    // moved on. That second comparison has its own message.
    scene.fields.fields.at(token.field_id).owners[0].medium_id += 1000;
    EXPECT_EQ(run(inside, &good), "Turbid field selector has no resident owner");
}

namespace {

// Even samples are tilted down to x = 0.6, z = -0.8 and odd ones keep the fixture's normal, so the
// two halves fall into different orientation bins.
struct SpectralScene : ::testing::Test {
    FieldScene scene{1, 40, [](size_t i, qaro::turbid::TurbidLeafAreaSample& s) {
                         if (i % 2 == 0) s.normal[0] = 0.6f, s.normal[2] = -0.8f;
                     }};

    // Steps in order: build the cells, store the spectral inputs on the field, then fill the
    // sources. The last call takes no inputs argument, so they must already be on the field. The
    // build also has to come before the move, which gives the inputs away.
    TurbidFieldToken thermal(std::vector<float> wavelengths, std::vector<float> emissivity) {
        TurbidSpectralInputs in;
        in.kind = TurbidObservationSourceKind::thermal_emission;
        in.wavelengths = std::move(wavelengths);
        in.emissivity = std::move(emissivity);
        const TurbidFieldToken token = scene.build(1u << 22, FieldScene::plain_channels(), in);
        OwnedTurbidField& f = scene.fields.fields.at(token.field_id);
        set_spectral_inputs(f, std::move(in));
        build_turbid_thermal_spectral_field(f, scene.resident(), scene.host_state());
        return token;
    }

    // Reads one band at a fixed point inside the tetrahedron. The instance is the backend's index,
    // from which the field table has to find the owner itself.
    float at(int32_t instance, const float* n, uint64_t band, bool back = false,
             TurbidObservationSourceKind kind = TurbidObservationSourceKind::thermal_emission) {
        const float p[3] = {0.2f, 0.15f, 0.1f};
        return scene.fields.lookup_spectral_backend_instance(scene.domains, scene.states, instance, p, n, kind, band,
                                                             back);
    }
};

}  // namespace

TEST_F(SpectralScene, ThermalSourceIsPlanckTimesEmissivityOnBothSides) {
    const TurbidFieldToken token = thermal({8000.0f, 10000.0f}, {0.9f, 0.98f});
    const OwnedTurbidField& f = scene.fields.fields.at(token.field_id);
    // One value per cell, orientation bin and band: with 32 bins and 2 bands, each cell takes 64
    // floats.
    EXPECT_EQ(f.spectral_source_front.size(), f.cells.size() * 32 * 2);
    EXPECT_EQ(f.spectral_source_front, f.spectral_source_back);
    // Planck's law at 300 K with the wavelength in metres: 10000 nm is 1e-5 m. The result of
    // 0.009924 is per nanometre, which equals 9.924 per micrometre.
    const double b10 = qaro::planck_radiance_f64(10000e-9, 300.0);
    EXPECT_NEAR(b10, 0.009924, 1e-5);
    EXPECT_FLOAT_EQ(at(0, kUp, 1), static_cast<float>(b10 * 0.98f));
    // Band 0 read from the back must pair 8000 nm with its own emissivity of 0.9, so a mixed-up
    // band index would show.
    EXPECT_FLOAT_EQ(at(0, kUp, 0, true), static_cast<float>(qaro::planck_radiance_f64(8000e-9, 300.0) * 0.9f));
    const float down[3] = {-0.6f, 0.0f, 0.8f};  // folded normal of the even samples
    EXPECT_FLOAT_EQ(at(0, down, 1), static_cast<float>(b10 * 0.98f));
    // No populated bin anywhere for a horizontal normal: the nearest root bin serves.
    EXPECT_FLOAT_EQ(at(0, kSide, 1), static_cast<float>(b10 * 0.98f));
    // At 500 nm the exponent hc/(λkT) is about 96 and the radiance is tiny but positive. At 60 nm
    // it is about 799, beyond the 709 or so where exp overflows a double, and the result must be
    // exactly 0.
    EXPECT_GT(qaro::planck_radiance_f64(500e-9, 300.0), 0.0);
    EXPECT_EQ(qaro::planck_radiance_f64(60e-9, 300.0), 0.0);
}

TEST_F(SpectralScene, InstancesWithoutACompatibleSourceAnswerNothing) {
    thermal({10000.0f}, {0.98f});
    const auto& fs = scene.fields;
    // This query reports a missing source with a null pointer, whereas the value lookup further
    // down throws for the same causes.
    EXPECT_NE(fs.observation_field_for_backend_instance(scene.domains, scene.states, 0,
                                                        TurbidObservationSourceKind::thermal_emission),
              nullptr);
    EXPECT_EQ(fs.observation_field_for_backend_instance(scene.domains, scene.states, 0,
                                                        TurbidObservationSourceKind::sif_emission),
              nullptr);
    EXPECT_EQ(fs.observation_field_for_backend_instance(scene.domains, scene.states, 9,
                                                        TurbidObservationSourceKind::thermal_emission),
              nullptr);
    const char* none = "Turbid collision has no compatible resident spectral source";
    // Three causes share one message: band 1 of a field with a single band, an instance that has
    // no field, and a kind the field does not hold.
    EXPECT_EQ(message_of([&] { at(0, kUp, 1); }), none);
    EXPECT_EQ(message_of([&] { at(9, kUp, 0); }), none);
    EXPECT_EQ(message_of([&] { at(0, kUp, 0, false, TurbidObservationSourceKind::sif_emission); }), none);
    const float zero[3] = {0, 0, 0};
    EXPECT_EQ(message_of([&] { at(0, zero, 0); }), "Turbid field lookup normal is zero");
}

TEST_F(SpectralScene, UnavailableValuesAndStaleSourcesThrow) {
    const TurbidFieldToken token = thermal({10000.0f}, {0.98f});
    OwnedTurbidField& f = scene.fields.fields.at(token.field_id);
    std::vector<float> held = f.spectral_source_front;
    // A stored NaN stands for "no value", and an emptied array is treated alike. Both raise a
    // runtime_error, so neither can slip into an image as a number.
    f.spectral_source_front.assign(held.size(), std::nanf(""));
    EXPECT_EQ(message_of<std::runtime_error>([&] { at(0, kUp, 0); }), "Turbid resident spectral source is unavailable");
    f.spectral_source_front.clear();
    EXPECT_EQ(message_of<std::runtime_error>([&] { at(0, kUp, 0); }), "Turbid resident spectral source is unavailable");
    f.spectral_source_front = held;
    // Restoring the values makes the lookup work again, which ties the two failures to the source
    // array alone.
    EXPECT_EQ(message_of([&] { at(0, kUp, 0); }), "<no exception>");

    // Each id is put back before the next edit, so one mismatch is tested at a time. This one
    // breaks the link from the instance to its part.
    scene.domains.relations.owners[0].owner_id += 1;
    EXPECT_EQ(message_of([&] { at(0, kUp, 0); }), "Turbid spectral collision has no authoritative transport part");
    scene.domains.relations.owners[0].owner_id -= 1;
    // Here the part is found in the domain, but the field's own owner record no longer matches it.
    f.owners[0].component_id += 1;
    EXPECT_EQ(message_of([&] { at(0, kUp, 0); }), "Turbid spectral collision owner has no resident field owner");
    f.owners[0].component_id -= 1;

    // A new state of the domain without the prune of a commit leaves the field stale.
    scene.states.upsert_host_state(scene.resident(), FieldScene::values(40, 1.0f));
    EXPECT_EQ(message_of([&] { at(0, kUp, 0); }),
              "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.");
}

TEST_F(SpectralScene, SifSourceMixesTheExcitationThroughBothMatrices) {
    const size_t n = 40, X = 2;
    TurbidStateSoA v = FieldScene::values(n, 0.0f);
    // The spectrum has X = 2 bands per sample. That count must agree with the excitation
    // wavelengths, the matrix columns and the X given to the source builder.
    v.spectrum = turbid_state_fixtures::radiation_spectrum(n, X);
    for (size_t i = 0; i < n; ++i) {
        v.sunlit[TurbidStateField::phi_f][i] = 0.02f;
        v.shaded[TurbidStateField::phi_f][i] = 0.01f;
    }
    // The new state's token must be stored before the build, since the field is tied to the token
    // it was built from.
    scene.state = scene.states.upsert_host_state(scene.resident(), std::move(v));
    TurbidSpectralInputs in;
    in.kind = TurbidObservationSourceKind::sif_emission;
    in.wavelengths = {740.0f};
    in.excitation_wavelengths = {450.0f, 550.0f};
    // One emission band by two excitation bands. The backward row ends in 0, so the second
    // excitation band adds nothing on the back.
    in.sif_forward_matrix = {0.5f, 0.25f};
    in.sif_backward_matrix = {0.1f, 0.0f};
    const TurbidFieldToken token = scene.build(1u << 22, FieldScene::plain_channels(), in);
    OwnedTurbidField& f = scene.fields.fields.at(token.field_id);
    set_spectral_inputs(f, std::move(in));
    build_turbid_sif_spectral_field(f, scene.resident(), scene.host_state(), X);
    // Root, bin 0 holds the odd samples: mean of E = 2 p phi_s + (1 - p) phi_h per band.
    const OwnedTurbidState& st = scene.host_state();
    const auto& samples = scene.resident().sample_pool.samples;
    double e = 0.0, w = 0.0;
    // Odd samples share the upward bin. Their mean is weighted by the sample weights, as the
    // binned value is.
    for (size_t i = 1; i < n; i += 2) {
        const double p = st.p_sun[i];
        // Direct light counts 2 and diffuse 1. For p = 0.5 this is 2 * 0.5 * 0.02 + 0.5 * 0.01 =
        // 0.025.
        e += samples[i].weight * (2.0 * p * 0.02f + 1.0 * (1.0 - p) * 0.01f);
        w += samples[i].weight;
    }
    // Both excitation bands carry the same E, so each matrix row acts through its sum: 0.75 in
    // front and 0.1 behind.
    EXPECT_NEAR(f.spectral_source_front[0], (0.5 + 0.25) * e / w, 1e-7);
    EXPECT_NEAR(f.spectral_source_back[0], 0.1 * e / w, 1e-7);
    const auto value = [&](bool back) {
        return scene.fields.lookup_spectral_backend_instance(scene.domains, scene.states, 0,
                                                             samples[1].position, kUp,
                                                             TurbidObservationSourceKind::sif_emission, 0, back);
    };
    // The deepest cell has its own mean, so only the order of the two sides is checked here: 0.75
    // against 0.1 of the same positive E.
    EXPECT_GT(value(false), value(true));
}
