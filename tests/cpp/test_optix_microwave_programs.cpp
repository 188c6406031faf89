// The OptiX microwave programs on the host emulation, through the Simulator's
// microwave runs: a smooth soil's emission and a rough soil's backscatter as
// the core/mw models give them, the isothermal bound, and a vegetation layer
// over soil imaged as the Vulkan wavefront run sees the same pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/mw/evaluators.hpp"
#include "core/sensor.hpp"
#include "optix_emulation/emulation_fixture.hpp"
#include "optix_emulation/emulator.hpp"
#include "optix_simulator_fixture.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan_fixture.hpp"

using namespace qaro;
using namespace qaro::optix;

namespace {

constexpr float kFrequency = 1.4e9f;
constexpr float kBackground = 2.725f;  // the microwave miss record's
constexpr float kPi = 3.14159265f;
const std::string kTraceShader = std::string(QARO_TEST_SHADER_DIR) + "/trace.spv";

// Soil parameters: sand, clay, moisture, h, n_V, n_H, Q, T surface, T deep,
// permittivity model, rms height, unused.
using SoilParams = std::array<float, 12>;
constexpr SoilParams kSmoothSoil{0.4f, 0.2f, 0.25f, 0.0f, 0.0f, 0.0f, 0.0f, 295.0f, 290.0f, 1.0f, 0.01f, 0.04f};
constexpr SoilParams kRoughSoil{0.4f, 0.2f, 0.2f, 0.3f, 1.0f, 2.0f, 0.1f, 295.0f, 290.0f, 0.0f, 0.012f, 0.04f};

SoilParams isothermal(SoilParams s, float t) {
    s[7] = s[8] = t;
    return s;
}

// A soil that reflects nothing: roughness loss exp(-60) at every incidence.
SoilParams black_soil(float t) {
    SoilParams s = isothermal(kRoughSoil, t);
    s[3] = 60.0f, s[4] = 0.0f, s[5] = 0.0f;
    return s;
}

MicrowaveMaterialInput soil_material(const SoilParams& p) {
    MicrowaveMaterialInput m;
    m.type = mw::kSoil;
    std::memcpy(m.params, p.data(), sizeof m.params);
    return m;
}

// Unpolarised isotropic scattering on A x B x C bins, with the CDFs of its intensity.
MicrowaveMaterialInput isotropic_layer(float tau, float omega, float temperature) {
    const int A = 4, B = 4, C = 8;
    MicrowaveMaterialInput m;
    m.type = mw::kVegetation;
    m.params[0] = tau, m.params[1] = omega, m.params[2] = temperature;
    m.n_cti = A, m.n_cts = B, m.n_dphi = C;
    const float p = 0.5f / (4.0f * kPi);
    for (int k = 0; k < A * B * C; ++k) {
        float entry[16] = {};
        entry[0] = entry[1] = entry[4] = entry[5] = p;
        m.mueller_lut.insert(m.mueller_lut.end(), entry, entry + 16);
    }
    for (int a = 0; a < A; ++a)
        for (int b = 0; b < B; ++b) {
            m.cdf_cos_theta.push_back(float(b + 1) * C * 2 * p);
            for (int c = 0; c < C; ++c) m.cdf_dphi.push_back(float(c + 1) * 2 * p);
        }
    return m;
}

MicrowaveMaterialInput trunk_material(float temperature) {
    MicrowaveMaterialInput m;
    m.type = mw::kTrunk;
    const float p[7] = {0.25f, 8.0f, 0.5f, temperature, 0.0f, 0.0f, 1.0f};
    std::memcpy(m.params, p, sizeof p);
    return m;
}

// A square [x0, x1] x [y0, y1] at height z, normal up.
MeshData square(float x0, float y0, float x1, float y1, float z) {
    return {{{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}}, {}, {{0, 1, 2}, {0, 2, 3}}};
}

// An orthographic camera at `position` looking down at zenith angle theta
// (toward +y), seeing a w x h patch.
SensorData tilted_camera(int width, int height, float theta_deg, float3 position, float extent) {
    const float t = theta_deg * kPi / 180.0f, c = std::cos(t), s = std::sin(t);
    SensorData cam{};
    cam.type = 0;
    cam.width = width;
    cam.height = height;
    cam.ortho_w = extent;
    cam.ortho_h = extent;
    const float m[12] = {1, 0, 0, position.x, 0, c, -s, position.y, 0, s, c, position.z};
    std::memcpy(cam.cam_xform, m, sizeof m);
    return cam;
}

// Host model rows [a, b, c, d] of a soil at cosine mu.
std::array<float, 4> soil_row(const SoilParams& p, float mu, bool active) {
    std::array<float, 4> row{};
    mw::evaluate_soil(kFrequency, p.data(), &mu, 1, active, row.data());
    return row;
}

struct MeanAndError {
    double mean = 0.0, error = 0.0;
};

MeanAndError mean_and_error(const std::vector<double>& v) {
    MeanAndError r;
    for (double x : v) r.mean += x;
    r.mean /= double(v.size());
    double ss = 0.0;
    for (double x : v) ss += (x - r.mean) * (x - r.mean);
    r.error = std::sqrt(ss / double(v.size() - 1) / double(v.size()));
    return r;
}

struct MicrowaveProgramsTest : SimulatorTest {
    Simulator::MicrowaveParams params(int channels, int spp, int max_depth, float air, float tau) const {
        Simulator::MicrowaveParams p;
        p.frequency = kFrequency;
        p.n_channels = channels;
        p.spp = spp;
        p.max_depth = max_depth;
        p.air_temperature = air;
        p.atm_tau = tau;
        return p;
    }

