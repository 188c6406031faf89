/*
 * Solves leaf and surface temperatures together with longwave exchange by fixed-point iteration
 * over a mixed table of mesh, terrain and Turbid elements. Each round publishes the current
 * temperatures to the scene, collects absorbed longwave from it, then steps a sunlit and a shaded
 * branch per dynamic element and mixes them by the sunlit fraction. All of this passes through one
 * state object, which the helpers read and overwrite in place, so their order matters. The
 * radiance helper needs the instance arrays that the override helper fills. The loop stops on
 * convergence or at the iteration limit, and one more longwave pass follows in either case.
 */
#include "core/physiology/joint_coupling.hpp"

#include <cmath>
#include <stdexcept>

namespace qaro::physiology {

namespace {

bool is(const JointElementDescriptor& e, JointRepresentation r) {
    return e.representation == static_cast<uint8_t>(r);
}

// Returns the scene instance of element i, rejecting negative ids and ids at or beyond the
// instance count, so callers can index per-instance arrays with the result directly.
size_t turbid_instance(const OwnedJointThermoPhysiologyRequest& r, size_t i, size_t instances) {
    const int32_t j = r.transport_instance_ids[i];
    if (j < 0 || static_cast<size_t>(j) >= instances)
        throw std::invalid_argument("joint Turbid transport instance is outside the scene");
    return static_cast<size_t>(j);
}

// Gathers one branch's inputs from the request and the current state. The branches differ only in
// temperature, absorbed shortwave and apar; absorbed longwave and the remaining parameters are
// common to both, so the longwave must have been updated before this is called.
JointBranchInputs branch_inputs(const OwnedJointThermoPhysiologyRequest& r, const JointThermoPhysiologyState& s,
                                size_t i, bool sunlit) {
    JointBranchInputs in;
    in.farquhar = r.element_list[i].mode == kJointFarquharMode;
    in.temperature = sunlit ? s.temperature_sunlit[i] : s.temperature_shaded[i];
    in.absorbed_shortwave = sunlit ? r.absorbed_shortwave_sunlit[i] : r.absorbed_shortwave_shaded[i];
    in.apar = sunlit ? r.apar_sunlit[i] : r.apar_shaded[i];
    in.absorbed_longwave = s.absorbed_longwave[i];
    in.emissivity = r.emissivity[i];
    in.sidedness = r.sidedness[i];
    in.sensible_derivative = r.sensible_derivative[i];
    in.latent_coefficient = r.latent_coefficient[i];
    in.ground_heat = r.ground_heat[i];
    in.leaf_width = r.leaf_width[i];
    in.stomata_sides = r.stomata_sides[i];
    in.leaf.vcmax25 = r.vcmax25[i];
    in.leaf.jmax25 = r.jmax25[i];
    in.leaf.rd25 = r.rd25[i];
    in.leaf.ball_berry_slope = r.ball_berry_slope[i];
    in.leaf.ball_berry_intercept = r.ball_berry_intercept[i];
    in.air_temperature = r.air_temperature;
    in.vapor_pressure = r.vapor_pressure;
    in.co2 = r.co2;
    in.relative_humidity = r.relative_humidity;
    in.pressure = r.pressure;
    in.wind = r.wind_speed;
    in.damping = r.damping;
    return in;
}

// Largest measure of an iteration and the element that produced it. Starting from zero means that
// an iteration without dynamic elements reports 0 and passes a non-negative tolerance. Offers of
// 0.5 from element 7, 0.5 from element 9 and 0.2 from element 11 leave 0.5 and element 9.
struct RunningMaximum {
    float value = 0.0f;
    uint64_t element = 0;

