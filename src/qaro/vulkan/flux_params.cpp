/*
 * Supplies the host arithmetic around a forward photon run. Beforehand, a power-of-two scale is
 * chosen from the sun and sky power, the accumulator buffer is split into aligned regions and
 * oversized grids are refused. Afterwards the fixed-point words become floats and the scale is
 * divided back out, so both steps must use the same scale. The functions keep no state between
 * calls; what they need comes in as arguments.
 */
#include "vulkan/flux_params.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/sky.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::vulkan {
namespace {

// Largest sky radiance of band b that the run's sky can send.
double sky_radiance_bound(const VulkanSceneManager& scene, int b) {
    const std::vector<float>& S = scene.spectral_params;
    // Offsets outside the table read as 0, so a missing spectrum adds no power instead of reading
    // past the vector.
    const auto value = [&](int64_t i) { return i >= 0 && i < static_cast<int64_t>(S.size()) ? double{S[i]} : 0.0; };
    // The directional table wins over the other two sky forms. Its largest entry for the band
    // bounds the radiance whichever direction is sampled.
    if (scene.directional_sky_spectral_offset >= 0) {
        double largest = 0.0;
        const int64_t block = scene.directional_sky_spectral_offset + int64_t{kSkyTableSize} * b;
        for (int64_t k = 0; k < kSkyTableSize; ++k) largest = std::max(largest, value(block + k));
        return largest;
    }
    if (scene.hw_sky_spectral_offset >= 0) return value(scene.hw_sky_spectral_offset + int64_t{kSkyCoefficients} * b + 9);
    if (scene.sky_spectral_offset >= 0) return value(scene.sky_spectral_offset + b);
    return 0.0;
}

void divide(std::vector<float>& values, float scale) {
    for (float& v : values) v /= scale;
}

}  // namespace

float photon_accumulator_scale(const VulkanSceneManager& scene, float X, float Y, int n_bands) {
    const float3 e = scene.emitter.direction;
    const double dx = scene.scene_max.x - scene.scene_min.x, dy = scene.scene_max.y - scene.scene_min.y,
                 dz = scene.scene_max.z - scene.scene_min.z;
    const bool periodic = scene.repetitive_count > 0 && scene.scene_x_size > 0.0f && scene.scene_y_size > 0.0f;
    // Outside a periodic tile photons enter through the lit faces of the scene's box.
    double sun_factor = std::fabs(e.z), sky_factor = 1.0;
    if (!periodic && dx * dy > 0.0) {
        // For a 10 x 10 x 5 box and direction (0.6, 0, -0.8) the sun factor is (80 + 30 + 0) / 100
        // = 1.1 and the sky factor (100 + 100 + 100) / 100 = 3.
        sun_factor = (std::fabs(e.z) * dx * dy + std::fabs(e.x) * dy * dz + std::fabs(e.y) * dx * dz) / (dx * dy);
        sky_factor = (dx * dy + 2.0 * dy * dz + 2.0 * dx * dz) / (dx * dy);
    }
    double power = 0.0;
    for (int b = 0; b < n_bands; ++b) {
        const int64_t sun = scene.emitter.spectral_offset + int64_t{b};
        const double sun_value =
            sun >= 0 && sun < static_cast<int64_t>(scene.spectral_params.size()) ? scene.spectral_params[sun] : 0.0;
        const double irradiance = std::fabs(sun_value) * sun_factor + 3.14159265 * sky_radiance_bound(scene, b) * sky_factor;
        // One scale serves the whole run, so the strongest band sets it.
        power = std::max(power, static_cast<double>(X) * Y * irradiance);
    }
    if (!(power > 0.0) || !std::isfinite(power)) return 1.0f;
    // A power of 1000 gives log2(1048.576) = 10.03, so the scale is 2^10. The clamp keeps the
    // float finite and nonzero for extreme powers.
    const long exponent = std::clamp(std::lround(std::log2(1048576.0 / power)), -100L, 100L);
    return std::ldexp(1.0f, static_cast<int>(exponent));
}

void unscale_photon_tallies(backend::FluxResult& r, float scale) {
    for (std::vector<float>* v : {&r.downwelling, &r.upwelling, &r.downwelling_direct, &r.downwelling_diffuse, &r.grid,
                                  &r.leaf, &r.terrain, &r.escaped, &r.incident, &r.grid_direct, &r.grid_diffuse})
        divide(*v, scale);
}

void unscale_photon_tallies(backend::ForwardRadiationResult& r, float scale) {
    for (std::vector<float>* v : {&r.grid, &r.leaf, &r.terrain, &r.escaped, &r.incident, &r.grid_direct,
                                  &r.grid_diffuse})
        divide(*v, scale);
}

std::vector<float> fixed_point_to_float(const uint32_t* words, uint64_t count) {
    std::vector<float> out(static_cast<size_t>(count));
    // The pair (0x80000000, 3) becomes 3 + 0.5. The sum is made in double so that the fraction
    // keeps its low bits until the cast.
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
        // Grid values are interleaved by band: with 3 bands, band 1 sums entries 1, 4, 7 and so
        // on.
        for (size_t k = static_cast<size_t>(b); k < grid.size(); k += static_cast<size_t>(n_bands)) total += grid[k];
        // Absorbed tallies can slightly exceed the incident energy, so the difference is floored
        // at 0.
        escaped[b] = std::max(0.0f, incident[b] - static_cast<float>(total));
    }
}

ForwardAccumulatorLayout forward_accumulator_layout(uint64_t grid_cells, uint64_t leaf_values, uint32_t n_bands,
                                                    uint64_t align) {
    // With align 16, 40 rounds up to 48 and 48 stays. align must not be 0.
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
    // Each step multiplies at most 2^31 - 1 by a 64-bit factor, so 128 bits cannot overflow before
    // the test.
    unsigned __int128 product = 1;
    for (uint64_t d : dims) {
        product *= d;
        if (product > 2147483647u)
            throw std::overflow_error("flux grid element count exceeds signed device index range");
    }
}

}  // namespace qaro::vulkan
