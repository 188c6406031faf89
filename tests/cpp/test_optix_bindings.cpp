// The bodies of the Python methods of SceneManager and Simulator and of the OptiX
// process functions, run from an embedded interpreter on objects over the
// stand-in platform (no GPU can make them from Python here): array conversion
// with any layout, shape checks and their exception types, the state each call
// leaves behind, and the kind and the computed values of every run's result.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <string>

#include "core/mw/evaluators.hpp"
#include "module/optix_bindings.hpp"
#include "optix_emulation/emulator.hpp"
#include "optix_fake_kernels.hpp"
#include "optix_fake_pipelines.hpp"
#include "optix_python_fixture.hpp"
#include "optix_scene_fixture.hpp"
#include "optix_simulator_fixture.hpp"

namespace qaro::optix {
namespace {

struct OptixBindingTest : OptixSceneTest, PythonScope {
    void SetUp() override {
        open();
        OptixSceneTest::SetUp();
        scope["s"] = py::cast(scene.get(), py::return_value_policy::reference);
    }
    void TearDown() override {
        close();
        OptixSceneTest::TearDown();
    }
};

TEST_F(OptixBindingTest, MeshesFromAnyLayout) {
    run(R"(
v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], np.float64)
f = np.array([[0, 1, 2], [1, 3, 2]], np.int64)
a = s.add_mesh(v, np.zeros((0, 3)), f, 4)
b = s.add_mesh(np.asfortranarray(v[::-1][::-1]), np.zeros((0, 3), np.float32), f.T.copy().T, 5)
)");
    EXPECT_EQ(text("(a, b)"), "(0, 1)");
    EXPECT_EQ(scene->meshes[1].vertices[3].y, 1.0f);
    EXPECT_EQ(scene->meshes[1].triangles[1].y, 3);
    EXPECT_EQ(scene->meshes[1].material_id, 5);
    EXPECT_EQ(raised("s.add_mesh(v, np.zeros((0, 3)), f[:, :2])"),
              "ValueError: vertices, normals, and indices must have shape (N, 3)");
    EXPECT_EQ(raised("s.add_mesh(np.zeros((0, 3)), np.zeros((0, 3)), f)"),
              "ValueError: mesh must contain at least one vertex");
    EXPECT_EQ(raised("s.add_instance(-1)"), "IndexError: instance mesh id -1 is outside [0, 2)");
}

TEST_F(OptixBindingTest, InstanceTransforms) {
    add(unit_triangle());
    run(R"(
t = np.repeat(np.array([2, 0, 0, 5, 0, 3, 0, 6, 0, 0, 4, 22.0]), 2)[::2]  # a strided (12,) view
i = s.add_instance_xform(0, t)
first = s.add_instances_xform(0, np.tile(t, (5, 1)))
none = s.add_instances_xform(0, np.zeros((0, 12), np.float32))
)");
    EXPECT_EQ(text("(i, first, none)"), "(0, 1, 6)");
    EXPECT_EQ(scene->instances[0].transform[11], 22.0f);
    EXPECT_EQ(scene->instances[5].transform[5], 3.0f);
    EXPECT_EQ(raised("s.add_instance_xform(0, t.reshape(3, 4))"), "ValueError: xform must have shape (12,)");
    EXPECT_EQ(raised("s.update_instance_transform(0, np.zeros(11))"), "ValueError: xform must have shape (12,)");
    EXPECT_EQ(raised("s.add_instances_xform(0, np.zeros((5, 11)))"),
              "RuntimeError: add_instances_xform: expected (N, 12) float32 array");
    EXPECT_EQ(raised("s.update_instance_transform(id=9, xform=t)"),
              "RuntimeError: update_instance_transform: id 9 out of range [0, 6)");
    run("s.add_instance(0, z=3)");
    EXPECT_EQ(scene->instances[6].transform[11], 3.0f);
}

// A list entry that does not convert leaves no material behind.
TEST_F(OptixBindingTest, MaterialParameters) {
    EXPECT_EQ(eval("s.add_material(13, 4, list(range(10)))").cast<int>(), 0);
    const MaterialData& m = scene->materials[0];
    EXPECT_EQ(m.spectral_offset, 4);
    EXPECT_EQ(m.params[0], 0.0f);
    EXPECT_EQ(m.params[7], 7.0f);
    EXPECT_EQ(m.params[8], 0.0f);
    EXPECT_EQ(m.reserved, 0u);
    EXPECT_NE(raised("s.add_material(0, 0, [1.0, 'x'])").find("RuntimeError"), std::string::npos);
    EXPECT_EQ(scene->materials.size(), 1u);
    EXPECT_NE(raised("s.add_material(0, 0, (1.0,))").find("TypeError"), std::string::npos);
    EXPECT_EQ(eval("s.add_material(1, 2)").cast<int>(), 1);
}

TEST_F(OptixBindingTest, SpectralTableAndPositionalOnlyEntries) {
    run("s.upload_spectral_params(np.arange(10, dtype=np.float64)[::-2])");
    EXPECT_EQ(device_values<float>(scene->d_spectral_params.ptr, 5), (std::vector<float>{9, 7, 5, 3, 1}));
    EXPECT_EQ(raised("s.upload_spectral_params(np.zeros((2, 5)))"),
              "ValueError: array has incorrect number of dimensions: 2; expected 1");
    run("s.update_spectral_params(1, [0.5, 0.25])");
    EXPECT_EQ(device_values<float>(scene->d_spectral_params.ptr, 5), (std::vector<float>{9, 0.5f, 0.25f, 3, 1}));
    EXPECT_EQ(raised("s.update_spectral_params(4, [1, 2])"), "IndexError: OptiX spectral update is outside the buffer");
    for (const char* call : {"s.upload_spectral_params(arg0=[1.0])", "s.update_spectral_params(arg0=0, arg1=[1.0])",
                             "s.set_num_bands(arg0=2)", "s.set_emitter(arg0=0, arg1=[0, 0, 1], arg2=0)",
                             "s.update_emitter_direction(arg0=[0, 0, 1])"})
        EXPECT_NE(raised(call).find("TypeError"), std::string::npos) << call;
}

