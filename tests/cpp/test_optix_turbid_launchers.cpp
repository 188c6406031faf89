// The CUDA Turbid launchers with their kernels run on the host over the stand-in
// CUDA memory, against the host code they stand for: the transport input of a
// resident pool, the radiation-stage and static-physiology states, the per-owner
// reductions, the weighted test, the field bins, the observation spectra and the
// lookups.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "optix/turbid_launchers.hpp"
#include "optix_turbid_fixture.hpp"
#include "turbid/turbid_field_device_conversion.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid/turbid_field_spectra.hpp"
#include "turbid/turbid_radiation_transport.hpp"
#include "turbid/turbid_static_physiology.hpp"
#include "turbid_process_fixtures.hpp"

namespace qaro::optix {
namespace {

using turbid_field_fixtures::FieldScene;
using turbid_process_fixtures::radiation_request;
using turbid_process_fixtures::static_request;

// Two tetrahedral owners of three samples each whose media overlap each other.
uint64_t add_overlapping_domain(TurbidDomainStorage& domains) {
    OwnedTurbidDomain d = turbid_fixtures::tetra_domain(2, 42);
    // Offsets {0, 1, 2} give each owner one entry of the list: owner 0 overlaps medium 501 and
    // owner 1 overlaps medium 500.
    d.overlap_offsets = {0, 1, 2};
    d.overlap_medium_ids = {501, 500};
    // Assigning to the vectors can move their storage, so the view is rebound after the last
    // change to them.
    d.rebind_view();
    const uint64_t id = turbid_fixtures::add_resident(domains, std::move(d), 3);
    TurbidDomainStorage::Resident& r = domains.resident(id);
    turbid_state_fixtures::copy_property_ids(r.domain, r.sample_pool);
    // Positions step by 0.05 along y, from 0 to 0.25 over the six samples, so a mixed-up sample
    // order shows. The normal's x and z differ (0.6 and 0.8), so swapped components show as well.
    for (size_t i = 0; i < r.sample_pool.samples.size(); ++i) {
        r.sample_pool.samples[i].position[1] = 0.05f * static_cast<float>(i);
        r.sample_pool.samples[i].normal[0] = 0.6f, r.sample_pool.samples[i].normal[2] = 0.8f;
    }
    return id;
}

// The launcher gets the compact per-owner lists and must expand them on the device to the
// per-sample arrays that the host function builds directly.
TEST_F(OptixTurbidTest, UnpackGivesThePerSampleTransportInput) {
    TurbidDomainStorage domains;
    const TurbidDomainStorage::Resident& r = domains.resident(add_overlapping_domain(domains));
    const OwnedTurbidRadiationRequest request = radiation_request({500.0f});
    const TurbidRadiationTransportInput host = prepare_turbid_radiation_transport(r, request, 2);
    // The compact form: each owner's media and instances once, plus the length that the lists
    // reach when repeated for every sample.
    const TurbidRadiationOwnerTransport owners = prepare_turbid_radiation_owners(r, request, 2);
    const size_t n = r.sample_pool.samples.size(), a = owners.expanded_active_count;
    ASSERT_EQ(a, host.active_medium_ids.size());
    // If the expanded list were no longer than the sample count, the test would not show that an
    // owner's whole list is repeated for each of its samples.
    ASSERT_GT(a, n);  // every sample sees both media
    // Positions and normals take three floats, 12 bytes, per sample. The offsets need n + 1
    // entries, since the last one closes the list of the last sample.
    const DevicePtr positions = zeros(12 * n), normals = zeros(12 * n), media = zeros(4 * n), instances = zeros(4 * n),
                    offsets = zeros(4 * (n + 1)), list_media = zeros(4 * a), list_instances = zeros(4 * a);
    // The owner offsets are unsigned on the host side and are passed as signed 32-bit integers;
    // the cast changes only the type they are read through.
    backend::unpack_turbid_radiation_samples_optix(
        fake::turbid_device(), put(r.sample_pool.samples), put(r.sample_pool.owner_offsets), static_cast<uint32_t>(n),
        2, owners.owner_medium_ids.data(), owners.owner_instance_ids.data(),
        reinterpret_cast<const int32_t*>(owners.owner_active_offsets.data()), owners.active_medium_ids.data(),
        owners.active_instance_ids.data(), static_cast<uint32_t>(owners.active_medium_ids.size()), positions, normals,
        media, instances, offsets, list_media, list_instances);
    // Unpacking copies values and does no arithmetic on them, so exact equality is the right test
    // for the floats too.
    EXPECT_EQ(device_values<float>(positions, 3 * n), host.positions);
    EXPECT_EQ(device_values<float>(normals, 3 * n), host.normals);
    EXPECT_EQ(device_values<int32_t>(media, n), host.medium_ids);
    EXPECT_EQ(device_values<int32_t>(instances, n), host.instance_ids);
    EXPECT_EQ(device_values<uint32_t>(offsets, n + 1), host.active_medium_offsets);
    EXPECT_EQ(device_values<int32_t>(list_media, a), host.active_medium_ids);
    EXPECT_EQ(device_values<int32_t>(list_instances, a), host.active_instance_ids);
}

// The owner instance list is null although one owner is declared. The handles are made-up numbers,
// which is fine only because the call has to throw before it uses one of them; the unchanged
// malloc count confirms that nothing was allocated.
TEST_F(OptixTurbidTest, UnpackRefusesAnIncompleteMappingBeforeAnyDeviceWork) {
    const int32_t ids[2] = {0, 0};
    const int mallocs = fake::state().malloc_calls;
    EXPECT_EQ(error_of([&] {
                  backend::unpack_turbid_radiation_samples_optix(fake::turbid_device(), 0x10, 0x20, 3, 1, ids, nullptr,
                                                                 ids, nullptr, nullptr, 0, 1, 2, 3, 4, 5, 6, 7);
              }),
              "invalid resident OptiX Turbid radiation sample mapping");
    EXPECT_EQ(fake::state().malloc_calls, mallocs);
}

// Leaf-RRT results varying with band and sample; sunlit probabilities outside
// [0, 1] included.
struct RrtArrays {
    std::vector<float> top, bottom, direct_top, direct_bottom, p_sun;
    // Values are laid out band by band, so band b of sample s is at b * n + s. For band 1 and
    // sample 2, top is 100 + 10 + 2 = 112 and bottom is 20 + 1 + 1 = 22. direct_top varies only
    // with the sample and direct_bottom only with the band, so swapped indices change the result.
    RrtArrays(size_t n, size_t bands) {
        for (size_t b = 0; b < bands; ++b)
            for (size_t s = 0; s < n; ++s) {
                top.push_back(100.0f + 10.0f * b + s);
                bottom.push_back(20.0f + b + 0.5f * s);
                direct_top.push_back(60.0f + 3.0f * s);
                direct_bottom.push_back(5.0f * b);
            }
        // With six samples this runs from -0.2 to 1.3, so the first and the last lie outside [0,
        // 1] and host and device must treat them alike.
        for (size_t s = 0; s < n; ++s) p_sun.push_back(-0.2f + 0.3f * static_cast<float>(s));
    }
    // The view holds bare pointers into these vectors, so the object must outlive each use of it.
    TurbidLeafRRTNativeResultView view(size_t n, size_t bands) const {
        return {top.data(), bottom.data(), direct_top.data(), direct_bottom.data(), p_sun.data(), n, bands};
    }
};

// Runs one set of leaf-RRT arrays through the host assembly and the device kernels, then compares
// the state planes, the convergence words, the two spectra and the per-owner group sums.
TEST_F(OptixTurbidTest, RadiationAssemblyEqualsTheHostAssembly) {
    const uint64_t id = add_domain(42, 2, 3);
    const TurbidDomainStorage::Resident& r = scene->turbid_domains.resident(id);
    const size_t n = r.sample_pool.samples.size(), B = 3;
    const OwnedTurbidRadiationRequest request = radiation_request({450.0f, 650.0f, 800.0f}, 0.1f, 0.15f, 0.2f);
    const RrtArrays rrt(n, B);
    const TurbidStateSoA host = assemble_turbid_radiation_state(r, request, rrt.view(n, B));

    const TurbidDomainDeviceView domain = scene->turbid_domain_device_view(id);
    // The device state is one block of planes with n floats each, so plane p of sample s is at p *
    // n + s.
    const DevicePtr state = zeros(4 * kTurbidStatePlaneCount * n), convergence = zeros(4 * n);
    const DevicePtr direct = zeros(4 * n * B), diffuse = zeros(4 * n * B);
    // Copies a run of floats from the request into the vectors that the launcher takes. Optics
    // hold one value for each owner and band, hence 2 * B, while the wavelengths are shared and
    // need only B.
    const auto as_vector = [](const float* p, size_t count) { return std::vector<float>(p, p + count); };
    const std::vector<TurbidRadiationGroupResult> groups = backend::assemble_turbid_radiation_state_optix(
        fake::turbid_device(), put(rrt.top), put(rrt.bottom), put(rrt.direct_top), put(rrt.direct_bottom),
        put(rrt.p_sun), domain.samples, domain.owner_offsets, state, convergence, direct, diffuse,
        static_cast<uint32_t>(n), 2, B, as_vector(request.wavelengths, B), as_vector(request.reflectance, 2 * B),
        as_vector(request.back_reflectance, 2 * B), as_vector(request.transmittance, 2 * B));

    const std::vector<float> planes = device_values<float>(state, kTurbidStatePlaneCount * n);
    // Plane 0 holds the sunlit probability, followed here by the sunlit and shaded field planes
    // and the leaf area. Host and device must agree bit for bit, including the samples whose input
    // probability lay outside [0, 1].
    for (size_t s = 0; s < n; ++s) {
        EXPECT_EQ(planes[s], host.p_sun[s]);
        for (uint32_t f = 0; f < kTurbidStateFieldPlanes; ++f) {
            EXPECT_EQ(planes[turbid_state_plane(0, f) * n + s], host.sunlit.fields[f][s]) << "field " << f;
            EXPECT_EQ(planes[turbid_state_plane(1, f) * n + s], host.shaded.fields[f][s]) << "field " << f;
        }
        // The leaf-area plane has no counterpart in the host block compared above, so it is
        // checked against the sample weights, which are its source.
        EXPECT_EQ(planes[kTurbidLeafAreaPlane * n + s], r.sample_pool.samples[s].weight);
    }
    // Each sample must carry the flags of both classes, sunlit and shaded.
    EXPECT_EQ(device_values<uint32_t>(convergence, n), std::vector<uint32_t>(n, kTurbidBothConverged));
    EXPECT_EQ(device_values<float>(direct, n * B), host.spectrum.direct_spectrum);
    EXPECT_EQ(device_values<float>(diffuse, n * B), host.spectrum.diffuse_spectrum);

    TurbidStateStorage states;
    // The store takes its block by move, and host is const and was compared above, so a copy is
    // handed over.
    TurbidStateSoA stored = host;
    const turbid::TurbidStateToken token = states.upsert_host_state(r, std::move(stored));
    // The host aggregation works on a resolved state and not on a bare block, which is why the
    // block was stored first.
    const std::vector<TurbidRadiationGroupResult> expected =
        aggregate_turbid_radiation_groups(states.resolve(token, scene->turbid_domains), r);
    ASSERT_EQ(groups.size(), 2u);
    for (size_t o = 0; o < 2; ++o) {
        EXPECT_EQ(groups[o].instance_id, 0u);  // left to the caller
        // The sums are compared exactly, so the device must add an owner's samples in a way that
        // rounds as the host does.
        EXPECT_EQ(groups[o].leaf_area, expected[o].leaf_area);
        EXPECT_EQ(groups[o].support, expected[o].support);
        EXPECT_EQ(groups[o].p_sun, expected[o].p_sun);
        EXPECT_EQ(groups[o].absorbed_sw_direct, expected[o].absorbed_sw_direct);
        EXPECT_EQ(groups[o].absorbed_sw_diffuse, expected[o].absorbed_sw_diffuse);
    }
}

// Two owners with two bands need 4 values in each optics list, and the reflectance has only 3. The
// other two lists have the right length, so only the first can cause the refusal.
TEST_F(OptixTurbidTest, RadiationAssemblyRefusesShortOpticsBeforeAnyDeviceWork) {
    const int mallocs = fake::state().malloc_calls;
    EXPECT_EQ(error_of([] {
                  backend::assemble_turbid_radiation_state_optix(fake::turbid_device(), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                                                 11, 3, 2, 2, {500, 600}, {0.1f, 0.1f, 0.1f},
                                                                 std::vector<float>(4, 0.1f),
                                                                 std::vector<float>(4, 0.1f));
              }),
              "invalid OptiX radiation postprocess spectral shape");
    EXPECT_EQ(fake::state().malloc_calls, mallocs);
}

TEST_F(OptixTurbidTest, StateReductionEqualsTheHostAggregation) {
    const uint64_t id = add_domain(42, 3, 4);
    TurbidStateStorage copy = scene->turbid_states;
    const auto& r = scene->turbid_domains.resident(id);
    TurbidStateSoA values = turbid_state_fixtures::state_values(r.sample_pool.samples.size(), 2.5f);
    // Sample 1 belongs to the first owner and sample 5 to the second, as each owner has four
    // samples. One loses its sunlit flag and the other its shaded flag, so both ways of being half
    // converged are covered.
    values.sunlit.converged[1] = 0;
    values.shaded.converged[5] = 0;
    const turbid::TurbidStateToken token = copy.upsert_host_state(r, std::move(values));
    scene->commit_turbid_states(std::move(copy));
    const std::vector<TurbidStateField> fields = {TurbidStateField::temperature, TurbidStateField::an,
                                                  TurbidStateField::emitted_longwave};
    const std::vector<TurbidStateAggregate> device = scene->aggregate_turbid_state(token, fields);
    // The reference reads the state after the commit, so both sides reduce the same values under
    // the same token.
    const std::vector<TurbidStateAggregate> host =
        aggregate_turbid_state_host(scene->turbid_states, token, scene->turbid_domains, fields);
    // The sizes must match before the loop indexes both lists with one counter.
    ASSERT_EQ(device.size(), host.size());
    for (size_t o = 0; o < host.size(); ++o) {
        EXPECT_EQ(device[o].instance_id, host[o].instance_id);
        EXPECT_EQ(device[o].component_id, host[o].component_id);
        EXPECT_EQ(device[o].leaf_area, host[o].leaf_area);
        EXPECT_EQ(device[o].support, host[o].support);
        EXPECT_EQ(device[o].converged, host[o].converged);
        EXPECT_EQ(device[o].p_sun, host[o].p_sun);
        ASSERT_EQ(device[o].fields.size(), fields.size());
        for (size_t f = 0; f < fields.size(); ++f) {
            const TurbidStateFieldStatistics &d = device[o].fields[f], &h = host[o].fields[f];
            EXPECT_EQ(d.field, h.field);
            EXPECT_EQ(d.mean, h.mean);
            EXPECT_EQ(d.sunlit_mean, h.sunlit_mean);
            EXPECT_EQ(d.shaded_mean, h.shaded_mean);
            EXPECT_EQ(d.second_moment, h.second_moment);
            EXPECT_EQ(d.variance, h.variance);
        }
    }
    // A sample counts as converged only when both classes are, so each of these owners has 4 - 1 =
    // 3.
    EXPECT_EQ(host[0].converged, 3u);  // samples 1 and 5 are converged in one class only
    EXPECT_EQ(host[1].converged, 3u);
    // Shows that the scene answered from the device and did not use the host aggregation.
    EXPECT_EQ(scene->turbid_state_counters.device_reduction_count, 1u);

    const auto launches = fake::turbid_kernel_state().launches.size();
    // With no fields requested there is still one entry per owner with its ids filled in, but area
    // and support stay zero because the reduction has nothing to run over.
    const std::vector<TurbidStateAggregate> none = scene->aggregate_turbid_state(token, {});
    ASSERT_EQ(none.size(), 3u);
    EXPECT_EQ(none[0].leaf_area, 0.0);
    EXPECT_EQ(none[0].support, 0u);
    EXPECT_TRUE(none[0].fields.empty());
    EXPECT_EQ(none[0].instance_id, host[0].instance_id);
    EXPECT_EQ(fake::turbid_kernel_state().launches.size(), launches + 1);  // an empty grid, launched as such
}

TEST_F(OptixTurbidTest, SampleDiagnosticReadsTheRequestedPositions) {
    const uint64_t id = add_domain(42, 2, 3);
    const turbid::TurbidStateToken token = commit_state(id, 4.0f);
    const OwnedTurbidState& held = scene->turbid_states.states.at(token.state_id);
    // Position 5 is asked for twice and out of order. The result must follow the request entry by
    // entry and must not be sorted or reduced to distinct positions.
    const TurbidStateSampleDiagnostics d =
        scene->diagnostic_turbid_state_samples(token, {5, 0, 5}, {TurbidStateField::gs});
    EXPECT_EQ(d.p_sun, (std::vector<float>{held.p_sun[5], held.p_sun[0], held.p_sun[5]}));
    ASSERT_EQ(d.fields.size(), 1u);
    // Index 1 of the result is the second requested position, sample 0; index 0 below is sample 5.
    EXPECT_EQ(d.fields[0].sunlit[1], held.sunlit[TurbidStateField::gs][0]);
    EXPECT_EQ(d.fields[0].shaded[0], held.shaded[TurbidStateField::gs][5]);
}

TEST_F(OptixTurbidTest, WeightedReductionGivesTheAnalyticMoments) {
    // Weights of 1 make this easy to check by hand: the mean is (1 + 3) / 2 = 2, the second moment
    // (1 + 9) / 2 = 5 and the variance 5 - 2 * 2 = 1. The sunlit and shaded means equal the
    // overall mean.
    const TurbidWeightedReductionResult r = scene->test_turbid_weighted_reduction({1.0f, 3.0f}, {1.0f, 1.0f});
    EXPECT_EQ(r.mean, 2.0);
    EXPECT_EQ(r.sunlit_mean, 2.0);
    EXPECT_EQ(r.shaded_mean, 2.0);
    EXPECT_EQ(r.second_moment, 5.0);
    EXPECT_EQ(r.variance, 1.0);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Each row is an input that must be refused, with its message. The second row has unequal
    // lengths and also an infinity, and expects the length message, so the lengths are checked
    // before the values.
    const struct {
        std::vector<float> values, weights;
        const char* message;
    } refused[] = {{{}, {}, "weighted Turbid reduction requires equally-sized values/weights"},
                   {{1.0f, inf}, {1.0f}, "weighted Turbid reduction requires equally-sized values/weights"},
                   {{1.0f}, {0.0f}, "weighted Turbid reduction input must be finite and positive"},
                   {{1.0f}, {-1.0f}, "weighted Turbid reduction input must be finite and positive"},
                   {{inf}, {1.0f}, "weighted Turbid reduction input must be finite and positive"},
                   {{1.0f}, {nan}, "weighted Turbid reduction input must be finite and positive"}};
    const int mallocs = fake::state().malloc_calls;
    for (const auto& c : refused)
        EXPECT_EQ(error_of([&] { scene->test_turbid_weighted_reduction(c.values, c.weights); }), c.message);
    // Taken over all rows together: none of the refused inputs may reach an allocation.
    EXPECT_EQ(fake::state().malloc_calls, mallocs);
    // Equal sunlit and shaded values never give a negative variance.
    EXPECT_EQ(scene->test_turbid_weighted_reduction({0.1f, 0.1f, 0.1f}, {0.3f, 0.7f, 1.1f}).variance, 0.0);
}

// Solves static physiology from a resident radiation state on the device and compares it with the
// host solver, which is given the same state from the host store. Planes and convergence words
// must match exactly, and the returned aggregates are spot-checked.
TEST_F(OptixTurbidTest, StaticPhysiologyEqualsTheHostAssembly) {
    const uint64_t id = add_domain(42, 2, 3);
    const TurbidDomainStorage::Resident& r = scene->turbid_domains.resident(id);
    const size_t n = r.sample_pool.samples.size(), B = 2;
    const RrtArrays rrt(n, B);
    // The radiation state comes first because the physiology takes its input from it. It is
    // committed so that the launcher can read it through device handles.
    TurbidStateSoA block =
        assemble_turbid_radiation_state(r, radiation_request({550.0f, 650.0f}), rrt.view(n, B));
    TurbidStateStorage copy = scene->turbid_states;
    const turbid::TurbidStateToken radiation = copy.upsert_host_state(r, std::move(block));
    scene->commit_turbid_states(std::move(copy));
    const OwnedTurbidState& source = scene->turbid_states.resolve(radiation, scene->turbid_domains);
    const OwnedTurbidStaticPhysiologyRequest request = static_request(50);
    const TurbidStateSoA host = assemble_turbid_static_physiology_state(r, request, source);

    const TurbidStateDeviceView in = scene->turbid_state_device_view(radiation);
    const TurbidDomainDeviceView domain = scene->turbid_domain_device_view(id);
    // The result goes into new buffers, so the radiation state used as input keeps its own planes.
    const DevicePtr out = zeros(4 * kTurbidStatePlaneCount * n), words = zeros(4 * n);
    // The aggregates come back in this order, so in the checks below fields[0] is an and fields[1]
    // is phi_f.
    const std::vector<TurbidStateField> fields = {TurbidStateField::an, TurbidStateField::phi_f};
    const std::vector<TurbidStateAggregate> device = backend::assemble_turbid_static_physiology_optix(
        fake::turbid_device(), in.state, in.convergence, domain.owner_offsets, static_cast<uint32_t>(n), 2,
        request.owners, request.co2, request.relative_humidity, request.max_iterations, request.tolerance, out, words,
        fields, radiation);
    const std::vector<float> planes = device_values<float>(out, kTurbidStatePlaneCount * n);
    const std::vector<uint32_t> converged = device_values<uint32_t>(words, n);
    for (size_t s = 0; s < n; ++s) {
        EXPECT_EQ(planes[s], host.p_sun[s]);
        for (uint32_t f = 0; f < kTurbidStateFieldPlanes; ++f) {
            EXPECT_EQ(planes[turbid_state_plane(0, f) * n + s], host.sunlit.fields[f][s]) << "field " << f;
            EXPECT_EQ(planes[turbid_state_plane(1, f) * n + s], host.shaded.fields[f][s]) << "field " << f;
        }
        // Bit 0 is the sunlit flag and bit 1 the shaded one, so a sample converged in both classes
        // holds 3 and one converged only in shade holds 2.
        EXPECT_EQ(converged[s], (host.sunlit.converged[s] ? 1u : 0u) | (host.shaded.converged[s] ? 2u : 0u));
    }
    // Without this, two results that are both zero throughout would also count as equal.
    EXPECT_GT(planes[turbid_state_plane(0, 7) * n], 0.0f);  // the lit, active owner assimilates
    // The host aggregation needs a stored state, so the solved block goes into a store of its own
    // and the scene's states stay as they are.
    TurbidStateStorage solved;
    TurbidStateSoA stored = host;
    const turbid::TurbidStateToken t = solved.upsert_host_state(r, std::move(stored));
    const std::vector<TurbidStateAggregate> expected =
        aggregate_turbid_state_host(solved, t, scene->turbid_domains, fields);
    ASSERT_EQ(device.size(), 2u);
    // One statistic for each owner, from different fields, so an exchange of owners or fields
    // would be noticed.
    EXPECT_EQ(device[1].fields[0].mean, expected[1].fields[0].mean);
    EXPECT_EQ(device[0].fields[1].second_moment, expected[0].fields[1].second_moment);
    // The convergence and owner-offset handles are zero here, and a call with such inputs has to
    // be refused.
    EXPECT_EQ(error_of([&] {
                  backend::assemble_turbid_static_physiology_optix(fake::turbid_device(), in.state, 0, 0, 3, 1,
                                                                   request.owners, request.co2,
                                                                   request.relative_humidity, 1, 0.1f, out, words,
                                                                   fields, radiation);
              }),
              "invalid OptiX resident Turbid static physiology inputs");
}

// A field scene whose samples point in varied directions, in the OptiX scene.
struct FieldFixture : OptixTurbidTest {
    // Held by pointer because the scene can be built only in SetUp, after the base fixture is
    // ready.
    std::unique_ptr<FieldScene> fs;
    turbid::TurbidStateToken state;

