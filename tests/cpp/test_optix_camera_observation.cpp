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

    // Values that change across the crown (placed `dx` along x) and with the leaf's tilt.
    backend::TurbidStateSoA values(const FieldScene& tables, float dx = 0.0f) const {
        const auto& samples = tables.resident().sample_pool.samples;
        backend::TurbidStateSoA v = FieldScene::values(samples.size());
        if (kind == TurbidObservationSourceKind::sif_emission)
            v.spectrum = turbid_state_fixtures::radiation_spectrum(samples.size(), 2);
        for (size_t i = 0; i < samples.size(); ++i) {
            const float* p = samples[i].position;
            const float x = p[0] - dx, tilt = samples[i].normal[2];
            if (kind == TurbidObservationSourceKind::thermal_emission) {
                v.sunlit[TurbidStateField::temperature][i] = 285.0f + 30.0f * x + 10.0f * tilt;
                v.shaded[TurbidStateField::temperature][i] = 280.0f + 20.0f * p[1] + 5.0f * p[2];
            } else {
                v.sunlit[TurbidStateField::phi_f][i] = 0.02f + 0.04f * x + 0.01f * tilt;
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

// Where the crown stands: a unit box of black leaves, whose material alone
// would emit nothing, seen from above by an orthographic camera; `ground_first`
// puts a plain ground before it, as instance 0. Without a tile the camera
// covers the box's top face; in a periodic tile of side `tile` the box stands
// `dx` along x and the camera covers the tile.
struct CrownPlacement {
    bool ground_first = false;
    float tile = 0.0f;
    float dx = 0.0f;
    int pixels = 16;
};

void build_crown(TwinScene& twin, const Source& source, const CrownPlacement& at) {
    on_both(twin, [&](auto& s) {
        s.set_num_bands(1);
        s.upload_spectral_params({0.0f, 0.0f, 0.0f, 0.3f, 1.0f});  // leaf (r, r, t), ground, sun
        const auto leaf = s.add_material(MaterialType::leaf, 0);
        s.materials[leaf].params[2] = 250.0f;
        s.add_material(MaterialType::diffuse, 3);
        s.set_emitter(EmitterType::sun, normalize(float3{0.3f, 0.2f, 0.9f}), 4);
        s.set_optical_turbid_media({3.0f}, {0}, {1}, {0.0f}, {0, -1});
        if (source.kind == TurbidObservationSourceKind::thermal_emission) s.set_thermal_mode(true, {10000.0f});
        else s.set_sif_only_mode(true);
        if (at.tile > 0.0f) s.set_repetitive(20, at.tile, at.tile);
        const float size = at.tile > 0.0f ? at.tile : 0.98f, centre = at.tile > 0.0f ? 0.5f * at.tile : 0.5f;
        SensorData cam{};
        cam.type = 0;
        cam.width = cam.height = at.pixels;
        cam.ortho_w = cam.ortho_h = size;
        const float m[12] = {1, 0, 0, centre, 0, 1, 0, centre, 0, 0, 1, 50};
        std::memcpy(cam.cam_xform, m, sizeof m);
        s.set_sensor(cam);
    });
    if (at.ground_first) twin.place(twin.add(unit_triangle(), 1), {40, 0, 0, -20, 0, 40, 0, -20, 0, 0, 1, -1});
    twin.place(twin.add(unit_cube(), 0), translation(at.dx, 0, 0));
    twin.build();
}

DevicePtr device_copy(const std::vector<float>& v) {
    DevicePtr p = 0;
    fake::device_malloc(&p, v.size() * sizeof(float));
    std::memcpy(fake::host(p), v.data(), v.size() * sizeof(float));
    return p;
}

// A host state carries no spectra to the device; a device radiation run
// leaves them beside its state, and the scene releases them with it.
void give_radiation_spectra(SceneManager& gpu, const FieldScene& tables) {
    const backend::TurbidRadiationSpectrum& spectrum = tables.host_state().spectrum;
    TurbidStateBuffers& b = gpu.turbid_state_buffers.at(tables.state.state_id);
    b.direct_spectrum = device_copy(spectrum.direct_spectrum);
    b.diffuse_spectrum = device_copy(spectrum.diffuse_spectrum);
    b.band_count = static_cast<uint32_t>(spectrum.wavelengths.size());
}

// The field of `source` made resident on both scenes: built on the host and
// handed to the CPU scene, committed on the OptiX scene (whose device builds
// its spectra). `dx`: where the crown stands along x.
void install_field(TwinScene& twin, FieldScene& tables, const Source& source, float dx = 0.0f) {
    tables.state = tables.states.upsert_host_state(tables.resident(), source.values(tables, dx));
    const backend::TurbidFieldToken token = tables.build(1u << 22, FieldScene::plain_channels(), source.inputs());
    backend::OwnedTurbidField& field = tables.fields.fields.at(token.field_id);
    backend::set_spectral_inputs(field, source.inputs());
    source.build_host_spectra(field, tables);
    twin.cpu.turbid_domains = tables.domains;
    twin.cpu.turbid_states = tables.states;
    twin.cpu.turbid_fields = tables.fields;

    SceneManager& gpu = twin.gpu;
    gpu.commit_turbid_domains(backend::TurbidDomainStorage(tables.domains),
                              backend::sorted_turbid_domain_ids(tables.domains));
    gpu.commit_turbid_states(backend::TurbidStateStorage(tables.states));
    if (source.kind == TurbidObservationSourceKind::sif_emission) give_radiation_spectra(gpu, tables);
    backend::TurbidFieldStorage staged = gpu.turbid_fields;
    const backend::TurbidFieldToken on_gpu =
        staged.build(gpu.turbid_domains, gpu.turbid_states, tables.state, FieldScene::plain_channels(), 1u << 22,
                     false, source.inputs());
    backend::set_spectral_inputs(staged.fields.at(on_gpu.field_id), source.inputs());
    gpu.commit_turbid_fields(std::move(staged));
}

// Both runs of the twin scene, with the standard error.
std::pair<backend::OpticalProductResult, backend::OpticalProductResult> render(Simulator& sim, TwinScene& twin,
                                                                                int spp) {
    backend::OpticalProductRequest request;
    request.standard_error = true;
    emulation::Emulator emulator(emulation::project_programs(), 3);
    backend::OpticalProductResult gpu = sim.simulate(twin.gpu, spp, 4, {}, request);
    backend::OpticalProductResult cpu = embree::render_backward(twin.cpu, spp, 4, 3, 3, {}, request);
    return {std::move(cpu), std::move(gpu)};
}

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

    void build_crown(const Source& source, bool ground_first = false) {
        ::build_crown(*twin, source, {ground_first});
    }

    void install_field(const Source& source) { ::install_field(*twin, tables, source); }

    std::pair<backend::OpticalProductResult, backend::OpticalProductResult> render(int spp) {
        return ::render(*sim, *twin, spp);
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

// The crown's field tables with its samples and its relation part moved `dx`
// along x; enough samples that the halves of the crown hold leaf area in
// most orientations, in a tree of the root and its octants.
FieldScene moved_tables(float dx) {
    constexpr uint32_t kManySamples = 2000;
    FieldScene t(1, kManySamples, [dx](size_t i, turbid::TurbidLeafAreaSample& s) {
        spread(i, s);
        s.position[0] += dx;
    });
    for (backend::TurbidScenePart& part : t.domains.relations.parts) {
        part.bounds_min[0] += dx;
        part.bounds_max[0] += dx;
    }
    t.domains.resident(t.domain_id).sample_pool.config.max_samples_per_leaf_cell = kManySamples / 4;
    return t;
}

// Mean and standard error of the image's columns [first, first + count) (taken
// around the image) over rows [0, rows).
std::pair<double, double> column_mean(const backend::OpticalProductResult& r, int pixels, int first, int count,
                                      int rows) {
    double sum = 0.0, variance = 0.0;
    for (int y = 0; y < rows; ++y)
        for (int k = 0; k < count; ++k) {
            const size_t i = static_cast<size_t>(y * pixels + (first + k) % pixels);
            sum += r.radiance[i];
            variance += double(r.standard_error[i]) * r.standard_error[i];
        }
    const double n = static_cast<double>(rows * count);
    return {sum / n, std::sqrt(variance) / n};
}

// A crown across a wall of a periodic tile is met through the opposite wall as
// its periodic image, whose leaves read the field where they lie in the crown
// itself: the landscape moved so that the crown stands inside the tile shows
// the same crown, moved by whole pixels, on both runs. Its field grows warmer
// along x, so the half met through the wall would show the cells of the other
// half.
TEST_F(CameraObservationTest, LeavesMetThroughATileWallReadTheirPlaceInTheCrown) {
    const Source source{TurbidObservationSourceKind::thermal_emission};
    constexpr float kTile = 2.0f;
    constexpr int kPixels = 20, kShift = 10;  // 0.1 per pixel; the placements lie 1.0 apart
    const float placements[2] = {0.5f, 1.5f};   // inside the tile, and across its wall x = 2
    std::vector<backend::OpticalProductResult> images;
    for (float dx : placements) {
        SceneManager gpu(*context);
        TwinScene crown(gpu);
        FieldScene field = moved_tables(dx);
        ::build_crown(crown, source, {false, kTile, dx, kPixels});
        ::install_field(crown, field, source, dx);
        auto [cpu, emulated] = ::render(*sim, crown, 64);
        ASSERT_EQ(emulated.radiance.size(), cpu.radiance.size());
        for (size_t i = 0; i < cpu.radiance.size(); ++i)
            ASSERT_NEAR(emulated.radiance[i], cpu.radiance[i], 1e-5f * std::fabs(cpu.radiance[i]) + 1e-12f) << i;
        images.push_back(std::move(cpu));
    }
    // The crown's halves west and east of where the wall falls once it is moved.
    for (const auto& [first, count] : {std::pair{5, 5}, std::pair{10, 5}}) {
        const auto inside = column_mean(images[0], kPixels, first, count, kPixels / 2);
        const auto across = column_mean(images[1], kPixels, first + kShift, count, kPixels / 2);
        EXPECT_GT(inside.first, 0.0);
        EXPECT_NEAR(across.first, inside.first, 3.0 * std::hypot(inside.second, across.second)) << "columns " << first;
    }
    EXPECT_GT(column_mean(images[0], kPixels, 10, 5, 10).first, 1.05 * column_mean(images[0], kPixels, 5, 5, 10).first);
}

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
