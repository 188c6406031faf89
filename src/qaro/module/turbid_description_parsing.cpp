/*
 * Converts a Python description into a record that holds both the data and a request viewing it.
 * The mandatory geometry is converted first, then the offset arrays, the components and the
 * overlaps; only when these containers are complete are spans to them stored in the request.
 * Quality, budget and the candidate limit come from the function arguments, the revisions from the
 * dictionary. Wrong types, shapes or names end the parse with an exception, so no partly filled
 * record is returned. The code works on Python objects throughout and needs the interpreter lock.
 */
#include "module/turbid_description_parsing.hpp"

#include <limits>
#include <stdexcept>

#include "module/integer_arrays.hpp"
#include "turbid/turbid_sampling_config.hpp"

namespace qaro::module {

namespace {

using backend::TurbidPlacedComponent;

// The fallback applies only when the key is absent. A key that is present with None is still cast,
// which fails for the integer types used here.
template <typename T>
T optional_value(const py::dict& d, const char* key, T fallback) {
    const py::str k(key);
    return d.contains(k) ? d[k].cast<T>() : fallback;
}

// A sequence-valued key of exactly `count` items, each converted to T, or nothing.
template <typename T>
bool read_fixed(const py::dict& d, const char* key, size_t count, T* out, const std::string& length_message) {
    // An absent key leaves `out` untouched, so the component keeps its initial values. The length
    // is compared before the first write because `out` is a plain pointer to a fixed-size array.
    const py::str k(key);
    if (!d.contains(k)) return false;
    const py::sequence items = d[k].cast<py::sequence>();
    if (py::len(items) != count) throw py::value_error(length_message);
    for (size_t i = 0; i < count; ++i) out[i] = items[i].cast<T>();
    return true;
}

std::string must_contain(const char* key, size_t count) {
    return std::string(key) + " must contain " + std::to_string(count) + " values";
}

// The code is the name's position in the table, so "plagiophile" gives 3 and reordering the names
// would change the codes. The match is exact, including case, and the loop bound must equal the
// table length.
uint8_t leaf_angle_code(const std::string& name) {
    static const char* const kNames[] = {"spherical", "planophile", "erectophile", "plagiophile", "extremophile",
                                         "uniform"};
    for (uint8_t code = 0; code < 6; ++code)
        if (name == kNames[code]) return code;
    throw py::value_error("unknown de Wit leaf-angle distribution: " + name);
}

// Keys read with c[...] are required, and a missing one raises. Those read through read_fixed or
// optional_value may be left out.
TurbidPlacedComponent parse_component(const py::dict& c) {
    TurbidPlacedComponent out;
    out.instance_id = c["instance_id"].cast<uint64_t>();
    out.component_id = c["component_id"].cast<uint64_t>();
    out.medium_id = c["medium_id"].cast<uint64_t>();
    out.geometry_id = c["geometry_id"].cast<uint64_t>();
    read_fixed(c, "object_to_world", 12, out.object_to_world, must_contain("object_to_world", 12));
    read_fixed(c, "bounds_min", 3, out.bounds_min, must_contain("bounds_min", 3));
    read_fixed(c, "bounds_max", 3, out.bounds_max, must_contain("bounds_max", 3));
    out.leaf_area_density = c["leaf_area_density"].cast<float>();
    out.leaf_length = c["leaf_length"].cast<float>();
    out.leaf_width = c["leaf_width"].cast<float>();
    // The cast to an 8-bit type refuses a number that does not fit, such as 300, instead of
    // wrapping it; whether a fitting value is meaningful is not decided here.
    out.sidedness = optional_value<uint8_t>(c, "sidedness", 2);
    out.leaf_angle_distribution = leaf_angle_code(c["leaf_angle_distribution"].cast<std::string>());
    out.closed_orientation = optional_value<int8_t>(c, "closed_orientation", 1);
    read_fixed(c, "property_ids", 4, out.property_ids, "property_ids must contain four stable identifiers");
    return out;
}

// An index or offset array: exact unsigned integers (a value that would wrap is
// refused with the shape message of its key) of the expected rank.
template <typename T>
py::array_t<T, py::array::c_style | py::array::forcecast> exact_array(const py::handle& value, py::ssize_t rank,
                                                                      py::ssize_t columns, const std::string& message) {
    // Conversion failures come in two kinds: a value that cannot be held exactly adds the
    // converter's explanation to the message, anything else gives the shape message alone.
    ExactIntegerArray<T> converted = exact_unsigned_array<T>(value);
    if (!converted.converted) {
        if (converted.inexact_value()) throw py::value_error(message + " (" + converted.problem + ")");
        throw py::value_error(message);
    }
    const auto& a = converted.array;
    // `columns` of 0 skips the column test, which also keeps shape(1) from being asked of a
    // one-dimensional array.
    if (a.ndim() != rank || (columns > 0 && a.shape(1) != columns)) throw py::value_error(message);
    return converted.array;
}

// The length is the number of rows, not of elements: a [10, 3] triangle array gives 10, although
// 30 integers lie behind the pointer. The span owns nothing, so the array must outlive it.
template <typename T>
backend::RequestSpan<T> span_of(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
    return {a.data(), a.ndim() > 0 ? static_cast<size_t>(a.shape(0)) : 0};
}

}  // namespace

ParsedTurbidSceneDescription parse_turbid_scene_description(const py::dict& d, const std::string& quality,
                                                            uint64_t seed, uint32_t sample_budget,
                                                            uint64_t max_candidates) {
    for (const char* key : {"components", "vertices", "triangles"})
        if (!d.contains(key))
            throw py::value_error("Turbid sampling diagnostic requires components, vertices, and triangles");

    ParsedTurbidSceneDescription out;
    // ensure() reports a failed conversion as an empty handle instead of throwing, so the handle
    // is tested below before its dimensions are read.
    out.vertices = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(d["vertices"]);
    const ExactIntegerArray<uint32_t> triangles = exact_unsigned_array<uint32_t>(d["triangles"]);
    if (!out.vertices || out.vertices.ndim() != 2 || out.vertices.shape(1) != 3)
        throw py::value_error("vertices must have float32 shape [n, 3]");
    const char* triangle_message = "triangles must have uint32 shape [n, 3]";
    // Tested before the general failure so that an inexact index is reported with its cause, not
    // just as a wrong shape.
    if (triangles.inexact_value())
        throw py::value_error(std::string(triangle_message) + " (" + triangles.problem + ")");
    if (!triangles.converted || triangles.array.ndim() != 2 || triangles.array.shape(1) != 3)
        throw py::value_error(triangle_message);
    out.triangles = triangles.array;

    // Ties each optional key to its error text and to the member of `out` that receives it, so a
    // single loop treats all the offset arrays alike.
    struct OffsetKey {
        const char* key;
        const char* message;
        py::array_t<uint64_t, py::array::c_style | py::array::forcecast>* target;
    };
    const OffsetKey offsets[] = {
        {"component_vertex_offsets", "component_vertex_offsets must have uint64 shape [owners+1]",
         &out.component_vertex_offsets},
        {"component_triangle_offsets", "component_triangle_offsets must have uint64 shape [owners+1]",
         &out.component_triangle_offsets},
        {"component_part_offsets", "component_part_offsets must have uint64 shape [owners+1]",
         &out.component_part_offsets},
        {"part_vertex_offsets", "part_vertex_offsets must have uint64 shape [parts+1]", &out.part_vertex_offsets},
        {"part_triangle_offsets", "part_triangle_offsets must have uint64 shape [parts+1]", &out.part_triangle_offsets},
    };
    // A missing key becomes an array of length zero, which later yields an empty span. For a given
    // array only the rank is checked, not that its length matches the owners or parts.
    for (const OffsetKey& o : offsets) {
        *o.target = d.contains(o.key) ? exact_array<uint64_t>(d[o.key], 1, 0, o.message)
                                      : py::array_t<uint64_t, py::array::c_style | py::array::forcecast>(0);
    }

    const py::sequence components = d["components"].cast<py::sequence>();
    out.components.reserve(py::len(components));
    for (const py::handle c : components) out.components.push_back(parse_component(c.cast<py::dict>()));
    // By default there is one zero more than there are components: three components give {0, 0, 0,
    // 0}, so each pair of neighbouring offsets encloses an empty range.
    out.overlap_offsets = d.contains("overlap_offsets") ? d["overlap_offsets"].cast<std::vector<uint64_t>>()
                                                        : std::vector<uint64_t>(out.components.size() + 1, 0);
    if (d.contains("overlap_medium_ids"))
        out.overlap_medium_ids = d["overlap_medium_ids"].cast<std::vector<uint64_t>>();

    backend::TurbidSamplingDebugRequest& r = out.request;
    backend::TurbidDomainDescriptor& desc = r.descriptor;
    desc.contract_revision = optional_value<uint32_t>(d, "contract_revision", 1);
    r.domain_key = optional_value<uint64_t>(d, "domain_key", 0);
    desc.medium_kind = 0;
    desc.domain_revision = optional_value<uint64_t>(d, "domain_revision", 1);
    desc.geometry_revision = optional_value<uint64_t>(d, "geometry_revision", 1);
    desc.transport_revision = optional_value<uint64_t>(d, "transport_revision", 1);
    desc.property_revision = optional_value<uint64_t>(d, "property_revision", 1);
    desc.illumination_revision = optional_value<uint64_t>(d, "illumination_revision", 1);
    desc.microclimate_revision = optional_value<uint64_t>(d, "microclimate_revision", 1);
    // These spans hold raw pointers into the vectors, so the vectors must not grow or be
    // reassigned from here on.
    desc.components = {out.components.data(), out.components.size()};
    desc.overlap_offsets = {out.overlap_offsets.data(), out.overlap_offsets.size()};
    desc.overlap_medium_ids = {out.overlap_medium_ids.data(), out.overlap_medium_ids.size()};
    r.sampling_revision = optional_value<uint64_t>(d, "sampling_revision", 1);

    const backend::TurbidQualityLevel* level = backend::find_turbid_quality(quality);
    if (level == nullptr) throw py::value_error("unknown Turbid sampling quality: " + quality);
    r.config.quality = level->quality;
    // A budget of 0 selects the default of the quality level; another value, such as 500, is taken
    // as given.
    r.config.sample_budget = sample_budget != 0 ? sample_budget : level->default_budget;
    r.config.seed = seed;
    // Fixed for this path and not read from the dictionary: 4 by 8 bins make 32 orientation bins.
    r.config.orientation_theta_bins = 4;
    r.config.orientation_phi_bins = 8;
    r.config.max_samples_per_leaf_cell = 64;

    // The spans point straight into the array buffers. An input that already has the right type
    // and layout may be used without a copy, so later writes to it from Python would show through
    // the request.
    r.vertices = span_of(out.vertices);
    r.triangles = span_of(out.triangles);
    r.component_vertex_offsets = span_of(out.component_vertex_offsets);
    r.component_triangle_offsets = span_of(out.component_triangle_offsets);
    r.component_part_offsets = span_of(out.component_part_offsets);
    r.part_vertex_offsets = span_of(out.part_vertex_offsets);
    r.part_triangle_offsets = span_of(out.part_triangle_offsets);
    // Checked before narrowing: 4294967295 passes, while 4294967296 would wrap to 0 in the cast
    // below.
    if (max_candidates > std::numeric_limits<uint32_t>::max())
        throw std::overflow_error("Turbid candidate limit exceeds uint32 candidate indexing");
    r.candidate_limit = static_cast<uint32_t>(max_candidates);
    return out;
}

}  // namespace qaro::module
