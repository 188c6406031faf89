// The observation block of the scene record: in thermal or SIF-only mode, the
// resident Turbid fields whose observation source matches the mode, one field's
// own buffers or the merged buffers of several. Only the merged buffers persist
// between calls, under their key.
#include <algorithm>
#include <stdexcept>

#include "optix/scene_manager.hpp"
#include "turbid/turbid_field_device_conversion.hpp"

namespace qaro {

using namespace optix;

void SceneManager::fill_observation_block(SceneData& d) const {
    if (primitive_mode_ == 0) return;
    std::vector<const backend::OwnedTurbidField*> hosts;
    std::vector<ObservationField> fields = matching_observation_fields(hosts);
    // Host cells are converted only when a new merge needs them.
    if (fields.size() > 1 && merged_observation.key() != observation_cache_key(primitive_mode_, fields)) {
        for (size_t k = 0; k < fields.size(); ++k) {
            for (const backend::TurbidFieldCell& c : hosts[k]->cells) fields[k].cells.push_back(backend::to_device_cell(c));
            for (const backend::TurbidFieldOwnerBounds& b : hosts[k]->owner_bounds)
                fields[k].bounds.push_back(backend::to_device_bounds(b));
        }
    }
    const TurbidFieldBuffers* b = observation_source(api(), primitive_mode_, fields, instances.size(), merged_observation);
    if (b == nullptr) return;
    d.observation_cells = b->cells;
    d.observation_bounds = b->bounds;
    d.observation_bins = b->bins;
    d.observation_front_source = b->front_source;
    d.observation_back_source = b->back_source;
    d.observation_instance_map = b->instance_map;
    d.observation_cell_count = b->cell_count;
    d.observation_owner_count = b->owner_count;
    d.observation_band_count = b->band_count;
    d.observation_map_entries = b->instance_map_entries;
}

// Every stored field by ascending id, resolved against the domain and state tables
// (a field that no longer resolves fails with the stale-token error); those whose
// observation source matches the mode must be resident.
std::vector<ObservationField> SceneManager::matching_observation_fields(
    std::vector<const backend::OwnedTurbidField*>& hosts) const {
    std::vector<uint64_t> ids;
    for (const auto& [id, field] : turbid_fields.fields) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    std::vector<ObservationField> out;
    for (uint64_t id : ids) {
        const backend::OwnedTurbidField& field =
            turbid_fields.resolve(turbid_fields.fields.at(id).token, turbid_domains, turbid_states);
        if (static_cast<uint8_t>(field.observation_kind) != primitive_mode_) continue;
        const auto resident = turbid_field_buffers.find(id);
        if (resident == turbid_field_buffers.end())
            throw std::runtime_error("Passive Turbid observation field is not resident. No fallback was performed.");
        ObservationField o;
        o.field_id = id;
        o.field_revision = field.token.field_revision;
        o.buffers = resident->second;
        out.push_back(std::move(o));
        hosts.push_back(&field);
    }
    return out;
}

}  // namespace qaro
