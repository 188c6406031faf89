// The Vulkan scene's host content: materials, spectra, media, emitter, skies,
// modes and the per-primitive and per-instance inputs. Every check runs before a
// member changes, so a refused call leaves the scene as it was; none of these
// touches the device or the build state.
#include <algorithm>
#include <stdexcept>

#include "core/checks.hpp"
#include "core/scene_content.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::vulkan {

using backend::saturating_element_count;

// Stores the host-side description that the runs read: materials and their spectra, turbid media,
// light sources, emission mode and the arrays given per primitive or instance. Array lengths are
// checked against the scene as it stands at the call, and adding geometry later does not resize
// them, so such inputs are set once the instances are in place. Spectra are referred to by offsets
// into one shared table, with -1 marking a sky that is not set. The three SIF setters share one
// band count, so the last call decides it for all of them.
int VulkanSceneManager::add_material(MaterialType type, int spectral_offset) {
    return backend::append_material(materials, type, spectral_offset);
}

void VulkanSceneManager::update_spectral_params(int offset, const std::vector<float>& values) {
    // The offset is tested first so that the subtraction cannot wrap, and no sum is formed that
    // could overflow. With 10 stored values and offset 8, two values fit and three throw; offset
    // 10 passes with an empty list.
    if (offset < 0 || static_cast<size_t>(offset) > spectral_params.size() ||
        values.size() > spectral_params.size() - static_cast<size_t>(offset))
        throw std::out_of_range("Vulkan spectral update is outside the buffer");
    std::copy(values.begin(), values.end(), spectral_params.begin() + offset);
}

void VulkanSceneManager::set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                                  const std::vector<int32_t>& leaf_angle_types,
                                                  const std::vector<int32_t>& orientations,
                                                  const std::vector<float>& leaf_characteristic_lengths,
                                                  const std::vector<int32_t>& material_medium_ids) {
    // Media and the material-to-medium map are handed over together with the current material
    // count, so add the materials before calling this.
    backend::replace_optical_turbid_media(optical_turbid_media, material_medium_ids_, materials.size(),
                                          leaf_area_density, leaf_angle_types, orientations,
                                          leaf_characteristic_lengths, material_medium_ids);
}

float VulkanSceneManager::lidar_reflectance(int material, int band, bool back_face) const {
    // Tested before the band, so an unknown material gives 0 even when the band is invalid too.
    if (material < 0 || static_cast<size_t>(material) >= materials.size()) return 0.0f;
    if (band < 0 || band >= num_bands) throw std::out_of_range("Vulkan LiDAR band is invalid");
    const MaterialData& m = materials[material];
    // Summed in 64 bits so that a large offset cannot overflow. With offset 20 and 4 bands, band 2
    // reads entry 22 on the front and, for a leaf, entry 26 on the back.
    int64_t index = int64_t{m.spectral_offset} + band;
    if (m.type == MaterialType::leaf && back_face) index += num_bands;
    // The sign is tested before the cast, which would turn a negative index into a huge one.
    if (index < 0 || static_cast<uint64_t>(index) >= spectral_params.size())
        throw std::out_of_range("Vulkan LiDAR material spectrum is invalid");
    return spectral_params[static_cast<size_t>(index)];
}

void VulkanSceneManager::set_emitter(EmitterType type, float3 direction, int spectral_offset) {
    // Starts from the defaults so that no other field of the previous emitter carries over.
    emitter = EmitterData{};
    emitter.type = type;
    emitter.direction = unit_vector_of(direction);
    emitter.spectral_offset = spectral_offset;
}

void VulkanSceneManager::set_hw_sky(int spectral_offset, float sun_x, float sun_y, float sun_z) {
    hw_sky_spectral_offset = spectral_offset;
    hw_sky_sun_direction = unit_vector_of({sun_x, sun_y, sun_z});
    // This sky replaces both others. By contrast, set_directional_sky() leaves the plain sky in
    // place while set_sky() clears the directional one, so to have both, call set_sky() first.
    sky_spectral_offset = -1;
    directional_sky_spectral_offset = -1;
}

