// The OptiX camera run on the host emulation, through the Simulator's real run
// code, on a Turbid crown whose resident observation source field varies with
// position and leaf orientation: committed on the stand-in device and adopted
// by the CPU scene, the field gives the CPU's image in thermal and in SIF-only
// mode (its leaves' own material would give a black one), and a field whose
// part names an instance without a medium stops both runs with one error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "embree/backward_renderer.hpp"
#include "optix_emulation/emulation_fixture.hpp"
#include "optix_emulation/emulator.hpp"
#include "optix_simulator_fixture.hpp"
#include "turbid/turbid_domain_build.hpp"
#include "turbid/turbid_field_spectra.hpp"
#include "turbid_field_fixtures.hpp"

using namespace qaro;
using namespace qaro::optix;
using backend::TurbidObservationSourceKind;
using backend::TurbidStateField;
using turbid_field_fixtures::FieldScene;

namespace {

constexpr uint32_t kSamples = 400;

double frac(double v) { return v - std::floor(v); }

// Samples spread through the unit cube with normals over the whole upper
// hemisphere, each at its own place in a low-discrepancy sequence.
void spread(size_t i, turbid::TurbidLeafAreaSample& s) {
    const double k = static_cast<double>(i);
    s.position[0] = static_cast<float>(0.01 + 0.98 * frac(0.5 + 0.6180339887 * k));
    s.position[1] = static_cast<float>(0.01 + 0.98 * frac(0.5 + 0.7548776662 * k));
    s.position[2] = static_cast<float>(0.01 + 0.98 * frac(0.5 + 0.5698402910 * k));
    const double theta = 1.5 * frac(0.3819660113 * k), phi = 6.283185307 * frac(0.2245 * k + 0.1);
    s.normal[0] = static_cast<float>(std::sin(theta) * std::cos(phi));
    s.normal[1] = static_cast<float>(std::sin(theta) * std::sin(phi));
    s.normal[2] = static_cast<float>(std::cos(theta));
}

// A source of each kind: leaf temperatures, or fluorescence yields under two
// excitation bands through front and back matrices that differ.
struct Source {
    TurbidObservationSourceKind kind;
    bool two_bands = false;  // a thermal field of two bands

    backend::TurbidSpectralInputs inputs() const {
        backend::TurbidSpectralInputs in;
        in.kind = kind;
        if (kind == TurbidObservationSourceKind::thermal_emission) {
            in.wavelengths = {10000.0f};
            if (two_bands) in.wavelengths.push_back(11000.0f);
            in.emissivity = {0.97f};
        } else {
            in.wavelengths = {740.0f};
            in.excitation_wavelengths = {450.0f, 550.0f};
            in.sif_forward_matrix = {0.5f, 0.25f};
            in.sif_backward_matrix = {0.3f, 0.1f};
        }
        return in;
    }

    // Values that change across the crown and with the leaf's tilt.
    backend::TurbidStateSoA values(const FieldScene& tables) const {
        const auto& samples = tables.resident().sample_pool.samples;
        backend::TurbidStateSoA v = FieldScene::values(samples.size());
        if (kind == TurbidObservationSourceKind::sif_emission)
            v.spectrum = turbid_state_fixtures::radiation_spectrum(samples.size(), 2);
        for (size_t i = 0; i < samples.size(); ++i) {
            const float* p = samples[i].position;
            const float tilt = samples[i].normal[2];
            if (kind == TurbidObservationSourceKind::thermal_emission) {
                v.sunlit[TurbidStateField::temperature][i] = 285.0f + 30.0f * p[0] + 10.0f * tilt;
                v.shaded[TurbidStateField::temperature][i] = 280.0f + 20.0f * p[1] + 5.0f * p[2];
            } else {
                v.sunlit[TurbidStateField::phi_f][i] = 0.02f + 0.04f * p[0] + 0.01f * tilt;
                v.shaded[TurbidStateField::phi_f][i] = 0.01f + 0.02f * p[1] + 0.01f * p[2];
            }
        }
        return v;
    }

