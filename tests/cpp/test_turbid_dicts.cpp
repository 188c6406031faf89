// Turbid descriptions, sampling dictionaries, scene relations and sample tables
// read from and written to Python objects, inside an embedded interpreter.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

#include "module/turbid_description_parsing.hpp"
#include "module/turbid_domain_dicts.hpp"
#include "module/turbid_sample_tables.hpp"
#include "turbid_fixtures.hpp"
#include "turbid_python_fixtures.hpp"

namespace py = pybind11;
using namespace qaro::module;
using turbid_fixtures::tetra_domain;

namespace {

// Python helpers building descriptions, sampling dictionaries and relations.
py::dict helpers() {
    // The dictionary is static, so the Python helpers are compiled on the first call only and
    // every later call hands out a reference to the same dictionary. Tests run further Python code
    // with helpers() as both globals and locals, so names they define, such as `cases` or
    // `strided`, land here and stay for the tests that follow. Pick a new name rather than reusing
    // one of the helper functions' names.
    static py::dict scope;
    if (scope.size() == 0) {
        // Code run with its own globals dictionary finds names such as `dict` through this entry.
        scope["__builtins__"] = py::module_::import("builtins");
        py::exec(R"(
import numpy as np

TET_V = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]
TET_T = [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]]

def component(cid=1, gid=2, **extra):
    c = dict(instance_id=10, component_id=cid, medium_id=100 + cid, geometry_id=gid,
             bounds_min=(0, 0, 0), bounds_max=(1, 1, 1), leaf_area_density=2.0,
             leaf_length=0.1, leaf_width=0.05, leaf_angle_distribution="spherical")
    c.update(extra)
    return c

def description(components=None, **extra):
    d = dict(components=components if components is not None else [component()],
             vertices=np.array(TET_V, np.float64), triangles=TET_T)
    d.update(extra)
    return d

def config(**extra):
    c = dict(quality="standard", sample_budget=0, seed=3, orientation_theta_bins=4,
             orientation_phi_bins=8, max_samples_per_leaf_cell=64)
    c.update(extra)
    return c

def relations(**extra):
    r = dict(contract_revision=1, relation_revision=2,
             owners=[dict(owner_id=1, instance_id=10, component_id=1, medium_id=101, domain_key=42)],
             parts=[dict(part_id=5, owner_id=1, medium_id=101, alias_medium_id=2**64 - 1, domain_key=42,
                         backend_instance_id=0, bounds_min=(0, 0, 0), bounds_max=(1, 1, 1), volume=1 / 6,
                         vertex_offset=0, vertex_count=4, triangle_offset=0, triangle_count=4)],
             overlaps=np.zeros((0, 2), np.uint64), vertices=TET_V, triangles=TET_T)
    r.update(extra)
    return r
)",
                 scope, scope);
    }
    return scope;
}

// The dictionary is expanded into keyword arguments, which the Python helper lays over its
// defaults. Each call builds a new Python dictionary, so a test can change its result without
// affecting the next one.
py::object call(const char* helper, const py::dict& kwargs = py::dict()) { return helpers()[helper](**kwargs); }

// "Type: message" of the Python exception a caller would see, or "<ok>".
template <typename F>
std::string error_of(F&& f) {
    // An empty type name stands for a call that raised nothing, which lets a table of expected
    // errors also hold "<ok>" for input that must be accepted.
    const auto [type, message] = turbid_python::python_failure(f);
    return type.empty() ? "<ok>" : type + ": " + message;
}

// Runs `read` on each (name, value) of the helper list `cases`; each error must
// start with its expected text.
template <typename F>
void expect_case_errors(const char* cases_name, const std::vector<std::string>& expected, F read) {
    // The list is looked up by name in the shared scope, so the py::exec that defines it has to
    // run before this helper is called.
    const py::list cases = helpers()[cases_name];
    // Cases and expected texts are paired by position alone. Stopping here on a size mismatch
    // keeps the loop from indexing past the end of the Python list; a new case needs its expected
    // text at the same place in the vector.
    ASSERT_EQ(cases.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const py::tuple c = cases[i];
        const std::string got = error_of([&] { read(c[1]); });
        // Only as many characters as the expected text has are compared. "RuntimeError" therefore
        // accepts whatever message follows the type, while a full message still passes if the
        // error adds details after it. The case name is printed on failure because the index alone
        // says little.
        EXPECT_EQ(got.substr(0, expected[i].size()), expected[i]) << c[0].cast<std::string>() << ": " << got;
    }
}

