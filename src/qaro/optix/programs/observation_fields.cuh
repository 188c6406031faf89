#pragma once
// The resident Turbid observation fields of the scene record as the camera walk
// reads them: the instance map names the field owner of a volume instance, and a
// leaf collision reads the front or back source spectra of the bin slot the CPU
// camera reads (turbid_observation_slot). The record carries only the fields of
// the scene's emission mode (1 thermal, 2 SIF), merged into one set of buffers.
#include <cstdint>

#include "core/walks/camera_view.hpp"
#include "optix/programs/device_api.cuh"
#include "optix/scene_device_record.hpp"
#include "turbid/turbid_field_items.hpp"

namespace qaro::optix::programs {

// The field owner of a leaf collision's instance; false for none.
struct ObservationOwner {
    uint32_t index = backend::kNoTurbidOwner;
    QARO_DEVICE explicit operator bool() const { return index != backend::kNoTurbidOwner; }
};

// Whether a bin holds leaf area, by its f64 sum as the host tree keeps it.
struct DeviceBinPopulated {
    const backend::DeviceTurbidFieldBin* bins;
    QARO_HD bool operator()(uint32_t cell, uint32_t bin) const {
        return backend::turbid_bin_weight_sum(bins[uint64_t{cell} * backend::kTurbidBinsPerCell + bin]) > 0.0;
    }
};

struct DeviceObservationFields {
    const backend::DeviceTurbidFieldCell* cells = nullptr;
    const backend::DeviceTurbidFieldBounds* bounds = nullptr;
    const backend::DeviceTurbidFieldBin* bins = nullptr;
    const float* front = nullptr;
    const float* back = nullptr;
    const int32_t* instance_map = nullptr;
    uint32_t cell_count = 0, owner_count = 0, band_count = 0, map_entries = 0;
    uint8_t mode = 0;  // the emission mode whose fields the buffers hold
    float2 period{0.0f, 0.0f};  // the tile of a repeated scene, 0 x 0 for none
    // The slot of the last collision: the walk asks band after band at one site.
    uint32_t last_owner = backend::kNoTurbidOwner;
    float3 last_position{0.0f, 0.0f, 0.0f}, last_normal{0.0f, 0.0f, 0.0f};
    backend::TurbidObservationSlot last_slot;

    QARO_DEVICE explicit DeviceObservationFields(const SceneData& s) {
        if (s.observation_cells == 0 || s.observation_bounds == 0 || s.observation_bins == 0 ||
            s.observation_front_source == 0 || s.observation_back_source == 0 || s.observation_instance_map == 0)
            return;
        cells = device_array<const backend::DeviceTurbidFieldCell>(s.observation_cells);
        bounds = device_array<const backend::DeviceTurbidFieldBounds>(s.observation_bounds);
        bins = device_array<const backend::DeviceTurbidFieldBin>(s.observation_bins);
        front = device_array<const float>(s.observation_front_source);
        back = device_array<const float>(s.observation_back_source);
        instance_map = device_array<const int32_t>(s.observation_instance_map);
        cell_count = s.observation_cell_count;
        owner_count = s.observation_owner_count;
        band_count = s.observation_band_count;
        map_entries = s.observation_map_entries;
        mode = s.primitive_mode;
        period = walks::tile_period({s.scene_x_size, s.scene_y_size, s.num_repetitions});
    }

    QARO_DEVICE ObservationOwner find(int32_t instance, walks::LeafEmissionSource source) const {
        const uint8_t wanted = source == walks::LeafEmissionSource::thermal ? 1 : 2;
        if (instance_map == nullptr || mode != wanted || instance < 0 || static_cast<uint32_t>(instance) >= map_entries)
            return {};
        const int32_t owner = instance_map[instance];
        if (owner < 0 || static_cast<uint32_t>(owner) >= owner_count) return {};
        return {static_cast<uint32_t>(owner)};
    }

    // The source of `band` at the collision; 0 where the owner holds no leaf
    // area in any orientation (the CPU stops there with an error).
    QARO_DEVICE float value(const ObservationOwner& owner, int32_t, const float3& position, const float3& normal,
                            int band, bool back_side) {
        if (band < 0 || static_cast<uint32_t>(band) >= band_count) return 0.0f;
        const backend::TurbidObservationSlot& slot = slot_of(owner.index, position, normal);
        if (slot.status != backend::TurbidSlotStatus::found) return 0.0f;
        const uint64_t at =
            uint64_t{band_count} * (uint64_t{slot.cell} * backend::kTurbidBinsPerCell + slot.bin) + band;
        return back_side ? back[at] : front[at];
    }

private:
    QARO_DEVICE const backend::TurbidObservationSlot& slot_of(uint32_t owner, const float3& position,
                                                              const float3& normal) {
        if (owner == last_owner && same(position, last_position) && same(normal, last_normal)) return last_slot;
        uint32_t first = 0, end = 0;
        backend::turbid_owner_cell_range(cells, cell_count, owner, &first, &end);
        last_slot = backend::TurbidObservationSlot{};
        last_slot.status = backend::TurbidSlotStatus::no_populated_bin;
        if (first < end) {
            const backend::DeviceTurbidFieldBounds& b = bounds[owner];
            last_slot = backend::turbid_observation_slot(
                cells, first, end, float3{b.lower[0], b.lower[1], b.lower[2]},
                float3{b.upper[0], b.upper[1], b.upper[2]}, period, &position.x, &normal.x, DeviceBinPopulated{bins});
        }
        last_owner = owner, last_position = position, last_normal = normal;
        return last_slot;
    }

    QARO_DEVICE static bool same(const float3& a, const float3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
};

}  // namespace qaro::optix::programs
