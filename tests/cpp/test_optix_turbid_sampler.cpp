// The CUDA leaf-area sampler front with a stand-in driver: the PTX file is read
// and loaded first, load and symbol failures name the artifact and leave no
// module loaded, each batch launches ceil(n / 128) blocks, and the kernel twin
// (the shared candidate maths over host memory) gives the CPU sampler's pool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "optix/turbid_sampler.hpp"
#include "turbid/turbid_sampling.hpp"
#include "turbid_fixtures.hpp"

namespace qaro::backend {
namespace {

using optix::CuFunction;
using optix::CuModule;
using optix::DevicePtr;

struct FakeDriver {
    std::string text;  // the last module image
    int loaded = 0, unloaded = 0;
    bool off_by_one = false;  // the kernel writes index + 1 into each slot
    std::vector<unsigned> grids, counts;
};

// One object serves the whole test program; the fixture's SetUp overwrites it so that counts and
// flags do not carry over between tests.
FakeDriver& driver_state() {
    static FakeDriver d;
    return d;
}

// Device addresses here are malloc results stored as integers, so the cast back gives memory the
// fake kernel can use directly.
void* host(DevicePtr p) { return reinterpret_cast<void*>(static_cast<uintptr_t>(p)); }

int load(CuModule* module, const void* image, unsigned, int*, void**) {
    // The image is taken as NUL-terminated text and kept, because get_function later searches it
    // for the symbol.
    driver_state().text = static_cast<const char*>(image);
    // A failed load returns before it is counted, so it needs no matching unload.
    if (driver_state().text.find("broken") != std::string::npos) return 218;
    ++driver_state().loaded;
    *module = reinterpret_cast<CuModule>(0x10);
    return 0;
}
int get_function(CuFunction* f, CuModule, const char* name) {
    // A symbol exists when its name occurs anywhere in the loaded text, which is why a one-line
    // file is enough as PTX.
    if (driver_state().text.find(name) == std::string::npos) return 500;
    *f = reinterpret_cast<CuFunction>(0x20);
    return 0;
}
int unload(CuModule) { return ++driver_state().unloaded, 0; }
int mem_alloc(DevicePtr* p, size_t bytes) {
    *p = reinterpret_cast<uintptr_t>(std::malloc(bytes));
    return 0;
}
int mem_free(DevicePtr p) { return std::free(host(p)), 0; }
int to_device(DevicePtr d, const void* s, size_t n, optix::CudaStream) { return std::memcpy(host(d), s, n), 0; }
int to_host(void* d, DevicePtr s, size_t n, optix::CudaStream) { return std::memcpy(d, host(s), n), 0; }

// Each entry of params points at a host value, as in cuLaunchKernel. T must have that value's
// width, since sizeof(T) bytes are copied from it.
template <typename T>
T param(void* const* params, int k) {
    T v;
    std::memcpy(&v, params[k], sizeof v);
    return v;
}

// turbidSamplingCandidates over host memory: the candidate of every slot below
// the count, one thread per slot of the launched blocks.
int launch(CuFunction, unsigned gx, unsigned, unsigned, unsigned bx, unsigned, unsigned, unsigned,
           optix::CudaStream, void** p, void**) {
    const uint32_t count = param<uint32_t>(p, 12), first = param<uint32_t>(p, 11);
    driver_state().grids.push_back(gx);
    driver_state().counts.push_back(count);
    turbid::TurbidCandidateOwner owner{};
    for (int a = 0; a < 3; ++a) {
        owner.bounds_min[a] = param<float>(p, 2 + a);
        // The kernel is passed both corners of the box, while the shared candidate maths wants the
        // lower corner and the extent.
        owner.extent[a] = param<float>(p, 5 + a) - owner.bounds_min[a];
    }
    owner.stream_key = param<uint32_t>(p, 8);
    owner.leaf_angle_distribution = param<uint32_t>(p, 9);
    owner.closed_orientation = param<int32_t>(p, 10);
    owner.corners = static_cast<const turbid::TurbidSamplingFloat4*>(host(param<DevicePtr>(p, 0)));
    owner.triangle_count = param<uint32_t>(p, 1);
    float* positions = static_cast<float*>(host(param<DevicePtr>(p, 13)));
    float* normals = static_cast<float*>(host(param<DevicePtr>(p, 14)));
    uint32_t* ids = static_cast<uint32_t*>(host(param<DevicePtr>(p, 15)));
    uint32_t* status = static_cast<uint32_t*>(host(param<DevicePtr>(p, 16)));
    // The product is formed in 64 bits so it cannot wrap. With 129 candidates in two blocks of
    // 128, the loop visits 256 slots and skips the last 127.
    for (uint64_t i = 0; i < uint64_t{gx} * bx; ++i) {
        if (i >= count) continue;  // threads past the count write nothing
        // The candidate index runs on from the batch's first index, while the output slot i starts
        // at 0 in each batch.
        const turbid::TurbidCandidateValue v = turbid::turbid_candidate(owner, first + static_cast<uint32_t>(i));
        // Positions and normals are spaced four floats apart per slot; the fourth float is left
        // unwritten.
        for (int a = 0; a < 3; ++a) positions[4 * i + a] = v.position[a], normals[4 * i + a] = v.normal[a];
        ids[i] = v.index + (driver_state().off_by_one ? 1 : 0);
        status[i] = v.status;
    }
    return 0;
}
int synchronize(optix::CudaStream) { return 0; }
// Covers the two codes the fakes return: 218 from load, and 500 from get_function, which takes the
// other branch.
int error_name(int code, const char** name) {
    *name = code == 218 ? "CUDA_ERROR_INVALID_PTX" : "CUDA_ERROR_NOT_FOUND";
    return 0;
}
int error_text(int code, const char** text) {
    *text = code == 218 ? "a PTX JIT compilation failed" : "named symbol not found";
    return 0;
}

// The table is filled by position, so the entries must keep the order of the struct's members.
const optix::CudaDriverApi& driver() {
    static const optix::CudaDriverApi d{&load,   &get_function, &unload,      &mem_alloc,  &mem_free,  &to_device,
                                        &to_host, &launch,      &synchronize, &error_name, &error_text};
    return d;
}

struct OptixSamplerTest : ::testing::Test {
    std::filesystem::path ptx;

