// The pipeline calls through the driver's function table. The argument records
// below are declared here from the public API documentation.
//
// NOT VERIFIABLE WITHOUT A DRIVER: like the function table itself, these record
// layouts could not be checked against a running library on the build machines;
// every layout sits in this file so that one check on a machine with a driver
// corrects it in one place.
#include "optix/pipeline_api.hpp"

#include <cstring>

#include "optix/optix_loader.hpp"

namespace qaro::optix {
namespace {

// The driver reads this record by address, so field order and widths are part of the interface and
// must not be rearranged. create_module sends the defaults unchanged.
struct ModuleCompileOptions {
    int32_t max_register_count = 0;
    uint32_t optimization_level = 0;  // default
    uint32_t debug_level = 0x2350;    // none
    const void* bound_values = nullptr;
    uint32_t num_bound_values = 0;
    uint32_t num_payload_types = 0;
    const void* payload_types = nullptr;
};

// create_module and create_pipeline both send these defaults. OptiX expects a pipeline and its
// modules to agree on them, so a change belongs here and not in just one of the two calls.
struct PipelineCompileOptions {
    int32_t uses_motion_blur = 0;
    uint32_t traversable_graph_flags = 0;  // allow any
    // Counted in 32-bit words. A device program that carries more payload per trace needs this
    // raised first.
    int32_t num_payload_values = 2;
    int32_t num_attribute_values = 2;
    uint32_t exception_flags = 0;
    // The device code has to declare its launch parameter variable under this exact name.
    const char* launch_params_name = "params";
    uint32_t uses_primitive_type_flags = 0;
    int32_t allow_opacity_micromaps = 0;
    int32_t allow_clustered_geometry = 0;
    int32_t reserved = 0;
};

struct PipelineLinkOptions {
    uint32_t max_trace_depth = 0;
};

struct ProgramGroupSingle {
    OptixModule module;
    const char* entry;
};

// Only the closest-hit pair gets filled, by create_program_group; the any-hit and intersection
// pairs stay null, which means no such program.
struct ProgramGroupHit {
    OptixModule closest_hit_module;
    const char* closest_hit_entry;
    OptixModule any_hit_module;
    const char* any_hit_entry;
    OptixModule intersection_module;
    const char* intersection_entry;
};

// `kind` tells the driver which union member to read, so the two must be set together.
struct ProgramGroupDesc {
    uint32_t kind;
    uint32_t flags;
    union {
        ProgramGroupSingle single;
        ProgramGroupHit hit;
    };
};

// Values for ProgramGroupDesc::kind. They differ from the ProgramKind enumerators 0, 1 and 2, so
// the enum has to be mapped and cannot be cast.
constexpr uint32_t kKindRaygen = 0x2421, kKindMiss = 0x2422, kKindHit = 0x2424;

using ModuleCreateFn = OptixResult (*)(OptixDeviceContext, const ModuleCompileOptions*, const PipelineCompileOptions*,
                                       const char*, size_t, char*, size_t*, OptixModule*);
using ModuleDestroyFn = OptixResult (*)(OptixModule);
using GroupCreateFn = OptixResult (*)(OptixDeviceContext, const ProgramGroupDesc*, unsigned int, const void*, char*,
                                      size_t*, OptixProgramGroup*);
using GroupDestroyFn = OptixResult (*)(OptixProgramGroup);
using PipelineCreateFn = OptixResult (*)(OptixDeviceContext, const PipelineCompileOptions*, const PipelineLinkOptions*,
                                         const OptixProgramGroup*, unsigned int, char*, size_t*, OptixPipeline*);
using PipelineDestroyFn = OptixResult (*)(OptixPipeline);
using StackSizeFn = OptixResult (*)(OptixPipeline, unsigned int, unsigned int, unsigned int, unsigned int);
using PackHeaderFn = OptixResult (*)(OptixProgramGroup, void*);
using LaunchFn = OptixResult (*)(OptixPipeline, CudaStream, DevicePtr, size_t, const ShaderBindingTable*, unsigned int,
                                 unsigned int, unsigned int);

// The table stores untyped entries, so the compiler cannot check that Fn fits the slot; a wrong
// pairing shows up only at the call. A null entry stays null, which the wrappers test for.
template <typename Fn>
Fn entry(OptixOpaqueEntry e) {
    return reinterpret_cast<Fn>(e);
}

constexpr OptixResult kNotLoaded = 7804;  // reported like a missing driver library

OptixResult create_module(OptixDeviceContext context, const std::string& ptx, char* log, size_t log_bytes,
                          OptixModule* out) {
    const auto fn = entry<ModuleCreateFn>(g_optixFunctionTable_118.module_create);
    if (fn == nullptr) return kNotLoaded;
    const ModuleCompileOptions module_options;
    const PipelineCompileOptions pipeline_options;
    // In and out argument: the driver reads the capacity and writes back the log's length. The
    // length stays in this local copy, so the caller gets the text but not its size.
    size_t size = log_bytes;
    return fn(context, &module_options, &pipeline_options, ptx.data(), ptx.size(), log, &size, out);
}

OptixResult create_program_group(OptixDeviceContext context, const ProgramEntry& program, OptixProgramGroup* out) {
    const auto fn = entry<GroupCreateFn>(g_optixFunctionTable_118.program_group_create);
    if (fn == nullptr) return kNotLoaded;
    ProgramGroupDesc desc;
    // Zeroes the whole union, not just the member set below, so that the unused hit entries reach
    // the driver as null.
    std::memset(static_cast<void*>(&desc), 0, sizeof desc);
    if (program.kind == ProgramKind::hit) {
        desc.kind = kKindHit;
        desc.hit.closest_hit_module = program.module;
        desc.hit.closest_hit_entry = program.entry;
    } else {
        // Hit was handled above, so what is not raygen here becomes a miss group.
        desc.kind = program.kind == ProgramKind::raygen ? kKindRaygen : kKindMiss;
        desc.single.module = program.module;
        desc.single.entry = program.entry;
    }
    const uint32_t options = 0;
    // This log is dropped on return; a failure reaches the caller as the result code alone.
    char log[4096];
    size_t log_size = sizeof log;
    return fn(context, &desc, 1, &options, log, &log_size, out);
}

// The trace depth is the one link setting the caller chooses. `groups` must hold `count` handles,
// in one block.
OptixResult create_pipeline(OptixDeviceContext context, const OptixProgramGroup* groups, uint32_t count,
                            uint32_t max_trace_depth, OptixPipeline* out) {
    const auto fn = entry<PipelineCreateFn>(g_optixFunctionTable_118.pipeline_create);
    if (fn == nullptr) return kNotLoaded;
    const PipelineCompileOptions compile;
    PipelineLinkOptions link;
    link.max_trace_depth = max_trace_depth;
    char log[4096];
    size_t log_size = sizeof log;
    return fn(context, &compile, &link, groups, count, log, &log_size, out);
}

// The four sizes keep the order declared in PipelineApi: from traversal, from state, continuation,
// traversable depth. They share one type, so swapped arguments would still compile.
OptixResult set_stack_size(OptixPipeline p, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    const auto fn = entry<StackSizeFn>(g_optixFunctionTable_118.pipeline_set_stack_size);
    return fn == nullptr ? kNotLoaded : fn(p, a, b, c, d);
}

// With an empty slot nothing is destroyed and the caller gets kNotLoaded; the two destroy calls
// below do the same.
OptixResult destroy_module(OptixModule m) {
    const auto fn = entry<ModuleDestroyFn>(g_optixFunctionTable_118.module_destroy);
    return fn == nullptr ? kNotLoaded : fn(m);
}

OptixResult destroy_program_group(OptixProgramGroup g) {
    const auto fn = entry<GroupDestroyFn>(g_optixFunctionTable_118.program_group_destroy);
    return fn == nullptr ? kNotLoaded : fn(g);
}

OptixResult destroy_pipeline(OptixPipeline p) {
    const auto fn = entry<PipelineDestroyFn>(g_optixFunctionTable_118.pipeline_destroy);
    return fn == nullptr ? kNotLoaded : fn(p);
}

// The driver writes the record header through `header`, so the caller must supply host memory with
// room for it.
OptixResult pack_header(OptixProgramGroup g, void* header) {
    const auto fn = entry<PackHeaderFn>(g_optixFunctionTable_118.sbt_record_pack_header);
    return fn == nullptr ? kNotLoaded : fn(g, header);
}

// A launch is queued on the stream and may return before it has run, so the memory behind `params`
// and the table's records must stay alive until the stream has finished with them.
OptixResult launch(OptixPipeline p, CudaStream s, DevicePtr params, size_t bytes, const ShaderBindingTable& sbt,
                   uint32_t w, uint32_t h, uint32_t d) {
    const auto fn = entry<LaunchFn>(g_optixFunctionTable_118.launch);
    return fn == nullptr ? kNotLoaded : fn(p, s, params, bytes, &sbt, w, h, d);
}

}  // namespace

const PipelineApi& driver_pipeline_api() {
    // Matched by position: a member added to PipelineApi needs its function at the same place
    // here. The wrappers look up g_optixFunctionTable_118 on each call, so this table stays valid
    // when the driver table is loaded later or filled again.
    static const PipelineApi api{&create_module,    &create_program_group, &create_pipeline,
                                 &set_stack_size,   &destroy_module,       &destroy_program_group,
                                 &destroy_pipeline, &pack_header,          &launch};
    return api;
}

}  // namespace qaro::optix
