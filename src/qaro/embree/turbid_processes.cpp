/*
 * Runs radiation, static physiology and energy balance for a resident domain on the CPU scene,
 * each returning a new state built from const inputs. All three validate the request and demand a
 * built scene with an optical medium before doing any work. Radiation and the energy balance's
 * longwave both go through run_turbid_leaf_rrt_cpu, which borrows the arrays prepared here. The
 * energy balance alternates a longwave pass with a temperature update until the changes are small
 * enough or the iterations run out, then traces once more so that its fluxes belong to the final
 * temperatures.
 */
#include "embree/turbid_processes.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/checks.hpp"
#include "core/physiology/coupling_history.hpp"
#include "embree/turbid_leaf_rrt.hpp"
#include "turbid/turbid_radiation_transport.hpp"
#include "turbid/turbid_static_physiology.hpp"

namespace qaro::embree {

namespace {

using backend::OwnedTurbidEnergyBalanceRequest;
using backend::TurbidDomainStorage;
using backend::TurbidEnergyBalanceBranchFluxes;
using backend::TurbidEnergyBalanceSampleResult;
using backend::TurbidStateField;

void require_optical_scene(const EmbreeSceneManager& scene, const char* process) {
    if (!scene.is_built() || static_cast<int32_t>(scene.num_optical_turbid_media()) <= 0)
        throw std::runtime_error(std::string("Embree ") + process +
                                 " requires a built optical scene. No fallback was performed.");
}

// Offsets as the leaf RRT reads them (validated below 2^31 by the preparation).
std::vector<int> signed_offsets(const std::vector<uint32_t>& offsets) {
    return std::vector<int>(offsets.begin(), offsets.end());
}

// Everything one longwave run over the domain's samples needs; the medium rows
// are the leaves' grey-body optics (reflectance 1 - eps, no transmission).
struct LongwaveTransport {
    std::vector<float> positions, normals;
    std::vector<int> medium_ids, instance_ids, active_offsets;
    std::vector<float> reflectance, transmittance;
    std::vector<float> instance_emissivity, instance_lw_radiance;
};

// Lays the owners' settings out per sample, per medium and per instance. It relies on the pool's
// offsets having an entry for every owner plus a closing one, and on the samples of an owner lying
// next to each other.
LongwaveTransport longwave_transport(const EmbreeSceneManager& scene, const TurbidDomainStorage::Resident& resident,
                                     const OwnedTurbidEnergyBalanceRequest& r) {
    const backend::TurbidSamplingDebugResult& pool = resident.sample_pool;
    const size_t n = pool.samples.size(), media = scene.num_optical_turbid_media(), instances = scene.num_instances();
    LongwaveTransport t;
    t.positions.resize(3 * n);
    t.normals.resize(3 * n);
    t.medium_ids.resize(n);
    t.instance_ids.resize(n);
    t.active_offsets.resize(n + 1);
    // Each sample gets exactly one active entry, its own: for n = 3 the offsets are 0, 1, 2, 3.
    // That is why longwave_pass can pass the sample medium and instance ids again as the active
    // lists.
    for (size_t i = 0; i <= n; ++i) t.active_offsets[i] = static_cast<int>(i);
    t.reflectance.assign(media, 0.0f);
    t.transmittance.assign(media, 0.0f);
    std::vector<bool> set(media, false);
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        const turbid::TurbidEnergyBalanceOwnerParameters& owner = r.owners[o];
        const uint64_t first = pool.owner_offsets[o], last = pool.owner_offsets[o + 1];
        for (uint64_t s = first; s < last; ++s) {
            std::copy(pool.samples[s].position, pool.samples[s].position + 3, &t.positions[3 * s]);
            std::copy(pool.samples[s].normal, pool.samples[s].normal + 3, &t.normals[3 * s]);
            t.medium_ids[s] = owner.transport_medium_id;
            t.instance_ids[s] = owner.transport_instance_id;
        }
        const int32_t m = owner.transport_medium_id;
        // When owners share a medium, the first one that has samples sets its row: emissivities
        // 0.95 and then 0.90 on medium 0 leave a reflectance of 0.05. Owners without samples do
        // not claim a row, and ids outside the scene are skipped.
        if (last > first && m >= 0 && static_cast<size_t>(m) < media && !set[m]) {
            t.reflectance[m] = 1.0f - owner.emissivity;
            set[m] = true;
        }
    }
    // These defaults stay in force for instances that no owner names, such as other surfaces in
    // the scene: emissivity 0.98 and the longwave radiance belonging to the air temperature.
    t.instance_emissivity.assign(instances, 0.98f);
    t.instance_lw_radiance.assign(instances, backend::turbid_air_longwave_radiance(r.air_temperature));
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        const int32_t j = r.owners[o].transport_instance_id;
        // Here a later owner of the same instance replaces an earlier one, and owners without
        // samples count too, unlike in the medium rows above.
        if (j >= 0 && static_cast<size_t>(j) < instances) t.instance_emissivity[j] = r.owners[o].emissivity;
    }
    return t;
}

