/*
 * Turns per-material energy-balance tables into per-primitive arrays and packs the solver's result
 * into a Python payload. The two functions sit at opposite ends of one run: the expansion feeds
 * the request view before the backend is called, and the packing follows it. They share no state.
 * Shape and index errors in the material tables are raised as Python value errors before the run
 * starts.
 */
#include "module/process_codec_energy_balance.hpp"

namespace qaro::module::detail {

EnergyBalanceElementArrays expand_energy_balance_materials(const py::dict& request) {
    // The order here must match `targets` below, because table k is written to target k with no
    // check by name.
    static const char* const table_keys[] = {"material_initial_temperature", "material_emissivity",
                                             "material_sidedness",           "material_sensible_derivative",
                                             "material_latent_coefficient",  "material_ground_heat",
                                             "material_sw_albedo"};
    const auto material_ids = read_array<int32_t>(request, "primitive_material_ids");
    const auto material_active = read_array<uint8_t>(request, "material_active");
    if (material_ids.ndim() != 1 || material_active.ndim() != 1 || material_active.size() == 0)
        throw py::value_error("energy-balance material tables must be nonempty rank one arrays");
    std::vector<RequestArray<float>> tables;
    for (const char* key : table_keys) tables.push_back(rank_one_array<float>(request, key));
    // The length of material_active sets the material count, and the seven tables must agree with
    // it. The lookup below relies on this, since one range check on the id then covers the eight
    // reads.
    const py::ssize_t n_materials = material_active.size();
    if (n_materials != tables[0].size()) throw py::value_error("energy-balance material tables must have equal length");
    for (size_t k = 1; k < tables.size(); ++k)
        if (tables[k].size() != tables[0].size())
            throw py::value_error("energy-balance material tables must have equal length");

    // A request with no primitives passes through here and gives empty arrays; only the material
    // tables must be nonempty.
    const size_t n = static_cast<size_t>(material_ids.size());
    EnergyBalanceElementArrays e;
    e.active.assign(n, 0);
    std::vector<float>* const targets[] = {&e.initial_temperature, &e.emissivity,         &e.sidedness,
                                           &e.sensible_derivative, &e.latent_coefficient, &e.ground_heat,
                                           &e.sw_albedo};
    for (std::vector<float>* t : targets) t->assign(n, 0.0f);
    const int32_t* ids = material_ids.data();
    for (size_t i = 0; i < n; ++i) {
        const int32_t m = ids[i];
        // Ids index the tables directly, so with 2 materials only 0 and 1 pass. For example, ids
        // {1, 0, 1} with emissivity {0.90, 0.95} expand to {0.95, 0.90, 0.95}.
        if (m < 0 || m >= n_materials) throw py::value_error("primitive material id is outside material tables");
        e.active[i] = material_active.data()[m];
        for (size_t k = 0; k < tables.size(); ++k) (*targets[k])[i] = tables[k].data()[m];
    }
    return e;
}

py::dict energy_balance_payload(const backend::EnergyBalanceProcessResult& r) {
    py::dict payload;
    const std::pair<const char*, const std::vector<float>*> float_outputs[] = {
        {"temperature", &r.temperature},
        {"absorbed_shortwave_top", &r.absorbed_shortwave_top},
        {"absorbed_shortwave_bottom", &r.absorbed_shortwave_bottom},
        {"absorbed_shortwave", &r.absorbed_shortwave},
        {"absorbed_longwave_top", &r.absorbed_longwave_top},
        {"absorbed_longwave_bottom", &r.absorbed_longwave_bottom},
        {"absorbed_longwave", &r.absorbed_longwave},
        {"emitted_longwave", &r.emitted_longwave},
        {"net_radiation", &r.net_radiation},
        {"sensible_heat", &r.sensible_heat},
        {"latent_heat", &r.latent_heat},
        {"ground_heat", &r.ground_heat},
    };
    for (const auto& [key, values] : float_outputs) payload[key] = to_numpy_copy(*values);
    pack_coupling_summary(payload, r);
    py::list history;
    for (size_t k = 0; k < r.history.size(); ++k) {
        py::dict entry;
        // Iterations are numbered from 1, so history[0] is reported as iteration 1.
        entry["iteration"] = py::int_(k + 1);
        entry["max_dT"] = py::float_(r.history[k]);
        history.append(entry);
    }
    payload["history"] = history;
    return wrap_with_execution(payload, r.identity);
}

}  // namespace qaro::module::detail
