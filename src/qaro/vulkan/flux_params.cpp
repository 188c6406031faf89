#include "vulkan/flux_params.hpp"

#include <algorithm>
#include <stdexcept>

namespace qaro::vulkan {

std::vector<float> fixed_point_to_float(const uint32_t* words, uint64_t count) {
    std::vector<float> out(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(static_cast<double>(words[2 * i + 1]) +
                                    static_cast<double>(words[2 * i]) * 2.3283064365386963e-10);
    return out;
}

void close_energy_balance(const std::vector<float>& spectral, int sun_offset, float sun_z, int sky_offset,
                          float extent_x, float extent_y, int n_bands, const std::vector<float>& grid,
                          const std::vector<float>& terrain, std::vector<float>& incident,
                          std::vector<float>& escaped) {
    incident.assign(static_cast<size_t>(n_bands), 0.0f);
    escaped.assign(static_cast<size_t>(n_bands), 0.0f);
    const float area = extent_x * extent_y;
    for (int b = 0; b < n_bands; ++b) {
        float irradiance = std::abs(sun_z) * spectral[static_cast<size_t>(sun_offset + b)];
        if (sky_offset >= 0) irradiance += 3.1415927f * spectral[static_cast<size_t>(sky_offset + b)];
        incident[b] = area * irradiance;
        double total = terrain.empty() ? 0.0 : static_cast<double>(terrain[b]);
        for (size_t k = static_cast<size_t>(b); k < grid.size(); k += static_cast<size_t>(n_bands)) total += grid[k];
        escaped[b] = std::max(0.0f, incident[b] - static_cast<float>(total));
    }
}

ForwardAccumulatorLayout forward_accumulator_layout(uint64_t grid_cells, uint64_t leaf_values, uint32_t n_bands,
                                                    uint64_t align) {
    const auto aligned = [align](uint64_t v) { return (v + align - 1) / align * align; };
    ForwardAccumulatorLayout l;
    const uint64_t sizes[7] = {8 * grid_cells, 8 * leaf_values, 8ull * n_bands, 8ull * n_bands,
                               8ull * n_bands, 8 * grid_cells,  8 * grid_cells};
    uint64_t end = 0;
    for (int k = 0; k < 7; ++k) {
        l.offsets[k] = k == 0 ? 0 : aligned(end);
        l.sizes[k] = sizes[k];
        end = l.offsets[k] + sizes[k];
    }
    l.total = end;
    return l;
}

void check_device_grid(std::initializer_list<uint64_t> dims) {
    unsigned __int128 product = 1;
    for (uint64_t d : dims) {
        product *= d;
        if (product > 2147483647u)
            throw std::overflow_error("flux grid element count exceeds signed device index range");
    }
}

}  // namespace qaro::vulkan
