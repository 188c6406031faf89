// The OptiX coupled Turbid energy balance: the leaves' temperatures and the
// scene's longwave field are coupled on the device by alternating a longwave
// leaf-RRT run with the four energy-balance kernels until every active sample
// converged or the iteration budget is spent; a final pass solves once more
// with the field of the final temperatures. Per iteration only the status
// (the largest change and the all-converged word) comes back to the host.
#include <cmath>
#include <stdexcept>

#include "core/checks.hpp"
#include "optix/simulator.hpp"
#include "optix/turbid_energy_balance_tables.hpp"
#include "optix/turbid_launchers.hpp"
#include "optix/turbid_process_staging.hpp"
#include "optix/turbid_scratch.hpp"

namespace qaro::optix {

using backend::TurbidDomainStorage;
using backend::TurbidStateField;

namespace {

// One state plane is a run of 4-byte floats, one per sample, and the planes lie one after another.
// Plane p of n samples therefore starts 4 * n * p bytes into the buffer, which is how the
// addresses below are formed.
constexpr uint64_t kStateBytesPerSample = 4 * backend::kTurbidStatePlaneCount;

// The eight work buffers of one call, freed when it ends.
struct EnergyBalanceWork {
    // Owns the device memory behind the eight handles, which are plain addresses and must not be
    // used once this struct is gone.
    TurbidScratch scratch;
    DevicePtr sunlit = 0, shaded = 0, longwave = 0, change = 0, instance_source = 0, instance_emissivity = 0,
              rrt_top = 0, rrt_bottom = 0;

    EnergyBalanceWork(const DeviceApi& api, size_t samples, size_t instances)
        : scratch(api, "OptiX resident Turbid radiation: ") {
        // The two temperature arrays carry the current estimate from one pass to the next.
        // seed_work must fill them before the first pass, because a pass begins by reading them.
        sunlit = scratch.alloc(4 * samples, "EB T sunlit");
        shaded = scratch.alloc(4 * samples, "EB T shaded");
        longwave = scratch.alloc(4 * samples, "EB longwave");
        change = scratch.alloc(4 * samples, "EB sample change");
        // These two arrays are indexed by scene instance, not by sample, so their length follows
        // the emissivity table, which has one entry per instance in the scene.
        instance_source = scratch.alloc(4 * instances, "EB instance source");
        instance_emissivity = scratch.alloc(4 * instances, "EB instance emissivity");
        rrt_top = scratch.alloc(4 * samples, "EB RRT top");
        rrt_bottom = scratch.alloc(4 * samples, "EB RRT bottom");
    }
};

// One coupling pass: sources, longwave transport, absorbed longwave, solve.
class CoupledPass {
public:
    // Apart from the device handle, the pass keeps references, so the request, views, tables, work
    // buffers and staged result must all outlive it. Nothing is computed here, and one object
    // serves every iteration.
    CoupledPass(Simulator& simulator, SceneManager& scene, const backend::OwnedTurbidEnergyBalanceRequest& request, const TurbidDomainDeviceView& view,
                const TurbidStateDeviceView& source, const TurbidEnergyBalanceOwnerTables& tables,
                EnergyBalanceWork& work, const StagedTurbidEnergyBalance& staged)
        : simulator_(simulator), scene_(scene), r_(request), view_(view), source_(source),
          tables_(tables), work_(work), staged_(staged), device_(scene.turbid_device()) {}