    void SetUp() override {
        // The base fixture must be set up first, since adopt below places the field scene into its
        // scene.
        OptixTurbidTest::SetUp();
        // The tilt runs from 0.3 to 1.5 radians, below a right angle, so z stays positive, and
        // each normal has unit length. The periods 11 and 9 share no factor, so a pair of tilt and
        // azimuth returns only after 99 indices, which spreads the samples over many orientation
        // bins.
        fs = std::make_unique<FieldScene>(2, 40, [](size_t i, turbid::TurbidLeafAreaSample& s) {
            const double t = 0.3 + 0.12 * static_cast<double>(i % 11), p = 0.7 * static_cast<double>(i % 9);
            s.normal[0] = static_cast<float>(std::sin(t) * std::cos(p));
            s.normal[1] = static_cast<float>(std::sin(t) * std::sin(p));
            s.normal[2] = static_cast<float>(std::cos(t));
            s.position[2] = 0.05f + 0.01f * static_cast<float>(i % 13);
        });
        // Four samples per leaf cell are far fewer than an owner has, which forces the tree to
        // split. It must be set before adopt, because the field is built from the adopted domain.
        fs->domains.resident(fs->domain_id).sample_pool.config.max_samples_per_leaf_cell = 4;
        state = adopt(*fs);
    }

