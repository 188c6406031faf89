// Rates of the CPU Turbid processes: leaf-area samples per second of the
// radiation transport (a crown box with grey leaves under sun and sky) and
// elements per second of the joint thermo-physiology solve (mesh elements on a
// ground grid with a crown), each on one core and on all cores.
//
// Run: build/.../bench/turbid_process_rates [--samples 20000] [--grid 96] [--repeats 3]
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/cpp/media_scene_fixture.hpp"
#include "../tests/cpp/turbid_fixtures.hpp"
#include "embree/joint_thermo_physiology.hpp"
#include "embree/turbid_processes.hpp"

using namespace qaro;
using namespace qaro::backend;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Restricts the process to the first `cores` CPUs it may run on (0: all).
void use_cores(const cpu_set_t& all, int cores) {
    // The mask is rebuilt from `all` on each call, not from the current affinity, so a call with
    // more cores can widen what an earlier call narrowed. CPUs outside `all` are skipped: with
    // `cores` 2 and CPUs 1, 3 and 5 allowed, the result is 1 and 3.
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &all)) continue;
        if (cores > 0 && taken == cores) break;
        CPU_SET(c, &set);
        ++taken;
    }
    // Pid 0 names the calling thread; threads it creates later inherit the mask, so this has to
    // run before the measured work starts its own.
    sched_setaffinity(0, sizeof(set), &set);
}

// A ground grid of 2 g^2 triangles (instance 0) under a 4 x 4 x 2 crown box (instance 1).
void build_scene(embree::EmbreeSceneManager& s, int grid) {
    test::add_media_materials(s, {{1.0f}, {0}, {1}, 0.1f, 0.3f, 0.2f});
    std::vector<float3> v;
    std::vector<int3> t;
    // Vertices are stored row by row with x running fastest, (grid + 1) per row, spanning 0 to 4
    // in x and y. The index arithmetic below depends on this order.
    for (int y = 0; y <= grid; ++y)
        for (int x = 0; x <= grid; ++x) v.push_back({4.0f * x / grid, 4.0f * y / grid, 0.0f});
    for (int y = 0; y < grid; ++y) {
        for (int x = 0; x < grid; ++x) {
            // `a` is the cell's corner of lowest x and y. For grid 96, x 1 and y 2 it is 2 * 97 +
            // 1 = 195, giving triangles (195, 196, 293) and (195, 293, 292), both counterclockwise
            // seen from above.
            const int a = y * (grid + 1) + x;
            t.push_back({a, a + 1, a + grid + 2});
            t.push_back({a, a + grid + 2, a + grid + 1});
        }
    }
    // The ground has to be added before the box: `joint_request` refers to the crown as instance
    // 1.
    s.add_instance(s.add_mesh(v, {}, t, 0), 0.0f, 0.0f, 0.0f, 1.0f);
    s.add_instance(test::add_box_mesh(s, {0.0f, 0.0f, 1.0f}, {4.0f, 4.0f, 3.0f}, 1), 0.0f, 0.0f, 0.0f, 1.0f);
    s.build();
}

// Adds a fixture domain to the storage, then replaces its sample pool in place with `samples`
// random ones drawn inside the crown box of `build_scene`. The position ranges repeat that box's
// extents, so the two must change together.
uint64_t add_crown(TurbidDomainStorage& domains, size_t samples) {
    const uint64_t id = turbid_fixtures::add_resident(domains, turbid_fixtures::tetra_domain(1), 1);
    TurbidDomainStorage::Resident& r = domains.resident(id);
    TurbidSamplingDebugResult& pool = r.sample_pool;
    // Copied by value because the clear below destroys the original; it supplies the fields that
    // the loop does not set.
    const turbid::TurbidLeafAreaSample model = pool.samples[0];
    pool.samples.clear();
    uint64_t state = 99;
    const auto uniform = [&state] {
        // A linear congruential step modulo 2^64. Bits 40 to 63 give a 24-bit integer, which a
        // float holds exactly, so the result lies in [0, 1). The fixed seed makes each run draw
        // the same samples.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<float>((state >> 40) & 0xFFFFFF) / 16777216.0f;
    };
    for (size_t i = 0; i < samples; ++i) {
        turbid::TurbidLeafAreaSample s = model;
        s.sample_id = model.sample_id + i;
        s.position[0] = 4.0f * uniform(), s.position[1] = 4.0f * uniform(), s.position[2] = 1.0f + 2.0f * uniform();
        // A uniform z together with a uniform azimuth spreads the normals evenly over the whole
        // sphere, and `rho` makes them unit length.
        const float z = 2.0f * uniform() - 1.0f, phi = 6.2831853f * uniform(), rho = std::sqrt(1.0f - z * z);
        s.normal[0] = rho * std::cos(phi), s.normal[1] = rho * std::sin(phi), s.normal[2] = z;
        // The weights add up to 32 whatever the sample count; 20000 samples get 0.0016 each.
        s.weight = 32.0f / static_cast<float>(samples);
        pool.samples.push_back(s);
    }
    // A single owner holds the whole range from 0 to `samples`, so the offsets must follow the
    // pool's new size.
    pool.owner_offsets = {0, samples};
    pool.config.sample_budget = static_cast<uint32_t>(samples);
    apply_turbid_property_ids(r.domain.components.data(), r.domain.components.data() + r.domain.components.size(),
                              pool);
    return id;
}

