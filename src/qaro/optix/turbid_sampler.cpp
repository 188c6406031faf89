/*
 * Draws Turbid leaf-area candidates on a CUDA device for the shared sampling loop. A call reads
 * the PTX text, loads it through a table of driver functions into a module object that lives for
 * that call, and hands the loop a launcher that fills one batch at a time. Each batch takes its
 * own device buffers, queues upload, kernel and downloads on one stream, and waits for the stream
 * before it reads the host arrays. Failed driver calls become exceptions in one check function, so
 * the destructors release buffers and module on the way out.
 */
#include "optix/turbid_sampler.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace qaro::backend {

using optix::CudaDriverApi;
using optix::DevicePtr;

namespace {

constexpr const char* kKernelName = "turbidSamplingCandidates";

// The PTX text with a terminating NUL.
std::vector<char> read_ptx(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("OptiX Turbid sampling PTX is missing: " + path + ". No fallback was performed.");
    std::vector<char> text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The driver gets this text as a bare pointer with no length, so without the NUL it would read
    // past the end of the vector.
    text.push_back('\0');
    return text;
}

std::string artifact_prefix(const std::string& path) {
    return "Backend 'optix' private feature '_turbid_sampling_debug' could not load artifact '" + path + "': ";
}

// Device buffers of one batch, released in reverse order whatever happens.
class BatchBuffers {
public:
    explicit BatchBuffers(const CudaDriverApi& driver) : driver_(driver) {}
    ~BatchBuffers() {
        for (auto p = buffers_.rbegin(); p != buffers_.rend(); ++p)
            if (*p != 0) driver_.mem_free(*p);
    }
    DevicePtr alloc(size_t bytes) {
        DevicePtr p = 0;
        // The check comes before the address is recorded, so a failed allocation adds nothing to
        // the list, while the buffers taken earlier are still freed by the destructor.
        check_cu(driver_, driver_.mem_alloc(&p, bytes), "cuMemAlloc");
        buffers_.push_back(p);
        return p;
    }

private:
    const CudaDriverApi& driver_;
    std::vector<DevicePtr> buffers_;
};

struct Float4 {
    float x, y, z, w;
};

// One batch of candidates drawn on the device and downloaded.
struct CudaCandidateLauncher {
    const TurbidSamplingModule& module;

    void operator()(const PreparedTurbidSamplingOwner& owner, uint32_t first_index,
                    TurbidCandidateBatch& batch) const {
        const CudaDriverApi& d = *module.driver;
        const size_t n = batch.size();
        const size_t triangle_bytes = owner.closed_triangles.size() * sizeof(TurbidSamplingFloat4);
        BatchBuffers buffers(d);
        TurbidSamplingKernelParams p;
        p.triangles = buffers.alloc(triangle_bytes);
        p.positions = buffers.alloc(16 * n);
        p.normals = buffers.alloc(16 * n);
        p.ids = buffers.alloc(4 * n);
        p.status = buffers.alloc(4 * n);
        // The copy is only queued here. The kernel is launched on the same stream and so runs
        // after it, which is why no wait is needed in between.
        check_cu(d, d.memcpy_htod_async(p.triangles, owner.closed_triangles.data(), triangle_bytes, module.stream),
                 "upload closed triangles");
        const TurbidPlacedComponent& c = owner.component;
        // The vertices are stored flat, three for each triangle, so 36 entries make 12 triangles.
        p.triangle_count = static_cast<uint32_t>(owner.closed_triangles.size() / 3);
        for (int a = 0; a < 3; ++a) {
            p.bounds_min[a] = c.bounds_min[a];
            p.bounds_max[a] = c.bounds_max[a];
        }
        p.stream_key = owner.stream_key;
        p.leaf_angle_distribution = c.leaf_angle_distribution;
        p.closed_orientation = c.closed_orientation;
        p.first_index = first_index;
        p.candidate_count = static_cast<uint32_t>(n);
        // The array holds the addresses of the fields of p, not their values, so p must stay in
        // place and be completely filled in before the launch.
        std::array<void*, TurbidSamplingKernelParams::kCount> params = p.pointers();
        // The group count is rounded up to whole blocks of 128 threads. For 300 candidates this is
        // (300 + 127) / 128 = 3 blocks, or 384 threads, 84 more than there are candidates; the
        // kernel is given the exact number in candidate_count.
        const unsigned int blocks = static_cast<unsigned int>((n + 127) / 128);
        check_cu(d, d.launch_kernel(module.function, blocks, 1, 1, 128, 1, 1, 0, module.stream, params.data(), nullptr),
                 "cuLaunchKernel(turbidSamplingCandidates)");
        std::vector<Float4> positions(n, Float4{0, 0, 0, 0}), normals(n, Float4{0, 0, 0, 0});
        std::vector<uint32_t> ids(n, 0), status(n, 0);
        check_cu(d, d.memcpy_dtoh_async(positions.data(), p.positions, 16 * n, module.stream),
                 "download Turbid candidate positions");
        check_cu(d, d.memcpy_dtoh_async(normals.data(), p.normals, 16 * n, module.stream),
                 "download Turbid candidate normals");
        check_cu(d, d.memcpy_dtoh_async(ids.data(), p.ids, 4 * n, module.stream), "download Turbid candidate ids");
        check_cu(d, d.memcpy_dtoh_async(status.data(), p.status, 4 * n, module.stream),
                 "download Turbid candidate status");
        // The four downloads are only queued until this call returns. Reading the host arrays
        // earlier could show the zeros they were created with.
        check_cu(d, d.stream_synchronize(module.stream), "synchronize Turbid sampling");
        for (size_t i = 0; i < n; ++i) {
            TurbidSamplingCandidate& out = batch[i];
            out.position[0] = positions[i].x, out.position[1] = positions[i].y, out.position[2] = positions[i].z;
            out.normal[0] = normals[i].x, out.normal[1] = normals[i].y, out.normal[2] = normals[i].z;
            out.index = ids[i];
            out.status = status[i];
        }
    }
};

}  // namespace