// Per-sample working values of the coupling loop.
struct SampleTemperatures {
    std::vector<float> sunlit, shaded, p_sun;
    // Index into the request's owners for each sample, so that the loops over samples need no
    // offset search.
    std::vector<uint64_t> owner;
    std::vector<TurbidEnergyBalanceBranchFluxes> shortwave;
    std::vector<TurbidEnergyBalanceSampleResult> results;
};

// Holds the iteration's state. Scene, pool, request and samples are references and must outlive
// the object; results reach the caller through the samples, which are changed in place. Call
// longwave_pass before each update, because update reads the absorbed longwave that the pass
// stores. Transport arrays and climate are built once, and of these only the instance radiances
// change between passes.
class EnergyBalanceLoop {
public:
    EnergyBalanceLoop(EmbreeSceneManager& scene, const TurbidDomainStorage::Resident& resident,
                      const OwnedTurbidEnergyBalanceRequest& r, SampleTemperatures& samples)
        : scene_(scene), pool_(resident.sample_pool), r_(r), s_(samples),
          transport_(longwave_transport(scene, resident, r)), climate_(backend::turbid_leaf_energy_climate(r)) {}

    // Longwave from the current temperatures into every sample's absorbed longwave.
    void longwave_pass() {
        // Has to precede the trace: without it the instances would still radiate at the
        // temperatures of the pass before.
        set_owner_sources();
        TurbidLeafRRTParams p;
        const size_t n = s_.sunlit.size();
        p.positions = transport_.positions.data();
        p.normals = transport_.normals.data();
        p.medium_ids = transport_.medium_ids.data();
        p.instance_ids = transport_.instance_ids.data();
        p.active_medium_offsets = transport_.active_offsets.data();
        p.active_medium_ids = transport_.medium_ids.data();
        p.active_instance_ids = transport_.instance_ids.data();
        p.n_samples = static_cast<int32_t>(n);
        p.n_active_entries = p.n_active_instance_entries = static_cast<int32_t>(n);
        p.n_bands = 1;
        // The request counts are unsigned. Clamping turns 3000000000 into 2147483647, where a bare
        // cast could give a negative count.
        p.rays_per_sample = static_cast<int32_t>(std::min<uint32_t>(r_.rays_per_sample, 2147483647u));
        p.max_depth = static_cast<int32_t>(std::min<uint32_t>(r_.max_depth, 2147483647u));
        // With a single band, the address of one float serves as the whole sky array. The sun
        // irradiance stays null, so there is no sun, and the seed stays 0, so successive passes do
        // not differ by their seed.
        p.sky_diffuse_radiance = &r_.sky_lw_radiance;
        p.medium_reflectance = transport_.reflectance.data();
        // A grey leaf reflects alike on both sides, so both pointers share one array.
        p.medium_back_reflectance = transport_.reflectance.data();
        p.medium_transmittance = transport_.transmittance.data();
        p.thermal_mode = true;
        p.instance_lw_radiance = transport_.instance_lw_radiance.data();
        p.instance_emissivity = transport_.instance_emissivity.data();
        const TurbidLeafRRTResult lw = run_turbid_leaf_rrt_cpu(scene_, p);
        // Both sides absorb: irradiances of 300 and 400 at emissivity 0.95 give 700 * 0.95 = 665.
        // Samples of inactive owners get a value as well.
        for (size_t i = 0; i < n; ++i)
            s_.results[i].absorbed_longwave = (lw.top[i] + lw.bottom[i]) * r_.owners[s_.owner[i]].emissivity;
    }

