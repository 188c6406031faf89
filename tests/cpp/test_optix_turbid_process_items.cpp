// The per-item bodies of the CUDA energy-balance and joint kernels against the
// CPU model they must reproduce: the owner sources, the absorbed longwave and
// the damped sample update of the Turbid energy balance, the joint element step
// with its status, and the NaN a status must carry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/physiology/joint_coupling.hpp"
#include "optix/joint_device_items.hpp"
#include "turbid/turbid_energy_balance.hpp"
#include "turbid/turbid_energy_balance_items.hpp"
#include "joint_request_fixtures.hpp"

using namespace qaro;
using namespace qaro::backend;
using qaro::turbid::TurbidEnergyBalanceOwnerParameters;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Request structs carry buffers as 64-bit integers, and on the host the item bodies read and write
// through them as ordinary pointers. The vector must therefore outlive the struct and must not be
// resized after this call. The integer also drops constness: output vectors pass through the same
// const reference and are still written.
template <typename T>
uint64_t address(const std::vector<T>& v) {
    return reinterpret_cast<uintptr_t>(v.data());
}

// The tolerance is absolute below magnitude 1 and relative above it: an expected 0 allows 1e-6, an
// expected 300 allows 3e-4, about ten float steps at that size. A NaN on either side fails the
// check, so NaN results need a separate isnan test.
void expect_relative(double actual, double expected, const char* what, size_t k) {
    EXPECT_NEAR(actual, expected, 1e-6 * std::max(1.0, std::fabs(expected))) << what << " " << k;
}

TurbidEnergyBalanceOwnerParameters owner(float emissivity, float h, float lc, float g, uint8_t active = 1) {
    TurbidEnergyBalanceOwnerParameters o;
    o.active = active;
    o.emissivity = emissivity;
    o.sidedness = 2.0f;
    o.sensible_derivative = h;
    o.latent_coefficient = lc;
    o.ground_heat = g;
    return o;
}

// Three owners over seven samples: radiation-only leaves, leaves with sensible,
// latent and ground heat, and an inactive owner; n = 7 samples of varied state.
struct EnergyBalanceSamples {
    std::vector<TurbidEnergyBalanceOwnerParameters> owners = {owner(0.97f, 0.0f, 0.0f, 0.0f),
                                                              owner(0.94f, 12.0f, 0.02f, 15.0f),
                                                              owner(0.9f, 8.0f, 0.01f, 0.0f, 0)};
    // Half-open ranges with one entry more than there are owners: owner o holds samples offsets[o]
    // up to but not including offsets[o + 1]. Owner 1 has samples 3, 4 and 5, and the inactive
    // owner 2 has sample 6 alone.
    std::vector<uint64_t> offsets = {0, 3, 6, 7};
    // Samples 0 and 2 sit at the two ends, fully shaded and fully sunlit. Sample 0 also starts
    // both classes at 0 K, and sample 2 has no shortwave, so the edge inputs go through the same
    // comparison as the ordinary ones.
    std::vector<float> p_sun = {0.0f, 0.4f, 1.0f, 0.7f, 0.2f, 0.55f, 0.3f};
    std::vector<float> weight = {0.5f, 1.5f, 0.25f, 2.0f, 0.75f, 1.0f, 1.25f};
    std::vector<float> sunlit = {0.0f, 290.0f, 305.0f, 300.0f, 283.0f, 310.0f, 295.0f};
    std::vector<float> shaded = {0.0f, 288.0f, 299.0f, 296.0f, 281.0f, 302.0f, 293.0f};
    std::vector<float> longwave = {310.0f, 520.0f, 640.0f, 455.0f, 700.0f, 380.0f, 600.0f};
    std::vector<float> sw_sunlit = {450.0f, 300.0f, 0.0f, 620.0f, 210.0f, 150.0f, 90.0f};
    std::vector<float> sw_shaded = {60.0f, 40.0f, 0.0f, 80.0f, 30.0f, 20.0f, 10.0f};
    size_t n() const { return p_sun.size(); }

