// The OptiX lidar program on the host emulation of the device API, through the
// Simulator's real run code and post-processing, against the CPU lidar run on
// one scene built for both: a turbid slab or a leaf layer over the ground, in
// waveform and direct modes, on a plain scene and on a periodic tile whose
// walls the pulses cross, outside the slab or inside one that reaches past a wall. The walk is deterministic and the emulator runs the
// launch grid in order, so the waveforms and points are the CPU's exactly. Over
// flat ground the echoes are the analytic ones wherever the pulses meet it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "embree/lidar_simulator.hpp"
#include "optix_emulation/emulation_fixture.hpp"
#include "optix_emulation/emulator.hpp"
#include "optix_simulator_fixture.hpp"

using namespace qaro;
using namespace qaro::optix;

namespace {

// A closed box with outward winding: a ray leaving it meets back faces.
MeshData box(float3 lo, float3 hi) {
    MeshData m;
    for (int i = 0; i < 8; ++i) m.vertices.push_back({i & 1 ? hi.x : lo.x, i & 2 ? hi.y : lo.y, i & 4 ? hi.z : lo.z});
    m.indices = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 4, 6}, {0, 6, 2},
                 {1, 3, 7}, {1, 7, 5}, {0, 1, 5}, {0, 5, 4}, {2, 6, 7}, {2, 7, 3}};
    return m;
}

MeshData square(float x0, float y0, float x1, float y1) {
    return {{{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}, {x0, y1, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}};
}

// Leaves of a layer at height 3: tilted triangles, every other one facing down.
MeshData leaf_layer() {
    MeshData m;
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 7; ++j) {
            const float x = 1.3f * i + 0.4f, y = 1.3f * j + 0.3f, tilt = 0.15f * ((i + j) % 3);
            const int v = static_cast<int>(m.vertices.size());
            m.vertices.insert(m.vertices.end(), {{x, y, 3.0f}, {x + 1.0f, y, 3.0f + tilt}, {x, y + 0.9f, 3.0f - tilt}});
            m.indices.push_back((i + j) % 2 == 0 ? int3{v, v + 1, v + 2} : int3{v, v + 2, v + 1});
        }
    return m;
}

enum class Canopy { turbid_slab, leaf_layer, slab_in_tile, slab_across_wall };

struct LidarCase {
    std::string name;
    Canopy canopy;
    bool direct_mode;
};

// Two bands: a grey-green ground and leaves with their own back reflectance.
void describe_materials(TwinScene& s, bool medium) {
    const std::vector<float> table = {0.2f, 0.35f, 0.4f, 0.45f, 0.3f, 0.25f, 0.1f, 0.1f, 1.0f, 1.0f};
    s.gpu.set_num_bands(2);
    s.cpu.set_num_bands(2);
    s.gpu.upload_spectral_params(table);
    s.cpu.upload_spectral_params(table);
    s.gpu.add_material(MaterialType::diffuse, 0);
    s.cpu.add_material(MaterialType::diffuse, 0);
    s.gpu.add_material(MaterialType::leaf, 2);
    s.cpu.add_material(MaterialType::leaf, 2);
    s.gpu.set_emitter(EmitterType::sun, {0.0f, 0.0f, 1.0f}, 8);
    s.cpu.set_emitter(EmitterType::sun, {0.0f, 0.0f, 1.0f}, 8);
    if (!medium) return;
    s.gpu.set_optical_turbid_media({0.9f}, {0}, {1}, {0.0f}, {-1, 0});
    s.cpu.set_optical_turbid_media({0.9f}, {0}, {1}, {0.0f}, {-1, 0});
}

void build_canopy(TwinScene& s, Canopy canopy) {
    describe_materials(s, canopy != Canopy::leaf_layer);
    s.place(s.add(square(0, 0, 10, 10), 0), translation(0, 0, 0));
    if (canopy == Canopy::turbid_slab) s.place(s.add(box({1, 1, 2}, {9, 9, 5}), 1), translation(0, 0, 0));
    if (canopy == Canopy::leaf_layer) s.place(s.add(leaf_layer(), 1), translation(0, 0, 0));
    if (canopy == Canopy::slab_in_tile || canopy == Canopy::slab_across_wall) {
        // Pulses leave through a wall before they reach the slab, or cross
        // the wall inside a slab that reaches past it (its periodic image).
        const float3 hi = canopy == Canopy::slab_in_tile ? float3{9, 9, 5} : float3{14, 9, 5};
        s.place(s.add(box({canopy == Canopy::slab_in_tile ? 1.0f : 6.0f, 1, 2}, hi), 1), translation(0, 0, 0));
        s.gpu.set_repetitive(3, 10.0f, 10.0f);
        s.cpu.set_repetitive(3, 10.0f, 10.0f);
    }
    s.build();
}

