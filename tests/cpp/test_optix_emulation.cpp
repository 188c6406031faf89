// The host emulation of the OptiX device API, where it could lie: which
// program a trace calls (the miss program of the requested index, the hit
// record of the nearest hit's mesh and ray type), payload values both ways,
// the hit queries (instance id against record index), the ray flags the
// tracer uses (culling by facing included), and every launch index running
// exactly once whatever the grid and the worker count.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "optix_emulation/device_api_host.hpp"
#include "optix_emulation/emulation_fixture.hpp"
#include "optix_emulation/emulator.hpp"

using namespace qaro;
using namespace qaro::optix;

namespace {

// --- trace probes: one ray per launch index, the payload values it came back with ---

struct ProbeRay {
    float3 origin, direction;
    float tmax;
    uint32_t flags, sbt_offset, miss_index;
};

struct ProbeParams {
    uint64_t handle;
    const ProbeRay* rays;
    std::array<uint32_t, 2>* payload;
};

ProbeParams probe;

void raygen_probe() {
    const uint3 i = optixGetLaunchIndex();
    const ProbeRay& r = probe.rays[i.x];
    unsigned int p0 = 7, p1 = 9;
    optixTrace(probe.handle, r.origin, r.direction, 0.0f, r.tmax, 0.0f, 255u, r.flags, r.sbt_offset, 2u,
               r.miss_index, p0, p1);
    probe.payload[i.x][0] = p0;
    probe.payload[i.x][1] = p1;
}

// The miss programs see the values the ray left with and the ray's tmax.
void miss_probe(unsigned int marker) {
    optixSetPayload_0(marker + optixGetPayload_0() + optixGetPayload_1());
    optixSetPayload_1(__float_as_uint(optixGetRayTmax()));
}
void miss_probe_0() { miss_probe(0xA000); }
void miss_probe_1() { miss_probe(0xB000); }

// Instance, the hit record's material, the side met; the hit distance.
void hit_probe() {
    const auto& mesh = *reinterpret_cast<const HitGroupData*>(optixGetSbtDataPointer());
    optixSetPayload_0(1000 * optixGetInstanceId() + 10 * mesh.material_id + (optixIsFrontFaceHit() ? 1 : 0));
    optixSetPayload_1(__float_as_uint(optixGetRayTmax()));
}
void hit_probe_shadow() { optixSetPayload_0(0xC000 + optixGetPrimitiveIndex()); }

emulation::ProgramTable probe_programs() {
    emulation::ProgramTable t;
    t.entries = {{"__raygen__probe", &raygen_probe},     {"__miss__probe0", &miss_probe_0},
                 {"__miss__probe1", &miss_probe_1},      {"__closesthit__probe", &hit_probe},
                 {"__closesthit__probe_shadow", &hit_probe_shadow}};
    t.params = &probe;
    t.params_bytes = sizeof probe;
    return t;
}

struct EmulationTest : OptixSceneTest {
    void SetUp() override {
        OptixSceneTest::SetUp();
        fake::reset_pipelines();
    }
    void TearDown() override {
        EXPECT_EQ(fake::pipeline_state().live_objects(), 0u);
        OptixSceneTest::TearDown();
    }