    // The 30 planes of a source state holding these values (the rest numbered).
    std::vector<float> source_planes() const {
        // Values lie plane after plane, so sample s of plane p is at p * n() + s. The filler is
        // the flat index times 0.001 and differs in each slot: with seven samples, plane 1 starts
        // at 0.007. A copy taken from the wrong plane or sample then shows up as a wrong number.
        std::vector<float> planes(kTurbidStatePlaneCount * n());
        for (size_t k = 0; k < planes.size(); ++k) planes[k] = 0.001f * static_cast<float>(k);
        for (size_t s = 0; s < n(); ++s) {
            planes[s] = p_sun[s];
            planes[kTurbidLeafAreaPlane * n() + s] = weight[s];
            planes[turbid_state_plane(0, kTurbidFieldAbsorbedSwDirect) * n() + s] = sw_sunlit[s];
            planes[turbid_state_plane(1, kTurbidFieldAbsorbedSwDirect) * n() + s] = sw_shaded[s];
        }
        return planes;
    }

    OwnedTurbidEnergyBalanceRequest request(float damping) const {
        OwnedTurbidEnergyBalanceRequest r;
        r.owners_storage = owners;
        r.air_temperature = 293.0f;
        r.vapor_pressure = 1200.0f;
        r.convergence_tolerance = 0.5f;
        r.damping = damping;
        r.newton_max_iterations = 30;
        r.newton_tolerance = 0.001f;
        // The views are bound last, once the owners have been copied into the request's own
        // storage. A change to that storage afterwards would need another bind.
        r.bind_views();
        return r;
    }
};

}  // namespace