// Pulses from above over the canopy, slanted every way; on the tile some leave
// it through a wall on their way down.
Simulator::LiDARLaunchParams pulses(bool direct_mode) {
    Simulator::LiDARLaunchParams p;
    for (int k = 0; k < 12; ++k) {
        const float x = 1.2f + 0.71f * k, y = 8.6f - 0.63f * k;
        const float3 d = normalize(float3{0.09f * (k % 5) - 0.2f, 0.07f * (k % 3) - 0.06f, -1.0f});
        p.pulse_origins.insert(p.pulse_origins.end(), {x, y, 12.0f});
        p.pulse_directions.insert(p.pulse_directions.end(), {d.x, d.y, d.z});
    }
    p.num_pulses = 12;
    p.beam_half_angle_rad = 0.02f;
    p.beam_samples_per_dim = 3;
    p.range_resolution = 0.1f;
    p.max_range = 20.0f;
    p.num_wavelengths = 2;
    p.pulse_fwhm_ns = 2.0f;
    p.max_returns_per_pulse = 6;
    p.direct_mode = direct_mode;
    return p;
}

embree::LidarResult cpu_lidar(embree::EmbreeSceneManager& s, const Simulator::LiDARLaunchParams& p) {
    return embree::simulate_lidar(s, p.pulse_origins.data(), p.pulse_directions.data(), p.num_pulses,
                                  p.beam_half_angle_rad, p.beam_samples_per_dim, p.pulse_energy, p.sensor_area,
                                  p.range_resolution, p.min_range, p.max_range, p.num_wavelengths, p.pulse_fwhm_ns,
                                  p.peak_threshold, p.max_returns_per_pulse, p.direct_mode, 1, {});
}

struct LidarTwinTest : SimulatorTest {
    std::unique_ptr<TwinScene> twin;

    void SetUp() override {
        SimulatorTest::SetUp();
        scene->set_populate_primitive_soa(true);  // the instance tables the programs complete hits from
        twin = std::make_unique<TwinScene>(*scene);
    }
    void TearDown() override {
        twin.reset();
        SimulatorTest::TearDown();
    }
};

struct LidarProgramTest : LidarTwinTest, ::testing::WithParamInterface<LidarCase> {};

TEST_P(LidarProgramTest, ReturnsTheCpuWaveformsAndPoints) {
    const LidarCase c = GetParam();
    build_canopy(*twin, c.canopy);
    const Simulator::LiDARLaunchParams p = pulses(c.direct_mode);
    emulation::Emulator emulator(emulation::project_programs(), 1);  // launch indices in order
    const Simulator::LiDARResult gpu = sim->simulate_lidar(*scene, p);
    const embree::LidarResult cpu = cpu_lidar(twin->cpu, p);

    EXPECT_EQ(gpu.num_bins, cpu.num_bins);
    EXPECT_EQ(gpu.waveform, cpu.waveform);
    EXPECT_EQ(gpu.points, cpu.points);
    EXPECT_EQ(gpu.num_returns, cpu.num_returns);
    // The scene answers: most pulses return, waveforms hold the canopy and the ground.
    EXPECT_GE(cpu.num_returns, 10);
    if (c.direct_mode) {
        EXPECT_TRUE(gpu.waveform.empty());
    }
    if (c.canopy == Canopy::slab_in_tile || c.canopy == Canopy::slab_across_wall) {  // pulse 0: through x = 0
        bool returned = false;
        for (size_t k = 7; k < gpu.points.size(); k += 8) returned = returned || gpu.points[k] == 0.0f;
        EXPECT_TRUE(returned) << "pulse 0 meets the slab past the wall";
    }
}

// Pulses over a periodic tile of flat ground made of two triangles sharing the
// diagonal from (0, 0) to (10, 10): aimed at its walls, corners and diagonal,
// from inside the tile column, from other copies of the tile and from far
// above, where a beam crosses more walls than the tile's two repetitions.
struct AimedPulses {
    Simulator::LiDARLaunchParams params;
    std::vector<float> echoes;  // E rho A cos(theta) / (pi R^2) of each, rho = 0.2
};

void aim(AimedPulses& p, float x, float y, float zenith, float azimuth, float height) {
    const float3 d{std::sin(zenith) * std::cos(azimuth), std::sin(zenith) * std::sin(azimuth), -std::cos(zenith)};
    const float slant = height / std::cos(zenith);
    p.params.pulse_origins.insert(p.params.pulse_origins.end(), {x - slant * d.x, y - slant * d.y, height});
    p.params.pulse_directions.insert(p.params.pulse_directions.end(), {d.x, d.y, d.z});
    p.echoes.push_back(0.2f * 0.1f * std::cos(zenith) / (static_cast<float>(M_PI) * slant * slant));
    ++p.params.num_pulses;
}

