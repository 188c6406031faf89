// The Simulator's backward camera run, forward photon run and microwave runs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/photon_grid.hpp"
#include "core/unit_vectors.hpp"
#include "optix/device_checks.hpp"
#include "optix/run_planning.hpp"
#include "optix/run_spectra_checks.hpp"
#include "optix/sbt_records.hpp"
#include "optix/simulator.hpp"
#include "turbid/turbid_part_instances.hpp"

namespace qaro {

using namespace optix;

namespace {

constexpr const char* kSceneNotBuilt = "Scene not built. Call scene.build() first.";

// The factor is applied in double before the narrowing to float, so a long tally loses precision
// only once, on the final value.
std::vector<float> as_floats(const std::vector<double>& v, double factor = 1.0) {
    std::vector<float> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] * factor);
    return out;
}

// Cast straight to uint64_t, a negative size would wrap: -1 would become 18446744073709551615. It
// becomes 0 here, so the element counts built from sensor sizes and request counts never see a
// wrapped value.
uint64_t positive(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

// Leaves emit what their instance's Turbid source field holds: its parts must
// name their crowns' instances.
void check_observation_parts(const SceneManager& scene) {
    // Only modes 1 and 2 are cast to a TurbidObservationSourceKind and checked; a scene in another
    // mode passes without its parts being looked at.
    const uint8_t mode = scene.primitive_mode();
    if (mode == 1 || mode == 2)
        backend::require_observation_part_instances(scene, static_cast<backend::TurbidObservationSourceKind>(mode));
}

// The resident fields' spectra are read band for band of the run.
void check_observation_bands(const SceneData& data) {
    // With no observation cells the band count is ignored. Otherwise it must equal the scene's
    // exactly, and a mismatch throws rather than letting the run go on with other bands.
    if (data.observation_cells != 0 && data.observation_band_count != static_cast<uint32_t>(data.num_bands))
        throw std::runtime_error("Passive Turbid observation bands do not match the sensor. No fallback was performed.");
}

}  // namespace

// ---- backward camera run ----