// Step D: per sample the Newton solve of both classes, the damping, the change,
// the fluxes at the damped temperatures and the convergence test, with the
// state planes the assembly fills.
TEST(OptixTurbidEnergyBalanceItems, SampleUpdateEqualsTheCpuStep) {
    const EnergyBalanceSamples in;
    // Damping 1 takes the Newton result whole, while 0.5 lands halfway between the start and the
    // result. Running both shows an update that ignores the factor or swaps its two weights.
    for (float damping : {1.0f, 0.5f}) {
        const OwnedTurbidEnergyBalanceRequest r = in.request(damping);
        const std::vector<float> source = in.source_planes();
        // The solve updates the temperatures in place, so it gets copies and the fixture keeps the
        // starting values for the CPU side. The output state is filled with -1, which exposes a
        // plane that was never written where a zero or a physical value is expected.
        std::vector<float> sunlit = in.sunlit, shaded = in.shaded, out(source.size(), -1.0f), change(in.n());
        // The filler 7 means that a sample expected to report 0 passes only if the solve really
        // wrote its word.
        std::vector<uint32_t> convergence(in.n(), 7);
        DeviceEnergyBalanceRequest q;
        q.sample_count = static_cast<uint32_t>(in.n());
        q.owner_count = 3;
        q.source_state = address(source);
        q.owner_offsets = address(in.offsets);
        q.longwave = address(in.longwave);
        q.owners = address(in.owners);
        q.air_temperature = r.air_temperature;
        q.vapor_pressure = r.vapor_pressure;
        q.newton_max_iterations = 30;
        q.newton_tolerance = r.newton_tolerance;
        q.damping = damping;
        q.convergence_tolerance = r.convergence_tolerance;
        q.sunlit_temperatures = address(sunlit);
        q.shaded_temperatures = address(shaded);
        q.output_state = address(out);
        q.output_convergence = address(convergence);
        q.sample_change = address(change);
        for (uint32_t s = 0; s < in.n(); ++s) solve_turbid_energy_balance_sample(q, s);

        const size_t n = in.n();
        for (size_t s = 0; s < n; ++s) {
            // This repeats the lookup in the offsets {0, 3, 6, 7} by hand, so the expected owner
            // does not depend on the search under test. It must change together with those
            // offsets.
            const size_t o = s < 3 ? 0 : s < 6 ? 1 : 2;
            const TurbidEnergyBalanceOwnerParameters& p = in.owners[o];
            // An inactive owner skips the branch below, so its flux fields keep the defaults of
            // this type, and those defaults are what the kernel's output is compared with.
            TurbidEnergyBalanceSampleResult cpu;
            cpu.absorbed_longwave = in.longwave[s];
            float expected_change = 0.0f;
            // A sample of an inactive owner counts as converged, with its temperatures kept and a
            // change of 0. Otherwise one switched-off owner would keep the iteration from ever
            // finishing.
            uint8_t converged = 1;
            cpu.temperature_sunlit = in.sunlit[s];
            cpu.temperature_shaded = in.shaded[s];
            if (p.active != 0) {
                const auto lit = solve_turbid_leaf_temperature(r, p, in.sunlit[s], in.longwave[s], in.sw_sunlit[s]);
                const auto shade = solve_turbid_leaf_temperature(r, p, in.shaded[s], in.longwave[s], in.sw_shaded[s]);
                cpu.temperature_sunlit = damping * lit.temperature + (1.0f - damping) * in.sunlit[s];
                cpu.temperature_shaded = damping * shade.temperature + (1.0f - damping) * in.shaded[s];
                // The change is measured after damping and is the larger of the two classes. A
                // start of 290 with a Newton result of 300 and damping 0.5 gives 295, so the
                // change is 5 and not 10.
                expected_change = std::max(std::fabs(cpu.temperature_sunlit - in.sunlit[s]),
                                           std::fabs(cpu.temperature_shaded - in.shaded[s]));
                // This call has to follow the two damped assignments, because the result object
                // carries those temperatures in and the fluxes out.
                turbid_energy_balance_fluxes(r, p, in.p_sun[s], {in.sw_sunlit[s], in.sw_shaded[s]}, cpu);
                // Both Newton solves must have converged and the change must lie strictly below
                // the tolerance: a change of exactly 0.5 does not count here. The limit applies to
                // the damped change, so stronger damping meets it sooner.
                converged = lit.converged && shade.converged && r.convergence_tolerance > expected_change;
            }
            const auto plane = [&](uint32_t shaded_class, uint32_t field) {
                return out[turbid_state_plane(shaded_class, field) * n + s];
            };
            expect_relative(sunlit[s], cpu.temperature_sunlit, "sunlit temperature", s);
            expect_relative(shaded[s], cpu.temperature_shaded, "shaded temperature", s);
            expect_relative(plane(0, kTurbidEnergyTemperature), cpu.temperature_sunlit, "sunlit plane", s);
            expect_relative(plane(1, kTurbidEnergyTemperature), cpu.temperature_shaded, "shaded plane", s);
            expect_relative(change[s], expected_change, "change", s);
            expect_relative(plane(0, kTurbidFieldSensibleHeat), cpu.sensible_heat_sunlit, "sensible", s);
            expect_relative(plane(1, kTurbidFieldLatentHeat), cpu.latent_heat_shaded, "latent", s);
            expect_relative(plane(0, kTurbidFieldEmittedLongwave), cpu.emitted_longwave_sunlit, "emitted", s);
            expect_relative(plane(1, kTurbidFieldEmittedLongwave), cpu.emitted_longwave_shaded, "emitted", s);
            // The expected word is all or nothing. If one class fails, or the change is too large,
            // it is 0 and not the flag of the class that did converge.
            EXPECT_EQ(convergence[s], converged ? kTurbidBothConverged : 0u) << s;
            // Both classes absorb the same longwave on the top face; shortwave is carried, an..phi_f are zero.
            for (uint32_t c = 0; c < 2; ++c) {
                // Equality is exact because the incoming longwave is stored as it is, with no
                // arithmetic that could round it.
                EXPECT_EQ(plane(c, kTurbidFieldAbsorbedLwTop), in.longwave[s]) << s;
                EXPECT_EQ(plane(c, 5), 0.0f) << s;
                for (uint32_t f = 0; f < 4; ++f)
                    EXPECT_EQ(plane(c, f), source[turbid_state_plane(c, f) * n + s]) << s << " " << f;
                for (uint32_t f = 7; f <= 10; ++f) EXPECT_EQ(plane(c, f), 0.0f) << s << " " << f;
            }
            EXPECT_EQ(out[s], in.p_sun[s]);
            EXPECT_EQ(out[kTurbidLeafAreaPlane * n + s], in.weight[s]);
        }
    }
}