AimedPulses pulses_on_walls_edges_and_copies(int beam_samples) {
    AimedPulses p;
    const float targets[][2] = {{0, 5}, {10, 5}, {5, 0}, {5, 10}, {0, 0}, {10, 10}, {10, 0}, {3.3f, 3.3f}, {5, 5}};
    for (const auto& t : targets)
        for (float azimuth : {0.0f, 1.5707964f, 3.4906585f}) {
            aim(p, t[0], t[1], 0.5235988f, azimuth, 3.0f);
            aim(p, t[0] + 20.0f, t[1] - 30.0f, 0.5235988f, azimuth, 20.0f);
        }
    for (const auto& t : targets) aim(p, t[0] - 10.0f, t[1] + 70.0f, 0.0f, 0.0f, 20.0f);
    aim(p, 3.0f, 4.0f, 0.43633232f, 2.6f, 300.0f);
    p.params.beam_samples_per_dim = beam_samples;
    p.params.max_range = 400.0f;
    return p;
}

TEST_F(LidarTwinTest, FlatGroundEchoesWhereverThePulsesMeetIt) {
    describe_materials(*twin, false);
    twin->place(twin->add(square(0, 0, 10, 10), 0), translation(0, 0, 0));
    on_both(*twin, [](auto& s) { s.set_repetitive(2, 10.0f, 10.0f); });
    twin->build();
    emulation::Emulator emulator(emulation::project_programs(), 1);
    for (int beam_samples : {1, 4, 5, 10, 16}) {
        const AimedPulses p = pulses_on_walls_edges_and_copies(beam_samples);
        const Simulator::LiDARResult gpu = sim->simulate_lidar(*scene, p.params);
        const embree::LidarResult cpu = cpu_lidar(twin->cpu, p.params);
        EXPECT_EQ(gpu.waveform, cpu.waveform) << beam_samples << " beam samples per side";
        const size_t bins = static_cast<size_t>(gpu.num_bins);
        for (int i = 0; i < p.params.num_pulses; ++i) {
            double echo = 0.0;
            for (size_t k = 0; k < bins; ++k) echo += gpu.waveform[i * bins + k];
            EXPECT_NEAR(echo, p.echoes[i], 1e-4 * p.echoes[i]) << "pulse " << i << ", " << beam_samples
                                                               << " beam samples per side";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Canopies, LidarProgramTest,
    ::testing::Values(LidarCase{"TurbidSlabWaveform", Canopy::turbid_slab, false},
                      LidarCase{"TurbidSlabDirect", Canopy::turbid_slab, true},
                      LidarCase{"LeafLayerWaveform", Canopy::leaf_layer, false},
                      LidarCase{"LeafLayerDirect", Canopy::leaf_layer, true},
                      LidarCase{"TiledSlabWaveform", Canopy::slab_in_tile, false},
                      LidarCase{"TiledSlabDirect", Canopy::slab_in_tile, true},
                      LidarCase{"SlabAcrossWallWaveform", Canopy::slab_across_wall, false},
                      LidarCase{"SlabAcrossWallDirect", Canopy::slab_across_wall, true}),
    [](const ::testing::TestParamInfo<LidarCase>& info) { return info.param.name; });

// Pulse directions of any length are used as their unit vectors on both
// backends: the waveforms and return positions of pulses three times too long
// are those of the unit pulses to rounding (the beam footprint once shrank by
// the length, and the waveform's return points lay three ranges away).
TEST_F(LidarTwinTest, PulsesOfAnyLengthGiveTheReturnsOfTheirUnitVectors) {
    build_canopy(*twin, Canopy::turbid_slab);
    const Simulator::LiDARLaunchParams unit = pulses(false);
    Simulator::LiDARLaunchParams longer = unit;
    for (float& v : longer.pulse_directions) v *= 3.0f;
    emulation::Emulator emulator(emulation::project_programs(), 1);
    const Simulator::LiDARResult gpu = sim->simulate_lidar(*scene, longer);
    const embree::LidarResult cpu = cpu_lidar(twin->cpu, longer), reference = cpu_lidar(twin->cpu, unit);
    EXPECT_EQ(gpu.waveform, cpu.waveform);
    EXPECT_EQ(gpu.points, cpu.points);
    ASSERT_EQ(cpu.waveform.size(), reference.waveform.size());
    float top = 0.0f;
    for (float v : reference.waveform) top = std::max(top, v);
    for (size_t k = 0; k < cpu.waveform.size(); ++k)
        ASSERT_NEAR(cpu.waveform[k], reference.waveform[k], 1e-4f * top) << "waveform value " << k;
    ASSERT_EQ(cpu.points.size(), reference.points.size());
    for (size_t k = 0; k < cpu.points.size(); ++k)
        ASSERT_NEAR(cpu.points[k], reference.points[k], 1e-4f * (1.0f + std::fabs(reference.points[k])))
            << "point value " << k;
}

}  // namespace
