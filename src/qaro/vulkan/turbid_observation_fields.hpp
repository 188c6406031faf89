#pragma once
// The Turbid observation field of one Vulkan camera run: in thermal or SIF-only
// mode, every resident field whose source is of the scene's mode, by ascending
// field id. None binds nothing; one is bound as it is resident; two or more are
// merged into Buffers of this run (cells and owners re-indexed, one instance
// map), released with the object.
#include <array>
#include <cstdint>

#include "vulkan/turbid_residency.hpp"

namespace qaro::vulkan {

class VulkanSceneManager;

class ObservationFieldBinding {
public:
    // Resolves every field of the scene (a stale one throws); a matching field
    // must be resident with its sources and instance map, and carry the scene's
    // band count. Throws before any device work for those checks.
    explicit ObservationFieldBinding(const VulkanSceneManager& scene);

    bool bound() const { return field_ != nullptr; }
    // Cells, bounds, bins, front source, back source, instance map; `placeholder`
    // for each when nothing is bound.
    std::array<const Buffer*, 6> buffers(const Buffer* placeholder) const;

private:
    TurbidFieldBuffers merged_;
    const TurbidFieldBuffers* field_ = nullptr;
};

}  // namespace qaro::vulkan
