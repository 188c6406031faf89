#include "module/turbid_process_bindings.hpp"

#include <cmath>
#include <stdexcept>

#include "embree/embree_scene_manager.hpp"
#include "module/turbid_state_codec.hpp"

namespace qaro::module {

namespace {

const char* passive_source_name(int32_t mode) {
    static const char* const names[] = {"reflected_solar", "thermal", "sif"};
    return names[mode];
}

py::list double_list(const std::vector<double>& values) {
    py::list out;
    for (double v : values) out.append(v);
    return out;
}

}  // namespace

py::dict passive_source_contract_dict(int32_t mode, const char* backend, const char* executor, float reflected_solar,
                                      float thermal, float sif) {
    if (static_cast<uint32_t>(mode) > 2) throw std::invalid_argument("reserved passive source mode");
    for (float v : {reflected_solar, thermal, sif}) {
        if (!(std::fabs(v) <= 3.4028235e38f) || v < 0.0f)
            throw py::value_error("passive source values must be finite and non-negative");
    }
    // Thermal emission is a Lambertian exitance: radiance = exitance / pi.
    const float radiance = mode == 0 ? reflected_solar : mode == 1 ? thermal * 0.31830987f : sif;
    py::dict d;
    d["backend"] = backend;
    d["workflow"] = "passive_source_evaluation";
    d["executor"] = executor;
    d["native"] = true;
    d["source_mode"] = passive_source_name(mode);
    d["radiance"] = py::float_(radiance);
    return d;
}

py::dict turbid_process_state_dict(const turbid::TurbidStateToken& token, const char* workflow, const char* backend,
                                   const char* executor) {
    py::dict d = turbid_state_token_to_dict(token, backend, executor);
    d["workflow"] = workflow;  // replaces the value in place; the key order stays
    return d;
}

py::list turbid_radiation_group_list(const std::vector<backend::TurbidRadiationGroupResult>& groups) {
    py::list out;
    for (const backend::TurbidRadiationGroupResult& g : groups) {
        py::dict d;
        d["instance_id"] = py::int_(g.instance_id);
        d["component_id"] = py::int_(g.component_id);
        d["leaf_area"] = g.leaf_area;
        d["support"] = py::int_(g.support);
        d["p_sun"] = g.p_sun;
        d["absorbed_sw_direct"] = double_list(g.absorbed_sw_direct);
        d["absorbed_sw_diffuse"] = double_list(g.absorbed_sw_diffuse);
        out.append(d);
    }
    return out;
}

void bind_turbid_process_functions(py::module_& m) {
    m.def("_test_passive_source_contract_embree", [](embree::EmbreeSceneManager&, int32_t mode, float reflected,
                                                     float thermal, float sif) {
        return passive_source_contract_dict(mode, "embree", "embree.cpp.passive_source_contract", reflected, thermal,
                                            sif);
    });
}

}  // namespace qaro::module
