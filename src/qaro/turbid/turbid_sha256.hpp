#pragma once
// SHA-256 (FIPS 180-4) of a byte string as 64 lower-case hexadecimal digits.
// The Vulkan backend accepts a resident Turbid kernel only when the digest of its
// file equals the one the build pinned into the module.
#include <cstdint>
#include <string>
#include <vector>

namespace qaro::backend {

std::string turbid_sha256(const std::vector<uint8_t>& bytes);

}  // namespace qaro::backend