// Step A: each owner's instance radiates its samples' leaf-area mean emission
// / pi; an owner without a slot writes nothing, one without leaf area 0.
TEST(OptixTurbidEnergyBalanceItems, OwnerSourcesEqualTheCpuWeighting) {
    EnergyBalanceSamples in;
    in.offsets = {0, 3, 6, 6};  // the third owner has no samples
    const std::vector<float> source = in.source_planes();
    // The slot is the instance an owner writes to, and -1 means none. Owner 0 goes to instance 1
    // and owner 2 to instance 0, so a kernel that used the owner number as its index would fail.
    const std::vector<int32_t> slots = {1, -1, 0};
    // The filler -5 separates an instance left alone from one that was written with 0, which are
    // the two outcomes checked for owners 1 and 2.
    std::vector<float> instances = {-5.0f, -5.0f, -5.0f};
    TurbidEnergySourceArgs a;
    a.sunlit_temperatures = address(in.sunlit);
    a.shaded_temperatures = address(in.shaded);
    a.state = address(source);
    a.owner_offsets = address(in.offsets);
    // The leaf area is read straight out of the source state, so this is a byte address into that
    // buffer: 4 bytes per float, seven floats per plane, hence 28 bytes for each plane skipped.
    a.leaf_area = address(source) + 4 * in.n() * kTurbidLeafAreaPlane;
    a.owners = address(in.owners);
    a.owner_count = 3;
    a.owner_instance_ids = address(slots);
    a.instance_source = address(instances);
    for (uint32_t o = 0; o < 3; ++o) reduce_turbid_energy_source_item(a, o);
    // The reference is summed in double and averaged by leaf area. Owner 0's weights 0.5, 1.5 and
    // 0.25 give 2.25. Sample 0 is at 0 K and emits nothing, yet its weight still lowers the mean.
    // The owner's sidedness of 2 does not enter, since the source is a radiance per face.
    double w = 0.0, emitted = 0.0;
    for (size_t s = 0; s < 3; ++s) {
        const double t1 = in.sunlit[s], t2 = in.shaded[s], p = in.p_sun[s];
        w += in.weight[s];
        emitted += in.weight[s] * 0.97 * 5.670374419e-8 * (p * std::pow(t1, 4) + (1 - p) * std::pow(t2, 4));
    }
    expect_relative(instances[1], emitted / w / M_PI, "owner 0 source", 0);
    EXPECT_EQ(instances[0], 0.0f);   // the sampleless owner
    EXPECT_EQ(instances[2], -5.0f);  // owner 1 names no slot
    // 0.98 sigma T^4 / pi for instances no owner names.
    expect_relative(turbid_air_longwave_radiance(293.0f), 0.98 * 5.670374419e-8 * std::pow(293.0, 4) / M_PI,
                    "air radiance", 0);
}

// Step C: (top + bottom) x the sample's owner's emissivity.
TEST(OptixTurbidEnergyBalanceItems, AbsorbedLongwaveCombinesBothFaces) {
    const EnergyBalanceSamples in;
    // The bottom values are ten times the top ones, so leaving out a face or counting one twice
    // changes the sum. Sample 4 belongs to owner 1 and gives (5 + 50) * 0.94 = 51.7.
    const std::vector<float> top = {1, 2, 3, 4, 5, 6, 7}, bottom = {10, 20, 30, 40, 50, 60, 70};
    std::vector<float> longwave(in.n());
    // The fields are filled by position and the addresses are plain integers, so two swapped
    // buffers would still compile. The order is top, bottom, offsets, owners, sample count, owner
    // count, output.
    const TurbidLongwaveCombineArgs a{address(top),   address(bottom), address(in.offsets), address(in.owners),
                                      uint32_t(in.n()), 3,             address(longwave)};
    for (uint32_t s = 0; s < in.n(); ++s) combine_turbid_longwave_item(a, s);
    for (size_t s = 0; s < in.n(); ++s) {
        const float eps = in.owners[s < 3 ? 0 : s < 6 ? 1 : 2].emissivity;
        expect_relative(longwave[s], (top[s] + bottom[s]) * eps, "longwave", s);
    }
}

