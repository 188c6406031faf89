// CPU camera images of a resident Turbid crown with a thermal source field: the
// leaves emit what the field holds, and a source that no longer resolves stops
// the render with its error on the calling thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/sensor.hpp"
#include "embree/backward_renderer.hpp"
#include "module/registration.hpp"
#include "turbid_python_fixtures.hpp"
#include <pybind11/numpy.h>

#include "module/turbid_state_codec.hpp"
#include "turbid_crown_render_fixture.hpp"

using namespace qaro;
using turbid_field_fixtures::FieldScene;
using backend::TurbidStateField;
using backend::TurbidStateSoA;

namespace {

// The renderer reads the scene and not the tables, so a test that changes the tables has to assign
// them to the scene again before it renders.
struct RenderedCrown : ::testing::Test {
    embree::EmbreeSceneManager scene;
    FieldScene tables{1, 40};

    void SetUp() override {
        // The crown goes in first, since the thermal source is installed into that existing scene.
        turbid_crown_render::build_crown_scene(scene, 4);
        turbid_crown_render::install_thermal_source(scene, tables);
    }

    backend::OpticalProductResult render() { return embree::render_backward(scene, 2, 4, 3, 3, {}, {}); }
};

}  // namespace

TEST_F(RenderedCrown, LeavesEmitTheFieldsPlanckRadiance) {
    const backend::OpticalProductResult r = render();
    // 0.009924 * 0.97 gives about 0.009626 for a leaf at 300 K and 10000 nm.
    const float expected = static_cast<float>(planck_radiance_f64(10000e-9, 300.0) * 0.97f);
    // The count is asserted first because an empty image would let the loop below pass without
    // checking a pixel.
    ASSERT_EQ(r.radiance.size(), 16u);
    for (float v : r.radiance) EXPECT_NEAR(v, expected, 1e-5f * expected);
}

TEST_F(RenderedCrown, LeavesEmitTheFieldsFluorescence) {
    // Uniform leaves: every populated bin holds E = 2 p phi_sun + 1 (1 - p) phi_shade per
    // excitation band (direct 2, diffuse 1), through rows of 0.5 and 0.25.
    const size_t n = 40;
    TurbidStateSoA v = FieldScene::values(n);
    v.spectrum = turbid_state_fixtures::radiation_spectrum(n, 2);
    // Identical samples make every bin's mean the same, so the result does not depend on which
    // cell or bin a ray reaches.
    for (size_t i = 0; i < n; ++i) {
        v.p_sun[i] = 0.25f;
        v.sunlit[TurbidStateField::phi_f][i] = 0.04f;
        v.shaded[TurbidStateField::phi_f][i] = 0.02f;
    }
    // The state is replaced before the build so that the field carries the new state token.
    tables.state = tables.states.upsert_host_state(tables.resident(), std::move(v));
    backend::TurbidSpectralInputs sif;
    sif.kind = backend::TurbidObservationSourceKind::sif_emission;
    sif.wavelengths = {740.0f};
    sif.excitation_wavelengths = {450.0f, 550.0f};
    // Equal matrices for the two sides make the pixel value independent of which side of a leaf
    // the camera sees.
    sif.sif_forward_matrix = sif.sif_backward_matrix = {0.5f, 0.25f};
    const backend::TurbidFieldToken token = tables.build(1u << 22, FieldScene::plain_channels(), sif);
    backend::OwnedTurbidField& field = tables.fields.fields.at(token.field_id);
    // The inputs are moved here, after the build has read them, and must be on the field before
    // its sources are filled.
    backend::set_spectral_inputs(field, std::move(sif));
    backend::build_turbid_sif_spectral_field(field, tables.resident(), tables.host_state(), 2);
    // States and fields have to be handed over together: the new field names the new state, and
    // with the scene's old state it would be refused as stale.
    scene.turbid_states = tables.states;
    scene.turbid_fields = tables.fields;
    scene.set_sif_only_mode(true);

    const backend::OpticalProductResult r = render();
    // 2 * 0.25 * 0.04 + 0.75 * 0.02 = 0.035. The matrix row sums to 0.75, so a pixel should read
    // 0.02625.
    const double e = 2.0 * 0.25 * 0.04f + (1.0 - 0.25) * 0.02f;
    for (float value : r.radiance) EXPECT_NEAR(value, 0.75 * e, 1e-6 * e);
}