void VulkanSceneManager::set_repetitive(int count, float x_size, float y_size) {
    repetitive_count = count;
    // compute_bounds() uses these sizes when the scene has periodic images, and build() and
    // refit_ias() run it, so set them before either call.
    scene_x_size = x_size;
    scene_y_size = y_size;
}

void VulkanSceneManager::set_thermal_mode(bool enabled, const std::vector<float>& wavelengths) {
    thermal_mode = enabled;
    // While SIF-only is on, the mode stays 2 and the thermal wish is just remembered. Thermal on,
    // SIF-only on, thermal off, SIF-only off gives modes 1, 2, 2, 0.
    if (enabled && !sif_only_mode) emission_mode = 1;
    if (!enabled && emission_mode == 1) emission_mode = 0;
    // Replaced even when thermal mode is switched off, so an empty list then drops the old
    // wavelengths.
    band_wavelengths = wavelengths;
}

// SIF-only takes precedence over thermal emission; switching it off falls back
// to the thermal setting.
void VulkanSceneManager::set_sif_only_mode(bool enabled) {
    sif_only_mode = enabled;
    emission_mode = enabled ? 2 : (thermal_mode ? 1 : 0);
}

void VulkanSceneManager::set_primitive_emissivities(const std::vector<float>& values) {
    // Values are per placed triangle, not per mesh triangle: two instances of a 100-triangle mesh
    // need 200.
    if (values.size() != static_cast<size_t>(n_primitives()))
        throw std::invalid_argument("Vulkan primitive emissivity count must equal n_primitives()");
    primitive_emissivities = values;
}

void VulkanSceneManager::set_primitive_temperatures(const std::vector<float>& values) {
    // An empty list is refused as soon as the scene has primitives; use
    // clear_primitive_temperatures() to remove the values.
    if (values.size() != static_cast<size_t>(n_primitives()))
        throw std::invalid_argument("Vulkan primitive temperature count must equal n_primitives()");
    primitive_temperatures = values;
}

void VulkanSceneManager::set_primitive_sif_spectra(const std::vector<float>& spectra, int n_sif_bands) {
    // Must precede the cast to unsigned below, where a negative count would become a huge one.
    if (n_sif_bands < 1) throw std::invalid_argument("Vulkan SIF band count must be positive");
    const uint64_t n = static_cast<uint64_t>(n_primitives());
    // For 3 primitives and 2 bands this expects 6 values, with band 1 of primitive 2 at 1 * 3 + 2
    // = 5.
    if (spectra.size() != saturating_element_count({n, static_cast<uint64_t>(n_sif_bands)}))
        throw std::invalid_argument("Vulkan primitive SIF spectrum size must equal bands * n_primitives()");
    primitive_sif_spectra = spectra;
    sif_band_count = n_sif_bands;
}

void VulkanSceneManager::set_instance_turbid_thermal_state(const std::vector<float>& temperature_sunlit,
                                                           const std::vector<float>& temperature_shaded,
                                                           const std::vector<float>& sunlit_fraction,
                                                           const std::vector<float>& emissivity) {
    const size_t n = instances.size();
    // The four arrays are accepted or refused as a group, so one instance id indexes all of them.
    if (temperature_sunlit.size() != n || temperature_shaded.size() != n || sunlit_fraction.size() != n ||
        emissivity.size() != n)
        throw std::invalid_argument(
            "Vulkan instance turbid thermal state: every array length must equal num_instances()");
    instance_temperature_sunlit = temperature_sunlit;
    instance_temperature_shaded = temperature_shaded;
    instance_sunlit_fraction = sunlit_fraction;
    instance_emissivity = emissivity;
}

