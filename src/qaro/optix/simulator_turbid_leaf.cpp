// The turbid-leaf reverse transport run: leaf samples inside the scene's optical
// turbid media, traced by the turbid-leaf ray-generation program over (sample,
// band, ray); the five result buffers stay on the Simulator until its next run.
#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/radiation_input_checks.hpp"
#include "core/turbid_leaf_lists.hpp"
#include "optix/device_checks.hpp"
#include "optix/run_planning.hpp"
#include "optix/sbt_records.hpp"
#include "optix/simulator.hpp"
#include "optix/turbid_launchers.hpp"

namespace qaro {

using namespace optix;

namespace {

// Buffers in one group share a size count, so they are grown and freed together. The value also
// indexes tvl_capacities_, which holds the count each group is currently allocated for.
enum TvlGroup : size_t { kSamples, kActive, kBands, kSamplesBands, kMediaBands };

// Each value is the index of a buffer in tvl_buffers_ and of its row in kTvlBuffers, so a new
// entry needs a row at the same position. The three optics entries must stay adjacent and in this
// order, because the run reaches them as kReflectance + 0, 1 and 2.
enum TvlBuffer : size_t {
    kPositions,
    kNormals,
    kMediumIds,
    kInstanceIds,
    kActiveOffsets,
    kSunlit,
    kActiveMediumIds,
    kActiveInstanceIds,
    kSun,
    kSky,
    kTop,
    kBottom,
    kDirectTop,
    kDirectBottom,
    kReflectance,
    kBackReflectance,
    kTransmittance
};

// Sizing rule of one buffer: a group capacity of c gives c * bytes_per_unit + extra_bytes bytes.
struct TvlBufferSpec {
    const char* name;
    size_t group;
    size_t bytes_per_unit;
    // Room that does not scale with the capacity, used for the closing entry of an offset list.
    size_t extra_bytes;
};

// Rows follow the order of TvlBuffer. For 1000 samples the positions take 1000 * 12 = 12000 bytes,
// while the active offsets take 1000 * 4 + 4 = 4004, since n lists need n + 1 offsets.
const TvlBufferSpec kTvlBuffers[17] = {{"tvl positions", kSamples, 12, 0},
                                       {"tvl normals", kSamples, 12, 0},
                                       {"tvl medium ids", kSamples, 4, 0},
                                       {"tvl instance ids", kSamples, 4, 0},
                                       {"tvl active offsets", kSamples, 4, 4},
                                       {"tvl sunlit probability", kSamples, 4, 0},
                                       {"tvl active medium ids", kActive, 4, 0},
                                       {"tvl active instance ids", kActive, 4, 0},
                                       {"tvl sun", kBands, 4, 0},
                                       {"tvl sky", kBands, 4, 0},
                                       {"tvl top", kSamplesBands, 4, 0},
                                       {"tvl bot", kSamplesBands, 4, 0},
                                       {"tvl direct top", kSamplesBands, 4, 0},
                                       {"tvl direct bot", kSamplesBands, 4, 0},
                                       {"tvl medium reflectance", kMediaBands, 4, 0},
                                       {"tvl medium back reflectance", kMediaBands, 4, 0},
                                       {"tvl medium transmittance", kMediaBands, 4, 0}};

// Values per band in the directional sky table: 512, so a run with 3 bands must bring 1536 floats.
constexpr size_t kDirectionalCells = 16 * 32;

// Builds the text for a failed step, for instance "tvl top zero". It returns a temporary, so
// c_str() on the result may only be used within the same full expression, as the callers here do.
std::string label(size_t buffer, const char* what) { return std::string(kTvlBuffers[buffer].name) + " " + what; }

// Always throws, so the checks that call it need no return after it.
void fail(const char* message) { throw std::runtime_error(std::string("run_turbid_leaf_rrt: ") + message); }

// The value checks of the CPU and Vulkan runs over the host arrays.
void require_leaf_values(const Simulator::TurbidLeafRRTParams& p, size_t bands, size_t media_bands,
                         size_t instances) {
    // Each array is paired with the number of values it should hold. A negative directional count
    // is raised to 0 before the cast, which would otherwise turn -1 into an enormous size.
    backend::require_leaf_transport_inputs(
        {{p.sun_irradiance, bands}, {p.sky_diffuse_radiance, bands},
         {p.sky_directional_table, static_cast<size_t>(std::max(p.sky_directional_table_count, 0))},
         {p.medium_reflectance, media_bands}, {p.medium_back_reflectance, media_bands},
         {p.medium_transmittance, media_bands}, {p.instance_lw_radiance, instances},
         {p.instance_emissivity, instances}},
        p.thermal_mode);
    backend::require_sun_direction(p.sun_dir_x, p.sun_dir_y, p.sun_dir_z);
}

// Tells whether the pointers of the chosen sample form are present. A non-zero resident_samples
// selects the owner form and makes the per-sample host arrays irrelevant. The active lists are not
// tested here, because their id arrays may be null when there are no entries; the run checks them
// afterwards.
bool has_required_inputs(const Simulator::TurbidLeafRRTParams& p) {
    if (p.resident_samples != 0)
        return p.resident_owner_offsets != 0 && p.owner_medium_ids != nullptr && p.owner_instance_ids != nullptr &&
               p.owner_active_offsets != nullptr && p.n_owners >= 1;
    return p.positions != nullptr && p.normals != nullptr && p.medium_ids != nullptr;
}

}  // namespace

void Simulator::init_tvl_pipeline() {
    // Later runs return here. The flag is set only after both builds have come back, so a throw in
    // either leaves it false and the next run tries again.
    if (tvl_initialized_) return;
    init_eb_pipeline();
    build_eb_raygen_family({"__raygen__turbid_leaf_rrt", "pg_raygen_tvl", "pipeline_tvl", "stack_tvl"}, tvl_group_,
                           tvl_pipeline_);
    tvl_initialized_ = true;
}

// Derives the turbid-leaf binding table from the energy-balance one, which is built first so that
// the copy picks up its current records. Both tables then refer to the same records except for ray
// generation, so this must run again whenever the other table is rebuilt.
void Simulator::build_sbt_tvl(SceneManager& scene) {
    free_device(rg_tvl_);
    build_sbt_eb(scene);
    const auto rg = header_only_record(pipelines_->pack_header, tvl_group_, "sbt rg tvl");
    rg_tvl_ = upload_record(rg.data(), rg.size(), "sbt rg tvl");
    sbt_tvl_ = sbt_eb_;
    // The only entry in which the two tables differ.
    sbt_tvl_.raygen_record = rg_tvl_;
}

// Makes every buffer of a group large enough for `capacity` units and never shrinks one: at 1000
// units a request for 800 keeps the buffers, one for 1200 replaces them. Old contents are lost, so
// callers fill the buffers after growing. A request for 0 on a fresh group returns at once and
// allocates nothing.
void Simulator::grow_tvl_group(size_t group, size_t capacity) {
    if (capacity <= tvl_capacities_[group]) return;
    // Cleared before anything is freed, so that a throw below cannot leave a capacity recorded for
    // buffers that are gone. Freeing the whole group first also avoids holding old and new memory
    // at the same time.
    tvl_capacities_[group] = 0;
    for (size_t b = 0; b < std::size(kTvlBuffers); ++b)
        if (kTvlBuffers[b].group == group) free_device(tvl_buffers_[b]);
    try {
        for (size_t b = 0; b < std::size(kTvlBuffers); ++b)
            if (kTvlBuffers[b].group == group)
                replace_device(tvl_buffers_[b], capacity * kTvlBuffers[b].bytes_per_unit + kTvlBuffers[b].extra_bytes,
                               label(b, "alloc").c_str());
    } catch (...) {
        // Some buffers may already have their new size when one allocation fails. Dropping them
        // all keeps the group in one of two states, fully allocated or empty with capacity 0.
        for (size_t b = 0; b < std::size(kTvlBuffers); ++b)
            if (kTvlBuffers[b].group == group) free_device(tvl_buffers_[b]);
        throw;
    }
    tvl_capacities_[group] = capacity;
}

// The owners' lists of a resident run, checked like per-sample lists (one entry
// per owner), and the resident owner offsets, read back once: they must cover
// the n_samples samples, and the lists expanded over them must fill exactly
// n_active entries, since the device expansion writes that many.
void Simulator::require_resident_owner_lists(const TurbidLeafRRTParams& p, int64_t media, int64_t instances) {
    // Owners stand in for samples here: n_samples is the owner count and n_active the length of
    // the unexpanded map, so the per-sample list check can be reused unchanged.
    backend::TurbidLeafLists owners;
    owners.medium_ids = p.owner_medium_ids;
    owners.instance_ids = p.owner_instance_ids;
    owners.active_medium_offsets = p.owner_active_offsets;
    owners.active_medium_ids = p.active_medium_map;
    owners.active_instance_ids = p.active_instance_map;
    owners.n_samples = p.n_owners;
    owners.n_active = p.n_active_map;
    if (p.n_active_map > 0 && (p.active_medium_map == nullptr || p.active_instance_map == nullptr))
        fail("active medium and instance ids are required for n_active entries");
    backend::require_turbid_leaf_lists(owners, media, instances);
    const size_t owners_count = static_cast<size_t>(p.n_owners);
    // One 64-bit offset per owner plus the closing one; samples of owner o lie in offsets[o] up to
    // but excluding offsets[o + 1].
    std::vector<uint64_t> offsets(owners_count + 1);
    check_cuda_status(api(), api().copy_to_host(offsets.data(), p.resident_owner_offsets, 8 * offsets.size()),
                      "tvl resident owner offsets download");
    // Each sample of an owner receives a copy of that owner's active list. With owner offsets {0,
    // 3, 5} and active offsets {0, 2, 3}, the expansion has 3 * 2 + 2 * 1 = 8 entries, so n_active
    // must be 8.
    uint64_t expanded = 0;
    bool ordered = offsets[0] == 0 && offsets[owners_count] == static_cast<uint64_t>(p.n_samples);
    for (size_t o = 0; ordered && o < owners_count; ++o) {
        // A decreasing pair makes the unsigned subtraction below wrap, but it also ends the loop,
        // and the order check throws before the sum is looked at.
        ordered = offsets[o + 1] >= offsets[o];
        expanded += (offsets[o + 1] - offsets[o]) *
                    static_cast<uint64_t>(p.owner_active_offsets[o + 1] - p.owner_active_offsets[o]);
    }
    if (!ordered) fail("resident owner offsets must cover the samples in order");
    if (expanded != static_cast<uint64_t>(p.n_active)) fail("n_active must equal the expanded resident active lists");
}

// Fills on the device the same seven buffers that upload_tvl_samples fills from the host, so the
// launch record is the same for both forms. The samples and active groups must have been grown
// first, and require_resident_owner_lists must have confirmed n_active.
void Simulator::unpack_resident_tvl_samples(const TurbidLeafRRTParams& p) {
    backend::unpack_turbid_radiation_samples_optix(
        {api(), context_.turbid_kernels()}, p.resident_samples, p.resident_owner_offsets,
        static_cast<uint32_t>(p.n_samples), static_cast<uint32_t>(p.n_owners), p.owner_medium_ids,
        p.owner_instance_ids, p.owner_active_offsets, p.active_medium_map, p.active_instance_map, p.n_active_map,
        tvl_buffers_[kPositions], tvl_buffers_[kNormals], tvl_buffers_[kMediumIds], tvl_buffers_[kInstanceIds],
        tvl_buffers_[kActiveOffsets], tvl_buffers_[kActiveMediumIds], tvl_buffers_[kActiveInstanceIds]);
}

// Copies the per-sample host arrays into buffers already grown for n samples and k active entries.
// Only the used front part is written; a buffer grown by a larger run keeps old values behind it.
void Simulator::upload_tvl_samples(const TurbidLeafRRTParams& p) {
    const size_t n = static_cast<size_t>(p.n_samples), k = static_cast<size_t>(p.n_active);
    const auto upload = [this](size_t buffer, const void* data, size_t bytes) {
        check_cuda_status(api(), api().copy_to_device(tvl_buffers_[buffer], data, bytes),
                          label(buffer, "upload").c_str());
    };
    upload(kPositions, p.positions, 12 * n);
    upload(kNormals, p.normals, 12 * n);
    upload(kMediumIds, p.medium_ids, 4 * n);
    upload(kActiveOffsets, p.active_medium_offsets, 4 * (n + 1));
    // With no active entries the two id buffers may never have been allocated, and the host
    // pointers may be null, so both copies are skipped.
    if (k > 0) {
        upload(kActiveMediumIds, p.active_medium_ids, 4 * k);
        upload(kActiveInstanceIds, p.active_instance_ids, 4 * k);
    }
    // The ids are optional, but the buffer is reused between runs, so a missing array must
    // overwrite it rather than leave the ids of an earlier run in place.
    if (p.instance_ids != nullptr)
        upload(kInstanceIds, p.instance_ids, 4 * n);
    else  // every id reads -1
        check_cuda_status(api(),
                          api().copy_to_device(tvl_buffers_[kInstanceIds], std::vector<int32_t>(n, -1).data(), 4 * n),
                          "tvl instance ids reset");
}

// The host forms are uploaded afresh on every run; a device form is used as given.
void Simulator::upload_tvl_instance_inputs(SceneManager& scene, const TurbidLeafRRTParams& p) {
    // A negative instance count is treated as none, so the byte sizes below cannot become huge.
    const size_t instances = static_cast<size_t>(std::max(scene.num_instances(), 0));
    const struct {
        uint64_t device;
        const float* host;
        DevicePtr* buffer;
        const char* label;
    } inputs[2] = {{p.instance_lw_radiance_device, p.instance_lw_radiance, &tvl_instance_lw_,
                    "tvl instance longwave radiance upload"},
                   {p.instance_emissivity_device, p.instance_emissivity, &tvl_instance_emissivity_,
                    "tvl instance emissivity upload"}};
    for (const auto& in : inputs) {
        // tvl_launch_record prefers the caller's device address, so the Simulator's own buffer is
        // left as it is and not read in this run.
        if (in.device != 0) continue;
        free_device(*in.buffer);
        // The old buffer is released before this test, so a run without host values does not carry
        // on with those of an earlier run.
        if (in.host == nullptr || instances == 0) continue;
        replace_device(*in.buffer, instances * 4, in.label);
        check_cuda_status(api(), api().copy_to_device(*in.buffer, in.host, instances * 4), in.label);
    }
}

// Gathers addresses and counts into one launch record without touching the device. Call it after
// all growing and uploading, because those steps may replace the addresses it copies.
LaunchParams Simulator::tvl_launch_record(const SceneData& scene, const TurbidLeafRRTParams& p) const {
    // Starting from a zeroed record leaves the fields that this launch does not set at zero.
    LaunchParams lp = zeroed_launch_params();
    lp.scene = scene;
    lp.num_bands = static_cast<uint32_t>(p.n_bands);
    lp.launch_index = launch_seed(p.seed);
    lp.eb_sun_dir[0] = p.sun_dir_x;
    lp.eb_sun_dir[1] = p.sun_dir_y;
    lp.eb_sun_dir[2] = p.sun_dir_z;
    lp.tvl_positions = tvl_buffers_[kPositions];
    lp.tvl_normals = tvl_buffers_[kNormals];
    lp.tvl_medium_ids = tvl_buffers_[kMediumIds];
    lp.tvl_instance_ids = tvl_buffers_[kInstanceIds];
    lp.tvl_active_offsets = tvl_buffers_[kActiveOffsets];
    lp.tvl_active_medium_ids = tvl_buffers_[kActiveMediumIds];
    lp.tvl_active_instance_ids = tvl_buffers_[kActiveInstanceIds];
    lp.tvl_n_samples = p.n_samples;
    lp.tvl_n_bands = p.n_bands;
    lp.tvl_rays_per_sample = p.rays_per_sample;
    lp.tvl_max_depth = p.max_depth;
    lp.tvl_sun = tvl_buffers_[kSun];
    lp.tvl_sky = tvl_buffers_[kSky];
    // The directional slot lies in eb_mb_buffers_ and may still hold a table from another run, so
    // the address is passed only when this run supplied one; otherwise the program sees 0.
    lp.tvl_sky_directional = p.sky_directional_table != nullptr ? eb_mb_buffers_[kDirectionalSkySlot] : 0;
    lp.tvl_medium_reflectance = tvl_buffers_[kReflectance];
    lp.tvl_medium_back_reflectance = tvl_buffers_[kBackReflectance];
    lp.tvl_medium_transmittance = tvl_buffers_[kTransmittance];
    lp.tvl_top = tvl_buffers_[kTop];
    lp.tvl_bottom = tvl_buffers_[kBottom];
    lp.tvl_direct_top = tvl_buffers_[kDirectTop];
    lp.tvl_direct_bottom = tvl_buffers_[kDirectBottom];
    lp.tvl_sunlit_probability = tvl_buffers_[kSunlit];
    lp.tvl_thermal_mode = p.thermal_mode ? 1 : 0;
    // A caller's device address wins over the uploaded host copy, matching the choice made in
    // upload_tvl_instance_inputs.
    lp.tvl_instance_lw_radiance = p.instance_lw_radiance_device != 0 ? p.instance_lw_radiance_device : tvl_instance_lw_;
    lp.tvl_instance_emissivity =
        p.instance_emissivity_device != 0 ? p.instance_emissivity_device : tvl_instance_emissivity_;
    return lp;
}

// Checks counts and lists first, then prepares the pipeline, fills the inputs, zeroes the outputs,
// launches and waits. The returned addresses still belong to the Simulator: a later run zeroes or
// replaces them and release_tvl_family frees them, so callers must use or copy them before that.
Simulator::TurbidLeafRRTDeviceResult Simulator::run_turbid_leaf_rrt_device(SceneManager& scene,
                                                                           const TurbidLeafRRTParams& p) {
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    if (p.n_samples < 1 || p.n_bands < 1 || p.rays_per_sample < 1 || p.max_depth < 1)
        fail("sample, band, ray, and depth counts must be positive");
    if (!has_required_inputs(p)) fail("positions, normals, and medium_ids are required");
    // Serves the checks and counts only; the launch fetches the scene data again.
    const SceneData data = scene.get_scene_data();
    if (data.num_optical_media < 1) fail("scene has no optical turbid media");
    // Sizes in 64 bits, and the lists the device indexes by, before any device work.
    const uint64_t n = static_cast<uint64_t>(p.n_samples), b = static_cast<uint64_t>(p.n_bands),
                   k = static_cast<uint64_t>(std::max(p.n_active, 0)), media = data.num_optical_media;
    // k above was already raised to 0 for a negative count, so the original value has to be tested
    // here.
    if (p.n_active < 0) throw std::invalid_argument("run_turbid_leaf_rrt: n_active cannot be negative");
    checked_device_elements({n, 3}, "turbid leaf samples x 3");
    // The offset list has one entry more than there are samples, so n + 1 is checked as well as n.
    checked_device_elements({n + 1}, "turbid leaf active offsets");
    const size_t samples_bands = checked_device_elements({n, b}, "turbid leaf samples x bands");
    const size_t media_bands = checked_device_elements({media, b}, "turbid media x bands");
    // In the resident form the lists are per owner and n_active counts the expanded entries; in
    // the host form they are per sample and n_active is the length of the id arrays.
    if (p.resident_samples != 0) {
        require_resident_owner_lists(p, media, scene.num_instances());
    } else {
        if (p.active_medium_offsets == nullptr) fail("active_medium_offsets are required");
        if (k > 0 && (p.active_medium_ids == nullptr || p.active_instance_ids == nullptr))
            fail("active medium and instance ids are required for n_active entries");
        backend::require_turbid_leaf_lists(backend::turbid_leaf_lists_of(p, p.n_active), media, scene.num_instances());
    }

    init();
    init_tvl_pipeline();
    build_sbt_tvl(scene);
    // For 3 bands the count must be exactly 3 * 512 = 1536. A negative count becomes a very large
    // unsigned number in the cast and is refused too.
    if (p.sky_directional_table != nullptr &&
        static_cast<uint64_t>(p.sky_directional_table_count) != b * kDirectionalCells)
        fail("directional sky must have n_bands * 16 * 32 values");
    require_leaf_values(p, b, media_bands, scene.num_instances());

    // All groups are grown before anything is written, since growing discards contents.
    grow_tvl_group(kSamples, n);
    grow_tvl_group(kActive, k);
    grow_tvl_group(kBands, b);
    grow_tvl_group(kSamplesBands, samples_bands);
    grow_tvl_group(kMediaBands, media_bands);
    if (p.resident_samples != 0)
        unpack_resident_tvl_samples(p);
    else
        upload_tvl_samples(p);
    // Sun and sky are each optional. A missing one is zeroed, because the reused buffer could
    // otherwise contribute the values of an earlier run.
    for (size_t buffer : {size_t(kSun), size_t(kSky)}) {
        const float* values = buffer == kSun ? p.sun_irradiance : p.sky_diffuse_radiance;
        if (values != nullptr)
            check_cuda_status(api(), api().copy_to_device(tvl_buffers_[buffer], values, 4 * b),
                              label(buffer, "upload").c_str());
        else
            zero_device(tvl_buffers_[buffer], 4 * b, label(buffer, "zero").c_str());
    }
    if (p.sky_directional_table != nullptr) {
        const size_t count = static_cast<size_t>(b * kDirectionalCells);
        sized_buffer(kDirectionalSkySlot, count, "tvl directional sky alloc");
        check_cuda_status(api(),
                          api().copy_to_device(eb_mb_buffers_[kDirectionalSkySlot], p.sky_directional_table, 4 * count),
                          "tvl directional sky upload");
    }
    if (p.medium_reflectance == nullptr || p.medium_back_reflectance == nullptr || p.medium_transmittance == nullptr)
        fail("per-medium front reflectance, back reflectance, and transmittance are required");
    const float* optics[3] = {p.medium_reflectance, p.medium_back_reflectance, p.medium_transmittance};
    // Relies on the three optics buffers being consecutive in TvlBuffer, in the same order as in
    // `optics`.
    for (size_t k3 = 0; k3 < 3; ++k3)
        check_cuda_status(api(), api().copy_to_device(tvl_buffers_[kReflectance + k3], optics[k3], 4 * media_bands),
                          label(kReflectance + k3, "upload").c_str());
    // Clears what earlier runs left in the reused result buffers. Only the part this run covers is
    // cleared, not the full capacity.
    for (size_t buffer : {size_t(kTop), size_t(kBottom), size_t(kDirectTop), size_t(kDirectBottom)})
        zero_device(tvl_buffers_[buffer], 4 * samples_bands, label(buffer, "zero").c_str());
    zero_device(tvl_buffers_[kSunlit], 4 * n, label(kSunlit, "zero").c_str());
    upload_tvl_instance_inputs(scene, p);
    // The parameter buffer may not exist yet if no other run has come first; the launch below
    // needs its address. At least one band is requested even when the scene reports none.
    if (params_ == 0) allocate_buffers(1, std::max(data.num_bands, 1));

    // The walk numbers the instances, and places and numbers primitives, through the tables.
    scene.ensure_instance_lookup_tables();
    // The scene data is read again instead of reusing `data`, so the record reflects the lookup
    // tables after the call above.
    upload_params(tvl_launch_record(scene.get_scene_data(), p), "params tvl");
    // The launch grid is samples by bands by rays: 1000 samples, 3 bands and 64 rays start 192000
    // ray-generation calls.
    check_optix(pipelines_->launch(tvl_pipeline_, context_.stream_handle(), params_, sizeof(LaunchParams), sbt_tvl_,
                                   static_cast<uint32_t>(n), static_cast<uint32_t>(b),
                                   static_cast<uint32_t>(p.rays_per_sample)),
                "launch tvl");
    // An OptiX launch returns before the device has finished. Waiting here means the returned
    // buffers hold complete results, and errors during execution are reported under this label.
    check_cuda_status(api(), kernels_->device_synchronize(), "sync tvl");
    return {tvl_buffers_[kTop],
            tvl_buffers_[kBottom],
            tvl_buffers_[kDirectTop],
            tvl_buffers_[kDirectBottom],
            tvl_buffers_[kSunlit],
            n,
            b};
}

// Runs the device form and copies its five buffers to the host. Four of them hold samples x bands
// values, the sunlit probability only one per sample. If the run or a download throws, the vectors
// not yet assigned keep their former contents.
void Simulator::run_turbid_leaf_rrt(SceneManager& scene, const TurbidLeafRRTParams& params, std::vector<float>& top,
                                    std::vector<float>& bottom, std::vector<float>& direct_top,
                                    std::vector<float>& direct_bottom, std::vector<float>& sunlit_probability) {
    const TurbidLeafRRTDeviceResult r = run_turbid_leaf_rrt_device(scene, params);
    const size_t values = static_cast<size_t>(r.n_samples * r.n_bands), n = static_cast<size_t>(r.n_samples);
    top = download<float>(r.top, values, "download tvl top");
    bottom = download<float>(r.bottom, values, "download tvl bot");
    direct_top = download<float>(r.direct_top, values, "download tvl direct top");
    direct_bottom = download<float>(r.direct_bottom, values, "download tvl direct bot");
    sunlit_probability = download<float>(r.sunlit_probability, n, "download tvl sunlit probability");
}

// Returns the family to its state before the first run, so a later run allocates and builds
// everything anew. The directional sky slot is not released here, because it belongs to
// eb_mb_buffers_.
void Simulator::release_tvl_family() {
    for (DevicePtr& b : tvl_buffers_) free_device(b);
    // Without this reset grow_tvl_group would take the freed buffers for large enough and skip
    // allocating them.
    tvl_capacities_.fill(0);
    free_device(tvl_instance_lw_);
    free_device(tvl_instance_emissivity_);
    free_device(rg_tvl_);
    // The pipeline goes before the program group it was built from.
    if (tvl_pipeline_ != nullptr) pipelines_->destroy_pipeline(tvl_pipeline_);
    tvl_pipeline_ = nullptr;
    if (tvl_group_ != nullptr) pipelines_->destroy_program_group(tvl_group_);
    tvl_group_ = nullptr;
    tvl_initialized_ = false;
}

}  // namespace qaro
