// The Vulkan energy-balance and dynamic photosynthesis processes: the shared
// radiative-temperature coupling of core/physiology with the Vulkan longwave
// transport and element solves on the device. A failure puts the scene's
// per-primitive emissivities and temperatures back as they were.
#include <stdexcept>

#include "core/physiology/coupled_processes.hpp"
#include "core/physiology/thermal_state_guard.hpp"
#include "vulkan/element_runs.hpp"
#include "vulkan/physiology_workspace.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::vulkan {
namespace {

using physiology::IncidentRadiation;
using ThermalStateGuard = physiology::PrimitiveThermalStateGuard<VulkanSceneManager>;

// Passed to the dispatch as raw bytes, so field order and size are part of the contract with the
// shader. The solver sends 0 for newton_max_iterations when the caller asks for no solve.
struct SurfacePush {
    uint32_t n;
    uint32_t newton_max_iterations;
    float newton_tolerance;
    float air_temperature;
    float vapor_pressure;
};
static_assert(sizeof(SurfacePush) == 20, "energy-balance process push block is 20 bytes");

// Pointers don't convert to float, so the braces select the iterator-range constructor and copy
// span.size values.
std::vector<float> copy_of(const backend::FloatSpan& span) { return {span.data, span.data + span.size}; }

// Takes the pair by value and moves both vectors on, so a temporary result passes through without
// copying its elements.
IncidentRadiation incident(std::pair<std::vector<float>, std::vector<float>> faces) {
    return {std::move(faces.first), std::move(faces.second)};
}

// Two-sided longwave exchange between the scene's primitives at their stored temperatures.
physiology::LongwaveExchange longwave_exchange(VulkanSceneManager& scene, int n_samples, float sky_lw_radiance) {
    physiology::LongwaveExchange exchange;
    // The scene is captured by reference, so the exchange must not outlive it. The sample count
    // and sky radiance are captured by value because these parameters are gone once the function
    // returns.
    exchange.set_temperatures = [&scene](const std::vector<float>& t) { scene.set_primitive_temperatures(t); };
    exchange.transport = [&scene, n_samples, sky_lw_radiance] {
        // The solar inputs are zero and only the sky longwave radiance is set, the reverse of the
        // shortwave run in execute_energy_balance_process. That run also passes albedos where this
        // one passes an empty list.
        return incident(scene.run_energy_balance_gpu(1, n_samples, 0.0f, 0.0f, sky_lw_radiance, 0.0f, 0.0f, 1.0f,
                                                     true, {}));
    };
    return exchange;
}

// The fifteen buffers and the set of one energy-balance process call; the
// absorbed shortwave reaches the device once.
class SurfaceElementSolver {
public:
    // Keeps references to the context, pipeline and request, so all three must outlive the solver.
    // Inputs that stay fixed over the process are uploaded here; temperature and radiation follow
    // with each call.
    SurfaceElementSolver(VulkanContext& context, const PipelineGroup& pipeline,
                         const backend::EnergyBalanceProcessRequestView& r)
        : context_(context), pipeline_(pipeline), request_(r), n_(static_cast<uint64_t>(r.n_elements)) {
        // Slot 0 holds the active flags, 1 the temperature, 2 and 3 the absorbed shortwave and
        // longwave, 4 to 8 the fixed inputs, 9 to 13 the float results and 14 the convergence
        // flags.
        buffers_ = make_element_buffers(context, std::vector<uint64_t>(15, n_));
        std::vector<uint32_t> active(n_);
        // Any nonzero flag becomes exactly 1 and is widened to the 32-bit element the buffer
        // holds.
        for (uint64_t i = 0; i < n_; ++i) active[i] = r.active[i] != 0 ? 1u : 0u;
        upload_values(buffers_[0], active);
        // The order here fixes the slots: emissivity goes to 4, sidedness to 5, and so on up to
        // ground heat in 8.
        const backend::FloatSpan inputs[] = {r.emissivity, r.sidedness, r.sensible_derivative, r.latent_coefficient,
                                             r.ground_heat};
        for (size_t k = 0; k < 5; ++k) upload_values(buffers_[4 + k], inputs[k].data, n_);
        for (size_t k = 9; k < 15; ++k) zero_buffer(buffers_[k]);
        descriptors_ = std::make_unique<SingleSetPool>(context.device, pipeline_descriptions::energy_balance_process,
                                                       pipeline.set_layout);
        // The set is written once. Later calls change only the contents of the buffers, never the
        // buffers themselves, so it stays valid.
        write_descriptor_set(context.device, descriptors_->set, VK_NULL_HANDLE, buffer_pointers(buffers_));
    }