    void build_host_spectra(backend::OwnedTurbidField& field, const FieldScene& tables) const {
        if (kind == TurbidObservationSourceKind::thermal_emission)
            backend::build_turbid_thermal_spectral_field(field, tables.resident(), tables.host_state());
        else
            backend::build_turbid_sif_spectral_field(field, tables.resident(), tables.host_state(), 2);
    }
};

struct CameraObservationTest : SimulatorTest {
    std::unique_ptr<TwinScene> twin;
    FieldScene tables{1, kSamples, spread};

    void SetUp() override {
        SimulatorTest::SetUp();
        twin = std::make_unique<TwinScene>(*scene);
    }
    void TearDown() override {
        twin.reset();
        SimulatorTest::TearDown();
    }

    // A unit box of black leaves, whose material alone would emit nothing,
    // seen from above by an orthographic camera covering its top face;
    // `ground_first` puts a plain ground before it, as instance 0.
    void build_crown(const Source& source, bool ground_first = false) {
        on_both(*twin, [&](auto& s) {
            s.set_num_bands(1);
            s.upload_spectral_params({0.0f, 0.0f, 0.0f, 0.3f, 1.0f});  // leaf (r, r, t), ground, sun
            const auto leaf = s.add_material(MaterialType::leaf, 0);
            s.materials[leaf].params[2] = 250.0f;
            s.add_material(MaterialType::diffuse, 3);
            s.set_emitter(EmitterType::sun, normalize(float3{0.3f, 0.2f, 0.9f}), 4);
            s.set_optical_turbid_media({3.0f}, {0}, {1}, {0.0f}, {0, -1});
            if (source.kind == TurbidObservationSourceKind::thermal_emission) s.set_thermal_mode(true, {10000.0f});
            else s.set_sif_only_mode(true);
            SensorData cam{};
            cam.type = 0;
            cam.width = cam.height = 16;
            cam.ortho_w = cam.ortho_h = 0.98f;
            const float m[12] = {1, 0, 0, 0.5f, 0, 1, 0, 0.5f, 0, 0, 1, 50};
            std::memcpy(cam.cam_xform, m, sizeof m);
            s.set_sensor(cam);
        });
        if (ground_first) twin->place(twin->add(unit_triangle(), 1), {40, 0, 0, -20, 0, 40, 0, -20, 0, 0, 1, -1});
        twin->place(twin->add(unit_cube(), 0), translation(0, 0, 0));
        twin->build();
    }

    // The field of `source` made resident on both scenes: built on the host and
    // handed to the CPU scene, committed on the OptiX scene (whose device builds
    // its spectra).
    void install_field(const Source& source) {
        tables.state = tables.states.upsert_host_state(tables.resident(), source.values(tables));
        const backend::TurbidFieldToken token = tables.build(1u << 22, FieldScene::plain_channels(), source.inputs());
        backend::OwnedTurbidField& field = tables.fields.fields.at(token.field_id);
        backend::set_spectral_inputs(field, source.inputs());
        source.build_host_spectra(field, tables);
        twin->cpu.turbid_domains = tables.domains;
        twin->cpu.turbid_states = tables.states;
        twin->cpu.turbid_fields = tables.fields;

        scene->commit_turbid_domains(backend::TurbidDomainStorage(tables.domains),
                                     backend::sorted_turbid_domain_ids(tables.domains));
        scene->commit_turbid_states(backend::TurbidStateStorage(tables.states));
        if (source.kind == TurbidObservationSourceKind::sif_emission) give_radiation_spectra();
        backend::TurbidFieldStorage staged = scene->turbid_fields;
        const backend::TurbidFieldToken on_gpu =
            staged.build(scene->turbid_domains, scene->turbid_states, tables.state, FieldScene::plain_channels(),
                         1u << 22, false, source.inputs());
        backend::set_spectral_inputs(staged.fields.at(on_gpu.field_id), source.inputs());
        scene->commit_turbid_fields(std::move(staged));
    }

    // A host state carries no spectra to the device; a device radiation run
    // leaves them beside its state, and the scene releases them with it.
    void give_radiation_spectra() {
        const backend::TurbidRadiationSpectrum& spectrum = tables.host_state().spectrum;
        TurbidStateBuffers& b = scene->turbid_state_buffers.at(tables.state.state_id);
        b.direct_spectrum = device_copy(spectrum.direct_spectrum);
        b.diffuse_spectrum = device_copy(spectrum.diffuse_spectrum);
        b.band_count = static_cast<uint32_t>(spectrum.wavelengths.size());
    }

