#pragma once
// What a SPIR-V module offers a pipeline, read from its words without the
// driver: its entry points and the descriptor bindings it declares. A caller
// that binds its own buffers to a module it did not build checks these first,
// so that another kernel never runs on them.
#include <cstdint>
#include <string>
#include <vector>

namespace qaro::vulkan {

struct SpirvEntryPoint {
    uint32_t execution_model = 0;  // 5: GLCompute
    std::string name;
};

// One variable decorated with a descriptor set and a binding.
struct SpirvDescriptorBinding {
    uint32_t set = 0;
    uint32_t binding = 0;
    // A buffer block: StorageBuffer storage (or Uniform storage with BufferBlock).
    bool storage_buffer = false;
    // Not NonWritable, on the variable or on every member of its block.
    bool writable = false;
    // ArrayStride of the block's last member when it is a runtime array, else 0.
    uint32_t runtime_array_stride = 0;
};

struct SpirvInterface {
    std::vector<SpirvEntryPoint> entry_points;
    std::vector<SpirvDescriptorBinding> bindings;  // in declaration order
};

constexpr uint32_t kSpirvGLCompute = 5;

// The interface of a module whose header (5 words, magic first) is present;
// false when an instruction's word count is zero or runs past the end.
bool read_spirv_interface(const std::vector<uint32_t>& words, SpirvInterface& out);

}  // namespace qaro::vulkan
