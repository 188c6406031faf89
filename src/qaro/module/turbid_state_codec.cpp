/*
 * Moves Turbid tokens, per-sample states and field lists between Python objects and native
 * structs, stopping with an exception at the first input it refuses. A state is read from the
 * outside in: the SoA reader takes p_sun, then gives the sunlit and shaded mappings to the
 * per-class reader, which fetches one float array per field and the flags last. The same sample
 * count n is passed down to each array check, so the resulting vectors have equal length. Results
 * own their values, and nothing is kept between calls.
 */
#include "module/turbid_state_codec.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qaro::module {

namespace {

using backend::TurbidStateField;
using turbid::TurbidStateToken;

// Conversion gives one contiguous row-major block, so data() can be read as a flat run. The forced
// cast also narrows without an error, so a caller that cares about exact values must look at the
// input type first.
template <typename T>
using ConvertedArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

[[noreturn]] void refuse_flag() { throw std::invalid_argument("Turbid convergence flag must be zero or one"); }

// Convergence flags are checked before they are narrowed to bytes, so 256 or
// 0.7 cannot wrap or truncate into a valid flag: booleans and numbers exactly 0
// or 1 pass, anything else is refused.
std::vector<uint8_t> convergence_flags_from_python(const py::handle& value, uint64_t n, const std::string& leaf_class) {
    // ensure() returns an empty object and clears the Python error instead of throwing, so the
    // null test has to come before ndim() and shape().
    const py::array raw = py::array::ensure(value);
    if (!raw || raw.ndim() != 1 || static_cast<uint64_t>(raw.shape(0)) != n)
        throw py::value_error(leaf_class + ".converged must be a sample array");
    // The kinds are bool, signed, unsigned and float. The test precedes the cast because a forced
    // cast would also take the text "1" or drop the imaginary part of a complex number.
    if (std::strchr("biuf", raw.dtype().kind()) == nullptr) refuse_flag();
    // An int64 too large for an exact double rounds, but stays far from 0 and 1, so the test below
    // still refuses it.
    const ConvertedArray<double> values = ConvertedArray<double>::ensure(raw);
    if (!values) refuse_flag();
    std::vector<uint8_t> flags(n);
    for (uint64_t i = 0; i < n; ++i) {
        const double v = values.data()[i];
        // NaN differs from both values and is refused; -0.0 equals 0.0 and is stored as 0.
        if (v != 0.0 && v != 1.0) refuse_flag();
        flags[i] = v == 1.0 ? 1 : 0;
    }
    return flags;
}

}  // namespace

py::dict turbid_state_token_to_dict(const TurbidStateToken& t, const std::string& backend,
                                    const std::string& executor) {
    py::dict d;
    d["state_id"] = py::int_(t.state_id);
    d["domain_id"] = py::int_(t.domain_id);
    d["stage"] = py::str(turbid::turbid_workflow_stage_name(t.stage));
    d["workflow_revision"] = py::int_(t.workflow_revision);
    d["domain_revision"] = py::int_(t.domain_revision);
    d["geometry_revision"] = py::int_(t.geometry_revision);
    d["transport_revision"] = py::int_(t.transport_revision);
    d["property_revision"] = py::int_(t.property_revision);
    d["illumination_revision"] = py::int_(t.illumination_revision);
    d["microclimate_revision"] = py::int_(t.microclimate_revision);
    d["sampling_revision"] = py::int_(t.sampling_revision);
    d["state_revision"] = py::int_(t.state_revision);
    d["backend"] = py::str(backend);
    d["workflow"] = py::str("turbid_state_residency");
    d["executor"] = py::str(executor);
    d["native"] = py::bool_(true);
    return d;
}

// Picks an integer object first, then lets the strict caster check the range: -1 and 2**64 are
// refused, while True passes as 1 because bool is a Python int.
uint64_t turbid_u64_from_python(const py::handle& value, const char* key) {
    // Only ints and objects with __index__ (numpy integers): their integer value
    // is exact, while __int__ would truncate a float32 or a Decimal.
    py::object integer;
    if (PyLong_Check(value.ptr())) {
        integer = py::reinterpret_borrow<py::object>(value);
    } else if (!PyFloat_Check(value.ptr()) && PyIndex_Check(value.ptr())) {
        // PyNumber_Index returns a new reference, hence steal. On failure it returns null with a
        // Python error set, which is cleared so that only the cast_error below is reported.
        integer = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
        if (!integer) PyErr_Clear();
    }
    py::detail::make_caster<uint64_t> caster;
    if (!integer || !caster.load(integer, /*convert=*/false))
        throw py::cast_error(std::string(key) + " must be an unsigned 64-bit integer, not " +
                             py::type::handle_of(value).attr("__name__").cast<std::string>());
    return py::detail::cast_op<uint64_t>(caster);
}

