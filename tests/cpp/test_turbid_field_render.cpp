// CPU camera images of a resident Turbid crown with a thermal source field: the
// leaves emit what the field holds, and a source that no longer resolves stops
// the render with its error on the calling thread.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/sensor.hpp"
#include "embree/backward_renderer.hpp"
#include "module/registration.hpp"
#include "turbid_python_fixtures.hpp"
#include "turbid_crown_render_fixture.hpp"

using namespace qaro;
using turbid_field_fixtures::FieldScene;
using backend::TurbidStateField;
using backend::TurbidStateSoA;

namespace {

struct RenderedCrown : ::testing::Test {
    embree::EmbreeSceneManager scene;
    FieldScene tables{1, 40};

    void SetUp() override {
        turbid_crown_render::build_crown_scene(scene, 4);
        turbid_crown_render::install_thermal_source(scene, tables);
    }

    backend::OpticalProductResult render() { return embree::render_backward(scene, 2, 4, 3, 3, {}, {}); }
};

}  // namespace

TEST_F(RenderedCrown, LeavesEmitTheFieldsPlanckRadiance) {
    const backend::OpticalProductResult r = render();
    const float expected = static_cast<float>(planck_radiance_f64(10000e-9, 300.0) * 0.97f);
    ASSERT_EQ(r.radiance.size(), 16u);
    for (float v : r.radiance) EXPECT_NEAR(v, expected, 1e-5f * expected);
}

TEST_F(RenderedCrown, LeavesEmitTheFieldsFluorescence) {
    // Uniform leaves: every populated bin holds E = 2 p phi_sun + 1 (1 - p) phi_shade per
    // excitation band (direct 2, diffuse 1), through rows of 0.5 and 0.25.
    const size_t n = 40;
    TurbidStateSoA v = FieldScene::values(n);
    v.spectrum = turbid_state_fixtures::radiation_spectrum(n, 2);
    for (size_t i = 0; i < n; ++i) {
        v.p_sun[i] = 0.25f;
        v.sunlit[TurbidStateField::phi_f][i] = 0.04f;
        v.shaded[TurbidStateField::phi_f][i] = 0.02f;
    }
    tables.state = tables.states.upsert_host_state(tables.resident(), std::move(v));
    backend::TurbidSpectralInputs sif;
    sif.kind = backend::TurbidObservationSourceKind::sif_emission;
    sif.wavelengths = {740.0f};
    sif.excitation_wavelengths = {450.0f, 550.0f};
    sif.sif_forward_matrix = sif.sif_backward_matrix = {0.5f, 0.25f};
    const backend::TurbidFieldToken token = tables.build(1u << 22, FieldScene::plain_channels(), sif);
    backend::OwnedTurbidField& field = tables.fields.fields.at(token.field_id);
    backend::set_spectral_inputs(field, std::move(sif));
    backend::build_turbid_sif_spectral_field(field, tables.resident(), tables.host_state(), 2);
    scene.turbid_states = tables.states;
    scene.turbid_fields = tables.fields;
    scene.set_sif_only_mode(true);

    const backend::OpticalProductResult r = render();
    const double e = 2.0 * 0.25 * 0.04f + (1.0 - 0.25) * 0.02f;
    for (float value : r.radiance) EXPECT_NEAR(value, 0.75 * e, 1e-6 * e);
}

TEST_F(RenderedCrown, AStaleSourceStopsTheRenderWithItsError) {
    // A state replaced without the commit's prune: every collision finds the field stale.
    scene.turbid_states.upsert_host_state(scene.turbid_domains.resident(tables.domain_id), FieldScene::values(40, 1.0f));
    EXPECT_EQ(turbid_fixtures::message_of([&] { render(); }),
              "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.");
}

TEST(RenderedCrownFromPython, AStaleSourceReachesPythonAsItsValueError) {
    namespace py = pybind11;
    turbid_python::ensure_interpreter();
    static py::module_ m = [] {
        py::module_ mod = py::module_::import("types").attr("ModuleType")("qaro_render_check");
        module::register_embree_bindings(mod);
        return mod;
    }();
    py::object scene_object = m.attr("EmbreeSceneManager")();
    auto& scene = scene_object.cast<embree::EmbreeSceneManager&>();
    FieldScene tables(1, 40);
    turbid_crown_render::build_crown_scene(scene, 4);
    turbid_crown_render::install_thermal_source(scene, tables);
    const auto simulate = [&] { m.attr("simulate_cpu")(scene_object, 2, 4); };
    EXPECT_EQ(turbid_python::python_failure(simulate), std::make_pair(std::string(), std::string()));
    scene.turbid_states.upsert_host_state(scene.turbid_domains.resident(tables.domain_id), FieldScene::values(40, 1.0f));
    EXPECT_EQ(turbid_python::python_failure(simulate),
              std::make_pair(std::string("ValueError"),
                             std::string("Stale TurbidState token belongs to another scene/domain or revision. "
                                         "No fallback was performed.")));
}