// Empties all four together, keeping their lengths equal.
void VulkanSceneManager::clear_instance_turbid_thermal_state() {
    instance_temperature_sunlit.clear();
    instance_temperature_shaded.clear();
    instance_sunlit_fraction.clear();
    instance_emissivity.clear();
}

void VulkanSceneManager::set_instance_sif_spectra(const std::vector<float>& spectra, int n_sif_bands) {
    if (n_sif_bands < 1) throw std::invalid_argument("Vulkan instance SIF band count must be positive");
    if (spectra.size() != saturating_element_count({instances.size(), static_cast<uint64_t>(n_sif_bands)}))
        throw std::invalid_argument("Vulkan instance SIF spectrum size must equal bands * num_instances()");
    instance_sif_spectra = spectra;
    // Overwrites the count that primitive spectra and source fields also use, so inputs meant for
    // the same run need the same number of bands.
    sif_band_count = n_sif_bands;
}

void VulkanSceneManager::set_instance_sif_source_fields(
    const std::vector<float>& spatial, const std::vector<float>& orientation, const std::vector<float>& joint,
    const std::vector<float>& direct_joint, const std::vector<float>& box_min, const std::vector<float>& box_max,
    const std::vector<int32_t>& dims, int bands, int stride, int theta_bins, int phi_bins) {
    if (bands < 1 || stride < 1 || theta_bins < 1 || phi_bins < 1)
        throw std::invalid_argument("Vulkan instance SIF source fields: dimensions must be positive");
    // Widened to 64 bits before any product is formed; the check above has already ruled out
    // negative dimensions.
    const uint64_t n = static_cast<uint64_t>(static_cast<int32_t>(instances.size())), b = bands, s = stride,
                   t = theta_bins, p = phi_bins;
    if (spatial.size() != saturating_element_count({s, b, n}))
        throw std::invalid_argument("Vulkan instance SIF spatial spectra size mismatch");
    if (orientation.size() != saturating_element_count({b, n, t, p}))
        throw std::invalid_argument("Vulkan instance SIF orientation spectra size mismatch");
    // The joint table has a value per cell, band, instance and direction bin. With stride 8, 2
    // bands, 3 instances and 4 by 6 bins, spatial needs 48 values, orientation 144 and joint 1152.
    if (joint.size() != saturating_element_count({s, b, n, t, p}))
        throw std::invalid_argument("Vulkan instance SIF joint spectra size mismatch");
    if (direct_joint.size() != joint.size())
        throw std::invalid_argument("Vulkan instance SIF direct joint spectra size mismatch");
    // Three components per instance: x, y and z of each box corner and of the grid size.
    if (box_min.size() != 3 * n || box_max.size() != 3 * n || dims.size() != 3 * n)
        throw std::invalid_argument("Vulkan instance SIF bounds / grid dims size mismatch");
    instance_sif_spatial_spectra = spatial;
    instance_sif_orientation_spectra = orientation;
    instance_sif_joint_spectra = joint;
    instance_sif_direct_joint_spectra = direct_joint;
    instance_sif_bounds_min = box_min;
    instance_sif_bounds_max = box_max;
    instance_sif_grid_dims = dims;
    sif_band_count = bands;
    sif_spatial_cell_stride = stride;
    sif_orientation_theta_bins = theta_bins;
    sif_orientation_phi_bins = phi_bins;
}

void VulkanSceneManager::clear_instance_sif_source_fields() {
    instance_sif_spatial_spectra.clear();
    instance_sif_orientation_spectra.clear();
    instance_sif_joint_spectra.clear();
    instance_sif_direct_joint_spectra.clear();
    instance_sif_bounds_min.clear();
    instance_sif_bounds_max.clear();
    instance_sif_grid_dims.clear();
    // sif_band_count keeps its value here, because primitive or instance spectra that are still
    // set depend on it.
    sif_spatial_cell_stride = sif_orientation_theta_bins = sif_orientation_phi_bins = 0;
}

}  // namespace qaro::vulkan
