/*
 * Turns native per-owner aggregates into nested Python containers: the list function makes one
 * dictionary per aggregate, in input order, and calls the field function for each entry of its
 * "fields" dictionary.
 */
#include "module/turbid_statistics_dicts.hpp"

namespace qaro::module {

py::dict turbid_field_statistics_dict(const backend::TurbidStateFieldStatistics& s) {
    py::dict d;
    d["mean"] = s.mean;
    d["sunlit_mean"] = s.sunlit_mean;
    d["shaded_mean"] = s.shaded_mean;
    d["second_moment"] = s.second_moment;
    d["variance"] = s.variance;
    return d;
}

py::list turbid_component_statistics_list(const std::vector<backend::TurbidStateAggregate>& aggregates,
                                          bool with_p_sun) {
    py::list groups;
    for (const backend::TurbidStateAggregate& a : aggregates) {
        py::dict g;
        g["instance_id"] = py::int_(a.instance_id);
        g["component_id"] = py::int_(a.component_id);
        g["leaf_area"] = a.leaf_area;
        g["support"] = py::int_(a.support);
        g["converged"] = py::int_(a.converged);
        // The key is left out, not set to None, when p_sun was not asked for.
        if (with_p_sun) g["p_sun"] = a.p_sun;
        py::dict fields;
        // Entries are keyed by field name, so a field occurring twice in one aggregate would keep
        // only its last statistics.
        for (const backend::TurbidStateFieldStatistics& s : a.fields)
            fields[py::str(backend::turbid_state_field_name(s.field))] = turbid_field_statistics_dict(s);
        g["fields"] = fields;
        groups.append(g);
    }
    return groups;
}

}  // namespace qaro::module
