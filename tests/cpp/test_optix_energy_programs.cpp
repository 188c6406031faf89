// The OptiX energy-balance and turbid-leaf programs on the host emulation,
// through the Simulator's runs, against the CPU runs on the same scene: a leaf
// layer over the ground, a crown over the ground, and a crown reaching past
// the wall of a repeated tile. Both backends draw each
// sample's rays from the same stream, so their sums agree to rounding; with
// black surfaces and no sky only the direct sun is left, term for term. The
// coupled processes built on the single-band run reach the CPU's temperatures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/mesh_generators.hpp"
#include "embree/energy_balance_transport.hpp"
#include "embree/turbid_leaf_rrt.hpp"
#include "optix_emulation/emulation_fixture.hpp"
#include "optix_emulation/emulator.hpp"
#include "optix_simulator_fixture.hpp"

using namespace qaro;
using namespace qaro::optix;

namespace {

constexpr float kSun[3] = {0.3f, -0.2f, 0.93f};

MeshData mesh_of(const GeneratedMesh& g) { return {g.vertices, {}, g.indices}; }

// Both backends draw each sample's rays from the same stream, so their sums
// agree to rounding, except where the two tracers answer a rare ray apart (a
// ray grazing a shared edge): such values may differ by the share of a few
// samples, well inside the Monte-Carlo error of these small runs. The device
// adds a value's `additions` terms in single precision (the CPU in double), so
// rounding may part them by up to that many half float steps.
void expect_same_sums(const std::vector<float>& gpu, const std::vector<float>& cpu, const std::string& what,
                      int additions = 0) {
    ASSERT_EQ(gpu.size(), cpu.size()) << what;
    float scale = 0.0f;
    for (float v : cpu) scale = std::max(scale, std::fabs(v));
    const float rounding = std::max(2e-5f, static_cast<float>(additions) * 0x1p-24f) * scale;
    size_t apart = 0;
    for (size_t k = 0; k < cpu.size(); ++k) {
        const float gap = std::fabs(gpu[k] - cpu[k]);
        EXPECT_LE(gap, 0.05f * scale) << what << " value " << k;
        apart += gap > rounding;
    }
    EXPECT_LE(apart, cpu.size() / 20) << what << ": values apart beyond rounding";
}

struct EnergyProgramsTest : SimulatorTest {
    std::unique_ptr<TwinScene> twin;
    std::unique_ptr<emulation::Emulator> emulator;
    int ground_material = 0, leaf_material = 0;

    void SetUp() override {
        SimulatorTest::SetUp();
        scene->set_populate_primitive_soa(true);  // the programs read the instance lookup tables
        twin = std::make_unique<TwinScene>(*scene);
        emulator = std::make_unique<emulation::Emulator>(emulation::project_programs(), 3);
    }

    void TearDown() override {
        emulator.reset();
        twin.reset();
        SimulatorTest::TearDown();
    }

    int material(MaterialType type, std::initializer_list<float> params) {
        const int id = static_cast<int>(scene->add_material(type, -1));
        EXPECT_EQ(twin->cpu.add_material(type, -1), id);
        std::copy(params.begin(), params.end(), scene->materials[id].params);
        std::copy(params.begin(), params.end(), twin->cpu.materials[id].params);
        return id;
    }

    void add_ground() {
        ground_material = material(MaterialType::diffuse, {0.2f, 0.0f, 300.0f});
        twin->place(twin->add(mesh_of(make_ground_plane(5.0f, 5.0f, 2.5f)), ground_material), translation(0, 0, 0));
    }

    // A 4 x 4 leaf layer 1.5 above a 10 x 10 ground.
    void build_two_planes() {
        add_ground();
        leaf_material = material(MaterialType::leaf, {0.3f, 0.4f, 295.0f});
        twin->place(twin->add(mesh_of(make_ground_plane(2.0f, 2.0f, 1.0f)), leaf_material), translation(0.3f, 0, 1.5f));
        twin->build();
    }

    // A spherical crown of radius 1 centred 2.2 above the ground.
    void build_crown() {
        add_ground();
        leaf_material = material(MaterialType::leaf, {0.3f, 0.4f, 295.0f});
        twin->place(twin->add(mesh_of(make_sphere(1.0f, {0, 0, 0}, 1)), leaf_material), translation(0.2f, -0.1f, 2.2f));
        twin->build();
    }

    // A 10 x 10 tile repeated around itself: its ground, and a crown reaching
    // past the wall at x = 10, met again through the wall at x = 0.
    void build_crown_on_a_tile() {
        ground_material = material(MaterialType::diffuse, {0.2f, 0.0f, 300.0f});
        twin->place(twin->add(mesh_of(make_ground_plane(5.0f, 5.0f, 2.5f)), ground_material), translation(5, 5, 0));
        leaf_material = material(MaterialType::leaf, {0.3f, 0.4f, 295.0f});
        twin->place(twin->add(mesh_of(make_sphere(1.5f, {0, 0, 0}, 1)), leaf_material), translation(9.6f, 5, 1.8f));
        scene->set_repetitive(2, 10.0f, 10.0f);
        twin->cpu.set_repetitive(2, 10.0f, 10.0f);
        twin->build();
    }

