// The device assembly of one Turbid field ("turbid_field_assemble"): eight
// passes in one submission, then the host reads the status, the owner ranges,
// the cells and the bins back, checks them and turns the device topology into
// host cells with their leaf statistics.
#include <cstring>
#include <stdexcept>

#include "turbid/turbid_device_records.hpp"
#include "turbid/turbid_field_fallbacks.hpp"
#include "turbid_kernel_digests.hpp"
#include "vulkan/buffer.hpp"
#include "vulkan/turbid_field_kernel_call.hpp"
#include "vulkan/turbid_field_kernels.hpp"
#include "vulkan/vulkan_context.hpp"

namespace qaro::backend {

namespace {

using vulkan::Buffer;

constexpr uint32_t kAssembleBindings = 11;
// 32 x 134217727 = 4294967264 still fits; one more slot would reach 2^32 and wrap to 0.
constexpr uint32_t kMaxReductionCapacity = 134217727;  // 32 x capacity fits 32 bits

// One layout for all eight passes. arg0 and arg1 change meaning with the pass, so the recorder
// goes back to the base block before a pass that must not see the previous values.
struct AssemblePush {
    uint32_t pass = 0;
    uint32_t sample_count = 0;
    uint32_t owner_count = 0;
    uint32_t cell_capacity = 0;
    uint32_t source_field = 0;
    uint32_t direct_field = 0;
    uint32_t diffuse_field = 0;
    uint32_t max_samples_per_leaf = 0;
    uint32_t arg0 = 0;  // owner (pass 2) or scan selector (passes 4, 5)
    uint32_t arg1 = 0;  // sort phase (pass 2) or scan stride (pass 4)
    uint32_t owner_first = 0;
    uint32_t owner_samples = 0;
};
static_assert(sizeof(AssemblePush) == 48);

// Uploaded as all zeros before the submission and read back after it; a code of 0 therefore means
// that no pass reported a problem.
struct AssemblyStatus {
    uint32_t code = 0;  // 0 built, 1 depth 10 cannot meet the leaf cap, else over capacity
    uint32_t classify = 0;
    uint32_t scan = 0;
    uint32_t fill = 0;
    uint32_t cells_built = 0;
};
static_assert(sizeof(AssemblyStatus) == 20);

// One owner's window of cell slots, from first up to first + reserved, of which the leading used
// slots hold cells. Reserved slots left unused make gaps between owners, which is why the host
// packs its cells separately.
struct OwnerRange {
    uint32_t first = 0;
    uint32_t reserved = 0;
    uint32_t used = 0;
    uint32_t device_word = 0;
};
static_assert(sizeof(OwnerRange) == 16);

// The offsets need one entry more than there are owners, from 0 up to the sample count: owners
// with 3 and 5 samples give 0, 3, 8. An empty domain is refused here, so the passes can count on
// at least one owner and one sample.
void check_contract(const std::vector<uint64_t>& offsets, uint32_t samples, uint32_t owners, uint32_t capacity) {
    if (owners == 0 || samples == 0 || offsets.size() != uint64_t{owners} + 1 || offsets.front() != 0 ||
        offsets.back() != samples)
        throw std::invalid_argument("Vulkan Turbid field owner topology contract is inconsistent");
    if (capacity > kMaxReductionCapacity)
        throw std::overflow_error("Vulkan Turbid field reduction dispatch product overflow");
}

Buffer scratch(vulkan::VulkanContext& context, uint64_t bytes) {
    return Buffer(context, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vulkan::kHostVisibleCoherent);
}

// The eight passes, a barrier after every dispatch.
void record_turbid_field_assemble_dispatch(VkCommandBuffer cmd, const vulkan::TurbidKernelBinding& kernel,
                                           const AssemblePush& block, const std::vector<uint64_t>& offsets) {
    // Dispatches in one submission may overlap on the device without a barrier, and the passes
    // share the same buffers, so each dispatch has to wait for the writes of the one before.
    const auto dispatch = [&](const AssemblePush& push, uint64_t items) {
        vulkan::record_turbid_dispatch(cmd, kernel, &push, sizeof push, items,
                                       vulkan::TurbidBarrier::compute_to_compute);
    };
    const uint64_t slots = uint64_t{kTurbidBinsPerCell} * block.cell_capacity;
    AssemblePush push = block;
    push.pass = 0;
    dispatch(push, slots);
    push.pass = 1;
    dispatch(push, block.sample_count);
    push.pass = 2;
    // Sorts each owner's samples by themselves in n phases of (n + 1) / 2 items, the shape of an
    // odd-even transposition sort: 5 samples take 5 phases of 3. Across owners that makes one
    // dispatch per sample, so the command buffer grows with the sample count.
    for (uint32_t o = 0; o < block.owner_count; ++o) {
        const uint32_t n = static_cast<uint32_t>(offsets[o + 1] - offsets[o]);
        if (n == 0) continue;
        push.arg0 = o;
        push.owner_first = static_cast<uint32_t>(offsets[o]);
        push.owner_samples = n;
        for (uint32_t phase = 0; phase < n; ++phase) {
            push.arg1 = phase;
            dispatch(push, (uint64_t{n} + 1) / 2);
        }
    }
    // Going back to block drops the owner and phase that pass 2 left in the push.
    push = block;
    push.pass = 3;
    dispatch(push, block.sample_count);
    uint32_t selector = 0;
    // A scan by doubling strides, the selector flipping after each step and its last value going
    // to pass 5. Five samples run strides 1, 2 and 4 and end with selector 1; a single sample
    // needs no step and keeps 0.
    if (block.sample_count > 1) {
        push.pass = 4;
        // 64 bits wide, so that doubling 2^31 gives 2^32 and passes any 32-bit sample count; in 32
        // bits it would wrap to 0.
        uint64_t stride = 1;
        for (int step = 0; step < 32; ++step) {
            push.arg0 = selector;
            push.arg1 = static_cast<uint32_t>(stride);
            dispatch(push, block.sample_count);
            selector ^= 1u;
            stride *= 2;
            if (stride >= block.sample_count) break;
        }
    }
    push = block;
    push.pass = 5;
    push.arg0 = selector;
    dispatch(push, block.owner_count);
    push = block;
    push.pass = 6;
    dispatch(push, block.sample_count);
    push.pass = 7;
    dispatch(push, slots);
}

template <typename T>
std::vector<T> download_records(const Buffer& buffer, uint64_t count) {
    std::vector<T> out(static_cast<size_t>(count));
    buffer.download(out.data(), count * sizeof(T));
    return out;
}

void check_status(const AssemblyStatus& status, uint32_t capacity) {
    if (status.code == 1) throw std::invalid_argument("Vulkan Turbid field depth cannot satisfy its leaf sample cap");
    if (status.code != 0) throw std::invalid_argument("Vulkan Turbid field hard budget cannot hold adaptive topology");
    if (status.cells_built > capacity)
        throw std::runtime_error("Vulkan Turbid field device count exceeded its shared capacity");
}

void check_ranges(const std::vector<OwnerRange>& ranges, uint32_t capacity) {
    // The last test subtracts instead of adding: first = 4294967290 with reserved = 10 would add
    // up to 4 in 32 bits and pass. Testing first against the capacity beforehand keeps the
    // subtraction from wrapping. After this, every used slot lies inside the downloaded cells.
    for (const OwnerRange& r : ranges)
        if (r.used > r.reserved || r.first > capacity || r.reserved > capacity - r.first)
            throw std::runtime_error("Vulkan Turbid field produced an invalid owner cell range");
}

// Host cells of the used slots, owner by owner, parents remapped to host
// indices; `slot_of` keeps each host cell's device slot.
void collect_host_cells(VulkanTurbidFieldAssemblyResult& out, const std::vector<DeviceTurbidFieldCell>& device,
                        const std::vector<OwnerRange>& ranges, std::vector<uint32_t>& slot_of) {
    // No slot or host index can equal this mark, since the capacity is at most 134217727.
    constexpr uint32_t kUnused = 0xFFFFFFFFu;
    std::vector<uint32_t> host_of(device.size(), kUnused);
    out.owner_cell_offsets.assign(1, 0);
    for (uint32_t o = 0; o < ranges.size(); ++o) {
        // A device slot, not an index into out.cells; the two differ as soon as an earlier owner
        // leaves reserved slots unused.
        out.owner_root_cells.push_back(ranges[o].first);
        for (uint32_t s = ranges[o].first; s < ranges[o].first + ranges[o].used; ++s) {
            const DeviceTurbidFieldCell& d = device[s];
            if (d.owner_index != o || d.sample_count == 0xFFFFFFFFu || d.depth > kTurbidFieldMaxDepth)
                throw std::runtime_error("Vulkan Turbid field produced invalid cell metadata");
            TurbidFieldCell cell;
            cell.morton_code = turbid_field_cell_key(d.path, d.depth);
            cell.path = d.path;
            cell.parent_index = d.parent_index;
            cell.owner_index = o;
            cell.depth = d.depth;
            cell.sample_count = d.sample_count;
            // Host cells are packed in owner order: 3 cells from slot 0 and 2 cells from slot 8
            // become host cells 0 to 4, with offsets 0, 3, 5 and slot_of 0, 1, 2, 8, 9.
            host_of[s] = static_cast<uint32_t>(out.cells.size());
            slot_of.push_back(s);
            out.cells.push_back(cell);
        }
        out.owner_cell_offsets.push_back(out.cells.size());
    }
    // A second loop, because a parent's host index is known for certain only once all cells are
    // placed. A parent outside the used slots throws; a valid one is remapped and loses its leaf
    // flag.
    for (TurbidFieldCell& cell : out.cells) {
        if (cell.parent_index == kTurbidFieldNoParent) continue;
        if (cell.parent_index >= device.size() || host_of[cell.parent_index] == kUnused)
            throw std::runtime_error("Vulkan Turbid field produced an invalid parent index");
        cell.parent_index = host_of[cell.parent_index];
        out.cells[cell.parent_index].leaf = false;
    }
}

}  // namespace

// Needs the bounds uploaded and the owner ranges sized before the call. The status is checked
// first, then the ranges, then the cells, because the ranges bound the slots that the cell loop
// visits. A throw after the submission leaves the caller's buffers as the device wrote them.
VulkanTurbidFieldAssemblyResult assemble_turbid_field_vulkan(
    vulkan::VulkanContext& context, const std::string& path, const Buffer& samples, const Buffer& state,
    const Buffer& owner_offsets, const Buffer& cells, const Buffer& bounds, const Buffer& bins,
    const Buffer& owner_ranges, const std::vector<uint64_t>& host_owner_offsets, uint32_t sample_count,
    uint32_t owner_count, uint32_t cell_capacity, uint32_t max_samples_per_leaf,
    const TurbidFieldChannels& channels) {
    check_contract(host_owner_offsets, sample_count, owner_count, cell_capacity);
    Buffer scratch_a = scratch(context, uint64_t{4} * sample_count);
    Buffer scratch_b = scratch(context, uint64_t{4} * std::max<uint32_t>(sample_count, 1));
    if (owner_ranges.size != uint64_t{sizeof(OwnerRange)} * owner_count)
        throw std::invalid_argument("Vulkan Turbid field owner-range buffer has the wrong size");
    Buffer status_buffer = scratch(context, sizeof(AssemblyStatus));
    const AssemblyStatus zero;
    status_buffer.upload(&zero, sizeof zero);
    Buffer scratch_d = scratch(context, uint64_t{12} * sample_count);

    const vulkan::TurbidFieldKernelCall call(
        context, path, "turbid_field_assemble", vulkan::turbid_kernel_digests::turbid_field_assemble,
        sizeof(AssemblePush),
        {&samples, &state, &owner_offsets, &cells, &bounds, &bins, &scratch_a, &scratch_b, &owner_ranges,
         &status_buffer, &scratch_d});
    AssemblePush block;
    block.sample_count = sample_count;
    block.owner_count = owner_count;
    block.cell_capacity = cell_capacity;
    block.source_field = static_cast<uint32_t>(channels.source);
    block.direct_field = static_cast<uint32_t>(channels.direct);
    block.diffuse_field = static_cast<uint32_t>(channels.diffuse);
    block.max_samples_per_leaf = max_samples_per_leaf;
    const vulkan::TurbidKernelBinding kernel = call.binding();
    context.immediate_submit([&](VkCommandBuffer cmd) {
        record_turbid_field_assemble_dispatch(cmd, kernel, block, host_owner_offsets);
    });

    AssemblyStatus status;
    status_buffer.download(&status, sizeof status);
    check_status(status, cell_capacity);
    const std::vector<OwnerRange> ranges = download_records<OwnerRange>(owner_ranges, owner_count);
    check_ranges(ranges, cell_capacity);
    // The whole capacity comes back, gaps included, because ranges, parents and bins all refer to
    // device slots.
    const std::vector<DeviceTurbidFieldCell> device_cells = download_records<DeviceTurbidFieldCell>(cells, cell_capacity);
    const std::vector<DeviceTurbidFieldBin> device_bins =
        download_records<DeviceTurbidFieldBin>(bins, uint64_t{kTurbidBinsPerCell} * cell_capacity);
    const std::vector<DeviceTurbidFieldBounds> device_bounds = download_records<DeviceTurbidFieldBounds>(bounds, owner_count);

    VulkanTurbidFieldAssemblyResult out;
    out.cell_capacity = cell_capacity;
    out.classify_invocation_count = status.classify;
    out.scan_invocation_count = status.scan;
    out.fill_invocation_count = status.fill;
    std::vector<uint32_t> slot_of;
    collect_host_cells(out, device_cells, ranges, slot_of);
    std::vector<TurbidFieldOwnerBounds> owner_bounds;
    for (const DeviceTurbidFieldBounds& b : device_bounds)
        owner_bounds.push_back({{b.lower[0], b.lower[1], b.lower[2]}, {b.upper[0], b.upper[1], b.upper[2]}});
    const TurbidFieldLeafStatistics stats =
        turbid_field_leaf_statistics(out.cells, owner_bounds, [&](uint32_t c, uint32_t b) {
            // Bins stay in device order, so host cell c is first led back to its slot: with
            // slot_of[3] = 8 its bins start at 8 * kTurbidBinsPerCell. The 64-bit product keeps
            // the index from wrapping, and a weight of zero counts as an empty bin.
            return device_bins[uint64_t{slot_of[c]} * kTurbidBinsPerCell + b].weight > 0.0f;
        });
    out.max_leaf_samples = stats.max_leaf_samples;
    out.ancestor_fallback_count = stats.ancestor_fallback_count;
    out.fallback_probe_position = stats.fallback_probe_position;
    out.fallback_probe_normal = stats.fallback_probe_normal;
    return out;
}

}  // namespace qaro::backend
