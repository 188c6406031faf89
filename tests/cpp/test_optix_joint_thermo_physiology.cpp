// The OptiX joint thermo-physiology solve on the stand-in runtime: its refusals
// before the scene is touched, the iteration counts, the energy balance its
// elements converge to, the commit of a converged solve and the restoration of
// the scene's thermal inputs after one that did not converge.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "joint_request_fixtures.hpp"
#include "optix/joint_staging.hpp"
#include "optix_turbid_process_fixture.hpp"

using namespace qaro;
using namespace qaro::optix;
using physiology::JointRepresentation;

namespace {

struct OptixJointTest : OptixTurbidProcessTest {
    uint64_t domain_id = 0;

    void SetUp() override {
        OptixTurbidProcessTest::SetUp();
        build_process_scene();
        domain_id = add_domain();
    }

    // Two mesh elements, the domain's two owners and a terrain element of two
    // primitives, all coefficient energy balance.
    OwnedJointThermoPhysiologyRequest request() const {
        OwnedJointThermoPhysiologyRequest r = joint_request_fixtures::joint_request(5);
        const JointRepresentation kinds[5] = {JointRepresentation::mesh, JointRepresentation::mesh,
                                              JointRepresentation::turbid, JointRepresentation::turbid,
                                              JointRepresentation::terrain};
        const uint32_t local[5] = {0, 5, 0, 1, 0};
        for (size_t i = 0; i < 5; ++i) {
            r.element_list[i].representation = static_cast<uint8_t>(kinds[i]);
            r.element_list[i].local_index = local[i];
        }
        r.domain_ids = {0, 0, domain_id, domain_id, 0};
        r.transport_medium_ids = {-1, -1, 0, 1, -1};
        r.transport_instance_ids = {-1, -1, 0, 1, -1};
        r.terrain_primitive_indices = {12, 13};
        r.bind_elements();
        return r;
    }

    static void make_prescribed(OwnedJointThermoPhysiologyRequest& r) {
        for (physiology::JointElementDescriptor& e : r.element_list) e.mode = 0, e.dynamic = 0;
        r.bind_elements();
    }

    StagedJointThermoPhysiology stage(const OwnedJointThermoPhysiologyRequest& r) {
        return stage_joint_thermo_physiology(*sim, *scene, r);
    }

    // Thermal inputs a caller set before the solve.
    void set_inputs() {
        const size_t P = scene->n_primitives();
        scene->set_primitive_temperatures(std::vector<float>(P, 301.0f));
        scene->set_primitive_emissivities(std::vector<float>(P, 0.9f));
        scene->set_instance_turbid_thermal_state({302.0f, 303.0f}, {299.0f, 298.0f}, {0.25f, 0.75f}, {0.93f, 0.94f});
    }

    JointSceneThermalInputs host_inputs() const {
        return {scene->primitive_temperatures,      scene->primitive_emissivities, scene->instance_temperature_sunlit,
                scene->instance_temperature_shaded, scene->instance_sunlit_fraction, scene->instance_emissivity};
    }

    // The host copies equal the device values, or both are absent.
    void expect_host_equals_device() const {
        const auto check = [&](const std::vector<float>& host, const DeviceArray& device, const char* what) {
            if (host.empty()) {
                EXPECT_EQ(device.ptr, 0u) << what;
            } else {
                ASSERT_NE(device.ptr, 0u) << what;
                EXPECT_EQ(device_values<float>(device.ptr, host.size()), host) << what;
            }
        };
        check(scene->primitive_temperatures, scene->d_primitive_temperatures, "primitive temperatures");
        check(scene->primitive_emissivities, scene->d_primitive_emissivities, "primitive emissivities");
        check(scene->instance_temperature_sunlit, scene->d_instance_turbid[0], "sunlit temperature");
        check(scene->instance_temperature_shaded, scene->d_instance_turbid[1], "shaded temperature");
        check(scene->instance_sunlit_fraction, scene->d_instance_turbid[2], "sunlit fraction");
        check(scene->instance_emissivity, scene->d_instance_turbid[3], "emissivity");
    }
};

void expect_same(const JointSceneThermalInputs& a, const JointSceneThermalInputs& b) {
    EXPECT_EQ(a.primitive_temperatures, b.primitive_temperatures);
    EXPECT_EQ(a.primitive_emissivities, b.primitive_emissivities);
    EXPECT_EQ(a.temperature_sunlit, b.temperature_sunlit);
    EXPECT_EQ(a.temperature_shaded, b.temperature_shaded);
    EXPECT_EQ(a.sunlit_fraction, b.sunlit_fraction);
    EXPECT_EQ(a.emissivity, b.emissivity);
}

}  // namespace