    // One damped Newton update of every active sample; returns the largest change
    // and whether every active sample converged.
    std::pair<float, bool> update() {
        float largest = 0.0f;
        bool all = true;
        for (size_t i = 0; i < s_.sunlit.size(); ++i) {
            const turbid::TurbidEnergyBalanceOwnerParameters& o = r_.owners[s_.owner[i]];
            TurbidEnergyBalanceSampleResult& out = s_.results[i];
            // Samples of an inactive owner keep their temperatures and count as converged, so they
            // cannot hold up the loop. If no owner is active, the result is a change of 0 and
            // true.
            if (o.active == 0) {
                out.temperature_sunlit = s_.sunlit[i];
                out.temperature_shaded = s_.shaded[i];
                out.converged = 1;
                continue;
            }
            const physiology::TurbidLeafUpdate u = physiology::turbid_leaf_damped_update(
                backend::turbid_leaf_energy_owner(o), climate_, s_.sunlit[i], s_.shaded[i], out.absorbed_longwave,
                s_.shortwave[i].sunlit_shortwave, s_.shortwave[i].shaded_shortwave);
            // Written twice on purpose: the next longwave pass reads the working temperatures,
            // while the final state is assembled from the results.
            s_.sunlit[i] = out.temperature_sunlit = u.sunlit;
            s_.shaded[i] = out.temperature_shaded = u.shaded;
            largest = std::max(largest, u.change);
            backend::turbid_energy_balance_fluxes(r_, o, s_.p_sun[i], s_.shortwave[i], out);
            // The comparison is strict and needs Newton's agreement: at a tolerance of 0.01 a
            // change of 0.009 passes, while 0.01 does not. A NaN change fails it too.
            out.converged = u.newton_converged && r_.convergence_tolerance > u.change ? 1 : 0;
            all = all && out.converged == 1;
        }
        return {largest, all};
    }

    // Fluxes and flags of the final temperatures with the final longwave.
    void final_pass() {
        // The last update moved the temperatures after their longwave was traced, so the stored
        // longwave is one step behind until this pass.
        longwave_pass();
        for (size_t i = 0; i < s_.sunlit.size(); ++i) {
            const turbid::TurbidEnergyBalanceOwnerParameters& o = r_.owners[s_.owner[i]];
            // Inactive samples keep the temperatures and flag that update gave them.
            if (o.active == 0) continue;
            TurbidEnergyBalanceSampleResult& out = s_.results[i];
            const bool newton = physiology::turbid_leaf_newton_converged(
                backend::turbid_leaf_energy_owner(o), climate_, s_.sunlit[i], s_.shaded[i], out.absorbed_longwave,
                s_.shortwave[i].sunlit_shortwave, s_.shortwave[i].shaded_shortwave);
            // This replaces the flag from the loop. It asks only whether the Newton test holds at
            // these temperatures with the new longwave; the change tolerance plays no part, so a
            // sample can end as converged although the loop used up its budget.
            out.converged = newton ? 1 : 0;
            backend::turbid_energy_balance_fluxes(r_, o, s_.p_sun[i], s_.shortwave[i], out);
        }
    }

private:
    // Each owner's instance radiates the leaf-area mean of its samples' emission.
    void set_owner_sources() {
        const size_t instances = transport_.instance_lw_radiance.size();
        for (uint64_t o = 0; o < r_.owner_count; ++o) {
            const turbid::TurbidEnergyBalanceOwnerParameters& owner = r_.owners[o];
            double weight = 0.0, emitted = 0.0;
            for (uint64_t s = pool_.owner_offsets[o]; s < pool_.owner_offsets[o + 1]; ++s) {
                // The sample weight also goes into the emission call, so the quotient below is a
                // weighted mean and not a sum that grows with the sample count.
                weight += pool_.samples[s].weight;
                emitted += physiology::turbid_sample_emission<double>(pool_.samples[s].weight, owner.emissivity,
                                                                      s_.p_sun[s], s_.sunlit[s], s_.shaded[s]);
            }
            // The factor is 1/pi, which turns the emission of a diffuse surface into radiance: a
            // mean of 400 gives about 127.3. An owner without samples has zero weight and radiates
            // 0, which avoids dividing zero by zero.
            const double radiance = weight > 0.0 ? emitted / weight * 0.31830987334251404 : 0.0;
            const int32_t j = owner.transport_instance_id;
            if (j >= 0 && static_cast<size_t>(j) < instances) transport_.instance_lw_radiance[j] = static_cast<float>(radiance);
        }
    }