    size_t primitives() const { return scene->n_primitives(); }

    // Both backends' single-band runs with the given albedos (shortwave) or the scene's emission (longwave).
    void expect_single_band_agrees(int band_type, float sun, float sky, const std::vector<float>& albedos,
                                   bool term_for_term = false) {
        Simulator::EnergyBalanceParams p;
        p.band_type = band_type;
        p.n_samples = 24;
        p.sun_irradiance = sun;
        p.sky_diffuse_radiance = sky;
        p.sky_lw_radiance = band_type == 1 ? 90.0f : 0.0f;
        p.sun_dir_x = kSun[0], p.sun_dir_y = kSun[1], p.sun_dir_z = kSun[2];
        p.two_sided = true;
        p.sw_albedos = albedos.empty() ? nullptr : albedos.data();
        p.sw_albedos_count = albedos.size();
        const physiology::IncidentRadiation gpu = sim->run_energy_balance(*scene, p);
        const float sun_value[1] = {sun}, sky_value[1] = {sky};
        const embree::EnergyBalanceRadiationResult cpu = embree::render_energy_balance(
            twin->cpu, p.n_samples, 8, band_type, sun_value, sky_value, p.sky_lw_radiance, kSun[0], kSun[1], kSun[2],
            true, p.sw_albedos, nullptr, nullptr, nullptr, 2);
        const std::string what = "band type " + std::to_string(band_type);
        expect_same_sums(gpu.top, cpu.top, what + " top");
        expect_same_sums(gpu.bottom, cpu.bottom, what + " bottom");
        for (size_t k = 0; term_for_term && k < cpu.top.size(); ++k) {
            EXPECT_NEAR(gpu.top[k], cpu.top[k], 1e-6f * cpu.top[k]) << "top " << k;  // the same terms, summed apart
            EXPECT_NEAR(gpu.bottom[k], cpu.bottom[k], 1e-6f * cpu.bottom[k]) << "bottom " << k;
        }
        float total = 0.0f;
        for (float v : cpu.top) total += v;
        EXPECT_GT(total, 0.0f);
    }