TEST_F(OptixJointTest, RefusalsComeBeforeTheSceneIsTouched) {
    set_inputs();
    const uint64_t other = add_domain(8);
    const struct {
        const char* name;
        std::function<void(OwnedJointThermoPhysiologyRequest&)> change;
        const char* message;
    } cases[] = {
        {"no Turbid element",
         [](auto& r) {
             for (auto& e : r.element_list) e.representation = 0;
         },
         "OptiX joint_thermo_physiology requires a resident Turbid domain. No fallback was performed."},
        {"domain id 0", [](auto& r) { r.domain_ids = {0, 0, 0, 0, 0}; },
         "OptiX joint_thermo_physiology requires a resident Turbid domain. No fallback was performed."},
        {"two domains", [&](auto& r) { r.domain_ids[3] = other; },
         "OptiX joint_thermo_physiology currently requires one resident Turbid domain. No fallback was performed."},
        {"instance -1", [](auto& r) { r.transport_instance_ids[2] = -1; },
         "OptiX joint Turbid instance is outside the scene"},
        {"stale domain", [](auto& r) { r.domain_ids[2] = r.domain_ids[3] = 987654; },
         "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."},
    };
    const JointSceneThermalInputs before = host_inputs();
    const int mallocs = fake::state().malloc_calls, copies = fake::state().copy_calls;
    for (const auto& c : cases) {
        OwnedJointThermoPhysiologyRequest r = request();
        c.change(r);
        r.bind_elements();
        EXPECT_EQ(error_of([&] { stage(r); }), c.message) << c.name;
    }
    EXPECT_EQ(fake::state().malloc_calls, mallocs);
    EXPECT_EQ(fake::state().copy_calls, copies);
    EXPECT_TRUE(fake::pipeline_state().launches.empty());
    expect_same(host_inputs(), before);
}

// Prescribed elements converge in the first iteration: one dispatch, one
// status download, both transports run twice (loop and final pass); a budget
// of 2^31 - 1 iterations reserves only a little history.
TEST_F(OptixJointTest, PrescribedElementsConvergeInTheFirstIteration) {
    OwnedJointThermoPhysiologyRequest r = request();
    make_prescribed(r);
    r.max_iterations = std::numeric_limits<int32_t>::max();
    const StagedJointThermoPhysiology staged = stage(r);
    EXPECT_TRUE(staged.state.history.converged);
    EXPECT_EQ(staged.state.history.iterations, 1u);
    EXPECT_EQ(staged.iteration_dispatches, 1u);
    EXPECT_EQ(staged.scalar_downloads, 1u);
    EXPECT_EQ(count_launches(true), 2u);
    EXPECT_EQ(count_launches(false), 2u);
    EXPECT_LE(staged.state.history.temperature_change_history.capacity(), 64u);
    EXPECT_EQ(staged.state.temperature, r.initial_temperature);
    EXPECT_EQ(staged.state.ground_heat, r.ground_heat);
    EXPECT_TRUE(staged.state.primitive_temperatures.empty());
    // Absorbed longwave: mesh eps (top + bottom); Turbid owners eps x both faces.
    EXPECT_FLOAT_EQ(staged.state.absorbed_longwave[0], 0.95f * (kPrimitiveTop + kPrimitiveBottom));
    EXPECT_FLOAT_EQ(staged.state.absorbed_longwave[2], 0.95f * 2.0f * kLeafFaceIrradiance);
    EXPECT_FLOAT_EQ(staged.state.absorbed_longwave[4], 0.95f * (kPrimitiveTop + kPrimitiveBottom));
}