    EmbreeSceneManager& scene_;
    const backend::TurbidSamplingDebugResult& pool_;
    const OwnedTurbidEnergyBalanceRequest& r_;
    SampleTemperatures& s_;
    LongwaveTransport transport_;
    physiology::TurbidLeafEnergyClimate climate_;
};

// Copies the starting point out of the source state, which stays unchanged while the loop works on
// the copies. The source arrays must hold one value per pool sample, in pool order.
SampleTemperatures initial_samples(const backend::TurbidSamplingDebugResult& pool,
                                   const backend::OwnedTurbidState& source) {
    const size_t n = pool.samples.size();
    SampleTemperatures s;
    s.sunlit = source.sunlit[TurbidStateField::temperature];
    s.shaded = source.shaded[TurbidStateField::temperature];
    s.p_sun = source.p_sun;
    s.owner.resize(n);
    // Offsets 0, 2, 5 give the owners 0, 0, 1, 1, 1. Writing o + 1 < size, not o < size - 1, keeps
    // an empty offset list from wrapping around.
    for (uint64_t o = 0; o + 1 < pool.owner_offsets.size(); ++o) {
        for (uint64_t i = pool.owner_offsets[o]; i < pool.owner_offsets[o + 1]; ++i) s.owner[i] = o;
    }
    s.shortwave.resize(n);
    // Absorbed shortwave is read once and stays fixed through the iterations; only longwave and
    // temperatures feed back on each other.
    for (size_t i = 0; i < n; ++i)
        s.shortwave[i] = {source.sunlit[TurbidStateField::absorbed_sw_direct][i],
                          source.shaded[TurbidStateField::absorbed_sw_direct][i]};
    s.results.resize(n);
    return s;
}

}  // namespace

backend::TurbidStateSoA execute_turbid_radiation_field(EmbreeSceneManager& scene,
                                                       const TurbidDomainStorage::Resident& resident,
                                                       const backend::OwnedTurbidRadiationRequest& r) {
    backend::validate_turbid_radiation_request(r, resident.descriptor());
    require_optical_scene(scene, "Turbid radiation");
    const size_t n = resident.sample_pool.samples.size();
    // Both counts are checked before the casts to int32_t further down.
    backend::require_native_index(n, "Turbid radiation sample");
    backend::require_native_index(r.band_count, "Turbid radiation band");
    const backend::TurbidRadiationTransportInput in =
        backend::prepare_turbid_radiation_transport(resident, r, scene.num_optical_turbid_media());
    // A named local because the parameters keep only its pointer; it has to live until the trace
    // returns.
    const std::vector<int> offsets = signed_offsets(in.active_medium_offsets);
    TurbidLeafRRTParams p;
    p.positions = in.positions.data();
    p.normals = in.normals.data();
    p.medium_ids = in.medium_ids.data();
    p.instance_ids = in.instance_ids.data();
    p.active_medium_offsets = offsets.data();
    p.active_medium_ids = in.active_medium_ids.data();
    p.active_instance_ids = in.active_instance_ids.data();
    p.n_samples = static_cast<int32_t>(n);
    // Both lengths are passed although they should agree, since the validation compares them and
    // refuses a mismatch.
    p.n_active_entries = static_cast<int32_t>(in.active_medium_ids.size());
    p.n_active_instance_entries = static_cast<int32_t>(in.active_instance_ids.size());
    p.n_bands = static_cast<int32_t>(r.band_count);
    p.rays_per_sample = static_cast<int32_t>(std::min<uint32_t>(r.rays_per_sample, 2147483647u));
    p.max_depth = static_cast<int32_t>(std::min<uint32_t>(r.max_depth, 2147483647u));
    p.seed = r.seed;
    p.sun_irradiance = r.direct_irradiance;
    p.sky_diffuse_radiance = in.sky_diffuse_radiance.data();
    p.medium_reflectance = in.medium_reflectance.data();
    p.medium_back_reflectance = in.medium_back_reflectance.data();
    p.medium_transmittance = in.medium_transmittance.data();
    std::copy(r.sun_direction, r.sun_direction + 3, p.sun_dir);
    const TurbidLeafRRTResult result = run_turbid_leaf_rrt_cpu(scene, p);
    // The view points into result without owning it, so result must stay alive until the state has
    // been assembled.
    backend::TurbidLeafRRTNativeResultView view;
    view.total_top = result.top.data();
    view.total_bottom = result.bottom.data();
    view.direct_top = result.direct_top.data();
    view.direct_bottom = result.direct_bottom.data();
    view.sunlit_probability = result.sunlit_probability.data();
    view.sample_count = n;
    view.band_count = r.band_count;
    return backend::assemble_turbid_radiation_state(resident, r, view);
}

