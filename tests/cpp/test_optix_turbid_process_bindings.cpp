// The _optix Turbid process and joint entries run from Python on the stand-in
// runtime: the chain radiation -> static physiology -> energy balance through
// the returned tokens, the "state_packaging" checkpoint, the passive-source
// contract, and the joint result with its residency record.
#include <gtest/gtest.h>

#include <string>

#include "optix_python_fixture.hpp"
#include "optix_turbid_process_fixture.hpp"

namespace qaro::optix {
namespace {

// Tests written on this fixture run Python source in one shared scope, where sim, s and d are the
// C++ Simulator, scene and domain id. They then compare the printed form of Python results with
// the state of the C++ scene. The request builders defined in SetUp take the token of the previous
// stage, so a test chains the stages by passing each result's state_token to the next builder.
struct OptixTurbidEntryTest : OptixTurbidProcessTest, PythonScope {
    void SetUp() override {
        open();
        OptixTurbidProcessTest::SetUp();
        build_process_scene();
        domain_id = add_domain();
        // Position 0 puts the test directory ahead of the other import paths, so the joint tests
        // can import joint_request from the Python test module.
        py::module_::import("sys").attr("path").attr("insert")(0, QARO_TEST_PYTHON_DIR);
        // The reference policy leaves ownership with the fixture: Python neither copies nor
        // deletes the Simulator, and its handle must not be used after the fixture destroys it.
        scope["sim"] = py::cast(sim.get(), py::return_value_policy::reference);
        scope["s"] = py::cast(scene.get(), py::return_value_policy::reference);
        scope["d"] = domain_id;
        // Owner k uses transport medium k and transport instance k in both the radiation and the
        // energy request, so the groups of one stage line up with those of the next. The second
        // static owner is a copy made with dict(owner), so changing one would not change the
        // other.
        run(R"(
def radiation_request():
    owners = [dict(instance_id=100 + k, component_id=k + 1, medium_id=500 + k, transport_medium_id=k,
                   transport_instance_id=k, reflectance=[0.1], back_reflectance=[0.1], transmittance=[0.1])
              for k in range(2)]
    return dict(contract_revision=1, workflow_revision=1, wavelengths=[550.0], band_widths=[100.0],
                direct_irradiance=[400.0], sky_radiance=[20.0], sun_direction=[0.0, 0.0, 1.0], rays_per_sample=4,
                max_depth=4, seed=5, owners=owners)

def static_request(token):
    owner = dict(vcmax25=50.0, jmax25=90.0, rd25=1.0, ball_berry_slope=9.0, ball_berry_intercept=0.02,
                 quantum_yield=0.5, active=1, fluorescent=1, temperature_sunlit=300.0, temperature_shaded=298.0,
                 co2=400.0, relative_humidity=0.6)
    return dict(contract_revision=1, workflow_revision=2, radiation_token=token, max_iterations=50, tolerance=0.01,
                owners=[owner, dict(owner)])

def energy_request(token):
    owners = [dict(transport_medium_id=k, transport_instance_id=k, active=1, emissivity=0.97, sidedness=2.0,
                   leaf_width=0.05, stomata_sides=2.0, sensible_derivative=0.0, latent_coefficient=0.0,
                   ground_heat=0.0) for k in range(2)]
    return dict(contract_revision=1, workflow_revision=3, source_token=token, air_temperature=290.0,
                vapor_pressure=1000.0, pressure=101.325, wind=1.0, sky_lw_radiance=100.0, rays_per_sample=16,
                max_depth=3, max_iterations=30, convergence_tolerance=0.05, damping=1.0, newton_max_iterations=50,
                newton_tolerance=0.001, owners=owners)
)");
    }
    void TearDown() override {
        // The Python scope is closed before the base fixture is torn down, in the reverse order of
        // SetUp, because it holds non-owning references to the scene and the Simulator.
        close();
        OptixTurbidProcessTest::TearDown();
    }

    // Reads the scene's counter anew on each call. In the process chain it rises by one for each
    // stage that succeeds, which makes it a check that a failed stage committed nothing.
    uint64_t downloads() const { return scene->turbid_state_counters.aggregate_download_count; }