    // Shortwave with albedos; black surfaces under no sky, where only the
    // direct sun is left, the same terms on both; longwave from the materials'
    // temperatures, then from the primitives' own.
    void expect_single_band_runs_agree() {
        const size_t P = primitives();
        std::vector<float> albedos(P);
        for (size_t k = 0; k < P; ++k) albedos[k] = 0.1f + 0.5f * float(k % 7) / 6.0f;
        expect_single_band_agrees(0, 900.0f, 30.0f, albedos);
        expect_single_band_agrees(0, 900.0f, 0.0f, std::vector<float>(P, 0.0f), true);
        expect_single_band_agrees(1, 0.0f, 0.0f, {});
        std::vector<float> t(P), e(P);
        for (size_t k = 0; k < P; ++k) t[k] = 280.0f + float(k % 11) * 3.0f, e[k] = 0.9f + 0.01f * float(k % 9);
        scene->set_primitive_temperatures(t);
        scene->set_primitive_emissivities(e);
        twin->cpu.set_primitive_temperatures(t);
        twin->cpu.set_primitive_emissivities(e);
        expect_single_band_agrees(1, 0.0f, 0.0f, {});
    }
};

TEST_F(EnergyProgramsTest, SingleBandRunsEqualTheCpuOnTwoPlanes) {
    build_two_planes();
    expect_single_band_runs_agree();
}

TEST_F(EnergyProgramsTest, SingleBandRunsEqualTheCpuOnACrown) {
    build_crown();
    expect_single_band_runs_agree();
}

TEST_F(EnergyProgramsTest, SingleBandRunsEqualTheCpuOnARepeatedTile) {
    build_crown_on_a_tile();
    expect_single_band_runs_agree();
}

// Two plates filling a repeated 10 x 10 tile half a unit apart, the ground
// facing up and the panel facing down: the cavity between their front faces
// is closed. Each front face receives the other plate's radiosity J, with
// J1 = e1 sigma T1^4 + (1 - e1) J2 and J2 likewise: sigma T^4 whatever the
// emissivities when both share one temperature. Both backends follow the
// reflections on the same streams.
TEST_F(EnergyProgramsTest, LongwaveFollowsTheReflectionsBetweenTwoPlates) {
    ground_material = material(MaterialType::diffuse, {0.0f, 0.0f, 300.0f});
    const int plate = twin->add(mesh_of(make_ground_plane(5.0f, 5.0f, 2.5f)), ground_material);
    twin->place(plate, translation(5, 5, 0));
    twin->place(plate, {1, 0, 0, 5, 0, -1, 0, 5, 0, 0, -1, 0.5f});  // turned over
    scene->set_repetitive(20, 10.0f, 10.0f);
    twin->cpu.set_repetitive(20, 10.0f, 10.0f);
    twin->build();
    const size_t P = primitives(), half = P / 2;
    const double sigma = 5.6703744e-8;
    struct Plates {
        float e1, e2, t1, t2;
    };
    for (const Plates c : {Plates{0.3f, 0.3f, 300.0f, 300.0f}, Plates{0.3f, 0.7f, 320.0f, 280.0f}}) {
        SCOPED_TRACE("emissivities " + std::to_string(c.e1) + ", " + std::to_string(c.e2));
        std::vector<float> e(P, c.e1), t(P, c.t1);
        std::fill(e.begin() + half, e.end(), c.e2);
        std::fill(t.begin() + half, t.end(), c.t2);
        on_both(*twin, [&](auto& s) {
            s.set_primitive_emissivities(e);
            s.set_primitive_temperatures(t);
        });
        Simulator::EnergyBalanceParams p;
        p.n_samples = 512;
        const physiology::IncidentRadiation gpu = sim->run_energy_balance(*scene, p);
        const embree::EnergyBalanceRadiationResult cpu = embree::render_energy_balance(
            twin->cpu, p.n_samples, 8, 1, nullptr, nullptr, 0.0f, 0.0f, 0.0f, 1.0f, true, nullptr, nullptr, nullptr,
            nullptr, 2);
        expect_same_sums(gpu.top, cpu.top, "front faces");
        const double m1 = c.e1 * sigma * std::pow(double(c.t1), 4), m2 = c.e2 * sigma * std::pow(double(c.t2), 4);
        const double d = 1.0 - (1.0 - c.e1) * (1.0 - c.e2);
        const double want[2] = {(m2 + (1.0 - c.e2) * m1) / d, (m1 + (1.0 - c.e1) * m2) / d};
        for (size_t plate_index = 0; plate_index < 2; ++plate_index) {
            double sum = 0.0, squares = 0.0;
            for (size_t k = plate_index * half; k < (plate_index + 1) * half; ++k)
                sum += gpu.top[k], squares += double(gpu.top[k]) * gpu.top[k];
            const double mean = sum / double(half);
            const double error = std::sqrt(std::max(squares / double(half) - mean * mean, 0.0) / double(half - 1));
            EXPECT_NEAR(mean, want[plate_index], 4.0 * error + 1e-4 * want[plate_index]) << "plate " << plate_index;
        }
        for (float v : gpu.bottom) EXPECT_EQ(v, 0.0f);  // the backs see a black sky
    }
}

TEST_F(EnergyProgramsTest, MultibandRunsEqualTheCpuWithAlbedosSplitOpticsAndADirectionalSky) {
    build_crown();
    const int B = 3;
    const size_t P = primitives();
    std::vector<float> albedos(B * P), reflectance(B * P), back(B * P), transmittance(B * P);
    for (size_t k = 0; k < B * P; ++k) {
        albedos[k] = 0.05f + 0.6f * float(k % 13) / 12.0f;
        reflectance[k] = 0.6f * albedos[k], back[k] = 0.4f * albedos[k], transmittance[k] = 0.5f * albedos[k];
    }
    std::vector<float> table(B * 512);
    for (size_t k = 0; k < table.size(); ++k) table[k] = 1.0f + 29.0f * float(k) / float(table.size());
    const float sun[B] = {900.0f, 500.0f, 100.0f}, sky[B] = {20.0f, 10.0f, 5.0f};
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split optics, directional sky" : "albedos, uniform sky");
        Simulator::EnergyBalanceMultibandParams p;
        p.n_bands = B;
        p.n_samples = 12;
        p.max_depth = 5;
        p.sun_dir_x = kSun[0], p.sun_dir_y = kSun[1], p.sun_dir_z = kSun[2];
        p.two_sided = true;
        p.sun_irradiance = sun;
        p.sky_diffuse_radiance = split ? nullptr : sky;
        if (split) {
            p.sky_directional_table = table.data();
            p.sky_directional_table_count = table.size();
            p.sw_reflectance = reflectance.data(), p.sw_back_reflectance = back.data();
            p.sw_transmittance = transmittance.data(), p.sw_optics_count = B * P;
        } else {
            p.sw_albedos = albedos.data(), p.sw_albedos_count = B * P;
        }
        std::vector<float> top, bottom, sunlit;
        sim->run_energy_balance_multiband(*scene, p, top, bottom, sunlit);
        const embree::EnergyBalanceRadiationResult cpu = embree::render_energy_balance_multiband(
            twin->cpu, B, p.n_samples, p.max_depth, sun, p.sky_diffuse_radiance, p.sky_directional_table, kSun[0],
            kSun[1], kSun[2], true, p.sw_albedos, p.sw_reflectance, p.sw_back_reflectance, p.sw_transmittance, 2);
        expect_same_sums(top, cpu.top, "top");
        expect_same_sums(bottom, cpu.bottom, "bottom");
        expect_same_sums(sunlit, cpu.sunlit_fraction, "sunlit fraction");
        const float lit = *std::max_element(sunlit.begin(), sunlit.end());
        EXPECT_GT(lit, 0.5f);  // the crown's top faces see the sun
        EXPECT_LE(lit, 2.0f + 1e-5f);
    }
}

// A crown of optical turbid medium (a sphere bounding medium 0) over the
// ground, with leaf samples inside it.
struct LeafRrtTest : EnergyProgramsTest {
    int crown_instance = 0;
    std::vector<float> positions, normals;
    std::vector<int32_t> medium_ids, instance_ids, offsets;
    // Thermal runs: every instance a grey emitter of this radiance and emissivity.
    std::vector<float> instance_lw, instance_emissivity;