// The status of one iteration: the largest change of the active samples and
// whether all of them converged; a NaN change keeps the loop going.
TEST(OptixTurbidEnergyBalanceItems, StatusCarriesTheMaximumAndNaN) {
    const EnergyBalanceSamples in;
    struct Case {
        std::vector<float> change;
        std::vector<uint32_t> convergence;
        bool all;
        float maximum;
    };
    // A convergence word of 3 means both classes converged, so the 1 in the second case clears the
    // flag although the maximum stays 0.3. The last two cases put the NaN after and before
    // ordinary numbers. A plain "a < b ? b : a" maximum drops a NaN that arrives second, so both
    // orders are needed, and a NaN must also clear the flag when each word is 3.
    const Case cases[] = {
        {{0.1f, 0.3f, 0.2f, 0.0f, 0.05f, 0.1f, 9.0f}, {3, 3, 3, 3, 3, 3, 0}, true, 0.3f},  // inactive owner ignored
        {{0.1f, 0.3f, 0.2f, 0.0f, 0.05f, 0.1f, 0.0f}, {3, 1, 3, 3, 3, 3, 3}, false, 0.3f},
        {{0.1f, kNaN, 0.2f, 0.0f, 0.05f, 0.1f, 0.0f}, {3, 3, 3, 3, 3, 3, 3}, false, kNaN},
        {{kNaN, 0.3f, 0.2f, 0.9f, 0.05f, 0.1f, 0.0f}, {3, 3, 3, 3, 3, 3, 3}, false, kNaN},
    };
    for (const Case& c : cases) {
        // The item body only raises the maximum and clears the flag, so each case has to start
        // from 0 and 1. Values left from the previous case would leak into the next.
        float maximum = 0.0f;
        uint32_t all = 1;
        const TurbidEnergyStatusArgs a{address(c.change), address(c.convergence), address(in.owners),
                                       address(in.offsets), uint32_t(in.n()), 3, reinterpret_cast<uintptr_t>(&maximum),
                                       reinterpret_cast<uintptr_t>(&all)};
        for (uint32_t s = 0; s < in.n(); ++s) reduce_turbid_energy_status_item(a, s);
        EXPECT_EQ(all != 0, c.all);
        // NaN compares unequal even to itself, so the equality check in the other branch could not
        // accept it.
        if (std::isnan(c.maximum)) {
            EXPECT_TRUE(std::isnan(maximum));
            EXPECT_FALSE(maximum <= 1e30f);  // the loop's exit test
        } else {
            EXPECT_EQ(maximum, c.maximum);
        }
    }
}

namespace {

using qaro::physiology::JointBranchMemoryTable;
using qaro::physiology::JointElementDescriptor;

// The request's arrays as a device view over host memory, with the values
// planes seeded from the request as a stage seeds them.
struct HostJointView {
    // The view stores raw addresses into these two vectors and into the request and areas given to
    // the constructor. Those arguments must outlive this object, and a copy of it would have a
    // view that still points into the original's vectors.
    std::vector<float> values;
    std::vector<float> instance_radiance;
    optix::JointDeviceView view;

    HostJointView(const OwnedJointThermoPhysiologyRequest& r, uint32_t primitives, const std::vector<float>& areas) {
        const size_t n = r.element_list.size();
        // Planes that are not seeded start at zero. Element i of plane k is at k * n + i: plane 0
        // takes the temperature, 7 the sunlit fraction, 8 and 9 the sunlit and shaded
        // temperatures. With six elements the sunlit fraction starts at index 42.
        values.assign(optix::kJointPlaneCount * n, 0.0f);
        std::copy(r.initial_temperature.begin(), r.initial_temperature.end(), values.begin());
        std::copy(r.sunlit_fraction.begin(), r.sunlit_fraction.end(), values.begin() + 7 * n);
        std::copy(r.initial_temperature_sunlit.begin(), r.initial_temperature_sunlit.end(), values.begin() + 8 * n);
        std::copy(r.initial_temperature_shaded.begin(), r.initial_temperature_shaded.end(), values.begin() + 9 * n);
        instance_radiance.assign(4, 0.0f);
        optix::JointDeviceView& v = view;
        v.elements = address(r.element_list);
        v.transport_medium_ids = address(r.transport_medium_ids);
        v.transport_instance_ids = address(r.transport_instance_ids);
        v.terrain_primitive_indices = address(r.terrain_primitive_indices);
        v.primitive_areas = address(areas);
        v.emissivity = address(r.emissivity);
        v.sidedness = address(r.sidedness);
        v.sensible_derivative = address(r.sensible_derivative);
        v.latent_coefficient = address(r.latent_coefficient);
        v.ground_heat = address(r.ground_heat);
        v.absorbed_shortwave_sunlit = address(r.absorbed_shortwave_sunlit);
        v.absorbed_shortwave_shaded = address(r.absorbed_shortwave_shaded);
        v.apar_sunlit = address(r.apar_sunlit);
        v.apar_shaded = address(r.apar_shaded);
        v.leaf_width = address(r.leaf_width);
        v.stomata_sides = address(r.stomata_sides);
        v.vcmax25 = address(r.vcmax25);
        v.jmax25 = address(r.jmax25);
        v.rd25 = address(r.rd25);
        v.ball_berry_slope = address(r.ball_berry_slope);
        v.ball_berry_intercept = address(r.ball_berry_intercept);
        v.values = address(values);
        v.instance_radiance = address(instance_radiance);
        v.element_count = static_cast<uint32_t>(n);
        v.terrain_primitive_count = static_cast<uint32_t>(r.terrain_primitive_indices.size());
        v.primitive_count = primitives;
        v.instance_count = 4;
        v.air_temperature = r.air_temperature;
        v.co2 = r.co2;
        v.relative_humidity = r.relative_humidity;
        v.vapor_pressure = r.vapor_pressure;
        v.pressure = r.pressure;
        v.wind_speed = r.wind_speed;
        v.damping = r.damping;
    }