TEST_F(RenderedCrown, AStaleSourceStopsTheRenderWithItsError) {
    // A state replaced without the commit's prune: every collision finds the field stale.
    scene.turbid_states.upsert_host_state(scene.turbid_domains.resident(tables.domain_id), FieldScene::values(40, 1.0f));
    EXPECT_EQ(turbid_fixtures::message_of([&] { render(); }),
              "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.");
}

namespace {

namespace py = pybind11;

// The CPU scene class, the camera run and the field functions, registered once
// in a module of their own inside the test's interpreter.
py::module_& python_api() {
    // The interpreter must be running before the static below is initialised, because its
    // initialiser imports a Python module.
    turbid_python::ensure_interpreter();
    // A local static is initialised on the first call only. Running the registration again would
    // fail, since pybind11 refuses to register the same C++ type twice in one interpreter.
    static py::module_ m = [] {
        // Calling ModuleType makes a bare module object that is not entered in sys.modules, so
        // tests reach it through the returned reference and not by import.
        py::module_ mod = py::module_::import("types").attr("ModuleType")("qaro_render_check");
        module::register_embree_bindings(mod);
        module::register_turbid_field_bindings(mod);
        return mod;
    }();
    return m;
}

// An empty type name and an empty message, the pair python_failure gives when the call raises
// nothing.
const std::pair<std::string, std::string> kNoFailure{"", ""};

}  // namespace

TEST(RenderedCrownFromPython, AStaleSourceReachesPythonAsItsValueError) {
    py::module_& m = python_api();
    py::object scene_object = m.attr("EmbreeSceneManager")();
    // The reference points into the object Python owns, so scene_object has to stay alive for as
    // long as scene is used.
    auto& scene = scene_object.cast<embree::EmbreeSceneManager&>();
    FieldScene tables(1, 40);
    turbid_crown_render::build_crown_scene(scene, 4);
    turbid_crown_render::install_thermal_source(scene, tables);
    const auto simulate = [&] { m.attr("simulate_cpu")(scene_object, 2, 4); };
    // The run succeeds before the state is replaced, so the later failure can be put down to the
    // replacement.
    EXPECT_EQ(turbid_python::python_failure(simulate), kNoFailure);
    scene.turbid_states.upsert_host_state(scene.turbid_domains.resident(tables.domain_id), FieldScene::values(40, 1.0f));
    // Type and full text are compared together: the message must come through the language border
    // unchanged.
    EXPECT_EQ(turbid_python::python_failure(simulate),
              std::make_pair(std::string("ValueError"),
                             std::string("Stale TurbidState token belongs to another scene/domain or revision. "
                                         "No fallback was performed.")));
}

