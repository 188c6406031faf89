#pragma once
// The CUDA leaf-area sampler of the OptiX backend: the shared sampling loop with
// candidates drawn by the kernel `turbidSamplingCandidates` of a PTX file named
// by the caller, loaded for one call through the CUDA driver API and run on the
// context's stream. Every downloaded candidate is verified on the host as on
// the CPU.
#include <array>
#include <cstdint>
#include <string>

#include "optix/cuda_driver_api.hpp"
#include "optix/optix_context.hpp"
#include "turbid/turbid_domain_build.hpp"
#include "turbid/turbid_sampling.hpp"

namespace qaro::backend {

// The kernel's 17 parameters in order, each a host value the launch points to.
struct TurbidSamplingKernelParams {
    optix::DevicePtr triangles = 0;
    uint32_t triangle_count = 0;
    float bounds_min[3] = {0.0f, 0.0f, 0.0f};
    float bounds_max[3] = {0.0f, 0.0f, 0.0f};
    uint32_t stream_key = 0;
    uint32_t leaf_angle_distribution = 0;  // the u8 code, zero-extended
    int32_t closed_orientation = 0;        // the i8, sign-extended
    uint32_t first_index = 0;
    uint32_t candidate_count = 0;
    optix::DevicePtr positions = 0;  // float4 per candidate
    optix::DevicePtr normals = 0;    // float4 per candidate
    optix::DevicePtr ids = 0;        // u32 per candidate
    optix::DevicePtr status = 0;     // u32 per candidate

    static constexpr size_t kCount = 17;
    std::array<void*, kCount> pointers();
};

// Byte width of each kernel parameter, in order.
constexpr std::array<size_t, TurbidSamplingKernelParams::kCount> kTurbidSamplingParamWidths = {
    8, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 8, 8, 8, 8};

// The loaded kernel of one call; unloads its module when destroyed.
struct TurbidSamplingModule {
    const optix::CudaDriverApi* driver = nullptr;
    optix::CudaStream stream = nullptr;
    optix::CuModule module = nullptr;
    optix::CuFunction function = nullptr;

    TurbidSamplingModule() = default;
    TurbidSamplingModule(const TurbidSamplingModule&) = delete;
    TurbidSamplingModule& operator=(const TurbidSamplingModule&) = delete;
    ~TurbidSamplingModule();
};

// Returns when `result` is 0; else std::runtime_error "OptiX CUDA Turbid sampling: "
// label " failed (" name ": " text ")".
void check_cu(const optix::CudaDriverApi& driver, int result, const std::string& label);

// Reads the PTX file and loads its kernel; the three failures name the artifact.
void load_turbid_sampling_module(const optix::CudaDriverApi& driver, optix::CudaStream stream,
                                 const std::string& ptx_path, TurbidSamplingModule& out);

// The sampling loop on `driver` and `stream` (the production form below passes
// the driver library's table and the context's stream).
TurbidSamplingDebugResult debug_turbid_samples_optix(const optix::CudaDriverApi& driver, optix::CudaStream stream,
                                                     const std::string& ptx_path,
                                                     const TurbidSamplingDebugRequest& request);

TurbidSamplingDebugResult debug_turbid_samples_optix(OptiXContext& context, const std::string& ptx_path,
                                                     const TurbidSamplingDebugRequest& request);

// The sampler above on one context and PTX file, as the domain builds take it.
TurbidPoolSampler optix_turbid_pool_sampler(OptiXContext& context, const std::string& ptx_path);

}  // namespace qaro::backend
