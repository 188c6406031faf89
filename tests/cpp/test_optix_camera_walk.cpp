// The OptiX camera run on the host emulation of the device API, through the
// Simulator's real run code, against the CPU renderer on the same scenes: the
// image, its standard error, event and scattering-order layers agree within
// Monte-Carlo error, and the analytic radiance of a Lambertian ground and of a
// black vegetation slab over a white ground come out on both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/sampling.hpp"
#include "embree/backward_renderer.hpp"
#include "optix_emulation/emulation_fixture.hpp"
#include "optix_emulation/emulator.hpp"
#include "optix_simulator_fixture.hpp"

using namespace qaro;
using namespace qaro::optix;

namespace {

constexpr float kPi = 3.14159265358979f;

backend::OpticalProductRequest every_product(int max_output_order) {
    backend::OpticalProductRequest r;
    r.standard_error = true;
    r.event_aov = true;
    r.scattering_order = true;
    r.max_output_order = max_output_order;
    return r;
}

// An orthographic camera looking straight down on the square of side `size` centred at (cx, cy).
SensorData nadir_camera(int pixels, float cx, float cy, float size) {
    SensorData s{};
    s.type = 0;
    s.width = s.height = pixels;
    s.ortho_w = s.ortho_h = size;
    const float m[12] = {1, 0, 0, cx, 0, 1, 0, cy, 0, 0, 1, 40.0f};
    std::memcpy(s.cam_xform, m, sizeof m);
    return s;
}

// A perspective camera at `eye` looking down, tilted about the x axis by `tilt` radians.
SensorData tilted_camera(int pixels, float3 eye, float tilt, float fov) {
    SensorData s{};
    s.type = 1;
    s.width = s.height = pixels;
    s.fov = fov;
    const float c = std::cos(tilt), sn = std::sin(tilt);
    const float m[12] = {1, 0, 0, eye.x, 0, c, -sn, eye.y, 0, sn, c, eye.z};
    std::memcpy(s.cam_xform, m, sizeof m);
    return s;
}

MeshData square(float lo, float hi, float z) {
    return {{{lo, lo, z}, {hi, lo, z}, {hi, hi, z}, {lo, hi, z}}, {}, {{0, 1, 2}, {0, 2, 3}}};
}

// A box [lo, hi] as the unit cube scaled and moved.
Transform box(float3 lo, float3 hi) {
    return {hi.x - lo.x, 0, 0, lo.x, 0, hi.y - lo.y, 0, lo.y, 0, 0, hi.z - lo.z, lo.z};
}

// Small tilted leaves of one mesh around `centre`, from a fixed stream.
MeshData leaf_cluster(float3 centre, float radius, int count, uint64_t seed) {
    RNG rng(seed, 54);
    MeshData m;
    for (int k = 0; k < count; ++k) {
        const float3 c{centre.x + radius * (2 * rng.next_float() - 1), centre.y + radius * (2 * rng.next_float() - 1),
                       centre.z + 0.6f * radius * (2 * rng.next_float() - 1)};
        const float a = 6.2831853f * rng.next_float(), tilt = 1.2f * rng.next_float(), s = 0.25f;
        const float3 u{std::cos(a) * s, std::sin(a) * s, 0}, v{-std::sin(a) * s * std::cos(tilt),
                                                               std::cos(a) * s * std::cos(tilt), std::sin(tilt) * s};
        const int base = static_cast<int>(m.vertices.size());
        m.vertices.insert(m.vertices.end(), {c - u - v, c + u - v, c + v});
        m.indices.push_back({base, base + 1, base + 2});
    }
    return m;
}

struct CameraWalkTest : SimulatorTest {
    std::unique_ptr<TwinScene> twin;

    void SetUp() override {
        SimulatorTest::SetUp();
        scene->set_populate_primitive_soa(true);
        twin = std::make_unique<TwinScene>(*scene);
    }
    void TearDown() override {
        twin.reset();
        SimulatorTest::TearDown();
    }

