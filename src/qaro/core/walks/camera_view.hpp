#pragma once
// What a camera path reads of its scene, as plain pointers and counts: the
// CPU renderer fills it from its scene manager, the OptiX programs from the
// scene's device record. Tables a backend does not hold stay empty.
#include <cstdint>

#include "core/input_checks.hpp"
#include "core/vec.hpp"
#include "core/walks/scene_view.hpp"

namespace qaro::walks {

// The resident source fields a leaf in a volume may emit from.
enum class LeafEmissionSource : int { thermal = 0, sif = 1 };

// A read-only table and its length.
template <typename T>
struct Table {
    const T* data = nullptr;
    uint64_t size = 0;

    QARO_HD bool empty() const { return size == 0; }
    QARO_HD bool holds(int64_t i) const { return i >= 0 && static_cast<uint64_t>(i) < size; }
    QARO_HD const T& operator[](int64_t i) const { return data[i]; }
    QARO_HD T value_or(int64_t i, T fallback) const { return holds(i) ? data[i] : fallback; }
};

// Emission tables of the leaves of a vegetation volume, per instance.
struct CameraInstanceTables {
    int64_t n_instances = 0;
    // Turbid thermal state (empty without one)
    Table<float> temperature_sunlit, temperature_shaded, sunlit_fraction, emissivity;
    // SIF spectra (band-major over instances) and their source fields
    Table<float> sif_spectra, spatial_spectra, orientation_spectra, joint_spectra, direct_joint_spectra;
    Table<float> bounds_min, bounds_max;  // 3 per instance
    Table<int32_t> grid_dims;             // 3 per instance
    int64_t spatial_cell_stride = 0;
    int32_t orientation_theta_bins = 0, orientation_phi_bins = 0;
};

// A SceneView and what the camera path reads besides.
struct CameraView {
    SceneView scene;
    int32_t max_depth = 0, rr_depth = 0;
    int32_t emission_mode = 0;  // 0 optical, 1 thermal, 2 SIF only
    float max_height = 0.0f;    // top of the scene, where camera rays are aligned to the tile
    bool terrain_following = false;
    float terrain_backoff = 0.0f;
    Table<float> band_wavelengths;
    // Per-primitive emission: null unless usable for this run's bands.
    const float* primitive_temperatures = nullptr;
    const float* primitive_sif_spectra = nullptr;  // band-major over primitives
    uint32_t n_primitives = 0;
    CameraInstanceTables instances;
};

}  // namespace qaro::walks
