/*
 * Converts between Python dictionaries and the backend records for sampling configurations, domain
 * requests, scene relations and lifecycles. Input passes through casts that throw on a missing key
 * or an out-of-range integer, then through a backend validator where one exists, so callers
 * receive a complete record or an exception. A domain request builds on the sampling
 * configuration: the resolved budget sets the candidate limit, and a missing domain key is derived
 * by hashing. Output functions copy values into new Python objects and keep no reference to the
 * records.
 */
#include "module/turbid_domain_dicts.hpp"

#include <pybind11/numpy.h>

#include <limits>
#include <string>

#include "module/result_dicts.hpp"
#include "module/integer_arrays.hpp"
#include "turbid/turbid_ids.hpp"

namespace qaro::module {

namespace {

// The largest 64-bit value marks an absent alias medium, and is therefore also refused as a
// derived domain key.
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
// Starting state of the derived-key hash. Changing it changes the derived keys, so the same
// components would no longer map to the key they had before.
constexpr uint64_t kPrivateKeyStart = 0x249b979267e08809ull;

// Floats widen to Python doubles, so a stored 0.1f reads back as about 0.10000000149.
py::tuple triple(const float v[3]) { return py::make_tuple(v[0], v[1], v[2]); }

// "overlaps" as [n, 2] and "vertices" / "triangles" as [n, 3] arrays; a value
// that does not convert exactly counts as a wrong shape.
struct RelationArrays {
    ExactIntegerArray<uint64_t> overlaps;
    // Vertices are cast to float, so doubles are rounded, while ids and indices use the exact type
    // because a rounded one would name another element. The C-contiguous layout is what allows the
    // flat copy later.
    py::array_t<float, py::array::c_style | py::array::forcecast> vertices;
    ExactIntegerArray<uint32_t> triangles;
};

// The dimension test must come first, since asking a one-dimensional array for shape(1) throws an
// index error. Zero rows are fine: (0, 3) passes for three columns, but (0,) does not.
bool has_shape(const py::array& a, py::ssize_t columns) { return a.ndim() == 2 && a.shape(1) == columns; }

// Inexact values are reported first, with the specific problem appended to the message. The
// converted flag is tested before the shape so that a failed conversion is never inspected as an
// array.
template <typename T>
void require_shape(const ExactIntegerArray<T>& a, py::ssize_t columns, const char* message) {
    if (a.inexact_value()) throw py::value_error(std::string(message) + " (" + a.problem + ")");
    if (!a.converted || !has_shape(a.array, columns)) throw py::value_error(message);
}

backend::TurbidScenePart part_from_dict(const py::dict& d) {
    backend::TurbidScenePart p;
    p.part_id = d["part_id"].cast<uint64_t>();
    p.owner_id = d["owner_id"].cast<uint64_t>();
    p.medium_id = d["medium_id"].cast<uint64_t>();
    // Absence is passed as 2^64-1 here; None does not cast to an integer and throws.
    p.alias_medium_id = d["alias_medium_id"].cast<uint64_t>();
    p.domain_key = d["domain_key"].cast<uint64_t>();
    p.backend_instance_id = d["backend_instance_id"].cast<int32_t>();
    dict_float3(d, "shift", p.shift[0], p.shift[1], p.shift[2]);
    dict_float3(d, "bounds_min", p.bounds_min[0], p.bounds_min[1], p.bounds_min[2]);
    dict_float3(d, "bounds_max", p.bounds_max[0], p.bounds_max[1], p.bounds_max[2]);
    p.volume = d["volume"].cast<double>();
    p.vertex_offset = d["vertex_offset"].cast<uint64_t>();
    p.vertex_count = d["vertex_count"].cast<uint64_t>();
    p.triangle_offset = d["triangle_offset"].cast<uint64_t>();
    p.triangle_count = d["triangle_count"].cast<uint64_t>();
    return p;
}

}  // namespace

backend::TurbidSamplingConfig turbid_sampling_config_from_dict(const py::dict& d) {
    backend::TurbidSamplingConfig config;
    const std::string quality = d["quality"].cast<std::string>();
    const uint32_t budget = d["sample_budget"].cast<uint32_t>();
    config.seed = d["seed"].cast<uint64_t>();
    const backend::TurbidQualityLevel* level = backend::find_turbid_quality(quality);
    if (level == nullptr) throw py::value_error("unknown Turbid sampling quality: " + quality);
    config.quality = level->quality;
    // Budget 0 selects the level's default, while a nonzero budget such as 500 is kept whatever
    // the quality. Validation below runs on the resolved number, so defaults are checked as well.
    config.sample_budget = budget != 0 ? budget : level->default_budget;
    config.orientation_theta_bins = d["orientation_theta_bins"].cast<uint32_t>();
    config.orientation_phi_bins = d["orientation_phi_bins"].cast<uint32_t>();
    config.max_samples_per_leaf_cell = d["max_samples_per_leaf_cell"].cast<uint32_t>();
    backend::validate_turbid_sampling_config(config);
    return config;
}

// The hash depends on order: components (1, 2) and (3, 4) feed 1, 2, 3, 4, and swapping them gives
// another key. Only these ids count, so rebuilding the same components with other sampling
// settings finds the same key.
uint64_t derived_turbid_domain_key(const backend::TurbidDomainDescriptor& descriptor) {
    backend::TurbidFnv1a hash(kPrivateKeyStart);
    for (size_t k = 0; k < descriptor.components.size; ++k) {
        hash.value(descriptor.components[k].component_id);
        hash.value(descriptor.components[k].geometry_id);
    }
    return hash.digest();
}

ParsedTurbidSceneDescription turbid_domain_request_from_dict(const py::dict& description, const py::dict& d) {
    const backend::TurbidSamplingConfig config = turbid_sampling_config_from_dict(d);
    const std::string quality = d["quality"].cast<std::string>();
    // The budget passed on is the resolved one, never the 0 placeholder. The candidate limit is
    // 1024 per sample, so 4096 samples allow 4194304 candidates; the product is 64-bit because a
    // budget of 4194304 would already reach 2^32.
    ParsedTurbidSceneDescription parsed = parse_turbid_scene_description(
        description, quality, config.seed, config.sample_budget, uint64_t{1024} * config.sample_budget);
    // The parser received only quality, seed and budget from this dictionary, so the full
    // configuration is stored to carry the bin counts and the leaf cell limit.
    parsed.request.config = config;
    if (parsed.request.domain_key == 0) {
        const uint64_t key = derived_turbid_domain_key(parsed.request.descriptor);
        // A derived 0 would again read as "no key" and the largest value is reserved, so either
        // result is an error rather than being replaced by another key.
        if (key == 0 || key == kNone) throw py::value_error("Private Turbid descriptor domain key is reserved");
        parsed.request.domain_key = key;
    }
    return parsed;
}

backend::TurbidSceneRelations turbid_scene_relations_from_dict(const py::handle& relations) {
    const py::object d = py::reinterpret_borrow<py::object>(relations);
    backend::TurbidSceneRelations r;
    r.contract_revision = d["contract_revision"].cast<uint32_t>();
    r.relation_revision = d["relation_revision"].cast<uint64_t>();
    for (const py::handle o : d["owners"].cast<py::sequence>()) {
        const py::object owner = py::reinterpret_borrow<py::object>(o);
        // Positional initialization: the order of these values must follow the field order of the
        // owner record, and since they are all 64-bit ids the compiler would not notice a swap.
        r.owners.push_back({owner["owner_id"].cast<uint64_t>(), owner["instance_id"].cast<uint64_t>(),
                            owner["component_id"].cast<uint64_t>(), owner["medium_id"].cast<uint64_t>(),
                            owner["domain_key"].cast<uint64_t>()});
    }
    // Each part must be a real dict, whereas owners only need to support lookup by key.
    for (const py::handle p : d["parts"].cast<py::sequence>()) r.parts.push_back(part_from_dict(p.cast<py::dict>()));

    RelationArrays a;
    a.overlaps = exact_unsigned_array<uint64_t>(d["overlaps"]);
    // ensure returns a null array on failed conversion instead of throwing, hence the null test
    // before the shape test below.
    a.vertices = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(d["vertices"]);
    a.triangles = exact_unsigned_array<uint32_t>(d["triangles"]);
    require_shape(a.overlaps, 2, "Turbid global overlaps must have [n,2] shape");
    const char* geometry_message = "Turbid scene relation geometry must have [n,3] shapes";
    if (!a.vertices || !has_shape(a.vertices, 3)) throw py::value_error(geometry_message);
    require_shape(a.triangles, 3, geometry_message);

    const uint64_t* pairs = a.overlaps.array.data();
    // Pairs are read from the flat buffer by row: for [[4, 7], [5, 9]], row 1 is entries 2 and 3,
    // giving (5, 9). The two-column check above keeps these reads in range.
    for (py::ssize_t i = 0; i < a.overlaps.array.shape(0); ++i) r.overlaps.emplace_back(pairs[2 * i], pairs[2 * i + 1]);
    // size() counts elements, not rows, so 5 vertices are stored as 15 consecutive floats.
    r.vertices.assign(a.vertices.data(), a.vertices.data() + a.vertices.size());
    r.triangles.assign(a.triangles.array.data(), a.triangles.array.data() + a.triangles.array.size());
    // Runs last because the validator takes the whole record, with owners, parts, overlaps and
    // geometry filled in.
    backend::validate_turbid_scene_relations(r);
    return r;
}

// A report rather than a round trip: the contract revision, the geometry arrays and the part
// offsets are left out, so turbid_scene_relations_from_dict would fail on this dictionary for lack
// of keys.
py::dict turbid_scene_relations_to_dict(const backend::TurbidSceneRelations& r) {
    py::list owners, parts, overlaps;
    for (const backend::TurbidSceneOwner& o : r.owners) {
        py::dict d;
        d["owner_id"] = o.owner_id;
        d["instance_id"] = o.instance_id;
        d["component_id"] = o.component_id;
        d["medium_id"] = o.medium_id;
        d["domain_key"] = o.domain_key;
        owners.append(d);
    }
    for (const backend::TurbidScenePart& p : r.parts) {
        py::dict d;
        d["part_id"] = p.part_id;
        d["owner_id"] = p.owner_id;
        d["medium_id"] = p.medium_id;
        // The sentinel becomes None for Python. The explicit py::object gives the two branches a
        // common type.
        d["alias_medium_id"] = p.alias_medium_id == kNone ? py::object(py::none()) : py::int_(p.alias_medium_id);
        d["domain_key"] = p.domain_key;
        d["backend_instance_id"] = p.backend_instance_id;
        d["shift"] = triple(p.shift);
        d["bounds_min"] = triple(p.bounds_min);
        d["bounds_max"] = triple(p.bounds_max);
        d["volume"] = p.volume;
        d["vertex_count"] = p.vertex_count;
        d["triangle_count"] = p.triangle_count;
        parts.append(d);
    }
    for (const auto& pair : r.overlaps) overlaps.append(py::make_tuple(pair.first, pair.second));
    py::dict out;
    out["relation_revision"] = r.relation_revision;
    out["owners"] = owners;
    out["parts"] = parts;
    out["overlaps"] = overlaps;
    return out;
}

// The backend, executor and residency strings come from the caller's tags, because one lifecycle
// record type serves every backend; the workflow string is the same for all.
py::dict turbid_domain_lifecycle_to_dict(const backend::TurbidDomainLifecycle& l, const char* backend,
                                         const char* executor, const char* residency) {
    py::dict d;
    d["domain_key"] = l.domain_key;
    d["domain_id"] = l.domain_id;
    d["domain_revision"] = l.domain_revision;
    d["geometry_revision"] = l.geometry_revision;
    d["transport_revision"] = l.transport_revision;
    d["property_revision"] = l.property_revision;
    d["illumination_revision"] = l.illumination_revision;
    d["microclimate_revision"] = l.microclimate_revision;
    d["sampling_revision"] = l.sampling_revision;
    d["requested_sample_budget"] = l.requested_sample_budget;
    d["resident_sample_budget"] = l.resident_sample_budget;
    d["owner_count"] = l.owner_count;
    d["sample_count"] = l.sample_count;
    d["build_count"] = l.build_count;
    d["extension_count"] = l.extension_count;
    d["resident_revision"] = l.resident_revision;
    d["backend"] = backend;
    d["workflow"] = "_turbid_domain_lifecycle";
    d["executor"] = executor;
    d["native"] = py::bool_(l.native);
    d["residency"] = residency;
    return d;
}

}  // namespace qaro::module