    // Two parallel unit triangles facing +z over [0, 1]^2: mesh 1 (material 4)
    // at z = 2 is instance 0, mesh 0 (material 3) at z = 1 is instance 1.
    void build_two_layers() {
        add(unit_triangle(), 3);
        add(unit_triangle(), 4);
        scene->add_instance(1, 0.0f, 0.0f, 2.0f, 1.0f);
        scene->add_instance(0, 0.0f, 0.0f, 1.0f, 1.0f);
        scene->build();
    }
};

constexpr uint32_t kDisableClosestHit = OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT;
constexpr uint32_t kCullBack = OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES;
constexpr uint32_t kCullFront = OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES;
constexpr float kUntouched = -1.0f;

TEST_F(EmulationTest, TracesCallTheProgramsOptixWouldAndCarryPayloadsBothWays) {
    build_two_layers();
    const float3 up{0, 0, 1}, down{0, 0, -1};
    struct Case {
        const char* what;
        ProbeRay ray;
        uint32_t p0;
        float p1;  // a distance in float bits, or kUntouched: the value 9 passed in
    };
    const float untouched = kUntouched;
    const Case cases[] = {
        {"from below the nearer layer wins", {{0.25f, 0.25f, 0}, up, 1e30f, 0, 0, 0}, 1000 + 30 + 0, 1.0f},
        {"from above the other layer wins", {{0.25f, 0.25f, 3}, down, 1e30f, 0, 0, 0}, 0 + 40 + 1, 1.0f},
        {"ray type 1 picks the shadow record", {{0.25f, 0.25f, 0}, up, 1e30f, 0, 1, 1}, 0xC000, untouched},
        {"nothing within tmax: miss 1", {{0.25f, 0.25f, 1.5f}, down, 0.4f, 0, 0, 1}, 0xB000 + 16, 0.4f},
        {"nothing in the way: miss 0", {{5, 5, 0}, up, 1e30f, 0, 0, 0}, 0xA000 + 16, 1e30f},
        {"closest hit disabled: a hit calls nothing", {{0.25f, 0.25f, 0}, up, 1e30f, kDisableClosestHit, 0, 0}, 7,
         untouched},
        {"closest hit disabled: a miss still misses", {{5, 5, 0}, up, 1e30f, kDisableClosestHit, 1, 1}, 0xB000 + 16,
         1e30f},
        {"from below both layers face away: culled", {{0.25f, 0.25f, 0}, up, 1e30f, kCullBack, 0, 0}, 0xA000 + 16,
         1e30f},
        {"front faces culled: from below the nearer layer", {{0.25f, 0.25f, 0}, up, 1e30f, kCullFront, 0, 0},
         1000 + 30 + 0, 1.0f},
        {"back faces culled: from above the nearer layer", {{0.25f, 0.25f, 3}, down, 1e30f, kCullBack, 0, 0},
         0 + 40 + 1, 1.0f},
        {"from above both layers face the ray: culled", {{0.25f, 0.25f, 3}, down, 1e30f, kCullFront, 0, 0},
         0xA000 + 16, 1e30f},
    };
    const size_t n = std::size(cases);
    std::vector<ProbeRay> rays;
    for (const Case& c : cases) rays.push_back(c.ray);
    std::vector<std::array<uint32_t, 2>> payload(n);
    HandMadeTable table(*scene, "__raygen__probe", {"__miss__probe0", "__miss__probe1"}, "__closesthit__probe",
                        "__closesthit__probe_shadow", 1);
    emulation::Emulator emulator(probe_programs());
    table.launch(emulator, ProbeParams{scene->get_scene_data().ias_handle, rays.data(), payload.data()},
                 static_cast<uint32_t>(n), 1);
    for (size_t k = 0; k < n; ++k) {
        EXPECT_EQ(payload[k][0], cases[k].p0) << cases[k].what;
        if (cases[k].p1 == kUntouched)
            EXPECT_EQ(payload[k][1], 9u) << cases[k].what;
        else
            EXPECT_NEAR(__uint_as_float(payload[k][1]), cases[k].p1, 1e-6f * cases[k].p1) << cases[k].what;
    }
    EXPECT_EQ(emulator.traces(), n);
}

// --- instance ids and indices: a periodic image answers as its original ---

void hit_instance() {
    optixSetPayload_0(optixGetInstanceId());
    optixSetPayload_1(optixGetInstanceIndex());
}

TEST_F(EmulationTest, HitsTellTheInstanceIdFromTheRecordIndex) {
    add(unit_triangle());
    scene->set_repetitive(1, 10.0f, 10.0f);
    scene->add_instance(0, 5, 5, 1, 1);     // id 0, record 0
    scene->add_instance(0, 9.5f, 2, 1, 1);  // id 1, record 1; its image (record 2) stands at x = -0.5
    scene->build();
    const ProbeRay rays[] = {{{5.25f, 5.25f, 0}, {0, 0, 1}, 1e30f, 0, 0, 0},
                             {{9.75f, 2.25f, 0}, {0, 0, 1}, 1e30f, 0, 0, 0},
                             {{0.1f, 2.3f, 0}, {0, 0, 1}, 1e30f, 0, 0, 0}};
    std::vector<std::array<uint32_t, 2>> payload(3);
    emulation::ProgramTable programs = probe_programs();
    programs.entries["__closesthit__instance"] = &hit_instance;
    HandMadeTable table(*scene, "__raygen__probe", {"__miss__probe0"}, "__closesthit__instance",
                        "__closesthit__probe_shadow", 1);
    emulation::Emulator emulator(programs);
    table.launch(emulator, ProbeParams{scene->get_scene_data().ias_handle, rays, payload.data()}, 3, 1);
    EXPECT_EQ(payload[0], (std::array<uint32_t, 2>{0, 0}));
    EXPECT_EQ(payload[1], (std::array<uint32_t, 2>{1, 1}));
    EXPECT_EQ(payload[2], (std::array<uint32_t, 2>{1, 2}));
}

// --- launch grid: every index once ---

struct GridParams {
    uint32_t* counts;  // one per launch index, x fastest
    float* float_sum;
    double* double_sum;
    uint32_t* wrong_dims;
    uint3 dims;
};

GridParams grid;

void raygen_count() {
    const uint3 i = optixGetLaunchIndex(), d = optixGetLaunchDimensions();
    if (d.x != grid.dims.x || d.y != grid.dims.y || d.z != grid.dims.z || i.x >= d.x || i.y >= d.y || i.z >= d.z) {
        atomicAdd(grid.wrong_dims, 1u);
        return;
    }
    atomicAdd(&grid.counts[(size_t(i.z) * d.y + i.y) * d.x + i.x], 1u);
    atomicAdd(grid.float_sum, 1.0f);
    atomicAdd(grid.double_sum, 0.5);
}

TEST_F(EmulationTest, EveryLaunchIndexRunsExactlyOnce) {
    build_two_layers();
    emulation::ProgramTable programs;
    programs.entries = {{"__raygen__count", &raygen_count}, {"__miss__probe0", &miss_probe_0},
                        {"__closesthit__probe", &hit_probe}};
    programs.params = &grid;
    programs.params_bytes = sizeof grid;
    HandMadeTable table(*scene, "__raygen__count", {"__miss__probe0"}, "__closesthit__probe", "__closesthit__probe",
                        1);
    const uint3 sizes[] = {{1, 1, 1}, {7, 3, 1}, {1024, 5, 1}, {3, 1, 700}, {5, 4, 3}, {0, 9, 1}};
    for (unsigned threads : {1u, 4u}) {
        emulation::Emulator emulator(programs, threads);
        for (const uint3& s : sizes) {
            const size_t n = size_t(s.x) * s.y * s.z;
            std::vector<uint32_t> counts(n, 0);
            float float_sum = 0.0f;
            double double_sum = 0.0;
            uint32_t wrong = 0;
            table.launch(emulator, GridParams{counts.data(), &float_sum, &double_sum, &wrong, s}, s.x, s.y, s.z);
            const std::string what = std::to_string(s.x) + " x " + std::to_string(s.y) + " x " +
                                     std::to_string(s.z) + " on " + std::to_string(threads) + " threads";
            EXPECT_EQ(counts, std::vector<uint32_t>(n, 1u)) << what;
            EXPECT_EQ(wrong, 0u) << what;
            EXPECT_EQ(float_sum, float(n)) << what;
            EXPECT_EQ(double_sum, 0.5 * n) << what;
        }
    }
}

// --- what the pipelines do not allow ---

// Traces once more, as a shadow ray, whose hit program traces nothing.
void hit_traces_again() {
    unsigned int p0 = 0, p1 = 0;
    optixTrace(probe.handle, optixGetWorldRayOrigin(), optixGetWorldRayDirection(), 0.0f, 1e30f, 0.0f, 255u, 0u, 1u,
               2u, 0u, p0, p1);
}

TEST_F(EmulationTest, RefusesWhatThePipelineDoesNotAllow) {
    build_two_layers();
    const ProbeRay hit_ray{{0.25f, 0.25f, 0}, {0, 0, 1}, 1e30f, 0, 0, 0};
    std::vector<std::array<uint32_t, 2>> payload(1);
    const ProbeParams params{scene->get_scene_data().ias_handle, &hit_ray, payload.data()};
    emulation::ProgramTable programs = probe_programs();
    programs.entries["__closesthit__again"] = &hit_traces_again;
    emulation::Emulator emulator(programs);
    {  // a closest-hit program that traces, in a pipeline of trace depth 1
        HandMadeTable table(*scene, "__raygen__probe", {"__miss__probe0"}, "__closesthit__again",
                            "__closesthit__probe_shadow", 1);
        EXPECT_EQ(error_of([&] { table.launch(emulator, params, 1, 1); }),
                  "OptiX emulation: optixTrace beyond the pipeline's maximum trace depth 1");
    }
    {  // the same in a pipeline of depth 2 runs
        HandMadeTable table(*scene, "__raygen__probe", {"__miss__probe0"}, "__closesthit__again",
                            "__closesthit__probe_shadow", 2);
        EXPECT_EQ(error_of([&] { table.launch(emulator, params, 1, 1); }), "");
    }
    {  // a hit record of a program without a host build
        HandMadeTable table(*scene, "__raygen__probe", {"__miss__probe0"}, "__closesthit__unknown",
                            "__closesthit__probe_shadow", 1);
        EXPECT_EQ(error_of([&] { table.launch(emulator, params, 1, 1); }),
                  "OptiX emulation: no host build of the program __closesthit__unknown");
    }
    EXPECT_EQ(error_of([] { optixGetLaunchIndex(); }), "OptiX emulation: optixGetLaunchIndex outside a launch");
}

}  // namespace