// A static-physiology state (the stage the source functions require) made resident
// on a Python-owned scene, with a radiation spectrum of two bands.
TEST(RenderedCrownFromPython, SourceFunctionsFeedTheCameraAndRevisionFollowsTheSpectralInputs) {
    py::module_& m = python_api();
    py::object scene_object = m.attr("EmbreeSceneManager")();
    auto& scene = scene_object.cast<embree::EmbreeSceneManager&>();
    turbid_crown_render::build_crown_scene(scene, 4);
    FieldScene tables(1, 40);
    TurbidStateSoA v = FieldScene::values(40);
    v.spectrum = turbid_state_fixtures::radiation_spectrum(40, 2);
    // The stage is part of the state token, so it is set before the state is made resident.
    v.stage = static_cast<uint8_t>(turbid::TurbidWorkflowStage::static_physiology);
    tables.state = tables.states.upsert_host_state(tables.resident(), std::move(v));
    // The source functions get just a token and look it up in the scene, which therefore needs the
    // domains and states first.
    scene.turbid_domains = tables.domains;
    scene.turbid_states = tables.states;
    const py::dict state = module::turbid_state_token_to_dict(tables.state, "embree", "test");
    // Given no base object, pybind11 copies the data into the new array, so it may outlive the
    // vector passed in.
    const auto f32 = [](std::vector<float> v) {
        return py::array_t<float>(static_cast<py::ssize_t>(v.size()), v.data());
    };

    // One band at 10000 nm with a budget of 4194304. Only the emissivity varies, so a change of
    // revision can come from nothing else.
    const auto thermal = [&](float emissivity) {
        return m.attr("_build_turbid_thermal_source_embree")(scene_object, state, f32({10000.0f}), f32({emissivity}),
                                                              uint64_t{1} << 22).cast<py::dict>();
    };
    const py::dict first = thermal(0.97f);
    EXPECT_EQ(first["workflow"].cast<std::string>(), "turbid_thermal_source");
    // Identity and not equality: the result must hold the very dict the caller passed.
    EXPECT_TRUE(py::object(first["state_token"]).is(state));
    EXPECT_EQ(thermal(0.97f)["field_revision"].cast<uint64_t>(), 1u);  // identical inputs: the same token
    py::dict image = m.attr("simulate_cpu")(scene_object, 2, 4).cast<py::dict>();
    const double b = planck_radiance_f64(10000e-9, 300.0);
    // The payload is flattened to a plain list so that every pixel can be compared with the one
    // expected radiance.
    for (float value : image["payload"].attr("ravel")().attr("tolist")().cast<std::vector<float>>()) EXPECT_NEAR(value, b * 0.97f, 1e-5 * b);

    const py::dict second = thermal(0.5f);  // other emissivity: same field, next revision
    EXPECT_EQ(second["field_id"].cast<uint64_t>(), first["field_id"].cast<uint64_t>());
    EXPECT_EQ(second["field_revision"].cast<uint64_t>(), 2u);
    // The first dict still names revision 1 while the table holds revision 2, so the older token
    // must be refused although its field id is unchanged.
    EXPECT_EQ(turbid_python::python_failure([&] { m.attr("_debug_turbid_field_embree")(scene_object, first); }),
              std::make_pair(std::string("ValueError"),
                             std::string("Stale TurbidField token belongs to another scene/domain/state. "
                                         "No fallback was performed.")));
    // The second image proves that the rebuilt source reached the scene and not just the returned
    // token: the pixels fall to about 0.00496.
    image = m.attr("simulate_cpu")(scene_object, 2, 4).cast<py::dict>();
    for (float value : image["payload"].attr("ravel")().attr("tolist")().cast<std::vector<float>>()) EXPECT_NEAR(value, b * 0.5f, 1e-5 * b);

    // SIF: 2 excitation bands as the state's spectrum has; one emission band.
    const auto sif = [&](std::vector<float> excitation) {
        // The matrix is sized from the wavelengths, one row by as many columns, so the inputs
        // agree among themselves and only their fit to the state is tested.
        const std::vector<float> row(excitation.size(), 0.5f);
        const py::array_t<float> matrix({py::ssize_t{1}, static_cast<py::ssize_t>(row.size())}, row.data());
        m.attr("_build_turbid_sif_source_embree")(scene_object, state, f32({740.0f}), f32(excitation), matrix, matrix,
                                                  uint64_t{1} << 22);
    };
    // Three excitation bands against the two in the resident spectrum.
    EXPECT_EQ(turbid_python::python_failure([&] { sif({450.0f, 550.0f, 650.0f}); }),
              std::make_pair(std::string("ValueError"),
                             std::string("Turbid SIF source requires matching resident radiation bands")));
    EXPECT_EQ(turbid_python::python_failure([&] { sif({500.0f, 600.0f}); }), kNoFailure);
    scene.set_sif_only_mode(true);
    image = m.attr("simulate_cpu")(scene_object, 2, 4).cast<py::dict>();
    const std::vector<float> sif_image = image["payload"].attr("ravel")().attr("tolist")().cast<std::vector<float>>();
    const backend::OwnedTurbidState& held = scene.turbid_states.resolve(tables.state, scene.turbid_domains);
    // The start values lie outside any expected result, so the first sample replaces both.
    double low = 1e300, high = 0.0;  // every bin's mean lies within the samples' range
    for (size_t i = 0; i < 40; ++i) {
        const double p = held.p_sun[i];
        // The matrix entry 0.5 times the two equal excitation bands gives 1, which leaves 2p times
        // the sunlit yield plus (1 - p) times the shaded one.
        const double e = 0.5 * 2.0 * (2.0 * p * held.sunlit[TurbidStateField::phi_f][i] +
                                      (1.0 - p) * held.shaded[TurbidStateField::phi_f][i]);
        low = std::min(low, e), high = std::max(high, e);
    }
    // Samples differ here, so a pixel has no single exact value. A weighted mean cannot leave the
    // range of its samples, and the margin of 1e-6 allows for float rounding.
    for (float value : sif_image) {
        EXPECT_GE(value, low * (1 - 1e-6));
        EXPECT_LE(value, high * (1 + 1e-6));
    }
}