    // A strictly larger measure replaces the maximum; on ties the later element is
    // named. A NaN measure sticks (and names its element), so the record shows it.
    void offer(float measure, uint64_t stable_id) {
        if (std::isnan(value)) return;
        // The value is updated first, so the next line sees equality both for a new maximum and
        // for a tie.
        if (std::isnan(measure) || measure > value) value = measure;
        if (std::isnan(value) || measure == value) element = stable_id;
    }
};

// The six per-branch quantities of a step: state arrays of the sunlit branch,
// of the shaded branch and of their sunlit-fraction mix, and the result field.
struct BranchQuantity {
    std::vector<float> JointThermoPhysiologyState::*sunlit;
    std::vector<float> JointThermoPhysiologyState::*shaded;
    std::vector<float> JointThermoPhysiologyState::*mixed;
    float JointBranchResult::*value;
};

// Writes both branch results and their mix for element i. Listing the member pointers in one table
// keeps the three arrays of a quantity in step: a new quantity needs one row here, and its arrays
// must also be sized in joint_initial_state.
void store_branches(JointThermoPhysiologyState& s, size_t i, const JointBranchResult& lit,
                    const JointBranchResult& shade) {
    using S = JointThermoPhysiologyState;
    using B = JointBranchResult;
    static const BranchQuantity quantities[] = {
        {&S::temperature_sunlit, &S::temperature_shaded, &S::temperature, &B::temperature},
        {&S::an_sunlit, &S::an_shaded, &S::an, &B::an},
        {&S::gs_sunlit, &S::gs_shaded, &S::gs, &B::gs},
        {&S::net_radiation_sunlit, &S::net_radiation_shaded, &S::net_radiation, &B::net_radiation},
        {&S::sensible_heat_sunlit, &S::sensible_heat_shaded, &S::sensible_heat, &B::sensible_heat},
        {&S::latent_heat_sunlit, &S::latent_heat_shaded, &S::latent_heat, &B::latent_heat},
    };
    const float f = s.sunlit_fraction[i];
    for (const BranchQuantity& q : quantities) {
        (s.*q.sunlit)[i] = lit.*q.value;
        (s.*q.shaded)[i] = shade.*q.value;
        (s.*q.mixed)[i] = joint_class_mix(f, lit.*q.value, shade.*q.value);
    }
}

}  // namespace

// Rebuilds the overrides from scratch on each call: background values first, then the elements on
// top. Terrain is written after the mesh elements, so it wins where both name the same primitive.
// Static elements are included, since they radiate too.
JointInstanceThermalState joint_thermal_overrides(const OwnedJointThermoPhysiologyRequest& r,
                                                  JointThermoPhysiologyState& s, uint64_t primitives,
                                                  uint64_t instances) {
    s.primitive_temperatures.assign(primitives, r.air_temperature);
    s.primitive_emissivities.assign(primitives, kJointBackgroundPrimitiveEmissivity);
    const size_t n = r.element_list.size();
    const JointElementDescriptor* terrain = nullptr;
    size_t terrain_index = 0;
    for (size_t i = 0; i < n; ++i) {
        const JointElementDescriptor& e = r.element_list[i];
        // Only the first terrain element in the table is kept, and its temperature and emissivity
        // go to all terrain primitives.
        if (is(e, JointRepresentation::terrain) && terrain == nullptr) terrain = &e, terrain_index = i;
        if (!is(e, JointRepresentation::mesh)) continue;
        if (e.local_index >= primitives) throw std::invalid_argument("joint Mesh primitive index is outside the scene");
        // Mesh primitives get a radiative temperature formed from both branches, whereas terrain
        // below uses the already mixed temperature.
        s.primitive_temperatures[e.local_index] =
            joint_radiative_temperature(s.sunlit_fraction[i], s.temperature_sunlit[i], s.temperature_shaded[i]);
        s.primitive_emissivities[e.local_index] = r.emissivity[i];
    }
    if (terrain != nullptr) {
        for (uint32_t p : r.terrain_primitive_indices) {
            if (p >= primitives) throw std::invalid_argument("joint terrain primitive index is outside the scene");
            s.primitive_temperatures[p] = s.temperature[terrain_index];
            s.primitive_emissivities[p] = r.emissivity[terrain_index];
        }
    }
    // Instances that no Turbid element names keep air temperature in both classes and the
    // background emissivity. If two elements name the same instance, the later one wins.
    s.instance_temperatures.assign(instances, r.air_temperature);
    s.instance_emissivities.assign(instances, kJointBackgroundInstanceEmissivity);
    JointInstanceThermalState out;
    out.temperature_sunlit.assign(instances, r.air_temperature);
    out.temperature_shaded.assign(instances, r.air_temperature);
    out.sunlit_fraction.assign(instances, 1.0f);
    for (size_t i = 0; i < n; ++i) {
        if (!is(r.element_list[i], JointRepresentation::turbid)) continue;
        const size_t j = turbid_instance(r, i, instances);
        s.instance_temperatures[j] = s.temperature[i];
        out.temperature_sunlit[j] = s.temperature_sunlit[i];
        out.temperature_shaded[j] = s.temperature_shaded[i];
        out.sunlit_fraction[j] = s.sunlit_fraction[i];
        s.instance_emissivities[j] = r.emissivity[i];
    }
    return out;
}

// Call joint_thermal_overrides first: it sizes and fills the instance arrays read here, and with
// them still empty the first Turbid element would throw. The branches are mixed as fourth powers
// because thermal emission grows that way: half at 300 and half at 290 averages 7.586e9, while
// their mean of 295 gives only 7.573e9.
std::vector<float> joint_instance_longwave_radiance(const OwnedJointThermoPhysiologyRequest& r,
                                                    const JointThermoPhysiologyState& s) {
    std::vector<float> radiance(s.instance_temperatures.size(), 0.0f);
    for (size_t i = 0; i < r.element_list.size(); ++i) {
        if (!is(r.element_list[i], JointRepresentation::turbid)) continue;
        const size_t j = turbid_instance(r, i, radiance.size());
        radiance[j] = joint_instance_radiance(
            joint_class_mix_fourth_power(s.sunlit_fraction[i], s.temperature_sunlit[i], s.temperature_shaded[i]),
            s.instance_emissivities[j]);
    }
    return radiance;
}

JointMediumOptics joint_medium_optics(const OwnedJointThermoPhysiologyRequest& r, uint64_t media,
                                      const std::vector<uint64_t>& elements) {
    JointMediumOptics optics;
    optics.reflectance.assign(media, 0.0f);
    optics.transmittance.assign(media, 0.0f);
    for (uint64_t i : elements) {
        const int32_t m = r.transport_medium_ids[i];
        if (m < 0 || static_cast<uint64_t>(m) >= media)
            throw std::invalid_argument("joint Turbid medium is outside the optical table");
        optics.reflectance[m] = 1.0f - r.emissivity[i];
    }
    return optics;
}

// A mesh element absorbs its emissivity times the longwave of its own primitive, so 0.95 and 400
// give 380. Terrain is computed from the whole list of terrain primitives and their areas. Turbid
// entries are left alone, as the scene's turbid_longwave callback fills those. The longwave array
// must cover each index used here.
void joint_mesh_terrain_longwave(const OwnedJointThermoPhysiologyRequest& r, const std::vector<float>& longwave,
                                 const std::vector<float>& areas, JointThermoPhysiologyState& s) {
    for (size_t i = 0; i < r.element_list.size(); ++i) {
        const JointElementDescriptor& e = r.element_list[i];
        if (is(e, JointRepresentation::mesh)) {
            s.absorbed_longwave[i] = r.emissivity[i] * longwave[e.local_index];
        } else if (is(e, JointRepresentation::terrain)) {
            s.absorbed_longwave[i] =
                joint_terrain_longwave(r.emissivity[i], r.terrain_primitive_indices.data(),
                                       r.terrain_primitive_indices.size(), areas.data(),
                                       [&](uint32_t p) { return longwave[p]; });
        }
    }
}

JointThermoPhysiologyState joint_initial_state(const OwnedJointThermoPhysiologyRequest& r) {
    const size_t n = r.element_list.size();
    JointThermoPhysiologyState s;
    s.temperature = r.initial_temperature;
    s.sunlit_fraction = r.sunlit_fraction;
    s.temperature_sunlit = r.initial_temperature_sunlit;
    s.temperature_shaded = r.initial_temperature_shaded;
    s.ground_heat = r.ground_heat;
    // These arrays are later written by index, so they need their full length now. Elements that
    // are not dynamic keep the zeros, apart from their absorbed longwave.
    for (std::vector<float>* v : {&s.an, &s.gs, &s.an_sunlit, &s.an_shaded, &s.gs_sunlit, &s.gs_shaded,
                                  &s.net_radiation_sunlit, &s.net_radiation_shaded, &s.sensible_heat_sunlit,
                                  &s.sensible_heat_shaded, &s.latent_heat_sunlit, &s.latent_heat_shaded,
                                  &s.absorbed_longwave, &s.net_radiation, &s.sensible_heat, &s.latent_heat})
        v->assign(n, 0.0f);
    return s;
}

// Advances the elements by one step, using the absorbed longwave already in the state. The maxima
// are recorded whether or not the test holds, so the history also shows the iterations that
// failed.
bool joint_element_iteration(const OwnedJointThermoPhysiologyRequest& r, JointThermoPhysiologyState& s,
                             JointBranchMemoryTable& memory, CouplingConvergenceHistory& history) {
    bool all_converged = true;
    RunningMaximum temperature, energy, physiology;
    for (size_t i = 0; i < r.element_list.size(); ++i) {
        const JointElementDescriptor& e = r.element_list[i];
        // A static element keeps its initial temperatures and has no influence on the maxima or
        // the convergence test.
        if (e.dynamic == 0) continue;
        // Each branch has its own memory slots, which joint_element_step rewrites for Farquhar
        // elements, so the next iteration measures against this one.
        const JointBranchResult lit =
            joint_element_step(branch_inputs(r, s, i, true), {&memory.sunlit_an[i], &memory.sunlit_gs[i]});
        const JointBranchResult shade =
            joint_element_step(branch_inputs(r, s, i, false), {&memory.shaded_an[i], &memory.shaded_gs[i]});
        store_branches(s, i, lit, shade);
        temperature.offer(joint_larger_branch(lit.temperature_change, shade.temperature_change), e.stable_id);
        energy.offer(joint_larger_branch(lit.energy_residual, shade.energy_residual), e.stable_id);
        physiology.offer(joint_larger_branch(lit.physiology_change, shade.physiology_change), e.stable_id);
        // Both branches have to converge; the flag is combined only after they were stepped, so an
        // early failure does not skip later elements.
        all_converged = all_converged && lit.converged && shade.converged;
    }
    history.record(history.iterations + 1, temperature.value, energy.value, physiology.value, temperature.element,
                   energy.element, physiology.element);
    // Written so that a NaN maximum fails the test.
    return all_converged && temperature.value <= r.convergence_tolerance && energy.value <= r.energy_tolerance &&
           physiology.value <= r.physiology_tolerance;
}

namespace {

// A state holding a value that is not finite is no solution, however small its changes.
bool joint_state_finite(const JointThermoPhysiologyState& s) {
    for (const std::vector<float>* v :
         {&s.temperature, &s.an, &s.gs, &s.sunlit_fraction, &s.temperature_sunlit, &s.temperature_shaded,
          &s.an_sunlit, &s.an_shaded, &s.gs_sunlit, &s.gs_shaded, &s.net_radiation_sunlit, &s.net_radiation_shaded,
          &s.sensible_heat_sunlit, &s.sensible_heat_shaded, &s.latent_heat_sunlit, &s.latent_heat_shaded,
          &s.absorbed_longwave, &s.net_radiation, &s.sensible_heat, &s.latent_heat})
        for (float x : *v)
            if (!std::isfinite(x)) return false;
    return true;
}

}  // namespace

// Expects a validated request and runs at most max_iterations element steps. Reaching the limit
// does not throw: the last state is returned with its history not marked as converged by the loop.
JointThermoPhysiologyState joint_coupling_solve(const OwnedJointThermoPhysiologyRequest& r,
                                                const JointSceneExchange& scene) {
    JointThermoPhysiologyState s = joint_initial_state(r);
    // The table's vectors start at zero, so the first step of every branch sees zero as its
    // previous an and gs.
    JointBranchMemoryTable memory(r.element_list.size());
    CouplingConvergenceHistory history;
    history.reserve(static_cast<uint64_t>(r.max_iterations));
    // The thermal state is applied first so that both transports radiate with the latest
    // temperatures. Mesh and terrain longwave is stored before the Turbid callback runs, and
    // together they refresh what the next element step reads.
    const auto longwave_pass = [&] {
        scene.apply_thermal_state(s);
        const std::vector<float> longwave = scene.mesh_longwave(s);
        joint_mesh_terrain_longwave(r, longwave, scene.primitive_areas(), s);
        scene.turbid_longwave(s);
    };
    for (int64_t k = 1; k <= r.max_iterations; ++k) {
        longwave_pass();
        if (joint_element_iteration(r, s, memory, history)) {
            history.converged = true;
            break;
        }
    }
    // The last element step changed the temperatures after its longwave pass, so this brings the
    // overrides and absorbed longwave up to date with them. Convergence in iteration 5 therefore
    // means six passes. The branch fluxes are not stepped again.
    longwave_pass();
    // Checked after the final pass because that pass rewrites absorbed longwave, and a NaN or
    // infinity arising there must also withdraw convergence.
    history.converged = history.converged && joint_state_finite(s);
    s.history = std::move(history);
    // Drawing the identifier at the end means a solve that throws earlier does not use one up.
    s.id = backend::next_joint_state_id();
    return s;
}

}  // namespace qaro::physiology