TurbidStateToken turbid_state_token_from_dict(const py::dict& d) {
    // Each key is required: a missing one raises the interpreter's KeyError.
    const auto u64 = [&d](const char* key) { return turbid_u64_from_python(py::object(d[key]), key); };
    TurbidStateToken t;
    t.state_id = u64("state_id");
    t.domain_id = u64("domain_id");
    t.stage = turbid::parse_turbid_workflow_stage(py::object(d["stage"]).cast<std::string>());
    t.workflow_revision = u64("workflow_revision");
    t.domain_revision = u64("domain_revision");
    t.geometry_revision = u64("geometry_revision");
    t.transport_revision = u64("transport_revision");
    t.property_revision = u64("property_revision");
    t.illumination_revision = u64("illumination_revision");
    t.microclimate_revision = u64("microclimate_revision");
    t.sampling_revision = u64("sampling_revision");
    t.state_revision = u64("state_revision");
    // The check takes the whole token, so it must follow the last assignment.
    turbid::validate_turbid_state_token(t);
    return t;
}

// None becomes a zero-dimensional NaN in numpy and is refused by the ndim test. Values inside the
// array are not examined, so a NaN sample passes.
std::vector<float> turbid_sample_array_from_python(const py::handle& value, uint64_t n, const std::string& item) {
    const ConvertedArray<float> array = ConvertedArray<float>::ensure(value);
    if (!array || array.ndim() != 1 || static_cast<uint64_t>(array.shape(0)) != n)
        throw py::value_error(item + " must be a one-dimensional sample array");
    return std::vector<float>(array.data(), array.data() + n);
}

backend::TurbidStateFieldArrays turbid_state_from_dict(const py::dict& d, uint64_t n, const std::string& leaf_class) {
    backend::TurbidStateFieldArrays arrays;
    // The loop counter is both the enum code and the slot in arrays.fields, so the codes must run
    // from 0 without gaps.
    for (size_t code = 0; code < backend::kTurbidStateFieldCount; ++code) {
        const std::string name = backend::turbid_state_field_name(static_cast<TurbidStateField>(code));
        if (!d.contains(name)) throw py::value_error(leaf_class + " Turbid state is missing " + name);
        arrays.fields[code] = turbid_sample_array_from_python(d[name.c_str()], n, leaf_class + "." + name);
    }
    if (!d.contains("converged")) throw py::value_error(leaf_class + " Turbid state is missing converged");
    arrays.converged = convergence_flags_from_python(d["converged"], n, leaf_class);
    return arrays;
}

backend::TurbidStateSoA turbid_state_soa_from_dict(const py::dict& d, uint64_t n) {
    // All three keys are tested before any array is converted, so a missing key is reported ahead
    // of a bad shape.
    for (const char* key : {"p_sun", "sunlit", "shaded"})
        if (!d.contains(key)) throw py::value_error("Turbid state requires p_sun, sunlit, and shaded SoA values");
    backend::TurbidStateSoA soa;
    soa.p_sun = turbid_sample_array_from_python(d["p_sun"], n, "p_sun");
    // A mapping that is not a dict goes through the dict constructor.
    const auto leaf_class = [&d, n](const char* name) {
        py::object value = d[name];
        const py::dict mapping = py::isinstance<py::dict>(value) ? py::reinterpret_borrow<py::dict>(value)
                                                                  : py::dict(value);
        return turbid_state_from_dict(mapping, n, name);
    };
    soa.sunlit = leaf_class("sunlit");
    soa.shaded = leaf_class("shaded");
    return soa;
}

backend::TurbidStateField turbid_state_field_from_text(const std::string& text) {
    const auto field = backend::find_turbid_state_field(text);
    if (!field) throw std::invalid_argument("unknown Turbid state field: " + text);
    return *field;
}

std::vector<TurbidStateField> turbid_state_field_list_from_python(const py::sequence& names) {
    std::vector<TurbidStateField> fields;
    fields.reserve(py::len(names));
    for (const py::handle item : names) {
        const TurbidStateField field = turbid_state_field_from_text(item.cast<std::string>());
        // The result keeps the caller's order. The linear search stays short because a repeated
        // field ends the loop.
        if (std::find(fields.begin(), fields.end(), field) != fields.end())
            throw py::value_error("duplicate Turbid aggregation field");
        fields.push_back(field);
    }
    return fields;
}

}  // namespace qaro::module