    float plane(uint32_t k, size_t i) const { return values[k * view.element_count + i]; }
};

// Mesh, terrain and Turbid elements of every step model: coefficient energy
// balance, Farquhar (sunlit in daylight, shaded at night), a prescribed one.
OwnedJointThermoPhysiologyRequest mixed_request() {
    OwnedJointThermoPhysiologyRequest r = joint_request_fixtures::joint_request(6);
    using R = qaro::physiology::JointRepresentation;
    const uint8_t kinds[6] = {uint8_t(R::mesh), uint8_t(R::mesh), uint8_t(R::terrain),
                              uint8_t(R::turbid), uint8_t(R::mesh), uint8_t(R::turbid)};
    for (size_t i = 0; i < 6; ++i) r.element_list[i].representation = kinds[i];
    // What the local index refers to depends on the representation: a primitive for a mesh
    // element, an owner for a Turbid one. The mesh elements take primitives 2, 0 and 1 out of
    // element order, and the terrain takes 3 and 4, so the five primitives are covered once each.
    r.element_list[0].local_index = 2;
    r.element_list[1].local_index = 0;
    r.element_list[1].mode = qaro::physiology::kJointFarquharMode;
    r.element_list[1].farquhar_index = 0;
    r.element_list[3].local_index = 0;  // owner 0
    r.element_list[3].mode = qaro::physiology::kJointFarquharMode;
    r.element_list[3].farquhar_index = 1;
    r.element_list[4].local_index = 1;
    r.element_list[4].mode = qaro::physiology::kJointPrescribedMode;
    r.element_list[4].dynamic = 0;
    r.element_list[5].local_index = 1;  // owner 1
    r.terrain_primitive_indices = {3, 4};
    // Only the Turbid elements 3 and 5 have an instance of their own, 2 and 3. The other elements
    // carry 0, which the publish test uses to check that instance 0 stays unwritten.
    r.transport_instance_ids = {0, 0, 0, 2, 0, 3};
    // Several inputs grow with the element number, so reading a neighbour's value changes the
    // result. Light is 1200 on the sunlit class and 0 on the shaded one, which sends the two
    // classes of one Farquhar element down different branches.
    for (size_t i = 0; i < 6; ++i) {
        r.vcmax25[i] = 55.0f + 5.0f * static_cast<float>(i);
        r.jmax25[i] = 100.0f;
        r.rd25[i] = 1.2f;
        r.ball_berry_slope[i] = 9.0f;
        r.ball_berry_intercept[i] = 0.01f;
        r.apar_sunlit[i] = 1200.0f;
        r.apar_shaded[i] = 0.0f;
        r.latent_coefficient[i] = 0.01f * static_cast<float>(i);
        r.ground_heat[i] = 5.0f * static_cast<float>(i);
        r.initial_temperature_sunlit[i] = 290.0f + static_cast<float>(i);
    }
    r.damping = 0.7f;
    r.bind_elements();
    return r;
}

}  // namespace