backend::OpticalProductResult Simulator::simulate(SceneManager& scene, int spp, int max_depth,
                                                  ProgressCallback progress,
                                                  const backend::OpticalProductRequest& request) {
    // The scene checks come before init(), which may build the pipelines, and before any run
    // buffer is allocated, so a scene they reject costs no device work here.
    if (!scene.is_built()) throw std::runtime_error(kSceneNotBuilt);
    check_scene_spectra(scene, backward_spectral_use(scene));
    check_observation_parts(scene);
    init();
    // Emission numbers primitives and instances (their temperatures, SIF spectra
    // and instance tables) through the tables.
    scene.ensure_instance_lookup_tables();
    // This is a local copy that everything below reads, taken after the lookup tables are ensured.
    // A change to the scene made later in this run would not reach the launch record, so keep
    // scene updates above this line.
    const SceneData data = scene.get_scene_data();
    check_observation_bands(data);
    const int W = data.sensor.width, H = data.sensor.height, B = data.num_bands;
    // N counts film values, pixels times bands, not bytes. Film buffers take 4 bytes for each
    // value and the diagnostic tallies, held as doubles, take 8.
    const size_t N = checked_device_elements({positive(W), positive(H), positive(B)}, "film");
    // A maximum order of 3 gives 5 layers and 0 gives 2, the smallest accepted count. An order of
    // -1 gives 1 and is rejected on the next line. Without the request the count is 0 and no layer
    // buffer is allocated.
    const int layers = request.scattering_order ? request.max_output_order + 2 : 0;
    if (request.scattering_order && layers < 2) throw std::invalid_argument("max_output_order must not be negative");
    const size_t layer_values =
        checked_device_elements({static_cast<uint64_t>(std::max(layers, 0)), N}, "scattering-order layers");
    const ShaderBindingTable* sbt = nullptr;
    build_sbt(scene);
    // The pointer refers to a member table that build_sbt has just renewed for this scene, so the
    // choice has to follow that call. One optical medium is enough to select the turbid raygen.
    sbt = data.num_optical_media > 0 ? &sbt_backward_turbid_ : &sbt_backward_;
    // The per-path buffers cover one batch of rows, while the film covers the whole image. Memory
    // for paths therefore follows the batch size and not the image height.
    const int rows = rows_per_launch(W, H);
    const int paths = static_cast<int>(checked_device_elements({positive(rows), positive(W)}, "paths"));
    allocate_buffers(paths, B);
    allocate_film(W * H, B);

    DevicePtr sums = 0, squares = 0, aov = 0, orders = 0;
    // Frees the diagnostic buffers however the run ends, by return or by exception. It holds the
    // addresses of the four pointers, not their values, so a buffer allocated after this point is
    // still released. It must be declared after the pointers, since locals are destroyed in
    // reverse order.
    struct RunBuffers {
        Simulator* self;
        DevicePtr* list[4];
        ~RunBuffers() {
            for (DevicePtr* p : list) self->free_device(*p);
        }
    } run_buffers{this, {&sums, &squares, &aov, &orders}};
    if (request.standard_error) {
        replace_device(sums, N * 8, "diagnostic sum alloc");
        zero_device(sums, N * 8, "diagnostic sum zero");
        replace_device(squares, N * 8, "diagnostic sumsq alloc");
        zero_device(squares, N * 8, "diagnostic sumsq zero");
    }
    if (request.event_aov) {
        // Four doubles for each film value. They are sums over the samples, turned into means on
        // the host with per_sample.
        replace_device(aov, 4 * N * 8, "AOV alloc");
        zero_device(aov, 4 * N * 8, "AOV zero");
    }
    if (request.scattering_order) {
        replace_device(orders, layer_values * 8, "scattering-order alloc");
        zero_device(orders, layer_values * 8, "scattering-order zero");
    }
    // The film is a member kept between runs, so it has to be cleared even when its size has not
    // changed.
    zero_device(film_, N * 4, "film zero");

    // Width and height describe the full image, although a launch covers only some of its rows;
    // row_offset and row_count, set for each batch below, place the launch in that image.
    LaunchParams lp = path_launch_record(data, static_cast<uint32_t>(W), static_cast<uint32_t>(H),
                                         static_cast<uint32_t>(paths), B, max_depth, 3, spp);
    lp.film = film_;
    // A tally that was not requested still has the pointer 0 here, so the record never carries a
    // buffer of an earlier run.
    lp.error_sum = sums;
    lp.error_sum_sq = squares;
    lp.event_aov = aov;
    lp.scattering_order = orders;
    lp.scattering_order_layers = static_cast<uint32_t>(layers);
    lp.max_output_order = request.max_output_order;
    const auto start = std::chrono::system_clock::now();
    // Passes are the outer loop and row batches the inner one, so the whole image has gained the
    // same number of samples when progress is reported. The record is uploaded again before each
    // launch because the offsets in it change.
    for (const SamplePass& pass : sample_passes(spp)) {
        lp.sample_offset = lp.launch_index = pass.sample_offset;
        lp.pass_spp = pass.pass_spp;
        for (const RowBatch& batch : row_batches(H, rows)) {
            lp.row_offset = batch.row_offset;
            lp.row_count = batch.row_count;
            upload_params(lp, "params");
            launch(pipeline_, context_.stream_handle(), *sbt, static_cast<uint32_t>(W), batch.row_count, "launch");
        }
        // OptiX launches are asynchronous. Waiting here makes the progress report count finished
        // samples, and after the last pass it ensures that the downloads below read completed
        // buffers.
        check_cuda_status(api(), kernels_->device_synchronize(), "sync");
        if (progress) progress(static_cast<long>(pass.sample_offset + pass.pass_spp), spp, elapsed_ms(start));
    }
    backend::OpticalProductResult result;
    result.order_layers = layers;
    result.width = W;
    result.height = H;
    result.n_bands = B;
    result.identity = backend::make_identity(backend::NativeBackend::optix, backend::NativeWorkflow::optical_backward,
                                             "optix.cuda.optical_backward");
    // The film goes out as downloaded, without a host factor, whereas the AOV and scattering-order
    // sums below are still divided by the sample count.
    result.radiance = download<float>(film_, N, "download");
    if (request.standard_error) {
        const std::vector<double> s = download<double>(sums, N, "diagnostic sum download");
        const std::vector<double> q = download<double>(squares, N, "diagnostic sumsq download");
        // Fewer than two samples give no variance estimate, so the result stays zero and the
        // division by spp - 1 is avoided.
        result.standard_error.assign(N, 0.0f);
        if (spp > 1)
            for (size_t i = 0; i < N; ++i) {
                // Sample variance from the sum and the sum of squares. Two samples of 1 and 3 give
                // s = 4 and q = 10, so the variance is (10 - 16 / 2) / 1 = 2 and the standard
                // error sqrt(2 / 2) = 1. Rounding can push the difference slightly below zero for
                // nearly constant samples, which would make the square root NaN without the clamp.
                const double variance = std::max((q[i] - s[i] * s[i] / spp) / (spp - 1), 0.0);
                result.standard_error[i] = static_cast<float>(std::sqrt(variance / spp));
            }
    }
    const double per_sample = spp > 0 ? 1.0 / spp : 0.0;
    if (request.event_aov) result.event_aov = as_floats(download<double>(aov, 4 * N, "AOV download"), per_sample);
    if (request.scattering_order)
        result.scattering_order =
            as_floats(download<double>(orders, layer_values, "scattering-order download"), per_sample);
    return result;
}

