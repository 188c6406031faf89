#pragma once
// The process-wide OptiX function table and its loader. The driver library is
// opened at run time, so the module imports on machines without an NVIDIA driver;
// the library calls go through a replaceable loader so that tests can stand in
// for a missing or broken driver.
#include <string>

#include "optix/optix_host_api.hpp"

namespace qaro::optix {

// Every OptiX call of the process goes through this table; each context
// construction fills it again.
extern OptixFunctionTable g_optixFunctionTable_118;

struct LibraryLoader {
    void* (*open)(const char* name);                   // immediate binding; null when absent
    void* (*symbol)(void* library, const char* name);  // null when absent
};

// dlopen / dlsym of the running system.
const LibraryLoader& system_library_loader();

// Clears the two error-text slots, opens the driver library, looks up its query
// entry and fills `table` for ABI 118. Returns 0 or the OptiX result code
// (7804 library missing, 7805 entry missing, or the query's own code). The
// library handle stays open for the life of the process.
OptixResult load_optix_function_table(const LibraryLoader& loader, OptixFunctionTable& table);

// "Failed to initialize OptiX (code N): " followed by the hint for the code.
std::string optix_init_failure_message(OptixResult code);

// Name and description of a result code through the table's first two slots,
// with fixed texts for the loader's own codes when those slots are empty.
const char* optix_error_name(const OptixFunctionTable& table, OptixResult code);
const char* optix_error_string(const OptixFunctionTable& table, OptixResult code);

}  // namespace qaro::optix
