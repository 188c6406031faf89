// The leaf physiology, photosynthesis, energy-balance and SIF processes of the
// CPU scene. The element models are the backend-neutral ones; the coupled
// processes run their longwave (and shortwave) exchange through the CPU
// energy-balance transport.
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/physiology/coupled_processes.hpp"
#include "core/physiology/element_processes.hpp"
#include "core/physiology/thermal_state_guard.hpp"
#include "embree/embree_scene_manager.hpp"
#include "embree/energy_balance_transport.hpp"

namespace qaro::embree {
namespace {

using backend::NativeBackend;
using backend::NativeWorkflow;

// Both the longwave and the shortwave exchange pass this limit, so changing it shifts the results
// of the two together.
constexpr int kCouplingTransportDepth = 8;

// Takes over the two vectors instead of copying them, so the transport result must not be read
// afterwards.
physiology::IncidentRadiation incident_of(EnergyBalanceRadiationResult&& r) {
    return {std::move(r.top), std::move(r.bottom)};
}

// Two-sided longwave exchange between the scene's primitives at their stored temperatures.
physiology::LongwaveExchange longwave_exchange(EmbreeSceneManager& scene, int n_samples, float sky_lw_radiance) {
    physiology::LongwaveExchange exchange;
    // The temperatures go into the scene itself, which the transport below reads; a new set must
    // be stored before the transport runs. Both callables hold the scene by reference and must not
    // outlive it.
    exchange.set_temperatures = [&scene](const std::vector<float>& t) { scene.set_primitive_temperatures(t); };
    exchange.transport = [&scene, n_samples, sky_lw_radiance] {
        // Sun and sky pointers are null here, so the sky enters through sky_lw_radiance alone. The
        // direction (0, 0, 1) fills the place where the shortwave call passes the sun's.
        return incident_of(render_energy_balance(scene, n_samples, kCouplingTransportDepth, 1, nullptr, nullptr,
                                                 sky_lw_radiance, 0.0f, 0.0f, 1.0f, true, nullptr, nullptr, nullptr,
                                                 nullptr, 0));
    };
    return exchange;
}

using PrimitiveThermalStateGuard = physiology::PrimitiveThermalStateGuard<EmbreeSceneManager>;

// Replaces any identity the process has set with the one of this backend. The result comes by
// value, so callers move a named result in to spare the copy of its arrays.
template <typename Result>
Result with_identity(Result r, NativeWorkflow workflow, const char* executor) {
    r.identity = backend::make_identity(NativeBackend::embree, workflow, executor);
    return r;
}

// The request only views the caller's memory, while the scene's setter is given a vector. An empty
// span gives an empty vector.
std::vector<float> copy_of(const backend::FloatSpan& span) { return {span.data, span.data + span.size}; }

}  // namespace

// Works on the request alone and reads nothing of the scene, so it needs no built geometry.
backend::PhysiologyResult EmbreeSceneManager::solve_physiology(const backend::PhysiologyRequestView& request) {
    return with_identity(physiology::solve_physiology_elements(request), NativeWorkflow::physiology_solver,
                         "embree.cpu.physiology_solver");
}

backend::PhotosynthesisProcessResult EmbreeSceneManager::execute_photosynthesis_process_static(
    const backend::PhotosynthesisProcessRequestView& request) {
    return with_identity(physiology::run_static_photosynthesis(request),
                         NativeWorkflow::photosynthesis_process_static, "embree.cpu.photosynthesis_process_static");
}

backend::DynamicPhotosynthesisProcessResult EmbreeSceneManager::execute_photosynthesis_process_dynamic(
    const backend::DynamicPhotosynthesisProcessRequestView& request) {
    // All checks come before the first write, so a refused request leaves the scene as it was.
    backend::validate_dynamic_photosynthesis_process_request(request);
    const uint32_t n = n_primitives();
    // Must precede the comparison below, where the cast would turn a count of -1 into 4294967295
    // and the error would speak of a mismatch instead.
    if (request.n_elements < 1) throw std::invalid_argument("dynamic photosynthesis n_elements must be positive");
    if (n != static_cast<uint32_t>(request.n_elements))
        throw std::invalid_argument("dynamic photosynthesis element count must match the scene");
    // Constructed before the emissivities and temperatures are written, so that the guard meets
    // the scene in the state the caller left it.
    PrimitiveThermalStateGuard guard(*this);
    set_primitive_emissivities(copy_of(request.emissivity));
    // The solver drives the exchange: it hands over temperatures and asks for the incident
    // radiation they cause, both through the scene this method belongs to. The exchange is a
    // temporary that lives until the call returns.
    backend::DynamicPhotosynthesisProcessResult r = physiology::run_dynamic_photosynthesis(
        request, longwave_exchange(*this, request.n_samples, request.sky_lw_radiance));
    // Reached only when the solver returned normally; an exception from it or from the transport
    // leaves the guard uncommitted.
    guard.commit();
    return with_identity(std::move(r), NativeWorkflow::photosynthesis_process_dynamic,
                         "embree.cpu.photosynthesis_process_dynamic");
}

backend::EnergyBalanceProcessResult EmbreeSceneManager::execute_energy_balance_process(
    const backend::EnergyBalanceProcessRequestView& request) {
    backend::validate_energy_balance_process_request(request);
    if (request.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
    if (n_primitives() != static_cast<uint32_t>(request.n_elements))
        throw std::invalid_argument("energy balance element count must match the scene");
    // As in the dynamic photosynthesis process, the guard has to stand before the emissivity
    // write, and it covers both the shortwave and the longwave runs.
    PrimitiveThermalStateGuard guard(*this);
    set_primitive_emissivities(copy_of(request.emissivity));
    const auto shortwave = [this, &request] {
        // Local copies give the transport addresses to read from; they last until it returns. The
        // request is captured by reference, which holds because the callable is used only within
        // this method's call.
        const float sun = request.sw_direct, sky = request.sw_diffuse_radiance;
        return incident_of(render_energy_balance(*this, request.n_samples, kCouplingTransportDepth, 0, &sun, &sky,
                                                 0.0f, request.sun_dir_x, request.sun_dir_y, request.sun_dir_z, true,
                                                 request.sw_albedo.data, nullptr, nullptr, nullptr, 0));
    };
    // Shortwave goes in as a callable rather than a finished result, so the process decides when
    // it is traced.
    backend::EnergyBalanceProcessResult r = physiology::run_energy_balance_process(
        request, longwave_exchange(*this, request.n_samples, request.sky_lw_radiance), shortwave);
    guard.commit();
    return with_identity(std::move(r), NativeWorkflow::energy_balance_process, "embree.cpu.energy_balance_process");
}

// Like the source assembly below, this uses the request alone: no radiation is traced and no scene
// state changes, so no guard is needed.
backend::SifProcessResult EmbreeSceneManager::finalize_sif_process(const backend::SifProcessRequestView& request) {
    return with_identity(physiology::finalize_sif_elements(request), NativeWorkflow::sif_process_finalization,
                         "embree.cpu.sif_process_finalization");
}

backend::SifSourceAssemblyResult EmbreeSceneManager::assemble_sif_source(
    const backend::SifSourceAssemblyRequestView& request) {
    return with_identity(physiology::assemble_sif_source_fields(request), NativeWorkflow::sif_source_assembly,
                         "embree.cpu.sif_source_assembly");
}

}  // namespace qaro::embree