// Turns a braced list of name and value pairs into keyword arguments for call(). Values must
// already be Python objects, hence py::str and py::int_ at the call sites. If a name is repeated,
// the later value replaces the earlier one.
py::dict kw(std::initializer_list<std::pair<const char*, py::object>> items) {
    py::dict d;
    for (const auto& [k, v] : items) d[k] = v;
    return d;
}

}  // namespace

class TurbidDicts : public ::testing::Test {
protected:
    // The interpreter has to exist before a test touches a pybind11 object, and that includes the
    // static dictionary inside helpers(), which is constructed on first use.
    void SetUp() override { turbid_python::ensure_interpreter(); }
};

// Parses the smallest valid description and checks what is filled in for keys it leaves out, then
// checks that the spans in the request keep pointing at the record's own storage and that unusual
// array layouts are read correctly.
TEST_F(TurbidDicts, ParsesDescriptionsWithDefaults) {
    py::dict d = call("description");
    // The numbers after the quality are seed, sample budget and candidate limit. A budget of 0
    // asks for the default of the quality, which is why 4096 is expected for "standard" below.
    ParsedTurbidSceneDescription p = parse_turbid_scene_description(d, "standard", 9, 0, 0);
    const auto& r = p.request;
    EXPECT_EQ(r.descriptor.components.size, 1u);
    const auto& c = r.descriptor.components[0];
    EXPECT_EQ(c.sidedness, 2);
    EXPECT_EQ(c.closed_orientation, 1);
    // Twelve values form three rows of four, so index 5 = 1 * 4 + 1 is the second diagonal entry.
    // A 1 there is what an identity transform gives when the component names no transform.
    EXPECT_EQ(c.object_to_world[5], 1.0f);
    EXPECT_EQ(c.parent_medium_id, qaro::backend::kTurbidNoId);
    // Offsets hold one entry more than there are components: one component gives two entries,
    // start and end of its overlap run.
    EXPECT_EQ(r.descriptor.overlap_offsets.size, 2u);
    EXPECT_EQ(r.descriptor.contract_revision, 1u);
    EXPECT_EQ(r.descriptor.microclimate_revision, 1u);
    // This parser leaves the key at 0 when the description has none. Deriving a key is the work of
    // turbid_domain_request_from_dict, tested further down.
    EXPECT_EQ(r.domain_key, 0u);
    EXPECT_EQ(r.config.sample_budget, 4096u);
    EXPECT_EQ(r.config.seed, 9u);
    // The size counts vertices, not floats, while `data` is indexed as a flat float array. Index 3
    // * 3 + 2 = 11 is thus the z of the last vertex, [0, 0, 1].
    EXPECT_EQ(r.vertices.size, 4u);
    EXPECT_EQ(r.vertices.data[3 * 3 + 2], 1.0f);  // float64 input converted
    EXPECT_EQ(r.triangles.size, 4u);
    EXPECT_EQ(r.component_vertex_offsets.size, 0u);
    EXPECT_NO_THROW(qaro::backend::validate_turbid_domain_descriptor(r.descriptor));

    // The record moves without its spans losing their targets.
    ParsedTurbidSceneDescription moved = std::move(p);
    // Moving a vector hands over its heap buffer, so a span into it stays valid. Comparing with
    // the new record's own vectors would catch a member whose elements live inside the object and
    // change address on a move.
    EXPECT_EQ(moved.request.descriptor.components.data, moved.components.data());
    EXPECT_EQ(moved.request.triangles.data, moved.triangles.data());

    // Strided and Fortran-ordered arrays are read in C order.
    py::exec(R"(
import numpy as np
big = np.zeros((8, 3), np.float32)
big[::2] = np.array(TET_V, np.float32)
strided = description(vertices=big[::2], triangles=np.asfortranarray(np.array(TET_T, np.int64)),
                      component_vertex_offsets=np.array([0, 9, 4, 9], np.uint64)[::2])
)",
             helpers(), helpers());
    // Each input would give a wrong number if its strides were ignored. The zero rows between the
    // vertices would turn vertex 1 into the origin, the column-ordered triangles would give 1
    // instead of 3 at flat index 5, and the offsets [0, 9, 4, 9] taken every second entry would
    // give 9 instead of 4.
    ParsedTurbidSceneDescription s = parse_turbid_scene_description(helpers()["strided"], "high", 0, 7, 0);
    EXPECT_EQ(s.request.vertices.data[3 * 1], 1.0f);
    EXPECT_EQ(s.request.vertices.data[3 * 2 + 1], 1.0f);
    EXPECT_EQ(s.request.triangles.data[3 * 1 + 2], 3u);
    EXPECT_EQ(s.request.component_vertex_offsets.size, 2u);
    EXPECT_EQ(s.request.component_vertex_offsets.data[1], 4u);
    // A budget other than 0 overrides the default of the quality, here 7 in place of the 16384
    // that belongs to "high".
    EXPECT_EQ(s.request.config.sample_budget, 7u);
    EXPECT_EQ(s.request.config.quality, 2);
}