// The element body of the solve kernel against the CPU element loop over two
// iterations (the second reads the first's branch memory): the absorbed
// longwave of every representation, all twenty planes and the status.
TEST(OptixJointItems, ElementStepEqualsTheCpuIteration) {
    const OwnedJointThermoPhysiologyRequest r = mixed_request();
    const size_t n = r.element_list.size();
    const std::vector<float> areas = {1.0f, 2.0f, 0.5f, 3.0f, 1.5f};
    const std::vector<float> eb_top = {310.0f, 280.0f, 350.0f, 300.0f, 330.0f};
    const std::vector<float> eb_bottom = {20.0f, 15.0f, 5.0f, 40.0f, 25.0f};
    std::vector<turbid::TurbidLeafAreaSample> samples(5);
    const std::vector<float> rrt_top = {300.0f, 320.0f, 340.0f, 260.0f, 280.0f}, rrt_bottom = {90, 80, 70, 60, 50};
    for (size_t k = 0; k < samples.size(); ++k) samples[k].weight = 0.5f + static_cast<float>(k);
    const std::vector<uint64_t> offsets = {0, 3, 5};

    HostJointView device(r, 5, areas);
    optix::JointStatusDevice status;
    // The arguments hold the address of the status object, so resetting it by assignment inside
    // the loop keeps them valid. The last field selects between a full update and a pass over the
    // longwave alone.
    optix::JointSolveArgs a{device.view, address(eb_top), address(eb_bottom), address(rrt_top), address(rrt_bottom),
                            address(samples), address(offsets), reinterpret_cast<uintptr_t>(&status), true};

    JointThermoPhysiologyState cpu = qaro::physiology::joint_initial_state(r);
    JointBranchMemoryTable memory(n);
    qaro::physiology::CouplingConvergenceHistory history;
    std::vector<float> received(5);
    for (size_t p = 0; p < 5; ++p) received[p] = eb_top[p] + eb_bottom[p];
    for (int iteration = 0; iteration < 2; ++iteration) {
        // The element body accumulates into the status, so each iteration starts from zero maxima
        // and a set flag that elements can only clear.
        status = optix::JointStatusDevice{};
        status.all_converged = 1;
        for (uint32_t i = 0; i < n; ++i) optix::solve_joint_element(a, i);

        qaro::physiology::joint_mesh_terrain_longwave(r, received, areas, cpu);
        // The mesh and terrain call does not cover the Turbid elements, so their absorbed longwave
        // is averaged here by leaf area. It must be in place before the CPU iteration reads it.
        // Owner 1 has samples 3 and 4 with weights 3.5 and 4.5: (320 * 3.5 + 330 * 4.5) / 8 =
        // 325.625, times the element's emissivity.
        for (size_t i : {size_t(3), size_t(5)}) {
            const size_t o = r.element_list[i].local_index;
            double w = 0.0, lw = 0.0;
            for (uint64_t k = offsets[o]; k < offsets[o + 1]; ++k) {
                w += samples[k].weight;
                lw += double(rrt_top[k] + rrt_bottom[k]) * (double(r.emissivity[i]) * samples[k].weight);
            }
            cpu.absorbed_longwave[i] = static_cast<float>(lw / w);
        }
        const bool converged = qaro::physiology::joint_element_iteration(r, cpu, memory, history);

        const auto planes = backend::joint_value_sequences(cpu);
        // The printed index packs both loop counters: 705 is plane 7 of element 5.
        for (uint32_t k = 0; k < 20; ++k)
            for (size_t i = 0; i < n; ++i) expect_relative(device.plane(k, i), (*planes[k])[i], "plane", 100 * k + i);
        expect_relative(status.max_temperature_change, history.max_temperature_change, "temperature change", 0);
        expect_relative(status.max_energy_residual, history.max_energy_residual, "energy residual", 0);
        expect_relative(status.max_physiology_change, history.max_physiology_change, "physiology change", 0);
        // The status flag alone does not decide convergence. The three maxima are tested against
        // the request's tolerances as well, inclusively, and a NaN maximum fails its comparison.
        EXPECT_EQ(status.all_converged != 0 && status.max_temperature_change <= r.convergence_tolerance &&
                      status.max_energy_residual <= r.energy_tolerance &&
                      status.max_physiology_change <= r.physiology_tolerance,
                  converged);
    }
    // Agreement with the CPU would also hold if both sides left assimilation at zero, so this
    // checks that the sunlit branch was really taken.
    EXPECT_GT(device.plane(optix::kJointAn, 1), 0.0f);  // the sunlit Farquhar branch assimilates

    // The final pass refreshes the absorbed longwave only.
    const std::vector<float> before = device.values;
    // The longwave inputs have not changed since the last iteration, so refreshing that plane
    // stores the same bits again. The whole array can therefore be compared exactly, and any
    // difference means that another plane was updated.
    a.update = false;
    status.max_temperature_change = 0.0f;
    for (uint32_t i = 0; i < n; ++i) optix::solve_joint_element(a, i);
    EXPECT_EQ(device.values, before);
    EXPECT_EQ(status.max_temperature_change, 0.0f);
}

