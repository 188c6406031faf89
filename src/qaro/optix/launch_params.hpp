/*
 * Fixes the byte layout of the launch record at compile time, so host code and device programs can
 * exchange it as raw memory. The blocks for the different pipelines lie end to end instead of
 * overlapping, so filling one cannot overwrite another. The assertions after the struct turn a
 * shifted checked field into a build error rather than a launch that reads the wrong bytes. A
 * caller starts from zeroed_launch_params and then writes the fields its launch needs, so whatever
 * it leaves alone reaches the device as zero.
 */
#pragma once
// LaunchParams: the 1528-byte record every launch of the main, lidar,
// energy-balance and turbid-leaf pipelines reads as "params". It is a wire
// format shared with the device programs, so every offset is pinned below; a
// run zeroes the whole record once and fills only its own blocks.
#include <cstddef>
#include <cstdint>

#include "optix/scene_device_record.hpp"

namespace qaro {

// Member order and width are the format here: inserting, resizing or reordering a field needs the
// same change in the device programs. Gaps are spelled out as reserved bytes, each named after its
// own offset, so the padding is visible and later offsets can be worked out by hand. Buffers are
// held as plain 64-bit integers, which carry no element type, so the compiler cannot check that
// both sides agree on what a buffer contains.
struct LaunchParams {
    // header: backward products and launch geometry
    uint64_t film;
    uint64_t error_sum;
    uint64_t error_sum_sq;
    uint64_t event_aov;
    uint64_t scattering_order;
    uint32_t scattering_order_layers;
    int32_t max_output_order;
    uint32_t width;
    uint32_t height;
    uint32_t row_offset;
    uint32_t row_count;
    SceneData scene;
    // per-path buffers and sampling controls
    uint64_t hits;
    uint64_t rngs;
    uint32_t num_paths;
    uint32_t num_bands;
    // Not alignment padding: num_bands already ends at 744, a multiple of 8, so dropping these
    // bytes would pull throughput down from 752 to 744.
    uint8_t reserved_744[8];
    uint64_t throughput;
    uint64_t radiance;
    int32_t max_depth;
    int32_t rr_depth;
    int32_t spp;
    uint32_t sample_offset;
    uint32_t pass_spp;
    // pass_spp ends at 788, where launch_index could sit without padding; these 12 bytes are what
    // hold it at 800.
    uint8_t reserved_788[12];
    uint32_t launch_index;
    uint8_t reserved_804[4];
    // forward block (flux launches use flux_scale, prob_sun and batch_photons)
    uint64_t fpar;
    uint64_t fpar_direct;
    uint64_t fpar_diffuse;
    int32_t grid_nx;
    int32_t grid_ny;
    int32_t num_layers;
    float cell_size_x;
    float cell_size_y;
    uint8_t reserved_852[4];
    uint64_t layer_heights;
    double flux_scale;
    float prob_sun;
    uint8_t reserved_876[4];
    uint64_t leaf;
    uint64_t leaf_offsets;
    int32_t num_leaf_elements;
    uint8_t per_leaf;
    // per_leaf takes one byte at 900, and these three carry the record on to 904, the next 8-byte
    // boundary, for terrain.
    uint8_t reserved_901[3];
    uint64_t terrain;
    int32_t terrain_instance_id;
    int32_t batch_photons;
    uint64_t brf_dirs;
    uint64_t brf;
    uint64_t albedo;
    uint64_t incident;
    uint64_t escaped;
    int32_t num_brf_dirs;
    float top_height;
    // lidar block
    uint64_t lidar_pulse_origins;
    uint64_t lidar_pulse_directions;
    int32_t lidar_num_pulses;
    uint8_t reserved_988[4];
    uint64_t lidar_beam_xy;
    uint64_t lidar_beam_weights;
    int32_t lidar_num_beam_samples;
    float lidar_beam_half_angle;
    float lidar_pulse_energy;
    float lidar_sensor_area;
    float lidar_range_resolution;
    float lidar_min_range;
    float lidar_max_range;
    int32_t lidar_num_bins;
    int32_t lidar_num_wavelengths;
    uint32_t lidar_flag_1044;
    uint64_t lidar_raw_waveform;
    uint64_t lidar_convolved_waveform;
    uint64_t lidar_return_slots;
    // Holds its place in the format rather than aligning anything: lidar_return_slots ends at
    // 1072, and the slot count has to stay at 1080.
    uint8_t reserved_1072[8];
    int32_t lidar_num_return_slots;
    uint8_t reserved_1084[4];
    uint64_t lidar_convolution_kernel;
    int32_t lidar_kernel_length;
    int32_t lidar_kernel_half_width;
    float lidar_peak_threshold;
    int32_t lidar_max_returns;
    uint8_t lidar_direct_mode;
    uint8_t reserved_1113[7];
    uint64_t lidar_direct_points;
    uint64_t lidar_direct_count;
    int32_t lidar_direct_capacity;
    uint8_t reserved_1140[4];
    // energy-balance block (the sun direction also serves the multiband and
    // turbid-leaf launches)
    int32_t eb_band_type;
    int32_t eb_n_samples;
    float eb_sun_irradiance;
    float eb_sky_diffuse_radiance;
    float eb_sky_lw_radiance;
    // Three plain floats need only 4-byte alignment, so they fit at 1164 and end at 1176, right
    // where eb_top begins. A vector type aligned to 8 or 16 bytes would start at 1168 and move
    // everything after it.
    float eb_sun_dir[3];
    uint64_t eb_top;
    uint64_t eb_bottom;
    uint64_t eb_sw_albedos;
    // flux block
    uint64_t flux_down;
    uint64_t flux_up;
    uint64_t flux_direct;
    uint64_t flux_diffuse;
    int32_t flux_nx;
    int32_t flux_ny;
    float flux_extent_x;
    float flux_extent_y;
    int32_t max_bounces;
    // multiband energy-balance block
    int32_t eb_mb_n_bands;
    uint64_t eb_mb_sun_irradiance;
    uint64_t eb_mb_sky_diffuse;
    uint64_t eb_mb_sky_directional;
    uint64_t eb_mb_top;
    uint64_t eb_mb_bottom;
    uint64_t eb_mb_sunlit_fraction;
    uint64_t eb_mb_sw_albedos;
    uint64_t eb_mb_sw_reflectance;
    uint64_t eb_mb_sw_back_reflectance;
    uint64_t eb_mb_sw_transmittance;
    // Separate from max_depth, max_bounces and tvl_max_depth: setting one of these limits leaves
    // the others at zero.
    int32_t eb_mb_max_depth;
    uint8_t reserved_1340[4];
    // turbid-leaf block
    uint64_t tvl_positions;
    uint64_t tvl_normals;
    uint64_t tvl_medium_ids;
    uint64_t tvl_instance_ids;
    uint64_t tvl_active_offsets;
    uint64_t tvl_active_medium_ids;
    uint64_t tvl_active_instance_ids;
    int32_t tvl_n_samples;
    int32_t tvl_n_bands;
    int32_t tvl_rays_per_sample;
    int32_t tvl_max_depth;
    uint64_t tvl_sun;
    uint64_t tvl_sky;
    uint64_t tvl_sky_directional;
    uint64_t tvl_medium_reflectance;
    uint64_t tvl_medium_back_reflectance;
    uint64_t tvl_medium_transmittance;
    uint64_t tvl_top;
    uint64_t tvl_bottom;
    uint64_t tvl_direct_top;
    uint64_t tvl_direct_bottom;
    uint64_t tvl_sunlit_probability;
    uint8_t tvl_thermal_mode;
    // Fills the rest of the 8-byte word after the one-byte mode, 1505 through 1511, so the next
    // address starts at 1512.
    uint8_t reserved_1505[7];
    uint64_t tvl_instance_lw_radiance;
    uint64_t tvl_instance_emissivity;
};

// Pastes the field name into both offsetof and the message, so a failed check names the field that
// moved. It is undefined after the last check to keep it out of including files.
#define QARO_LAUNCH_FIELD(field, offset) \
    static_assert(offsetof(LaunchParams, field) == (offset), "LaunchParams." #field " offset")
// Catches growth at the end of the record, which the offset checks cannot see: the last field
// starts at 1520 and its 8 bytes end at 1528.
static_assert(sizeof(LaunchParams) == 1528, "LaunchParams is a 1528-byte wire format");
// The checks sample each block, and the fields between two checked ones follow from their sizes.
// Swapping two neighbours of equal size, such as error_sum and error_sum_sq, moves no checked
// offset, so that order has to be kept by hand.
QARO_LAUNCH_FIELD(scattering_order_layers, 40);
QARO_LAUNCH_FIELD(max_output_order, 44);
QARO_LAUNCH_FIELD(width, 48);
QARO_LAUNCH_FIELD(row_count, 60);
QARO_LAUNCH_FIELD(scene, 64);
// Also guards the embedded scene record: it starts at 64, so it has 656 bytes before hits. If
// SceneData outgrows them, this check fails.
QARO_LAUNCH_FIELD(hits, 720);
QARO_LAUNCH_FIELD(num_paths, 736);
QARO_LAUNCH_FIELD(throughput, 752);
QARO_LAUNCH_FIELD(max_depth, 768);
QARO_LAUNCH_FIELD(pass_spp, 784);
QARO_LAUNCH_FIELD(launch_index, 800);
QARO_LAUNCH_FIELD(fpar, 808);
QARO_LAUNCH_FIELD(grid_nx, 832);
QARO_LAUNCH_FIELD(cell_size_y, 848);
QARO_LAUNCH_FIELD(layer_heights, 856);
QARO_LAUNCH_FIELD(flux_scale, 864);
QARO_LAUNCH_FIELD(prob_sun, 872);
QARO_LAUNCH_FIELD(leaf, 880);
QARO_LAUNCH_FIELD(num_leaf_elements, 896);
QARO_LAUNCH_FIELD(per_leaf, 900);
QARO_LAUNCH_FIELD(terrain, 904);
QARO_LAUNCH_FIELD(terrain_instance_id, 912);
QARO_LAUNCH_FIELD(batch_photons, 916);
QARO_LAUNCH_FIELD(brf_dirs, 920);
QARO_LAUNCH_FIELD(escaped, 952);
QARO_LAUNCH_FIELD(num_brf_dirs, 960);
QARO_LAUNCH_FIELD(top_height, 964);
QARO_LAUNCH_FIELD(lidar_pulse_origins, 968);
QARO_LAUNCH_FIELD(lidar_num_pulses, 984);
QARO_LAUNCH_FIELD(lidar_beam_xy, 992);
QARO_LAUNCH_FIELD(lidar_num_beam_samples, 1008);
QARO_LAUNCH_FIELD(lidar_max_range, 1032);
QARO_LAUNCH_FIELD(lidar_flag_1044, 1044);
QARO_LAUNCH_FIELD(lidar_raw_waveform, 1048);
QARO_LAUNCH_FIELD(lidar_return_slots, 1064);
QARO_LAUNCH_FIELD(lidar_num_return_slots, 1080);
QARO_LAUNCH_FIELD(lidar_convolution_kernel, 1088);
QARO_LAUNCH_FIELD(lidar_max_returns, 1108);
QARO_LAUNCH_FIELD(lidar_direct_mode, 1112);
QARO_LAUNCH_FIELD(lidar_direct_points, 1120);
QARO_LAUNCH_FIELD(lidar_direct_capacity, 1136);
QARO_LAUNCH_FIELD(eb_band_type, 1144);
QARO_LAUNCH_FIELD(eb_sky_lw_radiance, 1160);
QARO_LAUNCH_FIELD(eb_sun_dir, 1164);
QARO_LAUNCH_FIELD(eb_top, 1176);
QARO_LAUNCH_FIELD(eb_sw_albedos, 1192);
QARO_LAUNCH_FIELD(flux_down, 1200);
QARO_LAUNCH_FIELD(flux_nx, 1232);
QARO_LAUNCH_FIELD(max_bounces, 1248);
QARO_LAUNCH_FIELD(eb_mb_n_bands, 1252);
QARO_LAUNCH_FIELD(eb_mb_sun_irradiance, 1256);
QARO_LAUNCH_FIELD(eb_mb_sw_transmittance, 1328);
QARO_LAUNCH_FIELD(eb_mb_max_depth, 1336);
QARO_LAUNCH_FIELD(tvl_positions, 1344);
QARO_LAUNCH_FIELD(tvl_n_samples, 1400);
QARO_LAUNCH_FIELD(tvl_max_depth, 1412);
QARO_LAUNCH_FIELD(tvl_sun, 1416);
QARO_LAUNCH_FIELD(tvl_sunlit_probability, 1496);
QARO_LAUNCH_FIELD(tvl_thermal_mode, 1504);
QARO_LAUNCH_FIELD(tvl_instance_lw_radiance, 1512);
QARO_LAUNCH_FIELD(tvl_instance_emissivity, 1520);
#undef QARO_LAUNCH_FIELD

// A record with every byte zero, the start of every run.
LaunchParams zeroed_launch_params();

}  // namespace qaro