    static DevicePtr device_copy(const std::vector<float>& v) {
        DevicePtr p = 0;
        fake::device_malloc(&p, v.size() * sizeof(float));
        std::memcpy(fake::host(p), v.data(), v.size() * sizeof(float));
        return p;
    }

    std::pair<backend::OpticalProductResult, backend::OpticalProductResult> render(int spp) {
        backend::OpticalProductRequest request;
        request.standard_error = true;
        emulation::Emulator emulator(emulation::project_programs(), 3);
        backend::OpticalProductResult gpu = sim->simulate(*scene, spp, 4, {}, request);
        backend::OpticalProductResult cpu = embree::render_backward(twin->cpu, spp, 4, 3, 3, {}, request);
        return {std::move(cpu), std::move(gpu)};
    }
};

class CrownSource : public CameraObservationTest, public ::testing::WithParamInterface<TurbidObservationSourceKind> {};

// The emulated samples are the CPU's (same streams, same leaves met), so each
// pixel is the CPU's up to the rounding of the two spectra builds: the host's
// and the stand-in device's.
TEST_P(CrownSource, LeavesEmitTheResidentFieldAsOnTheCpu) {
    const Source source{GetParam()};
    build_crown(source);
    install_field(source);
    const SceneData data = scene->get_scene_data();
    ASSERT_NE(data.observation_cells, 0u);
    ASSERT_EQ(data.observation_band_count, 1u);
    const auto [cpu, gpu] = render(4);
    ASSERT_EQ(gpu.radiance.size(), cpu.radiance.size());
    float low = cpu.radiance[0], high = cpu.radiance[0];
    for (size_t i = 0; i < cpu.radiance.size(); ++i) {
        EXPECT_NEAR(gpu.radiance[i], cpu.radiance[i], 1e-5f * std::fabs(cpu.radiance[i]) + 1e-12f) << "pixel " << i;
        EXPECT_NEAR(gpu.standard_error[i], cpu.standard_error[i], 1e-4f * cpu.standard_error[i] + 1e-10f);
        low = std::min(low, cpu.radiance[i]);
        high = std::max(high, cpu.radiance[i]);
    }
    // The leaves glow (their material is black) and the field's variation shows.
    EXPECT_GT(low, 0.0f);
    EXPECT_GT(high, 1.05f * low);
}

INSTANTIATE_TEST_SUITE_P(Modes, CrownSource,
                         ::testing::Values(TurbidObservationSourceKind::thermal_emission,
                                           TurbidObservationSourceKind::sif_emission),
                         [](const auto& info) {
                             return info.param == TurbidObservationSourceKind::thermal_emission ? "Thermal" : "Sif";
                         });

// The field's relations number their part's instance 0, which here is the
// ground: both runs refuse the field with one message before they start.
TEST_F(CameraObservationTest, APartNamingAnInstanceWithoutMediumStopsBothRuns) {
    const Source source{TurbidObservationSourceKind::thermal_emission};
    build_crown(source, true);
    install_field(source);
    const std::string cpu = error_of([&] { embree::render_backward(twin->cpu, 1, 4, 3, 3, {}, {}); });
    const std::string gpu = error_of([&] { sim->simulate(*scene, 1, 4, {}, {}); });
    EXPECT_NE(cpu.find("names backend instance 0, whose mesh's material carries no optical medium"), std::string::npos)
        << cpu;
    EXPECT_EQ(gpu, cpu);
    EXPECT_THROW(sim->simulate(*scene, 1, 4, {}, {}), std::invalid_argument);
    EXPECT_TRUE(fake::pipeline_state().launches.empty());
}

// The run reads the field's spectra band for band: a field of other bands is
// refused before the launch.
TEST_F(CameraObservationTest, AFieldOfOtherBandsIsRefused) {
    const Source source{TurbidObservationSourceKind::thermal_emission, true};
    build_crown(source);
    install_field(source);
    EXPECT_EQ(error_of([&] { sim->simulate(*scene, 1, 4, {}, {}); }),
              "Passive Turbid observation bands do not match the sensor. No fallback was performed.");
    EXPECT_TRUE(fake::pipeline_state().launches.empty());
}

}  // namespace
