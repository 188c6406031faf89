#pragma once
// Resident Turbid kernels are SPIR-V files beside the trace shader, accepted only
// when their SHA-256 equals the digest the build compiled into the module
// (generated header turbid_kernel_digests.hpp, one constant per artifact, checked
// against the committed manifest shaders/turbid_kernels.sha256). There is no
// bypass and no fallback: a missing, malformed or different file is an error.
#include <cstdint>
#include <string>
#include <vector>

namespace qaro::backend {

// The verified file as SPIR-V words; `name` is the artifact name of the messages.
std::vector<uint32_t> read_verified_turbid_spirv(const std::string& path, const char* name, const char* expected);

}  // namespace qaro::backend
