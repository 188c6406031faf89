// Simulator construction, PTX modules, the pipeline families, shader binding
// tables, the shared buffers and the teardown.
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "optix/device_checks.hpp"
#include "optix/program_files.hpp"
#include "optix/run_planning.hpp"
#include "optix/sbt_records.hpp"
#include "optix/simulator.hpp"

namespace qaro {

using namespace optix;

namespace {

// Indexes main_groups_. The order must match the programs array in build_pipeline, which fills the
// groups by position.
enum MainGroup : size_t {
    kBackward,
    kBackwardTurbid,
    kForward,
    kForwardTurbid,
    kFlux,
    kMissRadiance,
    kMissShadow,
    kHitRadiance,
    kHitShadow
};

// Byte distance between records in the binding tables. Both are multiples of 16, the record
// alignment OptiX requires. Record counts are computed with kHitRecordBytes, so that constant and
// kHitStride have to agree.
constexpr uint32_t kMissStride = 48, kHitStride = 80;

}  // namespace

Simulator::Simulator(OptiXContext& context, const std::string& ptx_dir)
    : Simulator(context, ptx_dir, driver_pipeline_api(), cuda_process_kernels()) {}

// Only stores its arguments; pipelines are built on first use by the init functions. The two
// interfaces are kept as pointers and are still called during destruction, so they must outlive
// the Simulator.
Simulator::Simulator(OptiXContext& context, const std::string& ptx_dir, const PipelineApi& pipelines,
                     const ProcessKernels& kernels)
    : context_(context), ptx_dir_(ptx_dir), pipelines_(&pipelines), kernels_(&kernels) {}

Simulator::~Simulator() { cleanup(); }

// Reads the whole file in binary mode, so the text reaches OptiX without newline translation. A
// file that cannot be opened throws with both the directory and the full path available to the
// message.
std::string Simulator::read_ptx(const std::string& name) const {
    const std::string path = ptx_dir_ + "/" + name + ".ptx";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(missing_ptx_message(ptx_dir_, path));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// On failure the compile log goes to stderr and the exception carries only the module name. The
// buffer starts zeroed, so printing it is well defined even if nothing was written.
OptixModule Simulator::create_module(const std::string& ptx, const char* name) {
    char log[4096] = {};
    OptixModule module = nullptr;
    if (pipelines_->create_module(context_.optix_context(), ptx, log, sizeof log, &module) != kOptixSuccess) {
        std::cerr << "[Module " << name << "] " << log << std::endl;
        throw std::runtime_error(std::string("Module create failed: ") + name);
    }
    return module;
}

// Returns a group the caller must destroy. The label appears only in the error raised when
// creation fails.
OptixProgramGroup Simulator::make_group(ProgramKind kind, OptixModule module, const char* entry, const char* label) {
    OptixProgramGroup group = nullptr;
    check_optix(pipelines_->create_program_group(context_.optix_context(), {kind, module, entry}, &group), label);
    return group;
}

// A failed build releases what it made, so the next run starts again from
// nothing instead of leaking the first modules.
void Simulator::init() {
    if (initialized_) return;
    try {
        build_pipeline();
    } catch (...) {
        release_main_family();
        throw;
    }
    initialized_ = true;
}

// Serves both a failed init and cleanup, so any handle may still be null. Dependents go first: the
// pipeline, then its groups, then the modules. The lidar group and module belong here because
// build_lidar_pipeline replaces pipeline_ with one that includes them.
void Simulator::release_main_family() {
    if (pipeline_ != nullptr) pipelines_->destroy_pipeline(pipeline_);
    pipeline_ = nullptr;
    for (OptixProgramGroup* g :
         {&main_groups_[0], &main_groups_[1], &main_groups_[2], &main_groups_[3], &main_groups_[4], &main_groups_[5],
          &main_groups_[6], &main_groups_[7], &main_groups_[8], &lidar_group_}) {
        if (*g != nullptr) pipelines_->destroy_program_group(*g);
        *g = nullptr;
    }
    for (OptixModule* m : {&raygen_backward_, &raygen_forward_, &raygen_flux_, &closesthit_, &miss_, &lidar_module_}) {
        if (*m != nullptr) pipelines_->destroy_module(*m);
        *m = nullptr;
    }
    initialized_ = false;
}

// Each handle goes into its member as soon as it exists, so when a later step throws, init can
// release everything made so far through release_main_family.
void Simulator::build_pipeline() {
    raygen_backward_ = create_module(read_ptx("raygen_backward"), "raygen_backward");
    closesthit_ = create_module(read_ptx("closesthit"), "closesthit");
    miss_ = create_module(read_ptx("miss"), "miss");
    raygen_forward_ = create_module(read_ptx("raygen_forward"), "raygen_forward");
    raygen_flux_ = create_module(read_ptx("raygen_flux"), "raygen_flux");
    // Positions follow MainGroup. Five raygen programs come first, then the two misses and the two
    // hits, each pair with radiance before shadow.
    const std::array<ProgramEntry, 9> programs = {{{ProgramKind::raygen, raygen_backward_, "__raygen__backward"},
                                               {ProgramKind::raygen, raygen_backward_, "__raygen__backward_turbid"},
                                               {ProgramKind::raygen, raygen_forward_, "__raygen__forward"},
                                               {ProgramKind::raygen, raygen_forward_, "__raygen__forward_turbid"},
                                               {ProgramKind::raygen, raygen_flux_, "__raygen__flux"},
                                               {ProgramKind::miss, miss_, "__miss__radiance"},
                                               {ProgramKind::miss, miss_, "__miss__shadow"},
                                               {ProgramKind::hit, closesthit_, "__closesthit__radiance"},
                                               {ProgramKind::hit, closesthit_, "__closesthit__shadow"}}};
    for (size_t i = 0; i < programs.size(); ++i)
        main_groups_[i] = make_group(programs[i].kind, programs[i].module, programs[i].entry, programs[i].entry);
    OptixPipeline made = nullptr;
    check_optix(pipelines_->create_pipeline(context_.optix_context(), main_groups_.data(), 9, 2, &made), "pipeline");
    // Stored before the stack size is set, so a failure there still leaves the pipeline where
    // release_main_family finds it.
    pipeline_ = made;
    check_optix(pipelines_->set_stack_size(pipeline_, 0, 0, 4096, 3), "stack");
}

// The ten-group main pipeline is made before the nine-group one is released, so
// a failed build leaves the Simulator with a working pipeline.
void Simulator::build_lidar_pipeline() {
    // The module handle doubles as the built flag, which is why it is assigned only at the very
    // end. init() must have run first, since the nine main groups are reused here.
    if (lidar_module_ != nullptr) return;
    // Kept outside the try block: if this throws, there is nothing yet to release.
    OptixModule module = create_module(read_ptx("raygen_lidar"), "raygen_lidar");
    OptixProgramGroup group = nullptr;
    OptixPipeline next = nullptr;
    try {
        group = make_group(ProgramKind::raygen, module, "__raygen__lidar", "pg_lidar");
        // The lidar raygen joins the other raygen groups, ahead of the miss and hit groups. The
        // other nine are borrowed and stay owned by main_groups_.
        const std::array<OptixProgramGroup, 10> groups = {main_groups_[kBackward],     main_groups_[kBackwardTurbid],
                                                          main_groups_[kForward],      main_groups_[kForwardTurbid],
                                                          main_groups_[kFlux],         group,
                                                          main_groups_[kMissRadiance], main_groups_[kMissShadow],
                                                          main_groups_[kHitRadiance],  main_groups_[kHitShadow]};
        check_optix(pipelines_->create_pipeline(context_.optix_context(), groups.data(), 10, 2, &next),
                    "pipeline+lidar");
        check_optix(pipelines_->set_stack_size(next, 0, 0, 4096, 3), "stack");
    } catch (...) {
        // Undoes only what this call made, in reverse order of creation; the main groups and the
        // current pipeline stay untouched.
        if (next != nullptr) pipelines_->destroy_pipeline(next);
        if (group != nullptr) pipelines_->destroy_program_group(group);
        pipelines_->destroy_module(module);
        throw;
    }
    // Nothing from here on throws, so the old pipeline and the new handles are exchanged as one
    // step.
    if (pipeline_ != nullptr) pipelines_->destroy_pipeline(pipeline_);
    pipeline_ = next;
    lidar_group_ = group;
    lidar_module_ = module;
}

// Builds the single-band energy-balance family from one module that holds its raygen, miss and hit
// programs. Slots 1 and 2 of eb_groups_ are borrowed later by build_eb_raygen_family, so their
// order matters.
void Simulator::init_eb_pipeline() {
    if (eb_initialized_) return;
    init();
    eb_module_ = create_module(read_ptx("raygen_eb_rrt"), "raygen_eb_rrt");
    eb_groups_[0] = make_group(ProgramKind::raygen, eb_module_, "__raygen__eb_rrt", "pg_raygen_eb");
    eb_groups_[1] = make_group(ProgramKind::miss, eb_module_, "__miss__eb_rrt", "pg_miss_eb");
    eb_groups_[2] = make_group(ProgramKind::hit, eb_module_, "__closesthit__eb_rrt", "pg_hit_eb");
    OptixPipeline made = nullptr;
    check_optix(pipelines_->create_pipeline(context_.optix_context(), eb_groups_.data(), 3, 1, &made), "pipeline_eb");
    eb_pipeline_ = made;
    check_optix(pipelines_->set_stack_size(eb_pipeline_, 0, 0, 4096, 1), "stack_eb");
    eb_initialized_ = true;
}

// The single-band family must exist first, because the multiband pipeline takes its module and its
// miss and hit groups from there.
void Simulator::init_eb_mb_pipeline() {
    if (eb_mb_initialized_) return;
    init_eb_pipeline();
    build_eb_raygen_family({"__raygen__eb_rrt_multiband", "pg_raygen_eb_mb", "pipeline_eb_mb", "stack_eb_mb"},
                           eb_mb_group_, eb_mb_pipeline_);
    eb_mb_initialized_ = true;
}

// Makes a pipeline that differs from the single-band one only in its raygen program. Sharing the
// miss and hit groups is what allows the records from build_sbt_eb to be used with it, since
// record headers are packed from those groups. The caller owns the returned group and pipeline.
void Simulator::build_eb_raygen_family(const EbRaygenFamily& family, OptixProgramGroup& group,
                                       OptixPipeline& pipeline) {
    group = make_group(ProgramKind::raygen, eb_module_, family.entry, family.group_label);
    const std::array<OptixProgramGroup, 3> groups = {group, eb_groups_[1], eb_groups_[2]};
    OptixPipeline made = nullptr;
    check_optix(pipelines_->create_pipeline(context_.optix_context(), groups.data(), 3, 1, &made),
                family.pipeline_label);
    pipeline = made;
    check_optix(pipelines_->set_stack_size(pipeline, 0, 0, 4096, 1), family.stack_label);
}

// Builds the passive microwave family. Slot 3 of both the module and group arrays is left for
// init_mw_active_pipeline.
void Simulator::init_mw_pipeline() {
    if (mw_initialized_) return;
    init();
    mw_modules_[0] = create_module(read_ptx("raygen_passive"), "raygen_passive");
    mw_modules_[1] = create_module(read_ptx("closesthit_mw"), "closesthit_mw");
    mw_modules_[2] = create_module(read_ptx("miss_mw"), "miss_mw");
    mw_groups_[0] = make_group(ProgramKind::raygen, mw_modules_[0], "__raygen__passive_mw", "pg_raygen_mw");
    // Module and group slots are numbered differently: module 1 is the hit and module 2 the miss,
    // while group 1 is the miss and group 2 the hit.
    mw_groups_[1] = make_group(ProgramKind::miss, mw_modules_[2], "__miss__mw_radiance", "pg_miss_mw");
    mw_groups_[2] = make_group(ProgramKind::hit, mw_modules_[1], "__closesthit__mw_radiance", "pg_hit_mw");
    OptixPipeline made = nullptr;
    check_optix(pipelines_->create_pipeline(context_.optix_context(), mw_groups_.data(), 3, 2, &made), "pipeline_mw");
    mw_pipeline_ = made;
    check_optix(pipelines_->set_stack_size(mw_pipeline_, 0, 0, 4096, 1), "stack_mw");
    mw_initialized_ = true;
}

// Adds an active raygen program to the passive family and reuses its miss and hit groups, so the
// passive family is built first.
void Simulator::init_mw_active_pipeline() {
    if (mw_active_initialized_) return;
    init_mw_pipeline();
    mw_modules_[3] = create_module(read_ptx("raygen_active"), "raygen_active");
    mw_groups_[3] = make_group(ProgramKind::raygen, mw_modules_[3], "__raygen__active_mw", "pg_raygen_mw_active");
    const std::array<OptixProgramGroup, 3> groups = {mw_groups_[3], mw_groups_[1], mw_groups_[2]};
    OptixPipeline made = nullptr;
    check_optix(pipelines_->create_pipeline(context_.optix_context(), groups.data(), 3, 2, &made),
                "pipeline_mw_active");
    mw_active_pipeline_ = made;
    check_optix(pipelines_->set_stack_size(mw_active_pipeline_, 0, 0, 4096, 1), "stack_mw_active");
    mw_active_initialized_ = true;
}

// ---- device helpers ----

void Simulator::free_device(DevicePtr& ptr) {
    // A zero handle means nothing is allocated. Clearing it afterwards makes a repeated call
    // harmless.
    if (ptr != 0) api().free(ptr);
    ptr = 0;
}

// Frees before allocating, so the old and new buffers never occupy device memory together. The old
// contents are lost, and after a zero size or a failed allocation the handle is 0.
void Simulator::replace_device(DevicePtr& ptr, size_t bytes, const char* label) {
    free_device(ptr);
    if (bytes == 0) return;
    DevicePtr made = 0;
    check_cuda_status(api(), api().malloc(&made, bytes), label);
    ptr = made;
}

void Simulator::zero_device(DevicePtr ptr, size_t bytes, const char* label) {
    check_cuda_status(api(), kernels_->zero_fill(ptr, bytes), label);
}

// Returns a new allocation that the caller must free. An empty record set gives 0, so a scene
// without hit records yields a null base with a count of zero.
DevicePtr Simulator::upload_record(const void* bytes, size_t size, const char* label) {
    DevicePtr ptr = 0;
    if (size == 0) return ptr;
    check_cuda_status(api(), api().malloc(&ptr, size), label);
    const int code = api().copy_to_device(ptr, bytes, size);
    // The allocation is not yet known to the caller, so it is freed here before the error is
    // reported.
    if (code != 0) {
        api().free(ptr);
        check_cuda_status(api(), code, label);
    }
    return ptr;
}

// params_ must already exist; allocate_buffers creates it.
void Simulator::upload_params(const LaunchParams& params, const char* label) {
    check_cuda_status(api(), api().copy_to_device(params_, &params, sizeof params), label);
}

// Launches with depth 1, reading whatever upload_params last wrote to params_. The multiband run
// calls the pipeline interface itself because it uses the depth for samples.
void Simulator::launch(OptixPipeline pipeline, CudaStream stream, const ShaderBindingTable& sbt, uint32_t width,
                       uint32_t height, const char* label) {
    check_optix(pipelines_->launch(pipeline, stream, params_, sizeof(LaunchParams), sbt, width, height, 1), label);
}

// ---- shader binding tables ----

void Simulator::build_sbt(SceneManager& scene) {
    free_device(rg_backward_);
    free_device(rg_backward_turbid_);
    free_device(miss_records_);
    free_device(hit_records_);
    const auto pack = pipelines_->pack_header;
    const auto rg = header_only_record(pack, main_groups_[kBackward], "sbt rg");
    rg_backward_ = upload_record(rg.data(), rg.size(), "sbt rg");
    const auto rg_turbid = header_only_record(pack, main_groups_[kBackwardTurbid], "sbt rg turbid");
    rg_backward_turbid_ = upload_record(rg_turbid.data(), rg_turbid.size(), "sbt rg turbid");
    // Two 48-byte miss records back to back, radiance at offset 0 and shadow at 48, so they are
    // miss indices 0 and 1.
    std::array<uint8_t, 96> miss{};
    const auto radiance = header_only_record(pack, main_groups_[kMissRadiance], "sbt miss");
    const auto shadow = header_only_record(pack, main_groups_[kMissShadow], "sbt miss");
    std::copy(radiance.begin(), radiance.end(), miss.begin());
    std::copy(shadow.begin(), shadow.end(), miss.begin() + 48);
    miss_records_ = upload_record(miss.data(), miss.size(), "sbt miss");
    const std::vector<uint8_t> hits = main_hit_records(pack, main_groups_[kHitRadiance], main_groups_[kHitShadow],
                                                       scene.get_hitgroup_data(), "sbt hg");
    hit_records_ = upload_record(hits.data(), hits.size(), "sbt hg");
    // Holds the part common to both tables; the clear-sky and turbid versions differ only in their
    // raygen record.
    ShaderBindingTable t{};
    t.miss_record_base = miss_records_;
    t.miss_record_stride = kMissStride;
    t.miss_record_count = 2;
    t.hitgroup_record_base = hit_records_;
    t.hitgroup_record_stride = kHitStride;
    // The count comes from the packed bytes, so it follows however many records main_hit_records
    // produced.
    t.hitgroup_record_count = static_cast<uint32_t>(hits.size() / kHitRecordBytes);
    sbt_backward_ = t;
    sbt_backward_.raygen_record = rg_backward_;
    sbt_backward_turbid_ = t;
    sbt_backward_turbid_.raygen_record = rg_backward_turbid_;
}

// Called for every multiband launch, so the hit records follow the scene. All addresses in sbt_eb_
// change with each call, and copies taken earlier become stale.
void Simulator::build_sbt_eb(SceneManager& scene) {
    free_device(rg_eb_);
    free_device(miss_eb_);
    free_device(hit_eb_);
    const auto pack = pipelines_->pack_header;
    const auto rg = header_only_record(pack, eb_groups_[0], "sbt rg eb");
    rg_eb_ = upload_record(rg.data(), rg.size(), "sbt rg eb");
    const auto miss = header_only_record(pack, eb_groups_[1], "sbt miss eb");
    miss_eb_ = upload_record(miss.data(), miss.size(), "sbt miss eb");
    const std::vector<uint8_t> hits = family_hit_records(pack, eb_groups_[2], scene.get_hitgroup_data(), "sbt hg eb");
    hit_eb_ = upload_record(hits.data(), hits.size(), "sbt hg eb");
    // Reset as a whole so that no field survives from the previous build.
    sbt_eb_ = {};
    sbt_eb_.raygen_record = rg_eb_;
    sbt_eb_.miss_record_base = miss_eb_;
    sbt_eb_.miss_record_stride = kMissStride;
    sbt_eb_.miss_record_count = 1;
    sbt_eb_.hitgroup_record_base = hit_eb_;
    sbt_eb_.hitgroup_record_stride = kHitStride;
    sbt_eb_.hitgroup_record_count = static_cast<uint32_t>(hits.size() / kHitRecordBytes);
}

// Uploads the microwave records but fills no table; the hit count is kept in mw_hit_count_ for
// whoever assembles one. Passing active requires init_mw_active_pipeline to have run, since group
// 3 is made there.
void Simulator::build_sbt_mw(SceneManager& scene, bool active) {
    const auto pack = pipelines_->pack_header;
    free_device(rg_mw_);
    free_device(miss_mw_);
    free_device(hit_mw_);
    const auto rg = header_only_record(pack, mw_groups_[0], "sbt rg mw");
    rg_mw_ = upload_record(rg.data(), rg.size(), "sbt rg mw");
    const auto miss = microwave_miss_record(pack, mw_groups_[1], "sbt miss mw");
    miss_mw_ = upload_record(miss.data(), miss.size(), "sbt miss mw");
    const std::vector<uint8_t> hits = family_hit_records(pack, mw_groups_[2], scene.get_hitgroup_data(), "sbt hg mw");
    hit_mw_ = upload_record(hits.data(), hits.size(), "sbt hg mw");
    mw_hit_count_ = static_cast<uint32_t>(hits.size() / kHitRecordBytes);
    // A passive build leaves an existing active raygen record in place; it is replaced only when
    // an active run asks for it.
    if (active) {
        free_device(rg_mw_active_);
        const auto rga = header_only_record(pack, mw_groups_[3], "sbt rg mw active");
        rg_mw_active_ = upload_record(rga.data(), rga.size(), "sbt rg mw active");
    }
}

// ---- shared buffers ----

void Simulator::allocate_buffers(int paths, int bands) {
    // Reuses the buffers only on an exact match of both sizes; a smaller request also reallocates.
    if (paths == buffer_paths_ && bands == buffer_bands_ && hits_ != 0) return;
    // Negative sizes are treated as zero instead of wrapping to huge unsigned values.
    const uint64_t p = paths > 0 ? static_cast<uint64_t>(paths) : 0, b = bands > 0 ? static_cast<uint64_t>(bands) : 0;
    // Computed before anything is freed, so a rejected size leaves the current buffers usable.
    const size_t values = checked_device_elements({p, b}, "paths x bands");
    // All four are released before the first new allocation, so the old set does not compete with
    // the new one for device memory.
    free_device(hits_);
    free_device(rngs_);
    free_device(tp_);
    free_device(rad_);
    // Zeroed until every allocation has succeeded. Otherwise a failure after hits_ was made could
    // let a retry with the old sizes pass the early return with buffers missing.
    buffer_paths_ = buffer_bands_ = 0;
    // For 1000 paths and 3 bands this gives 64000 bytes of hits, 16000 of rngs, and 12000 each for
    // tp and rad.
    replace_device(hits_, p * 64, "hits");
    replace_device(rngs_, p * 16, "rngs");
    replace_device(tp_, values * 4, "tp");
    replace_device(rad_, values * 4, "rad");
    // The parameter block has a fixed size, so it is allocated once and survives later resizes.
    if (params_ == 0) replace_device(params_, sizeof(LaunchParams), "params");
    buffer_paths_ = paths;
    buffer_bands_ = bands;
}

// Follows the scheme of allocate_buffers for a single buffer of one float per pixel and band.
void Simulator::allocate_film(int pixels, int bands) {
    if (pixels == film_pixels_ && bands == film_bands_ && film_ != 0) return;
    const uint64_t p = pixels > 0 ? static_cast<uint64_t>(pixels) : 0, b = bands > 0 ? static_cast<uint64_t>(bands) : 0;
    const size_t values = checked_device_elements({p, b}, "film");
    // Cleared first because replace_device drops the old film before the new one is certain.
    film_pixels_ = film_bands_ = 0;
    replace_device(film_, values * 4, "film");
    film_pixels_ = pixels;
    film_bands_ = bands;
}

// Unlike replace_device, this allocates the new buffer before freeing the old one, so a failure
// leaves buffer and capacity as they were. The old contents are not copied across.
void Simulator::ensure_lidar_buffer(DevicePtr& buffer, size_t& capacity, size_t bytes, const char* label) {
    const size_t grown = grown_capacity(capacity, bytes);
    // An unchanged capacity means the present buffer already serves the request.
    if (grown == capacity) return;
    DevicePtr made = 0;
    check_cuda_status(api(), api().malloc(&made, grown), label);
    if (buffer != 0) api().free(buffer);
    buffer = made;
    capacity = grown;
}

// Resets the recorded sizes along with the handles, so the next allocate call starts afresh. The
// parameter block goes too, which is why multiband_launch tests params_ before using it.
void Simulator::free_buffers() {
    for (DevicePtr* p : {&film_, &hits_, &rngs_, &tp_, &rad_, &params_}) free_device(*p);
    buffer_paths_ = buffer_bands_ = film_pixels_ = film_bands_ = 0;
}

// Every release is followed by clearing its handle, so a second cleanup (the
// destructor after an explicit one) releases nothing twice.
void Simulator::cleanup() {
    free_buffers();
    for (DevicePtr* p : {&rg_backward_, &rg_backward_turbid_, &miss_records_, &hit_records_, &rg_forward_, &rg_flux_})
        free_device(*p);
    for (DevicePtr& p : flux_grids_) free_device(p);
    for (DevicePtr* p : {&fpar_, &fpar_direct_, &fpar_diffuse_, &layer_heights_, &leaf_, &leaf_offsets_, &terrain_})
        free_device(*p);
    for (DevicePtr* p : {&eb_top_, &eb_bottom_, &eb_albedos_, &rg_eb_, &miss_eb_, &hit_eb_}) free_device(*p);
    // These counts describe buffers that were just freed and must not outlive them.
    eb_count_ = eb_albedo_count_ = 0;
    const auto drop_pipeline = [this](OptixPipeline& p) {
        if (p != nullptr) pipelines_->destroy_pipeline(p);
        p = nullptr;
    };
    const auto drop_group = [this](OptixProgramGroup& g) {
        if (g != nullptr) pipelines_->destroy_program_group(g);
        g = nullptr;
    };
    const auto drop_module = [this](OptixModule& m) {
        if (m != nullptr) pipelines_->destroy_module(m);
        m = nullptr;
    };
    for (DevicePtr& b : eb_mb_buffers_) free_device(b);
    // Cleared together with the handles so that sized_buffer allocates again on the next run.
    eb_mb_counts_.fill(0);
    free_device(rg_eb_mb_);
    // The multiband pipeline goes before the single-band groups and module further down, because
    // it was built from them.
    drop_pipeline(eb_mb_pipeline_);
    drop_group(eb_mb_group_);
    eb_mb_initialized_ = false;
    release_tvl_family();
    drop_pipeline(eb_pipeline_);
    for (OptixProgramGroup& g : eb_groups_) drop_group(g);
    drop_module(eb_module_);
    eb_initialized_ = false;
    // Also releases the lidar group and module, so only the lidar record and buffers remain to be
    // freed below.
    release_main_family();
    free_device(rg_lidar_);
    for (Buffer& b : lidar_buffers_) {
        free_device(b.ptr);
        // ensure_lidar_buffer decides by capacity alone, so a stale value would make it keep a
        // null buffer.
        b.capacity = 0;
    }
    for (DevicePtr* p : {&mw_film_, &mw_hits_, &mw_rngs_, &mw_materials_, &mw_map_, &mw_params_}) free_device(*p);
    for (DevicePtr& p : mw_tables_) free_device(p);
    mw_tables_.clear();
    mw_pixels_ = mw_channels_ = mw_material_count_ = 0;
    for (DevicePtr* p : {&rg_mw_, &miss_mw_, &hit_mw_, &rg_mw_active_}) free_device(*p);
    // Both microwave pipelines share miss and hit groups, so both are destroyed before any group
    // is.
    drop_pipeline(mw_pipeline_);
    drop_pipeline(mw_active_pipeline_);
    for (OptixProgramGroup& g : mw_groups_) drop_group(g);
    for (OptixModule& m : mw_modules_) drop_module(m);
    // With the flags down, a later init call rebuilds the family instead of returning early with
    // null handles.
    mw_initialized_ = mw_active_initialized_ = false;
}

}  // namespace qaro