// ---- forward photon run ----

backend::ForwardRadiationResult Simulator::simulate_forward(SceneManager& scene, const ForwardParams& p) {
    if (!scene.is_built()) throw std::runtime_error("Scene not built.");
    check_scene_spectra(scene, photon_spectral_use());
    init();
    if (p.per_leaf) scene.ensure_instance_lookup_tables();  // the per-triangle rows know the instances through them
    const SceneData data = scene.get_scene_data();
    const int B = data.num_bands;
    // Heights are layer boundaries, so three of them make two layers. An empty list gives -1 and a
    // single height 0; both are rejected before L is used as a size.
    const int L = static_cast<int>(p.layer_heights.size()) - 1;
    if (L < 1) throw std::runtime_error("layer_heights needs at least 2 values");
    // The flux run's checks, before anything is allocated.
    if (p.num_photons < 0) throw std::invalid_argument("forward photon count must not be negative");
    backend::check_photon_grid("forward", {p.nx, p.ny, L, B});
    backend::check_layer_heights(p.layer_heights.data(), p.layer_heights.size());
    if (p.num_brf_dirs < 0) throw std::invalid_argument("num_brf_dirs must not be negative");
    // Direction tallies need both a count and the directions. A positive count with an empty list
    // still selects the BRF identity and fills the albedo, but leaves result.brf empty.
    const bool brf_tally = p.num_brf_dirs > 0 && !p.brf_directions.empty();
    if (brf_tally && p.brf_directions.size() < 3 * static_cast<size_t>(p.num_brf_dirs))
        throw std::invalid_argument("brf_directions must hold num_brf_dirs * 3 values");
    // The cast on the first factor makes the whole product size_t. As plain ints, 2000 x 2000 x
    // 100 x 10 = 4,000,000,000 would already overflow.
    const size_t N = static_cast<size_t>(p.nx) * p.ny * L * B;
    const size_t brf_values = checked_device_elements({positive(p.num_brf_dirs), positive(B)}, "BRF tally");

    backend::ForwardRadiationResult result;
    result.nx = p.nx;
    result.ny = p.ny;
    result.n_layers = L;
    result.n_bands = B;
    result.identity =
        p.num_brf_dirs > 0
            ? backend::make_identity(backend::NativeBackend::optix, backend::NativeWorkflow::optical_brf,
                                     "optix.cuda.optical_brf")
            : backend::make_identity(backend::NativeBackend::optix, backend::NativeWorkflow::optical_forward,
                                     "optix.cuda.optical_forward");
    // The forward table is a copy of the backward one with only the raygen record exchanged, so
    // build_sbt must run first. The copy is made again on every run because the miss and hit
    // records it points to are renewed with the scene.
    build_sbt(scene);
    raygen_record(rg_forward_, main_groups_[data.num_optical_media > 0 ? 3 : 2], "sbt rg fwd alloc");
    sbt_forward_ = sbt_backward_;
    sbt_forward_.raygen_record = rg_forward_;

    replace_device(fpar_, N * 8, "fpar grid");
    zero_device(fpar_, N * 8, "fpar zero");
    // Both grids outlive a run. They are freed even when this run does not decompose, because the
    // launch record takes the two pointers unconditionally and must not receive grids of an
    // earlier, possibly differently sized run.
    free_device(fpar_direct_);
    free_device(fpar_diffuse_);
    if (p.decompose) {
        replace_device(fpar_direct_, N * 8, "fpar direct grid");
        zero_device(fpar_direct_, N * 8, "fpar direct zero");
        replace_device(fpar_diffuse_, N * 8, "fpar diffuse grid");
        zero_device(fpar_diffuse_, N * 8, "fpar diffuse zero");
    }
    replace_device(layer_heights_, p.layer_heights.size() * 4, "layers alloc");
    check_cuda_status(api(), api().copy_to_device(layer_heights_, p.layer_heights.data(), p.layer_heights.size() * 4),
                      "layers upload");
    uint32_t triangles = 0;
    if (p.per_leaf) {
        const std::vector<uint32_t> counts = scene.instance_triangle_counts();
        std::vector<uint32_t> offsets(counts.size() + 1, 0);
        // Running sum of the triangle counts: {2, 3, 1} gives offsets {0, 2, 5, 6}, so triangle t
        // of instance i has row offsets[i] + t and the last entry is the total. With a total of 0
        // nothing is allocated and result.leaf stays empty.
        for (size_t i = 0; i < counts.size(); ++i) offsets[i + 1] = offsets[i] + counts[i];
        triangles = offsets.back();
        if (triangles >= 1) {
            const size_t leaf_values = checked_device_elements({triangles, positive(B)}, "per-leaf tally");
            replace_device(leaf_, leaf_values * 8, "leaf buf");
            zero_device(leaf_, leaf_values * 8, "leaf zero");
            replace_device(leaf_offsets_, offsets.size() * 4, "leaf off");
            check_cuda_status(api(), api().copy_to_device(leaf_offsets_, offsets.data(), offsets.size() * 4),
                              "leaf off");
        }
    }
    // Freed first for the same reason as the split grids: lp.terrain is set whether or not a
    // terrain instance was named.
    free_device(terrain_);
    if (p.terrain_instance_id >= 0) {
        replace_device(terrain_, B * 8, "terrain buf");
        zero_device(terrain_, B * 8, "terrain zero");
    }
    const int64_t capacity = photon_batch_capacity(p.num_photons);
    // At least one full launch row of paths is allocated, even if the batch capacity is smaller.
    allocate_buffers(static_cast<int>(std::max<int64_t>(capacity, kPhotonLaunchWidth)), B);
    // Each axis falls back on its own: the orthographic sensor width if positive, then the scene
    // size, then 30. A sensor with only ortho_w set therefore takes x from the sensor and y from
    // the scene.
    const float extent_x = data.sensor.ortho_w > 0.0f ? data.sensor.ortho_w
                           : data.scene_x_size > 0.0f ? data.scene_x_size
                                                      : 30.0f;
    const float extent_y = data.sensor.ortho_h > 0.0f ? data.sensor.ortho_h
                           : data.scene_y_size > 0.0f ? data.scene_y_size
                                                      : 30.0f;
    backend::check_photon_extent("forward", extent_x, extent_y);

    LaunchParams lp = path_launch_record(data, static_cast<uint32_t>(kPhotonLaunchWidth),
                                         static_cast<uint32_t>(capacity / kPhotonLaunchWidth),
                                         static_cast<uint32_t>(capacity), B, p.max_depth, 3, 1);
    lp.fpar = fpar_;
    lp.fpar_direct = fpar_direct_;
    lp.fpar_diffuse = fpar_diffuse_;
    lp.grid_nx = p.nx;
    lp.grid_ny = p.ny;
    lp.num_layers = L;
    lp.cell_size_x = extent_x / static_cast<float>(p.nx);
    lp.cell_size_y = extent_y / static_cast<float>(p.ny);
    lp.layer_heights = layer_heights_;
    // Area carried by one photon: a 30 by 30 extent with 900,000 photons gives 0.001. A run with
    // zero photons gets 0 instead of a division by zero.
    lp.flux_scale =
        p.num_photons > 0 ? static_cast<double>(extent_x) * extent_y / static_cast<double>(p.num_photons) : 0.0;
    lp.prob_sun = p.prob_sun;
    lp.per_leaf = p.per_leaf ? 1 : 0;
    // The leaf buffers may remain from an earlier per-leaf run, so the count and both pointers are
    // forced to 0 when this run does not ask for leaves.
    lp.num_leaf_elements = p.per_leaf ? static_cast<int32_t>(triangles) : 0;
    lp.leaf = p.per_leaf ? leaf_ : 0;
    lp.leaf_offsets = p.per_leaf ? leaf_offsets_ : 0;
    lp.terrain = terrain_;
    lp.terrain_instance_id = p.terrain_instance_id;
    lp.num_brf_dirs = p.num_brf_dirs;
    // The last height is taken as the top without a search for the largest, so the list has to run
    // upwards.
    lp.top_height = p.layer_heights.back();

    DevicePtr dirs = 0, brf = 0, albedo = 0, escaped = 0, incident = 0;
    // The same release on every exit as in the camera run, for tallies that live for this run
    // only. The fpar, leaf and terrain buffers are members and stay allocated afterwards.
    struct RunBuffers {
        Simulator* self;
        DevicePtr* list[5];
        ~RunBuffers() {
            for (DevicePtr* q : list) self->free_device(*q);
        }
    } run_buffers{this, {&dirs, &brf, &albedo, &escaped, &incident}};
    if (brf_tally) {
        replace_device(dirs, 3 * static_cast<size_t>(p.num_brf_dirs) * 4, "brf dirs");
        // BRF views are unit directions, given at any length.
        const std::vector<float> unit_directions = unit_vectors_of(p.brf_directions.data(), size_t(p.num_brf_dirs));
        check_cuda_status(api(), api().copy_to_device(dirs, unit_directions.data(), 12 * size_t(p.num_brf_dirs)),
                          "brf dirs up");
        replace_device(brf, brf_values * 8, "brf buf");
        zero_device(brf, brf_values * 8, "brf zero");
        // The record starts zeroed, so a tally whose branch is skipped keeps a 0 pointer. The same
        // holds for albedo and incident below.
        lp.brf_dirs = dirs;
        lp.brf = brf;
    }
    if (p.num_brf_dirs > 0) {
        replace_device(albedo, B * 8, "albedo buf");
        zero_device(albedo, B * 8, "albedo zero");
        lp.albedo = albedo;
    }
    replace_device(escaped, B * 8, "forward escape buf");
    zero_device(escaped, B * 8, "forward escape zero");
    lp.escaped = escaped;
    if (p.track_incident) {
        replace_device(incident, B * 8, "forward incident buf");
        zero_device(incident, B * 8, "forward incident zero");
        lp.incident = incident;
    }
    const auto start = std::chrono::system_clock::now();
    const uint32_t k =
        run_photon_batches(lp, p.num_photons, sbt_forward_, {"params fwd", "launch fwd", "sync fwd"}, p.progress);
    std::printf("Forward: %lld photons (%u batches), %dx%dx%d grid, %d bands = %g ms\n",
                static_cast<long long>(p.num_photons), k, p.nx, p.ny, L, B, static_cast<double>(elapsed_ms(start)));
    std::fflush(stdout);
    // No host factor is needed for the photon count, since flux_scale already went to the device
    // in the launch record.
    result.grid = as_floats(download<double>(fpar_, N, "download fpar"));
    if (p.decompose) {
        result.grid_direct = as_floats(download<double>(fpar_direct_, N, "download fpar direct"));
        result.grid_diffuse = as_floats(download<double>(fpar_diffuse_, N, "download fpar diffuse"));
    }
    if (p.per_leaf && triangles >= 1)
        result.leaf = as_floats(download<double>(leaf_, size_t(triangles) * B, "download leaf"));
    if (p.terrain_instance_id >= 0) result.terrain = as_floats(download<double>(terrain_, B, "download terrain"));
    if (brf_tally) result.brf = as_floats(download<double>(brf, brf_values, "download brf"));
    if (p.num_brf_dirs > 0) result.albedo = as_floats(download<double>(albedo, B, "download albedo"));
    result.escaped = as_floats(download<double>(escaped, B, "download forward escape"));
    if (p.track_incident) result.incident = as_floats(download<double>(incident, B, "download forward incident"));
    return result;
}

