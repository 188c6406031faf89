#pragma once
// The reusable device buffers of the resident Turbid processes, owned by the
// scene and created by the first stager that needs them. Slots are numbered
// from 1 as the process descriptions number them; each grows through
// ensure_turbid_buffer_capacity, never shrinks and keeps no content across a
// growth. Slots are released from the last to the first.
#include <cstdint>
#include <memory>

#include "vulkan/buffer.hpp"
#include "vulkan/run_workspaces.hpp"

namespace qaro::vulkan {

class VulkanContext;

// Usage of every Turbid workspace buffer: transfer source and destination, storage.
constexpr uint32_t kTurbidWorkspaceUsage =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

// The slot's buffer when it holds `bytes`; otherwise a new one (256 bytes for an
// empty slot asked for at most 256, else 512 or the current size doubled until
// it holds `bytes`) replaces it once made. Host-visible coherent memory,
// device-local preferred.
Buffer& ensure_turbid_buffer_capacity(std::unique_ptr<Buffer>& slot, VulkanContext& context, uint64_t bytes);

template <int N>
struct NumberedTurbidSlots : BufferSlots<N> {
    std::unique_ptr<Buffer>& slot(int k) { return this->slots[k - 1]; }
    Buffer& at(int k) { return *this->slots[k - 1]; }
};

// Slots 1 to 7: per-sample positions, normals, medium and instance ids, active
// offsets and lists (unpacked from the resident samples); 8 to 12: the leaf
// RRT's outputs; 13 to 17: the owner transport maps; 18 to 21: per-owner optics
// and wavelengths of the radiation assembly; 29: its group records.
struct TurbidRadiationWorkspace : NumberedTurbidSlots<29> {};

// Slot 1: owner records; 3, 4: copies of the RRT's top and bottom longwave; 2,
// 10: per-sample absorbed longwave and temperature change; 7, 8: sunlit and
// shaded temperatures; 9: per-instance longwave radiance; 11, 12: status.
struct TurbidEnergyBalanceWorkspace : NumberedTurbidSlots<12> {};

struct TurbidPhysiologyWorkspace {
    std::unique_ptr<Buffer> owner_records, co2, relative_humidity;
};

// The five outputs of a resident leaf RRT (slots 8 to 12 of the radiation
// workspace), valid until the next run grows them.
struct TurbidLeafRRTResidentOutputs {
    const Buffer* total_top = nullptr;
    const Buffer* total_bottom = nullptr;
    const Buffer* direct_top = nullptr;
    const Buffer* direct_bottom = nullptr;
    const Buffer* sunlit_probability = nullptr;
};

}  // namespace qaro::vulkan
