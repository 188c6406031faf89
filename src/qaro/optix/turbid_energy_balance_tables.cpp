/*
 * Flattens the owners of an energy-balance request into the host arrays that the longwave leaf run
 * reads, and fills in the launch parameters that point at them. Each owner gets a list of active
 * owners, stored back to back with offsets, so owner o's entries run from active_offsets[o] up to
 * active_offsets[o + 1]. Several owners may name the same medium or instance, and fixed precedence
 * rules settle which one supplies the optics, emissivity and source. The tables must be built
 * first and kept alive through the run, because the parameters hold raw pointers into them.
 */
#include "optix/turbid_energy_balance_tables.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace qaro::optix {

namespace {

// The largest int32_t, because offsets and counts are handed on in that type.
constexpr uint64_t kDeviceIndexLimit = 2147483647u;

bool in_range(int32_t id, uint64_t count) { return id >= 0 && static_cast<uint64_t>(id) < count; }

// Owner o first, then the owners whose media its component overlaps, each once.
std::vector<uint64_t> active_owners(const backend::TurbidDomainStorage::Resident& resident,
                                    const std::unordered_map<uint64_t, uint64_t>& owner_of_medium, uint64_t o) {
    const backend::TurbidDomainDescriptor& d = resident.descriptor();
    // If the overlaps of owner 2 map to owners 0, 2 and 0, the list becomes {2, 0}: the owner
    // itself is already present and the repeat is dropped.
    std::vector<uint64_t> list{o};
    for (uint64_t k = d.overlap_offsets[o]; k < d.overlap_offsets[o + 1]; ++k) {
        // The lookup uses the medium ids of the sample pool, not the transport medium ids of the
        // request.
        const auto found = owner_of_medium.find(d.overlap_medium_ids[k]);
        if (found == owner_of_medium.end())
            throw std::invalid_argument("OptiX energy-balance overlap references an unknown owner");
        if (std::find(list.begin(), list.end(), found->second) == list.end()) list.push_back(found->second);
    }
    return list;
}

}  // namespace

TurbidEnergyBalanceOwnerTables energy_balance_owner_tables(const backend::TurbidDomainStorage::Resident& resident,
                                                           const backend::OwnedTurbidEnergyBalanceRequest& r,
                                                           uint64_t media, uint64_t instances) {
    const backend::TurbidSamplingDebugResult& pool = resident.sample_pool;
    std::unordered_map<uint64_t, uint64_t> owner_of_medium;
    // emplace keeps an existing entry, so if two owners share a medium id the first one stands for
    // it.
    for (uint64_t o = 0; o < pool.owners.size(); ++o) owner_of_medium.emplace(pool.owners[o].medium_id, o);
    TurbidEnergyBalanceOwnerTables t;
    // Media that no owner names keep reflectance 0 and transmittance 0.
    t.reflectance.assign(media, 0.0f);
    t.transmittance.assign(media, 0.0f);
    std::vector<bool> given(media, false);
    t.active_offsets.push_back(0);
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        const turbid::TurbidEnergyBalanceOwnerParameters& owner = r.owners[o];
        t.owner_medium_ids.push_back(owner.transport_medium_id);
        t.owner_instance_ids.push_back(owner.transport_instance_id);
        const std::vector<uint64_t> list = active_owners(resident, owner_of_medium, o);
        // The indices found through the pool are used on the request's owners, so both must list
        // the owners in the same order.
        for (uint64_t j : list) {
            t.active_medium_ids.push_back(r.owners[j].transport_medium_id);
            t.active_instance_ids.push_back(r.owners[j].transport_instance_id);
        }
        // Checked before the cast below, which could otherwise store a wrong offset.
        if (t.active_medium_ids.size() > kDeviceIndexLimit)
            throw std::overflow_error("OptiX energy-balance expanded active media exceeds device index");
        t.active_offsets.push_back(static_cast<int32_t>(t.active_medium_ids.size()));
        const uint64_t samples = pool.owner_offsets[o + 1] - pool.owner_offsets[o];
        // Both factors are below 2^32 here, so the product cannot wrap.
        if (samples > kDeviceIndexLimit ||
            t.expanded_active_count + samples * list.size() > kDeviceIndexLimit)
            throw std::overflow_error("OptiX energy-balance expanded active media exceeds device index");
        // An owner with 1000 samples and a list of 3 adds 3000, as each sample carries its owner's
        // whole list.
        t.expanded_active_count += samples * list.size();
        const int32_t m = owner.transport_medium_id;
        // The first owner naming a medium sets its optics, and ids outside the scene are skipped.
        // Emissivity 0.95 gives reflectance 0.05; with transmittance 0 the rest is absorbed.
        if (in_range(m, media) && !given[m]) {
            t.reflectance[m] = 1.0f - owner.emissivity;
            given[m] = true;
        }
    }
    // Instances without an owner keep this default.
    t.instance_emissivity.assign(instances, 0.98f);
    t.source_instance_ids.assign(r.owner_count, -1);
    std::vector<bool> named(instances, false);
    // Walking backwards lets the last owner claim a shared instance. If owners 0 and 2 both name
    // instance 5, owner 2 gets slot 5 and owner 0 keeps -1, so each slot has one writer.
    for (uint64_t o = r.owner_count; o-- > 0;) {
        const int32_t j = r.owners[o].transport_instance_id;
        if (!in_range(j, instances)) continue;
        if (!named[j]) t.source_instance_ids[o] = j;
        named[j] = true;
    }
    // Walking forwards, later owners overwrite earlier ones, so an instance's emissivity comes
    // from the same owner as its source.
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        const int32_t j = r.owners[o].transport_instance_id;
        if (in_range(j, instances)) t.instance_emissivity[j] = r.owners[o].emissivity;
    }
    return t;
}

