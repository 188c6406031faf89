/*
 * Turns host parameter structs into the fixed-layout records the kernels read, and derives the
 * seed and dispatch grid of the leaf RRT.
 */
#include "vulkan/turbid_process_records.hpp"

#include <stdexcept>
#include <string>

namespace qaro::vulkan {

TurbidPhysiologyOwnerRecord turbid_physiology_owner_record(const turbid::TurbidStaticPhysiologyOwnerParameters& p) {
    // Filled by position, so this order has to follow the field order in the header; a nonzero
    // flag of whatever value becomes 1.
    return {p.vcmax25,
            p.jmax25,
            p.rd25,
            p.ball_berry_slope,
            p.ball_berry_intercept,
            p.quantum_yield,
            p.active != 0 ? 1u : 0u,
            p.fluorescent != 0 ? 1u : 0u,
            p.temperature_sunlit,
            p.temperature_shaded};
}

TurbidEnergyBalanceOwnerRecord turbid_energy_balance_owner_record(const turbid::TurbidEnergyBalanceOwnerParameters& p) {
    return {p.transport_medium_id, p.transport_instance_id, p.active != 0 ? 1u : 0u, p.emissivity,
            p.sidedness,           p.leaf_width,           p.stomata_sides,         p.sensible_derivative,
            p.latent_coefficient,  p.ground_heat};
}

JointElementDeviceRecord joint_element_device_record(const physiology::JointElementDescriptor& e) {
    return {e.representation, e.mode, e.local_index, e.dynamic != 0 ? 1u : 0u};
}

uint32_t turbid_radiation_seed(uint64_t s) {
    uint64_t z = (s ^ (s >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z = z ^ (z >> 31);
    // XOR lets both halves of the mixed value count, where a plain cast would drop the upper one.
    return static_cast<uint32_t>(z) ^ static_cast<uint32_t>(z >> 32);
}

DispatchGrid turbid_leaf_rrt_grid(uint64_t work_items) {
    // 4,294,967,295 items still pass; they need 67,108,864 workgroups of 64, hence 1,025 rows.
    if (work_items >= (uint64_t{1} << 32))
        throw std::overflow_error("Vulkan turbid leaf RRT of " + std::to_string(work_items) +
                                  " work items (rays x samples x bands) exceeds the 32-bit item index");
    return dispatch_grid(work_items, kTurbidLeafRRTLocalSize);
}

}  // namespace qaro::vulkan