// A NaN absorbed shortwave makes a NaN residual: the status keeps the NaN and
// clears the all-converged flag, as the CPU maximum keeps it.
TEST(OptixJointItems, NaNMeasuresNeverConverge) {
    OwnedJointThermoPhysiologyRequest r = joint_request_fixtures::joint_request(3);
    // The NaN sits in the middle element, so it has to displace the finite residual of element 0
    // and then survive the one of element 2.
    r.absorbed_shortwave_sunlit[1] = kNaN;
    const std::vector<float> areas(3, 1.0f), top(3, 300.0f), bottom(3, 0.0f);
    HostJointView device(r, 3, areas);
    optix::JointStatusDevice status;
    status.all_converged = 1;
    // The four Turbid inputs are null here, which is valid only while the request holds no Turbid
    // element to read them.
    const optix::JointSolveArgs a{device.view, address(top), address(bottom), 0, 0, 0, 0,
                                  reinterpret_cast<uintptr_t>(&status), true};
    for (uint32_t i = 0; i < 3; ++i) optix::solve_joint_element(a, i);
    EXPECT_TRUE(std::isnan(status.max_energy_residual));
    EXPECT_EQ(status.all_converged, 0u);
    EXPECT_FALSE(status.max_energy_residual <= r.energy_tolerance);
}

// The publish body: a mesh element's radiative temperature at its primitive,
// the first terrain element at every terrain primitive, a Turbid element's
// classes and emitted radiance at its instance (as the CPU pass applies them).
TEST(OptixJointItems, PublishWritesWhatTheCpuPassApplies) {
    const OwnedJointThermoPhysiologyRequest r = mixed_request();
    const std::vector<float> areas(5, 1.0f);
    HostJointView device(r, 5, areas);
    // A filler of -1 marks the entries that publishing leaves untouched.
    std::vector<float> primitives(5, -1.0f), sunlit(4, -1.0f), shaded(4, -1.0f), fraction(4, -1.0f),
        emissivity(4, -1.0f);
    const optix::JointPublishArgs a{device.view, address(primitives), address(sunlit), address(shaded),
                                    address(fraction), address(emissivity)};
    for (uint32_t i = 0; i < r.element_list.size(); ++i) optix::publish_joint_element(a, i);

    JointThermoPhysiologyState cpu = qaro::physiology::joint_initial_state(r);
    // Besides returning the instance temperatures, this call fills the primitive temperatures and
    // instance emissivities of the CPU state, so it must run before they are compared. No solve
    // comes first on either side: both publish the request's initial values.
    const qaro::physiology::JointInstanceThermalState instances =
        qaro::physiology::joint_thermal_overrides(r, cpu, 5, 4);
    const std::vector<float> radiance = qaro::physiology::joint_instance_longwave_radiance(r, cpu);
    for (size_t p = 0; p < 5; ++p) EXPECT_EQ(primitives[p], cpu.primitive_temperatures[p]) << p;
    for (size_t j : {size_t(2), size_t(3)}) {
        EXPECT_EQ(sunlit[j], instances.temperature_sunlit[j]);
        EXPECT_EQ(shaded[j], instances.temperature_shaded[j]);
        EXPECT_EQ(fraction[j], instances.sunlit_fraction[j]);
        EXPECT_EQ(emissivity[j], cpu.instance_emissivities[j]);
        EXPECT_EQ(device.instance_radiance[j], radiance[j]);
    }
    // Elements 0, 1, 2 and 4 do name instance 0, but none of them is Turbid, so the representation
    // and not the instance number decides what is published.
    EXPECT_EQ(sunlit[0], -1.0f);  // instances without a Turbid element are not published
}
