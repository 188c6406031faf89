/*
 * Supplies the device buffers that hold the observation data of the resident fields. One field is
 * used as it stands; several are merged by downloading their instance maps, merging the host
 * tables, uploading the result and copying bins and sources from device to device. The cache owns
 * the merged buffers and rebuilds them when its key changes. Band counts must agree before a
 * merge, because a single count sizes and offsets all the source blocks.
 */
#include "optix/observation_merge.hpp"

#include <algorithm>
#include <stdexcept>

#include "optix/device_checks.hpp"

namespace qaro::optix {

using backend::DeviceTurbidFieldCell;

namespace {

// Mixing in shifted copies of h makes the result depend on order, so the same fields listed in
// another order normally give another key. Unsigned overflow simply wraps.
uint64_t combine(uint64_t h, uint64_t v) { return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)); }

// These strides size the allocations and also place each field's block, so both uses must change
// together. A cell takes 1024 bytes of bins, and 128 bytes per band in each source buffer.
constexpr size_t kBinBytesPerCell = 32 * 32;
constexpr size_t kSourceBytesPerCellBand = 32 * 4;

// An empty table makes no driver call, so its source pointer is not used.
void upload(const DeviceApi& api, DevicePtr dst, const void* src, size_t bytes, const char* label) {
    if (bytes > 0) check_cuda_status(api, api.copy_to_device(dst, src, bytes), label);
}

void copy_on_device(const DeviceApi& api, DevicePtr dst, DevicePtr src, size_t bytes, const char* label) {
    if (bytes > 0) check_cuda_status(api, api.copy_on_device(dst, src, bytes), label);
}

}  // namespace

uint64_t observation_cache_key(uint8_t primitive_mode, const std::vector<ObservationField>& fields) {
    uint64_t h = primitive_mode;
    for (const ObservationField& f : fields) {
        h = combine(h, f.field_id);
        h = combine(h, f.field_revision);
    }
    return h;
}

// An empty list passes, since front() is only reached inside the loop.
void require_matching_observation_bands(const std::vector<ObservationField>& fields) {
    for (const ObservationField& f : fields) {
        if (f.buffers.band_count != fields.front().buffers.band_count)
            throw std::runtime_error(
                "Resident Turbid observation domains have mismatched spectral bands. No fallback was performed.");
    }
}

MergedObservationTables merge_observation_tables(const std::vector<ObservationField>& fields,
                                                 const std::vector<std::vector<int32_t>>& instance_maps,
                                                 size_t instance_count) {
    return backend::merge_observation_tables<ObservationField>(fields, instance_maps, instance_count);
}

std::vector<int32_t> download_observation_instance_map(const DeviceApi& api, const TurbidFieldBuffers& buffers,
                                                       size_t instance_count) {
    std::vector<int32_t> map(instance_count, -1);
    // The smaller count bounds the copy: for 5 instances and 3 held entries, three are read and
    // the last two stay -1.
    const size_t held = std::min<size_t>(instance_count, buffers.instance_map_entries);
    if (held > 0 && buffers.instance_map != 0)
        check_cuda_status(api, api.copy_to_host(map.data(), buffers.instance_map, held * sizeof(int32_t)),
                          "resident Turbid observation instance-map download");
    return map;
}

// Zero addresses are skipped and the record is reset afterwards, so releasing a partly built or
// already released record is harmless.
void release_observation_buffers(const DeviceApi& api, TurbidFieldBuffers& b) {
    for (DevicePtr p : {b.cells, b.bounds, b.bins, b.front_source, b.back_source, b.instance_map})
        if (p != 0) api.free(p);
    b = TurbidFieldBuffers{};
}

