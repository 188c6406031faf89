/*
 * Picks the program variant for a band count, its workgroup shape and the row batches of a pass,
 * and turns squared-deviation sums into standard errors; a variant is an index into one table of
 * six capacities.
 */
#include "vulkan/backward_params.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qaro::vulkan {
namespace {
constexpr int kBandCapacities[6] = {4, 8, 16, 32, 64, 128};
}

uint64_t optical_variant_for_bands(int n_bands) {
    for (uint64_t v = 0; v < 6; ++v)
        if (n_bands <= kBandCapacities[v]) return v;
    return 5;
}

int optical_variant_band_capacity(uint64_t variant) {
    if (variant > 5) throw std::out_of_range("Vulkan optical pipeline index is invalid");
    return kBandCapacities[variant];
}

void optical_variant_local_size(uint64_t variant, uint32_t& x, uint32_t& y) {
    x = variant == 5 ? 4u : 8u;
    y = variant < 4 ? 8u : 4u;
}

uint32_t backward_rows_per_dispatch(int width, int height, int n_bands, int pass_samples) {
    const uint64_t band_groups = (static_cast<uint64_t>(n_bands) + 3) / 4;
    // A row of 1024 pixels with 10 bands (3 groups) and 16 samples costs 49,152 units, so 85 rows
    // fit. A row above the limit still goes out alone.
    const uint64_t per_row = static_cast<uint64_t>(width) * band_groups * static_cast<uint64_t>(pass_samples);
    const uint64_t rows = std::max<uint64_t>(1, 4194304ull / std::max<uint64_t>(per_row, 1));
    return static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(height), rows));
}

std::vector<float> standard_error_from_squares(const std::vector<float>& squares, int spp) {
    std::vector<float> out(squares.size(), 0.0f);
    // One sample has no spread to estimate, and spp - 1 would make the divisor zero.
    if (spp <= 1) return out;
    const double n = static_cast<double>(spp) * static_cast<double>(spp - 1);
    for (size_t i = 0; i < squares.size(); ++i)
        out[i] = static_cast<float>(std::sqrt(std::max(static_cast<double>(squares[i]), 0.0) / n));
    return out;
}

}  // namespace qaro::vulkan
