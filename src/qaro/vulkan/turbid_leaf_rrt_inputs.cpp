/*
 * Refuses inconsistent host arrays with an exception before the run uploads them. The sample check
 * comes first: it establishes a band count of at least 1 and yields the sample count, and the
 * caller stops there when that count is zero. The second check relies on both facts, compares the
 * remaining lengths, normalises the sun direction, and then hands ids and values to the validators
 * shared with the CPU path. The work size is computed last, from inputs already accepted.
 */
#include "vulkan/turbid_leaf_rrt_inputs.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/radiation_input_checks.hpp"
#include "embree/turbid_leaf_rrt.hpp"

namespace qaro::vulkan {

// Takes the sample count from medium_ids and measures the other sample arrays against it: 10
// samples need 30 position floats, 30 normal floats and 10 instance ids. All four arrays empty is
// valid and returns 0.
uint64_t check_turbid_leaf_rrt_samples(const TurbidLeafRRTGpuInputs& in) {
    if (in.n_bands < 1 || in.n_bands > 32) throw std::invalid_argument("Vulkan turbid leaf RRT supports 1 to 32 bands");
    if (in.rays_per_sample < 1) throw std::invalid_argument("Vulkan turbid leaf RRT rays_per_sample must be positive");
    if (in.max_depth < 1) throw std::invalid_argument("Vulkan turbid leaf RRT max_depth must be positive");
    const uint64_t n = in.medium_ids.size();
    if (in.positions.size() != 3 * n || in.normals.size() != 3 * n || in.instance_ids.size() != n)
        throw std::invalid_argument("Vulkan turbid leaf RRT sample arrays have inconsistent shapes");
    return n;
}

// Requires check_turbid_leaf_rrt_samples to have passed, since B is used as a divisor below.
// Lengths are tested before contents because the CPU validator receives bare pointers and counts.
void check_turbid_leaf_rrt_inputs(const TurbidLeafRRTGpuInputs& in, uint64_t instances, uint64_t media,
                                  float unit_sun[3]) {
    const uint64_t n = in.medium_ids.size(), B = static_cast<uint64_t>(in.n_bands);
    // One extra offset closes the last sample's range, so 3 samples need 4 offsets.
    if (in.active_medium_offsets.size() != n + 1)
        throw std::invalid_argument("Vulkan turbid leaf RRT active_offsets must have [n_samples + 1]");
    if (in.active_medium_ids.size() != in.active_instance_ids.size())
        throw std::invalid_argument("Vulkan turbid leaf RRT active medium/instance id arrays must match");
    const uint64_t optics = in.medium_reflectance.size();
    // Only divisibility is required, so the number of media follows from the length; empty optics
    // also pass and mean zero media.
    if (optics % B != 0 || in.medium_back_reflectance.size() != optics || in.medium_transmittance.size() != optics)
        throw std::invalid_argument("Vulkan turbid leaf RRT medium optics must be [n_media * n_bands]");
    if (in.sun_irradiance.size() != B || in.sky_diffuse_radiance.size() != B)
        throw std::invalid_argument("Vulkan turbid leaf RRT sun/sky arrays must match n_bands");
    // Both thermal arrays are optional: an empty one passes here and is replaced by a placeholder
    // at upload.
    if (!in.instance_lw_radiance.empty() && in.instance_lw_radiance.size() != instances)
        throw std::invalid_argument("Vulkan turbid leaf RRT instance_lw_radiance must have [num_instances]");
    if (!in.instance_emissivity.empty() && in.instance_emissivity.size() != instances)
        throw std::invalid_argument("Vulkan turbid leaf RRT instance_emissivity must have [num_instances]");
    if (!in.sky_directional_table.empty() && in.sky_directional_table.size() != B * 512)
        throw std::invalid_argument("Vulkan turbid leaf RRT directional sky must have n_bands * 16 * 32");
    const float length =
        std::sqrt(in.sun_dir[0] * in.sun_dir[0] + in.sun_dir[1] * in.sun_dir[1] + in.sun_dir[2] * in.sun_dir[2]);
    // Written as a negated comparison so that a NaN length is refused along with zero.
    if (!(length > 0.0f)) throw std::invalid_argument("Vulkan turbid leaf RRT sun direction must be non-zero");
    for (int a = 0; a < 3; ++a) unit_sun[a] = in.sun_dir[a] / length;

    // The CPU run's content checks: the shader indexes with these values.
    constexpr uint64_t kIntMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    // Guards the narrowing casts to int32_t below; a larger count would change value and the
    // validator would check the wrong range.
    if (n > kIntMax || in.active_medium_ids.size() > kIntMax || instances > kIntMax || media > kIntMax)
        throw std::invalid_argument("Vulkan turbid leaf RRT samples, active arrays, instances and media must stay below 2^31");
    // Carries only ids, geometry, counts and the sun direction; the spectral and thermal arrays go
    // through the value checks further down.
    embree::TurbidLeafRRTParams p;
    p.positions = in.positions.data();
    p.normals = in.normals.data();
    p.medium_ids = in.medium_ids.data();
    p.instance_ids = in.instance_ids.data();
    p.active_medium_offsets = in.active_medium_offsets.data();
    p.active_medium_ids = in.active_medium_ids.data();
    p.active_instance_ids = in.active_instance_ids.data();
    p.n_samples = static_cast<int32_t>(n);
    p.n_active_entries = static_cast<int32_t>(in.active_medium_ids.size());
    p.n_active_instance_entries = static_cast<int32_t>(in.active_instance_ids.size());
    p.n_bands = in.n_bands;
    p.rays_per_sample = in.rays_per_sample;
    p.max_depth = in.max_depth;
    for (int a = 0; a < 3; ++a) p.sun_dir[a] = in.sun_dir[a];
    embree::validate_turbid_leaf_rrt_params(p, static_cast<int32_t>(media), static_cast<int32_t>(instances));
    // The CPU run's value checks, over the arrays as given (their lengths are checked above).
    const auto given = [](const std::vector<float>& v) {
        // An absent array is passed as a null pointer with size 0, whatever data() would return
        // for an empty vector.
        return backend::InputValues{v.empty() ? nullptr : v.data(), v.size()};
    };
    backend::require_leaf_transport_inputs(
        {given(in.sun_irradiance), given(in.sky_diffuse_radiance), given(in.sky_directional_table),
         given(in.medium_reflectance), given(in.medium_back_reflectance), given(in.medium_transmittance),
         given(in.instance_lw_radiance), given(in.instance_emissivity)},
        in.thermal_mode);
}

// Widens before multiplying, as the product can exceed 32 bits: 64 rays, 1000 samples and 4 bands
// give 256000 items, but 100000 rays over the same samples and 32 bands already give 3.2 billion.
uint64_t turbid_leaf_rrt_work_size(const TurbidLeafRRTGpuInputs& in) {
    return static_cast<uint64_t>(in.rays_per_sample) * in.medium_ids.size() * static_cast<uint64_t>(in.n_bands);
}

}  // namespace qaro::vulkan
