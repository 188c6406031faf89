#pragma once
// The OptiX calls of the Simulator's pipelines, as one table with plain
// arguments: module and program-group creation, pipelines, stack sizes, SBT
// header packing and launches. The module fills it from the driver's function
// table; the C++ tests put a recording stand-in in its place. Codes are OptiX
// result codes, 0 success.
#include <cstddef>
#include <cstdint>
#include <string>

#include "optix/optix_host_api.hpp"

namespace qaro::optix {

enum class ProgramKind : uint32_t { raygen = 0, miss = 1, hit = 2 };

struct ProgramEntry {
    ProgramKind kind;
    OptixModule module;
    const char* entry;
};

// The launch's view of a shader binding table (records are device addresses).
struct ShaderBindingTable {
    DevicePtr raygen_record = 0;
    DevicePtr exception_record = 0;
    DevicePtr miss_record_base = 0;
    uint32_t miss_record_stride = 0;
    uint32_t miss_record_count = 0;
    DevicePtr hitgroup_record_base = 0;
    uint32_t hitgroup_record_stride = 0;
    uint32_t hitgroup_record_count = 0;
    DevicePtr callables_record_base = 0;
    uint32_t callables_record_stride = 0;
    uint32_t callables_record_count = 0;
};
static_assert(sizeof(ShaderBindingTable) == 64, "shader binding table layout");

struct PipelineApi {
    // `log` receives up to `log_bytes` of the compiler log.
    OptixResult (*create_module)(OptixDeviceContext context, const std::string& ptx, char* log, size_t log_bytes,
                                 OptixModule* out);
    OptixResult (*create_program_group)(OptixDeviceContext context, const ProgramEntry& program, OptixProgramGroup* out);
    OptixResult (*create_pipeline)(OptixDeviceContext context, const OptixProgramGroup* groups, uint32_t count,
                                   uint32_t max_trace_depth, OptixPipeline* out);
    OptixResult (*set_stack_size)(OptixPipeline pipeline, uint32_t from_traversal, uint32_t from_state,
                                  uint32_t continuation, uint32_t max_traversable_depth);
    OptixResult (*destroy_module)(OptixModule module);
    OptixResult (*destroy_program_group)(OptixProgramGroup group);
    OptixResult (*destroy_pipeline)(OptixPipeline pipeline);
    OptixResult (*pack_header)(OptixProgramGroup group, void* header);
    OptixResult (*launch)(OptixPipeline pipeline, CudaStream stream, DevicePtr params, size_t params_bytes,
                          const ShaderBindingTable& sbt, uint32_t width, uint32_t height, uint32_t depth);
};

// The calls through the process-wide driver function table.
const PipelineApi& driver_pipeline_api();

}  // namespace qaro::optix