// Feeds one malformed description per case and checks both the exception type and the text that a
// Python caller sees, then covers the arguments passed beside the description.
TEST_F(TurbidDicts, DescriptionFailures) {
    py::exec(R"(
import numpy as np
cases = [
    ("missing triangles", {k: v for k, v in description().items() if k != "triangles"} | {"vertices": 5}),
    ("vertices [n, 4]", description(vertices=np.zeros((4, 4)))),
    ("flat vertices", description(vertices=[0.0] * 12)),
    ("triangles [n, 2]", description(triangles=[[0, 1]] * 4)),
    ("negative index", description(triangles=[[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, -1]])),
    ("index 2^32", description(triangles=np.array(TET_T[:3] + [[1, 2, 2**32]], np.int64))),
    ("fractional index", description(triangles=np.array(TET_T, np.float64) + 0.5)),
    ("offsets of rank 2", description(part_vertex_offsets=np.zeros((2, 2), np.uint64))),
    ("negative offset", description(component_triangle_offsets=[0, -4])),
    ("object_to_world of 16", description([component(object_to_world=[0.0] * 16)])),
    ("bounds of 2", description([component(bounds_max=(1, 1))])),
    ("property ids of 3", description([component(property_ids=[1, 2, 3])])),
    ("capital leaf angle", description([component(leaf_angle_distribution="Spherical")])),
    ("sidedness 2.0", description([component(sidedness=2.0)])),
    ("missing leaf width", description([{k: v for k, v in component().items() if k != "leaf_width"}])),
    ("components not a sequence", description(components=5)),
]
)",
             helpers(), helpers());
    // The first case also sets vertices to 5, yet the error names the required keys, so their
    // presence is tested before any array is converted. Integer arrays are checked by value: -1
    // and 2^32 = 4294967296 lie just outside uint32, and adding 0.5 makes the very first index
    // 0.5. A sidedness of 2.0 is refused although it equals an integer, because a Python float is
    // not taken for an integer field.
    const std::vector<std::string> expected = {
        "ValueError: Turbid sampling diagnostic requires components, vertices, and triangles",
        "ValueError: vertices must have float32 shape [n, 3]",
        "ValueError: vertices must have float32 shape [n, 3]",
        "ValueError: triangles must have uint32 shape [n, 3]",
        "ValueError: triangles must have uint32 shape [n, 3] (-1 is not an integer in [0, 4294967295])",
        "ValueError: triangles must have uint32 shape [n, 3] (4294967296 is not an integer in [0, 4294967295])",
        "ValueError: triangles must have uint32 shape [n, 3] (0.5 is not an integer in [0, 4294967295])",
        "ValueError: part_vertex_offsets must have uint64 shape [parts+1]",
        "ValueError: component_triangle_offsets must have uint64 shape [owners+1] (-4 is not an integer in [0, "
        "18446744073709551615])",
        "ValueError: object_to_world must contain 12 values",
        "ValueError: bounds_max must contain 3 values",
        "ValueError: property_ids must contain four stable identifiers",
        "ValueError: unknown de Wit leaf-angle distribution: Spherical",
        "RuntimeError",
        "KeyError: 'leaf_width'",
        "TypeError",
    };
    expect_case_errors("cases", expected,
                       [](const py::object& d) { parse_turbid_scene_description(d, "standard", 0, 0, 0); });

    const py::dict d = call("description");
    EXPECT_EQ(error_of([&] { parse_turbid_scene_description(d, "medium", 0, 0, 0); }),
              "ValueError: unknown Turbid sampling quality: medium");
    // The largest uint32 value, 2^32 - 1 = 4294967295, is still accepted as a candidate limit, and
    // one more is refused. The pair of calls pins the boundary from both sides.
    EXPECT_EQ(error_of([&] { parse_turbid_scene_description(d, "preview", 0, 0, 4294967295ull); }), "<ok>");
    EXPECT_EQ(error_of([&] { parse_turbid_scene_description(d, "preview", 0, 0, 4294967296ull); }),
              "OverflowError: Turbid candidate limit exceeds uint32 candidate indexing");
    // An empty component list parses (the domain check refuses it later).
    const py::dict empty = call("description", kw({{"components", py::list()}}));
    // With no components the offsets still hold their leading 0, in keeping with the rule of one
    // entry more than the component count.
    EXPECT_EQ(parse_turbid_scene_description(empty, "preview", 0, 0, 0).overlap_offsets, std::vector<uint64_t>{0});
}

