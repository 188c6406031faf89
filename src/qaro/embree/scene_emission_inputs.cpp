// Per-primitive and per-instance thermal and SIF inputs, checked against the
// primitive and instance counts at the time of the call.
#include <cstdint>
#include <initializer_list>
#include <stdexcept>

#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {
namespace {

// Element count of a shape; saturates instead of wrapping so that no overflowing
// shape can match an array length.
uint64_t product(std::initializer_list<uint64_t> factors) {
    // Clipping after each factor keeps p within 64 bits, so the next 128-bit product cannot wrap.
    // For 2^40 * 2^40 the result is clipped to 2^64 - 1, where plain 64-bit arithmetic would give
    // 0 and match an empty array.
    unsigned __int128 p = 1;
    for (uint64_t f : factors) {
        p *= f;
        if (p > UINT64_MAX) p = UINT64_MAX;
    }
    return static_cast<uint64_t>(p);
}

}  // namespace

void EmbreeSceneManager::set_primitive_emissivities(const std::vector<float>& emissivities) {
    if (emissivities.size() != n_primitives())
        throw std::invalid_argument("Embree primitive emissivity count must equal n_primitives()");
    primitive_emissivities = emissivities;
}

// The count is checked against the instances present now. Instances added later make the array too
// short, which primitive_temperatures_usable detects by counting again.
void EmbreeSceneManager::set_primitive_temperatures(const std::vector<float>& temperatures) {
    if (temperatures.size() != n_primitives())
        throw std::invalid_argument("Embree primitive temperature count must equal n_primitives()");
    primitive_temperatures = temperatures;
}

// Takes one value per band and primitive, so 3 bands and 10 primitives need 30 values. A refused
// call keeps the earlier spectra and band count.
void EmbreeSceneManager::set_primitive_sif_spectra(const std::vector<float>& spectra, int bands) {
    if (bands < 1) throw std::invalid_argument("Embree SIF band count must be positive");
    if (spectra.size() != product({static_cast<uint64_t>(bands), n_primitives()}))
        throw std::invalid_argument("Embree primitive SIF spectrum size must equal bands * n_primitives()");
    primitive_sif_spectra = spectra;
    // This count is shared with set_instance_sif_spectra, and the later call decides it. If that
    // call brings another band count, primitive_sif_spectra_usable no longer accepts the spectra
    // stored here.
    n_sif_bands = bands;
}

// The four arrays are indexed by instance and replaced together. All lengths are compared before
// the first assignment, so a mismatch in one leaves the whole earlier state in place.
void EmbreeSceneManager::set_instance_turbid_thermal_state(const std::vector<float>& sunlit,
                                                           const std::vector<float>& shaded,
                                                           const std::vector<float>& fraction,
                                                           const std::vector<float>& emissivities) {
    const size_t n = num_instances();
    if (sunlit.size() != n || shaded.size() != n || fraction.size() != n || emissivities.size() != n)
        throw std::invalid_argument(
            "Embree instance turbid thermal state: every array length must equal num_instances()");
    temperature_sunlit = sunlit;
    temperature_shaded = shaded;
    sunlit_fraction = fraction;
    emissivity = emissivities;
}

void EmbreeSceneManager::clear_instance_turbid_thermal_state() {
    temperature_sunlit.clear();
    temperature_shaded.clear();
    sunlit_fraction.clear();
    emissivity.clear();
}

void EmbreeSceneManager::set_instance_sif_spectra(const std::vector<float>& spectra, int bands) {
    if (bands < 1) throw std::invalid_argument("Embree instance SIF band count must be positive");
    if (spectra.size() != product({static_cast<uint64_t>(bands), num_instances()}))
        throw std::invalid_argument("Embree instance SIF spectrum size must equal bands * num_instances()");
    instance_sif_spectra = spectra;
    n_sif_bands = bands;
}

// Replaces all source fields at once after checking every shape. The band count only enters the
// length checks and is not stored here.
void EmbreeSceneManager::set_instance_sif_source_fields(
    const std::vector<float>& spatial, const std::vector<float>& orientation, const std::vector<float>& joint,
    const std::vector<float>& direct_joint, const std::vector<float>& box_min, const std::vector<float>& box_max,
    const std::vector<int>& dims, int bands, int stride, int theta_bins, int phi_bins) {
    if (bands < 1 || stride < 1 || theta_bins < 1 || phi_bins < 1)
        throw std::invalid_argument("Embree instance SIF source fields: dimensions must be positive");
    const uint64_t n = num_instances(), b = static_cast<uint64_t>(bands), s = static_cast<uint64_t>(stride),
                   t = static_cast<uint64_t>(theta_bins), f = static_cast<uint64_t>(phi_bins);
    // With 2 bands, 3 instances, stride 8, 4 theta and 6 phi bins, `spatial` needs 48 values,
    // `orientation` 144, and each joint array 1152. The boxes and grids hold three values per
    // instance.
    if (spatial.size() != product({b, n, s}) || orientation.size() != product({b, n, t, f}) ||
        joint.size() != product({b, n, s, t, f}) || direct_joint.size() != product({b, n, s, t, f}) ||
        box_min.size() != 3 * n || box_max.size() != 3 * n || dims.size() != 3 * n)
        throw std::invalid_argument("Embree instance SIF source fields: array length mismatch");
    // Each instance may have its own grid, but its cells must fit in the common stride: 2 x 2 x 2
    // fits a stride of 8, while 3 x 2 x 2 is refused.
    for (uint64_t i = 0; i < n; ++i) {
        const int64_t gx = dims[3 * i], gy = dims[3 * i + 1], gz = dims[3 * i + 2];
        if (gx < 1 || gy < 1 || gz < 1 || gx * gy * gz > static_cast<int64_t>(stride))
            throw std::invalid_argument("Embree instance SIF source fields: invalid instance grid");
    }
    // Clearing waits until every check has passed, so a refused call leaves the earlier fields
    // usable.
    clear_instance_sif_source_fields();
    spatial_spectra = spatial;
    orientation_spectra = orientation;
    joint_spectra = joint;
    direct_joint_spectra = direct_joint;
    bounds_min = box_min;
    bounds_max = box_max;
    grid_dims = dims;
    spatial_cell_stride = stride;
    orientation_theta_bins = theta_bins;
    orientation_phi_bins = phi_bins;
}

void EmbreeSceneManager::clear_instance_sif_source_fields() {
    spatial_spectra.clear();
    orientation_spectra.clear();
    joint_spectra.clear();
    direct_joint_spectra.clear();
    bounds_min.clear();
    bounds_max.clear();
    grid_dims.clear();
    spatial_cell_stride = orientation_theta_bins = orientation_phi_bins = 0;
}

bool EmbreeSceneManager::primitive_temperatures_usable() const {
    // The empty test matters in a scene without primitives, where an empty array would otherwise
    // match the count of 0.
    return !primitive_temperatures.empty() && primitive_temperatures.size() == n_primitives();
}

// Both tests are needed: the band count must be the one the caller will index with, and the size
// must still fit the present instances. The product is formed in 64 bits, as the size check of the
// setter requires.
bool EmbreeSceneManager::primitive_sif_spectra_usable(int bands) const {
    return !primitive_sif_spectra.empty() && n_sif_bands == bands && n_sif_bands > 0 &&
           primitive_sif_spectra.size() == static_cast<uint64_t>(n_sif_bands) * n_primitives();
}

}  // namespace qaro::embree