    // Channel c of every pixel of an image of `channels` channels.
    static std::vector<double> channel(const std::vector<float>& image, int channels, int c) {
        std::vector<double> v;
        for (size_t k = c; k < image.size(); k += channels) v.push_back(image[k]);
        return v;
    }
};

// A smooth soil seen at nadir and at 40 degrees: its emission plus the cold sky
// it reflects, from the core/mw model at the view's cosine, in every channel layout.
TEST_F(MicrowaveProgramsTest, SmoothSoilImagesItsEmissionAtNadirAndSlant) {
    add(square(-100, -100, 100, 100, 0), 0);
    scene->add_instance(0, 0, 0, 0, 1);
    scene->build();
    for (float theta : {0.0f, 40.0f}) {
        scene->set_sensor(tilted_camera(4, 3, theta, {0, 0, 10}, 2.0f));
        emulation::Emulator emulator(emulation::project_programs());
        Simulator::MicrowaveParams p = params(4, 2, 8, 280.0f, 0.0f);
        p.materials = {soil_material(kSmoothSoil)};
        p.material_map = {0};
        const std::vector<float> stokes = sim->simulate_microwave(*scene, p);
        const auto row = soil_row(kSmoothSoil, std::cos(theta * kPi / 180.0f), false);
        const float th = row[0] + row[2] * kBackground, tv = row[1] + row[3] * kBackground;
        ASSERT_EQ(stokes.size(), 4u * 12u);
        for (size_t k = 0; k < 12; ++k) {
            EXPECT_NEAR(stokes[4 * k], th, 2e-3f) << theta << " pixel " << k;
            EXPECT_NEAR(stokes[4 * k + 1], tv, 2e-3f) << theta << " pixel " << k;
            EXPECT_NEAR(stokes[4 * k + 2], 0.0f, 1e-6f);
            EXPECT_NEAR(stokes[4 * k + 3], 0.0f, 1e-6f);
        }
        if (theta > 0.0f) EXPECT_GT(tv - th, 20.0f);  // the slant view polarises
        p.n_channels = 1;
        for (float total : sim->simulate_microwave(*scene, p)) EXPECT_NEAR(total, 0.5f * (th + tv), 2e-3f);
        p.n_channels = 2;
        const std::vector<float> hv = sim->simulate_microwave(*scene, p);
        EXPECT_NEAR(hv[0], th, 2e-3f);
        EXPECT_NEAR(hv[1], tv, 2e-3f);
    }
}

// A rough soil's backscatter at 40 degrees, through a thin atmosphere both ways.
TEST_F(MicrowaveProgramsTest, ActiveSoilImageIsTheModelsBackscatter) {
    add(square(-100, -100, 100, 100, 0), 0);
    scene->add_instance(0, 0, 0, 0, 1);
    scene->set_sensor(tilted_camera(3, 3, 40.0f, {0, 0, 10}, 2.0f));
    scene->build();
    emulation::Emulator emulator(emulation::project_programs());
    const float tau = 0.005f, mu = std::cos(40.0f * kPi / 180.0f);
    Simulator::MicrowaveParams p = params(4, 1, 1, 293.0f, tau);
    p.materials = {soil_material(kRoughSoil)};
    p.material_map = {0};
    const std::vector<float> sigma = sim->simulate_active_microwave(*scene, p);
    const auto row = soil_row(kRoughSoil, mu, true);
    const float loss = std::exp(-2.0f * tau / mu);
    ASSERT_GT(row[1], 0.0f);
    for (size_t k = 0; k < 9; ++k)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(sigma[4 * k + c], row[c] * loss, 1e-5f * row[c]) << k << " " << c;
    p.n_channels = 1;
    for (float total : sim->simulate_active_microwave(*scene, p))
        EXPECT_NEAR(total, 0.5f * (row[0] + row[1] + row[2] + row[3]) * loss, 1e-5f * row[0]);
}

// The water-cloud form: a layer without a table over a rough soil at 40
// degrees gives 0.75 omega mu (1 - gamma^2) + gamma^2 sigma0_soil on HH and VV,
// already at depth 1 (a layer crossed straight does not end the path's leg).
TEST_F(MicrowaveProgramsTest, ActiveLayerOverSoilFollowsTheWaterCloudForm) {
    add(square(-100, -100, 100, 100, 0), 0);
    add(square(-100, -100, 100, 100, 3), 1);
    scene->add_instance(0, 0, 0, 0, 1);
    scene->add_instance(1, 0, 0, 0, 1);
    scene->set_sensor(tilted_camera(2, 2, 40.0f, {0, 0, 10}, 1.0f));
    scene->build();
    emulation::Emulator emulator(emulation::project_programs());
    const float mu = std::cos(40.0f * kPi / 180.0f), tau = 0.3f, omega = 0.2f;
    Simulator::MicrowaveParams p = params(4, 1, 1, 293.0f, 0.0f);
    MicrowaveMaterialInput layer;
    layer.type = mw::kVegetation;
    layer.params[0] = tau, layer.params[1] = omega, layer.params[2] = 290.0f;
    p.materials = {soil_material(kRoughSoil), layer};
    p.material_map = {0, 1};
    const std::vector<float> sigma = sim->simulate_active_microwave(*scene, p);
    const auto soil = soil_row(kRoughSoil, mu, true);
    const float g2 = std::exp(-2.0f * tau / mu), cloud = 0.75f * omega * mu * (1.0f - g2);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(sigma[4 * k], cloud + g2 * soil[0], 1e-4f * soil[0]) << k;
        EXPECT_NEAR(sigma[4 * k + 1], g2 * soil[1], 1e-4f * soil[1]) << k;
        EXPECT_NEAR(sigma[4 * k + 3], cloud + g2 * soil[3], 1e-4f * soil[3]) << k;
    }
}

