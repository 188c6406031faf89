/*
 * Gathers the resident fields that a camera run observes and hands out six Buffers for its
 * descriptors, either borrowed from the scene or merged for this run. The constructor first walks
 * the scene's field table and runs all its checks, building two parallel lists: device Buffers and
 * host fields, matched by index. One match is then used through a pointer, with no copy. With
 * more, the host tables are rebuilt and joined on the CPU, while bins and source spectra are
 * copied on the device. Borrowed Buffers stay in the scene's table, so that entry must outlive the
 * binding's use.
 */
#include "vulkan/turbid_observation_fields.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "turbid/turbid_buffer_tables.hpp"
#include "turbid/turbid_field_device_conversion.hpp"
#include "turbid/turbid_observation_merge.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/vk_check.hpp"

namespace qaro::vulkan {

namespace {

constexpr uint64_t kBinBytesPerCell = backend::kTurbidBinsPerCell * sizeof(backend::DeviceTurbidFieldBin);
// Source Buffers hold one float per bin and band, so a cell takes this many bytes times the band
// count.
constexpr uint64_t kSourceBytesPerCellBand = backend::kTurbidBinsPerCell * sizeof(float);

// One matching field: its resident Buffers and, for a merge, its host tables.
struct MatchingField {
    // Points into the scene's field buffer table and owns nothing; the entry must stay in place
    // while the pointer is in use.
    const TurbidFieldBuffers* buffers = nullptr;
    // The host tables stay empty until merged_field fills them; a single match never needs them.
    std::vector<backend::DeviceTurbidFieldCell> cells;
    std::vector<backend::DeviceTurbidFieldBounds> bounds;
};

// Appends to `hosts` in step with the returned list, so entry k of both describes the same field.
// merged_field relies on that pairing.
std::vector<MatchingField> matching_fields(const VulkanSceneManager& scene,
                                           std::vector<const backend::OwnedTurbidField*>& hosts) {
    std::vector<MatchingField> out;
    if (scene.emission_mode != 1 && scene.emission_mode != 2) return out;
    // Ascending ids fix the order of the fields, and with it the place of each one in a merge.
    for (const uint64_t id : backend::sorted_turbid_table_ids(scene.turbid_fields.fields)) {
        // Resolving comes before the kind test, so a stale field throws even if its kind is not
        // the one being observed.
        const backend::OwnedTurbidField& field = scene.turbid_fields.resolve(
            scene.turbid_fields.fields.at(id).token, scene.turbid_domains, scene.turbid_states);
        if (static_cast<uint8_t>(field.observation_kind) != scene.emission_mode) continue;
        const auto held = scene.turbid_field_buffers.find(id);
        if (held == scene.turbid_field_buffers.end() || !held->second.front_source || !held->second.back_source ||
            !held->second.instance_map)
            throw std::runtime_error("Passive Turbid observation field is not resident. No fallback was performed.");
        // Equal band counts also let the merge take the count of the first field for all of them
        // and use one stride for every copy.
        if (held->second.spectral_band_count != static_cast<uint32_t>(scene.num_bands))
            throw std::runtime_error(
                "Passive Turbid observation bands do not match the sensor. No fallback was performed.");
        out.push_back({&held->second, {}, {}});
        hosts.push_back(&field);
    }
    return out;
}

// Entries past the field's own instance count stay -1. With 5 scene instances and a field that
// holds 3, entries 0 to 2 are downloaded and 3 and 4 remain -1.
std::vector<int32_t> download_instance_map(const TurbidFieldBuffers& field, size_t instances) {
    std::vector<int32_t> map(instances, -1);
    const size_t held = std::min<size_t>(instances, field.instance_count);
    if (held > 0) field.instance_map->download(map.data(), held * sizeof(int32_t));
    return map;
}

template <typename T>
std::shared_ptr<Buffer> filled(VulkanContext& context, const std::vector<T>& values) {
    auto b = std::make_shared<Buffer>(context, values.size() * sizeof(T), kTurbidResidentUsage, kHostVisibleCoherent,
                                      kDeviceLocalHostVisibleCoherent);
    b->upload(values.data(), values.size() * sizeof(T));
    return b;
}

// The content is undefined until record_field_merge has written it.
std::shared_ptr<Buffer> sized(VulkanContext& context, uint64_t bytes) {
    return std::make_shared<Buffer>(context, bytes, kTurbidResidentUsage, kHostVisibleCoherent,
                                    kDeviceLocalHostVisibleCoherent);
}

// The fields' bins and sources copied into the merged Buffers at their cell
// offsets; the camera dispatch that follows reads them.
void record_field_merge(VkCommandBuffer cmd, const std::vector<MatchingField>& fields,
                        const backend::MergedObservationTables& t, const TurbidFieldBuffers& merged) {
    const uint64_t bands = merged.spectral_band_count;
    for (size_t k = 0; k < fields.size(); ++k) {
        const TurbidFieldBuffers& src = *fields[k].buffers;
        // The cell count comes from the converted host table, so that table must list exactly the
        // cells the device Buffers hold.
        const uint64_t first = t.first_cell[k], cells = fields[k].cells.size();
        const VkBufferCopy bins{0, first * kBinBytesPerCell, cells * kBinBytesPerCell};
        // The cell is the outermost index, so all bands of a field form one contiguous range. With
        // 4 bands, first = 3 and 5 cells, the copy starts at 12 and covers 20 units of
        // kSourceBytesPerCellBand.
        const VkBufferCopy source{0, bands * first * kSourceBytesPerCellBand, bands * cells * kSourceBytesPerCellBand};
        vkCmdCopyBuffer(cmd, src.bins->buffer, merged.bins->buffer, 1, &bins);
        vkCmdCopyBuffer(cmd, src.front_source->buffer, merged.front_source->buffer, 1, &source);
        vkCmdCopyBuffer(cmd, src.back_source->buffer, merged.back_source->buffer, 1, &source);
    }
    // One global memory barrier covers the three merged Buffers; without it the compute shader
    // could read them before the copies are visible.
    auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
}

TurbidFieldBuffers merged_field(VulkanContext& context, std::vector<MatchingField>& fields,
                                const std::vector<const backend::OwnedTurbidField*>& hosts, size_t instances) {
    std::vector<std::vector<int32_t>> maps;
    for (size_t k = 0; k < fields.size(); ++k) {
        for (const backend::TurbidFieldCell& c : hosts[k]->cells) fields[k].cells.push_back(backend::to_device_cell(c));
        for (const backend::TurbidFieldOwnerBounds& b : hosts[k]->owner_bounds)
            fields[k].bounds.push_back(backend::to_device_bounds(b));
        maps.push_back(download_instance_map(*fields[k].buffers, instances));
    }
    // Needs the cells, bounds and maps of every field, and yields the first cell of each, which
    // the device copies use as their offsets.
    const backend::MergedObservationTables t = backend::merge_observation_tables(fields, maps, instances);
    const uint64_t cells = t.cells.size(), bands = fields.front().buffers->spectral_band_count;
    TurbidFieldBuffers m;
    m.cells = filled(context, t.cells);
    m.bounds = filled(context, t.bounds);
    m.bins = sized(context, cells * kBinBytesPerCell);
    m.front_source = sized(context, bands * cells * kSourceBytesPerCellBand);
    m.back_source = sized(context, bands * cells * kSourceBytesPerCellBand);
    m.instance_map = filled(context, t.instance_map);
    m.spectral_band_count = static_cast<uint32_t>(bands);
    m.instance_count = static_cast<uint32_t>(instances);
    m.owner_count = static_cast<uint32_t>(t.bounds.size());
    m.cell_count = static_cast<uint32_t>(cells);
    // Runs last because the recording reads the band count and the destination Buffers from `m`.
    context.immediate_submit([&](VkCommandBuffer cmd) { record_field_merge(cmd, fields, t, m); });
    return m;
}

}  // namespace

ObservationFieldBinding::ObservationFieldBinding(const VulkanSceneManager& scene) {
    std::vector<const backend::OwnedTurbidField*> hosts;
    std::vector<MatchingField> fields = matching_fields(scene, hosts);
    if (fields.empty()) return;
    if (fields.size() == 1) {
        field_ = fields.front().buffers;
        return;
    }
    merged_ = merged_field(scene.context, fields, hosts, scene.instances.size());
    // Points at this object's own member, so buffers() treats a merged field and a borrowed one
    // alike.
    field_ = &merged_;
}

std::array<const Buffer*, 6> ObservationFieldBinding::buffers(const Buffer* placeholder) const {
    if (field_ == nullptr) return {placeholder, placeholder, placeholder, placeholder, placeholder, placeholder};
    return {field_->cells.get(), field_->bounds.get(), field_->bins.get(), field_->front_source.get(),
            field_->back_source.get(), field_->instance_map.get()};
}

}  // namespace qaro::vulkan
