#pragma once
// Host-side checks of the Vulkan non-resident Turbid leaf RRT: the run's shape
// checks in their fixed order, then the content checks the CPU run makes (ids in
// range, active offsets that start at 0 or more, never decrease and end inside
// the active arrays), all in 64-bit arithmetic, before any device work.
#include <cstdint>
#include <vector>

namespace qaro::vulkan {

struct TurbidLeafRRTGpuInputs {
    const std::vector<float>& positions;
    const std::vector<float>& normals;
    const std::vector<int>& medium_ids;
    const std::vector<int>& instance_ids;
    const std::vector<int>& active_medium_offsets;
    const std::vector<int>& active_medium_ids;
    const std::vector<int>& active_instance_ids;
    int n_bands = 0;
    int rays_per_sample = 0;
    int max_depth = 0;
    const std::vector<float>& sun_irradiance;
    const std::vector<float>& sky_diffuse_radiance;
    const std::vector<float>& sky_directional_table;
    const std::vector<float>& medium_reflectance;
    const std::vector<float>& medium_back_reflectance;
    const std::vector<float>& medium_transmittance;
    bool thermal_mode = false;
    const std::vector<float>& instance_lw_radiance;
    const std::vector<float>& instance_emissivity;
    float sun_dir[3] = {0.0f, 0.0f, 1.0f};
};

// Counts and sample-array shapes; returns the sample count n.
uint64_t check_turbid_leaf_rrt_samples(const TurbidLeafRRTGpuInputs& in);

// Everything else for n > 0 samples, a scene of `instances` instances and
// `media` optical turbid media; returns the unit sun direction in `unit_sun`.
void check_turbid_leaf_rrt_inputs(const TurbidLeafRRTGpuInputs& in, uint64_t instances, uint64_t media,
                                  float unit_sun[3]);

// Invocations of one run: rays x samples x bands, in 64 bits.
uint64_t turbid_leaf_rrt_work_size(const TurbidLeafRRTGpuInputs& in);

}  // namespace qaro::vulkan
