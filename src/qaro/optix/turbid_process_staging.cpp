// The OptiX radiation-field and static-physiology stagers, the three process
// commits and the host routes. A stager checks everything it can before any
// device work, runs the process from the scene's resident buffers into buffers
// of its own (each stored in the staged object as soon as it exists) and reads
// back only the per-owner groups; a throw on the way frees what it allocated.
#include "optix/turbid_process_staging.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/checks.hpp"
#include "optix/simulator.hpp"
#include "optix/turbid_launchers.hpp"
#include "optix/turbid_scratch.hpp"
#include "turbid/turbid_state_validation.hpp"

namespace qaro::optix {

using backend::OwnedTurbidState;
using backend::TurbidDomainStorage;
using backend::TurbidStateField;

namespace {

// Runs Turbid processes in two steps: staging computes a new state in separate device buffers
// beside a copy of the scene's state storage, and committing hands both to the scene. Until the
// commit the scene's own storage lacks the new entry, so a failed stage leaves it as it was.
// Static physiology starts from a committed radiation state, found by its token. The host
// radiation route shares the light setup but returns the state to its caller and commits nothing.
constexpr uint64_t kStateBytesPerSample = 4 * backend::kTurbidStatePlaneCount;  // 120

// Clamps instead of throwing, so a count of 3000000000 becomes 2147483647 rather than turning
// negative in the signed run parameters.
int32_t native_count(uint32_t value) { return static_cast<int32_t>(std::min<uint32_t>(value, 2147483647u)); }

template <size_t N>
void allocate_staged(StagedDeviceBuffers<N>& buffers, size_t slot, size_t bytes, const char* label) {
    // The address is written straight into the staged slot, so the staged object already owns it
    // if a later allocation or launch throws.
    check_resident_radiation(*buffers.api(), buffers.api()->malloc(&buffers[slot], bytes), label);
}

std::vector<int32_t> signed_offsets(const std::vector<uint32_t>& offsets) {
    return std::vector<int32_t>(offsets.begin(), offsets.end());
}

// Null optics mean zero for every owner and band: 2 owners with 3 bands give six zeros. The
// launcher takes vectors, so a given array is copied.
std::vector<float> owner_band_values(const float* values, uint64_t count) {
    return values == nullptr ? std::vector<float>(count, 0.0f) : std::vector<float>(values, values + count);
}

// The request's bands, walk and light, and the transport's sky and leaf optics,
// in a leaf run.
template <typename Transport>
void set_radiation_light(Simulator::TurbidLeafRRTParams& p, const backend::OwnedTurbidRadiationRequest& request,
                         const Transport& transport) {
    // The plain cast relies on both callers having passed band_count through require_native_index
    // first.
    p.n_bands = static_cast<int32_t>(request.band_count);
    p.rays_per_sample = native_count(request.rays_per_sample);
    p.max_depth = native_count(request.max_depth);
    p.seed = request.seed;
    p.sun_dir_x = request.sun_direction[0];
    p.sun_dir_y = request.sun_direction[1];
    p.sun_dir_z = request.sun_direction[2];
    p.sun_irradiance = request.direct_irradiance;
    // These pointers borrow the transport's vectors, so the transport must outlive the run that
    // reads the parameters.
    p.sky_diffuse_radiance = transport.sky_diffuse_radiance.data();
    p.medium_reflectance = transport.medium_reflectance.data();
    p.medium_back_reflectance = transport.medium_back_reflectance.data();
    p.medium_transmittance = transport.medium_transmittance.data();
}

}  // namespace

size_t checked_size_product(size_t a, size_t b, const char* item) {
    size_t product = 0;
    // The builtin returns true when the product does not fit, which catches a wrapped size before
    // it could become an allocation that is too small. For 1000 samples of 120 bytes it returns
    // 120000.
    if (__builtin_mul_overflow(a, b, &product)) throw std::invalid_argument(std::string(item) + " size overflows size_t");
    return product;
}

void check_resident_radiation(const DeviceApi& api, int code, const char* what) {
    check_turbid_cuda(api, code, "OptiX resident Turbid radiation: ", what);
}

void require_turbid_process_scene(const SceneManager& scene, const char* process) {
    const std::string name(process);
    if (!scene.is_built() || scene.num_optical_turbid_media() < 1)
        throw std::runtime_error(name + " requires a built optical scene. No fallback was performed.");
    // The lookup count must match the current instance list exactly; tables that were never
    // prepared, or were prepared for a different number of instances, are refused.
    if (scene.lookup_instance_count != static_cast<uint32_t>(scene.instances.size()))
        throw std::runtime_error(name +
                                 " requires resident instance lookup tables prepared by the process scene build. No "
                                 "fallback was performed.");
}

// Prepares the transport per owner, traces on the device, then reduces the traced results into the
// staged buffers. Index limits are checked before the run because the parameters are 32-bit. Only
// the owner groups come back to the host; state and spectra stay on the device.
StagedTurbidRadiation stage_turbid_radiation_field(Simulator& simulator, SceneManager& scene,
                                                   const TurbidDomainStorage::Resident& resident,
                                                   const backend::OwnedTurbidRadiationRequest& request) {
    require_turbid_process_scene(scene, "OptiX Turbid radiation");
    const TurbidDomainDeviceView view = scene.turbid_domain_device_view(resident.domain_id);
    const backend::TurbidRadiationOwnerTransport transport =
        backend::prepare_turbid_radiation_owners(resident, request, scene.num_optical_turbid_media());
    // This total goes into the signed n_active below. It is separate from n_active_map, which is
    // the length of the per-owner lists.
    if (transport.expanded_active_count > 2147483647u)
        throw std::overflow_error("OptiX radiation expanded active media exceeds device index");
    backend::require_native_index(request.band_count, "Turbid radiation band");
    // Kept in a named local because the run parameters store only its raw pointer; a temporary
    // would be gone before the run.
    const std::vector<int32_t> active_offsets = signed_offsets(transport.owner_active_offsets);

    Simulator::TurbidLeafRRTParams p;
    p.resident_samples = view.samples;
    p.resident_owner_offsets = view.owner_offsets;
    p.owner_medium_ids = transport.owner_medium_ids.data();
    p.owner_instance_ids = transport.owner_instance_ids.data();
    p.owner_active_offsets = active_offsets.data();
    p.active_medium_map = transport.active_medium_ids.data();
    p.active_instance_map = transport.active_instance_ids.data();
    p.n_owners = static_cast<int32_t>(view.owner_count);
    p.n_active_map = static_cast<uint32_t>(transport.active_medium_ids.size());
    p.n_active = static_cast<int32_t>(transport.expanded_active_count);
    p.n_samples = static_cast<int32_t>(view.sample_count);
    set_radiation_light(p, request, transport);
    // Runs before the staged object exists, so a failed trace has no staged buffers to release.
    // The results are device addresses that the state assembly below reads directly.
    const Simulator::TurbidLeafRRTDeviceResult rrt = simulator.run_turbid_leaf_rrt_device(scene, p);

    StagedTurbidRadiation staged(&scene.context().api());
    // The token and its entry are built in this copy, so they reach the scene only when the commit
    // moves the storage over.
    staged.storage = scene.turbid_states;
    staged.token = staged.storage.build_device_radiation(
        resident, request.workflow_revision, std::vector<float>(request.wavelengths, request.wavelengths + request.band_count),
        std::vector<float>(request.band_widths, request.band_widths + request.band_count));
    staged.band_count = static_cast<uint32_t>(request.band_count);
    const size_t samples = resident.sample_pool.samples.size();
    // Counts values, not bytes: 10 samples with 4 bands give 40 values, and the factor 4 below
    // makes 160 bytes for each spectrum. Both multiplications are checked separately.
    const size_t spectrum = checked_size_product(samples, request.band_count, "OptiX resident radiation spectrum");
    allocate_staged(staged.buffers, kStagedState, checked_size_product(samples, kStateBytesPerSample, "OptiX resident radiation state"),
                    "state allocation");
    allocate_staged(staged.buffers, kStagedConvergence, checked_size_product(samples, 4, "OptiX resident radiation convergence"),
                    "convergence allocation");
    allocate_staged(staged.buffers, kStagedDirectSpectrum, checked_size_product(spectrum, 4, "OptiX resident radiation spectrum"),
                    "direct-spectrum allocation");
    allocate_staged(staged.buffers, kStagedDiffuseSpectrum, checked_size_product(spectrum, 4, "OptiX resident radiation spectrum"),
                    "diffuse-spectrum allocation");
    const TurbidDevice device = scene.turbid_device();
    // New device memory has arbitrary contents, so clearing it first makes any plane the stage
    // does not write read as zero. The product here cannot overflow, since the allocation above
    // already checked the same one.
    check_resident_radiation(device.api, device.kernels.zero_fill(staged.buffers[kStagedState], samples * kStateBytesPerSample),
                             "state clear");
    const uint64_t optics = request.owner_count * request.band_count;
    staged.groups = backend::assemble_turbid_radiation_state_optix(
        device, rrt.top, rrt.bottom, rrt.direct_top, rrt.direct_bottom, rrt.sunlit_probability, view.samples,
        view.owner_offsets, staged.buffers[kStagedState], staged.buffers[kStagedConvergence],
        staged.buffers[kStagedDirectSpectrum], staged.buffers[kStagedDiffuseSpectrum], view.sample_count,
        view.owner_count, staged.band_count, std::vector<float>(request.wavelengths, request.wavelengths + request.band_count),
        owner_band_values(request.reflectance, optics), owner_band_values(request.back_reflectance, optics),
        owner_band_values(request.transmittance, optics));
    // The launcher leaves instance and component ids at 0 because it sees only device data; the
    // resident domain is passed in here to name the groups.
    name_staged_groups(staged.groups, resident);
    return staged;
}

StagedTurbidStaticPhysiology stage_turbid_static_physiology(Simulator& /*simulator*/, SceneManager& scene,
                                                            const TurbidDomainStorage::Resident& resident,
                                                            const backend::OwnedTurbidStaticPhysiologyRequest& request,
                                                            const turbid::TurbidStateToken& radiation_token) {
    require_turbid_process_scene(scene, "OptiX Turbid static physiology");
    backend::validate_turbid_static_physiology_request(request, resident.descriptor());
    // Rejects a token of another stage before the lookup, so the caller gets an argument error
    // rather than a stale-token error.
    if (radiation_token.stage != static_cast<uint8_t>(turbid::TurbidWorkflowStage::radiation))
        throw std::invalid_argument("OptiX StaticPhysiology requires a compatible radiation token");
    turbid::validate_turbid_state_token(radiation_token);
    const auto stored = scene.turbid_states.states.find(radiation_token.state_id);
    // Finding the id is not enough. The whole token must match, so a token that shares the id but
    // differs in any compared field counts as stale.
    if (stored == scene.turbid_states.states.end() || stored->second.token != radiation_token)
        turbid::throw_stale_turbid_state_token();
    const TurbidDomainStorage::Resident& radiation_domain = scene.turbid_domains.resident(stored->second.domain_id);
    // The source state is checked against the domain it was stored for, looked up through its own
    // domain_id rather than taken from the resident argument.
    backend::validate_turbid_state_against_domain(stored->second, radiation_domain);
    const TurbidStateDeviceView source = scene.turbid_state_device_view(radiation_token);
    // A stored state can lack device buffers, which shows as a zero address; the kernel could not
    // read it, and no host data is uploaded in its place.
    if (source.state == 0 || source.convergence == 0)
        throw std::runtime_error(
            "OptiX StaticPhysiology requires resident radiation device buffers. No fallback was performed.");
    const TurbidDomainDeviceView view = scene.turbid_domain_device_view(resident.domain_id);

    StagedTurbidStaticPhysiology staged(&scene.context().api());
    staged.storage = scene.turbid_states;
    // The earlier iterator belongs to the scene's map and cannot be used on the copy, so the
    // source entry is looked up again in the storage that will receive the new state.
    const auto radiation = staged.storage.states.find(radiation_token.state_id);
    if (radiation == staged.storage.states.end()) turbid::throw_stale_turbid_state_token();
    staged.token = staged.storage.build_device_static_physiology(resident, request.workflow_revision, radiation->second);
    const size_t samples = resident.sample_pool.samples.size();
    allocate_staged(staged.buffers, kStagedState, checked_size_product(samples, kStateBytesPerSample, "OptiX static physiology state"),
                    "state allocation");
    allocate_staged(staged.buffers, kStagedConvergence, checked_size_product(samples, 4, "OptiX static physiology convergence"),
                    "convergence allocation");
    const TurbidDevice device = scene.turbid_device();
    check_resident_radiation(device.api, device.kernels.zero_fill(staged.buffers[kStagedState], samples * kStateBytesPerSample),
                             "state clear");
    // Reads the radiation state and writes into the staged buffers, so the source stays intact.
    // Only the four listed fields are reduced into the groups.
    staged.groups = backend::assemble_turbid_static_physiology_optix(
        device, source.state, source.convergence, view.owner_offsets, view.sample_count, view.owner_count,
        request.owners, request.co2, request.relative_humidity, request.max_iterations, request.tolerance,
        staged.buffers[kStagedState], staged.buffers[kStagedConvergence],
        {TurbidStateField::an, TurbidStateField::gs, TurbidStateField::ci, TurbidStateField::phi_f}, radiation_token);
    name_staged_groups(staged.groups, resident);
    return staged;
}

StagedTurbidEnergyBalance stage_turbid_energy_balance(Simulator& simulator, SceneManager& scene,
                                                      const TurbidDomainStorage::Resident& resident,
                                                      const backend::OwnedTurbidEnergyBalanceRequest& request,
                                                      const turbid::TurbidStateToken& source) {
    // Adds no checks of its own; the source token and request go unchanged to the coupled process.
    return stage_turbid_coupled_process(simulator, scene, resident, request, source);
}

void commit_turbid_radiation_field(SceneManager& scene, StagedTurbidRadiation&& staged) {
    scene.commit_device_turbid_radiation_state(std::move(staged.storage), staged.token, staged.buffers[kStagedState],
                                               staged.buffers[kStagedConvergence],
                                               staged.buffers[kStagedDirectSpectrum],
                                               staged.buffers[kStagedDiffuseSpectrum], staged.band_count);
    // Must follow the commit: until this call the staged object still owns the buffers, so a
    // throwing commit leaves them to be freed. Afterwards the scene owns them, and releasing
    // prevents a second free.
    staged.release_to_manager();
}

void commit_turbid_static_physiology(SceneManager& scene, StagedTurbidStaticPhysiology&& staged) {
    scene.commit_device_turbid_static_physiology_state(std::move(staged.storage), staged.token,
                                                       staged.buffers[kStagedState],
                                                       staged.buffers[kStagedConvergence]);
    staged.release_to_manager();
}

void commit_turbid_energy_balance(SceneManager& scene, StagedTurbidEnergyBalance&& staged) {
    // Uses the same scene call as static physiology, since this result also consists of one state
    // buffer and one convergence buffer, without spectra.
    scene.commit_device_turbid_static_physiology_state(std::move(staged.storage), staged.token,
                                                       staged.buffers[kStagedState],
                                                       staged.buffers[kStagedConvergence]);
    staged.release_to_manager();
}

// Expands the transport per sample on the host, traces, and builds the state from host vectors. It
// uses neither the staged buffers nor the device reduction.
OwnedTurbidState execute_turbid_radiation_field(Simulator& simulator, SceneManager& scene,
                                                const TurbidDomainStorage::Resident& resident,
                                                const backend::OwnedTurbidRadiationRequest& request) {
    require_turbid_process_scene(scene, "OptiX Turbid radiation");
    const backend::TurbidRadiationTransportInput in =
        backend::prepare_turbid_radiation_transport(resident, request, scene.num_optical_turbid_media());
    backend::require_native_index(resident.sample_pool.samples.size(), "Turbid radiation sample");
    backend::require_native_index(request.band_count, "Turbid radiation band");
    const std::vector<int32_t> offsets = signed_offsets(in.active_medium_offsets);
    Simulator::TurbidLeafRRTParams p;
    p.positions = in.positions.data();
    p.normals = in.normals.data();
    p.medium_ids = in.medium_ids.data();
    p.instance_ids = in.instance_ids.data();
    p.active_medium_offsets = offsets.data();
    p.active_medium_ids = in.active_medium_ids.data();
    p.active_instance_ids = in.active_instance_ids.data();
    p.n_active = static_cast<int32_t>(in.active_medium_ids.size());
    p.n_samples = static_cast<int32_t>(resident.sample_pool.samples.size());
    set_radiation_light(p, request, in);
    std::vector<float> top, bottom, direct_top, direct_bottom, sunlit;
    simulator.run_turbid_leaf_rrt(scene, p, top, bottom, direct_top, direct_bottom, sunlit);
    // The view only points into the five result vectors, which therefore have to stay alive and
    // unchanged until the state has been assembled.
    backend::TurbidLeafRRTNativeResultView result;
    result.total_top = top.data();
    result.total_bottom = bottom.data();
    result.direct_top = direct_top.data();
    result.direct_bottom = direct_bottom.data();
    result.sunlit_probability = sunlit.data();
    result.sample_count = resident.sample_pool.samples.size();
    result.band_count = request.band_count;
    // A local copy lets the usual upsert assign the token without touching the scene. Moving the
    // entry out at the end is fine because the copy is discarded on return.
    backend::TurbidStateStorage states = scene.turbid_states;
    const turbid::TurbidStateToken token =
        states.upsert_host_state(resident, backend::assemble_turbid_radiation_state(resident, request, result));
    return std::move(states.states.at(token.state_id));
}

void execute_turbid_energy_balance(Simulator&, SceneManager&, const TurbidDomainStorage::Resident&,
                                   const backend::OwnedTurbidEnergyBalanceRequest&, const OwnedTurbidState&) {
    // Throws on every call, whatever the arguments, so a caller that picks this route gets an
    // explicit error instead of a missing result.
    throw std::runtime_error(
        "OptiX Turbid energy balance requires the full-resident stage/commit driver. No host fallback was "
        "performed.");
}

}  // namespace qaro::optix
