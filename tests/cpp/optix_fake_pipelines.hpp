#pragma once
// A stand-in for the OptiX pipeline calls: handles are counters, every live
// module, program group and pipeline is tracked, any creation can be made to
// fail, and each launch copies the launch record it was given and may run a
// host "device program" that writes the run's outputs.
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "optix/launch_params.hpp"
#include "optix/pipeline_api.hpp"
#include "optix_fake_platform.hpp"

namespace qaro::optix::fake {

struct LaunchCall {
    OptixPipeline pipeline;
    ShaderBindingTable sbt;
    uint32_t width, height, depth;
    std::vector<uint8_t> params;  // the launch record as the device saw it
};

struct PipelineState {
    uintptr_t next_handle = 0x100;
    std::set<uintptr_t> modules, groups, pipelines;
    std::vector<std::string> group_entries;
    std::map<uintptr_t, std::string> entry_of_group;        // program group -> its entry name
    std::map<uintptr_t, uint32_t> trace_depth_of_pipeline;  // pipeline -> its maximum trace depth
    int pipeline_creates = 0;
    int fail_pipeline_create = -1;  // index of the pipeline creation that fails
    int module_creates = 0;
    int fail_module_create = -1;
    int stray_destroys = 0;  // destroys of a handle that is not alive
    std::vector<LaunchCall> launches;
    std::function<void(const LaunchCall&)> device_program;

    size_t live_objects() const { return modules.size() + groups.size() + pipelines.size(); }
};

inline PipelineState& pipeline_state() {
    static PipelineState s;
    return s;
}

inline void reset_pipelines() { pipeline_state() = PipelineState{}; }

template <typename H>
H new_handle(std::set<uintptr_t>& live) {
    const uintptr_t h = pipeline_state().next_handle++;
    live.insert(h);
    return reinterpret_cast<H>(h);
}

template <typename H>
OptixResult drop(std::set<uintptr_t>& live, H handle) {
    if (live.erase(reinterpret_cast<uintptr_t>(handle)) == 0) ++pipeline_state().stray_destroys;
    return 0;
}

inline OptixResult create_module(OptixDeviceContext, const std::string&, char* log, size_t log_bytes,
                                 OptixModule* out) {
    if (pipeline_state().module_creates++ == pipeline_state().fail_module_create) {
        std::strncpy(log, "fake compile error", log_bytes);
        return 7200;
    }
    *out = new_handle<OptixModule>(pipeline_state().modules);
    return 0;
}
inline OptixResult create_group(OptixDeviceContext, const ProgramEntry& program, OptixProgramGroup* out) {
    *out = new_handle<OptixProgramGroup>(pipeline_state().groups);
    pipeline_state().group_entries.push_back(program.entry);
    pipeline_state().entry_of_group[reinterpret_cast<uintptr_t>(*out)] = program.entry;
    return 0;
}
inline OptixResult create_pipeline(OptixDeviceContext, const OptixProgramGroup*, uint32_t, uint32_t max_trace_depth,
                                   OptixPipeline* out) {
    if (pipeline_state().pipeline_creates++ == pipeline_state().fail_pipeline_create) return 7250;
    *out = new_handle<OptixPipeline>(pipeline_state().pipelines);
    pipeline_state().trace_depth_of_pipeline[reinterpret_cast<uintptr_t>(*out)] = max_trace_depth;
    return 0;
}
inline OptixResult stack_size(OptixPipeline, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
inline OptixResult destroy_module(OptixModule m) { return drop(pipeline_state().modules, m); }
inline OptixResult destroy_group(OptixProgramGroup g) { return drop(pipeline_state().groups, g); }
inline OptixResult destroy_pipeline(OptixPipeline p) { return drop(pipeline_state().pipelines, p); }

// The header holds the program group's handle, so a test can tell the groups apart.
inline OptixResult pack_header(OptixProgramGroup g, void* header) {
    const uintptr_t h = reinterpret_cast<uintptr_t>(g);
    std::memset(header, 0, 32);
    std::memcpy(header, &h, sizeof h);
    return 0;
}

inline OptixResult launch(OptixPipeline p, CudaStream, DevicePtr params, size_t bytes, const ShaderBindingTable& sbt,
                          uint32_t w, uint32_t h, uint32_t d) {
    LaunchCall c{p, sbt, w, h, d, {}};
    const uint8_t* record = static_cast<const uint8_t*>(host(params));
    c.params.assign(record, record + bytes);
    pipeline_state().launches.push_back(c);
    if (pipeline_state().device_program) pipeline_state().device_program(pipeline_state().launches.back());
    return 0;
}

inline const PipelineApi& pipelines() {
    static const PipelineApi api{&create_module, &create_group,     &create_pipeline, &stack_size, &destroy_module,
                                 &destroy_group, &destroy_pipeline, &pack_header,     &launch};
    return api;
}

inline LaunchParams launch_record(const LaunchCall& c) {
    LaunchParams p;
    std::memcpy(static_cast<void*>(&p), c.params.data(), sizeof p);
    return p;
}

}  // namespace qaro::optix::fake
