/*
 * Finds the PTX folder from the location of the loaded binary and words the error for a PTX file
 * that does not open. The rebuild advice appears only when the build made no programs and the
 * searched folder is the installed one.
 */
#include "optix/program_files.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#ifndef QARO_OPTIX_PROGRAMS_BUILT
#define QARO_OPTIX_PROGRAMS_BUILT 0
#endif

namespace qaro::optix {
namespace {

namespace fs = std::filesystem;

// The folder itself, whatever its spelling (trailing slash, dots, links).
fs::path folder_identity(const fs::path& p) {
    std::error_code error;
    fs::path folder = fs::weakly_canonical(fs::absolute(p, error), error);
    if (error) return {};
    // A trailing slash leaves an empty last component; taking the parent makes "/a/ptx/" equal to
    // "/a/ptx".
    if (!folder.has_filename()) folder = folder.parent_path();
    return folder;
}

}  // namespace

bool optix_programs_built() { return QARO_OPTIX_PROGRAMS_BUILT != 0; }

std::string installed_ptx_dir() {
    Dl_info info{};
    // Looking up this function's own address yields the path of the binary that contains it; a
    // failed lookup gives an empty string.
    if (dladdr(reinterpret_cast<void*>(&installed_ptx_dir), &info) == 0 || info.dli_fname == nullptr) return {};
    return (fs::path(info.dli_fname).parent_path() / "ptx").string();
}

std::string missing_ptx_message(const std::string& ptx_dir, const std::string& path) {
    const std::string installed = installed_ptx_dir();
    if (!optix_programs_built() && !installed.empty() && !ptx_dir.empty() &&
        folder_identity(ptx_dir) == folder_identity(installed))
        return "This qaro3d installation was built without the OptiX device programs (no OptiX SDK at build "
               "time), so " +
               path + " does not exist. Rebuild qaro3d with OptiX_INSTALL_DIR set to an installed OptiX SDK to "
               "run OptiX simulations.";
    return "Cannot open PTX: " + path;
}

}  // namespace qaro::optix