// Checks how a configuration dictionary resolves its sample budget: 0 selects the default of the
// quality (512 for preview, 16384 for high), and any other number, such as 100, is used unchanged.
TEST_F(TurbidDicts, SamplingConfigurations) {
    using C = qaro::backend::TurbidSamplingConfig;
    const C high = turbid_sampling_config_from_dict(call("config", kw({{"quality", py::str("high")}})));
    EXPECT_EQ(high.quality, 2);
    EXPECT_EQ(high.sample_budget, 16384u);
    EXPECT_EQ(high.seed, 3u);
    EXPECT_EQ(turbid_sampling_config_from_dict(call("config", kw({{"quality", py::str("preview")}}))).sample_budget,
              512u);
    EXPECT_EQ(turbid_sampling_config_from_dict(call("config", kw({{"sample_budget", py::int_(100)}}))).sample_budget,
              100u);
    // Neither value is the helper's default (4 and 64), so a reader that ignored these keys would
    // fail here.
    const C bins = turbid_sampling_config_from_dict(
        call("config", kw({{"orientation_theta_bins", py::int_(2)}, {"max_samples_per_leaf_cell", py::int_(9)}})));
    EXPECT_EQ(bins.orientation_theta_bins, 2u);
    EXPECT_EQ(bins.max_samples_per_leaf_cell, 9u);
}

// Builds complete domain requests and pins the keys derived for descriptions that carry none. The
// literal keys make the derivation a fixed contract: changing what it covers, or in which order,
// shows up here.
TEST_F(TurbidDicts, DomainRequestsAndPrivateKeys) {
    const py::dict cfg = call("config", kw({{"sample_budget", py::int_(8)}, {"orientation_phi_bins", py::int_(2)}}));
    ParsedTurbidSceneDescription one = turbid_domain_request_from_dict(call("description"), cfg);
    EXPECT_EQ(one.request.domain_key, 0x66e7e1bf4349de4aull);
    EXPECT_EQ(one.request.config.orientation_phi_bins, 2u);
    EXPECT_EQ(one.request.config.sample_budget, 8u);
    // The candidate limit follows from the sample budget, 1024 candidates for each sample: 8 *
    // 1024 = 8192.
    EXPECT_EQ(one.request.candidate_limit, 8u * 1024);

    py::exec(R"(
two = description([component(1, 2), component(2, 2, instance_id=11)])
swapped = description([component(2, 2, instance_id=11), component(1, 2)])
named = description(domain_key=77)
denser = description([component(leaf_area_density=9.0, property_ids=[1, 2, 3, 4])], domain_revision=5)
)",
             helpers(), helpers());
    // The same two components in the opposite order give a different key, so the order of the list
    // is part of a domain's derived identity.
    EXPECT_EQ(turbid_domain_request_from_dict(helpers()["two"], cfg).request.domain_key, 0xef105ebfac5ec48aull);
    EXPECT_EQ(turbid_domain_request_from_dict(helpers()["swapped"], cfg).request.domain_key, 0xb379e84cb2aef4caull);
    // A key given in the description is used as it stands and no key is derived.
    EXPECT_EQ(turbid_domain_request_from_dict(helpers()["named"], cfg).request.domain_key, 77u);
    // This key equals that of the plain description. Leaf area density, property ids and the
    // domain revision do not enter the derivation, so a domain keeps its key when only these
    // change.
    EXPECT_EQ(turbid_domain_request_from_dict(helpers()["denser"], cfg).request.domain_key, 0x66e7e1bf4349de4aull);
}