    // The order is fixed, since each step reads what the one before it wrote: temperatures give
    // instance sources, sources give the longwave field, the field gives absorbed longwave, and
    // that drives the new temperatures.
    void run() {
        const size_t n = view_.sample_count;
        // The temperatures come from the work buffers but the leaf areas come from the source
        // state. The staged state could not supply them in the first pass, because it has only
        // been cleared by then. With 1000 samples each plane step in the address is 4000 bytes.
        backend::reduce_energy_source_optix(device_, work_.sunlit, work_.shaded, source_.state, view_.owner_offsets,
                                            source_.state + 4 * n * backend::kTurbidLeafAreaPlane, r_.owners,
                                            view_.sample_count, view_.owner_count,
                                            tables_.source_instance_ids.data(), work_.instance_source);
        // The run reads the instance sources written just above, so the field belongs to the
        // temperatures held at the start of this pass. The pointer to the sky radiance stands for
        // a one-element array, as the thermal run has a single band.
        const Simulator::TurbidLeafRRTDeviceResult rrt = simulator_.run_turbid_leaf_rrt_device(
            scene_, thermal_leaf_run(view_, tables_, r_.rays_per_sample, r_.max_depth, &r_.sky_lw_radiance,
                                     work_.instance_source, work_.instance_emissivity));
        // The run hands back its own device addresses. Copying the results gives the combine step
        // buffers that belong to this call; 4 * n bytes suffice because one band means one float
        // per sample and side.
        check_resident_radiation(device_.api, device_.api.copy_on_device(work_.rrt_top, rrt.top, 4 * n),
                                 "EB RRT top copy");
        check_resident_radiation(device_.api, device_.api.copy_on_device(work_.rrt_bottom, rrt.bottom, 4 * n),
                                 "EB RRT bottom copy");
        backend::combine_turbid_longwave_optix(device_, work_.rrt_top, work_.rrt_bottom, view_.owner_offsets,
                                               r_.owners, view_.sample_count, view_.owner_count, work_.longwave);
        backend::solve_energy_balance_samples_optix(device_, solve_request(), r_.owners);
    }

private:
    // Gathers the addresses and settings for the solver. The request is the same for each pass;
    // what changes between passes is the content of the longwave and temperature buffers it points
    // to.
    backend::DeviceEnergyBalanceRequest solve_request() const {
        backend::DeviceEnergyBalanceRequest q;
        q.sample_count = view_.sample_count;
        q.owner_count = view_.owner_count;
        q.source_state = source_.state;
        q.owner_offsets = view_.owner_offsets;
        q.longwave = work_.longwave;
        q.air_temperature = r_.air_temperature;
        q.vapor_pressure = r_.vapor_pressure;
        // A negative count is raised to 0 before the cast. Without that, -1 would turn into
        // 4294967295 Newton steps.
        q.newton_max_iterations = static_cast<uint32_t>(std::max(r_.newton_max_iterations, 0));
        q.newton_tolerance = r_.newton_tolerance;
        q.damping = r_.damping;
        q.convergence_tolerance = r_.convergence_tolerance;
        // The solver gets the same two arrays that the source reduction reads, which is what
        // couples one pass to the next.
        q.sunlit_temperatures = work_.sunlit;
        q.shaded_temperatures = work_.shaded;
        // Results go to the staged buffers while the source state stays an input, so a call that
        // throws midway has not replaced the state it started from.
        q.output_state = staged_.buffers[kStagedState];
        q.output_convergence = staged_.buffers[kStagedConvergence];
        // The per-sample change is what the status reduction in the coupling loop condenses into
        // one number.
        q.sample_change = work_.change;
        return q;
    }