    // On a tile: the 10 x 10 tile repeated around itself, the crown reaching
    // past the wall at x = 10 and the samples on both sides of that wall.
    void build_medium_crown(float ground_albedo, bool on_tile = false) {
        const float cx = on_tile ? 9.6f : 0.0f, cy = on_tile ? 5.0f : 0.0f;
        ground_material = material(MaterialType::diffuse, {ground_albedo});
        const int boundary = material(MaterialType::diffuse, {});
        twin->place(twin->add(mesh_of(make_ground_plane(5.0f, 5.0f, 2.5f)), ground_material),
                    on_tile ? translation(5, 5, 0) : translation(0, 0, 0));
        twin->place(twin->add(mesh_of(make_sphere(1.5f, {0, 0, 0}, 2)), boundary), translation(cx, cy, 2.0f));
        crown_instance = 1;
        scene->set_optical_turbid_media({1.2f}, {1}, {1}, {0.1f}, {-1, 0});
        twin->cpu.set_optical_turbid_media({1.2f}, {1}, {1}, {0.1f}, {-1, 0});
        if (on_tile) {
            scene->set_repetitive(2, 10.0f, 10.0f);
            twin->cpu.set_repetitive(2, 10.0f, 10.0f);
        }
        twin->build();
        const int n = 6;
        for (int k = 0; k < n; ++k) {
            const float x = on_tile ? std::fmod(cx + 0.2f * float(k) - 0.5f, 10.0f) : 0.15f * float(k) - 0.4f;
            positions.insert(positions.end(), {x, cy + 0.1f * float(k % 3), 1.4f + 0.2f * float(k)});
            normals.insert(normals.end(), {0.3f * float(k % 2), -0.2f * float(k % 3), 1.0f - 0.35f * float(k)});
        }
        medium_ids.assign(n, 0);
        instance_ids.assign(n, crown_instance);
        offsets.assign(n + 1, 0);
    }

    struct Results {
        std::vector<float> values[5];  // top, bottom, direct top, direct bottom, sunlit
    };

    void run_both(const float* optics, const float* sun, const float* sky, Results& gpu, Results& cpu,
                  int rays = 16, int depth = 6, const float* toward_sun = kSun) {
        const int bands = 2;
        const int n = static_cast<int>(medium_ids.size());
        const bool thermal = !instance_lw.empty();
        Simulator::TurbidLeafRRTParams p;
        p.positions = positions.data(), p.normals = normals.data();
        p.medium_ids = medium_ids.data(), p.instance_ids = instance_ids.data();
        p.active_medium_offsets = offsets.data();
        p.n_samples = n, p.n_bands = bands, p.rays_per_sample = rays, p.max_depth = depth, p.seed = 7;
        p.thermal_mode = thermal;
        p.instance_lw_radiance = thermal ? instance_lw.data() : nullptr;
        p.instance_emissivity = thermal ? instance_emissivity.data() : nullptr;
        p.sun_dir_x = toward_sun[0], p.sun_dir_y = toward_sun[1], p.sun_dir_z = toward_sun[2];
        p.sun_irradiance = sun, p.sky_diffuse_radiance = sky;
        p.medium_reflectance = optics, p.medium_back_reflectance = optics + bands;
        p.medium_transmittance = optics + 2 * bands;
        sim->run_turbid_leaf_rrt(*scene, p, gpu.values[0], gpu.values[1], gpu.values[2], gpu.values[3],
                                 gpu.values[4]);
        embree::TurbidLeafRRTParams c;
        c.positions = positions.data(), c.normals = normals.data();
        c.medium_ids = medium_ids.data(), c.instance_ids = instance_ids.data();
        c.active_medium_offsets = offsets.data();
        c.n_samples = n, c.n_bands = bands, c.rays_per_sample = rays, c.max_depth = depth, c.seed = 7;
        c.thermal_mode = thermal;
        c.instance_lw_radiance = p.instance_lw_radiance, c.instance_emissivity = p.instance_emissivity;
        c.sun_irradiance = sun, c.sky_diffuse_radiance = sky;
        c.medium_reflectance = p.medium_reflectance, c.medium_back_reflectance = p.medium_back_reflectance;
        c.medium_transmittance = p.medium_transmittance;
        c.sun_dir[0] = toward_sun[0], c.sun_dir[1] = toward_sun[1], c.sun_dir[2] = toward_sun[2];
        const embree::TurbidLeafRRTResult r = embree::run_turbid_leaf_rrt_cpu(twin->cpu, c);
        cpu.values[0] = r.top, cpu.values[1] = r.bottom, cpu.values[2] = r.direct_top;
        cpu.values[3] = r.direct_bottom, cpu.values[4] = r.sunlit_probability;
    }
};

// In a crown in the open, and in one reaching across the wall of a repeated tile.
struct LeafRrtCrownTest : LeafRrtTest, ::testing::WithParamInterface<bool> {};

