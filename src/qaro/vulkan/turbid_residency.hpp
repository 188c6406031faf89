#pragma once
// Device copies of a Vulkan scene's committed Turbid tables. The host tables
// (domains, states, fields) stay the authority for ids, tokens and revisions;
// each buffer table maps an id to the Buffers built from that entry. Buffers
// are shared: a commit copies an unchanged entry (same revision) with its
// Buffers instead of uploading again, and staged copies or staged process
// results may hold the same Buffer; a Buffer goes with its last owner.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "vulkan/buffer.hpp"

namespace qaro::vulkan {

// Every resident Turbid Buffer: transfer source and destination, storage;
// host-visible coherent memory, device-local when the device has it.
constexpr uint32_t kTurbidResidentUsage =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

// A domain's sample pool: the 96-byte sample records and the owner offsets
// (one u64 per owner plus one), both exactly as the host pool stores them.
struct TurbidDomainBuffers {
    std::shared_ptr<Buffer> samples;
    std::shared_ptr<Buffer> owner_offsets;
    uint64_t resident_revision = 0;
    uint64_t buffer_generation_id = 0;

    uint64_t buffer_count() const { return (samples ? 1 : 0) + (owner_offsets ? 1 : 0); }
};

// A state's values: the plane buffer and the convergence words of
// turbid/turbid_state_planes.hpp and, for device radiation states only, the
// per-sample branch spectra.
struct TurbidStateBuffers {
    std::shared_ptr<Buffer> state;
    std::shared_ptr<Buffer> convergence;
    std::shared_ptr<Buffer> direct_spectrum;
    std::shared_ptr<Buffer> diffuse_spectrum;
    uint32_t spectral_band_count = 0;
    uint64_t state_revision = 0;
    uint64_t buffer_generation_id = 0;
    uint64_t domain_id = 0;

    uint64_t buffer_count() const {
        return (state ? 1 : 0) + (convergence ? 1 : 0) + (direct_spectrum ? 1 : 0) + (diffuse_spectrum ? 1 : 0);
    }
};

// A field's device records (turbid/turbid_device_records.hpp) and, for an
// observation field, its two source spectra; filled by the field commit. The
// cells buffer has one slot per planned cell, the first `cell_count` used.
struct TurbidFieldBuffers {
    std::shared_ptr<Buffer> cells;
    std::shared_ptr<Buffer> bounds;
    std::shared_ptr<Buffer> bins;
    std::shared_ptr<Buffer> front_source;
    std::shared_ptr<Buffer> back_source;
    std::shared_ptr<Buffer> instance_map;  // none in a scene without instances
    uint32_t spectral_band_count = 0;      // 0 for a plain field
    uint32_t instance_count = 0;
    std::vector<uint32_t> owner_root_cells;
    uint32_t owner_count = 0;
    uint32_t cell_count = 0;
    uint64_t field_revision = 0;
    uint64_t buffer_generation_id = 0;
    uint64_t domain_id = 0;
    uint64_t state_id = 0;

    uint64_t buffer_count() const {
        return (cells ? 1 : 0) + (bounds ? 1 : 0) + (bins ? 1 : 0) + (front_source ? 1 : 0) + (back_source ? 1 : 0) +
               (instance_map ? 1 : 0);
    }
};

using TurbidDomainBufferTable = std::unordered_map<uint64_t, TurbidDomainBuffers>;
using TurbidStateBufferTable = std::unordered_map<uint64_t, TurbidStateBuffers>;
using TurbidFieldBufferTable = std::unordered_map<uint64_t, TurbidFieldBuffers>;

class VulkanSceneManager;

// Makes and fills the resident Buffers of one commit. Every Buffer is preceded
// by the checkpoint "allocation:n" and every upload by "upload:n", each n
// counting from 1 within the commit; the scene's counters count each step done.
// Each Buffer has exactly its content's size, filled by one upload at offset 0.
class TurbidBufferStager {
public:
    TurbidBufferStager(VulkanSceneManager& scene, uint64_t& allocation_count, uint64_t& upload_count)
        : scene_(scene), allocation_count_(allocation_count), upload_count_(upload_count) {}

    std::shared_ptr<Buffer> allocate(uint64_t bytes);
    void upload(Buffer& buffer, const void* data, uint64_t bytes);
    // Buffers made so far: what a failed commit counts as freed.
    uint64_t created() const { return allocations_; }

private:
    VulkanSceneManager& scene_;
    uint64_t& allocation_count_;
    uint64_t& upload_count_;
    uint64_t allocations_ = 0;
    uint64_t uploads_ = 0;
};

}  // namespace qaro::vulkan
