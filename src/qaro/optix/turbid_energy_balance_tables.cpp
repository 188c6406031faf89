#include "optix/turbid_energy_balance_tables.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace qaro::optix {

namespace {

constexpr uint64_t kDeviceIndexLimit = 2147483647u;

bool in_range(int32_t id, uint64_t count) { return id >= 0 && static_cast<uint64_t>(id) < count; }

// Owner o first, then the owners whose media its component overlaps, each once.
std::vector<uint64_t> active_owners(const backend::TurbidDomainStorage::Resident& resident,
                                    const std::unordered_map<uint64_t, uint64_t>& owner_of_medium, uint64_t o) {
    const backend::TurbidDomainDescriptor& d = resident.descriptor();
    std::vector<uint64_t> list{o};
    for (uint64_t k = d.overlap_offsets[o]; k < d.overlap_offsets[o + 1]; ++k) {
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
    for (uint64_t o = 0; o < pool.owners.size(); ++o) owner_of_medium.emplace(pool.owners[o].medium_id, o);
    TurbidEnergyBalanceOwnerTables t;
    t.reflectance.assign(media, 0.0f);
    t.transmittance.assign(media, 0.0f);
    std::vector<bool> given(media, false);
    t.active_offsets.push_back(0);
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        const turbid::TurbidEnergyBalanceOwnerParameters& owner = r.owners[o];
        t.owner_medium_ids.push_back(owner.transport_medium_id);
        t.owner_instance_ids.push_back(owner.transport_instance_id);
        const std::vector<uint64_t> list = active_owners(resident, owner_of_medium, o);
        for (uint64_t j : list) {
            t.active_medium_ids.push_back(r.owners[j].transport_medium_id);
            t.active_instance_ids.push_back(r.owners[j].transport_instance_id);
        }
        if (t.active_medium_ids.size() > kDeviceIndexLimit)
            throw std::overflow_error("OptiX energy-balance expanded active media exceeds device index");
        t.active_offsets.push_back(static_cast<int32_t>(t.active_medium_ids.size()));
        const uint64_t samples = pool.owner_offsets[o + 1] - pool.owner_offsets[o];
        // Both factors are below 2^32 here, so the product cannot wrap.
        if (samples > kDeviceIndexLimit ||
            t.expanded_active_count + samples * list.size() > kDeviceIndexLimit)
            throw std::overflow_error("OptiX energy-balance expanded active media exceeds device index");
        t.expanded_active_count += samples * list.size();
        const int32_t m = owner.transport_medium_id;
        if (in_range(m, media) && !given[m]) {
            t.reflectance[m] = 1.0f - owner.emissivity;
            given[m] = true;
        }
    }
    t.instance_emissivity.assign(instances, 0.98f);
    t.source_instance_ids.assign(r.owner_count, -1);
    std::vector<bool> named(instances, false);
    for (uint64_t o = r.owner_count; o-- > 0;) {
        const int32_t j = r.owners[o].transport_instance_id;
        if (!in_range(j, instances)) continue;
        if (!named[j]) t.source_instance_ids[o] = j;
        named[j] = true;
    }
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        const int32_t j = r.owners[o].transport_instance_id;
        if (in_range(j, instances)) t.instance_emissivity[j] = r.owners[o].emissivity;
    }
    return t;
}

}  // namespace qaro::optix