    // Both runs of the built twin scene with every product.
    std::pair<backend::OpticalProductResult, backend::OpticalProductResult> render(int spp, int max_depth,
                                                                                    int max_order = 3) {
        const backend::OpticalProductRequest request = every_product(max_order);
        emulation::Emulator emulator(emulation::project_programs(), 3);
        backend::OpticalProductResult gpu = sim->simulate(*scene, spp, max_depth, {}, request);
        backend::OpticalProductResult cpu = embree::render_backward(twin->cpu, spp, max_depth, 3, 3, {}, request);
        return {std::move(cpu), std::move(gpu)};
    }
};

double layer_mean(const std::vector<float>& v, size_t first, size_t count, size_t band, size_t bands) {
    double s = 0.0;
    for (size_t i = band; i < count; i += bands) s += v[first + i];
    return s / static_cast<double>(count / bands);
}

// Standard error of a layer's band mean from the per-pixel standard errors of both runs.
double combined_mean_error(const backend::OpticalProductResult& a, const backend::OpticalProductResult& b,
                           size_t band) {
    const size_t N = a.radiance.size(), B = static_cast<size_t>(a.n_bands);
    double v = 0.0;
    for (size_t i = band; i < N; i += B)
        v += double(a.standard_error[i]) * a.standard_error[i] + double(b.standard_error[i]) * b.standard_error[i];
    return std::sqrt(v) / static_cast<double>(N / B);
}

// The OptiX run agrees with the CPU run within Monte-Carlo error: layer means
// within 3 combined standard errors, 99 % of the pixels too, the standard
// error within 10 %. The event and order layers are parts of the radiance, so
// the radiance's error bounds their differences.
void expect_agree(const backend::OpticalProductResult& cpu, const backend::OpticalProductResult& gpu) {
    const size_t N = cpu.radiance.size(), B = static_cast<size_t>(cpu.n_bands);
    ASSERT_EQ(gpu.radiance.size(), N);
    ASSERT_EQ(gpu.standard_error.size(), N);
    ASSERT_EQ(gpu.event_aov.size(), 4 * N);
    ASSERT_EQ(gpu.order_layers, cpu.order_layers);
    ASSERT_EQ(gpu.scattering_order.size(), cpu.scattering_order.size());
    size_t close = 0;
    for (size_t i = 0; i < N; ++i) {
        const double e = std::hypot(double(cpu.standard_error[i]), double(gpu.standard_error[i]));
        close += std::fabs(double(cpu.radiance[i]) - gpu.radiance[i]) <= 3.0 * e + 1e-6 * std::fabs(cpu.radiance[i]);
    }
    EXPECT_GE(close, static_cast<size_t>(std::ceil(0.99 * N))) << "pixels within 3 combined standard errors";
    for (size_t b = 0; b < B; ++b) {
        const double tolerance = 3.0 * combined_mean_error(cpu, gpu, b) + 1e-6 * layer_mean(cpu.radiance, 0, N, b, B);
        EXPECT_NEAR(layer_mean(gpu.radiance, 0, N, b, B), layer_mean(cpu.radiance, 0, N, b, B), tolerance)
            << "band " << b;
        const double se_cpu = layer_mean(cpu.standard_error, 0, N, b, B);
        EXPECT_NEAR(layer_mean(gpu.standard_error, 0, N, b, B), se_cpu, 0.1 * se_cpu + 1e-9) << "band " << b;
        for (size_t k = 0; k < 4; ++k)
            EXPECT_NEAR(layer_mean(gpu.event_aov, k * N, N, b, B), layer_mean(cpu.event_aov, k * N, N, b, B),
                        tolerance)
                << "event layer " << k << ", band " << b;
        for (size_t k = 0; k < static_cast<size_t>(cpu.order_layers); ++k)
            EXPECT_NEAR(layer_mean(gpu.scattering_order, k * N, N, b, B),
                        layer_mean(cpu.scattering_order, k * N, N, b, B), tolerance)
                << "order layer " << k << ", band " << b;
    }
}

// The emulated programs draw the CPU's numbers in the CPU's order on the same
// geometry, so their samples are the CPU's up to the f32 throughput they keep
// and the rare ray whose hit the two tracers decide differently (a tie, a ray
// through an edge): all but a few elements agree far below their Monte-Carlo error.
void expect_same_samples(const backend::OpticalProductResult& cpu, const backend::OpticalProductResult& gpu,
                         double share = 0.99) {
    float top = 0.0f;
    for (float v : cpu.radiance) top = std::max(top, std::fabs(v));
    auto same = [&](const std::vector<float>& a, const std::vector<float>& b, const char* what) {
        ASSERT_EQ(a.size(), b.size());
        size_t equal = 0;
        for (size_t i = 0; i < a.size(); ++i) equal += std::fabs(a[i] - b[i]) <= 2e-4f * top;
        EXPECT_GE(equal, static_cast<size_t>(std::ceil(share * a.size()))) << what << ": " << a.size() - equal
                                                                           << " of " << a.size() << " differ";
    };
    same(cpu.radiance, gpu.radiance, "radiance");
    same(cpu.event_aov, gpu.event_aov, "event layers");
    same(cpu.scattering_order, gpu.scattering_order, "order layers");
}

TEST_F(CameraWalkTest, LambertianGroundIsRhoECosOverPi) {
    const float rho[2] = {0.3f, 0.7f}, E[2] = {1.5f, 0.8f};
    const float3 sun = normalize(float3{0.4f, -0.3f, 0.8f});
    on_both(*twin, [&](auto& s) {
        s.set_num_bands(2);
        s.upload_spectral_params({rho[0], rho[1], E[0], E[1]});
        s.add_material(MaterialType::diffuse, 0);
        s.set_emitter(EmitterType::sun, sun, 2);
        s.set_sensor(nadir_camera(16, 0.0f, 0.0f, 8.0f));
    });
    twin->place(twin->add(square(-50, 50, 0), 0), translation(0, 0, 0));
    twin->build();
    const auto [cpu, gpu] = render(4, 4);
    expect_agree(cpu, gpu);
    expect_same_samples(cpu, gpu, 1.0);
    for (int b = 0; b < 2; ++b) {
        const float want = rho[b] * E[b] * sun.z / kPi;
        for (size_t i = b; i < gpu.radiance.size(); i += 2) ASSERT_NEAR(gpu.radiance[i], want, 1e-5f * want);
        // Direct sun on the first surface only.
        for (size_t i = b; i < gpu.radiance.size(); i += 2) EXPECT_EQ(gpu.event_aov[i], gpu.radiance[i]);
        for (size_t i = b; i < gpu.radiance.size(); i += 2) EXPECT_EQ(gpu.scattering_order[gpu.radiance.size() + i],
                                                                      gpu.radiance[i]);
    }
}

// The scene keeps the unit vector of a sun direction of any length, set or
// moved: the ground shows rho E cos / pi of the unit vector on both backends
// (once |d| times too bright).
TEST_F(CameraWalkTest, SunOfAnyLengthLightsTheGroundAsItsUnitVector) {
    const float rho = 0.4f, E = 1.2f;
    const float3 first = normalize(float3{0.4f, -0.3f, 0.8f}), second = normalize(float3{-0.5f, 0.2f, 0.6f});
    on_both(*twin, [&](auto& s) {
        s.set_num_bands(1);
        s.upload_spectral_params({rho, E});
        s.add_material(MaterialType::diffuse, 0);
        s.set_emitter(EmitterType::sun, 2.5f * first, 1);
        s.set_sensor(nadir_camera(8, 0.0f, 0.0f, 8.0f));
    });
    twin->place(twin->add(square(-50, 50, 0), 0), translation(0, 0, 0));
    twin->build();
    for (const float3 sun : {first, second}) {
        if (sun.x != first.x) on_both(*twin, [&](auto& s) { s.update_emitter_direction(0.3f * sun); });
        const auto [cpu, gpu] = render(2, 2);
        const float want = rho * E * sun.z / kPi;
        for (size_t i = 0; i < gpu.radiance.size(); ++i) {
            ASSERT_NEAR(gpu.radiance[i], want, 1e-5f * want) << "OptiX pixel " << i;
            ASSERT_NEAR(cpu.radiance[i], want, 1e-5f * want) << "CPU pixel " << i;
        }
    }
}

TEST_F(CameraWalkTest, ForestOfMeshesUnderSunAndSkyAgreesWithTheCpu) {
    on_both(*twin, [&](auto& s) {
        s.set_num_bands(2);
        // ground, bark, leaf (front, back reflectance, transmittance), sun, sky
        s.upload_spectral_params({0.2f, 0.3f, 0.4f, 0.5f, 0.1f, 0.45f, 0.12f, 0.4f, 0.05f, 0.45f, 1.0f, 0.9f, 0.2f,
                                  0.1f});
        s.add_material(MaterialType::diffuse, 0);
        s.add_material(MaterialType::diffuse, 2);
        const auto leaf = s.add_material(MaterialType::leaf, 4);
        s.materials[leaf].params[0] = 0.09f;
        s.materials[leaf].params[1] = 0.42f;
        s.set_emitter(EmitterType::sun, normalize(float3{0.3f, 0.2f, 0.9f}), 10);
        s.set_sky(12);
        s.set_sensor(tilted_camera(16, {5.0f, -2.0f, 14.0f}, 0.35f, 0.9f));
    });
    twin->place(twin->add(square(-5, 15, 0), 0), translation(0, 0, 0));
    const int cube = twin->add(unit_cube(), 1);
    twin->place(cube, box({3.0f, 3.0f, 0.0f}, {3.6f, 3.6f, 3.0f}));
    twin->place(cube, box({6.5f, 5.0f, 0.0f}, {7.0f, 5.5f, 2.5f}));
    twin->place(twin->add(leaf_cluster({3.3f, 3.3f, 4.0f}, 1.4f, 300, 1), 2), translation(0, 0, 0));
    twin->place(twin->add(leaf_cluster({6.7f, 5.2f, 3.3f}, 1.2f, 300, 2), 2), translation(0, 0, 0));
    twin->build();
    const auto [cpu, gpu] = render(8, 6);
    expect_agree(cpu, gpu);
    expect_same_samples(cpu, gpu, 0.98);
}

// A slab of vegetation medium with black leaves over a white ground under the
// sun: the camera sees the ground through the gaps, lit through the gaps,
// (1/pi) E mu_s exp(-G LAI / mu_s) exp(-G LAI / mu_v) with G = 1/2 for
// spherically distributed leaves, when the hotspot correction is off.
struct SlabCase {
    float leaf_length;  // 0: no hotspot correction
    float3 sun;
};

void build_slab(TwinScene& twin, const SlabCase& c, float lai) {
    on_both(twin, [&](auto& s) {
        s.set_num_bands(1);
        s.upload_spectral_params({1.0f, 0.0f, 0.0f, 0.0f, 2.0f});  // ground, leaf (r, r, t), sun
        s.add_material(MaterialType::diffuse, 0);
        s.add_material(MaterialType::leaf, 1);
        s.set_emitter(EmitterType::sun, c.sun, 4);
        s.set_sensor(nadir_camera(16, 0.0f, 0.0f, 6.0f));
        s.set_optical_turbid_media({lai}, {0}, {1}, {c.leaf_length}, {-1, 0});
    });
    twin.place(twin.add(square(-60, 60, 0), 0), translation(0, 0, 0));
    twin.place(twin.add(unit_cube(), 1), box({-50.0f, -50.0f, 0.5f}, {50.0f, 50.0f, 1.5f}));
    twin.build();
}

TEST_F(CameraWalkTest, BlackSlabTransmitsBeersLawOnBothBackends) {
    const float lai = 1.2f;
    const float3 sun = normalize(float3{0.5f, 0.0f, 0.8f});
    build_slab(*twin, {0.0f, sun}, lai);
    const auto [cpu, gpu] = render(16, 4);
    expect_agree(cpu, gpu);
    expect_same_samples(cpu, gpu, 1.0);
    const double want = 2.0 / kPi * sun.z * std::exp(-0.5 * lai / sun.z) * std::exp(-0.5 * lai);
    const double error = combined_mean_error(gpu, gpu, 0) / std::sqrt(2.0);
    EXPECT_NEAR(layer_mean(gpu.radiance, 0, gpu.radiance.size(), 0, 1), want, 3.0 * error);
    EXPECT_NEAR(layer_mean(cpu.radiance, 0, cpu.radiance.size(), 0, 1), want, 3.0 * error);
    EXPECT_GT(error, 0.0);
}

TEST_F(CameraWalkTest, SlabWithTheHotspotAgreesWithTheCpuAndIsBrighter) {
    const float lai = 1.2f;
    const float3 sun{0.0f, 0.0f, 1.0f};  // behind the camera: the hotspot
    build_slab(*twin, {0.2f, sun}, lai);
    const auto [cpu, gpu] = render(16, 4);
    expect_agree(cpu, gpu);
    expect_same_samples(cpu, gpu, 1.0);
    const double uncorrelated = 2.0 / kPi * std::exp(-lai);
    const double error = combined_mean_error(gpu, gpu, 0) / std::sqrt(2.0);
    EXPECT_GT(layer_mean(gpu.radiance, 0, gpu.radiance.size(), 0, 1), uncorrelated + 5.0 * error);
}

// Black leaves of a slab that carry their instance's SIF spectrum S over a
// black ground, no sun: a nadir pixel sees S (1 - exp(-G LAI)). The scene is
// built without the per-primitive tables; the run knows the instances through
// the tables it builds.
TEST_F(CameraWalkTest, InstanceSifOfAPlainSceneGlowsFromTheSlab) {
    scene->set_populate_primitive_soa(false);
    const float lai = 1.2f, sif = 0.8f;
    on_both(*twin, [&](auto& s) {
        s.set_num_bands(1);
        s.upload_spectral_params({0.0f, 0.0f, 0.0f, 0.0f, 0.0f});  // ground, leaf (r, r, t), sun
        s.add_material(MaterialType::diffuse, 0);
        s.add_material(MaterialType::leaf, 1);
        s.set_emitter(EmitterType::sun, float3{0.0f, 0.0f, 1.0f}, 4);
        s.set_sensor(nadir_camera(16, 0.0f, 0.0f, 6.0f));
        s.set_optical_turbid_media({lai}, {0}, {1}, {0.0f}, {-1, 0});
    });
    twin->place(twin->add(square(-60, 60, 0), 0), translation(0, 0, 0));
    twin->place(twin->add(unit_cube(), 1), box({-50.0f, -50.0f, 0.5f}, {50.0f, 50.0f, 1.5f}));
    twin->build();
    on_both(*twin, [&](auto& s) { s.set_instance_sif_spectra({0.0f, sif}, 1); });
    const auto [cpu, gpu] = render(16, 4);
    expect_agree(cpu, gpu);
    const double want = sif * (1.0 - std::exp(-0.5 * lai));
    const double error = combined_mean_error(gpu, gpu, 0) / std::sqrt(2.0);
    EXPECT_NEAR(layer_mean(gpu.radiance, 0, gpu.radiance.size(), 0, 1), want, 3.0 * error);
    EXPECT_GT(error, 0.0);
}

// Leaves of crowns that cross the tile walls, seen obliquely: rays wrap
// through the walls and meet the crowns' periodic images.
TEST_F(CameraWalkTest, PeriodicTileWithCrownsAcrossAWallAgreesWithTheCpu) {
    on_both(*twin, [&](auto& s) {
        s.set_num_bands(1);
        s.upload_spectral_params({0.25f, 0.1f, 0.45f, 0.4f, 1.0f, 0.15f});
        s.add_material(MaterialType::diffuse, 0);
        const auto leaf = s.add_material(MaterialType::leaf, 1);
        s.materials[leaf].params[0] = 0.45f;
        s.materials[leaf].params[1] = 0.4f;
        s.set_emitter(EmitterType::sun, normalize(float3{-0.5f, 0.3f, 0.8f}), 4);
        s.set_sky(5);
        s.set_repetitive(4, 10.0f, 10.0f);
        s.set_sensor(tilted_camera(16, {5.0f, -6.0f, 12.0f}, 0.6f, 0.8f));
    });
    twin->place(twin->add(square(0, 10, 0), 0), translation(0, 0, 0));
    twin->place(twin->add(leaf_cluster({9.6f, 4.0f, 2.5f}, 1.3f, 300, 3), 1), translation(0, 0, 0));
    twin->place(twin->add(leaf_cluster({4.0f, 0.3f, 2.0f}, 1.1f, 250, 4), 1), translation(0, 0, 0));
    twin->build();
    const auto [cpu, gpu] = render(8, 5);
    expect_agree(cpu, gpu);
    expect_same_samples(cpu, gpu, 0.98);
}

// One box tree in a periodic tile whose scene declares a vegetation medium no
// instance uses, so the paths take the walk through media: its sun rays wrap
// across the walls until they have risen out of the scene, so 1000
// repetitions light the tile as 20 do (from 128 on every sun ray ran out of
// steps and the image went black).
TEST_F(CameraWalkTest, ALargerRepetitionCountLosesNoSun) {
    on_both(*twin, [&](auto& s) {
        s.set_num_bands(1);
        s.upload_spectral_params({0.3f, 0.3f, 0.0f, 0.0f, 0.0f, 1.0f});  // ground, tree, leaf (r, r, t), sun
        s.add_material(MaterialType::diffuse, 0);
        s.add_material(MaterialType::diffuse, 1);
        s.add_material(MaterialType::leaf, 2);
        s.set_emitter(EmitterType::sun, normalize(float3{0.5f, 0.3f, 1.0f}), 5);
        s.set_optical_turbid_media({1.0f}, {0}, {1}, {0.0f}, {-1, -1, 0});
        s.set_repetitive(20, 10.0f, 10.0f);
        s.set_sensor(nadir_camera(16, 5.0f, 5.0f, 10.0f));
    });
    twin->place(twin->add(square(0, 10, 0), 0), translation(0, 0, 0));
    twin->place(twin->add(unit_cube(), 1), box({4.0f, 4.0f, 0.0f}, {6.0f, 6.0f, 4.0f}));
    twin->build();
    const auto [cpu20, gpu20] = render(16, 3);
    on_both(*twin, [&](auto& s) { s.set_repetitive(1000, 10.0f, 10.0f); });
    twin->build();
    const auto [cpu, gpu] = render(16, 3);
    expect_agree(cpu, gpu);
    expect_same_samples(cpu, gpu, 1.0);
    const size_t N = gpu.radiance.size();
    const double lit = layer_mean(gpu20.radiance, 0, N, 0, 1);
    EXPECT_GT(lit, 0.05);
    EXPECT_NEAR(layer_mean(gpu.radiance, 0, N, 0, 1), lit, 3.0 * combined_mean_error(gpu, gpu20, 0));
    EXPECT_NEAR(layer_mean(cpu.radiance, 0, N, 0, 1), layer_mean(cpu20.radiance, 0, N, 0, 1),
                3.0 * combined_mean_error(cpu, cpu20, 0));
}

// Thermal emission: a ground with sunlit and shaded temperatures, shaded by a
// box, under a crown medium whose leaves carry their own temperatures.
TEST_F(CameraWalkTest, ThermalEmissionThroughACrownAgreesWithTheCpu) {
    on_both(*twin, [&](auto& s) {
        s.set_num_bands(1);
        s.upload_spectral_params({0.95f, 0.97f, 0.02f, 0.02f, 0.01f, 0.9f});  // ground, box, leaf (r, r, t), sun
        const auto ground = s.add_material(MaterialType::diffuse, 0);
        s.materials[ground].params[2] = 290.0f;
        s.materials[ground].params[3] = 310.0f;
        s.materials[ground].params[4] = 295.0f;
        const auto block = s.add_material(MaterialType::diffuse, 1);
        s.materials[block].params[2] = 300.0f;
        const auto leaf = s.add_material(MaterialType::leaf, 2);
        s.materials[leaf].params[1] = 0.02f;
        s.materials[leaf].params[3] = 305.0f;
        s.materials[leaf].params[4] = 298.0f;
        s.set_emitter(EmitterType::sun, normalize(float3{0.4f, 0.2f, 0.9f}), 5);
        s.set_thermal_mode(true, {10000.0f});
        s.set_optical_turbid_media({0.8f}, {0}, {1}, {0.1f}, {-1, -1, 0});
        s.set_sensor(tilted_camera(16, {4.0f, -3.0f, 12.0f}, 0.4f, 0.8f));
    });
    twin->place(twin->add(square(-20, 30, 0), 0), translation(0, 0, 0));
    const int cube = twin->add(unit_cube(), 1);
    twin->place(cube, box({2.0f, 2.0f, 0.0f}, {3.0f, 3.0f, 2.0f}));
    twin->place(twin->add(unit_cube(), 2), box({4.0f, 1.0f, 1.0f}, {7.0f, 5.0f, 3.0f}));
    twin->build();
    const auto [cpu, gpu] = render(8, 4);
    expect_agree(cpu, gpu);
    expect_same_samples(cpu, gpu, 0.98);
    EXPECT_GT(layer_mean(gpu.event_aov, 3 * gpu.radiance.size(), gpu.radiance.size(), 0, 1), 0.0);
}

// An isothermal enclosure at 300 K in thermal mode: a periodic tile closed
// below by a ground of emissivity 0.7 under a sky of B(T), with clusters of
// mesh leaves whose tables break 2 r + t = 1 (one reaching across a wall).
// Kirchhoff's law makes every image read B(T) on both backends.
TEST_F(CameraWalkTest, MeshLeavesOfAnIsothermalEnclosureImageToPlanck) {
    const float kelvin = 300.0f, lambda = 10000.0f, planck = planck_radiance(lambda, kelvin);
    on_both(*twin, [&](auto& s) {
        s.set_num_bands(1);
        // ground, three leaves (front, back reflectance, transmittance), sun, sky
        s.upload_spectral_params({0.7f, 0.05f, 0.05f, 0.05f, 0.02f, 0.02f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, planck});
        s.add_material(MaterialType::diffuse, 0);
        for (const int offset : {1, 4, 7}) {
            const auto leaf = s.add_material(MaterialType::leaf, offset);
            s.materials[leaf].params[0] = s.materials[leaf].params[1] = 0.0f;  // no optical choice given
        }
        for (auto& m : s.materials) m.params[2] = kelvin;
        s.set_emitter(EmitterType::sun, float3{0.0f, 0.0f, 1.0f}, 10);
        s.set_sky(11);
        s.set_repetitive(8, 10.0f, 10.0f);
        s.set_thermal_mode(true, {lambda});
        s.set_sensor(tilted_camera(16, {5.0f, -4.0f, 10.0f}, 0.5f, 0.9f));
    });
    twin->place(twin->add(square(0, 10, 0), 0), translation(0, 0, 0));
    twin->place(twin->add(leaf_cluster({0.4f, 5.0f, 2.0f}, 1.2f, 200, 5), 1), translation(0, 0, 0));
    twin->place(twin->add(leaf_cluster({5.0f, 3.0f, 1.5f}, 1.2f, 200, 6), 2), translation(0, 0, 0));
    twin->place(twin->add(leaf_cluster({6.0f, 7.0f, 2.5f}, 1.2f, 200, 7), 3), translation(0, 0, 0));
    twin->build();
    const auto [cpu, gpu] = render(16, 64);
    expect_agree(cpu, gpu);
    for (const auto* run : {&cpu, &gpu}) {
        const double error = combined_mean_error(*run, *run, 0) / std::sqrt(2.0);
        EXPECT_NEAR(layer_mean(run->radiance, 0, run->radiance.size(), 0, 1), planck,
                    std::max(3.0 * error, 1e-4 * planck));
    }
}

TEST_F(CameraWalkTest, PassesOfSixteenSamplesAddUpToTheRunsAverage) {
    on_both(*twin, [&](auto& s) {
        s.set_num_bands(1);
        s.upload_spectral_params({0.5f, 1.0f, 0.3f});
        s.add_material(MaterialType::diffuse, 0);
        s.set_emitter(EmitterType::sun, normalize(float3{0.2f, 0.1f, 0.9f}), 1);
        s.set_sky(2);
        s.set_sensor(tilted_camera(4, {0.0f, 0.0f, 5.0f}, 0.2f, 1.0f));
    });
    twin->place(twin->add(square(-3, 3, 0), 0), translation(0, 0, 0));
    twin->place(twin->add(unit_cube(), 0), translation(-0.5f, -0.5f, 0.0f));
    twin->build();
    const auto [cpu, gpu] = render(40, 4);  // passes of 16, 16 and 8 samples
    EXPECT_EQ(fake::pipeline_state().launches.size(), 3u);
    expect_agree(cpu, gpu);
    expect_same_samples(cpu, gpu, 1.0);
}

}  // namespace