TEST_F(OptixBindingTest, EmitterSensorAndThermalMode) {
    run("s.set_emitter(0, np.array([[0, 9], [0, 9], [1, 9]], np.float32)[:, 0], 3)");
    EXPECT_EQ(scene->emitter.direction.z, 1.0f);
    EXPECT_EQ(scene->emitter.spectral_offset, 3);
    EXPECT_EQ(raised("s.update_emitter_direction(np.zeros((1, 3)))"),
              "ValueError: array has incorrect number of dimensions: 2; expected 1");
    EXPECT_EQ(raised("s.update_emitter_direction([0, 1])"),
              "ValueError: emitter direction must contain three values");
    run("s.set_sensor(1, 64, 32, 2.0, 3.0, np.arange(12, dtype=np.float32), fov=10, terrain_following=True)");
    EXPECT_EQ(scene->sensor.cam_xform[11], 11.0f);
    EXPECT_EQ(scene->sensor.cam_xform[12], 0.0f);
    EXPECT_EQ(scene->sensor.fov, (10.0f * 3.1415927f) / 180.0f);
    EXPECT_EQ(scene->terrain_following, 1);
    EXPECT_EQ(raised("s.set_sensor(0, 1, 1, 1.0, 1.0, np.zeros((3, 4)))"),
              "ValueError: array has incorrect number of dimensions: 2; expected 1");
    EXPECT_EQ(scene->sensor.width, 64);  // unchanged by the refused call
    EXPECT_NE(raised("s.set_thermal_mode(True, [1.0, 'x'])").find("RuntimeError"), std::string::npos);
    EXPECT_FALSE(scene->thermal_mode());
    run("s.set_thermal_mode(True, [9000, 10000.5])");
    EXPECT_EQ(eval("s.band_wavelengths()").cast<std::vector<float>>(), (std::vector<float>{9000.0f, 10000.5f}));
    run("s.set_hw_sky(4, 0, 0.5, 1)\ns.set_sky(spectral_offset=1)\ns.set_repetitive(2, 10, 20)");
    EXPECT_EQ(scene->hw_sky_offset, 4);
    EXPECT_EQ(scene->sky_offset, 1);
    EXPECT_EQ(scene->scene_y_size, 20.0f);
}

TEST_F(OptixBindingTest, PerPrimitiveStateAndQueries) {
    add(unit_cube(), 6);
    run(R"(
s.add_instance(0)
s.add_instance(0, 2.0)
empty = (s.get_primitive_areas().shape, s.get_primitive_normals().shape, s.get_instance_primitive_offsets().shape)
s.set_populate_primitive_soa(True)
s.build()
)");
    EXPECT_EQ(text("empty"), "((0,), (0, 3), (0,))");
    EXPECT_EQ(text("s.get_instance_primitive_offsets()"), "[ 0 12 24]");
    EXPECT_EQ(eval("s.get_instance_primitive_offsets().dtype == np.int32").cast<bool>(), true);
    EXPECT_EQ(text("s.get_primitive_normals().shape"), "(24, 3)");
    EXPECT_NEAR(eval("float(s.get_primitive_areas().sum())").cast<double>(), 12.0, 1e-5);
    EXPECT_EQ(eval("s.get_primitive_mat_ids().tolist()").cast<std::vector<int>>(), std::vector<int>(24, 6));
    EXPECT_EQ(eval("s.instance_triangle_counts()").cast<std::vector<int>>(), (std::vector<int>{12, 12}));
    EXPECT_EQ(raised("s.set_primitive_temperatures(np.zeros((24, 1)))"), "RuntimeError: temperatures must be 1D");
    EXPECT_EQ(raised("s.set_primitive_emissivities(np.zeros((24, 1)))"), "RuntimeError: emissivities must be 1D");
    run("s.set_primitive_temperatures(np.arange(48, dtype=np.float64)[::2])");
    EXPECT_EQ(eval("s.get_primitive_temperatures()[3]").cast<float>(), 6.0f);
    run("s.clear_primitive_temperatures()");
    EXPECT_EQ(text("s.get_primitive_temperatures().shape"), "(0,)");
    run("s.set_primitive_sif_spectra(np.arange(48, dtype=np.float32).reshape(2, 24), 2)");
    EXPECT_EQ(device_values<float>(scene->d_primitive_sif_spectra.ptr, 48)[30], 30.0f);
    run("s.set_instance_turbid_thermal_state([300, 301], [290, 291], [0.5, 0.5], np.array([0.9, 0.8])[::-1])");
    EXPECT_EQ(scene->instance_emissivity, (std::vector<float>{0.8f, 0.9f}));
    EXPECT_EQ(raised("s.set_instance_turbid_thermal_state([1], [1], [1], np.float32(1))"),
              "RuntimeError: set_instance_turbid_thermal_state: every array length must equal num_instances()");
    EXPECT_EQ(eval("s.n_primitives()").cast<int>(), 24);
    EXPECT_EQ(text("(s.is_built(), s.geometry_build_revision(), s.num_emitters())"), "(True, 1, 1)");
    EXPECT_EQ(text("s.aabb()"), "((0.0, 0.0, 0.0), (3.0, 1.0, 1.0))");
}

TEST_F(OptixBindingTest, ZeroDimensionalArrayCountsAsOneInstance) {
    add(unit_triangle());
    run("s.add_instance(0)\ns.set_instance_turbid_thermal_state(np.float32(300), [290], [0.5], np.float32(0.9))");
    EXPECT_EQ(scene->instance_temperature_sunlit, (std::vector<float>{300.0f}));
}