    void SetUp() override {
        driver_state() = FakeDriver{};
        // The test's name is part of the file name, so tests running at the same time do not
        // overwrite each other's PTX.
        ptx = std::filesystem::temp_directory_path() /
              ("qaro_sampling_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".ptx");
        write(".visible .entry turbidSamplingCandidates(");
    }
    void TearDown() override {
        std::filesystem::remove(ptx);
        // Runs after every test of the fixture, including those where sampling threw, so error
        // paths must unload the module as well.
        EXPECT_EQ(driver_state().loaded, driver_state().unloaded) << "a module was left loaded";
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // sample reads it. Opening it again replaces the earlier contents.
    void write(const std::string& text) const { std::ofstream(ptx) << text; }

    TurbidSamplingDebugResult sample(const TurbidSamplingDebugRequest& request) const {
        return debug_turbid_samples_optix(driver(), nullptr, ptx.string(), request);
    }
};

OwnedTurbidDomain sampling_domain(uint32_t budget, uint32_t candidate_limit = 0) {
    OwnedTurbidDomain d = turbid_fixtures::tetra_domain(2);
    d.view.config.sample_budget = budget;
    d.view.config.seed = 11;
    d.view.candidate_limit = candidate_limit;
    d.rebind_view();
    return d;
}

// Returns the message of a std::exception, or an empty string when nothing was thrown, so an
// unexpected success fails the comparison.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST_F(OptixSamplerTest, MissingPtxFailsBeforeTheRequestIsRead) {
    // SetUp has already written the file, so it has to be removed. Getting the missing-file
    // message for an invalid request proves which check comes first.
    std::filesystem::remove(ptx);
    const TurbidSamplingDebugRequest invalid{};  // would fail its own checks
    EXPECT_EQ(error_of([&] { sample(invalid); }),
              "OptiX Turbid sampling PTX is missing: " + ptx.string() + ". No fallback was performed.");
    EXPECT_EQ(driver_state().loaded, 0);
}

TEST_F(OptixSamplerTest, LoadAndSymbolFailuresNameTheArtifactAndLeaveNoModule) {
    const OwnedTurbidDomain d = sampling_domain(8);
    write("broken");
    EXPECT_EQ(error_of([&] { sample(d.view); }),
              "Backend 'optix' private feature '_turbid_sampling_debug' could not load artifact '" + ptx.string() +
                  "': OptiX CUDA Turbid sampling: cuModuleLoadDataEx(turbid_sampling.ptx) failed "
                  "(CUDA_ERROR_INVALID_PTX: a PTX JIT compilation failed). No fallback was performed.");
    // This text loads but lacks the kernel's name, so the failure moves from the load to the
    // symbol lookup.
    write(".visible .entry otherKernel(");
    EXPECT_EQ(error_of([&] { sample(d.view); }),
              "Backend 'optix' private feature '_turbid_sampling_debug' artifact '" + ptx.string() +
                  "' is missing symbol 'turbidSamplingCandidates': OptiX CUDA Turbid sampling: "
                  "cuModuleGetFunction(turbidSamplingCandidates) failed (CUDA_ERROR_NOT_FOUND: named symbol not "
                  "found). No fallback was performed.");
    // Only the second attempt counts as a load; TearDown then checks that it was unloaded although
    // sampling failed.
    EXPECT_EQ(driver_state().loaded, 1);
    EXPECT_TRUE(driver_state().grids.empty());
}

TEST_F(OptixSamplerTest, BatchOf129CandidatesLaunchesTwoBlocks) {
    const OwnedTurbidDomain d = sampling_domain(40, 129);  // the limit cuts the first batch of 160 to 129
    // About 129 / 6 = 21 candidates fall inside, short of the budget of 40, so the run throws
    // after its launches were recorded.
    EXPECT_THROW(sample(d.view), std::runtime_error);     // a sixth of the box cannot give 40 of 129
    ASSERT_FALSE(driver_state().grids.empty());
    EXPECT_EQ(driver_state().counts[0], 129u);
    // ceil(129 / 128) = 2: the one candidate over a full block needs a second block.
    EXPECT_EQ(driver_state().grids[0], 2u);
}

TEST_F(OptixSamplerTest, WrongCandidateIndexStopsTheRun) {
    // Set after SetUp's reset, so slot 0 reports index 1 and the check on the downloaded indices
    // must reject it.
    driver_state().off_by_one = true;
    const OwnedTurbidDomain d = sampling_domain(8);
    EXPECT_EQ(error_of([&] { sample(d.view); }), "Turbid downloaded candidate index is not sequential/in range. No fallback was performed.");
}

TEST_F(OptixSamplerTest, PoolEqualsTheCpuPool) {
    const OwnedTurbidDomain d = sampling_domain(25);
    const TurbidSamplingDebugResult gpu = sample(d.view);
    const TurbidSamplingDebugResult cpu = debug_turbid_samples_embree(d.view);
    ASSERT_EQ(gpu.samples.size(), cpu.samples.size());
    // Two owners with a budget of 25 samples each.
    EXPECT_EQ(gpu.samples.size(), 50u);
    for (size_t i = 0; i < cpu.samples.size(); ++i) {
        EXPECT_EQ(gpu.samples[i].sample_id, cpu.samples[i].sample_id);
        // Compares bits rather than values, so even a difference in the last place or in the sign
        // of zero fails.
        EXPECT_EQ(std::memcmp(gpu.samples[i].position, cpu.samples[i].position, sizeof(float) * 3), 0);
        EXPECT_EQ(std::memcmp(gpu.samples[i].normal, cpu.samples[i].normal, sizeof(float) * 3), 0);
    }
    EXPECT_EQ(gpu.owner_offsets, cpu.owner_offsets);
    // Equal pools are not enough: both samplers must also have tested the same number of
    // candidates.
    EXPECT_EQ(gpu.candidates_tested, cpu.candidates_tested);
    EXPECT_EQ(gpu.identity.backend, 0);
    EXPECT_EQ(gpu.identity.executor, "optix.cuda.turbid_sampling");
}

// The kernel reads its 17 parameters from host values of these widths, in order.
TEST(OptixSamplerParams, ParameterListPointsAtEachValueInOrder) {
    TurbidSamplingKernelParams p;
    p.triangles = 0x1111, p.triangle_count = 7, p.bounds_min[1] = -2.5f, p.bounds_max[2] = 4.0f;
    p.leaf_angle_distribution = 3, p.closed_orientation = -1, p.first_index = 99, p.candidate_count = 129;
    p.status = 0x5555;
    // The list holds addresses of p's members, so p must outlive it.
    const std::array<void*, 17> ptrs = p.pointers();
    EXPECT_EQ(param<DevicePtr>(ptrs.data(), 0), 0x1111u);
    EXPECT_EQ(param<uint32_t>(ptrs.data(), 1), 7u);
    // Entry 3 is 2 + 1, the lower corner's y, and entry 7 is 5 + 2, the upper corner's z; launch
    // reads them by the same positions.
    EXPECT_EQ(param<float>(ptrs.data(), 3), -2.5f);
    EXPECT_EQ(param<float>(ptrs.data(), 7), 4.0f);
    EXPECT_EQ(param<uint32_t>(ptrs.data(), 9), 3u);
    EXPECT_EQ(param<int32_t>(ptrs.data(), 10), -1);
    EXPECT_EQ(param<uint32_t>(ptrs.data(), 11), 99u);
    EXPECT_EQ(param<uint32_t>(ptrs.data(), 12), 129u);
    EXPECT_EQ(param<DevicePtr>(ptrs.data(), 16), 0x5555u);
    size_t total = 0;
    for (size_t w : kTurbidSamplingParamWidths) total += w;
    // Five device addresses (entries 0 and 13 to 16) and twelve 4-byte values give 40 + 48 = 88
    // bytes.
    EXPECT_EQ(total, 5u * 8u + 12u * 4u);
}

}  // namespace
}  // namespace qaro::backend
