/*
 * Serves the scene's CUDA and OptiX calls from plain functions gathered in two tables, which
 * platform() hands out together. The functions share one State: a test writes result codes and
 * failing call indices into it, runs scene code, then reads back the counters, live allocations
 * and recorded builds. The OptiX entries are reached in driver order: open the library, look up
 * the query symbol, then let it fill the function table. Call reset() before a test so that call
 * indices count from zero.
 */
#pragma once
// A stand-in for the CUDA runtime and the OptiX driver over host memory: device
// addresses are host allocations, copies are memcpy, and the OptiX entries record
// what they were asked to build. Any call can be made to fail, so the scene's
// failure and rollback paths run without a GPU.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "optix/device_api.hpp"
#include "optix/optix_context.hpp"
#include "optix/optix_loader.hpp"

namespace qaro::optix::fake {

// One successful accel_build call, flattened so that a test can read it after the inputs and
// buffers are gone. The group of fields that does not fit the input type keeps its defaults, so
// geometry_flag stays 0xFFFFFFFF for an instance build.
struct AccelBuildCall {
    OptixAccelBuildOptions options{};
    uint32_t input_type = 0;
    uint32_t num_vertices = 0, vertex_format = 0, vertex_stride = 0, num_triangles = 0, index_format = 0,
             index_stride = 0, num_sbt_records = 0, geometry_flag = 0xFFFFFFFFu;
    DevicePtr vertex_buffer = 0, index_buffer = 0, instances = 0, temp = 0, output = 0;
    uint32_t num_instances = 0;
    size_t temp_bytes = 0, output_bytes = 0;
    std::vector<OptixInstance> instance_records;  // copied from device memory at the build
};

struct State {
    // CUDA side
    int set_device_code = 0;
    int properties_code = 0;
    DeviceProperties properties{"Fake RTX", 8589934592ull, 8, 6};
    int stream_create_code = 0;
    int mem_info_code = 0;
    // Reported as is by mem_get_info: 3 MiB. Allocations neither lower it nor are checked against
    // it.
    size_t free_bytes = 3u << 20;
    int malloc_calls = 0, copy_calls = 0;
    // Compared with malloc_calls before the increment: 2 fails the third malloc after a reset and
    // no other, and -1 matches none. To fail the next call, set it to the current malloc_calls.
    int fail_malloc_call = -1;  // index (from 0) of the malloc call that fails
    int fail_copy_call = -1;    // index of the host-to-device or device-to-device copy that fails
    int streams_created = 0, streams_destroyed = 0, stream_syncs = 0;
    std::map<DevicePtr, size_t> live;  // allocation -> bytes
    int stray_frees = 0;               // frees of an address that is not live (a double free)

    // driver side
    bool library_present = true;
    bool symbol_present = true;
    OptixResult query_code = 0;
    bool table_has_error_texts = true;
    OptixResult context_create_code = 0;
    int contexts_created = 0, contexts_destroyed = 0;
    // Returned only by the call that fail_accel_build_call selects, so set both: with 0 here that
    // call returns success without recording a build or writing a handle.
    OptixResult accel_build_code = 0;
    int fail_accel_build_call = -1;
    int accel_build_calls = 0;
    std::vector<AccelBuildCall> builds;