backend::TurbidStateSoA execute_turbid_static_physiology(EmbreeSceneManager& scene,
                                                         const TurbidDomainStorage::Resident& resident,
                                                         const backend::OwnedTurbidStaticPhysiologyRequest& r,
                                                         const backend::OwnedTurbidState& radiation) {
    backend::validate_turbid_static_physiology_request(r, resident.descriptor());
    // The scene serves only for this check. Nothing is traced: the new state comes from the
    // domain, the request and the radiation state passed in.
    require_optical_scene(scene, "StaticPhysiology");
    return backend::assemble_turbid_static_physiology_state(resident, r, radiation);
}

backend::TurbidStateSoA execute_turbid_energy_balance(EmbreeSceneManager& scene,
                                                      const TurbidDomainStorage::Resident& resident,
                                                      const OwnedTurbidEnergyBalanceRequest& r,
                                                      const backend::OwnedTurbidState& source) {
    backend::validate_turbid_energy_balance_request(r, resident.descriptor());
    require_optical_scene(scene, "Turbid energy balance");
    backend::require_native_index(resident.sample_pool.samples.size(), "Turbid energy-balance sample");
    backend::require_native_index(r.owner_count, "Turbid energy-balance owner");
    // Must stay ahead of initial_samples, which reads the source's host arrays.
    if (source.device_resident != 0)
        throw std::runtime_error(
            "Device-authoritative TurbidState requires a backend-resident energy-balance driver. No host sample "
            "download or fallback was performed.");
    SampleTemperatures samples = initial_samples(resident.sample_pool, source);
    // The loop keeps a reference to samples, which is how the values assembled at the end are
    // filled in.
    EnergyBalanceLoop loop(scene, resident, r, samples);
    // The budget is unsigned: any validated count runs, and the history grows
    // with the iterations actually made.
    physiology::CouplingConvergenceHistory history;
    history.reserve(r.max_iterations);
    // The budget is tested after the update, so at least one iteration runs. A budget of 3 without
    // convergence makes three longwave passes plus the final one. Testing for equality before k is
    // raised also keeps the largest unsigned budget from wrapping.
    for (uint32_t k = 1;; ++k) {
        loop.longwave_pass();
        const auto [largest, all_converged] = loop.update();
        history.record(k, largest, 0.0f, 0.0f);
        // Both conditions must hold: every active sample has to pass its own test, including
        // Newton's, and the largest change must be within the tolerance.
        if (all_converged && r.convergence_tolerance >= largest) {
            history.converged = true;
            break;
        }
        // Using up the budget raises no error here; the final pass still runs and sets the flags
        // sample by sample.
        if (k == r.max_iterations) break;
    }
    loop.final_pass();
    return backend::assemble_turbid_energy_balance_state(resident, r, source, samples.shortwave, samples.results);
}

}  // namespace qaro::embree