// Copies no table data: the host pointers stay valid only while the tables live and their vectors
// are not resized.
Simulator::TurbidLeafRRTParams thermal_leaf_run(const TurbidDomainDeviceView& domain, const ThermalLeafRunTables& t,
                                                uint32_t rays_per_sample, uint32_t max_depth,
                                                const float* sky_lw_radiance, DevicePtr instance_radiance,
                                                DevicePtr instance_emissivity) {
    Simulator::TurbidLeafRRTParams p;
    p.resident_samples = domain.samples;
    p.resident_owner_offsets = domain.owner_offsets;
    p.owner_medium_ids = t.owner_medium_ids.data();
    p.owner_instance_ids = t.owner_instance_ids.data();
    p.owner_active_offsets = t.active_offsets.data();
    p.active_medium_map = t.active_medium_ids.data();
    p.active_instance_map = t.active_instance_ids.data();
    p.n_owners = static_cast<int32_t>(domain.owner_count);
    p.n_active_map = static_cast<uint32_t>(t.active_medium_ids.size());
    p.n_active = static_cast<int32_t>(t.expanded_active_count);
    p.n_samples = static_cast<int32_t>(domain.sample_count);
    p.n_bands = 1;
    // Capping before the cast keeps a huge request such as 4000000000 from turning negative; it
    // becomes 2147483647.
    p.rays_per_sample = static_cast<int32_t>(std::min<uint32_t>(rays_per_sample, kDeviceIndexLimit));
    p.max_depth = static_cast<int32_t>(std::min<uint32_t>(max_depth, kDeviceIndexLimit));
    p.seed = 0;
    // The direction is a unit vector pointing up and carries no energy, as the irradiance below is
    // null.
    p.sun_dir_x = 0.0f, p.sun_dir_y = 0.0f, p.sun_dir_z = 1.0f;
    p.sun_irradiance = nullptr;  // no direct beam
    p.sky_diffuse_radiance = sky_lw_radiance;
    p.medium_reflectance = t.reflectance.data();
    p.medium_back_reflectance = t.reflectance.data();
    p.medium_transmittance = t.transmittance.data();
    p.thermal_mode = true;
    // These two are device addresses, unlike the host pointers above, so the coupling loop can
    // change the sources without a round trip through the host.
    p.instance_lw_radiance_device = instance_radiance;
    p.instance_emissivity_device = instance_emissivity;
    return p;
}

}  // namespace qaro::optix