// ---- microwave runs ----

std::vector<float> Simulator::simulate_microwave(SceneManager& scene, const MicrowaveParams& params) {
    return microwave_run(scene, params, false);
}

std::vector<float> Simulator::simulate_active_microwave(SceneManager& scene, const MicrowaveParams& params) {
    return microwave_run(scene, params, true);
}

// Both microwave runs share this body, their buffers, and the miss and hit records; active selects
// the raygen record, the pipeline and the labels. Materials and the material map persist between
// calls, so a call that leaves them empty reuses the last ones given.
std::vector<float> Simulator::microwave_run(SceneManager& scene, const MicrowaveParams& p, bool active) {
    if (!scene.is_built()) throw std::runtime_error(kSceneNotBuilt);
    // Tables and the material map are checked before any device work: the
    // device programs index them without bounds.
    mw::check_material_tables(p.materials);
    mw::check_material_map(p.material_map, p.materials.size());
    if (p.n_channels < 1) throw std::invalid_argument("microwave n_channels must be positive");
    init();
    // The passive family is set up for an active run too, and before it, because the active run
    // also uses the shared miss and hit groups. The tables are built only once both are ready.
    init_mw_pipeline();
    if (active) init_mw_active_pipeline();
    build_sbt_mw(scene, active);
    // Picks the label of a device call, so that a failure names the run it came from.
    const auto L = [active](const char* passive, const char* act) { return active ? act : passive; };
    const SceneData data = scene.get_scene_data();
    const size_t pixels = checked_device_elements({positive(data.sensor.width), positive(data.sensor.height)}, "image");
    const size_t values = checked_device_elements({pixels, positive(p.n_channels)}, "microwave image");
    // Buffers are kept while both the pixel and channel counts match. The recorded sizes are
    // cleared first: if an allocation throws, the next run sees 0 channels, which never equals a
    // valid count, and allocates again. The random states are uploaded only here, so a repeated
    // run of the same size does not reset them.
    if (pixels != mw_pixels_ || static_cast<size_t>(p.n_channels) != mw_channels_) {
        mw_pixels_ = mw_channels_ = 0;
        replace_device(mw_film_, values * 4, L("mw film", "mw active film"));
        replace_device(mw_hits_, pixels * 52, L("mw hits", "mw active hits"));
        replace_device(mw_rngs_, pixels * 16, L("mw rngs", "mw active rngs"));
        std::vector<PixelRng> states(pixels);
        for (size_t i = 0; i < pixels; ++i) states[i] = pixel_rng(i);
        check_cuda_status(api(), api().copy_to_device(mw_rngs_, states.data(), pixels * 16),
                          L("mw rngs up", "mw active rngs up"));
        mw_pixels_ = pixels;
        mw_channels_ = static_cast<size_t>(p.n_channels);
    }
    zero_device(mw_film_, values * 4, L("mw film zero", "mw active film zero"));
    if (!p.materials.empty()) {
        // The old tables are freed before assign overwrites the only pointers to them. Each
        // material then owns four slots, in the order Mueller, cosine CDF, azimuth CDF and
        // specular; the azimuth CDF of material 2 is slot 10. Slots start at 0 and are filled as
        // uploads succeed, so after an exception the next call can still free what was made.
        for (DevicePtr& t : mw_tables_) free_device(t);
        mw_tables_.assign(4 * p.materials.size(), 0);
        std::vector<mw::MwMaterialData> records;
        for (size_t i = 0; i < p.materials.size(); ++i) {
            const MicrowaveMaterialInput& m = p.materials[i];
            mw::MaterialTables tables;
            if (mw::has_scattering_tables(m)) {
                // Cells of the full table and of the table without dphi. Sizes of 10, 20 and 36
                // give ab = 200 and abc = 7200, hence 460,800 bytes of Mueller data, 800 for the
                // cosine CDF and 28,800 for the azimuth CDF.
                const size_t abc = size_t(m.n_cti) * m.n_cts * m.n_dphi, ab = size_t(m.n_cti) * m.n_cts;
                tables.mueller = mw_tables_[4 * i] =
                    upload_record(m.mueller_lut.data(), abc * 64, L("mw mueller lut", "mw active lut M"));
                tables.cdf_cos_theta = mw_tables_[4 * i + 1] =
                    upload_record(m.cdf_cos_theta.data(), ab * 4, L("mw cdf cts", "mw active lut Cct"));
                tables.cdf_dphi = mw_tables_[4 * i + 2] =
                    upload_record(m.cdf_dphi.data(), abc * 4, L("mw cdf dphi", "mw active lut Cph"));
                if (m.type == mw::kTrunk && m.n_specular > 0)
                    tables.specular = mw_tables_[4 * i + 3] =
                        upload_record(m.specular_mueller.data(), size_t(m.n_specular) * 64,
                                      L("mw specular lut", "mw active specular lut"));
            }
            records.push_back(mw::pack_material(m, tables));
        }
        // The array is reallocated only when the number of materials changes, but its content is
        // uploaded every time, because the records hold the device addresses of the tables just
        // renewed.
        if (records.size() != mw_material_count_) {
            mw_material_count_ = 0;
            replace_device(mw_materials_, records.size() * sizeof(mw::MwMaterialData), L("mw mats", "mw active mats"));
            mw_material_count_ = records.size();
        }
        check_cuda_status(
            api(), api().copy_to_device(mw_materials_, records.data(), records.size() * sizeof(mw::MwMaterialData)),
            L("mw mats up", "mw active mats up"));
    }
    // Every optical material the scene's meshes carry has an entry, -1 (no
    // microwave material) past the caller's map.
    size_t optical_materials = 0;
    // The largest material id plus one: meshes with ids 0, 4 and 2 need 5 entries.
    for (const HitGroupData& mesh : scene.get_hitgroup_data())
        optical_materials = std::max<size_t>(optical_materials, size_t(mesh.material_id) + 1);
    if (!p.material_map.empty()) mw_map_host_ = p.material_map;
    // The device map is rebuilt for a new caller map, or when the one in place is too short for
    // this scene. After {0, 1}, a scene with 5 materials and no new map uploads {0, 1, -1, -1,
    // -1}. The host copy stays unpadded, and if no map was ever given the pointer remains 0.
    if (!p.material_map.empty() || (mw_map_ != 0 && mw_map_entries_ < optical_materials)) {
        std::vector<int32_t> map = mw_map_host_;
        if (map.size() < optical_materials) map.resize(optical_materials, -1);
        free_device(mw_map_);
        mw_map_entries_ = 0;
        mw_map_ = upload_record(map.data(), map.size() * 4, L("mw map", "mw active map"));
        mw_map_entries_ = map.size();
    }
    if (mw_params_ == 0) replace_device(mw_params_, sizeof(MicrowaveLaunchParams), L("mw params", "mw active params"));
    MicrowaveLaunchParams lp;
    // Clears padding as well as fields, since the record is copied to the device byte for byte.
    std::memset(static_cast<void*>(&lp), 0, sizeof lp);
    lp.mw_film = mw_film_;
    lp.mw_width = static_cast<uint32_t>(data.sensor.width);
    lp.mw_height = static_cast<uint32_t>(data.sensor.height);
    lp.mw_n_channels = static_cast<uint32_t>(p.n_channels);
    lp.mw_traversable = data.ias_handle;
    lp.mw_materials = mw_materials_;
    lp.mw_n_materials = static_cast<uint32_t>(mw_material_count_);
    lp.mw_material_map = mw_map_;
    lp.mw_frequency = p.frequency;
    // Speed of light over frequency, in metres for a frequency in hertz: 1.4e9 gives about 0.214.
    lp.mw_wavelength = 2.998e8f / p.frequency;
    lp.mw_air_temperature = p.air_temperature;
    lp.mw_atm_tau = p.atm_tau;
    lp.mw_sensor = data.sensor;
    lp.mw_max_depth = p.max_depth;
    lp.mw_spp = p.spp;
    lp.mw_hits = mw_hits_;
    lp.mw_rngs = mw_rngs_;
    lp.mw_n_pixels = static_cast<uint32_t>(pixels);
    lp.mw_scene_size[0] = data.scene_x_size;
    lp.mw_scene_size[1] = data.scene_y_size;
    lp.mw_max_height = data.bounds_max.z;
    lp.mw_num_repetitions = data.num_repetitions;
    check_cuda_status(api(), api().copy_to_device(mw_params_, &lp, sizeof lp),
                      L("mw params up", "mw active params up"));
    ShaderBindingTable sbt{};
    sbt.raygen_record = active ? rg_mw_active_ : rg_mw_;
    sbt.miss_record_base = miss_mw_;
    // Both strides must match the records build_sbt_mw writes. OptiX reserves the first 32 bytes
    // of a record for its header, which leaves 16 bytes of data in a miss record and 48 in a hit
    // record.
    sbt.miss_record_stride = 48;
    sbt.miss_record_count = 1;
    sbt.hitgroup_record_base = hit_mw_;
    sbt.hitgroup_record_stride = 80;
    sbt.hitgroup_record_count = mw_hit_count_;
    check_optix(pipelines_->launch(active ? mw_active_pipeline_ : mw_pipeline_, context_.stream_handle(), mw_params_,
                                   sizeof lp, sbt, lp.mw_width, lp.mw_height, 1),
                L("launch mw", "launch mw active"));
    // The launch covers the whole image at once and is asynchronous; without this wait the
    // download could read an unfinished film.
    check_cuda_status(api(), kernels_->device_synchronize(), L("sync mw", "sync mw active"));
    return download<float>(mw_film_, values, L("download mw", "download mw active"));
}

}  // namespace qaro