// The order must match the kernel's signature and kTurbidSamplingParamWidths. Each bounds array is
// passed as three separate floats, which gives 2 + 6 + 5 + 4 = 17 entries. The pointers refer to
// this object and do not follow a copy of it.
std::array<void*, TurbidSamplingKernelParams::kCount> TurbidSamplingKernelParams::pointers() {
    return {&triangles,      &triangle_count, &bounds_min[0], &bounds_min[1],      &bounds_min[2],
            &bounds_max[0],  &bounds_max[1],  &bounds_max[2], &stream_key,         &leaf_angle_distribution,
            &closed_orientation, &first_index, &candidate_count, &positions,       &normals,
            &ids,            &status};
}

TurbidSamplingModule::~TurbidSamplingModule() {
    // The module is null when loading failed, because the loader resets it on both of its error
    // paths; nothing is unloaded then.
    if (module != nullptr && driver != nullptr) driver->module_unload(module);
}

void check_cu(const CudaDriverApi& driver, int result, const std::string& label) {
    if (result == 0) return;
    const char* name = nullptr;
    const char* text = nullptr;
    // Name and text are looked up separately, and a missing table entry or a failed lookup only
    // yields "unknown", so the first error is still reported.
    if (driver.get_error_name == nullptr || driver.get_error_name(result, &name) != 0) name = nullptr;
    if (driver.get_error_string == nullptr || driver.get_error_string(result, &text) != 0) text = nullptr;
    throw std::runtime_error("OptiX CUDA Turbid sampling: " + label + " failed (" +
                             (name != nullptr ? name : "unknown") + ": " + (text != nullptr ? text : "unknown") + ")");
}

void load_turbid_sampling_module(const CudaDriverApi& driver, optix::CudaStream stream, const std::string& ptx_path,
                                 TurbidSamplingModule& out) {
    const std::vector<char> text = read_ptx(ptx_path);
    out.driver = &driver;
    out.stream = stream;
    // This is tested before the first driver call, since calling through an empty table entry
    // would crash instead of naming the artifact.
    if (driver.module_load_data_ex == nullptr)
        throw std::runtime_error(artifact_prefix(ptx_path) +
                                 "the CUDA driver library libcuda.so.1 is not available. No fallback was performed.");
    try {
        check_cu(driver, driver.module_load_data_ex(&out.module, text.data(), 0, nullptr, nullptr),
                 "cuModuleLoadDataEx(turbid_sampling.ptx)");
    } catch (const std::runtime_error& e) {
        out.module = nullptr;
        throw std::runtime_error(artifact_prefix(ptx_path) + e.what() + ". No fallback was performed.");
    }
    try {
        check_cu(driver, driver.module_get_function(&out.function, out.module, kKernelName),
                 "cuModuleGetFunction(turbidSamplingCandidates)");
    } catch (const std::runtime_error& e) {
        // The module did load, so it is unloaded here; clearing the handle afterwards keeps the
        // destructor of out from unloading it a second time.
        driver.module_unload(out.module);
        out.module = nullptr;
        throw std::runtime_error("Backend 'optix' private feature '_turbid_sampling_debug' artifact '" + ptx_path +
                                 "' is missing symbol 'turbidSamplingCandidates': " + e.what() +
                                 ". No fallback was performed.");
    }
}

TurbidSamplingDebugResult debug_turbid_samples_optix(const CudaDriverApi& driver, optix::CudaStream stream,
                                                     const std::string& ptx_path,
                                                     const TurbidSamplingDebugRequest& request) {
    // The launcher keeps a reference to this object, so it has to outlive the sampling loop run in
    // the return statement.
    TurbidSamplingModule module;
    load_turbid_sampling_module(driver, stream, ptx_path, module);
    const TurbidSamplingDebugResult::PrivateExecutionIdentity identity{0, "optix.cuda.turbid_sampling", true};
    return execute_turbid_sampling_debug(request, identity, CudaCandidateLauncher{module});
}

TurbidSamplingDebugResult debug_turbid_samples_optix(OptiXContext& context, const std::string& ptx_path,
                                                     const TurbidSamplingDebugRequest& request) {
    // The driver table is resolved once, on the first call, and shared by later calls for whatever
    // context they pass.
    static const CudaDriverApi driver = [] {
        CudaDriverApi api{};
        optix::resolve_cuda_driver_api(optix::system_library_loader(), api);
        return api;
    }();
    return debug_turbid_samples_optix(driver, context.stream_handle(), ptx_path, request);
}

TurbidPoolSampler optix_turbid_pool_sampler(OptiXContext& context, const std::string& ptx_path) {
    // The context is captured by reference and must outlive the returned sampler, while the path
    // is copied. The PTX file is read and loaded again on each call.
    return [&context, ptx_path](const TurbidSamplingDebugRequest& request) {
        return debug_turbid_samples_optix(context, ptx_path, request);
    };
}

}  // namespace qaro::backend