    Simulator& simulator_;
    SceneManager& scene_;
    const backend::OwnedTurbidEnergyBalanceRequest& r_;
    const TurbidDomainDeviceView& view_;
    const TurbidStateDeviceView& source_;
    const TurbidEnergyBalanceOwnerTables& tables_;
    EnergyBalanceWork& work_;
    const StagedTurbidEnergyBalance& staged_;
    const TurbidDevice device_;
};

// Every instance starts at the air temperature's grey-body radiance.
void seed_work(const DeviceApi& api, EnergyBalanceWork& work, const TurbidStateDeviceView& source, size_t samples,
               const TurbidEnergyBalanceOwnerTables& tables, float air_temperature) {
    const size_t instances = tables.instance_emissivity.size();
    // Gives the device address of the temperature plane for sunlit leaves (0) or shaded leaves (1)
    // in the source state.
    const auto plane = [&](uint32_t shaded) {
        return source.state + 4 * samples * backend::turbid_state_plane(shaded, backend::kTurbidEnergyTemperature);
    };
    // Leaves start from the temperatures of the source state, not from the air temperature, so a
    // source near the solution needs fewer passes.
    check_resident_radiation(api, api.copy_on_device(work.sunlit, plane(0), 4 * samples), "EB temperature-sunlit seed");
    check_resident_radiation(api, api.copy_on_device(work.shaded, plane(1), 4 * samples), "EB temperature-shaded seed");
    // A scene without instances has empty host tables, so there is nothing to upload and the
    // temperature seeds above are all that is needed.
    if (instances == 0) return;
    check_resident_radiation(api, api.copy_to_device(work.instance_emissivity, tables.instance_emissivity.data(), 4 * instances),
                             "EB instance emissivity upload");
    // The source reduction runs before the first transport, so this seed matters mainly for
    // instances that no owner's source is written to.
    const std::vector<float> seed(instances, backend::turbid_air_longwave_radiance(air_temperature));
    check_resident_radiation(api, api.copy_to_device(work.instance_source, seed.data(), 4 * instances),
                             "EB instance source seed");
}

}  // namespace

// Solves into newly allocated buffers and returns them with their token and group aggregates.
// Running out of iterations is not an error here: the result is returned as it stands, and the
// staged convergence buffer holds the state of each sample.
StagedTurbidEnergyBalance stage_turbid_coupled_process(Simulator& simulator, SceneManager& scene,
                                                       const TurbidDomainStorage::Resident& resident,
                                                       const backend::OwnedTurbidEnergyBalanceRequest& request,
                                                       const turbid::TurbidStateToken& source_token) {
    // The checks on the request, scene and counts come before any device allocation, so a rejected
    // call has touched no device memory.
    backend::validate_turbid_energy_balance_request(request, resident.descriptor());
    require_turbid_process_scene(scene, "OptiX Turbid energy balance");
    const size_t n = resident.sample_pool.samples.size(), m = resident.sample_pool.owners.size();
    // The leaf run later casts both counts to int32_t, so they are checked before anything relies
    // on them.
    backend::require_native_index(n, "Turbid energy-balance sample");
    backend::require_native_index(m, "Turbid energy-balance owner");
    const TurbidDomainDeviceView view = scene.turbid_domain_device_view(resident.domain_id);
    // A state of another domain would feed its planes to this domain's samples.
    if (source_token.domain_id != resident.domain_id) turbid::throw_stale_turbid_state_token();
    const TurbidStateDeviceView source = scene.turbid_state_device_view(source_token);
    if (source.state == 0 || source.convergence == 0)
        throw std::runtime_error(
            "OptiX Turbid energy balance requires resident source device buffers. No fallback was performed.");
    // The tables depend on owners, overlaps and optics but not on temperature, so they are built
    // once on the host and reused by every pass.
    const TurbidEnergyBalanceOwnerTables tables = energy_balance_owner_tables(
        resident, request, scene.num_optical_turbid_media(), static_cast<uint64_t>(scene.num_instances()));

    const DeviceApi& api = scene.context().api();
    StagedTurbidEnergyBalance staged(&api);
    staged.storage = scene.turbid_states;
    staged.token = staged.storage.build_device_energy_balance(resident, request.workflow_revision, source_token);
    // The product is checked because a wrapped size would allocate too little for the planes the
    // kernels address.
    const size_t state_bytes = checked_size_product(n, kStateBytesPerSample, "OptiX energy-balance state");
    check_resident_radiation(api, api.malloc(&staged.buffers[kStagedState], state_bytes), "energy-balance state alloc");
    check_resident_radiation(api, api.malloc(&staged.buffers[kStagedConvergence], 4 * n),
                             "energy-balance convergence alloc");
    const TurbidDevice device = scene.turbid_device();
    // Clearing the state makes any value the solver does not write read as zero instead of
    // leftover memory.
    check_resident_radiation(api, device.kernels.zero_fill(staged.buffers[kStagedState], state_bytes),
                             "energy-balance state clear");
    // Declared before the pass, which refers to it, and so destroyed after it.
    EnergyBalanceWork work(api, n, tables.instance_emissivity.size());
    seed_work(api, work, source, n, tables, request.air_temperature);

    CoupledPass pass(simulator, scene, request, view, source, tables, work, staged);
    // A budget of 0 skips the loop and leaves just the final pass. Otherwise a budget of 50 means
    // at most 51 passes, and convergence in the third iteration means 4.
    for (uint64_t iterations = 0; iterations < request.max_iterations;) {
        pass.run();
        float largest = 0.0f;
        bool all = false;
        backend::reduce_energy_status_optix(device, work.change, staged.buffers[kStagedConvergence], request.owners,
                                            view.owner_offsets, view.sample_count, view.owner_count, largest, all);
        ++iterations;
        // Both tests must hold: the samples must be flagged converged and the largest change must
        // be within tolerance. If the largest change were NaN the comparison would be false, and
        // the loop would go on until the budget ends.
        if (all && largest <= request.convergence_tolerance) break;
    }
    // Inside the loop each solve uses a field made from the temperatures before it, so the stored
    // fluxes lag by one step. This pass rebuilds the field from the last temperatures and
    // overwrites the staged state and convergence; its change is not tested again.
    pass.run();  // the final pass, with the field of the final temperatures

    // Must follow the final pass, since it reads the staged state and convergence which that pass
    // rewrites.
    staged.groups = backend::aggregate_turbid_state_optix(
        device, staged.buffers[kStagedState], staged.buffers[kStagedConvergence], view.owner_offsets,
        view.sample_count, view.owner_count,
        {TurbidStateField::temperature, TurbidStateField::absorbed_lw_top, TurbidStateField::sensible_heat,
         TurbidStateField::latent_heat, TurbidStateField::emitted_longwave});
    name_staged_groups(staged.groups, resident);
    return staged;
}

}  // namespace qaro::optix