    // Uploads the current state, runs one dispatch over the n_ elements and reads the results
    // back. The buffers are shared between calls, so calls must not overlap.
    backend::EnergyBalanceElementResult operator()(const std::vector<float>& temperature,
                                                   const std::vector<float>& absorbed_shortwave,
                                                   const std::vector<float>& absorbed_longwave, bool solve) {
        if (request_.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
        upload_values(buffers_[1], temperature.data(), n_);
        // Only the first call's shortwave is used; the argument is ignored afterwards. A different
        // shortwave field needs a new solver.
        if (!shortwave_uploaded_) {
            upload_values(buffers_[2], absorbed_shortwave.data(), n_);
            shortwave_uploaded_ = true;
        }
        upload_values(buffers_[3], absorbed_longwave.data(), n_);
        // Clearing the results keeps values of the previous call from being read back for elements
        // the shader doesn't write.
        for (size_t k = 9; k < 15; ++k) zero_buffer(buffers_[k]);
        const SurfacePush push{static_cast<uint32_t>(n_),
                               solve ? static_cast<uint32_t>(request_.newton_max_iterations) : 0u,
                               request_.newton_tolerance, request_.air_temperature, request_.vapor_pressure};
        submit_element_dispatch(context_, pipeline_, descriptors_->set, &push, sizeof(push), n_);
        backend::EnergyBalanceElementResult out;
        out.temperature = download_values<float>(buffers_[9], n_);
        // A solving call returns just temperature and convergence and leaves the four flux vectors
        // empty, which saves their downloads. Callers that need fluxes must call with solve false.
        if (!solve) {
            out.net_radiation = download_values<float>(buffers_[10], n_);
            out.sensible_heat = download_values<float>(buffers_[11], n_);
            out.latent_heat = download_values<float>(buffers_[12], n_);
            out.emitted_longwave = download_values<float>(buffers_[13], n_);
        }
        out.converged = download_flags(buffers_[14], n_);
        return out;
    }

private:
    VulkanContext& context_;
    const PipelineGroup& pipeline_;
    const backend::EnergyBalanceProcessRequestView& request_;
    uint64_t n_;
    std::vector<Buffer> buffers_;
    std::unique_ptr<SingleSetPool> descriptors_;
    bool shortwave_uploaded_ = false;
};

}  // namespace

// Checks the request, puts its emissivities into the scene, then hands three callables to the
// shared process: longwave exchange, shortwave transport and the element solver.
backend::EnergyBalanceProcessResult VulkanSceneManager::execute_energy_balance_process(
    const backend::EnergyBalanceProcessRequestView& request) {
    backend::validate_energy_balance_process_request(request);
    if (request.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
    // Request arrays are copied into per-primitive scene state, so element i must be primitive i
    // and the counts must agree.
    if (n_primitives() != request.n_elements)
        throw std::invalid_argument("energy balance element count must match the scene");
    // The guard has to exist before the first emissivity write, otherwise it could not know the
    // values to put back.
    ThermalStateGuard guard(*this);
    set_primitive_emissivities(copy_of(request.emissivity));
    // The pipeline is created on first use and kept in the scene manager, so later calls skip this
    // step.
    if (energy_balance_process_pipeline.pipeline == VK_NULL_HANDLE)
        create_pipeline(pipeline_descriptions::energy_balance_process, energy_balance_process_pipeline);
    SurfaceElementSolver solver(context, energy_balance_process_pipeline, request);
    // Handed over as a callable, so the shared process decides when the transport runs. Its
    // longwave term is zero.
    const auto shortwave = [this, &request] {
        return incident(run_energy_balance_gpu(0, request.n_samples, request.sw_direct, request.sw_diffuse_radiance,
                                               0.0f, request.sun_dir_x, request.sun_dir_y, request.sun_dir_z, true,
                                               copy_of(request.sw_albedo)));
    };
    backend::EnergyBalanceProcessResult r = physiology::run_energy_balance_process(
        request, longwave_exchange(*this, request.n_samples, request.sky_lw_radiance), shortwave,
        [&solver](const std::vector<float>& t, const std::vector<float>& sw, const std::vector<float>& lw,
                  bool solve) { return solver(t, sw, lw, solve); });
    // Reached only after the whole process has returned; an exception before this point leaves the
    // guard uncommitted.
    guard.commit();
    r.identity = backend::make_identity(backend::NativeBackend::vulkan, backend::NativeWorkflow::energy_balance_process,
                                        "vulkan.slang.energy_balance_process");
    return r;
}

backend::DynamicPhotosynthesisProcessResult VulkanSceneManager::execute_photosynthesis_process_dynamic(
    const backend::DynamicPhotosynthesisProcessRequestView& request) {
    backend::validate_dynamic_photosynthesis_process_request(request);
    if (request.n_elements <= 0) throw std::invalid_argument("dynamic photosynthesis n_elements must be positive");
    if (n_primitives() != request.n_elements)
        throw std::invalid_argument("dynamic photosynthesis element count must match the scene");
    // As in the energy-balance process, the guard comes before the emissivity write and is
    // committed only after the run.
    ThermalStateGuard guard(*this);
    set_primitive_emissivities(copy_of(request.emissivity));
    if (physiology_pipeline.pipeline == VK_NULL_HANDLE) create_pipeline(pipeline_descriptions::physiology, physiology_pipeline);
    const uint64_t n = static_cast<uint64_t>(request.n_elements);
    // One workspace serves all physiology requests of the run. The lambda below holds it by
    // reference, which works because it lives until this function returns.
    PhysiologyVulkanWorkspace workspace(context, physiology_pipeline, n, n);
    // Unlike the energy balance, this run gets no shortwave callable: the scene supplies just the
    // longwave exchange, and the workspace answers the physiology requests.
    backend::DynamicPhotosynthesisProcessResult r = physiology::run_dynamic_photosynthesis(
        request, longwave_exchange(*this, request.n_samples, request.sky_lw_radiance),
        [&workspace](const backend::PhysiologyRequestView& view) { return workspace.execute(view); });
    guard.commit();
    r.identity = backend::make_identity(backend::NativeBackend::vulkan,
                                        backend::NativeWorkflow::photosynthesis_process_dynamic,
                                        "vulkan.slang.photosynthesis_process_dynamic");
    return r;
}

}  // namespace qaro::vulkan
