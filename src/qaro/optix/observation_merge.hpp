#pragma once
// Resident Turbid observation fields as one set of device buffers. A scene in
// thermal or SIF-only mode hands its device programs every resident field whose
// observation source matches the mode; two or more are merged into one set whose
// cells, owners and instance map are re-indexed, and the merge is cached under a
// key of the mode, the field ids and their revisions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "optix/device_api.hpp"
#include "optix/turbid_buffers.hpp"
#include "turbid/turbid_device_records.hpp"
#include "turbid/turbid_observation_merge.hpp"

namespace qaro::optix {

// One resident field whose observation source matches the scene's mode.
struct ObservationField {
    uint64_t field_id = 0;
    uint64_t field_revision = 0;
    TurbidFieldBuffers buffers;                               // its resident device record
    std::vector<backend::DeviceTurbidFieldCell> cells;        // its host cells, in cell order
    std::vector<backend::DeviceTurbidFieldBounds> bounds;     // its owners' bounds, in owner order
};

// combine(h, v) = h ^ (v + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2)) over the ids and
// revisions in order, starting from the mode.
uint64_t observation_cache_key(uint8_t primitive_mode, const std::vector<ObservationField>& fields);

// Every field must carry the band count of the first.
void require_matching_observation_bands(const std::vector<ObservationField>& fields);

using backend::MergedObservationTables;

// The shared merge (turbid/turbid_observation_merge.hpp) of the fields' host tables.
MergedObservationTables merge_observation_tables(const std::vector<ObservationField>& fields,
                                                 const std::vector<std::vector<int32_t>>& instance_maps,
                                                 size_t instance_count);

// A field's instance map for the first `instance_count` scene instances; instances
// beyond the entries the field holds read -1.
std::vector<int32_t> download_observation_instance_map(const DeviceApi& api, const TurbidFieldBuffers& buffers,
                                                       size_t instance_count);

// Builds `merged` (empty on entry) from two or more fields: host tables, allocations,
// uploads and the device-to-device copies of bins and sources. On failure it
// releases what it allocated, leaves `merged` empty and rethrows.
void build_merged_observation_buffers(const DeviceApi& api, const std::vector<ObservationField>& fields,
                                      size_t instance_count, TurbidFieldBuffers& merged);

// Releases the six buffers without checks and zeroes the record.
void release_observation_buffers(const DeviceApi& api, TurbidFieldBuffers& buffers);

// The merged buffers of the last merge and the key they were built for. The key is
// dropped as soon as the buffers are released and stored only once new ones are
// complete, so it never names released buffers and a failed merge is retried.
class MergedObservationCache {
public:
    const TurbidFieldBuffers& merged(const DeviceApi& api, uint8_t primitive_mode,
                                     const std::vector<ObservationField>& fields, size_t instance_count);
    void release(const DeviceApi& api);
    const std::optional<uint64_t>& key() const { return key_; }
    const TurbidFieldBuffers& buffers() const { return buffers_; }

private:
    TurbidFieldBuffers buffers_;
    std::optional<uint64_t> key_;
};

// What the observation block of the scene record is copied from: nothing outside
// the thermal and SIF-only modes or without a matching field, the field's own
// record for one field, the merged record for two or more.
const TurbidFieldBuffers* observation_source(const DeviceApi& api, uint8_t primitive_mode,
                                             const std::vector<ObservationField>& fields, size_t instance_count,
                                             MergedObservationCache& cache);

}  // namespace qaro::optix