TEST_F(OptixBindingTest, OpticalMediaMethods) {
    run(R"(
s.add_material(13, 0)
s.set_optical_turbid_media(np.array([[0.5, 1.0], [1.5, 2.0]]), [0, 1, 2, 3], [1, 1, -1, 1], [0.1] * 4, [2])
m = s.optical_turbid_medium(2)
)");
    EXPECT_EQ(eval("s.num_optical_turbid_media()").cast<int>(), 4);
    EXPECT_EQ(eval("s.material_medium_ids()").cast<std::vector<int>>(), std::vector<int>{2});
    EXPECT_EQ(text("(m['leaf_area_density'], m['orientation'], len(m['projection_g']))"), "(1.5, -1, 91)");
    EXPECT_EQ(raised("s.optical_turbid_medium(-1)").substr(0, 10), "IndexError");
    EXPECT_EQ(raised("s.set_optical_turbid_media([1.0], [0], [1], [0.1], [])"),
              "ValueError: material_medium_ids length must equal the material count.");
    EXPECT_EQ(raised("s.sample_combined_free_path(np.zeros((1, 2), np.int32), [0, 0, 1], 0.5, 0.5)"),
              "ValueError: active medium ids must be one-dimensional");
    EXPECT_EQ(eval("s.sample_combined_free_path([0, 1], [0, 0, 1], 0.0, 0.0)['selected_slot']").cast<int>(), 0);
    EXPECT_EQ(raised("s.conditional_hotspot_transmittance(0, 1.0, 0.0, 1.0, [0, 1], [0, 0, 1])"),
              "ValueError: source and observation directions need 3 values");
}

// Values the device programs would read are checked at the boundary: the call
// fails with a ValueError naming the argument, and the scene keeps what it had.
TEST_F(OptixBindingTest, NonFiniteAndUnboundedValuesAreRefused) {
    add(unit_triangle());
    run("s.add_instance(0)\ns.upload_spectral_params([1.0, 2.0])\ns.set_measurement_plane(1.5)");
    const struct {
        const char* call;
        const char* starts;
    } cases[] = {
        {"s.add_mesh([[0, 0, 0], [1, 0, 0], [0, np.nan, 0]], np.zeros((0, 3)), [[0, 1, 2]])",
         "ValueError: vertices must hold finite values at most 1e9 in magnitude (element 7 is nan)"},
        {"s.add_mesh([[0, 0, 0], [1, 0, 0], [0, 2e9, 0]], np.zeros((0, 3)), [[0, 1, 2]])",
         "ValueError: vertices must hold finite values"},
        {"s.add_mesh([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 0, np.inf]] * 3, [[0, 1, 2]])",
         "ValueError: normals must hold finite values"},
        {"s.add_instance(0, np.nan)", "ValueError: x must be finite and at most 1e9"},
        {"s.add_instance(0, 0, 0, 0, 0.0)", "ValueError: scale must be finite with a magnitude between 1e-5 and 1e9"},
        {"s.add_instance_xform(0, [1e9, 0, 0, 5e8, 0, 1e9, 0, 0, 0, 0, 1e9, 0])",
         "ValueError: xform places the mesh beyond 1e9"},
        {"s.add_instance_xform(0, [1, 0, 0, np.inf, 0, 1, 0, 0, 0, 0, 1, 0])", "ValueError: xform must hold finite"},
        {"s.add_instances_xform(0, [[1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], [0] * 12])",
         "ValueError: xforms must be invertible"},
        {"s.update_instance_transform(0, [1, 0, 0, 1e38, 0, 1, 0, 0, 0, 0, 1, 0])", "ValueError: xform must hold"},
        {"s.set_emitter(0, [0, np.inf, 1], 0)", "ValueError: emitter direction must be a direction"},
        {"s.update_emitter_direction([1e-30, 0, 0])", "ValueError: emitter direction must be a non-zero direction"},
        {"s.set_sensor(0, 8, 8, 1e38, 1.0, np.eye(4).ravel())", "ValueError: ortho_w must be finite"},
        {"s.set_sensor(0, 8, 8, 1.0, 1.0, [1, 0, 0, np.nan])", "ValueError: cam_xform must hold finite"},
        {"s.set_sensor(2, 8, 8, 1.0, 1.0, np.eye(4).ravel())",
         "ValueError: sensor type must be 0 (orthographic), 1 (perspective), 3 (pushbroom) or 4 (fisheye) (got 2)"},
        {"s.set_hw_sky(0, np.nan, 0, 1)", "ValueError: sun direction must be a direction"},
        {"s.set_repetitive(1, np.nan, 1.0)", "ValueError: scene_x_size must be finite"},
        {"s.set_measurement_plane(np.inf)", "ValueError: height must be finite"},
        {"s.upload_spectral_params([1.0, np.nan])", "ValueError: spectral parameters contains a non-finite value"},
        {"s.update_spectral_params(0, [np.inf])", "ValueError: spectral parameters contains a non-finite value"},
        {"s.set_thermal_mode(True, [-1.0])", "ValueError: wavelengths must hold finite values >= 0"},
        {"s.set_repetitive(200000, 1.0, 1.0)", "ValueError: num_repetitions must be at most 100000"},
        {"s.set_repetitive(1000, 1e7, 1.0)", "ValueError: num_repetitions times the tile size must be at most 1e9"},
        {"s.set_primitive_temperatures([-3.0])", "ValueError: temperatures must hold temperatures within [0, 10000] K"},
        {"s.set_primitive_temperatures([1e38])", "ValueError: temperatures must hold temperatures within [0, 10000] K"},
        {"s.set_primitive_emissivities([np.nan])", "ValueError: emissivities must hold values within [0, 1]"},
        {"s.set_primitive_emissivities([1.5])", "ValueError: emissivities must hold values within [0, 1]"},
        {"s.set_primitive_sif_spectra([np.inf], 1)", "ValueError: spectra must hold finite values within [0, 1e12]"},
        {"s.set_instance_sif_spectra([-1.0], 1)", "ValueError: spectra must hold finite values within [0, 1e12]"},
        {"s.set_instance_turbid_thermal_state([300], [-1], [0.5], [0.9])",
         "ValueError: temperature_shaded must hold temperatures within [0, 10000] K"},
        {"s.set_instance_turbid_thermal_state([300], [300], [1.5], [0.9])",
         "ValueError: sunlit_fraction must hold values within [0, 1]"},
        {"s.add_material(0, 0, [0.5, 0.5, 1e38])", "ValueError: material temperature must be a temperature within [0, 10000] K"},
        {"s.set_instance_sif_source_fields([1], [1], [1], [1], [0, 0, np.nan], [1, 1, 1], [1, 1, 1], 1, 1, 1, 1)",
         "ValueError: bounds_min must hold finite"},
    };
    for (const auto& c : cases) EXPECT_EQ(raised(c.call).rfind(c.starts, 0), 0u) << c.call << " -> " << raised(c.call);
    EXPECT_EQ(scene->meshes.size(), 1u);
    EXPECT_EQ(scene->instances.size(), 1u);
    EXPECT_EQ(scene->instances[0].transform[3], 0.0f);
    EXPECT_EQ(device_values<float>(scene->d_spectral_params.ptr, 2), (std::vector<float>{1, 2}));
    EXPECT_EQ(scene->measurement_plane_height, 1.5f);
    EXPECT_EQ(scene->num_emitters(), 0);
    EXPECT_TRUE(scene->band_wavelengths().empty());
    EXPECT_EQ(scene->d_sif_source_fields[0].ptr, 0u);
}

}  // namespace
}  // namespace qaro::optix