TEST_P(LeafRrtCrownTest, TurbidLeafRunEqualsTheCpuInsideACrown) {
    build_medium_crown(0.25f, GetParam());
    // Front reflectance, back reflectance, transmittance per band.
    const float optics[6] = {0.1f, 0.4f, 0.08f, 0.35f, 0.05f, 0.4f}, sun[2] = {800.0f, 300.0f}, sky[2] = {20.0f, 40.0f};
    Results gpu, cpu;
    run_both(optics, sun, sky, gpu, cpu);
    for (int r = 0; r < 5; ++r) expect_same_sums(gpu.values[r], cpu.values[r], "result " + std::to_string(r));
    const auto& sunlit = cpu.values[4];
    EXPECT_GT(*std::max_element(sunlit.begin(), sunlit.end()), 0.05f);  // some leaves see the sun through the crown
    EXPECT_LT(*std::min_element(sunlit.begin(), sunlit.end()), 0.95f);
}

INSTANTIATE_TEST_SUITE_P(Placements, LeafRrtCrownTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AcrossATileWall" : "InTheOpen"; });

// A box crown of black leaves 3 wide, spanning a 10 x 10 tile along y, under
// a sun from -x at 60 degrees: a leaf is sunlit with the Beer's-law
// probability of its path to the box's face (G = 1/2 for spherical leaves),
// also where the box touches a tile wall, past which its medium does not go
// on (and along y, where its faces lie on the walls, it does); both backends
// run one walk.
struct WallCrownTest : LeafRrtTest, ::testing::WithParamInterface<float> {};

TEST_P(WallCrownTest, LeavesSeeTheSunThroughTheirOwnCrownOnly) {
    const float x0 = GetParam(), lad = 1.0f, top = 4.0f;
    const float toward_sun[3] = {-0.8660254f, 0.0f, 0.5f};
    ground_material = material(MaterialType::diffuse, {0.0f});
    const int boundary = material(MaterialType::diffuse, {});
    twin->place(twin->add(mesh_of(make_ground_plane(5.0f, 5.0f, 2.5f)), ground_material), translation(5, 5, 0));
    twin->place(twin->add(unit_cube(), boundary), {3, 0, 0, x0, 0, 10, 0, 0, 0, 0, top - 1.0f, 1.0f});
    scene->set_optical_turbid_media({lad}, {0}, {1}, {0.0f}, {-1, 0});
    twin->cpu.set_optical_turbid_media({lad}, {0}, {1}, {0.0f}, {-1, 0});
    scene->set_repetitive(20, 10.0f, 10.0f);
    twin->cpu.set_repetitive(20, 10.0f, 10.0f);
    twin->build();
    const int n = 6;
    std::vector<float> expected;
    for (int k = 0; k < n; ++k) {
        const float x = x0 + 0.25f + 0.5f * float(k), y = 1.0f + 1.6f * float(k), z = 1.3f + 0.5f * float(k % 3);
        positions.insert(positions.end(), {x, y, z});
        normals.insert(normals.end(), {0.0f, 0.0f, 1.0f});
        const float path = std::min((x - x0) / -toward_sun[0], (top - z) / toward_sun[2]);
        expected.push_back(std::exp(-0.5f * lad * path));
    }
    medium_ids.assign(n, 0);
    instance_ids.assign(n, 1);
    offsets.assign(n + 1, 0);
    const float optics[6] = {}, sun[2] = {800.0f, 300.0f}, sky[2] = {20.0f, 40.0f};
    Results gpu, cpu;
    run_both(optics, sun, sky, gpu, cpu, 16, 6, toward_sun);
    for (int r = 0; r < 5; ++r) expect_same_sums(gpu.values[r], cpu.values[r], "result " + std::to_string(r));
    for (int k = 0; k < n; ++k) EXPECT_NEAR(cpu.values[4][k], expected[k], 1e-4f) << "sample " << k;
}

INSTANTIATE_TEST_SUITE_P(Placements, WallCrownTest, ::testing::Values(1.0f, 0.0f, 7.0f), [](const auto& info) {
    return info.param == 1.0f ? "InsideTheTile" : info.param == 0.0f ? "TouchingTheWallTowardTheSun"
                                                                      : "TouchingTheOtherWall";
});

TEST_F(LeafRrtTest, BlackLeavesUnderABlackSkyGetTheSameDirectSun) {
    build_medium_crown(0.0f);
    const float optics[6] = {}, sun[2] = {800.0f, 300.0f}, sky[2] = {};
    Results gpu, cpu;
    run_both(optics, sun, sky, gpu, cpu);
    // One term per value: the sun seen through the crown from the first ray.
    for (int r = 0; r < 5; ++r) EXPECT_EQ(gpu.values[r], cpu.values[r]) << "result " << r;
    float direct = 0.0f;
    for (float v : cpu.values[2]) direct += v;
    EXPECT_GT(direct, 0.0f);
}

// A ground whose spectral block lies past the end of a short table reflects its
// scalar value on both backends, as a ground without a block does (the OptiX
// program once read past the table); a block inside the table is read.
TEST_F(LeafRrtTest, GroundBlockPastTheTableFallsBackToItsScalarValue) {
    build_medium_crown(0.25f);
    on_both(*twin, [](auto& s) { s.upload_spectral_params({0.9f, 0.9f, 0.9f, 0.9f}); });
    const float optics[6] = {0.1f, 0.4f, 0.08f, 0.35f, 0.05f, 0.4f}, sun[2] = {800.0f, 300.0f}, sky[2] = {20.0f, 40.0f};
    auto run_with_ground_block_at = [&](int offset) {
        on_both(*twin, [&](auto& s) { s.materials[ground_material].spectral_offset = offset; });
        twin->build();
        std::pair<Results, Results> r;
        run_both(optics, sun, sky, r.first, r.second);
        return r;
    };
    const auto past = run_with_ground_block_at(3);  // [3, 5) of 4 values
    const auto none = run_with_ground_block_at(-1);
    const auto inside = run_with_ground_block_at(2);  // [2, 4): reflectance 0.9
    double bottom_none = 0.0, bottom_inside = 0.0;
    for (int r = 0; r < 5; ++r) {
        // The device adds with atomics in varying order: the same sums to rounding.
        expect_same_sums(past.first.values[r], none.first.values[r], "OptiX result " + std::to_string(r), 16);
        EXPECT_EQ(past.second.values[r], none.second.values[r]) << "CPU result " << r;
        expect_same_sums(past.first.values[r], past.second.values[r], "result " + std::to_string(r));
        expect_same_sums(inside.first.values[r], inside.second.values[r], "result " + std::to_string(r));
    }
    for (float v : none.second.values[1]) bottom_none += v;
    for (float v : inside.second.values[1]) bottom_inside += v;
    EXPECT_GT(bottom_inside, 1.2 * bottom_none);  // the 0.9 ground lights the leaves' undersides
}

// A slab of black leaves resting on a black ground that reaches 3 km each way:
// the ground lies on the slab's bottom face, and every ray leaving through
// that face meets it, so no light comes up to a leaf facing up. (The distances
// of the two faces come out float steps of the ground's coordinates apart.)
TEST_F(LeafRrtTest, SlabOnAKilometreWideGroundLetsNoLightUpThroughIt) {
    ground_material = material(MaterialType::diffuse, {0.0f});
    const int boundary = material(MaterialType::diffuse, {});
    const float g = 3000.0f;
    twin->place(twin->add({{{-g, -g, 0}, {g, -g, 0}, {g, g, 0}, {-g, g, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}},
                          ground_material),
                translation(0, 0, 0));
    twin->place(twin->add(unit_cube(), boundary), {100, 0, 0, -50, 0, 100, 0, -50, 0, 0, 2, 0});
    scene->set_optical_turbid_media({1.0f}, {1}, {1}, {0.1f}, {-1, 0});
    twin->cpu.set_optical_turbid_media({1.0f}, {1}, {1}, {0.1f}, {-1, 0});
    twin->build();
    for (float x : {0.0f, 3.0f, -20.0f})
        for (float z : {0.5f, 1.5f}) {
            positions.insert(positions.end(), {x, 0.7f * x - 5.0f, z});
            normals.insert(normals.end(), {0.0f, 0.0f, 1.0f});
        }
    medium_ids.assign(6, 0);
    instance_ids.assign(6, 1);
    offsets.assign(7, 0);
    const float optics[6] = {}, sun[2] = {800.0f, 300.0f}, sky[2] = {1.0f, 2.0f};
    Results gpu, cpu;
    run_both(optics, sun, sky, gpu, cpu, 2048, 4);
    for (size_t k = 0; k < cpu.values[1].size(); ++k) {
        EXPECT_EQ(gpu.values[1][k], 0.0f) << "value " << k;
        EXPECT_EQ(cpu.values[1][k], 0.0f) << "value " << k;
    }
    expect_same_sums(gpu.values[0], cpu.values[0], "top", 2048);
}

// Scenes built in none of the modes that keep the instance lookup tables: the
// runs build them from what the build placed, and they follow the instances
// the scene moves or adds later.
struct PlainSceneTest : LeafRrtTest {
    struct Faces {
        std::vector<float> top, bottom, sunlit;  // band-major
    };

    void SetUp() override {
        LeafRrtTest::SetUp();
        scene->set_populate_primitive_soa(false);
    }

    static float sun_cosine() { return kSun[2] / std::sqrt(kSun[0] * kSun[0] + kSun[1] * kSun[1] + kSun[2] * kSun[2]); }

    Faces single_band(float sun, float sky) {
        Simulator::EnergyBalanceParams p;
        p.band_type = 0;  // shortwave
        p.n_samples = 8;
        p.sun_irradiance = sun;
        p.sky_diffuse_radiance = sky;
        p.sun_dir_x = kSun[0], p.sun_dir_y = kSun[1], p.sun_dir_z = kSun[2];
        p.two_sided = true;
        const physiology::IncidentRadiation r = sim->run_energy_balance(*scene, p);
        return {r.top, r.bottom, {}};
    }

    Faces multiband(const std::vector<float>& sun, const std::vector<float>& sky) {
        Simulator::EnergyBalanceMultibandParams p;
        p.n_bands = static_cast<int>(sun.size());
        p.n_samples = 8;
        p.max_depth = 3;
        p.sun_dir_x = kSun[0], p.sun_dir_y = kSun[1], p.sun_dir_z = kSun[2];
        p.two_sided = true;
        p.sun_irradiance = sun.data();
        p.sky_diffuse_radiance = sky.data();
        Faces f;
        sim->run_energy_balance_multiband(*scene, p, f.top, f.bottom, f.sunlit);
        return f;
    }
};

// A lone plane: every primitive gets E cos(theta_s) + pi L on top and pi L
// below, in every band, and is wholly sunlit.
TEST_F(PlainSceneTest, EnergyRunsGiveTheOpenSkyAndTheSun) {
    const float pi = 3.14159265f;
    leaf_material = material(MaterialType::leaf, {0.3f, 0.4f, 295.0f});
    twin->place(twin->add(mesh_of(make_ground_plane(2.0f, 2.0f, 1.0f)), leaf_material), translation(0, 0, 1.0f));
    twin->build();
    const size_t P = primitives();
    const struct {
        const char* run;
        std::vector<float> sun, sky;
    } cases[] = {
        {"single band", {800.0f}, {10.0f}},
        {"multiband", {900.0f, 500.0f, 100.0f}, {20.0f, 10.0f, 5.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run);
        const Faces f = c.sun.size() == 1 ? single_band(c.sun[0], c.sky[0]) : multiband(c.sun, c.sky);
        ASSERT_EQ(f.top.size(), c.sun.size() * P);
        ASSERT_EQ(f.bottom.size(), c.sun.size() * P);
        for (size_t b = 0; b < c.sun.size(); ++b)
            for (size_t k = 0; k < P; ++k) {
                EXPECT_NEAR(f.top[b * P + k], c.sun[b] * sun_cosine() + pi * c.sky[b], 1e-5f * c.sun[b]) << b << " " << k;
                EXPECT_NEAR(f.bottom[b * P + k], pi * c.sky[b], 1e-5f * c.sun[b]) << b << " " << k;
            }
        for (float lit : f.sunlit) EXPECT_NEAR(lit, 1.0f, 1e-5f);
    }
}

// Inside a crown where the ground, the crown's leaves and the sky all emit as
// one black body of radiance B (grey emitters of emissivity e sending e B),
// each face of a leaf receives pi B.
TEST_F(PlainSceneTest, ThermalTurbidLeafRunClosesInAnIsothermalScene) {
    build_medium_crown(0.25f);
    const float e = 0.9f, B = 100.0f, optics[6] = {}, sky[2] = {B, B};
    instance_emissivity.assign(2, e);
    instance_lw.assign(2, e * B);
    Results gpu, cpu;
    run_both(optics, nullptr, sky, gpu, cpu, 64, 8);
    const double pi = 3.14159265358979;
    for (int r = 0; r < 2; ++r) {
        expect_same_sums(gpu.values[r], cpu.values[r], "result " + std::to_string(r));
        double mean = 0.0;
        for (float v : gpu.values[r]) mean += v / gpu.values[r].size();
        EXPECT_NEAR(mean, pi * B, 0.08 * pi * B) << "result " << r;  // 4 sigma of 768 rays
    }
}

// The tables place each primitive with its instance's transform of the moment:
// a plane moved into the shadow of another goes dark, one added lights up.
TEST_F(PlainSceneTest, TablesFollowMovedAndAddedInstances) {
    ground_material = material(MaterialType::diffuse, {0.0f});  // black, under no sky: the direct sun alone
    twin->place(twin->add(mesh_of(make_ground_plane(5.0f, 5.0f, 2.5f)), ground_material), translation(0, 0, 0));
    const int small = twin->add(mesh_of(make_ground_plane(2.0f, 2.0f, 1.0f)), ground_material);
    twin->place(small, translation(20.0f, 0, 0));
    twin->build();
    const float lit = 800.0f * sun_cosine();
    const auto expect_tops = [&](const std::vector<float>& per_instance) {
        const Faces f = single_band(800.0f, 0.0f);
        const std::vector<uint32_t> counts = scene->instance_triangle_counts();
        ASSERT_EQ(counts.size(), per_instance.size());
        size_t k = 0;
        for (size_t i = 0; i < counts.size(); ++i)
            for (uint32_t t = 0; t < counts[i]; ++t, ++k) EXPECT_NEAR(f.top[k], per_instance[i], 1e-3f) << i << " " << t;
        EXPECT_EQ(f.top.size(), k);
    };
    expect_tops({lit, lit});
    const Transform under = translation(0, 0, -1.0f);  // beneath the large plane, in its shadow
    scene->update_instance_transform(1, under.data());
    scene->refit_ias();
    expect_tops({lit, 0.0f});
    const Transform away = translation(-20.0f, 0, 0);
    scene->add_instance(small, away.data());
    scene->build();
    expect_tops({lit, 0.0f, lit});
}

// The coupled processes on both backends: the same transports in every
// iteration, so the same temperatures up to the float sums.
struct CoupledProcessTest : EnergyProgramsTest {
    std::vector<uint8_t> active;
    std::vector<float> t0, emissivity, sides, kh, ke, ground, albedo;

    backend::EnergyBalanceProcessRequestView energy_request() {
        const size_t n = primitives();
        active.assign(n, 1);
        t0.assign(n, 295.0f), emissivity.assign(n, 0.96f), sides.assign(n, 2.0f), kh.assign(n, 20.0f);
        ke.assign(n, 0.05f), ground.assign(n, 0.0f), albedo.assign(n, 0.3f);
        for (size_t k = 0; k < n; ++k) albedo[k] = 0.1f + 0.05f * float(k % 5);
        backend::EnergyBalanceProcessRequestView v;
        v.n_elements = static_cast<int32_t>(n);
        v.active = {active.data(), n};
        v.initial_temperature = {t0.data(), n};
        v.emissivity = {emissivity.data(), n};
        v.sidedness = {sides.data(), n};
        v.sensible_derivative = {kh.data(), n};
        v.latent_coefficient = {ke.data(), n};
        v.ground_heat = {ground.data(), n};
        v.sw_albedo = {albedo.data(), n};
        v.air_temperature = 293.0f;
        v.vapor_pressure = 1200.0f;
        v.sky_lw_radiance = 300.0f;
        v.sw_direct = 800.0f;
        v.sw_diffuse_radiance = 30.0f;
        v.sun_dir_x = kSun[0], v.sun_dir_y = kSun[1], v.sun_dir_z = kSun[2];
        v.n_samples = 16;
        v.max_iterations = 12;
        v.convergence_tolerance = 1e-3f;
        v.damping = 0.7f;
        v.newton_max_iterations = 30;
        v.newton_tolerance = 1e-4f;
        return v;
    }
};

void expect_same_temperatures(const std::vector<float>& gpu, const std::vector<float>& cpu) {
    ASSERT_EQ(gpu.size(), cpu.size());
    float spread = 0.0f;
    for (size_t k = 0; k < cpu.size(); ++k) {
        EXPECT_NEAR(gpu[k], cpu[k], 0.01f) << "element " << k;
        spread = std::max(spread, std::fabs(cpu[k] - cpu[0]));
    }
    EXPECT_GT(spread, 0.5f);  // the scene's elements do not all reach one temperature
}

TEST_F(CoupledProcessTest, EnergyBalanceProcessReachesTheCpuTemperatures) {
    build_crown();
    const backend::EnergyBalanceProcessRequestView v = energy_request();
    const backend::EnergyBalanceProcessResult gpu = sim->execute_energy_balance_process(*scene, v);
    const backend::EnergyBalanceProcessResult cpu = twin->cpu.execute_energy_balance_process(v);
    expect_same_temperatures(gpu.temperature, cpu.temperature);
    expect_same_sums(gpu.absorbed_shortwave, cpu.absorbed_shortwave, "absorbed shortwave");
    expect_same_sums(gpu.absorbed_longwave, cpu.absorbed_longwave, "absorbed longwave");
    EXPECT_EQ(gpu.converged, cpu.converged);
}

TEST_F(CoupledProcessTest, DynamicPhotosynthesisReachesTheCpuTemperatures) {
    build_two_planes();
    const size_t n = primitives();
    std::vector<uint8_t> on(n, 1);
    std::vector<float> apar(n), sw(n), t(n, 298.0f), e(n, 0.97f), two(n, 2.0f), width(n, 0.05f), one(n, 1.0f),
        vcmax(n, 60.0f), jmax(n, 120.0f), rd(n, 1.0f), slope(n, 9.0f), intercept(n, 0.01f), qy(n, 0.5f);
    for (size_t k = 0; k < n; ++k) apar[k] = 300.0f + 50.0f * float(k % 9), sw[k] = 150.0f + 30.0f * float(k % 9);
    const auto span = [n](const std::vector<float>& x) { return backend::FloatSpan{x.data(), n}; };
    backend::DynamicPhotosynthesisProcessRequestView v;
    v.n_elements = static_cast<int32_t>(n);
    v.active = {on.data(), n}, v.fluorescent = {on.data(), n};
    v.apar = span(apar), v.absorbed_shortwave = span(sw), v.initial_temperature = span(t);
    v.emissivity = span(e), v.sidedness = span(two), v.leaf_width = span(width), v.stomata_sides = span(one);
    v.vcmax25 = span(vcmax), v.jmax25 = span(jmax), v.rd25 = span(rd), v.ball_berry_slope = span(slope);
    v.ball_berry_intercept = span(intercept), v.quantum_yield = span(qy);
    v.co2 = 400.0f, v.relative_humidity = 0.6f, v.air_temperature = 296.0f, v.vapor_pressure = 1500.0f;
    v.pressure = 101.325f, v.wind = 1.5f, v.sky_lw_radiance = 320.0f, v.n_samples = 16;
    v.max_iterations = 12, v.convergence_tolerance = 1e-3f, v.damping = 0.8f;
    v.physiology_max_iterations = 40, v.physiology_tolerance = 1e-3f;
    const backend::DynamicPhotosynthesisProcessResult gpu = sim->execute_photosynthesis_process_dynamic(*scene, v);
    const backend::DynamicPhotosynthesisProcessResult cpu = twin->cpu.execute_photosynthesis_process_dynamic(v);
    expect_same_temperatures(gpu.temperature, cpu.temperature);
    expect_same_sums(gpu.an, cpu.an, "net assimilation");
    EXPECT_EQ(gpu.iterations, cpu.iterations);
}

}  // namespace