OwnedTurbidRadiationRequest radiation_request(int bands, uint32_t rays) {
    OwnedTurbidRadiationRequest r;
    r.workflow_revision = 1;
    for (int b = 0; b < bands; ++b) {
        r.wavelengths_storage.push_back(450.0f + 100.0f * b);
        r.band_widths_storage.push_back(100.0f);
        r.direct_irradiance_storage.push_back(1.0f);
        r.sky_radiance_storage.push_back(0.1f);
        r.reflectance_storage.push_back(0.1f);
        r.back_reflectance_storage.push_back(0.1f);
        r.transmittance_storage.push_back(0.05f);
    }
    r.owners_storage = {{100, 1, 500, 0, 1}};
    // Unit length, since 0.25 + 0.75 = 1: the direction is 30 degrees from vertical.
    r.sun_direction[0] = 0.5f, r.sun_direction[2] = std::sqrt(0.75f);
    r.rays_per_sample = rays;
    r.max_depth = 5;
    // Comes after the last push_back, since a growing vector can move its storage.
    r.bind_views();
    return r;
}

// One dynamic coefficient-balance element per ground triangle plus the crown owner.
OwnedJointThermoPhysiologyRequest joint_request(uint32_t primitives, uint64_t domain_id, int iterations) {
    OwnedJointThermoPhysiologyRequest r;
    const size_t n = primitives + 1;
    r.element_list.resize(n);
    for (size_t i = 0; i < n; ++i) {
        physiology::JointElementDescriptor& e = r.element_list[i];
        e.stable_id = i + 1, e.mode = 1, e.dynamic = 1, e.area = 1.0f, e.local_index = static_cast<uint32_t>(i);
    }
    // The last element stands for the crown owner, so its index restarts at 0 instead of
    // continuing the count of the primitives.
    r.element_list.back().representation = 1;
    r.element_list.back().local_index = 0;
    r.domain_ids.assign(n, domain_id);
    r.owner_ids.assign(n, 0);
    r.transport_medium_ids.assign(n, 0);
    r.transport_instance_ids.assign(n, 1);
    // Sizes each listed float array to n zeros through its member pointer. It must stay ahead of
    // the assignments below, which it could otherwise reset to zero.
    for (const auto& f : joint_float_arrays()) (r.*f.member).assign(n, 0.0f);
    r.initial_temperature = r.initial_temperature_sunlit = r.initial_temperature_shaded = std::vector<float>(n, 295.0f);
    r.sunlit_fraction.assign(n, 0.5f);
    r.emissivity.assign(n, 0.95f);
    r.sidedness.assign(n, 1.0f);
    r.sensible_derivative.assign(n, 10.0f);
    r.absorbed_shortwave_sunlit.assign(n, 400.0f);
    r.absorbed_shortwave_shaded.assign(n, 100.0f);
    r.leaf_width.assign(n, 0.05f);
    r.stomata_sides.assign(n, 1.0f);
    // A fixed number of iterations: the tolerances cannot be met.
    r.max_iterations = iterations;
    r.convergence_tolerance = r.energy_tolerance = r.physiology_tolerance = 1e-30f;
    r.damping = 0.8f;
    r.rays_per_element = 4;
    r.max_depth = 3;
    r.bind_elements();
    return r;
}

// Returns the integer after the first occurrence of `name`. The loop stops one short of the end so
// that `argv[i + 1]` exists; a name given last, without a value, yields the fallback.
int argument(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t samples = static_cast<size_t>(argument(argc, argv, "--samples", 20000));
    const int grid = argument(argc, argv, "--grid", 96);
    const int iterations = 3;
    const int repeats = argument(argc, argv, "--repeats", 3);
    cpu_set_t all;
    // Read before `use_cores` narrows anything, so that the second pass can return to the full
    // set.
    sched_getaffinity(0, sizeof(all), &all);
    const int cores = CPU_COUNT(&all);

    embree::EmbreeSceneManager scene;
    build_scene(scene, grid);
    const uint64_t id = add_crown(scene.turbid_domains, samples);
    const TurbidDomainStorage::Resident& resident = scene.turbid_domains.resident(id);
    const OwnedTurbidRadiationRequest radiation = radiation_request(4, 8);
    // `iterations` also scales the printed joint rate, so the request and the rate must use the
    // same value.
    const OwnedJointThermoPhysiologyRequest joint = joint_request(scene.n_primitives(), id, iterations);

    std::printf("%zu leaf samples (4 bands, 8 rays), %zu joint elements (%d iterations); best of %d\n", samples,
                joint.element_list.size(), iterations, repeats);
    std::printf("%-6s %24s %28s\n", "cores", "radiation samples/s", "joint element-iterations/s");
    for (int c : {1, cores}) {
        use_cores(all, c);
        // Each process keeps its shortest time over the repeats, the one least disturbed by other
        // load; the large start value gives way to the first measurement.
        double radiation_best = 1e30, joint_best = 1e30;
        for (int k = 0; k < repeats; ++k) {
            auto start = std::chrono::steady_clock::now();
            embree::execute_turbid_radiation_field(scene, resident, radiation);
            radiation_best = std::min(radiation_best, seconds_since(start));
            start = std::chrono::steady_clock::now();
            embree::stage_joint_thermo_physiology(scene, joint);
            joint_best = std::min(joint_best, seconds_since(start));
        }
        std::printf("%-6d %24.0f %28.0f\n", c, static_cast<double>(samples) / radiation_best,
                    static_cast<double>(joint.element_list.size()) * iterations / joint_best);
    }
    return 0;
}