// Needs at least one field, since front() gives the band count, and equal band counts throughout;
// MergedObservationCache::merged checks the latter before calling.
void build_merged_observation_buffers(const DeviceApi& api, const std::vector<ObservationField>& fields,
                                      size_t instance_count, TurbidFieldBuffers& merged) {
    std::vector<std::vector<int32_t>> maps;
    // Maps are gathered in field order, so maps[k] belongs to fields[k] in the merge.
    for (const ObservationField& f : fields)
        maps.push_back(download_observation_instance_map(api, f.buffers, instance_count));
    const MergedObservationTables t = merge_observation_tables(fields, maps, instance_count);
    const size_t C = t.cells.size();
    const size_t B = fields.front().buffers.band_count;
    // Work goes into a local record, so the caller's record stays untouched until every allocation
    // and copy has succeeded.
    TurbidFieldBuffers m;
    try {
        device_alloc_or_throw(api, &m.cells, C * sizeof(DeviceTurbidFieldCell),
                              "resident Turbid observation cell allocation failed");
        device_alloc_or_throw(api, &m.bounds, t.bounds.size() * sizeof(backend::DeviceTurbidFieldBounds),
                              "resident Turbid observation bounds allocation failed");
        device_alloc_or_throw(api, &m.bins, C * kBinBytesPerCell, "resident Turbid observation bin allocation failed");
        device_alloc_or_throw(api, &m.front_source, B * C * kSourceBytesPerCellBand,
                              "resident Turbid front-source allocation failed");
        device_alloc_or_throw(api, &m.back_source, B * C * kSourceBytesPerCellBand,
                              "resident Turbid back-source allocation failed");
        device_alloc_or_throw(api, &m.instance_map, instance_count * sizeof(int32_t),
                              "resident Turbid observation map allocation failed");
        upload(api, m.cells, t.cells.data(), C * sizeof(DeviceTurbidFieldCell), "resident Turbid observation cell upload");
        upload(api, m.bounds, t.bounds.data(), t.bounds.size() * sizeof(backend::DeviceTurbidFieldBounds),
               "resident Turbid observation bounds upload");
        upload(api, m.instance_map, t.instance_map.data(), instance_count * sizeof(int32_t),
               "resident Turbid observation map upload");
        // Bins and sources have no host copy here, so they move directly between device buffers,
        // each field's block landing at its first merged cell.
        for (size_t k = 0; k < fields.size(); ++k) {
            const TurbidFieldBuffers& src = fields[k].buffers;
            const size_t first = t.first_cell[k], cells = fields[k].cells.size();
            copy_on_device(api, m.bins + first * kBinBytesPerCell, src.bins, cells * kBinBytesPerCell,
                           "resident Turbid observation bin copy");
            // With 2 bands, a field of 5 cells starting at merged cell 3 is copied to byte 2 x 3 x
            // 128 = 768 and spans 2 x 5 x 128 = 1280 bytes.
            const size_t offset = B * first * kSourceBytesPerCellBand, bytes = B * cells * kSourceBytesPerCellBand;
            copy_on_device(api, m.front_source + offset, src.front_source, bytes,
                           "resident Turbid observation spectral copy");
            copy_on_device(api, m.back_source + offset, src.back_source, bytes,
                           "resident Turbid observation spectral copy");
        }
    } catch (...) {
        release_observation_buffers(api, m);
        throw;
    }
    m.band_count = static_cast<uint32_t>(B);
    m.instance_map_entries = static_cast<uint32_t>(instance_count);
    m.owner_count = static_cast<uint32_t>(t.bounds.size());
    m.cell_count = static_cast<uint32_t>(C);
    // Ownership of the six buffers passes to the caller here; the local record is not released.
    merged = m;
}

const TurbidFieldBuffers& MergedObservationCache::merged(const DeviceApi& api, uint8_t primitive_mode,
                                                          const std::vector<ObservationField>& fields,
                                                          size_t instance_count) {
    // Runs before the cache is touched, so mismatched fields throw and leave the earlier merge in
    // place.
    require_matching_observation_bands(fields);
    const uint64_t key = observation_cache_key(primitive_mode, fields);
    if (key_ == key) return buffers_;
    // The old buffers go before the new ones are allocated, so the two sets never occupy device
    // memory together. References returned earlier then see the changed record.
    release(api);
    build_merged_observation_buffers(api, fields, instance_count, buffers_);
    key_ = key;
    return buffers_;
}

void MergedObservationCache::release(const DeviceApi& api) {
    key_.reset();
    release_observation_buffers(api, buffers_);
}

// The result points either into fields or into the cache, so it is valid only while that owner
// lives and, for the cache, until the next rebuild or release.
const TurbidFieldBuffers* observation_source(const DeviceApi& api, uint8_t primitive_mode,
                                             const std::vector<ObservationField>& fields, size_t instance_count,
                                             MergedObservationCache& cache) {
    if (primitive_mode == 0 || fields.empty()) return nullptr;
    // A lone field bypasses the cache, which keeps whatever merge it already held.
    if (fields.size() == 1) return &fields.front().buffers;
    return &cache.merged(api, primitive_mode, fields, instance_count);
}

}  // namespace qaro::optix
