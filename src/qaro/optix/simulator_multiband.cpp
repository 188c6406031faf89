// The multiband energy-balance run: up to 64 bands a launch, more in chunks.
#include <algorithm>
#include <stdexcept>

#include "core/radiation_input_checks.hpp"
#include "optix/device_checks.hpp"
#include "optix/run_planning.hpp"
#include "optix/sbt_records.hpp"
#include "optix/simulator.hpp"

namespace qaro {

using namespace optix;

namespace {

// Each enumerator indexes eb_mb_buffers_, eb_mb_counts_ and kMultibandNames alike, so a new slot
// has to be added at the same position in all of them. The last three must stay consecutive,
// because multiband_launch reaches them as kReflectance + k.
enum MultibandBuffer : size_t {
    kTop,
    kBottom,
    kSunlit,
    kSun,
    kSky,
    kDirectionalSky,
    kAlbedos,
    kReflectance,
    kBackReflectance,
    kTransmittance
};

// Error-label prefixes in MultibandBuffer order; label() appends the failing step, so slot kSun
// with "upload" reads "eb_mb sun_irr upload".
const char* const kMultibandNames[10] = {"eb_mb top",
                                         "eb_mb bot",
                                         "eb_mb sunlit fraction",
                                         "eb_mb sun_irr",
                                         "eb_mb sky_diff",
                                         "eb_mb directional sky",
                                         "eb_mb sw_albedos",
                                         "eb_mb sw_reflectance",
                                         "eb_mb sw_back_reflectance",
                                         "eb_mb sw_transmittance"};

// Directional sky values per band, 512, so a 3-band table holds 1536 floats.
constexpr size_t kDirectionalCells = 16 * 32;

std::string label(size_t slot, const char* what) { return std::string(kMultibandNames[slot]) + " " + what; }

}  // namespace

// Reallocated at exactly `count` floats when the recorded count differs.
void Simulator::sized_buffer(size_t slot, size_t count, const char* what) {
    // A slot sized to zero keeps a null handle, so it never takes this exit, even though its
    // recorded count matches.
    if (eb_mb_counts_[slot] == count && eb_mb_buffers_[slot] != 0) return;
    // The count is cleared first because replace_device frees the old buffer before allocating. If
    // the allocation throws, the slot reads as empty rather than as holding the old size.
    eb_mb_counts_[slot] = 0;
    replace_device(eb_mb_buffers_[slot], count * 4, what);
    eb_mb_counts_[slot] = count;
}

// Checks the whole request before any launch, then runs it in one launch or chunk by chunk.
// Per-primitive arrays are band-major: band b, primitive i sits at b * P + i, which is what lets a
// chunk be described by moved pointers alone, without copying inputs.
void Simulator::run_energy_balance_multiband(SceneManager& scene, const EnergyBalanceMultibandParams& p,
                                             std::vector<float>& top, std::vector<float>& bottom,
                                             std::vector<float>& sunlit_fraction) {
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    init();
    init_eb_mb_pipeline();
    const size_t P = scene.n_primitives();
    if (P == 0) throw std::runtime_error("run_energy_balance_multiband: scene has 0 primitives");
    if (p.n_bands < 1) throw std::runtime_error("run_energy_balance_multiband: n_bands must be > 0");
    if (p.n_samples < 1) throw std::runtime_error("run_energy_balance_multiband: n_samples must be > 0");
    if (p.max_depth < 1) throw std::runtime_error("run_energy_balance_multiband: max_depth must be > 0");
    // The cast cannot wrap, since n_bands below 1 was rejected above.
    const size_t B = static_cast<size_t>(p.n_bands);
    const size_t values = checked_device_elements({B, P}, "multiband energy balance");
    if (p.sky_directional_table != nullptr && p.sky_directional_table_count != B * kDirectionalCells)
        throw std::runtime_error("run_energy_balance_multiband: directional sky must have n_bands * 16 * 32 values");
    if (p.sw_albedos != nullptr && p.sw_albedos_count != values)
        throw std::runtime_error("run_energy_balance_multiband: sw_albedos must have n_bands * n_primitives values");
    // Counts how many of the three split-optics arrays were given. Only 0 or 3 passes, so later
    // code may test one pointer and rely on the other two.
    const int optics =
        (p.sw_reflectance != nullptr) + (p.sw_back_reflectance != nullptr) + (p.sw_transmittance != nullptr);
    if ((optics != 0 && optics != 3) || (optics == 3 && p.sw_optics_count != values))
        throw std::runtime_error(
            "run_energy_balance_multiband: split optics require front reflectance, back reflectance, and "
            "transmittance arrays with n_bands * n_primitives values");
    backend::require_sun_direction(p.sun_dir_x, p.sun_dir_y, p.sun_dir_z);
    // Pairs a pointer with its length. Optional arrays are passed on even when null, with the
    // count they would have had.
    const auto given = [](const float* data, size_t count) { return backend::InputValues{data, count}; };
    backend::require_shortwave_inputs({given(p.sun_irradiance, B), given(p.sky_diffuse_radiance, B),
                                       given(p.sky_directional_table, p.sky_directional_table_count),
                                       given(p.sw_albedos, values), given(p.sw_reflectance, values),
                                       given(p.sw_back_reflectance, values), given(p.sw_transmittance, values)});
    // A run that fits one launch writes straight into the caller's vectors and needs no stitching.
    if (p.n_bands <= kMaxBandsPerLaunch) {
        multiband_launch(scene, p, top, bottom, sunlit_fraction);
        return;
    }
    // Sized for all bands up front, since each chunk copies its part into place. A one-sided run
    // leaves bottom empty, as multiband_launch does.
    top.assign(values, 0.0f);
    bottom.assign(p.two_sided ? values : 0, 0.0f);
    for (const BandChunk& chunk : band_chunks(p.n_bands)) {
        const size_t c = static_cast<size_t>(chunk.first_band), n = static_cast<size_t>(chunk.band_count);
        // Starts from a full copy so that sun direction, sample count, depth and sidedness carry
        // over; only the fields with a band axis are narrowed below.
        EnergyBalanceMultibandParams q = p;
        q.n_bands = chunk.band_count;
        // Null pointers are left null instead of being offset, because multiband_launch takes null
        // to mean zero input for that source.
        if (p.sun_irradiance) q.sun_irradiance = p.sun_irradiance + c;
        if (p.sky_diffuse_radiance) q.sky_diffuse_radiance = p.sky_diffuse_radiance + c;
        if (p.sky_directional_table) {
            // The table is also band-major: a chunk starting at band 64 begins at value 64 * 512 =
            // 32768.
            q.sky_directional_table = p.sky_directional_table + c * kDirectionalCells;
            q.sky_directional_table_count = n * kDirectionalCells;
        }
        if (p.sw_albedos) {
            q.sw_albedos = p.sw_albedos + c * P;
            q.sw_albedos_count = n * P;
        }
        if (optics == 3) {
            q.sw_reflectance = p.sw_reflectance + c * P;
            q.sw_back_reflectance = p.sw_back_reflectance + c * P;
            q.sw_transmittance = p.sw_transmittance + c * P;
            q.sw_optics_count = n * P;
        }
        std::vector<float> chunk_top, chunk_bottom, chunk_sunlit;
        multiband_launch(scene, q, chunk_top, chunk_bottom, chunk_sunlit);
        // With P = 1000, a chunk whose first band is 64 lands at element 64000 of the full result.
        std::copy(chunk_top.begin(), chunk_top.end(), top.begin() + static_cast<std::ptrdiff_t>(c * P));
        if (p.two_sided)
            std::copy(chunk_bottom.begin(), chunk_bottom.end(), bottom.begin() + static_cast<std::ptrdiff_t>(c * P));
        // The sunlit fraction has one value per primitive and no band axis, so the first chunk's
        // result serves the whole run and those of later chunks are dropped.
        if (c == 0) sunlit_fraction = std::move(chunk_sunlit);
    }
}

// Runs one launch over all bands in p. It repeats none of the input checks, so it relies on
// run_energy_balance_multiband having validated p and built the multiband pipeline.
void Simulator::multiband_launch(SceneManager& scene, const EnergyBalanceMultibandParams& p, std::vector<float>& top,
                                 std::vector<float>& bottom, std::vector<float>& sunlit_fraction) {
    // Must come before sbt_eb_ is copied below: it frees and re-uploads the miss and hit records,
    // so an earlier copy would hold released addresses.
    build_sbt_eb(scene);
    free_device(rg_eb_mb_);
    const auto rg = header_only_record(pipelines_->pack_header, eb_mb_group_, "sbt rg eb_mb");
    rg_eb_mb_ = upload_record(rg.data(), rg.size(), "sbt rg eb_mb");
    // Works on a copy, so the single-band table keeps its own raygen record while the miss and hit
    // records are shared.
    ShaderBindingTable sbt = sbt_eb_;
    sbt.raygen_record = rg_eb_mb_;

    const size_t B = static_cast<size_t>(p.n_bands), P = scene.n_primitives(), values = B * P;
    // Counts are in floats and become bytes here. The slot must already have been sized to at
    // least count.
    const auto upload = [this](size_t slot, const float* data, size_t count) {
        check_cuda_status(api(), api().copy_to_device(eb_mb_buffers_[slot], data, count * 4),
                          label(slot, "upload").c_str());
    };
    sized_buffer(kTop, values, label(kTop, "alloc").c_str());
    // Allocated and cleared even for a one-sided run; such a run only withholds the address from
    // the launch parameters.
    sized_buffer(kBottom, values, label(kBottom, "alloc").c_str());
    // sized_buffer keeps a buffer whose count is unchanged, so the previous launch's results would
    // still be in it without this clear.
    zero_device(eb_mb_buffers_[kTop], values * 4, label(kTop, "zero").c_str());
    zero_device(eb_mb_buffers_[kBottom], values * 4, label(kBottom, "zero").c_str());
    sized_buffer(kSunlit, P, label(kSunlit, "alloc").c_str());
    zero_device(eb_mb_buffers_[kSunlit], P * 4, label(kSunlit, "zero").c_str());
    for (size_t slot : {size_t(kSun), size_t(kSky)}) {
        sized_buffer(slot, B, label(slot, "alloc").c_str());
        const float* data = slot == kSun ? p.sun_irradiance : p.sky_diffuse_radiance;
        // A missing source becomes zeros in every band, so the programs always get a valid address
        // for both arrays.
        if (data != nullptr)
            upload(slot, data, B);
        else
            zero_device(eb_mb_buffers_[slot], B * 4, label(slot, "zero").c_str());
    }
    // When no table is given, the slot may still hold one from an earlier run; the launch
    // parameters then pass 0 instead of its address.
    if (p.sky_directional_table != nullptr) {
        sized_buffer(kDirectionalSky, p.sky_directional_table_count, label(kDirectionalSky, "alloc").c_str());
        upload(kDirectionalSky, p.sky_directional_table, p.sky_directional_table_count);
    }
    const bool albedos = p.sw_albedos != nullptr && p.sw_albedos_count > 0;
    if (albedos) {
        sized_buffer(kAlbedos, p.sw_albedos_count, label(kAlbedos, "alloc").c_str());
        upload(kAlbedos, p.sw_albedos, p.sw_albedos_count);
    }
    const bool optics = p.sw_reflectance != nullptr;
    if (optics) {
        const float* data[3] = {p.sw_reflectance, p.sw_back_reflectance, p.sw_transmittance};
        // k = 0, 1, 2 selects kReflectance, kBackReflectance and kTransmittance, matching the
        // order of data.
        for (size_t k = 0; k < 3; ++k) {
            sized_buffer(kReflectance + k, p.sw_optics_count, label(kReflectance + k, "alloc").c_str());
            upload(kReflectance + k, data[k], p.sw_optics_count);
        }
    }
    scene.ensure_instance_lookup_tables();  // the programs place each primitive's triangle through them
    const SceneData data = scene.get_scene_data();
    // The parameter block is created by allocate_buffers, so a Simulator that has not yet
    // allocated it asks for the smallest set, one path, just to obtain it.
    if (params_ == 0) allocate_buffers(1, std::max(data.num_bands, 1));
    // Fields not assigned below stay zero.
    LaunchParams lp = zeroed_launch_params();
    lp.scene = data;
    lp.eb_band_type = 0;
    lp.eb_n_samples = p.n_samples;
    lp.launch_index = kEnergyBalanceLaunchIndex;  // fixed streams, as in the single-band run
    lp.eb_sun_dir[0] = p.sun_dir_x;
    lp.eb_sun_dir[1] = p.sun_dir_y;
    lp.eb_sun_dir[2] = p.sun_dir_z;
    lp.eb_mb_n_bands = p.n_bands;
    lp.eb_mb_sun_irradiance = eb_mb_buffers_[kSun];
    lp.eb_mb_sky_diffuse = eb_mb_buffers_[kSky];
    lp.eb_mb_sky_directional = p.sky_directional_table != nullptr ? eb_mb_buffers_[kDirectionalSky] : 0;
    lp.eb_mb_top = eb_mb_buffers_[kTop];
    lp.eb_mb_bottom = p.two_sided ? eb_mb_buffers_[kBottom] : 0;
    lp.eb_mb_sunlit_fraction = eb_mb_buffers_[kSunlit];
    lp.eb_mb_sw_albedos = albedos ? eb_mb_buffers_[kAlbedos] : 0;
    lp.eb_mb_sw_reflectance = optics ? eb_mb_buffers_[kReflectance] : 0;
    lp.eb_mb_sw_back_reflectance = optics ? eb_mb_buffers_[kBackReflectance] : 0;
    lp.eb_mb_sw_transmittance = optics ? eb_mb_buffers_[kTransmittance] : 0;
    lp.eb_mb_max_depth = p.max_depth;
    upload_params(lp, "params eb_mb");
    const std::vector<uint32_t> triangles = scene.instance_triangle_counts();
    // The launch is a grid of triangles by instances by samples, as wide as the largest instance.
    // Instances with 2, 12 and 5 triangles give width 12 and height 3: 36 cells per sample for 19
    // triangles.
    const uint32_t width = triangles.empty() ? 0 : *std::max_element(triangles.begin(), triangles.end());
    const uint32_t height = static_cast<uint32_t>(scene.num_instances());
    if (width == 0 || height == 0)
        throw std::runtime_error("EB multiband RRT: scene has no geometry. Call scene.build() first.");
    check_optix(pipelines_->launch(eb_mb_pipeline_, context_.stream_handle(), params_, sizeof(LaunchParams), sbt, width,
                                   height, static_cast<uint32_t>(p.n_samples)),
                "launch eb_mb");
    // The launch is asynchronous, so the downloads must wait for the device to finish.
    check_cuda_status(api(), kernels_->device_synchronize(), "sync eb_mb");
    top = download<float>(eb_mb_buffers_[kTop], values, "download eb_mb top");
    // Clears whatever the caller's vector held, so a one-sided run returns it empty.
    bottom.clear();
    if (p.two_sided) bottom = download<float>(eb_mb_buffers_[kBottom], values, "download eb_mb bot");
    sunlit_fraction = download<float>(eb_mb_buffers_[kSunlit], P, "download eb_mb sunlit fraction");
}

}  // namespace qaro