    size_t live_bytes() const {
        size_t total = 0;
        for (const auto& [p, b] : live) total += b;
        return total;
    }
};

inline State& state() {
    static State s;
    return s;
}

// Forgets live allocations without freeing them, so release buffers first; freeing an older one
// afterwards counts as a stray free.
inline void reset() { state() = State{}; }

inline void* host(DevicePtr p) { return reinterpret_cast<void*>(static_cast<uintptr_t>(p)); }

inline int set_device(int) { return state().set_device_code; }
inline int get_device_properties(int, DeviceProperties* out) {
    *out = state().properties;
    return state().properties_code;
}
inline int stream_create(CudaStream* s) {
    if (state().stream_create_code != 0) return state().stream_create_code;
    ++state().streams_created;
    *s = reinterpret_cast<CudaStream>(0x5157);
    return 0;
}
inline int stream_destroy(CudaStream) { return ++state().streams_destroyed, 0; }
inline int stream_synchronize(CudaStream) { return ++state().stream_syncs, 0; }
inline int mem_get_info(size_t* f, size_t* t) {
    *f = state().free_bytes;
    *t = state().properties.total_global_mem;
    return state().mem_info_code;
}
inline int device_malloc(DevicePtr* p, size_t bytes) {
    // A failed call still advances the counter, but leaves *p untouched and adds nothing to live.
    if (state().malloc_calls++ == state().fail_malloc_call) return 2;  // out of memory
    // malloc(0) may return null; one byte gives an empty allocation an address of its own, while
    // live still records 0 bytes.
    void* m = std::malloc(bytes == 0 ? 1 : bytes);
    *p = reinterpret_cast<uintptr_t>(m);
    state().live[*p] = bytes;
    return 0;
}
inline int device_free(DevicePtr p) {
    // Erasing from live comes before std::free, so a double free is counted and answered with 1
    // instead of reaching the host heap.
    if (state().live.erase(p) == 0) return ++state().stray_frees, 1;  // not an allocation of ours
    std::free(host(p));
    return 0;
}
// Advances the shared counter, so each copy must ask exactly once. Plain uploads, asynchronous
// uploads and on-device copies share the numbering; copy_to_host stays outside it.
inline bool copy_fails() { return state().copy_calls++ == state().fail_copy_call; }
inline int copy_to_device(DevicePtr d, const void* s, size_t n) {
    if (copy_fails()) return 700;
    if (n != 0) std::memcpy(host(d), s, n);  // an empty copy may name no buffer, as on the device
    return 0;
}
inline int copy_to_host(void* d, DevicePtr s, size_t n) {
    if (n != 0) std::memcpy(d, host(s), n);
    return 0;
}
inline int copy_on_device(DevicePtr d, DevicePtr s, size_t n) {
    if (copy_fails()) return 700;
    if (n != 0) std::memcpy(host(d), host(s), n);
    return 0;
}
// Copies at once and ignores the stream, so the source may be reused as soon as this returns.
inline int copy_to_device_async(DevicePtr d, const void* s, size_t n, CudaStream) { return copy_to_device(d, s, n); }
// The pointer refers to one shared string and holds only until the next call.
inline const char* error_string(int code) {
    static std::string text;
    text = "fake CUDA error " + std::to_string(code);
    return text.c_str();
}

inline const DeviceApi& api() {
    // Matched to DeviceApi's members by position. stream_destroy and stream_synchronize have the
    // same signature, so swapping them would still compile.
    static const DeviceApi a{&set_device,     &get_device_properties, &stream_create,  &stream_destroy,
                             &stream_synchronize, &mem_get_info,      &device_malloc,  &device_free,
                             &copy_to_device, &copy_to_host,          &copy_on_device, &copy_to_device_async,
                             &error_string};
    return a;
}

// --- the driver's OptiX entries ---
inline const char* error_name(OptixResult code) { return code == 7002 ? "FAKE_HOST_OUT_OF_MEMORY" : "FAKE_ERROR"; }
inline const char* error_text(OptixResult code) { return code == 7002 ? "fake host memory ran out" : "fake error"; }
inline OptixResult context_create(CudaContext, const OptixDeviceContextOptions* o, OptixDeviceContext* c) {
    // Holds the caller to a log callback, log level 3 and validation mode 0; other options are
    // refused before a context is counted.
    if (o == nullptr || o->log_callback == nullptr || o->log_callback_level != 3 || o->validation_mode != 0)
        return kOptixErrorInvalidValue;
    if (state().context_create_code != 0) return state().context_create_code;
    ++state().contexts_created;
    *c = reinterpret_cast<OptixDeviceContext>(0xC0);
    return 0;
}
inline OptixResult context_destroy(OptixDeviceContext) { return ++state().contexts_destroyed, 0; }
inline size_t primitives_of(const OptixBuildInput& in) {
    return in.type == kBuildInputTriangles ? in.triangle_array.num_index_triplets : in.instance_array.num_instances;
}
inline OptixResult accel_memory(OptixDeviceContext, const OptixAccelBuildOptions*, const OptixBuildInput* in,
                                unsigned int, OptixAccelBufferSizes* sizes) {
    // Sizes grow with the primitive count so that tests can predict them: 12 triangles need 256 +
    // 64 * 12 = 1024 bytes, one instance 320.
    sizes->output_bytes = 256 + 64 * primitives_of(*in);
    sizes->temp_bytes = 128;
    sizes->temp_update_bytes = 32;
    return 0;
}
inline OptixResult accel_build(OptixDeviceContext, CudaStream, const OptixAccelBuildOptions* o,
                               const OptixBuildInput* in, unsigned int, DevicePtr temp, size_t temp_bytes,
                               DevicePtr out, size_t out_bytes, OptixTraversableHandle* handle,
                               const OptixAccelEmitDesc*, unsigned int) {
    // Failed builds advance the counter too, so it can exceed builds.size().
    if (state().accel_build_calls++ == state().fail_accel_build_call) return state().accel_build_code;
    AccelBuildCall c;
    c.options = *o;
    c.input_type = in->type;
    c.temp = temp, c.temp_bytes = temp_bytes, c.output = out, c.output_bytes = out_bytes;
    if (in->type == kBuildInputTriangles) {
        const OptixBuildInputTriangleArray& t = in->triangle_array;
        c.vertex_buffer = t.vertex_buffers[0];
        c.num_vertices = t.num_vertices, c.vertex_format = t.vertex_format, c.vertex_stride = t.vertex_stride_bytes;
        c.index_buffer = t.index_buffer, c.num_triangles = t.num_index_triplets, c.index_format = t.index_format;
        c.index_stride = t.index_stride_bytes, c.num_sbt_records = t.num_sbt_records, c.geometry_flag = t.flags[0];
    } else {
        c.instances = in->instance_array.instances;
        c.num_instances = in->instance_array.num_instances;
        // The records are copied now because the caller may free or refill the instance buffer
        // after the build.
        const OptixInstance* r = static_cast<const OptixInstance*>(host(c.instances));
        c.instance_records.assign(r, r + c.num_instances);
    }
    state().builds.push_back(c);
    *handle = out + 1;  // any non-zero handle naming the output
    return 0;
}

inline OptixResult query_table(int abi, unsigned int, void*, const void**, void* table, size_t bytes) {
    if (abi != kOptixAbiVersion || bytes != sizeof(OptixFunctionTable)) return kOptixErrorUnsupportedAbiVersion;
    if (state().query_code != 0) return state().query_code;
    // Value-initialized, so entries not assigned below reach the caller as null.
    OptixFunctionTable t{};
    if (state().table_has_error_texts) {
        t.get_error_name = &error_name;
        t.get_error_string = &error_text;
    }
    t.device_context_create = &context_create;
    t.device_context_destroy = &context_destroy;
    t.accel_compute_memory_usage = &accel_memory;
    t.accel_build = &accel_build;
    std::memcpy(table, &t, sizeof t);
    return 0;
}

inline void* open_library(const char* name) {
    static int handle;
    // The address of a static serves as a non-null handle; find_symbol ignores it.
    return state().library_present && std::string(name) == "libnvoptix.so.1" ? &handle : nullptr;
}
inline void* find_symbol(void*, const char* name) {
    return state().symbol_present && std::string(name) == "optixQueryFunctionTable"
               ? reinterpret_cast<void*>(&query_table)
               : nullptr;
}

inline const LibraryLoader& loader() {
    static const LibraryLoader l{&open_library, &find_symbol};
    return l;
}

// Names no Turbid kernels; turbid_platform adds those.
inline DevicePlatform platform() { return {&api(), &loader()}; }

}  // namespace qaro::optix::fake