    uint64_t domain_id = 0;
};

TEST_F(OptixTurbidEntryTest, ProcessChainThroughTheReturnedTokens) {
    run("r = m._execute_turbid_radiation_field_optix(sim, s, d, radiation_request())");
    // Printing the list of keys pins their order as well as their names.
    EXPECT_EQ(text("list(r)"), "['state_token', 'wavelengths', 'units', 'diagnostics', 'groups', 'backend', "
                               "'workflow', 'executor', 'native']");
    EXPECT_EQ(text("(r['executor'], r['state_token']['stage'], r['state_token']['executor'])"),
              "('optix.cuda.turbid_radiation', 'radiation', 'optix.cuda.turbid_radiation')");
    EXPECT_EQ(text("[(g['component_id'], g['support'], g['p_sun']) for g in r['groups']]"), "[(1, 3, 0.5), (2, 3, 0.5)]");
    EXPECT_EQ(downloads(), 1u);

    run("p = m._execute_turbid_static_physiology_optix(sim, s, d, static_request(r['state_token']))");
    EXPECT_EQ(text("(list(p), p['executor'], p['state_token']['stage'])"),
              "(['state_token', 'groups', 'diagnostics', 'backend', 'workflow', 'executor', 'native'], "
              "'optix.cuda.turbid_static_physiology', 'static_physiology')");
    EXPECT_EQ(text("list(p['groups'][0]['fields'])"), "['an', 'gs', 'ci', 'phi_f']");
    EXPECT_EQ(eval("p['groups'][0]['fields']['an']['mean'] > 0").cast<bool>(), true);
    // The state keeps its id from stage to stage. What makes the earlier token stale is therefore
    // something other than the id, as the refusal below shows.
    EXPECT_EQ(text("p['state_token']['state_id'] == r['state_token']['state_id']"), "True");
    // The radiation token is stale now.
    EXPECT_EQ(raised("m._execute_turbid_static_physiology_optix(sim, s, d, static_request(r['state_token']))"),
              "ValueError: Stale TurbidState token belongs to another scene/domain or revision. No fallback was "
              "performed.");

    // The checkpoint fires after the dictionary is built: nothing is committed or counted,
    // the staged buffers are freed, and the same call then succeeds.
    const size_t live_before = fake::state().live.size();
    // The armed failure is used up by the call that hits it, since the same request succeeds below
    // without being disarmed.
    scene->armed_turbid_commit_failure = "state_packaging";
    EXPECT_EQ(raised("m._execute_turbid_energy_balance_optix(sim, s, d, energy_request(p['state_token']))"),
              "RuntimeError: Injected OptiX Turbid commit failure: state_packaging");
    // Still the count after radiation and physiology; the failed energy balance has added nothing.
    EXPECT_EQ(downloads(), 2u);
    EXPECT_EQ(fake::state().live.size(), live_before);
    run("e = m._execute_turbid_energy_balance_optix(sim, s, d, energy_request(p['state_token']))");
    EXPECT_EQ(text("(e['executor'], e['state_token']['stage'], list(e['groups'][0]['fields']))"),
              "('optix.cuda.turbid_energy_balance', 'energy_balance', ['temperature', 'absorbed_lw_top', "
              "'sensible_heat', 'latent_heat', 'emitted_longwave'])");
    EXPECT_EQ(downloads(), 3u);
    EXPECT_EQ(fake::state().stray_frees, 0);
}

TEST_F(OptixTurbidEntryTest, PassiveSourceContract) {
    // Mode 1 takes a flux of 100 * pi and reports a radiance of 100, that is the flux divided by
    // pi.
    run("c = m._test_passive_source_contract_optix(s, 1, 0.0, 314.1592653589793, 0.0)");
    EXPECT_EQ(text("(c['backend'], c['executor'], c['source_mode'], round(c['radiance'], 3))"),
              "('optix', 'optix.cpp.passive_source_contract', 'thermal', 100.0)");
    // The request has both a reserved mode and a NaN, and the mode is reported, so the mode is
    // checked before the values.
    EXPECT_EQ(raised("m._test_passive_source_contract_optix(s, 3, float('nan'), 0.0, 0.0)"),
              "ValueError: reserved passive source mode");
    // The NaN sits in the argument that mode 1 turns into radiance, and mode 0 refuses it too,
    // even though its own 2.5 is valid.
    EXPECT_EQ(raised("m._test_passive_source_contract_optix(s, 0, 2.5, float('nan'), 0.0)"),
              "ValueError: passive source values must be finite and non-negative");
}

// The joint result carries the residency a commit leaves: a converged call one
// generation up with its dispatches counted; a call that does not converge the
// current generations, the dispatches it would add and nothing changed.
TEST_F(OptixTurbidEntryTest, JointResultAndResidency) {
    // Five elements share one solve. Only the two with representation code 1 carry the domain id
    // and transport ids 0 and 1; the others pass 0 for the domain and -1 for the transport ids.
    run(R"(
from test_joint_thermo_physiology import joint_request
j = joint_request(5, representation_codes=np.uint8([0, 0, 1, 1, 2]), local_indices=np.uint32([0, 5, 0, 1, 0]),
                  domain_ids=np.uint64([0, 0, d, d, 0]), transport_medium_ids=[-1, -1, 0, 1, -1],
                  transport_instance_ids=[-1, -1, 0, 1, -1], terrain_primitive_indices=[12, 13], damping=0.8,
                  max_iterations=60)
out = m._execute_joint_thermo_physiology_optix(sim, s, j)
)");
    EXPECT_EQ(text("(out['backend'], out['executor'], out['converged'], list(out)[-1])"),
              "('optix', 'optix.cuda.joint_thermo_physiology', True, 'residency')");
    // Read from the scene after the call, so the residency record is compared with the counter it
    // reports and not with a fixed number of iterations.
    const uint64_t dispatches = scene->joint_counters.iteration_dispatches;
    EXPECT_EQ(eval("out['residency']").cast<py::dict>()["joint_generation"].cast<uint64_t>(), 1u);
    // The slice skips joint_generation, which is checked by name above, and pins the order of the
    // remaining entries.
    EXPECT_EQ(text("list(out['residency'].values())[1:]"),
              "[1, 1, " + std::to_string(dispatches) + ", " + std::to_string(dispatches) + ", 0]");
    EXPECT_EQ(eval("out['iterations']").cast<uint64_t>(), dispatches);

    // One iteration at half damping is too few to converge. The record then shows the dispatch
    // count this call would have reached, one more than before, while the scene's own counter
    // stays where it was.
    run("j['max_iterations'] = 1\nj['damping'] = 0.5\nagain = m._execute_joint_thermo_physiology_optix(sim, s, j)");
    EXPECT_EQ(text("(again['converged'], again['residency']['joint_generation'], "
                   "again['residency']['iteration_dispatches'])"),
              "(False, 1, " + std::to_string(dispatches + 1) + ")");
    EXPECT_EQ(scene->joint_counters.iteration_dispatches, dispatches);
    // Swapping the scene and the Simulator fails in pybind11's argument conversion, before the
    // entry runs. Comparing rfind from position 0 with 0 tests for a prefix, so the rest of the
    // message is free to vary.
    EXPECT_EQ(raised("m._execute_joint_thermo_physiology_optix(s, sim, j)").rfind("TypeError: ", 0), 0u);
}

// Huge sensible and latent coefficients against a huge vapour pressure make a
// mesh element's balance inf - inf: the solve never converges, its non-finite
// result is refused, and the scene keeps its thermal inputs and generations.
TEST_F(OptixTurbidEntryTest, NonFiniteJointSolveIsRefused) {
    // Known temperatures are stored first so that there is a non-empty state, on host and device,
    // for the refused solve to leave alone.
    scene->set_primitive_temperatures(std::vector<float>(scene->n_primitives(), 301.0f));
    const std::vector<float> before = scene->primitive_temperatures;
    // 3e38 is just below the largest float, about 3.4e38, so multiplying it by almost any larger
    // factor overflows to infinity. Only the mesh element gets these coefficients; the turbid one
    // keeps zeros, yet the whole result is refused.
    run(R"(
from test_joint_thermo_physiology import joint_request
j = joint_request(2, representation_codes=np.uint8([0, 1]), mode_codes=np.uint8([1, 0]), dynamic=np.uint8([1, 0]),
                  local_indices=np.uint32([0, 0]), domain_ids=np.uint64([0, d]), transport_medium_ids=[-1, 0],
                  transport_instance_ids=[-1, 0], max_iterations=3, vapor_pressure=1e6,
                  initial_temperature_sunlit=np.float32([300.0, 295.0]),
                  initial_temperature_shaded=np.float32([300.0, 295.0]))
j.update(sensible_derivative=np.float32([3e38, 0.0]), latent_coefficient=np.float32([3e38, 0.0]))
)");
    const std::string message = raised("m._execute_joint_thermo_physiology_optix(sim, s, j)");
    EXPECT_EQ(message.rfind("RuntimeError: ", 0), 0u) << message;
    // Only the key word is looked for, so the test does not depend on which quantity the message
    // names.
    EXPECT_NE(message.find("non-finite"), std::string::npos) << message;
    EXPECT_EQ(scene->primitive_temperatures, before);
    // The device copy is compared as well, because a partly committed solve could leave the host
    // vector intact and still change the buffer.
    EXPECT_EQ(device_values<float>(scene->d_primitive_temperatures.ptr, before.size()), before);
    // The scene had no instance temperatures, turbid instance buffer or joint values before the
    // call, so empty containers and null pointers here mean that the refused solve left none
    // behind.
    EXPECT_TRUE(scene->instance_temperature_sunlit.empty());
    EXPECT_EQ(scene->d_instance_turbid[0].ptr, 0u);
    EXPECT_EQ(scene->joint_counters.joint_generation, 0u);
    EXPECT_EQ(scene->joint_values_buffer.ptr, 0u);
}

}  // namespace
}  // namespace qaro::optix
