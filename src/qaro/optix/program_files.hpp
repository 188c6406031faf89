#pragma once
// Where the OptiX device programs come from: the PTX files a build with the
// OptiX SDK installs beside the module, and what a run says when it finds none.
#include <string>

namespace qaro::optix {

// Whether this build made the OptiX device programs (an OptiX SDK was given).
bool optix_programs_built();

// The folder beside the module (or the program holding this code) where a
// build installs its PTX files.
std::string installed_ptx_dir();

// The error of a PTX file at `path` (in `ptx_dir`) that does not open: this
// installation was built without the OptiX programs, when `ptx_dir` is the
// installation's own folder and the build made none; else "Cannot open PTX: "
// and the path.
std::string missing_ptx_message(const std::string& ptx_dir, const std::string& path);

}  // namespace qaro::optix
