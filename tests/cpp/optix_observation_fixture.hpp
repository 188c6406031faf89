#pragma once
// Resident Turbid field buffers on the stand-in device, filled with recognisable
// values: bins with `tag`, front sources with tag + 0.5, back sources with
// tag + 0.25, and the given instance map.
#include <cstring>
#include <vector>

#include "optix/observation_merge.hpp"
#include "optix_fake_platform.hpp"

namespace qaro::optix {

template <typename T>
DevicePtr fake_upload(const std::vector<T>& v) {
    DevicePtr p = 0;
    fake::device_malloc(&p, v.size() * sizeof(T));
    std::memcpy(fake::host(p), v.data(), v.size() * sizeof(T));
    return p;
}

inline TurbidFieldBuffers fake_resident_field(uint32_t cells, uint32_t owners, uint32_t bands,
                                              const std::vector<int32_t>& map, float tag) {
    TurbidFieldBuffers b;
    b.cells = fake_upload(std::vector<backend::DeviceTurbidFieldCell>(cells));
    b.bounds = fake_upload(std::vector<backend::DeviceTurbidFieldBounds>(owners));
    b.bins = fake_upload(std::vector<float>(cells * 256, tag));
    b.front_source = fake_upload(std::vector<float>(bands * cells * 32, tag + 0.5f));
    b.back_source = fake_upload(std::vector<float>(bands * cells * 32, tag + 0.25f));
    b.instance_map = fake_upload(map);
    b.band_count = bands;
    b.instance_map_entries = static_cast<uint32_t>(map.size());
    b.owner_count = owners;
    b.cell_count = cells;
    return b;
}

// Cells of `owners` owners: even cells are roots, odd cells children of the cell
// before; owner c % owners; sample count 10 + c.
inline backend::DeviceTurbidFieldCell chain_cell(uint32_t c, uint32_t owners) {
    backend::DeviceTurbidFieldCell cell;
    cell.parent_index = c % 2 == 0 ? backend::kNoTurbidParentCell : c - 1;
    cell.owner_index = c % owners;
    cell.depth = c % 2;
    cell.path = c % 2;
    cell.sample_count = 10 + c;
    return cell;
}

}  // namespace qaro::optix