// Dynamic elements converge to their energy balance; the converged commit
// raises the three generations, keeps the values buffer and leaves the host
// copies equal to the published device values.
TEST_F(OptixJointTest, ConvergedSolveIsCommittedWithItsPublishedInputs) {
    const OwnedJointThermoPhysiologyRequest r = request();
    StagedJointThermoPhysiology staged = stage(r);
    ASSERT_TRUE(staged.state.history.converged);
    EXPECT_GT(staged.iteration_dispatches, 1u);
    const JointThermoPhysiologyState& s = staged.state;
    for (size_t i = 0; i < 5; ++i) {
        for (bool sunlit : {true, false}) {
            const double t = sunlit ? s.temperature_sunlit[i] : s.temperature_shaded[i];
            const double sw = sunlit ? r.absorbed_shortwave_sunlit[i] : r.absorbed_shortwave_shaded[i];
            const double balance = sw + s.absorbed_longwave[i] -
                                   r.sidedness[i] * r.emissivity[i] * 5.6703744e-8 * std::pow(t, 4) -
                                   r.sensible_derivative[i] * (t - r.air_temperature);
            EXPECT_LT(std::fabs(balance), 2.0) << i << " " << sunlit;
        }
    }
    const DevicePtr values = staged.values;
    const uint64_t id = s.id;
    finish_joint_thermo_physiology(*scene, std::move(staged));
    EXPECT_EQ(scene->joint_counters.joint_generation, 1u);
    EXPECT_EQ(scene->joint_counters.mesh_generation, 1u);
    EXPECT_EQ(scene->joint_counters.turbid_generation, 1u);
    EXPECT_EQ(scene->joint_values_buffer.ptr, values);
    EXPECT_EQ(scene->joint_state.id, id);
    expect_host_equals_device();
    // The mesh element's primitive radiates at the solved temperature.
    EXPECT_NEAR(scene->primitive_temperatures[5], scene->joint_state.temperature[1], 0.5);

    // A second converged commit replaces the values buffer and frees the first.
    finish_joint_thermo_physiology(*scene, stage(r));
    EXPECT_EQ(scene->joint_counters.joint_generation, 2u);
    EXPECT_FALSE(live(values));
}

// A solve that does not converge leaves the scene's thermal inputs as they
// were, host and device, or cleared when there were none; a restore that fails
// is named while the other two inputs are still restored.
TEST_F(OptixJointTest, NonConvergedSolveRestoresTheSceneInputs) {
    OwnedJointThermoPhysiologyRequest r = request();
    r.max_iterations = 1;
    r.damping = 0.5f;
    for (bool had_inputs : {false, true}) {
        if (had_inputs) set_inputs();
        const JointSceneThermalInputs before = host_inputs();
        StagedJointThermoPhysiology staged = stage(r);
        ASSERT_FALSE(staged.state.history.converged);
        finish_joint_thermo_physiology(*scene, std::move(staged));
        expect_same(host_inputs(), before);
        expect_host_equals_device();
        EXPECT_EQ(scene->joint_counters.joint_generation, 0u);
        EXPECT_EQ(scene->joint_values_buffer.ptr, 0u);
    }

    const JointSceneThermalInputs before = host_inputs();
    StagedJointThermoPhysiology staged = stage(r);
    fake::state().fail_copy_call = fake::state().copy_calls;  // the first restoring upload
    const std::string message = error_of([&] { finish_joint_thermo_physiology(*scene, std::move(staged)); });
    EXPECT_EQ(message.rfind("OptiX joint thermo-physiology could not restore the scene's primitive temperatures (", 0),
              0u)
        << message;
    EXPECT_EQ(message.find("emissivities"), std::string::npos);
    const JointSceneThermalInputs after = host_inputs();
    EXPECT_EQ(after.primitive_emissivities, before.primitive_emissivities);
    EXPECT_EQ(after.temperature_sunlit, before.temperature_sunlit);
    EXPECT_EQ(after.emissivity, before.emissivity);
    EXPECT_EQ(device_values<float>(scene->d_instance_turbid[2].ptr, 2), before.sunlit_fraction);
}

// A commit with the joint generation at its largest value is refused before any
// change; the staged solve then frees its buffer and restores the inputs.
TEST_F(OptixJointTest, ExhaustedGenerationChangesNothing) {
    set_inputs();
    OwnedJointThermoPhysiologyRequest r = request();
    make_prescribed(r);
    finish_joint_thermo_physiology(*scene, stage(r));
    const DevicePtr values = scene->joint_values_buffer.ptr;
    const uint64_t id = scene->joint_state.id;
    scene->joint_counters.joint_generation = std::numeric_limits<uint64_t>::max();
    const JointSceneThermalInputs before = host_inputs();
    DevicePtr staged_values = 0;
    {
        StagedJointThermoPhysiology staged = stage(r);
        staged_values = staged.values;
        EXPECT_EQ(error_of([&] { finish_joint_thermo_physiology(*scene, std::move(staged)); }),
                  "OptiX joint thermo-physiology generation exhausted");
    }
    EXPECT_FALSE(live(staged_values));
    EXPECT_EQ(scene->joint_values_buffer.ptr, values);
    EXPECT_TRUE(live(values));
    EXPECT_EQ(scene->joint_state.id, id);
    EXPECT_EQ(scene->joint_counters.mesh_generation, 1u);
    expect_same(host_inputs(), before);
    EXPECT_EQ(error_of([&] { scene->commit_joint_thermo_physiology(JointThermoPhysiologyState{}, 0, 1, 1); }),
              "OptiX joint thermo-physiology values are missing");
}