namespace qaro::optix {
namespace {

// Simulator.run_turbid_leaf_rrt: its checks in their order, each with its message,
// on a two-medium scene with two instances. Arguments that pass every check reach
// the run, which here fails at reading the (missing) PTX of its pipeline.
TEST_F(OptixBindingTest, TurbidLeafRunChecksItsArraysInOrder) {
    add(unit_triangle());
    scene->set_optical_turbid_media({0.5f, 1.5f}, {0, 1}, {1, 1}, {0.1f, 0.1f}, {});
    scene->add_instance(0, 0, 0, 0, 1);
    scene->add_instance(0, 2, 0, 0, 1);
    scene->build();
    Simulator sim(*context, "/nonexistent", fake::pipelines(), fake::kernels());
    scope["sim"] = py::cast(&sim, py::return_value_policy::reference);
    run(R"(
def leaf(**changes):
    a = dict(positions=np.zeros((3, 3)), normals=np.tile([0.0, 0.0, 1.0], (3, 1)),
             medium_ids=np.array([0, 1, 1], np.int64), instance_ids=[0, 1, -1],
             active_medium_offsets=[0, 1, 1, 2], active_medium_ids=[0, 1], active_instance_ids=[0, 1],
             n_bands=2, sun_irradiance=[1.0, 2.0], sky_diffuse_radiance=[0.1, 0.2],
             medium_reflectance=np.full((2, 2), 0.1), medium_back_reflectance=np.full((2, 2), 0.1),
             medium_transmittance=np.full((2, 2), 0.1))
    a.update(changes)
    sim.run_turbid_leaf_rrt(s, **a)
)");
    const struct {
        const char* changes;
        const char* message;
    } cases[] = {
        {"positions=np.zeros((3, 2))", "positions must have shape [n_leaf_samples, 3]"},
        {"positions=np.zeros(9)", "positions must have shape [n_leaf_samples, 3]"},
        {"normals=np.zeros((2, 3))", "normals must have the same [n_leaf_samples, 3] shape"},
        {"medium_ids=[0, 1]", "medium_ids must have shape [n_leaf_samples]"},
        {"instance_ids=np.zeros((3, 1), np.int32)", "instance_ids must have shape [n_leaf_samples]"},
        {"active_medium_offsets=[0, 1, 2]", "active_medium_offsets must have shape [n_leaf_samples + 1]"},
        {"active_instance_ids=[0]", "active medium and instance arrays must be matching 1D arrays"},
        {"active_medium_ids=np.zeros((2, 1), np.int32)", "active medium and instance arrays must be matching 1D arrays"},
        {"n_bands=0", "n_bands must be positive"},
        {"n_bands=0, positions=np.zeros((3, 2))", "positions must have shape [n_leaf_samples, 3]"},
        {"sun_irradiance=np.zeros(3, np.float32)", "sun_irradiance must have shape [n_bands]"},
        {"sun_irradiance=np.zeros(0, np.float32)", "sun_irradiance must have shape [n_bands]"},
        {"sky_diffuse_radiance=[[0.1, 0.2]]", "sky_diffuse_radiance must have shape [n_bands]"},
        {"sky_directional_table=np.zeros((2, 32, 16))", "sky_directional_table must have shape [n_bands, 16, 32]"},
        {"medium_reflectance=np.zeros(4)", "medium_reflectance must have shape [n_media, n_bands]"},
        {"medium_back_reflectance=np.zeros((2, 3))", "medium_back_reflectance must match medium_reflectance"},
        {"medium_transmittance=np.zeros((3, 2))", "medium_transmittance must match medium_reflectance"},
        {"medium_reflectance=np.zeros((1, 2)), medium_back_reflectance=np.zeros((1, 2)), "
         "medium_transmittance=np.zeros((1, 2))",
         "medium optics row count must match scene media"},
        {"thermal_mode=True", "thermal instance arrays must match num_instances"},
        {"thermal_mode=True, instance_lw_radiance=[1.0, 2.0], instance_emissivity=[1.0]",
         "thermal instance arrays must match num_instances"},
    };
    for (const auto& c : cases) {
        const std::string call = std::string("leaf(") + c.changes + ")";
        EXPECT_EQ(raised(call.c_str()), std::string("RuntimeError: ") + c.message) << call;
    }
    // Passing every check, strided and Fortran-ordered inputs included, reaches the run.
    const char* reaching[] = {
        "leaf()",
        "leaf(positions=np.zeros((3, 6))[:, ::2], normals=np.asfortranarray(np.tile([0.0, 0.0, 1.0], (3, 1))))",
        "leaf(thermal_mode=False, instance_lw_radiance=np.zeros(0), sky_directional_table=np.zeros((2, 16, 32)))",
        "leaf(thermal_mode=True, instance_lw_radiance=[1.0, 2.0], instance_emissivity=[0.9, 0.9])",
    };
    for (const char* call : reaching)
        EXPECT_EQ(raised(call), "RuntimeError: Cannot open PTX: /nonexistent/raygen_backward.ptx") << call;
    // The device run's own checks come after the binding's.
    EXPECT_EQ(raised("leaf(medium_ids=[0, 2, 1])"),
              "ValueError: medium_ids must be -1 or an optical turbid medium of the scene");
    scope["sim"] = py::none();
}

}  // namespace
}  // namespace qaro::optix