// A trunk seen at 40 degrees: depth 1 gives its direct return; depth 2 adds
// the trunk-ground double bounce of the host model, on HH and VV only.
TEST_F(MicrowaveProgramsTest, TrunkDoubleBounceFollowsTheHostModel) {
    add(square(-100, -100, 100, 100, 0), 0);
    add(unit_cube(), 1);
    scene->add_instance(0, 0, 0, 0, 1);
    const float box[12] = {0.6f, 0, 0, 4.7f, 0, 0.6f, 0, 4.7f, 0, 0, 8, 0};  // [4.7, 5.3]^2 x [0, 8]
    scene->add_instance(1, box);
    const float t = 40.0f * kPi / 180.0f;
    const float3 d{0.0f, std::sin(t), -std::cos(t)}, target{5.0f, 4.7f, 2.0f};
    scene->set_sensor(tilted_camera(2, 2, 40.0f, target - 5.0f * d, 0.1f));
    scene->build();
    emulation::Emulator emulator(emulation::project_programs());
    const SoilParams soil = {0.3f, 0.2f, 0.2f, 0.3f, 1.0f, 2.0f, 0.1f, 295.0f, 290.0f, 2.0f, 0.01f, 0.04f};
    MicrowaveMaterialInput trunk = trunk_material(290.0f);
    trunk.params[0] = 0.3f;
    Simulator::MicrowaveParams p = params(4, 1, 1, 293.0f, 0.0f);
    p.materials = {soil_material(soil), trunk};
    p.material_map = {0, 1};
    const std::vector<float> direct = sim->simulate_active_microwave(*scene, p);
    p.max_depth = 2;
    const std::vector<float> both = sim->simulate_active_microwave(*scene, p);
    float expected[2];
    const float3 to_ground{-d.x, -d.y, d.z}, up{0, 0, 1};
    mw::evaluate_trunk_ground(kFrequency, soil.data(), trunk.params, &d.x, &to_ground.x, &up.x, 1, expected);
    ASSERT_GT(expected[0], 0.0f);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_GT(direct[4 * k] + direct[4 * k + 3], 0.0f) << k;
        EXPECT_NEAR(both[4 * k] - direct[4 * k], expected[0], 1e-4f * expected[0]) << k;
        EXPECT_NEAR(both[4 * k + 3] - direct[4 * k + 3], expected[1], 1e-4f * expected[1]) << k;
        EXPECT_EQ(both[4 * k + 1], direct[4 * k + 1]);
        EXPECT_EQ(both[4 * k + 2], direct[4 * k + 2]);
    }
}

