/*
 * Checks the arrays that Python passes to the templated field bodies, packs them into backend
 * inputs, and shapes the results as dictionaries. A source build first turns its arrays into
 * checked spectral inputs, before the scene's field table is copied, and then attaches them to the
 * field built in that staged copy. A lookup validates its queries, derives one owner selector per
 * query and returns its columns. Nothing here keeps state or commits, so an error thrown from
 * these helpers leaves the scene's field table as it was.
 */
#include "module/turbid_field_bodies.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/input_checks.hpp"

namespace qaro::module {

namespace {

using IdArray = py::array_t<uint64_t, py::array::c_style | py::array::forcecast>;

// The limit is the largest float. Infinity exceeds it and NaN compares false, so both are rejected
// by the one comparison.
bool finite_f32(float v) { return std::fabs(v) <= 3.4028235e38f; }

// The array type forces dense row-major storage, so one pointer range covers a matrix too: entry
// (e, x) lands at e * columns + x.
std::vector<float> to_vector(const TurbidFloatArray& a) { return std::vector<float>(a.data(), a.data() + a.size()); }

// Any numeric array as uint64 (a negative id wraps to the all-ones "none").
IdArray id_array(const py::object& value) {
    // Converting in two steps lets numpy pick the value's own type first. A list holding -1
    // becomes a signed array, and the cast to uint64 then wraps it to 18446744073709551615.
    py::array any = py::array::ensure(value);
    // A value numpy cannot convert yields a zero-length array, which the caller's length check
    // compares with the query count.
    if (!any) return IdArray();
    return IdArray::ensure(any);
}

}  // namespace

// Serves two kinds of list. An axis must rise strictly, so {500, 500} fails; with `unit_interval`
// order is ignored and repeats pass, so {0.98, 0.98} is accepted while 1.2 is not.
void validate_turbid_spectral_axis(const TurbidFloatArray& values, const char* item, bool unit_interval) {
    const std::string name(item);
    if (values.ndim() != 1 || values.shape(0) < 1)
        throw py::value_error(name + " must be a non-empty one-dimensional array");
    const auto v = values.unchecked<1>();
    for (py::ssize_t i = 0; i < values.shape(0); ++i) {
        if (!finite_f32(v(i)) || !(v(i) > 0.0f) || (unit_interval && !(v(i) <= 1.0f)))
            throw py::value_error(name + " contains a value outside its domain");
        // The first element has no predecessor, hence the i > 0 guard before v(i - 1) is read.
        if (!unit_interval && i > 0 && !(v(i) > v(i - 1))) throw py::value_error(name + " must be strictly increasing");
    }
}

// Shapes are settled before any element is read. The values can then be walked as one flat run,
// and zero is allowed, unlike on the wavelength axes.
void validate_turbid_sif_matrices(const TurbidFloatArray& forward, const TurbidFloatArray& backward,
                                  py::ssize_t emission, py::ssize_t excitation) {
    if (forward.ndim() != 2 || backward.ndim() != 2 || forward.shape(0) != emission || backward.shape(0) != emission ||
        forward.shape(1) != excitation || backward.shape(1) != excitation)
        throw py::value_error("SIF matrices must have shape [emission, excitation]");
    for (const TurbidFloatArray* m : {&forward, &backward})
        for (py::ssize_t i = 0; i < m->size(); ++i)
            if (!finite_f32(m->data()[i]) || m->data()[i] < 0.0f)
                throw py::value_error("SIF matrices must be finite and non-negative");
}

backend::TurbidSpectralInputs thermal_source_inputs(const TurbidFloatArray& wavelengths,
                                                    const TurbidFloatArray& emissivity) {
    // The general axis check comes first, so the thermal range check receives a non-empty, finite,
    // increasing list.
    validate_turbid_spectral_axis(wavelengths, "thermal wavelengths");
    backend::require_thermal_wavelengths(wavelengths.data(), static_cast<size_t>(wavelengths.size()));
    validate_turbid_spectral_axis(emissivity, "thermal emissivity", true);
    // With 5 wavelengths, 1 or 5 emissivities pass and 2 fail. A single value is stored as one
    // element, not expanded here, so readers of the inputs must handle both lengths.
    if (emissivity.size() != 1 && emissivity.size() != wavelengths.size())
        throw py::value_error("thermal emissivity must be scalar or match wavelength count");
    backend::TurbidSpectralInputs inputs;
    inputs.kind = backend::TurbidObservationSourceKind::thermal_emission;
    inputs.wavelengths = to_vector(wavelengths);
    inputs.emissivity = to_vector(emissivity);
    return inputs;
}

backend::TurbidSpectralInputs sif_source_inputs(const TurbidFloatArray& emission, const TurbidFloatArray& excitation,
                                                const TurbidFloatArray& forward, const TurbidFloatArray& backward) {
    // Both axes are checked before the matrices because their sizes define the expected matrix
    // shape.
    validate_turbid_spectral_axis(emission, "SIF emission wavelengths");
    validate_turbid_spectral_axis(excitation, "SIF excitation wavelengths");
    validate_turbid_sif_matrices(forward, backward, emission.size(), excitation.size());
    backend::TurbidSpectralInputs inputs;
    inputs.kind = backend::TurbidObservationSourceKind::sif_emission;
    // The field's main axis is the emission one, as that is what the source radiates in;
    // excitation is kept apart and gives the column count of both flattened matrices.
    inputs.wavelengths = to_vector(emission);
    inputs.excitation_wavelengths = to_vector(excitation);
    inputs.sif_forward_matrix = to_vector(forward);
    inputs.sif_backward_matrix = to_vector(backward);
    return inputs;
}

backend::TurbidFieldChannels fixed_turbid_field_channels(backend::TurbidStateField source,
                                                         backend::TurbidStateField other) {
    backend::TurbidFieldChannels c;
    c.source = source;
    // Direct and diffuse light read the same state field: temperature for a thermal source, apar
    // for a SIF source, whose source channel is phi_f.
    c.direct = c.diffuse = other;
    return c;
}

// Looks in the staged table, not the scene's, since the new field exists only there until the
// commit. The returned reference points into `staged` and must not be used once that table is
// moved away.
backend::OwnedTurbidField& turbid_field_with_inputs(backend::TurbidFieldStorage& staged,
                                                    const backend::TurbidFieldToken& token,
                                                    backend::TurbidSpectralInputs&& inputs) {
    const auto found = staged.fields.find(token.field_id);
    // This call has to throw, because the next line dereferences the iterator.
    if (found == staged.fields.end()) backend::throw_stale_turbid_field_token();
    backend::set_spectral_inputs(found->second, std::move(inputs));
    return found->second;
}

void build_host_sif_spectra(backend::OwnedTurbidField& field, const backend::TurbidDomainStorage::Resident& domain,
                            const backend::OwnedTurbidState& held, uint64_t bands) {
    // `bands` is the number of excitation wavelengths, compared here by count. The separate empty
    // test refuses a state without a spectrum even if `bands` were 0. The exception reaches Python
    // as a ValueError, and the staged table is dropped uncommitted.
    if (held.spectrum.wavelengths.empty() || held.spectrum.wavelengths.size() != bands)
        throw std::invalid_argument("Turbid SIF source requires matching resident radiation bands");
    backend::build_turbid_sif_spectral_field(field, domain, held, bands);
}

py::dict turbid_source_dict(const backend::TurbidFieldToken& token, const char* backend, const char* executor,
                            const char* workflow, const py::dict& state_dict) {
    py::dict d = turbid_field_assembly_dict(token, backend, executor);
    // Replaces the "turbid_field_assembly" text that the assembly dictionary has already set, so
    // it must follow that call.
    d["workflow"] = workflow;
    // Stores a reference to the caller's dictionary, not a copy, so later edits to it show in the
    // result.
    d["state_token"] = state_dict;
    return d;
}

py::array_t<float> copy_of_turbid_array(const TurbidFloatArray& a) {
    // Without a base object pybind11 copies the data. The input may share memory with the caller's
    // numpy array, so the copy keeps the result independent of later writes to it.
    return py::array_t<float>(std::vector<py::ssize_t>{a.size()}, a.data());
}

// Zero queries pass, and normals need not have unit length: (0, 0, 2) is accepted.
void validate_turbid_field_queries(const TurbidFloatArray& positions, const TurbidFloatArray& normals) {
    if (positions.ndim() != 2 || normals.ndim() != 2 || positions.shape(1) != 3 || normals.shape(1) != 3 ||
        positions.shape(0) != normals.shape(0))
        throw py::value_error("Turbid field lookup positions/normals must be matching [N,3] arrays");
    const auto p = positions.unchecked<2>();
    const auto n = normals.unchecked<2>();
    for (py::ssize_t i = 0; i < positions.shape(0); ++i) {
        for (py::ssize_t a = 0; a < 3; ++a)
            if (!(std::fabs(static_cast<double>(p(i, a))) <= 1.7976931348623157e308) ||
                !(std::fabs(static_cast<double>(n(i, a))) <= 1.7976931348623157e308))
                throw py::value_error("Turbid field lookup position/normal must be finite");
        // Summing in double keeps tiny normals valid: a component of 1e-30 squares to 1e-60, which
        // would underflow to zero in float.
        double len2 = 0.0;
        for (py::ssize_t a = 0; a < 3; ++a) len2 += static_cast<double>(n(i, a)) * n(i, a);
        if (!(len2 > 0.0)) throw py::value_error("Turbid field lookup normal must be non-zero");
    }
}

std::vector<backend::TurbidFieldOwnerSelector> turbid_field_selectors(const py::object& owner_ids,
                                                                      const py::object& medium_ids,
                                                                      const py::object& alias_ids, py::ssize_t n) {
    // An empty result makes the lookup body pass a null selector for each query. Giving just one
    // or two of the arrays is an error, so a selector is never half filled.
    if (owner_ids.is_none() && medium_ids.is_none() && alias_ids.is_none()) return {};
    if (owner_ids.is_none() || medium_ids.is_none() || alias_ids.is_none())
        throw py::value_error("Turbid field lookup selector requires owner, medium, and resolved alias arrays");
    const IdArray owners = id_array(owner_ids), media = id_array(medium_ids), aliases = id_array(alias_ids);
    // The null test comes first because a failed conversion leaves a handle whose dimensions
    // cannot be read.
    for (const IdArray* a : {&owners, &media, &aliases})
        if (!*a || a->ndim() != 1 || a->shape(0) != n)
            throw py::value_error("Turbid field lookup selector arrays must match query count");
    std::vector<backend::TurbidFieldOwnerSelector> selectors(static_cast<size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) selectors[static_cast<size_t>(i)] = {owners.at(i), media.at(i), aliases.at(i)};
    return selectors;
}

// Row i of the three columns belongs to query i. The arrays are stored by reference, without
// copying.
py::dict turbid_field_lookup_dict(const py::dict& token_dict, const TurbidFieldLookupColumns& columns,
                                  const TurbidFieldTags& tags) {
    py::dict d;
    d["field_token"] = token_dict;
    d["values"] = columns.values;
    d["matched_depth"] = columns.matched;
    d["fallback_depth"] = columns.fallback;
    d["backend"] = tags.backend;
    d["workflow"] = "turbid_field_lookup";
    d["executor"] = tags.lookup_executor;
    d["native"] = true;
    return d;
}

}  // namespace qaro::module
