// The flux and forward photon programs on the host emulation of the device
// API, run through the Simulator's real run code, against analytic answers and
// against the CPU renderers on scenes built once for both backends: energy
// closure, Beer's law through two kinds of vegetation volume, the BRF seen
// through a volume's gaps, and every tally of a canopy scene.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "embree/flux_renderer.hpp"
#include "embree/forward_renderer.hpp"
#include "optix_emulation/emulation_fixture.hpp"
#include "optix_emulation/emulator.hpp"
#include "optix_simulator_fixture.hpp"

using namespace qaro;
using namespace qaro::optix;

namespace {

constexpr float kTile = 10.0f;
constexpr int kBands = 2;

using Bands = std::vector<float>;  // one value per band

// A vegetation volume: a box of leaves of one leaf-angle type and optics.
struct Volume {
    float3 lo, hi;
    float density = 1.0f;
    int angle_type = 0;
    Bands reflectance{0.0f, 0.0f}, transmittance{0.0f, 0.0f};
};

// A periodic tile (10 x 10 unless told): a Lambertian ground (instance 0),
// opaque trunk boxes, vegetation volumes, a sun and optionally a uniform sky.
struct PhotonScene {
    float tile = kTile;
    int repetitions = 20;
    Bands ground{0.0f, 0.0f};
    float3 sun{0.0f, 0.0f, 1.0f};
    Bands sun_irradiance{1.0f, 0.5f};
    Bands sky;  // empty: no sky
    std::vector<std::pair<float3, float3>> trunks;
    Bands trunk_reflectance{0.2f, 0.3f};
    std::vector<Volume> volumes;
};

MeshData box(float3 lo, float3 hi) {
    MeshData m = unit_cube();
    for (float3& v : m.vertices) v = {lo.x + v.x * (hi.x - lo.x), lo.y + v.y * (hi.y - lo.y), lo.z + v.z * (hi.z - lo.z)};
    return m;
}

MeshData ground_quad(float t) { return {{{0, 0, 0}, {t, 0, 0}, {t, t, 0}, {0, t, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}}; }

// Everything but the geometry, the same on either scene manager.
template <typename Scene>
void describe_optics(Scene& s, const PhotonScene& d) {
    std::vector<float> table;
    auto block = [&](std::initializer_list<Bands> values) {
        const int offset = static_cast<int>(table.size());
        for (const Bands& v : values) table.insert(table.end(), v.begin(), v.end());
        return offset;
    };
    s.set_num_bands(kBands);
    const int ground = block({d.ground});
    const int sun = block({d.sun_irradiance});
    const int sky = d.sky.empty() ? -1 : block({d.sky});
    const int trunk = block({d.trunk_reflectance});
    std::vector<int> leaf_offsets;
    for (const Volume& v : d.volumes) leaf_offsets.push_back(block({v.reflectance, v.reflectance, v.transmittance}));
    s.upload_spectral_params(table);
    s.add_material(MaterialType::diffuse, ground);
    s.add_material(MaterialType::diffuse, trunk);
    std::vector<float> density;
    std::vector<int> types, medium_of_material = {-1, -1};
    for (size_t k = 0; k < d.volumes.size(); ++k) {
        const Volume& v = d.volumes[k];
        const int m = static_cast<int>(s.add_material(MaterialType::leaf, leaf_offsets[k]));
        s.materials[m].params[0] = 0.5f * (v.reflectance[0] + v.reflectance[1]);
        s.materials[m].params[1] = 0.5f * (v.transmittance[0] + v.transmittance[1]);
        density.push_back(v.density);
        types.push_back(v.angle_type);
        medium_of_material.push_back(static_cast<int>(k));
    }
    if (!d.volumes.empty())
        s.set_optical_turbid_media(density, types, std::vector<int>(d.volumes.size(), 1),
                                   std::vector<float>(d.volumes.size(), 0.0f), medium_of_material);
    s.set_emitter(EmitterType::sun, normalize(d.sun), sun);
    if (sky >= 0) s.set_sky(sky);
    s.set_repetitive(d.repetitions, d.tile, d.tile);
    float top = 0.0f;
    for (const auto& t : d.trunks) top = std::fmax(top, t.second.z);
    for (const Volume& v : d.volumes) top = std::fmax(top, v.hi.z);
    s.set_measurement_plane(top);
    SensorData sensor{};
    sensor.width = sensor.height = 4;
    sensor.ortho_w = sensor.ortho_h = d.tile;
    s.set_sensor(sensor);
}

void build(TwinScene& twin, const PhotonScene& d) {
    describe_optics(twin.gpu, d);
    describe_optics(twin.cpu, d);
    twin.place(twin.add(ground_quad(d.tile), 0), translation(0, 0, 0));
    for (const auto& t : d.trunks) twin.place(twin.add(box(t.first, t.second), 1), translation(0, 0, 0));
    for (size_t k = 0; k < d.volumes.size(); ++k)
        twin.place(twin.add(box(d.volumes[k].lo, d.volumes[k].hi), static_cast<int>(2 + k)), translation(0, 0, 0));
    twin.build();
}

double sum(const std::vector<float>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// The energy the sun brings to the tile in band b (irradiance on a horizontal
// plane times the tile area).
double sun_energy(const PhotonScene& d, int b) { return d.sun_irradiance[b] * normalize(d.sun).z * d.tile * d.tile; }

// A canopy: a leafy crown, a trunk and a stem across the tile wall at x = 10
// (met through its periodic image) over a reflecting ground under sun and sky.
PhotonScene canopy() {
    PhotonScene d;
    d.ground = {0.12f, 0.25f};
    d.sun = {0.3f, 0.2f, 1.0f};
    d.sky = {0.05f, 0.02f};
    d.trunks = {{{4.5f, 4.5f, 0.0f}, {5.5f, 5.5f, 3.0f}}, {{9.4f, 2.0f, 0.5f}, {10.6f, 3.0f, 4.0f}}};
    d.volumes = {{{1.0f, 1.0f, 3.0f}, {9.0f, 9.0f, 6.0f}, 0.6f, 0, {0.05f, 0.47f}, {0.03f, 0.45f}}};
    return d;
}

struct PhotonProgramsTest : SimulatorTest {
    std::unique_ptr<TwinScene> twin;
    std::unique_ptr<emulation::Emulator> emulator;

    void SetUp() override {
        SimulatorTest::SetUp();
        scene->set_populate_primitive_soa(true);
        twin = std::make_unique<TwinScene>(*scene);
        emulator = std::make_unique<emulation::Emulator>(emulation::project_programs(), 3);
    }
    void TearDown() override {
        emulator.reset();
        twin.reset();
        SimulatorTest::TearDown();
    }

    // An empty scene pair in place of the built one.
    void fresh_scene() {
        twin.reset();
        scene = std::make_unique<SceneManager>(*context);
        scene->set_populate_primitive_soa(true);
        twin = std::make_unique<TwinScene>(*scene);
    }

    backend::FluxResult gpu_flux(int64_t photons, float prob_sun, int max_bounces, int rr_depth) {
        Simulator::FluxParams p;
        p.nx = 3, p.ny = 2, p.num_photons = photons, p.prob_sun = prob_sun, p.max_bounces = max_bounces;
        p.max_depth = 50, p.rr_depth = rr_depth, p.decompose = true;
        return sim->simulate_flux(*scene, p);
    }

    backend::FluxResult cpu_flux(int64_t photons, float prob_sun, int max_bounces, int rr_depth) {
        return embree::render_flux(twin->cpu, 3, 2, photons, kBands, prob_sun, max_bounces, 50, rr_depth, 2, {}, true);
    }

    backend::ForwardRadiationResult gpu_forward(const Simulator::ForwardParams& p) {
        return sim->simulate_forward(*scene, p);
    }

    backend::ForwardRadiationResult cpu_forward(const Simulator::ForwardParams& p) {
        return embree::render_forward(twin->cpu, p.nx, p.ny, p.layer_heights, p.num_photons, kBands, p.per_leaf,
                                      p.prob_sun, p.brf_directions.empty() ? nullptr : p.brf_directions.data(),
                                      p.num_brf_dirs, p.max_depth, 3, 2, {}, p.terrain_instance_id);
    }
};

Simulator::ForwardParams forward_params(int64_t photons) {
    Simulator::ForwardParams p;
    p.nx = 2, p.ny = 2;
    p.layer_heights = {-1.0f, 0.5f, 4.0f, 7.0f};
    p.num_photons = photons;
    p.max_depth = 50;
    p.track_incident = true;
    return p;
}

// Tallies of two runs on the same photons: each photon draws the same numbers
// on both backends, so they agree far inside the statistical error; what
// remains is the device's single-precision weights, which can turn a rare
// roulette decision. `unit` is the energy one photon carries at birth.
void expect_same_tally(const std::vector<float>& gpu, const std::vector<float>& cpu, double unit,
                       const std::string& what) {
    ASSERT_EQ(gpu.size(), cpu.size()) << what;
    ASSERT_GT(sum(cpu), 0.0) << what;
    for (size_t i = 0; i < cpu.size(); ++i) {
        // Three Poisson errors of the element, counting at least one photon.
        const double tolerance = 3.0 * std::sqrt((std::fabs(cpu[i]) + unit) * unit);
        EXPECT_NEAR(gpu[i], cpu[i], tolerance) << what << " element " << i;
    }
}

TEST_F(PhotonProgramsTest, FluxOverGroundClosesEnergyAndReflectsRho) {
    PhotonScene d;
    d.ground = {0.3f, 0.6f};
    d.sun = {0.3f, 0.2f, 1.0f};
    build(*twin, d);
    const backend::FluxResult r = gpu_flux(20000, 1.0f, 0, 10);
    ASSERT_EQ(r.downwelling.size(), size_t(3 * 2 * kBands));
    for (int b = 0; b < kBands; ++b) {
        double down = 0.0, up = 0.0, direct = 0.0, diffuse = 0.0;
        for (int c = 0; c < 6; ++c) {
            down += r.downwelling[c * kBands + b];
            up += r.upwelling[c * kBands + b];
            direct += r.downwelling_direct[c * kBands + b];
            diffuse += r.downwelling_diffuse[c * kBands + b];
        }
        // Every photon arrives once at the ground and leaves it with rho of its energy.
        EXPECT_NEAR(down, sun_energy(d, b), 1e-3 * sun_energy(d, b)) << "band " << b;
        EXPECT_NEAR(up, d.ground[b] * down, 1e-3 * down) << "band " << b;
        EXPECT_NEAR(direct, down, 1e-6 * down);
        EXPECT_EQ(diffuse, 0.0);
    }
    const LaunchParams p = fake::launch_record(fake::pipeline_state().launches.back());
    EXPECT_EQ(emulator->traces() >= 20000u, true);
    EXPECT_EQ(p.batch_photons, 20000);
}

// A scene built without the per-primitive tables still gets a row per
// triangle: the ground absorbs 1 - rho of what arrives, half on each of its
// two triangles.
TEST_F(PhotonProgramsTest, ForwardFillsTriangleRowsOnAPlainScene) {
    scene->set_populate_primitive_soa(false);
    PhotonScene d;
    d.ground = {0.3f, 0.6f};
    d.sun = {0.3f, 0.2f, 1.0f};
    build(*twin, d);
    const int64_t photons = 20000;
    Simulator::ForwardParams p = forward_params(photons);
    p.prob_sun = 1.0f;
    p.per_leaf = true;
    const backend::ForwardRadiationResult r = gpu_forward(p);
    ASSERT_EQ(r.leaf.size(), size_t(2 * kBands));
    for (int b = 0; b < kBands; ++b) {
        const double absorbed = (1.0 - d.ground[b]) * r.incident[b];
        const double first = r.leaf[b], second = r.leaf[kBands + b];
        EXPECT_NEAR(first + second, absorbed, 1e-3 * absorbed) << "band " << b;
        EXPECT_NEAR(first, 0.5 * absorbed, 4.0 * 0.5 / std::sqrt(double(photons)) * absorbed) << "band " << b;
    }
}

TEST_F(PhotonProgramsTest, ForwardThroughMediaClosesEnergy) {
    // Dark materials: little energy lives to the roulette depth, so the sum of
    // what is absorbed and what escapes is the incident energy to well within 0.1 %.
    PhotonScene d = canopy();
    d.ground = {0.05f, 0.08f};
    d.volumes[0].reflectance = {0.03f, 0.06f};
    d.volumes[0].transmittance = {0.02f, 0.04f};
    d.trunk_reflectance = {0.05f, 0.05f};
    build(*twin, d);
    Simulator::ForwardParams p = forward_params(20000);
    p.prob_sun = 0.7f;
    p.terrain_instance_id = 0;
    const backend::ForwardRadiationResult r = gpu_forward(p);
    ASSERT_EQ(r.incident.size(), size_t(kBands));
    for (int b = 0; b < kBands; ++b) {
        double absorbed = 0.0;
        for (size_t i = b; i < r.grid.size(); i += kBands) absorbed += r.grid[i];
        const double closure = absorbed + r.terrain[b] + r.escaped[b];
        EXPECT_NEAR(closure, r.incident[b], 1e-3 * r.incident[b]) << "band " << b;
        EXPECT_GT(absorbed, 0.2 * r.incident[b]);
        EXPECT_GT(r.terrain[b], 0.05 * r.incident[b]);
    }
}

// Black leaves over a black ground under a vertical sun: each half of the tile
// holds a volume of another leaf-angle type; the ground below absorbs what
// passes, exp(-G LAI / mu) of the sun's energy.
TEST_F(PhotonProgramsTest, BeersLawThroughTwoLeafTypesOnBothBackends) {
    PhotonScene d;
    d.sun = {0.0f, 0.0f, 1.0f};
    d.volumes = {{{0.0f, 0.0f, 1.0f}, {5.0f, kTile, 3.0f}, 1.0f, 0},   // spherical: G = 1/2, LAI 2
                 {{5.0f, 0.0f, 1.0f}, {kTile, kTile, 3.0f}, 0.5f, 5}};  // uniform inclination: G(1) = 2/pi, LAI 1
    build(*twin, d);
    Simulator::ForwardParams p = forward_params(40000);
    p.nx = 2, p.ny = 1;
    p.layer_heights = {-1.0f, 0.5f, 4.0f};
    p.prob_sun = 1.0f;
    const double expected[2] = {std::exp(-0.5 * 2.0), std::exp(-2.0 / M_PI * 1.0)};
    const backend::ForwardRadiationResult gpu = gpu_forward(p), cpu = cpu_forward(p);
    for (const auto* r : {&gpu, &cpu}) {
        const std::string who = r == &gpu ? "optix" : "cpu";
        for (int half = 0; half < 2; ++half) {
            // Layer 0 holds the ground; each half of the tile gets half the sun's energy.
            const double incident = 0.5 * sun_energy(d, 0);
            const double transmitted = r->grid[half * kBands] / incident;
            const double spread = std::sqrt(expected[half] * (1 - expected[half]) / (0.5 * p.num_photons));
            EXPECT_NEAR(transmitted, expected[half], 4 * spread) << who << " half " << half;
            // Black leaves absorb the rest, in the layer above.
            EXPECT_NEAR(r->grid[(2 + half) * kBands] / incident, 1 - expected[half], 4 * spread) << who;
        }
    }
}

// Black leaves over a Lambertian soil: only the soil reflects, so the BRF is
// rho T0(sun) T0(view), T0 = exp(-G LAI / mu) with G = 1/2 for spherical leaves.
TEST_F(PhotonProgramsTest, ForwardBrfSeesTheSoilThroughBothGapFractions) {
    const float rho = 0.3f, sun_zenith = 30.0f * float(M_PI) / 180.0f;
    PhotonScene d;
    d.ground = {rho, rho};
    d.sun = {std::sin(sun_zenith), 0.0f, std::cos(sun_zenith)};
    d.volumes = {{{0.0f, 0.0f, 1.0f}, {kTile, kTile, 3.0f}, 0.4f, 0}};
    build(*twin, d);
    const float views[3] = {0.0f, -25.0f, 50.0f};
    Simulator::ForwardParams p = forward_params(40000);
    p.prob_sun = 1.0f;
    p.terrain_instance_id = 0;
    for (float zenith : views) {
        const float z = zenith * float(M_PI) / 180.0f;
        p.brf_directions.insert(p.brf_directions.end(), {std::sin(z), 0.0f, std::cos(z)});
    }
    p.num_brf_dirs = 3;
    const backend::ForwardRadiationResult gpu = gpu_forward(p), cpu = cpu_forward(p);
    const double lai = 0.4 * 2.0;
    const double sun_gap = std::exp(-0.5 * lai / std::cos(sun_zenith));
    for (int j = 0; j < 3; ++j) {
        const double mu = std::cos(views[j] * M_PI / 180.0);
        const double view_gap = std::exp(-0.5 * lai / mu);
        const double spread = rho * view_gap * std::sqrt(sun_gap * (1 - sun_gap) / p.num_photons);
        for (const auto* r : {&gpu, &cpu}) {
            const double brf = M_PI * r->brf[j * kBands] / (r->incident[0] * mu);
            EXPECT_NEAR(brf, rho * sun_gap * view_gap, 5 * spread) << (r == &gpu ? "optix" : "cpu") << " view " << j;
        }
        // Every photon that reaches the soil adds (rho / pi) cos(view) T0(view) of its energy.
        const double reached = gpu.terrain[0] / (1 - rho);
        EXPECT_NEAR(gpu.brf[j * kBands], rho / M_PI * mu * view_gap * reached, 2e-4 * gpu.brf[j * kBands]);
    }
}

TEST_F(PhotonProgramsTest, FluxEqualsTheCpuOnACanopy) {
    const PhotonScene d = canopy();
    build(*twin, d);
    const backend::FluxResult gpu = gpu_flux(20000, 0.7f, 0, 3), cpu = cpu_flux(20000, 0.7f, 0, 3);
    const double unit = sun_energy(d, 0) / 20000 / 0.7;
    expect_same_tally(gpu.downwelling, cpu.downwelling, unit, "downwelling");
    expect_same_tally(gpu.upwelling, cpu.upwelling, unit, "upwelling");
    expect_same_tally(gpu.downwelling_direct, cpu.downwelling_direct, unit, "direct");
    expect_same_tally(gpu.downwelling_diffuse, cpu.downwelling_diffuse, unit, "diffuse");
}

TEST_F(PhotonProgramsTest, ForwardEqualsTheCpuOnACanopy) {
    const PhotonScene d = canopy();
    build(*twin, d);
    Simulator::ForwardParams p = forward_params(20000);
    p.prob_sun = 0.7f;
    p.per_leaf = true;
    p.terrain_instance_id = 0;
    // Views as given: the runs through media take them at unit length.
    p.brf_directions = {0.0f, 0.0f, 1.0f, 1.0f, 0.2f, 1.7f, -0.4f, 0.0f, 0.9f};
    p.num_brf_dirs = 3;
    const backend::ForwardRadiationResult gpu = gpu_forward(p), cpu = cpu_forward(p);
    const double unit = sun_energy(d, 0) / 20000 / 0.7;
    expect_same_tally(gpu.grid, cpu.grid, unit, "grid");
    expect_same_tally(gpu.terrain, cpu.terrain, unit, "terrain");
    expect_same_tally(gpu.escaped, cpu.escaped, unit, "escaped");
    expect_same_tally(gpu.incident, cpu.incident, unit, "incident");
    expect_same_tally(gpu.albedo, cpu.albedo, unit, "albedo");
    expect_same_tally(gpu.brf, cpu.brf, unit, "brf");
    // The device keeps the triangles' rows; the CPU appends the volumes' rows.
    ASSERT_GE(cpu.leaf.size(), gpu.leaf.size());
    expect_same_tally(gpu.leaf, std::vector<float>(cpu.leaf.begin(), cpu.leaf.begin() + gpu.leaf.size()), unit,
                      "leaf");
}

// A box of leaves 1.2 m wide and 0.6 m deep standing on a ground of
// reflectance 0.5 in a 3 m tile, sun at 35 degrees, with every length times s
// (s = 1e-3: in kilometres) and the leaf area density over s.
PhotonScene box_canopy(float s) {
    PhotonScene d;
    d.tile = 3.0f * s;
    d.ground = {0.5f, 0.5f};
    d.sun = {std::sin(35.0f * float(M_PI) / 180.0f), 0.0f, std::cos(35.0f * float(M_PI) / 180.0f)};
    d.volumes = {{{0.9f * s, 0.9f * s, 0.0f}, {2.1f * s, 2.1f * s, 0.6f * s}, 2.0f / s, 0, {0.45f, 0.45f},
                  {0.4f, 0.4f}}};
    return d;
}

// In kilometres the canopy is the canopy in metres: the photons start a
// hundredth of the tile above it (a fixed 0.1 units once spent every wall
// crossing of a 3 m tile in kilometres before they reached it) and what
// escapes leaves upward.
TEST_F(PhotonProgramsTest, ForwardAndFluxGiveTheSameSharesInMetresAndKilometres) {
    const int64_t photons = 20000;
    Simulator::ForwardParams p = forward_params(photons);
    p.prob_sun = 1.0f;
    p.terrain_instance_id = 0;
    p.brf_directions = {0.0f, 0.0f, 1.0f};
    p.num_brf_dirs = 1;
    std::vector<double> metres;
    for (float s : {1.0f, 1e-3f}) {
        if (!metres.empty()) fresh_scene();
        build(*twin, box_canopy(s));
        p.layer_heights = {-1.0f * s, 0.3f * s, 2.0f * s};
        const backend::ForwardRadiationResult r = gpu_forward(p);
        const double incident = r.incident[0];
        ASSERT_NEAR(incident, sun_energy(box_canopy(s), 0), 1e-4 * incident);
        EXPECT_LE(r.escaped[0] - r.albedo[0], 1e-5 * incident) << "unit " << s;
        double absorbed = 0.0, down = 0.0, up = 0.0;
        for (size_t i = 0; i < r.grid.size(); i += kBands) absorbed += r.grid[i];
        const backend::FluxResult f = gpu_flux(photons, 1.0f, 0, 3);
        for (size_t i = 0; i < f.downwelling.size(); i += kBands) down += f.downwelling[i], up += f.upwelling[i];
        const std::vector<double> shares = {r.terrain[0] / incident, r.escaped[0] / incident, absorbed / incident,
                                            down / incident, up / incident};
        EXPECT_GT(shares[0], 0.3) << "unit " << s;
        EXPECT_GT(shares[2], 0.02) << "unit " << s;
        if (metres.empty()) {
            metres = shares;
            continue;
        }
        for (size_t k = 0; k < shares.size(); ++k) {  // three binomial errors (an arrival count may pass 1)
            const double spread = std::sqrt(2.0 * metres[k] * std::fabs(1 - metres[k]) / photons);
            EXPECT_NEAR(shares[k], metres[k], 3.0 * spread) << "share " << k;
        }
    }
}

// A view ray leaves the canopy's heights after a wall or two; wrapping on
// through the rest of a large repetition count once ran into the media walk's
// step limit, and the view counted as blocked.
TEST_F(PhotonProgramsTest, ForwardBrfThroughMediaDoesNotDependOnALargeRepetitionCount) {
    Simulator::ForwardParams p = forward_params(20000);
    p.prob_sun = 1.0f;
    p.brf_directions = {0.5f, 0.0f, 0.8660254f};
    p.num_brf_dirs = 1;
    std::vector<double> brf;
    for (int repetitions : {20, 200}) {
        if (!brf.empty()) fresh_scene();
        PhotonScene d = box_canopy(1.0f);
        d.repetitions = repetitions;
        build(*twin, d);
        const backend::ForwardRadiationResult r = gpu_forward(p);
        brf.push_back(M_PI * r.brf[0] / (r.incident[0] * 0.8660254));
    }
    EXPECT_GT(brf[0], 0.2);
    EXPECT_NEAR(brf[1], brf[0], 0.02 * brf[0]);  // the same photons; only the longest flights differ
}

}  // namespace
