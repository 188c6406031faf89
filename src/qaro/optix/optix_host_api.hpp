#pragma once
// The small part of the OptiX 9.1 host interface (ABI 118) this backend calls,
// declared here from the public API documentation: opaque handles, result codes,
// the option and build-input records it fills, and the driver's function table.
//
// NOT VERIFIABLE WITHOUT A DRIVER: no NVIDIA driver or OptiX runtime exists on
// the build machines, so the slot positions of the function table and the
// record layouts below could not be checked against a running library. Every
// position sits in this one file (the static_asserts pin them) so that a check
// on a machine with a driver corrects them in one place.
#include <cstddef>
#include <cstdint>

namespace qaro::optix {

using OptixResult = int32_t;
using OptixDeviceContext = struct OptixDeviceContextOpaque*;
using OptixModule = struct OptixModuleOpaque*;
using OptixProgramGroup = struct OptixProgramGroupOpaque*;
using OptixPipeline = struct OptixPipelineOpaque*;
using OptixTraversableHandle = uint64_t;
using CudaContext = void*;  // the driver's current-context handle
using CudaStream = void*;
using DevicePtr = uint64_t;  // device address as the driver sees it

// Result codes this backend tests or names.
constexpr OptixResult kOptixSuccess = 0;
constexpr OptixResult kOptixErrorInvalidValue = 7001;
constexpr OptixResult kOptixErrorCudaNotInitialized = 7052;
constexpr OptixResult kOptixErrorNotCompatible = 7400;
constexpr OptixResult kOptixErrorUnsupportedAbiVersion = 7801;
constexpr OptixResult kOptixErrorFunctionTableSizeMismatch = 7802;
constexpr OptixResult kOptixErrorInvalidEntryFunctionOptions = 7803;
constexpr OptixResult kOptixErrorLibraryNotFound = 7804;
constexpr OptixResult kOptixErrorEntrySymbolNotFound = 7805;
constexpr OptixResult kOptixErrorLibraryUnloadFailure = 7806;

constexpr int kOptixAbiVersion = 118;  // OptiX 9.1

// Build-input, format and operation values.
constexpr uint32_t kBuildInputTriangles = 0x2141;
constexpr uint32_t kBuildInputInstances = 0x2143;
constexpr uint32_t kVertexFormatFloat3 = 0x2121;
constexpr uint32_t kIndicesFormatUnsignedInt3 = 0x2103;
constexpr uint32_t kBuildOperationBuild = 0x2161;
constexpr uint32_t kBuildOperationUpdate = 0x2162;
constexpr uint32_t kBuildFlagAllowUpdate = 1;
constexpr uint32_t kBuildFlagPreferFastTrace = 4;
constexpr uint32_t kGeometryFlagNone = 0;
constexpr uint32_t kInstanceFlagNone = 0;

using OptixLogCallback = void (*)(unsigned int level, const char* tag, const char* message, void* data);

struct OptixDeviceContextOptions {
    OptixLogCallback log_callback = nullptr;
    void* log_callback_data = nullptr;
    int32_t log_callback_level = 0;
    int32_t validation_mode = 0;  // 0 off
};
static_assert(sizeof(OptixDeviceContextOptions) == 24, "device context options layout");

struct OptixMotionOptions {
    uint16_t num_keys = 0;
    uint16_t flags = 0;
    float time_begin = 0.0f;
    float time_end = 0.0f;
};

struct OptixAccelBuildOptions {
    uint32_t build_flags = 0;
    uint32_t operation = 0;
    OptixMotionOptions motion{};
};
static_assert(sizeof(OptixAccelBuildOptions) == 20, "acceleration build options layout");

struct OptixAccelBufferSizes {
    size_t output_bytes = 0;
    size_t temp_bytes = 0;
    size_t temp_update_bytes = 0;
};

// Leading members of the triangle build input; the members after them (micromaps)
// stay zero because the whole build input is zeroed before it is filled.
struct OptixBuildInputTriangleArray {
    const DevicePtr* vertex_buffers;
    uint32_t num_vertices;
    uint32_t vertex_format;
    uint32_t vertex_stride_bytes;
    DevicePtr index_buffer;
    uint32_t num_index_triplets;
    uint32_t index_format;
    uint32_t index_stride_bytes;
    DevicePtr pre_transform;
    const uint32_t* flags;
    uint32_t num_sbt_records;
    DevicePtr sbt_index_offset_buffer;
    uint32_t sbt_index_offset_size_bytes;
    uint32_t sbt_index_offset_stride_bytes;
    uint32_t primitive_index_offset;
    uint32_t transform_format;
};
static_assert(offsetof(OptixBuildInputTriangleArray, index_buffer) == 24, "triangle input layout");
static_assert(offsetof(OptixBuildInputTriangleArray, num_sbt_records) == 64, "triangle input layout");
static_assert(offsetof(OptixBuildInputTriangleArray, primitive_index_offset) == 88, "triangle input layout");

struct OptixBuildInputInstanceArray {
    DevicePtr instances;
    uint32_t num_instances;
    uint32_t instance_stride_bytes;  // 0: the default 80-byte record
};

struct OptixBuildInput {
    uint32_t type;
    union {
        OptixBuildInputTriangleArray triangle_array;
        OptixBuildInputInstanceArray instance_array;
        char pad[1024];
    };
};
static_assert(sizeof(OptixBuildInput) == 1032, "build input layout");
static_assert(offsetof(OptixBuildInput, triangle_array) == 8, "build input layout");

// One instance of an instance acceleration structure (80 bytes, 16-byte aligned on the device).
struct OptixInstance {
    float transform[12];  // row-major 3 x 4 object-to-world
    uint32_t instance_id;
    uint32_t sbt_offset;
    uint32_t visibility_mask;
    uint32_t flags;
    OptixTraversableHandle traversable_handle;
    uint32_t pad[2];
};
static_assert(sizeof(OptixInstance) == 80, "instance record layout");
static_assert(offsetof(OptixInstance, instance_id) == 48, "instance record layout");
static_assert(offsetof(OptixInstance, traversable_handle) == 64, "instance record layout");

struct OptixAccelEmitDesc;

using OptixGetErrorNameFn = const char* (*)(OptixResult);
using OptixGetErrorStringFn = const char* (*)(OptixResult);
using OptixDeviceContextCreateFn = OptixResult (*)(CudaContext, const OptixDeviceContextOptions*,
                                                   OptixDeviceContext*);
using OptixDeviceContextDestroyFn = OptixResult (*)(OptixDeviceContext);
using OptixAccelComputeMemoryUsageFn = OptixResult (*)(OptixDeviceContext, const OptixAccelBuildOptions*,
                                                       const OptixBuildInput*, unsigned int, OptixAccelBufferSizes*);
using OptixAccelBuildFn = OptixResult (*)(OptixDeviceContext, CudaStream, const OptixAccelBuildOptions*,
                                          const OptixBuildInput*, unsigned int, DevicePtr, size_t, DevicePtr, size_t,
                                          OptixTraversableHandle*, const OptixAccelEmitDesc*, unsigned int);
// Entries the Simulator's pipelines use; their argument records are declared with it.
using OptixOpaqueEntry = void (*)();

// The driver's entry points for ABI 118: 60 slots of 8 bytes. Named slots are the
// ones this system calls; the others are kept as opaque entries so every named slot
// keeps its position.
struct OptixFunctionTable {
    OptixGetErrorNameFn get_error_name;                         // 0
    OptixGetErrorStringFn get_error_string;                     // 1
    OptixDeviceContextCreateFn device_context_create;           // 2
    OptixDeviceContextDestroyFn device_context_destroy;         // 3
    OptixOpaqueEntry device_context_other[8];                   // 4-11: properties, log callback, cache
    OptixOpaqueEntry module_create;                             // 12
    OptixOpaqueEntry module_create_with_tasks;                  // 13
    OptixOpaqueEntry module_get_compilation_state;              // 14
    OptixOpaqueEntry module_destroy;                            // 15
    OptixOpaqueEntry builtin_is_module_get;                     // 16
    OptixOpaqueEntry task_execute;                              // 17
    OptixOpaqueEntry program_group_create;                      // 18
    OptixOpaqueEntry program_group_destroy;                     // 19
    OptixOpaqueEntry program_group_get_stack_size;              // 20
    OptixOpaqueEntry pipeline_create;                           // 21
    OptixOpaqueEntry pipeline_destroy;                          // 22
    OptixOpaqueEntry pipeline_set_stack_size;                   // 23
    OptixAccelComputeMemoryUsageFn accel_compute_memory_usage;  // 24
    OptixAccelBuildFn accel_build;                              // 25
    OptixOpaqueEntry accel_other[14];                           // 26-39: relocation, compaction, micromaps
    OptixOpaqueEntry sbt_record_pack_header;                    // 40
    OptixOpaqueEntry launch;                                    // 41
    OptixOpaqueEntry later_entries[18];                         // 42-59: denoiser and newer entries
};
static_assert(sizeof(OptixFunctionTable) == 480, "the ABI 118 function table is 480 bytes");
static_assert(offsetof(OptixFunctionTable, accel_build) == 25 * 8, "function table slot");
static_assert(offsetof(OptixFunctionTable, launch) == 41 * 8, "function table slot");

// optixQueryFunctionTable, the one symbol looked up in the driver library.
using OptixQueryFunctionTableFn = OptixResult (*)(int abi_id, unsigned int num_options, void* option_keys,
                                                  const void** option_values, void* function_table,
                                                  size_t table_bytes);

}  // namespace qaro::optix