// Reads relations from Python, writes them back and compares the written form, which is narrower
// than the input: the contract revision and the geometry arrays are not written back.
TEST_F(TurbidDicts, SceneRelationsRoundTrip) {
    const qaro::backend::TurbidSceneRelations r = turbid_scene_relations_from_dict(call("relations"));
    EXPECT_EQ(r.relation_revision, 2u);
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_EQ(r.parts[0].shift[0], 0.0f);  // absent shift: none
    // Triangles are stored flat, three indices each, so 4 triangles give 12 entries.
    EXPECT_EQ(r.triangles.size(), 12u);

    const py::dict out = turbid_scene_relations_to_dict(r);
    // Comparing the printed key list checks the order as well as the names, since Python
    // dictionaries keep insertion order.
    EXPECT_EQ(py::str(py::list(out.attr("keys")())).cast<std::string>(),
              "['relation_revision', 'owners', 'parts', 'overlaps']");
    const py::dict part = out["parts"].cast<py::list>()[0];
    // The input carries 2**64 - 1 as the alias, the value that marks the lack of one, and Python
    // gets None in its place.
    EXPECT_TRUE(part["alias_medium_id"].is_none());
    EXPECT_EQ(py::str(py::list(part.attr("keys")())).cast<std::string>(),
              "['part_id', 'owner_id', 'medium_id', 'alias_medium_id', 'domain_key', 'backend_instance_id', 'shift', "
              "'bounds_min', 'bounds_max', 'volume', 'vertex_count', 'triangle_count']");
    EXPECT_EQ(py::repr(part["bounds_max"]).cast<std::string>(), "(1.0, 1.0, 1.0)");
    EXPECT_FALSE(out.contains("vertices"));

    py::exec(R"(
import numpy as np
relation_cases = [
    ("vertices [n, 2]", relations(vertices=np.zeros((4, 2)))),
    ("one-dimensional overlaps", relations(overlaps=np.zeros(0, np.uint64))),
    ("negative overlap id", relations(overlaps=[[-1, 101]])),
    ("fractional triangle index", relations(triangles=np.array(TET_T) + 0.25)),
    ("alias of 2^64", relations(parts=[dict(relations()["parts"][0], alias_medium_id=2**64)])),
    ("owners not a sequence", relations(owners=3)),
    ("shift of 2", relations(parts=[dict(relations()["parts"][0], shift=(1, 2))])),
    ("missing owners", {k: v for k, v in relations().items() if k != "owners"}),
    ("contract 2", relations(contract_revision=2)),
    ("strided, Fortran-ordered arrays", relations(vertices=np.asfortranarray(np.array(TET_V, np.float64)),
                                                  triangles=np.repeat(np.array(TET_T, np.int32), 2, axis=0)[::2])),
]
)",
             helpers(), helpers());
    // An overlap table without rows must still be two-dimensional: the default of shape (0, 2) is
    // accepted and shape (0,) is not. An alias of 2^64 is one past the marker for no alias and
    // does not fit in 64 bits. The last case must succeed; its triangles come from repeating each
    // row and taking every second one, which leaves the right values at twice the normal stride.
    const std::vector<std::string> expected = {
        "ValueError: Turbid scene relation geometry must have [n,3] shapes",
        "ValueError: Turbid global overlaps must have [n,2] shape",
        "ValueError: Turbid global overlaps must have [n,2] shape (-1 is not an integer",
        "ValueError: Turbid scene relation geometry must have [n,3] shapes (0.25 is not an integer",
        "RuntimeError",
        "TypeError",
        "ValueError: shift must contain 3 values",
        "KeyError",
        "ValueError: incompatible Turbid scene relation contract revision",
        "<ok>",
    };
    expect_case_errors("relation_cases", expected, [](const py::object& d) { turbid_scene_relations_from_dict(d); });
}