namespace qaro::optix {
namespace {

// Every entry of Simulator and every OptiX process function, called from Python
// on a lit two-mesh scene over the stand-in pipelines and kernels, with the
// project's programs running on the host emulation: each returns its kind of
// result (a result dictionary, an envelope {"payload", "_execution"}, a bare
// tuple or a bare array) holding what the programs computed.
constexpr float kRho[2] = {0.3f, 0.5f};
constexpr float kSun[2] = {1.0f, 2.0f};

struct SimulatorBindingTest : SimulatorTest, PythonScope {
    std::unique_ptr<emulation::Emulator> emulator;

    void SetUp() override {
        open();
        SimulatorTest::SetUp();
        py::module_::import("sys").attr("path").attr("insert")(0, QARO_TEST_PYTHON_DIR);
        scope["requests"] = py::module_::import("process_requests");
        scope["ctx"] = py::cast(context.get(), py::return_value_policy::reference);
        scope["sim"] = py::cast(sim.get(), py::return_value_policy::reference);
        scope["s"] = py::cast(scene.get(), py::return_value_policy::reference);
        // Lit Lambertian surfaces (reflectance kRho, sun irradiance kSun from the zenith), the
        // per-primitive tables the programs complete hits from, and a camera looking straight
        // down on the cube's top.
        scene->set_num_bands(2);
        scene->upload_spectral_params({kRho[0], kRho[1], kSun[0], kSun[1]});
        scene->add_material(MaterialType::diffuse, 0);
        scene->set_emitter(EmitterType::sun, {0.0f, 0.0f, 1.0f}, 2);
        scene->set_populate_primitive_soa(true);
        scene->set_sensor(camera_above_cube());
        scene->set_measurement_plane(1.0f);  // the top of the cube: photons enter the tile above it
        scene->set_optical_turbid_media({0.5f, 1.5f}, {0, 1}, {1, 1}, {0.1f, 0.1f}, {-1});
        build_two_triangles();
        emulator = std::make_unique<emulation::Emulator>(emulation::project_programs());
        run(R"(
def kind(r):
    if isinstance(r, np.ndarray):
        return 'array %s %s' % (r.dtype, r.shape)
    if isinstance(r, tuple):
        return 'tuple ' + ' '.join('%s %s' % (a.dtype, a.shape) for a in r)
    if list(r) == ['payload', '_execution'] and not isinstance(r['payload'], np.ndarray):
        return 'envelope %s %s' % (type(r['payload']).__name__, r['_execution']['executor'])
    assert list(r)[-1] == '_execution', list(r)
    return 'dict %s %s' % (list(r)[:-1], r['_execution']['executor'])
)");
    }
    void TearDown() override {
        close();
        emulator.reset();
        SimulatorTest::TearDown();
    }

    static SensorData camera_above_cube() {
        SensorData camera{};
        camera.width = 4;
        camera.height = 2;
        camera.ortho_w = 0.5f;
        camera.ortho_h = 0.5f;
        const float above_cube[12] = {1, 0, 0, 2.5f, 0, 1, 0, 0.5f, 0, 0, 1, 5};  // looking down on the cube's top
        std::memcpy(camera.cam_xform, above_cube, sizeof above_cube);
        return camera;
    }

    // The value of a Python expression as a double, the runs' console summaries swallowed.
    double number(const std::string& expression) {
        testing::internal::CaptureStdout();
        const double v = eval(("float(" + expression + ")").c_str()).cast<double>();
        testing::internal::GetCapturedStdout();
        return v;
    }

