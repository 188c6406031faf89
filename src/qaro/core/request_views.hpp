#pragma once
// Non-owning views of the leaf-process requests. Every array field borrows the
// caller's memory (pointer and element count) for the duration of one call; a
// span that is not supplied is a null pointer with count 0.
#include <cstddef>
#include <cstdint>

namespace qaro::backend {

template <typename T>
struct RequestSpan {
    const T* data = nullptr;
    size_t size = 0;

    bool given() const { return data != nullptr || size != 0; }
    const T& operator[](size_t i) const { return data[i]; }
};

using FloatSpan = RequestSpan<float>;
using IntSpan = RequestSpan<int32_t>;
using ByteSpan = RequestSpan<uint8_t>;

// Leaf physiology over independent elements, optionally with the leaf energy
// balance (the eight arrays after the flags are read only in that mode).
struct PhysiologyRequestView {
    int32_t n_elements = 0;
    int32_t n_bands = 0;
    FloatSpan apar;  // [element, band], element-major
    FloatSpan temperature;
    FloatSpan co2;
    FloatSpan relative_humidity;
    FloatSpan vpd;
    FloatSpan pressure;
    FloatSpan wind;
    FloatSpan vcmax25;
    FloatSpan jmax25;
    FloatSpan rd25;
    FloatSpan ball_berry_slope;
    FloatSpan ball_berry_intercept;
    FloatSpan quantum_yield;
    bool dynamic_energy_balance = false;
    bool solve_temperature = true;      // energy-balance mode: Newton solve of the leaf temperature
    bool report_photosynthesis = true;  // GPU backends: download every output
    FloatSpan absorbed_shortwave;
    FloatSpan absorbed_longwave;
    FloatSpan air_temperature;
    FloatSpan vapor_pressure;
    FloatSpan emissivity;
    FloatSpan sidedness;
    FloatSpan leaf_width;
    FloatSpan stomata_sides;
    int32_t max_iterations = 0;
    float tolerance = 0.0f;
    // Set by the coupled processes only: an element of emissivity 0 then
    // exchanges no longwave instead of being refused.
    bool allow_zero_emissivity = false;
};

// Static photosynthesis of scene elements from absorbed spectra with
// per-material leaf parameters.
struct PhotosynthesisProcessRequestView {
    int32_t n_elements = 0;
    int32_t n_bands = 0;
    int32_t n_materials = 0;
    FloatSpan absorbed_top;     // [element, band]
    FloatSpan absorbed_bottom;  // [element, band]
    FloatSpan absorbed_direct;  // [element, band]
    FloatSpan wavelengths;      // [band], nm
    FloatSpan sunlit_fraction;  // [element]
    IntSpan material_ids;       // [element], -1 = none
    ByteSpan material_active;   // [material]
    ByteSpan material_fluorescent;
    FloatSpan element_temperature;         // sunlit part, K
    FloatSpan element_temperature_shaded;  // shaded part, K
    FloatSpan vcmax25;                     // [material] from here on
    FloatSpan jmax25;
    FloatSpan rd25;
    FloatSpan ball_berry_slope;
    FloatSpan ball_berry_intercept;
    FloatSpan quantum_yield;
    float co2 = 0.0f;
    float relative_humidity = 0.0f;
    int32_t max_iterations = 0;
    float tolerance = 0.0f;
};

// Photosynthesis coupled with the leaf energy balance over the scene's primitives.
struct DynamicPhotosynthesisProcessRequestView {
    int32_t n_elements = 0;
    ByteSpan active;
    ByteSpan fluorescent;
    FloatSpan apar;
    FloatSpan absorbed_shortwave;
    FloatSpan initial_temperature;
    FloatSpan emissivity;
    FloatSpan sidedness;
    FloatSpan leaf_width;
    FloatSpan stomata_sides;
    FloatSpan vcmax25;
    FloatSpan jmax25;
    FloatSpan rd25;
    FloatSpan ball_berry_slope;
    FloatSpan ball_berry_intercept;
    FloatSpan quantum_yield;
    bool conditional = false;  // the five arrays below are read only when set
    FloatSpan sunlit_fraction;
    FloatSpan apar_sunlit;
    FloatSpan apar_shaded;
    FloatSpan shortwave_sunlit;
    FloatSpan shortwave_shaded;
    float co2 = 0.0f;
    float relative_humidity = 0.0f;
    float air_temperature = 0.0f;
    float vapor_pressure = 0.0f;
    float pressure = 101.325f;
    float wind = 0.0f;
    float sky_lw_radiance = 0.0f;
    int32_t n_samples = 0;
    int32_t max_iterations = 0;
    float convergence_tolerance = 0.0f;
    float damping = 0.0f;
    int32_t physiology_max_iterations = 0;
    float physiology_tolerance = 0.0f;
};

// Surface energy balance over the scene's primitives with prescribed exchange coefficients.
struct EnergyBalanceProcessRequestView {
    int32_t n_elements = 0;
    ByteSpan active;
    FloatSpan initial_temperature;
    FloatSpan emissivity;
    FloatSpan sidedness;
    FloatSpan sensible_derivative;
    FloatSpan latent_coefficient;
    FloatSpan ground_heat;
    FloatSpan sw_albedo;
    bool precomputed_shortwave = false;  // the two arrays below are read only when set
    FloatSpan absorbed_shortwave_top;
    FloatSpan absorbed_shortwave_bottom;
    float air_temperature = 0.0f;  // K
    float vapor_pressure = 0.0f;   // Pa
    float sky_lw_radiance = 0.0f;
    float sw_direct = 0.0f;
    float sw_diffuse_radiance = 0.0f;
    float sun_dir_x = 0.0f;
    float sun_dir_y = 0.0f;
    float sun_dir_z = 1.0f;
    int32_t n_samples = 0;
    int32_t max_iterations = 0;
    float convergence_tolerance = 0.0f;
    float damping = 0.0f;
    int32_t newton_max_iterations = 0;
    float newton_tolerance = 0.0f;
};

// SIF finalisation: fluorescence yields and the absorbed spectra of selected bands.
struct SifProcessRequestView {
    int32_t n_elements = 0;
    int32_t n_bands = 0;
    int32_t n_selected_bands = 0;
    int32_t n_materials = 0;
    FloatSpan absorbed_top;     // [element, band]
    FloatSpan absorbed_bottom;  // [element, band]
    IntSpan material_ids;       // [element]
    FloatSpan material_phi_f;   // [material]
    IntSpan selected_band_indices;
    FloatSpan element_phi_f;  // optional [element]: present when its pointer or count is non-zero
};

// Binning of SIF source samples into per-instance spatial and orientation fields.
struct SifSourceAssemblyRequestView {
    int32_t n_instances = 0;
    int32_t n_samples = 0;
    int32_t n_bands = 0;
    int32_t cell_stride = 0;
    int32_t theta_bins = 0;
    int32_t phi_bins = 0;
    FloatSpan positions;  // [sample, 3]
    FloatSpan normals;    // [sample, 3]
    IntSpan instance_ids;
    IntSpan grid_dims;                   // [instance, 3]
    FloatSpan source_band_major;         // [band, sample]
    FloatSpan direct_source_band_major;  // [band, sample]
    FloatSpan bounds_min;                // [instance, 3]
    FloatSpan bounds_max;                // [instance, 3]
};

void validate_physiology_request(const PhysiologyRequestView& request);
void validate_photosynthesis_process_request(const PhotosynthesisProcessRequestView& request);
void validate_dynamic_photosynthesis_process_request(const DynamicPhotosynthesisProcessRequestView& request);
void validate_energy_balance_process_request(const EnergyBalanceProcessRequestView& request);
void validate_sif_process_request(const SifProcessRequestView& request);
void validate_sif_source_assembly_request(const SifSourceAssemblyRequestView& request);

}  // namespace qaro::backend
