// Run-time loading of the OptiX entry points from the display driver.
#include "optix/optix_loader.hpp"

#include <dlfcn.h>

#include <cstring>

namespace qaro::optix {

// Starts value-initialized, so a call made before any load finds a null slot, which the pipeline
// wrappers turn into a result code instead of jumping through it.
OptixFunctionTable g_optixFunctionTable_118{};

namespace {

// RTLD_NOW resolves the library's undefined symbols at once, so a driver with a broken dependency
// gives null here rather than failing in the middle of a later call.
void* open_library(const char* name) { return dlopen(name, RTLD_NOW); }
void* find_symbol(void* library, const char* name) { return dlsym(library, name); }

constexpr const char* kDriverLibrary = "libnvoptix.so.1";
constexpr const char* kQuerySymbol = "optixQueryFunctionTable";

struct ErrorText {
    OptixResult code;
    const char* name;
    const char* description;
};

// What can be said about a code before the driver's own texts are available.
constexpr ErrorText kLoaderErrorTexts[] = {
    {kOptixSuccess, "OPTIX_SUCCESS", "Success"},
    {kOptixErrorInvalidValue, "OPTIX_ERROR_INVALID_VALUE", "Invalid value"},
    {kOptixErrorUnsupportedAbiVersion, "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION",
     "The driver does not support this ABI version"},
    {kOptixErrorFunctionTableSizeMismatch, "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH",
     "The driver's function table has another size"},
    {kOptixErrorInvalidEntryFunctionOptions, "OPTIX_ERROR_INVALID_ENTRY_FUNCTION_OPTIONS",
     "Invalid options for the entry function"},
    {kOptixErrorLibraryNotFound, "OPTIX_ERROR_LIBRARY_NOT_FOUND", "The OptiX driver library was not found"},
    {kOptixErrorEntrySymbolNotFound, "OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND",
     "The OptiX driver library has no entry function"},
    {kOptixErrorLibraryUnloadFailure, "OPTIX_ERROR_LIBRARY_UNLOAD_FAILURE",
     "The OptiX driver library could not be unloaded"},
};

// Null means the code has no row, as with kOptixErrorNotCompatible, which has a hint in init_hint
// but no entry in the table. A non-null result points into static storage and stays valid.
const ErrorText* loader_error_text(OptixResult code) {
    for (const ErrorText& t : kLoaderErrorTexts)
        if (t.code == code) return &t;
    return nullptr;
}

// Returns a string literal on each path, default included, so optix_init_failure_message can
// append it without a null test.
const char* init_hint(OptixResult code) {
    switch (code) {
        case kOptixErrorUnsupportedAbiVersion:
            return "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION \u2014 driver does not support the OptiX 9.1 ABI. Update to "
                   "the latest NVIDIA driver (R580+).";
        case kOptixErrorFunctionTableSizeMismatch:
            return "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH \u2014 driver/SDK ABI mismatch. Update to the latest "
                   "NVIDIA driver (R580+).";
        case kOptixErrorLibraryNotFound:
            return "OPTIX_ERROR_LIBRARY_NOT_FOUND \u2014 nvoptix.dll not found. Reinstall the NVIDIA display driver "
                   "(not just CUDA).";
        case kOptixErrorEntrySymbolNotFound:
            return "OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND \u2014 driver is too old for the OptiX SDK this build was "
                   "compiled against. Update to the latest NVIDIA Studio/Game Ready driver (R580+).";
        case kOptixErrorNotCompatible:
            return "OPTIX_ERROR_NOT_COMPATIBLE \u2014 driver does not support OptiX. Install/update the NVIDIA "
                   "display driver.";
        case kOptixErrorCudaNotInitialized:
            return "OPTIX_ERROR_CUDA_NOT_INITIALIZED \u2014 CUDA context not ready.";
        default:
            return "(unrecognized OptiX init error code)";
    }
}

}  // namespace

// The local static is built once, on the first call, and the reference stays valid until the
// process ends.
const LibraryLoader& system_library_loader() {
    static const LibraryLoader loader{&open_library, &find_symbol};
    return loader;
}

OptixResult load_optix_function_table(const LibraryLoader& loader, OptixFunctionTable& table) {
    // On a reload these slots may still hold functions of the previous load. Clearing them first
    // means that, after an early return below, optix_error_name and optix_error_string use the
    // fixed texts. The early returns leave the other slots as they were.
    table.get_error_name = nullptr;
    table.get_error_string = nullptr;
    void* library = loader.open(kDriverLibrary);
    if (library == nullptr) return kOptixErrorLibraryNotFound;
    void* entry = loader.symbol(library, kQuerySymbol);
    if (entry == nullptr) return kOptixErrorEntrySymbolNotFound;
    auto query = reinterpret_cast<OptixQueryFunctionTableFn>(entry);
    // No query options are passed. The table size goes along with the ABI version so that the
    // driver can refuse a table of another size instead of writing past its end.
    return query(kOptixAbiVersion, 0, nullptr, nullptr, &table, sizeof(OptixFunctionTable));
}

// Code 7804, for example, gives "Failed to initialize OptiX (code 7804): " and then the
// library-not-found hint.
std::string optix_init_failure_message(OptixResult code) {
    return "Failed to initialize OptiX (code " + std::to_string(code) + "): " + init_hint(code);
}

// The driver's text wins when its slot is filled. After a failed open, code 7804 takes the second
// path and yields "OPTIX_ERROR_LIBRARY_NOT_FOUND".
const char* optix_error_name(const OptixFunctionTable& table, OptixResult code) {
    if (table.get_error_name != nullptr) return table.get_error_name(code);
    const ErrorText* t = loader_error_text(code);
    return t != nullptr ? t->name : "Unknown OptixResult code";
}

// Tests its own slot, independently of get_error_name. The result is never null on the fixed-text
// path.
const char* optix_error_string(const OptixFunctionTable& table, OptixResult code) {
    if (table.get_error_string != nullptr) return table.get_error_string(code);
    const ErrorText* t = loader_error_text(code);
    return t != nullptr ? t->description : "Unknown OptixResult code";
}

}  // namespace qaro::optix