// A closed box of soil at T holding a scattering vegetation layer and a trunk,
// all at T, seen through air at T: no brightness above T, and exactly T (within
// the Monte-Carlo error) when the soil reflects nothing.
TEST_F(MicrowaveProgramsTest, IsothermalEnclosureStaysAtItsTemperature) {
    const float T = 290.0f;
    add(unit_cube(), 0);                         // the box, scaled around everything
    add(square(1, 1, 9, 9, 3), 1);               // a vegetation layer
    add(unit_cube(), 2);                         // a trunk
    const float box[12] = {12, 0, 0, -1, 0, 12, 0, -1, 0, 0, 12, -1};
    const float trunk[12] = {1, 0, 0, 4.5f, 0, 1, 0, 4.5f, 0, 0, 5, 0};
    scene->add_instance(0, box);
    scene->add_instance(1, 0, 0, 0, 1);
    scene->add_instance(2, trunk);
    scene->set_sensor(tilted_camera(12, 12, 30.0f, {5, 4, 8}, 5.0f));
    scene->build();
    emulation::Emulator emulator(emulation::project_programs(), 3);
    for (bool black : {false, true}) {
        Simulator::MicrowaveParams p = params(2, 8, 64, T, 0.05f);
        p.materials = {soil_material(black ? black_soil(T) : isothermal(kRoughSoil, T)),
                       isotropic_layer(0.6f, 0.4f, T), trunk_material(T)};
        p.material_map = {0, 1, 2};
        const std::vector<float> image = sim->simulate_microwave(*scene, p);
        for (int c = 0; c < 2; ++c) {
            const MeanAndError m = mean_and_error(channel(image, 2, c));
            const std::string what = std::string(black ? "black" : "rough") + " soil, channel " + std::to_string(c);
            EXPECT_LE(m.mean, T + 3.0 * m.error + 1e-3) << what;
            if (black) EXPECT_NEAR(m.mean, T, 3.0 * m.error + 1e-3) << what;
            else EXPECT_GT(m.mean, T - 15.0) << what;  // the enclosure is nearly closed to losses
        }
    }
}

// --- against the Vulkan wavefront run ---

// Response rows of one soil over R cosines j / (R - 1), as a caller of the
// wavefront run builds them.
void append_soil_tables(const SoilParams& p, int R, std::vector<float>& passive, std::vector<float>& smooth) {
    std::vector<float> mu(R);
    for (int j = 0; j < R; ++j) mu[j] = float(j) / float(R - 1);
    std::vector<float> rows(4 * R), smooth_rows(2 * R);
    mw::evaluate_soil(kFrequency, p.data(), mu.data(), R, false, rows.data());
    mw::evaluate_soil_reflectivity(kFrequency, p.data(), mu.data(), R, false, smooth_rows.data());
    passive.insert(passive.end(), rows.begin(), rows.end());
    smooth.insert(smooth.end(), smooth_rows.begin(), smooth_rows.end());
}