// Checks the arrays made from a sample pool, the shapes left when the pool has no samples, and the
// wrapper that adds execution details.
TEST_F(TurbidDicts, SampleTablesAndPayload) {
    const auto domain = tetra_domain(2);
    qaro::backend::TurbidSamplingDebugResult pool = turbid_fixtures::pool_for(domain, 3);
    // With three samples for each of two owners, index 4 lies in the second owner's run. The odd
    // value 99 in its last column shows below that rows and columns are not mixed up.
    pool.samples[4].property_ids[3] = 99;
    const py::dict table = turbid_samples_to_dict(pool);
    EXPECT_EQ(py::str(py::list(table.attr("keys")())).cast<std::string>(),
              "['semantics', 'domain_revision', 'geometry_revision', 'sampling_revision', 'sample_id', 'position', "
              "'normal', 'weight', 'instance_id', 'component_id', 'medium_id', 'property_ids', 'owner_offsets', "
              "'candidates_tested']");
    const py::array position = table["position"];
    EXPECT_EQ(py::str(position.attr("shape")).cast<std::string>(), "(6, 3)");
    EXPECT_EQ(position.attr("__getitem__")(py::make_tuple(2, 0)).cast<float>(), pool.samples[2].position[0]);
    EXPECT_EQ(py::str(table["weight"].attr("dtype")).cast<std::string>(), "float32");
    EXPECT_EQ(py::str(table["candidates_tested"].attr("dtype")).cast<std::string>(), "uint32");
    EXPECT_EQ(table["property_ids"].attr("__getitem__")(py::make_tuple(4, 3)).cast<uint64_t>(), 99u);

    qaro::backend::TurbidSamplingDebugResult empty = pool;
    empty.samples.clear();
    // Clearing the samples leaves the owner offsets alone, so the table still has 3 offsets for 2
    // owners. The property column keeps its width of 4, which lets Python code index columns
    // without a special case for empty tables.
    const py::dict bare = turbid_samples_to_dict(empty);
    EXPECT_EQ(py::str(bare["property_ids"].attr("shape")).cast<std::string>(), "(0, 4)");
    EXPECT_EQ(py::len(bare["owner_offsets"]), 3u);

    const py::dict wrapped = wrap_sampling_debug_payload(table, pool.identity);
    const py::dict execution = wrapped["_execution"];
    EXPECT_EQ(py::str(execution).cast<std::string>(),
              "{'backend': 'embree', 'workflow': '_turbid_sampling_debug', 'executor': 'embree.cpp.turbid_sampling', "
              "'native': True}");
    // Identity rather than equality is tested: the wrapper passes on the same dictionary object
    // and makes no copy.
    EXPECT_TRUE(py::object(wrapped["payload"]).is(table));
    qaro::backend::TurbidSamplingDebugResult::PrivateExecutionIdentity unknown{3, "x", false};
    EXPECT_EQ(error_of([&] { wrap_sampling_debug_payload(table, unknown); }),
              "RuntimeError: unknown native backend identity");
}

// Writes the lifecycle summary of a stored domain as a dictionary, with two owners of four samples
// each giving the 8 samples checked below. Backend, executor and residency are passed in by the
// caller as tags.
TEST_F(TurbidDicts, LifecycleDictionary) {
    qaro::backend::TurbidDomainStorage storage;
    const uint64_t id = turbid_fixtures::add_resident(storage, tetra_domain(2, 5), 4);
    const py::dict d = turbid_domain_lifecycle_to_dict(qaro::backend::turbid_domain_lifecycle(storage, id),
                                                       kEmbreeTurbidDomainTags.backend, kEmbreeTurbidDomainTags.executor,
                                                       kEmbreeTurbidDomainTags.residency);
    EXPECT_EQ(py::str(py::list(d.attr("keys")())).cast<std::string>(),
              "['domain_key', 'domain_id', 'domain_revision', 'geometry_revision', 'transport_revision', "
              "'property_revision', 'illumination_revision', 'microclimate_revision', 'sampling_revision', "
              "'requested_sample_budget', 'resident_sample_budget', 'owner_count', 'sample_count', 'build_count', "
              "'extension_count', 'resident_revision', 'backend', 'workflow', 'executor', 'native', 'residency']");
    EXPECT_EQ(d["sample_count"].cast<uint64_t>(), 8u);
    EXPECT_EQ(d["executor"].cast<std::string>(), "embree.cpp.turbid_domain");
    EXPECT_EQ(d["workflow"].cast<std::string>(), "_turbid_domain_lifecycle");
    EXPECT_EQ(d["residency"].cast<std::string>(), "embree.cpp.host");
    // In Python an integer 1 compares equal to True, so the type is tested instead of the value.
    EXPECT_TRUE(py::isinstance<py::bool_>(d["native"]));
}
