/*
 * Reads a kernel file and returns its words only after two gates, the file status and then the
 * SHA-256 digest. Each failure throws std::runtime_error with the artifact's name.
 */
#include "vulkan/turbid_artifacts.hpp"

#include <stdexcept>

#include "turbid/turbid_sha256.hpp"
#include "vulkan/turbid_kernels.hpp"

namespace qaro::backend {

std::vector<uint32_t> read_verified_turbid_spirv(const std::string& path, const char* name, const char* expected) {
    std::vector<uint8_t> bytes;
    const vulkan::SpirvFileStatus status = vulkan::read_spirv_file(path, bytes);
    if (status == vulkan::SpirvFileStatus::missing)
        throw std::runtime_error(std::string("Vulkan resident Turbid artifact '") + name +
                                 "' is missing. No fallback was performed.");
    if (status == vulkan::SpirvFileStatus::invalid)
        throw std::runtime_error(std::string("invalid Vulkan resident Turbid artifact '") + name +
                                 "'. No fallback was performed.");
    // The digest covers the raw bytes as read, before they become words, so a single changed byte
    // is enough to refuse the file.
    if (turbid_sha256(bytes) != expected)
        throw std::runtime_error(std::string("Vulkan resident Turbid artifact '") + name +
                                 "' hash is stale or unpinned. No fallback was performed.");
    return vulkan::spirv_words(bytes);
}

}  // namespace qaro::backend
