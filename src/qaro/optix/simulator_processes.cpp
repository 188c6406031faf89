// The Simulator's element processes: the CUDA kernels of the element solves,
// and the two coupled processes, whose loop is the one every backend runs, with
// the OptiX longwave transport and the device element solve plugged in.
#include <stdexcept>

#include "core/physiology/coupled_processes.hpp"
#include "optix/simulator.hpp"

namespace qaro {

using namespace optix;

namespace {

// The returned vector owns its floats, so the scene setter gets storage independent of the
// request; an empty span gives an empty vector.
std::vector<float> copy_of(const backend::FloatSpan& span) { return {span.data, span.data + span.size}; }

// Writes the temperatures into the scene and runs the longwave transport.
physiology::LongwaveExchange longwave_exchange(Simulator& simulator, SceneManager& scene, int32_t n_samples,
                                               float sky_lw_radiance) {
    physiology::LongwaveExchange exchange;
    // Both closures hold the scene, and the second also the simulator, by reference: the exchange
    // must not outlive the call that made it. The sample count and sky radiance are copied.
    exchange.set_temperatures = [&scene](const std::vector<float>& t) { scene.set_primitive_temperatures(t); };
    exchange.transport = [&simulator, &scene, n_samples, sky_lw_radiance] {
        Simulator::EnergyBalanceParams p;
        // Band type 1 marks the longwave run; the shortwave closure below passes 0. The sun and
        // albedo fields keep their defaults here.
        p.band_type = 1;
        p.n_samples = n_samples;
        p.sky_lw_radiance = sky_lw_radiance;
        // Without this the bottom vector of the returned radiation would stay empty.
        p.two_sided = true;
        return simulator.run_energy_balance(scene, p);
    };
    return exchange;
}

}  // namespace

// This and the next three methods take no scene: each hands the request, with the simulator's
// process device, to a device function and returns its result as is.
backend::PhysiologyResult Simulator::solve_physiology(const backend::PhysiologyRequestView& request) {
    return solve_physiology_on_device(process_device(), request);
}

backend::PhotosynthesisProcessResult Simulator::execute_photosynthesis_process_static(
    const backend::PhotosynthesisProcessRequestView& request) {
    return static_photosynthesis_on_device(process_device(), request);
}

backend::SifProcessResult Simulator::finalize_sif_process(const backend::SifProcessRequestView& request) {
    return finalize_sif_on_device(process_device(), request);
}

backend::SifSourceAssemblyResult Simulator::assemble_sif_source(const backend::SifSourceAssemblyRequestView& request) {
    return assemble_sif_source_on_device(process_device(), request);
}

backend::EnergyBalanceProcessResult Simulator::execute_energy_balance_process(
    SceneManager& scene, const backend::EnergyBalanceProcessRequestView& request) {
    // Emissivities go to the scene once; after that the shared loop drives the run through three
    // callables: longwave exchange, shortwave transport and element solve. All three borrow locals
    // of this call.
    backend::validate_energy_balance_process_request(request);
    if (request.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
    // The cast relies on the check above: a count of -1 would wrap to 4294967295 before the
    // comparison.
    if (scene.n_primitives() != static_cast<uint32_t>(request.n_elements))
        throw std::invalid_argument("energy balance element count must match the scene");
    scene.set_primitive_emissivities(copy_of(request.emissivity));
    // Built once ahead of the loop, so repeated solves share one workspace. The solve lambda
    // refers to it, so it has to live until the loop returns.
    FixedEnergyDeviceWorkspace workspace(process_device(), request);
    const auto shortwave = [this, &scene, &request] {
        EnergyBalanceParams p;
        p.band_type = 0;
        p.n_samples = request.n_samples;
        p.sun_irradiance = request.sw_direct;
        p.sky_diffuse_radiance = request.sw_diffuse_radiance;
        p.sun_dir_x = request.sun_dir_x;
        p.sun_dir_y = request.sun_dir_y;
        p.sun_dir_z = request.sun_dir_z;
        p.two_sided = true;
        // The albedo pointer is borrowed from the request, not copied; the transport checks its
        // count against the scene and uploads the values on each call.
        p.sw_albedos = request.sw_albedo.data;
        p.sw_albedos_count = request.sw_albedo.size;
        return run_energy_balance(scene, p);
    };
    backend::EnergyBalanceProcessResult r = physiology::run_energy_balance_process(
        request, longwave_exchange(*this, scene, request.n_samples, request.sky_lw_radiance), shortwave,
        [&workspace](const std::vector<float>& t, const std::vector<float>& sw, const std::vector<float>& lw,
                     bool solve) { return workspace.solve(t, sw, lw, solve); });
    // Set after the loop returns, so the result names this backend and replaces any identity
    // already there.
    r.identity = backend::make_identity(backend::NativeBackend::optix, backend::NativeWorkflow::energy_balance_process,
                                        "optix.cuda.energy_balance_process");
    return r;
}

backend::DynamicPhotosynthesisProcessResult Simulator::execute_photosynthesis_process_dynamic(
    SceneManager& scene, const backend::DynamicPhotosynthesisProcessRequestView& request) {
    // Follows the same pattern as the energy balance process, but passes no shortwave transport:
    // the loop gets the longwave exchange and one element solve that works on a request view.
    backend::validate_dynamic_photosynthesis_process_request(request);
    if (request.n_elements < 1) throw std::invalid_argument("dynamic photosynthesis n_elements must be positive");
    if (scene.n_primitives() != static_cast<uint32_t>(request.n_elements))
        throw std::invalid_argument("dynamic photosynthesis element count must match the scene");
    scene.set_primitive_emissivities(copy_of(request.emissivity));
    const size_t n = static_cast<size_t>(request.n_elements);
    // One workspace, sized by the element count, serves all the solves of this run and must
    // outlive the lambda that refers to it.
    PhysiologyDeviceWorkspace workspace(process_device(), n, n);
    backend::DynamicPhotosynthesisProcessResult r = physiology::run_dynamic_photosynthesis(
        request, longwave_exchange(*this, scene, request.n_samples, request.sky_lw_radiance),
        [&workspace](const backend::PhysiologyRequestView& v) { return workspace.execute(v); });
    r.identity =
        backend::make_identity(backend::NativeBackend::optix, backend::NativeWorkflow::photosynthesis_process_dynamic,
                               "optix.cuda.photosynthesis_process_dynamic");
    return r;
}

}  // namespace qaro
