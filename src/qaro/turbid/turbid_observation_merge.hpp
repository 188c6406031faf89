#pragma once
// Several resident observation fields as one: their cells and owner bounds
// concatenated in field order, each field's parent indices raised by the cells
// before it and its owner indices by the owners before it, and one instance map
// in which every instance names the merged owner of the one field that claims
// it. The GPU camera programs read one field at a time.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "turbid/turbid_device_records.hpp"

namespace qaro::backend {

struct MergedObservationTables {
    std::vector<DeviceTurbidFieldCell> cells;
    std::vector<DeviceTurbidFieldBounds> bounds;
    std::vector<int32_t> instance_map;  // one per scene instance: merged owner index or -1
    std::vector<uint32_t> first_cell;   // per field: cells before it
};

// `Field` has `cells` and `bounds` vectors of device records; instance_maps[k]
// belongs to fields[k] (entries past its end count as -1). An instance claimed
// by two fields is refused.
template <typename Field>
MergedObservationTables merge_observation_tables(const std::vector<Field>& fields,
                                                 const std::vector<std::vector<int32_t>>& instance_maps,
                                                 size_t instance_count) {
    MergedObservationTables m;
    m.instance_map.assign(instance_count, -1);
    uint32_t cells_before = 0, owners_before = 0;
    for (size_t k = 0; k < fields.size(); ++k) {
        const Field& f = fields[k];
        m.first_cell.push_back(cells_before);
        for (DeviceTurbidFieldCell cell : f.cells) {
            if (cell.parent_index != kNoTurbidParentCell) cell.parent_index += cells_before;
            cell.owner_index += owners_before;
            m.cells.push_back(cell);
        }
        m.bounds.insert(m.bounds.end(), f.bounds.begin(), f.bounds.end());
        const std::vector<int32_t>& map = instance_maps[k];
        for (size_t i = 0; i < instance_count && i < map.size(); ++i) {
            if (map[i] < 0) continue;
            if (m.instance_map[i] >= 0)
                throw std::runtime_error("A backend instance belongs to multiple resident Turbid observation domains");
            m.instance_map[i] = map[i] + static_cast<int32_t>(owners_before);
        }
        cells_before += static_cast<uint32_t>(f.cells.size());
        owners_before += static_cast<uint32_t>(f.bounds.size());
    }
    return m;
}

}  // namespace qaro::backend
