/*
 * Turns native run results into Python dictionaries and reads a few options from Python in the
 * other direction. Process payloads go through wrap_with_execution, which first walks the payload
 * for non-finite values and then attaches the execution record; the multiband energy-balance
 * envelope is built on top of it. Camera results take a separate path that checks their raw
 * vectors before packing them. Both paths end in execution_identity_to_dict, which refuses backend
 * or workflow codes that have no name.
 */
#include "module/result_dicts.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "core/result_checks.hpp"

namespace qaro::module {

const char* backend_name(uint8_t code) {
    switch (code) {
        case 0: return "optix";
        case 1: return "vulkan";
        case 2: return "embree";
        default: return nullptr;
    }
}

namespace {

// The code is the index into the table, so the order of entries must not change and new names go
// at the end. Codes 0 to 14 are in range, but slot 10 is null, so 10 is reported as unknown just
// like 15.
const char* workflow_name(uint8_t code) {
    static const char* const names[] = {"optical_backward",
                                        "optical_forward",
                                        "optical_flux",
                                        "optical_brf",
                                        "radiation_field_process",
                                        "physiology_solver",
                                        "photosynthesis_process_static",
                                        "photosynthesis_process_dynamic",
                                        "photosynthesis_process",
                                        "energy_balance_process",
                                        nullptr,
                                        "sif_process_finalization",
                                        "sif_source_assembly",
                                        "lidar_point_cloud",
                                        "lidar_waveform"};
    return code < sizeof(names) / sizeof(names[0]) ? names[code] : nullptr;
}

}  // namespace

// Both names are resolved and tested before the dictionary is built; pybind11 would otherwise
// store a null string as None.
py::dict execution_identity_to_dict(const backend::NativeExecutionIdentity& identity) {
    const char* backend = backend_name(identity.backend);
    if (backend == nullptr) throw std::runtime_error("unknown native backend identity");
    const char* workflow = workflow_name(identity.workflow);
    if (workflow == nullptr) throw std::runtime_error("unknown native workflow identity");
    py::dict d;
    d["backend"] = backend;
    d["workflow"] = workflow;
    d["executor"] = py::str(identity.executor);
    d["native"] = py::bool_(identity.native);
    return d;
}

// Recurses through containers while building the name for the error. A dict entry replaces the
// path with its own key, while a tuple or list appends the index: the second item of a tuple
// payload is "payload[1]", and the first item of a list under the key "leaf" is "leaf[0]". Values
// of other types, such as integers and None, are passed over.
void require_finite_payload(const py::handle& value, const std::string& run, const std::string& path) {
    if (py::isinstance<py::dict>(value)) {
        for (const auto& item : py::reinterpret_borrow<py::dict>(value))
            require_finite_payload(item.second, run, py::str(item.first).cast<std::string>());
    } else if (py::isinstance<py::tuple>(value) || py::isinstance<py::list>(value)) {
        size_t k = 0;
        for (const py::handle item : value) require_finite_payload(item, run, path + "[" + std::to_string(k++) + "]");
    } else if (py::isinstance<py::array_t<float>>(value)) {
        const auto a = py::reinterpret_borrow<py::array_t<float>>(value);
        // The scan walks size() floats from data(), which matches the elements only when they lie
        // dense in C order.
        if (a.flags() & py::array::c_style)
            backend::require_finite_result(a.data(), static_cast<size_t>(a.size()), run.c_str(), path.c_str());
    } else if (py::isinstance<py::float_>(value)) {
        // The value is tested as float32, so a double that is finite but beyond that range, such
        // as 1e39, counts as infinite.
        const float v = static_cast<float>(value.cast<double>());
        backend::require_finite_result(&v, 1, run.c_str(), path.c_str());
    }
}

// The executor name serves as the run name in the error. The payload object itself goes into the
// result, not a copy of it.
py::dict wrap_with_execution(const py::object& payload, const backend::NativeExecutionIdentity& identity) {
    require_finite_payload(payload, identity.executor, "payload");
    py::dict execution = execution_identity_to_dict(identity);
    py::dict d;
    d["payload"] = payload;
    d["_execution"] = execution;
    return d;
}

// The tuple has three entries in either case, so Python code can unpack it without knowing whether
// the run was two-sided. With 3 bands and 100 primitives, top is [3, 100] and the sunlit fraction
// [100]; `bottom` is not read when one-sided.
py::dict energy_balance_multiband_envelope(int64_t bands, int64_t primitives, const std::vector<float>& top,
                                           const std::vector<float>& bottom, const std::vector<float>& sunlit_fraction,
                                           bool two_sided, const backend::NativeExecutionIdentity& identity) {
    py::tuple payload = py::make_tuple(vector_to_array({bands, primitives}, top),
                                       two_sided ? vector_to_array({bands, primitives}, bottom)
                                                 : vector_to_array({0, 0}, {}),
                                       vector_to_array({primitives}, sunlit_fraction));
    return wrap_with_execution(payload, identity);
}

// Accepts "radiance" without setting a flag, since optical_product_result_to_dict returns it
// regardless. Repeating a name has no further effect, and an unknown one raises ValueError.
backend::OpticalProductRequest make_optical_product_request(const py::iterable& outputs, int32_t max_output_order) {
    backend::OpticalProductRequest request;
    request.max_output_order = max_output_order;
    for (py::handle item : outputs) {
        const std::string name = item.cast<std::string>();
        if (name == "radiance") continue;
        if (name == "standard_error") request.standard_error = true;
        else if (name == "event_aov") request.event_aov = true;
        else if (name == "scattering_order") request.scattering_order = true;
        else throw py::value_error("unknown optical output name: " + name);
    }
    // Both bounds apply only when scattering_order is requested; otherwise the order is stored
    // unchecked. The largest accepted value gives 2147483645 + 2 = 2147483647 layers, the maximum
    // of a signed 32-bit integer.
    if (request.scattering_order && max_output_order < 0)
        throw py::value_error("max_output_order must be non-negative");
    // The layer count max_output_order + 2 must stay a 32-bit integer.
    if (request.scattering_order && max_output_order > 2147483645)
        throw py::value_error("max_output_order must be at most 2147483645");
    return request;
}

py::dict optical_product_result_to_dict(const backend::OpticalProductResult& r) {
    // Widened to 64 bits before multiplying: 4096 x 4096 pixels with 200 bands is 3355443200
    // values, more than a 32-bit int can hold.
    const int64_t H = r.height, W = r.width, B = r.n_bands;
    const size_t layer = static_cast<size_t>(H * W * B);
    backend::require_finite_result(r.radiance, "camera run", "radiance");
    backend::require_finite_result(r.standard_error, "camera run", "standard_error");
    backend::require_finite_result(r.event_aov, "camera run", "event_aov");
    backend::require_finite_result(r.scattering_order, "camera run", "scattering_order");
    py::dict d;
    d["payload"] = vector_to_array({H, W, B}, r.radiance);
    // Optional products get a key only when their vector is filled, so callers test for the key
    // instead of for an empty array.
    if (!r.standard_error.empty()) d["standard_error"] = vector_to_array({H, W, B}, r.standard_error);
    if (!r.event_aov.empty()) {
        // The names follow the order of the blocks in event_aov, which stores four full images
        // back to back. With H=2, W=3 and B=4 a layer is 24 values, so "medium" covers indices 24
        // to 47. The vector must hold 4 * layer values for the last block to stay in range.
        static const char* const keys[] = {"surface", "medium", "environment", "emission"};
        py::dict events;
        for (size_t k = 0; k < 4; ++k) {
            std::vector<float> block(r.event_aov.begin() + k * layer, r.event_aov.begin() + (k + 1) * layer);
            events[keys[k]] = vector_to_array({H, W, B}, block);
        }
        d["event_aov"] = events;
    }
    if (!r.scattering_order.empty())
        d["scattering_order"] = vector_to_array({r.order_layers, H, W, B}, r.scattering_order);
    d["_execution"] = execution_identity_to_dict(r.identity);
    return d;
}

// The fallback covers an absent key only; a key that is present with None or a negative number
// fails the cast.
uint64_t dict_int_or(const py::dict& d, const char* key, uint64_t fallback) {
    py::str k(key);
    if (!d.contains(k)) return fallback;
    return d[k].cast<uint64_t>();
}

// An absent key leaves x, y and z untouched, so the caller's initial values act as defaults. The
// length is checked before the first component is written.
void dict_float3(const py::dict& d, const char* key, float& x, float& y, float& z) {
    py::str k(key);
    if (!d.contains(k)) return;
    py::sequence seq = py::reinterpret_borrow<py::object>(d[k]).cast<py::sequence>();
    if (py::len(seq) != 3) throw py::value_error(std::string(key) + " must contain 3 values");
    x = seq[0].cast<float>();
    y = seq[1].cast<float>();
    z = seq[2].cast<float>();
}

}  // namespace qaro::module