    // The kind of the result of `call`, a Python expression; the runs' console summaries are swallowed.
    std::string kind_of(const std::string& call) {
        testing::internal::CaptureStdout();
        std::string k;
        try {
            k = py::str(eval(("kind(" + call + ")").c_str())).cast<std::string>();
        } catch (py::error_already_set& e) {
            k = std::string("raised ") + e.what();
        }
        testing::internal::GetCapturedStdout();
        return k;
    }
};

TEST_F(SimulatorBindingTest, RunsReturnTheirKindOfResult) {
    const struct {
        const char* call;
        const char* kind;
    } runs[] = {
        {"sim.simulate(s, 2, 3, outputs=('radiance', 'standard_error'))",
         "dict ['payload', 'standard_error'] optix.cuda.optical_backward"},
        {"sim.simulate_forward(s, layer_heights=[0.0, 0.5, 1.0], num_photons=100, num_bands=2)",
         "dict ['grid', 'escaped'] optix.cuda.optical_forward"},
        {"sim.simulate_flux(s, 2, 2, 100, 2)", "dict ['downwelling', 'upwelling'] optix.cuda.optical_flux"},
        {"sim.run_energy_balance(s)", "tuple float32 (13,) float32 (13,)"},
        {"sim.run_energy_balance(s, two_sided=False, sw_albedos=np.full(13, 0.2))", "tuple float32 (13,) float32 (0,)"},
        {"sim.simulate_lidar(s, [0, 0, 10], [0, 0, -1], 1, beam_samples_per_dim=1)",
         "dict ['waveform', 'points', 'num_bins', 'num_returns'] optix.cuda.lidar_waveform"},
        {"sim.simulate_microwave(s)", "array float32 (2, 4, 2)"},
        {"sim.simulate_active_microwave(s)", "array float32 (2, 4, 4)"},
    };
    for (const auto& r : runs) EXPECT_EQ(kind_of(r.call), r.kind) << r.call;
}

// The same runs hold what the programs compute on the fixture's scene: a unit
// triangle (area 1/2) at z = 0 and a unit cube at x in [2, 3] of a periodic
// 4 x 4 tile, Lambertian with reflectance kRho, under a zenith sun of
// irradiance kSun and no sky.
TEST_F(SimulatorBindingTest, RunsHoldThePhysicalResults) {
    const double pi = 3.14159265358979;
    // Every pixel sees the lit top of the cube, whose upper hemisphere is empty: rho E / pi.
    run("cam = sim.simulate(s, 2, 3, outputs=('radiance', 'standard_error'))['payload']");
    for (int b = 0; b < 2; ++b)
        for (const char* pixel : {"0, 0", "1, 3"}) {
            const std::string at = std::string("cam[") + pixel + ", " + std::to_string(b) + "]";
            EXPECT_NEAR(number(at), kRho[b] * kSun[b] / pi, 1e-5) << at;
        }

    // First arrivals: the triangle's column gets E/2, the cube's E (binomial error of
    // 20000 photons over the 16 m^2 tile); the other columns nothing. The cube's top
    // sends back rho of what it got, plus a little the sides pass on.
    run("f = sim.simulate_flux(s, 2, 2, 20000, 2, max_bounces=1)");
    EXPECT_EQ(text("f['downwelling'].shape"), "(2, 2, 2)");
    EXPECT_EQ(number("np.abs(f['downwelling'][1]).sum() + np.abs(f['upwelling'][1]).sum()"), 0.0);
    const double lit[2] = {0.5, 1.0};
    for (int b = 0; b < 2; ++b)
        for (int column = 0; column < 2; ++column) {
            const double p = lit[column] / 16.0;
            const double sigma = kSun[b] * 16.0 * std::sqrt(p * (1.0 - p) / 20000.0);
            const std::string cell = "[0, " + std::to_string(column) + ", " + std::to_string(b) + "]";
            const double down = number("f['downwelling']" + cell);
            EXPECT_NEAR(down, kSun[b] * lit[column], 4.0 * sigma) << cell;
            if (column == 1) {
                const double up = number("f['upwelling']" + cell);
                EXPECT_GE(up, 0.999 * kRho[b] * down) << cell;
                EXPECT_LE(up, 1.05 * kRho[b] * down) << cell;
            }
        }

    // Forward: photons enter over the camera's window, [0, 0.5]^2, all onto the triangle,
    // which absorbs 1 - rho of them; its reflection lights a little of the cube's sides.
    // Everything is absorbed or escapes.
    run("fw = sim.simulate_forward(s, layer_heights=[-0.5, 0.5, 1.5], num_photons=20000, num_bands=2, "
        "track_incident=True)");
    for (int b = 0; b < 2; ++b) {
        const std::string band = std::to_string(b);
        const double incident = number("fw['incident'][" + band + "]");
        const double absorbed = number("fw['grid'][..., " + band + "].sum()");
        EXPECT_GT(incident, 0.0) << b;
        EXPECT_GE(absorbed, 0.999 * (1.0 - kRho[b]) * incident) << b;
        EXPECT_LE(absorbed, (1.0 - 0.9 * kRho[b]) * incident) << b;
        EXPECT_NEAR(absorbed + number("fw['escaped'][" + band + "]"), incident, 1e-3 * incident) << b;
    }

    // Energy balance: the cube's top (primitives 3 and 4) sees the whole sky and the sun,
    // the triangle the sun and less sky (the cube and its images hide some), the faces
    // turned down only the sky below the scene.
    run("top, bottom = sim.run_energy_balance(s, sun_irradiance=800.0, sky_diffuse_radiance=10.0)");
    const double open_sky = 800.0 + 10.0 * pi;
    EXPECT_NEAR(number("top[3]"), open_sky, 1e-3);
    EXPECT_NEAR(number("top[4]"), open_sky, 1e-3);
    EXPECT_GT(number("top[0]"), 800.0);
    EXPECT_LT(number("top[0]"), open_sky - 0.5);
    EXPECT_NEAR(number("top[1]"), 10.0 * pi, 1e-3);
    EXPECT_NEAR(number("bottom[0]"), 10.0 * pi, 1e-3);

    // A nadir pulse onto the cube's top, 9 m below: one return within a range bin of it.
    run("l = sim.simulate_lidar(s, [2.5, 0.5, 10], [0, 0, -1], 1, beam_samples_per_dim=1)");
    EXPECT_EQ(number("l['num_returns']"), 1.0);
    EXPECT_GT(number("l['waveform'].sum()"), 0.0);
    EXPECT_NEAR(number("(np.argmax(l['waveform'][0, :, 0]) + 0.5) * 0.15"), 9.0, 0.15);
    EXPECT_EQ(text("l['points'][0, :2].tolist()"), "[2.5, 0.5]");
    EXPECT_NEAR(number("l['points'][0, 2]"), 1.0, 0.15);
}

// The microwave images of the emulated programs: a soil table in Fortran order
// and a map of every optical material give, at each [row, column], the soil's
// emission at nadir plus the background it reflects; a view down through
// surfaces without a microwave material sees nothing (no sky below the scene).
TEST_F(SimulatorBindingTest, MicrowaveImagesHoldTheProgramsResults) {
    const float soil[12] = {0.4f, 0.2f, 0.25f, 0.0f, 0.0f, 0.0f, 0.0f, 295.0f, 290.0f, 1.0f, 0.01f, 0.04f};
    float row[4];
    const float nadir = 1.0f;
    mw::evaluate_soil(1.4e9f, soil, &nadir, 1, false, row);
    run(R"(
soil = np.asfortranarray(np.float32([[0.4, 0.2, 0.25, 0, 0, 0, 0, 295, 290, 1, 0.01, 0.04],
                                     [0.1, 0.1, 0.1, 0, 0, 0, 0, 280, 280, 1, 0.01, 0.04]]))
img = sim.simulate_microwave(s, n_channels=4, spp=1, atm_tau=0.0, mw_soil_params=soil,
                             material_map=np.int32([0]))
)");
    EXPECT_EQ(text("img.shape"), "(2, 4, 4)");
    const py::array_t<float> img = eval("img").cast<py::array_t<float>>();
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            EXPECT_NEAR(img.at(y, x, 0), row[0] + row[2] * 2.725f, 2e-3f) << y << ", " << x;
            EXPECT_NEAR(img.at(y, x, 1), row[1] + row[3] * 2.725f, 2e-3f) << y << ", " << x;
            EXPECT_EQ(img.at(y, x, 2), 0.0f);
        }
    run("img = sim.simulate_microwave(s, n_channels=1, spp=1, atm_tau=0.0, mw_soil_params=soil)");
    EXPECT_EQ(text("img.shape"), "(2, 4, 1)");
    EXPECT_NEAR(eval("float(img[1, 3, 0])").cast<float>(), 0.5f * (row[0] + row[1] + (row[2] + row[3]) * 2.725f),
                2e-3f);  // the previous run's map is kept
    run("img = sim.simulate_microwave(s, n_channels=2, spp=1, atm_tau=0.0, material_map=np.int32([-1]))");
    EXPECT_EQ(text("np.unique(img).tolist()"), "[0.0]");
}

TEST_F(SimulatorBindingTest, MultibandAndLeafRunsReturnEnvelopes) {
    EXPECT_EQ(kind_of("sim.run_energy_balance_multiband(s, 2)"),
              "envelope tuple optix.cuda.radiation_field_process");
    run("r = sim.run_energy_balance_multiband(s, 2, sun_irradiance=[1.0, 2.0], two_sided=False)");
    EXPECT_EQ(text("r['_execution']"), "{'backend': 'optix', 'workflow': 'radiation_field_process', "
                                       "'executor': 'optix.cuda.radiation_field_process', 'native': True}");
    EXPECT_EQ(text("[a.shape for a in r['payload']]"), "[(2, 13), (0,), (13,)]");
    // The zenith sun falls on the triangle and the cube's top (primitives 0, 3, 4) alone.
    EXPECT_EQ(text("r['payload'][0][:, [0, 3, 4]].tolist()"), "[[1.0, 1.0, 1.0], [2.0, 2.0, 2.0]]");
    EXPECT_EQ(text("r['payload'][2][[0, 3, 4]].tolist()"), "[1.0, 1.0, 1.0]");
    EXPECT_EQ(number("np.abs(np.delete(r['payload'][0], [0, 3, 4], axis=1)).sum()"), 0.0);
    EXPECT_EQ(number("np.delete(r['payload'][2], [0, 3, 4]).sum()"), 0.0);
    run(R"(
leaf = sim.run_turbid_leaf_rrt(s, np.zeros((3, 3)), np.tile([0.0, 0.0, 1.0], (3, 1)), [0, 1, 1], [0, 1, -1],
                               [0, 1, 1, 2], [0, 1], [0, 1], 2, sun_irradiance=[1.0, 2.0],
                               sky_diffuse_radiance=[0.1, 0.2], medium_reflectance=np.full((2, 2), 0.1),
                               medium_back_reflectance=np.full((2, 2), 0.1), medium_transmittance=np.full((2, 2), 0.1))
)");
    EXPECT_EQ(text("kind(leaf)"), "envelope tuple optix.cuda.turbid_leaf_rrt");
    EXPECT_EQ(text("[a.shape for a in leaf['payload']]"), "[(2, 3), (2, 3), (2, 3), (2, 3), (3,)]");
    // Upward leaves in the open under the zenith sun: the sun's full irradiance on top,
    // none below, always sunlit; the sky adds at most pi L on either side.
    run("top, bottom, direct_top, direct_bottom, sunlit = leaf['payload']");
    EXPECT_EQ(text("direct_top.tolist()"), "[[1.0, 1.0, 1.0], [2.0, 2.0, 2.0]]");
    EXPECT_EQ(number("np.abs(direct_bottom).sum()"), 0.0);
    EXPECT_EQ(text("sunlit.tolist()"), "[1.0, 1.0, 1.0]");
    const char* sky = "np.pi * np.float32([[0.1], [0.2]])";
    EXPECT_EQ(text((std::string("bool(np.all(top > direct_top) and np.all(top <= direct_top + ") + sky + "))").c_str()),
              "True");
    EXPECT_EQ(text((std::string("bool(np.all(bottom > 0) and np.all(bottom <= ") + sky + "))").c_str()), "True");
}

TEST_F(SimulatorBindingTest, ProcessFunctionsReturnEnvelopes) {
    const struct {
        const char* call;
        const char* executor;
    } processes[] = {
        {"m.solve_physiology_optix(sim, requests.physiology_request())", "optix.cuda.physiology_solver"},
        {"m.execute_photosynthesis_process_static_optix(sim, requests.static_request())",
         "optix.cuda.photosynthesis_process_static"},
        {"m.execute_photosynthesis_process_dynamic_optix(sim, s, requests.dynamic_request(13))",
         "optix.cuda.photosynthesis_process_dynamic"},
        {"m.execute_energy_balance_process_optix(sim, s, requests.energy_balance_request(13))",
         "optix.cuda.energy_balance_process"},
        {"m.finalize_sif_process_optix(sim, requests.sif_request())", "optix.cuda.sif_process_finalization"},
        {"m.assemble_sif_source_optix(sim, requests.assembly_request(instances=2))", "optix.cuda.sif_source_assembly"},
    };
    for (const auto& p : processes)
        EXPECT_EQ(kind_of(p.call), std::string("envelope dict ") + p.executor) << p.call;

    // The coupled runs reach finite temperatures away from their start (290 K and
    // 295 K) whose energy budgets close.
    run(R"(
eb = m.execute_energy_balance_process_optix(sim, s, requests.energy_balance_request(13))['payload']
dyn = m.execute_photosynthesis_process_dynamic_optix(sim, s, requests.dynamic_request(13))['payload']
)");
    EXPECT_EQ(text("bool(eb['converged'] and dyn['converged'])"), "True");
    EXPECT_EQ(text("bool(np.all(np.isfinite(eb['temperature'])) and np.all(np.isfinite(dyn['temperature'])))"), "True");
    EXPECT_GT(number("np.min(np.abs(eb['temperature'] - 290.0))"), 1.0);
    EXPECT_GT(number("np.min(np.abs(dyn['temperature'] - 295.0))"), 0.05);
    EXPECT_LT(number("np.max(np.abs(eb['net_radiation'] - eb['sensible_heat'] - eb['latent_heat'] - eb['ground_heat']))"),
              0.05);
    EXPECT_LT(number("np.max(np.abs(dyn['net_radiation'] - dyn['sensible_heat'] - dyn['latent_heat']))"), 0.05);
    // The faces the sky and the warm scene see differently absorb different longwave.
    EXPECT_GT(number("np.ptp(eb['absorbed_longwave'])"), 1.0);
    // Photosynthesis under light: positive assimilation, open stomata, internal CO2 below the air's.
    run("ph = m.solve_physiology_optix(sim, requests.physiology_request())['payload']");
    EXPECT_EQ(text("bool(np.all(ph['an'] > 0) and np.all(ph['gs'] > 0) and np.all(ph['ci'] < 400))"), "True");
    run("st = m.execute_photosynthesis_process_static_optix(sim, requests.static_request())['payload']");
    EXPECT_EQ(text("st['temperature'].tolist()"), "[298.5, 298.5, 298.5, 298.5]");  // half sunlit at 300 K, half at 297 K
    EXPECT_EQ(text("bool(np.all(st['an'] > 0) and np.all(st['apar_sunlit'] > st['apar_shaded']))"), "True");
}

// None where a simulator, scene or context belongs is the reference-cast error
// (RuntimeError) naming the entry; an object of the wrong class or a keyword
// where names are not declared is an argument mismatch (TypeError).
TEST_F(SimulatorBindingTest, NoneAndWrongArgumentKinds) {
    const struct {
        const char* call;
        const char* error;
    } cases[] = {
        {"m.Simulator(None, '/ptx')", "RuntimeError: Simulator needs an OptiXContext, not None"},
        {"m.solve_physiology_optix(None, {})", "RuntimeError: solve_physiology_optix needs a Simulator, not None"},
        {"m.execute_energy_balance_process_optix(None, None, {})",
         "RuntimeError: execute_energy_balance_process_optix needs a Simulator, not None"},
        {"m.execute_photosynthesis_process_dynamic_optix(sim, None, {})",
         "RuntimeError: execute_photosynthesis_process_dynamic_optix needs a SceneManager, not None"},
        {"m.assemble_sif_source_optix(None, {})",
         "RuntimeError: assemble_sif_source_optix needs a Simulator, not None"},
    };
    for (const auto& c : cases) EXPECT_EQ(raised(c.call), c.error) << c.call;
    for (const char* call : {"m.Simulator(arg0=ctx, arg1='/ptx')", "m.Simulator(context=ctx, ptx_dir='/ptx')",
                             "m.Simulator(s, '/ptx')", "m.execute_energy_balance_process_optix(sim, {})",
                             "m.solve_physiology_optix(sim, s, {})", "m.finalize_sif_process_optix(s, {})",
                             "sim.simulate(None)"})
        EXPECT_EQ(raised(call).rfind("TypeError: ", 0), 0u) << call;
}

// The constructor takes its two arguments by position and keeps the context
// alive; init builds the main pipeline family once.
TEST_F(SimulatorBindingTest, ConstructorAndInit) {
    run("made = m.Simulator(ctx, '/nonexistent')");
    EXPECT_EQ(text("type(made).__name__"), "Simulator");
    run("del made");
    EXPECT_EQ(text("sim.init()"), "None");
    const size_t live = fake::pipeline_state().live_objects();
    EXPECT_GT(live, 0u);
    run("sim.init()");
    EXPECT_EQ(fake::pipeline_state().live_objects(), live);
}

}  // namespace
}  // namespace qaro::optix

