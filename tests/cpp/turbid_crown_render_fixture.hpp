#pragma once
// A unit box of dense black leaves rendered by the CPU camera path in thermal
// mode, and a resident thermal source field for it, for the render tests and
// the field benchmark.
#include <algorithm>

#include "core/sensor.hpp"
#include "embree/embree_scene_manager.hpp"
#include "media_scene_fixture.hpp"
#include "turbid/turbid_field_spectra.hpp"
#include "turbid_field_fixtures.hpp"

namespace turbid_crown_render {

using namespace qaro;
using turbid_field_fixtures::FieldScene;

// A unit box of dense black leaves (instance 0, the part of the field's only
// owner), seen from above by an orthographic camera that covers its top face.
inline void build_crown_scene(embree::EmbreeSceneManager& scene, int pixels) {
    test::MediaSceneLayout layout;
    layout.leaf_area_density = {200.0f};
    test::add_media_materials(scene, layout);
    scene.add_instance(test::add_box_mesh(scene, {0, 0, 0}, {1, 1, 1}, 1), 0, 0, 0, 1);
    scene.set_thermal_mode(true, {10000.0f});
    SensorData cam;
    cam.type = 0;
    cam.width = cam.height = pixels;
    cam.ortho_w = cam.ortho_h = 0.98f;
    const float m[12] = {1, 0, 0, 0.5f, 0, 1, 0, 0.5f, 0, 0, 1, 50};
    std::copy(m, m + 12, cam.cam_xform);
    scene.set_sensor(cam);
    scene.build();
}

// Makes the tables resident with a thermal source field of leaves at 300 K.
inline backend::TurbidFieldToken install_thermal_source(embree::EmbreeSceneManager& scene, FieldScene& tables) {
    backend::TurbidSpectralInputs thermal;
    thermal.kind = backend::TurbidObservationSourceKind::thermal_emission;
    thermal.wavelengths = {10000.0f};
    thermal.emissivity = {0.97f};
    const backend::TurbidFieldToken token = tables.build(1u << 22, FieldScene::plain_channels(), thermal);
    backend::OwnedTurbidField& field = tables.fields.fields.at(token.field_id);
    backend::set_spectral_inputs(field, std::move(thermal));
    backend::build_turbid_thermal_spectral_field(field, tables.resident(), tables.host_state());
    scene.turbid_domains = tables.domains;
    scene.turbid_states = tables.states;
    scene.turbid_fields = tables.fields;
    return token;
}

}  // namespace turbid_crown_render
