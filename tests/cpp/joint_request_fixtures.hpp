/*
 * Builds a request of n elements in three steps: the element descriptors, one array entry per
 * element, then the scalar settings, with bind_elements called last.
 */
#pragma once
// Joint thermo-physiology requests for the joint solve tests of every backend.
#include <cstddef>

#include "core/physiology/joint_thermo_physiology.hpp"

namespace joint_request_fixtures {

using qaro::backend::OwnedJointThermoPhysiologyRequest;
using qaro::physiology::JointElementDescriptor;

// n elements with valid defaults: coefficient energy balance, dynamic.
inline OwnedJointThermoPhysiologyRequest joint_request(size_t n) {
    OwnedJointThermoPhysiologyRequest r;
    r.element_list.resize(n);
    for (size_t i = 0; i < n; ++i) {
        JointElementDescriptor& e = r.element_list[i];
        // Ids start at 10 so that they differ from the position: element 2 has stable_id 12 and
        // local_index 2.
        e.stable_id = 10 + i;
        e.mode = 1;
        e.dynamic = 1;
        e.area = 1.0f;
        e.local_index = static_cast<uint32_t>(i);
    }
    r.domain_ids.assign(n, 0);
    r.owner_ids.assign(n, 0);
    r.transport_medium_ids.assign(n, 0);
    r.transport_instance_ids.assign(n, 0);
    // Gives each listed float array n zeros through its member pointer. This has to come before
    // the assignments below, since it would reset those arrays that the list contains.
    for (const auto& f : qaro::backend::joint_float_arrays()) (r.*f.member).assign(n, 0.0f);
    r.initial_temperature.assign(n, 295.0f);
    r.initial_temperature_sunlit.assign(n, 295.0f);
    r.initial_temperature_shaded.assign(n, 295.0f);
    r.sunlit_fraction.assign(n, 0.6f);
    r.emissivity.assign(n, 0.95f);
    r.sidedness.assign(n, 1.0f);
    r.sensible_derivative.assign(n, 15.0f);
    r.absorbed_shortwave_sunlit.assign(n, 400.0f);
    r.absorbed_shortwave_shaded.assign(n, 80.0f);
    r.leaf_width.assign(n, 0.05f);
    r.stomata_sides.assign(n, 1.0f);
    r.max_iterations = 60;
    r.convergence_tolerance = 0.01f;
    r.energy_tolerance = 0.5f;
    r.physiology_tolerance = 0.01f;
    r.damping = 0.8f;
    r.air_temperature = 293.0f;
    // Stays after the last assign, because an assign may move an array's storage.
    r.bind_elements();
    return r;
}

}  // namespace joint_request_fixtures