    // The host field behind a committed token. The reference points into the scene's table, so it
    // should not be held across another commit.
    const OwnedTurbidField& host_field(const TurbidFieldToken& token) const {
        return scene->turbid_fields.fields.at(token.field_id);
    }
};

// Relative tolerance of one millionth of the host value, plus a tiny absolute part that matters
// when the host value is zero. For a host value of 2 the device may differ by about 0.000002. A
// NaN on either side fails, since a comparison with it is false.
bool near(double device, double host) { return std::fabs(device - host) <= 1e-6 * std::fabs(host) + 1e-12; }

// The host bins hold weighted sums, while the device bins hold the weight and the weighted means.
// The host sums are therefore divided by their weight before the comparison.
TEST_F(FieldFixture, BinsHoldTheHostFieldSums) {
    const TurbidFieldToken token = commit_field(state);
    const OwnedTurbidField& f = host_field(token);
    // Guards the comparison of interior cells below: a single cell would be a leaf and leave that
    // branch untested.
    ASSERT_GT(f.cells.size(), 3u);  // a tree with interior cells
    const TurbidFieldBuffers& b = scene->turbid_field_buffers.at(token.field_id);
    // The bins lie cell by cell in one flat array, so bin k of cell c is at c * kTurbidBinsPerCell
    // + k.
    const auto bins = device_values<DeviceTurbidFieldBin>(b.bins, f.cells.size() * kTurbidBinsPerCell);
    int populated = 0;
    for (size_t c = 0; c < f.cells.size(); ++c)
        for (uint32_t k = 0; k < kTurbidBinsPerCell; ++k) {
            const TurbidFieldBin& h = f.cells[c].bins[k];
            const DeviceTurbidFieldBin& d = bins[c * kTurbidBinsPerCell + k];
            // The weight is checked for every bin, empty ones included, and must be exact even in
            // interior cells.
            EXPECT_EQ(d.weight, static_cast<float>(h.weight_sum)) << c << "/" << k;
            // An empty bin has no mean, and dividing by its weight would give NaN. Its zero weight
            // has already been compared.
            if (!(h.weight_sum > 0.0)) continue;
            ++populated;
            const float values[3] = {static_cast<float>(h.source_sum / h.weight_sum),
                                     static_cast<float>(h.direct_sum / h.weight_sum),
                                     static_cast<float>(h.diffuse_sum / h.weight_sum)};
            // The order of the array above matches the kind numbers: 0 source, 1 direct, 2
            // diffuse.
            for (uint32_t kind = 0; kind < 3; ++kind) {
                if (f.cells[c].leaf)  // a leaf sums the same samples in the same order
                    EXPECT_EQ(turbid_bin_value(d, kind), values[kind]) << c << "/" << k;
                else
                    EXPECT_TRUE(near(turbid_bin_value(d, kind), values[kind])) << c << "/" << k;
            }
        }
    // Empty bins are skipped, so this makes sure that enough real comparisons took place.
    EXPECT_GT(populated, 20);
    EXPECT_TRUE(near(scene->turbid_field_integrated_source(token), f.integrated_source));
    // The one field commit in this test may sort its samples once; the integrated source read
    // above adds no sort.
    EXPECT_EQ(fake::turbid_kernel_state().sorts, 1);
}

// Asks host and device for the same lookups over a grid of points, directions, kinds and owners.
// Where the host finds a value the device must find the same one at the same depths, and where the
// host throws the device must throw the matching error.
TEST_F(FieldFixture, LookupsEqualTheHostLookup) {
    const TurbidFieldToken token = commit_field(state);
    // One selector per owner with its stable owner and medium ids and no alias. They are needed at
    // every grid point, because the owners occupy the same space.
    TurbidFieldOwnerSelector selectors[2];
    for (uint32_t k = 0; k < 2; ++k) {
        const TurbidSceneOwner& o = scene->turbid_domains.relations.owners[k];
        selectors[k] = {o.owner_id, o.medium_id, kTurbidNoAlias};
    }
    int compared = 0;
    // 6 * 5 points, 3 kinds and 2 selectors make 180 lookups. Some points may lie outside the
    // owners or find no populated bin, so the test requires only that more than 100 give a value.
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 5; ++j) {
            const float p[3] = {0.04f + 0.06f * i, 0.1f + 0.03f * j, 0.08f};
            // These directions are mostly not of unit length: at i = 0 and j = 0 it is (-0.6,
            // -0.6, 1). Host and device receive the same raw vector.
            const float n[3] = {0.3f * (j - 2), 0.2f * (i - 3), 1.0f};
            for (uint32_t kind = 0; kind < 3; ++kind)
                for (const TurbidFieldOwnerSelector* s : {&selectors[0], &selectors[1]}) {
                    const auto k = static_cast<TurbidFieldSourceKind>(kind);
                    TurbidFieldLookupResult host;
                    // A host error is kept as text and does not end the test, since it says what
                    // the device has to do at this point.
                    const std::string host_error = error_of([&] {
                        host = lookup_turbid_field_host(scene->turbid_fields, token, scene->turbid_domains,
                                                        scene->turbid_states, p, n, k, s);
                    });
                    TurbidFieldLookupResult device;
                    const std::string device_error =
                        error_of([&] { device = scene->lookup_turbid_field(token, p, n, k, s); });
                    if (!host_error.empty()) {
                        // The device words one case differently: its message covers a missing
                        // spatial and a missing orientation ancestor together. All other messages
                        // must be identical.
                        EXPECT_EQ(device_error, host_error == "Turbid field orientation has no populated ancestor"
                                                    ? "Turbid field lookup has no populated spatial/orientation ancestor"
                                                    : host_error);
                        continue;
                    }
                    ASSERT_EQ(device_error, "");
                    // Depths are integers that say which cell answered, so they must be equal;
                    // only the value gets the tolerance.
                    EXPECT_EQ(device.matched_depth, host.matched_depth);
                    EXPECT_EQ(device.fallback_depth, host.fallback_depth);
                    EXPECT_TRUE(near(device.value, host.value)) << device.value << " vs " << host.value;
                    ++compared;
                }
        }
    EXPECT_GT(compared, 100);
    // The counter rises for lookups that return a value and not for those that throw, so it equals
    // the number of comparisons.
    EXPECT_EQ(scene->turbid_field_counters.device_lookup_count, static_cast<uint64_t>(compared));
    // Both owners share one tetrahedron: without a selector every point is ambiguous.
    const float p[3] = {0.1f, 0.1f, 0.1f}, n[3] = {0.0f, 0.0f, 1.0f};
    EXPECT_EQ(error_of([&] { scene->lookup_turbid_field(token, p, n, TurbidFieldSourceKind::source, nullptr); }),
              "Turbid field lookup is ambiguous without a stable owner/medium selector");
    // The alias repeats the medium id and does not carry the no-alias mark, and such a selector
    // must be refused.
    const TurbidFieldOwnerSelector alias_is_medium{selectors[0].owner_id, selectors[0].medium_id,
                                                   selectors[0].medium_id};
    EXPECT_EQ(error_of([&] {
                  scene->lookup_turbid_field(token, p, n, TurbidFieldSourceKind::source, &alias_is_medium);
              }),
              "Turbid field owner selection requires stable owner and medium IDs");
    // Far from both tetrahedra, so the missing selector does not matter here and the error is
    // about position, not ambiguity.
    const float outside[3] = {2.0f, 2.0f, 2.0f};
    EXPECT_EQ(error_of([&] {
                  scene->lookup_turbid_field(token, outside, n, TurbidFieldSourceKind::source, nullptr);
              }),
              "Turbid field lookup is outside every field owner");
    // The three refused lookups above must not have been counted either.
    EXPECT_EQ(scene->turbid_field_counters.device_lookup_count, static_cast<uint64_t>(compared));
}

TEST_F(FieldFixture, ThermalSourceEqualsTheHostBuilder) {
    TurbidStateStorage copy = scene->turbid_states;
    const TurbidDomainStorage::Resident& r = scene->turbid_domains.resident(fs->domain_id);
    const size_t n = r.sample_pool.samples.size();
    TurbidStateSoA values = FieldScene::values(n);
    // Sunlit samples run from 290 to 296 and shaded ones from 283 to 287. The ranges do not
    // overlap and the periods 7 and 5 differ, so mixing up classes or samples changes the emitted
    // source.
    for (size_t i = 0; i < n; ++i) {
        values.sunlit[TurbidStateField::temperature][i] = 290.0f + static_cast<float>(i % 7);
        values.shaded[TurbidStateField::temperature][i] = 283.0f + static_cast<float>(i % 5);
    }
    const turbid::TurbidStateToken hot = copy.upsert_host_state(r, std::move(values));
    scene->commit_turbid_states(std::move(copy));
    TurbidSpectralInputs thermal;
    thermal.kind = TurbidObservationSourceKind::thermal_emission;
    thermal.wavelengths = {8000.0f, 10000.0f, 12000.0f};
    // One emissivity for each wavelength, all different, so a band paired with the wrong
    // emissivity would show.
    thermal.emissivity = {0.95f, 0.97f, 0.99f};
    const TurbidFieldToken token = commit_field(hot, 1u << 24, thermal);
    // A copy, because the host builder writes its spectra into the field and the committed one
    // must stay unchanged.
    OwnedTurbidField reference = host_field(token);
    build_turbid_thermal_spectral_field(reference, r, scene->turbid_states.resolve(hot, scene->turbid_domains));
    const TurbidFieldSpectraDiagnostic d = scene->diagnostic_turbid_field_spectra(token);
    // Checked before the loop, which indexes the host spectra by the device's length.
    ASSERT_EQ(d.front.size(), reference.spectral_source_front.size());
    for (size_t k = 0; k < d.front.size(); ++k) {
        EXPECT_TRUE(near(d.front[k], reference.spectral_source_front[k])) << k;
        EXPECT_TRUE(near(d.back[k], reference.spectral_source_back[k])) << k;
    }
    // A plain field has no spectral buffers.
    const TurbidFieldToken plain = commit_field(hot, 1u << 23);
    EXPECT_EQ(error_of([&] { scene->diagnostic_turbid_field_spectra(plain); }),
              "Resident OptiX TurbidField has no spectral source buffers. No fallback was performed.");
}

TEST_F(FieldFixture, SifSourceEqualsTheHostBuilder) {
    // A state with per-sample excitation spectra: planes and spectra placed on the device by hand.
    const TurbidDomainStorage::Resident& r = scene->turbid_domains.resident(fs->domain_id);
    // X is the number of excitation wavelengths and W the number of emission wavelengths. The two
    // differ, so exchanging them gives wrong sizes or wrong values.
    const size_t n = r.sample_pool.samples.size(), X = 2, W = 3;
    TurbidStateStorage copy = scene->turbid_states;
    TurbidStateSoA values = FieldScene::values(n);
    values.spectrum = turbid_state_fixtures::radiation_spectrum(n, X);
    // Each sample has X entries in the direct and in the diffuse spectrum. The periods 17 and 13
    // differ, so the two do not rise and fall together.
    for (size_t i = 0; i < n * X; ++i) {
        values.spectrum.direct_spectrum[i] = 1.0f + 0.1f * static_cast<float>(i % 17);
        values.spectrum.diffuse_spectrum[i] = 0.5f + 0.05f * static_cast<float>(i % 13);
    }
    for (size_t i = 0; i < n; ++i) {
        // The sunlit yield varies from 0.010 to 0.014 and the shaded one is fixed at 0.02, so the
        // classes can be told apart in the sums.
        values.sunlit[TurbidStateField::phi_f][i] = 0.01f + 0.001f * static_cast<float>(i % 5);
        values.shaded[TurbidStateField::phi_f][i] = 0.02f;
    }
    const turbid::TurbidStateToken sif = copy.upsert_host_state(r, std::move(values));
    scene->commit_turbid_states(std::move(copy));
    const OwnedTurbidState& held = scene->turbid_states.resolve(sif, scene->turbid_domains);
    TurbidSpectralInputs inputs;
    inputs.kind = TurbidObservationSourceKind::sif_emission;
    inputs.wavelengths = {690.0f, 740.0f, 760.0f};
    inputs.excitation_wavelengths = {450.0f, 550.0f};
    // Each matrix has X * W = 6 entries. Forward and backward differ, so swapping the front and
    // back results would be seen.
    inputs.sif_forward_matrix = {0.1f, 0.2f, 0.3f, 0.1f, 0.05f, 0.4f};
    inputs.sif_backward_matrix = {0.2f, 0.1f, 0.1f, 0.3f, 0.2f, 0.2f};
    // The field is built only in this copy and never committed; its tree is used for the host
    // reference and for the buffers filled by hand below.
    TurbidFieldStorage staged = scene->turbid_fields;
    const TurbidFieldToken token = build_field(staged, sif, 1u << 24, inputs, FieldScene::plain_channels());
    OwnedTurbidField reference = staged.fields.at(token.field_id);
    // The host builder fills the front and back spectra of the reference from the same held state
    // whose spectra are put on the device.
    build_turbid_sif_spectral_field(reference, r, held, X);

    const TurbidDomainDeviceView domain = scene->turbid_domain_device_view(fs->domain_id);
    const TurbidStateDeviceView view = scene->turbid_state_device_view(sif);
    std::vector<DeviceTurbidFieldCell> cells;
    // Cells and bounds are converted to their device form in host order, so that the bin offsets
    // of the two results line up.
    for (const TurbidFieldCell& c : reference.cells) cells.push_back(to_device_cell(c));
    std::vector<DeviceTurbidFieldBounds> bounds;
    for (const TurbidFieldOwnerBounds& b : reference.owner_bounds) bounds.push_back(to_device_bounds(b));
    const size_t C = cells.size();
    const DevicePtr d_cells = put(cells), d_bounds = put(bounds), bins = zeros(C * 32 * sizeof(DeviceTurbidFieldBin));
    // One float for each cell, bin and emission band, for each side of the leaf.
    const DevicePtr front = zeros(4 * C * 32 * W), back = zeros(4 * C * 32 * W);
    // The field assembly has to run first: the source launcher below takes these bins as an input,
    // and until now they hold only zeros.
    backend::assemble_turbid_field_optix(fake::turbid_device(), domain.samples, view.state, domain.owner_offsets,
                                         d_cells, d_bounds, bins, static_cast<uint32_t>(n), 2,
                                         static_cast<uint32_t>(C), reference.channels);
    // The emissivity list is empty because the emission here comes from the excitation spectra and
    // the two matrices.
    backend::assemble_turbid_observation_source_optix(
        fake::turbid_device(), domain.samples, view.state, put(held.spectrum.direct_spectrum),
        put(held.spectrum.diffuse_spectrum), domain.owner_offsets, d_cells, d_bounds, bins, front, back,
        static_cast<uint32_t>(n), 2, static_cast<uint32_t>(C), TurbidObservationSourceKind::sif_emission,
        inputs.wavelengths, {}, inputs.excitation_wavelengths, inputs.sif_forward_matrix, inputs.sif_backward_matrix);
    const std::vector<float> f = device_values<float>(front, C * 32 * W), g = device_values<float>(back, C * 32 * W);
    int nonzero = 0;
    for (size_t k = 0; k < f.size(); ++k) {
        EXPECT_TRUE(near(f[k], reference.spectral_source_front[k])) << k;
        EXPECT_TRUE(near(g[k], reference.spectral_source_back[k])) << k;
        // Counts the positive front values, so that the check after the loop rules out agreement
        // between two sets of zeros.
        nonzero += f[k] > 0.0f;
    }
    EXPECT_GT(nonzero, 20);
    // The same inputs with zero handles for the two excitation spectra. A SIF source cannot be
    // formed without them, so the call must throw.
    EXPECT_EQ(error_of([&] {
                  backend::assemble_turbid_observation_source_optix(
                      fake::turbid_device(), domain.samples, view.state, 0, 0, domain.owner_offsets, d_cells, d_bounds,
                      bins, front, back, static_cast<uint32_t>(n), 2, static_cast<uint32_t>(C),
                      TurbidObservationSourceKind::sif_emission, inputs.wavelengths, {}, inputs.excitation_wavelengths,
                      inputs.sif_forward_matrix, inputs.sif_backward_matrix);
              }),
              "invalid OptiX SIF source matrices");
    // Two emissivities for three wavelengths must be refused. The spectra handles are zero here as
    // well, yet the error names the emissivity.
    EXPECT_EQ(error_of([&] {
                  backend::assemble_turbid_observation_source_optix(
                      fake::turbid_device(), domain.samples, view.state, 0, 0, domain.owner_offsets, d_cells, d_bounds,
                      bins, front, back, static_cast<uint32_t>(n), 2, static_cast<uint32_t>(C),
                      TurbidObservationSourceKind::thermal_emission, inputs.wavelengths, {0.9f, 0.9f}, {}, {}, {});
              }),
              "invalid OptiX thermal emissivity");
}

TEST_F(FieldFixture, FailedLaunchReportsItsLabelAndReleasesTheScratch) {
    const size_t live = live_buffers();
    // Launches are counted from 0, so 1 lets the key launch succeed and fails the next one, when
    // the assembly already holds its scratch buffers.
    fake::turbid_kernel_state().fail_launch = 1;  // the bin reduction after the key launch
    EXPECT_EQ(error_of([&] { commit_field(state); }), "CUDA Turbid field: field reduction launch failed: fake CUDA error 98");
    // The live count covers the scratch memory as well as the field's own buffers, so both must
    // have been released.
    EXPECT_EQ(live_buffers(), live);
    // Only the field's own cells, bounds and bins are in this counter. The scratch is not, which
    // is why the live count is needed too.
    EXPECT_EQ(scene->turbid_field_counters.free_count, 3u);
}

}  // namespace
}  // namespace qaro::optix