// Ground, a scattering layer and a black ceiling in a 10 m tile repeated
// without end, imaged at 30 degrees; each pixel on OptiX equals the mean of
// the Vulkan run's rays through that pixel within the Monte-Carlo error.
TEST_F(MicrowaveProgramsTest, VegetationOverSoilAgreesWithTheVulkanWavefront) {
    const float tile = 10.0f;
    const int repetitions = 60;
    const std::vector<MeshData> parts = {square(0, 0, tile, tile, 0), square(0, 0, tile, tile, 4),
                                         square(0, 0, tile, tile, 20)};
    for (int k = 0; k < 3; ++k) {
        add(parts[k], k);
        scene->add_instance(k, 0, 0, 0, 1);
    }
    scene->set_repetitive(repetitions, tile, tile);
    const SensorData camera = tilted_camera(4, 3, 30.0f, {5, 5, 12}, 3.0f);
    scene->set_sensor(camera);
    scene->build();

    const SoilParams ceiling = black_soil(100.0f);
    const MicrowaveMaterialInput layer = isotropic_layer(0.5f, 0.35f, 291.0f);
    const float air = 285.0f, tau = 0.02f;
    const int spp = 512, depth = 16;
    emulation::Emulator emulator(emulation::project_programs(), 3);
    Simulator::MicrowaveParams p = params(2, spp, depth, air, tau);
    p.materials = {soil_material(kRoughSoil), layer, soil_material(ceiling)};
    p.material_map = {0, 1, 2};
    const std::vector<float> optix = sim->simulate_microwave(*scene, p);

    vulkan::VulkanSceneManager vk(test::vulkan_test_context(), kTraceShader);
    for (int k = 0; k < 3; ++k) {
        vk.add_material(MaterialType::diffuse, -1);
        vk.add_instance(vk.add_mesh(parts[k].vertices, {}, parts[k].indices, k), 0, 0, 0, 1);
    }
    vk.set_repetitive(repetitions, tile, tile);
    vk.build();
    const int R = 1001, rays_per_pixel = 1024;
    std::vector<float> passive, smooth;
    append_soil_tables(kRoughSoil, R, passive, smooth);
    append_soil_tables(ceiling, R, passive, smooth);
    std::vector<float> origins, directions;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const int pixels = camera.width * camera.height;
    for (int pixel = 0; pixel < pixels; ++pixel)
        for (int k = 0; k < rays_per_pixel; ++k) {
            float3 o, d;
            ASSERT_TRUE(sensor::generate_primary_ray(camera, pixel % camera.width, pixel / camera.width, u(rng), u(rng),
                                                     o, d));
            origins.insert(origins.end(), {o.x, o.y, o.z, 0.0f});
            directions.insert(directions.end(), {d.x, d.y, d.z, 0.0f});
        }
    std::vector<float> vegetation = {layer.params[0], layer.params[1], layer.params[2], 0, 0, 0, 0, 0};
    std::vector<unsigned> lut_info = {0, 0, 0, unsigned(layer.n_cti), unsigned(layer.n_cts), unsigned(layer.n_dphi),
                                      0, 0};
    // Microwave materials 0 and 1 are the soils, 2 the layer: optical 1 -> 2, 2 -> 1.
    const std::vector<float> out = vk.run_microwave_wavefront(
        false, depth, air, tau, 2, 1, 0, R, origins, directions, {0, 2, 1}, passive, std::vector<float>(4 * 2 * R, 0.0f),
        smooth, vegetation, {}, {}, {}, std::vector<float>(2 * 2 * R, 0.0f), lut_info, layer.mueller_lut,
        layer.cdf_cos_theta, layer.cdf_dphi);

    for (int c = 0; c < 2; ++c) {
        std::vector<double> image_rays, optix_pixels;
        for (int pixel = 0; pixel < pixels; ++pixel) {
            std::vector<double> rays;
            for (int k = 0; k < rays_per_pixel; ++k) rays.push_back(out[4 * (size_t(pixel) * rays_per_pixel + k) + c]);
            image_rays.insert(image_rays.end(), rays.begin(), rays.end());
            optix_pixels.push_back(optix[2 * pixel + c]);
            const MeanAndError v = mean_and_error(rays);
            const double optix_error = v.error * std::sqrt(double(rays_per_pixel) / spp);
            EXPECT_NEAR(optix[2 * pixel + c], v.mean, 4.0 * std::hypot(v.error, optix_error) + 0.05)
                << "pixel " << pixel << ", channel " << c;
            EXPECT_GT(v.mean, 150.0);  // the layer and the warm soil dominate the cold ceiling
        }
        // The whole image, at a tighter error.
        const MeanAndError v = mean_and_error(image_rays), o = mean_and_error(optix_pixels);
        const double optix_error = v.error * std::sqrt(double(rays_per_pixel) / spp);
        EXPECT_NEAR(o.mean, v.mean, 4.0 * std::hypot(v.error, optix_error) + 0.05) << "channel " << c;
    }
}

}  // namespace
