// The Python forms of Turbid states read and written inside an embedded
// interpreter: token dictionaries, the values dictionary of a state build with
// its convergence flags, and aggregation field lists.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "module/turbid_state_codec.hpp"
#include "turbid_python_fixtures.hpp"

using namespace qaro::module;
using qaro::backend::TurbidStateField;
using qaro::turbid::TurbidStateToken;
using turbid_python::eval;
using turbid_python::python_failure;
namespace py = pybind11;

namespace {

using Failure = std::pair<std::string, std::string>;

// Every member gets a different value, so a round trip that swaps two revisions or drops one
// cannot compare equal.
TurbidStateToken sample_token() {
    TurbidStateToken t;
    // This is 2^64 - 2: too large for a signed 64-bit integer, and a double would round it to
    // 2^64. The id survives only if it stays an unsigned integer all the way.
    t.state_id = 0xFFFFFFFFFFFFFFFEull;
    t.domain_id = 9;
    t.stage = 2;
    t.workflow_revision = 3;
    t.domain_revision = 4;
    t.transport_revision = 5;
    t.state_revision = 6;
    t.geometry_revision = 7;
    t.property_revision = 8;
    t.illumination_revision = 10;
    t.microclimate_revision = 11;
    t.sampling_revision = 12;
    return t;
}

// A token dictionary with one key set to the Python expression `value`.
py::dict token_dict_with(const char* key, const char* value) {
    // Starts from a complete dictionary, so the replaced or added key is the only deviation the
    // reader meets.
    py::dict d = turbid_state_token_to_dict(sample_token(), "embree", "embree.cpp.turbid_state");
    d[key] = eval(value);
    return d;
}

// A values dictionary for n samples; each entry may be replaced by a Python expression.
py::dict values_dict(int n) {
    py::dict leaf;
    // Walking all field codes keeps the dictionary complete when a field is added to the
    // enumeration. For n = 3 every field reads 0.0, 1.0, 2.0.
    for (size_t code = 0; code < qaro::backend::kTurbidStateFieldCount; ++code)
        leaf[qaro::backend::turbid_state_field_name(static_cast<TurbidStateField>(code))] =
            eval(("[float(i) for i in range(" + std::to_string(n) + ")]").c_str());
    leaf["converged"] = eval(("[1] * " + std::to_string(n)).c_str());
    py::dict d;
    d["p_sun"] = eval(("[0.5] * " + std::to_string(n)).c_str());
    d["sunlit"] = leaf;
    // The copy is shallow: keys can be deleted or replaced in shaded without touching sunlit, but
    // both still share the same list objects. Cases must therefore replace a list and not edit its
    // elements.
    d["shaded"] = leaf.attr("copy")();
    return d;
}

}  // namespace

TEST(TurbidStateCodec, TokenDictionaryRoundTripsWhateverTheBackend) {
    turbid_python::ensure_interpreter();
    const TurbidStateToken t = sample_token();
    // Backend and executor are written out as given and play no part in the token that is read
    // back, so even "x" with an empty executor round-trips.
    for (const auto& [backend, executor] : std::vector<std::pair<const char*, const char*>>{
             {"embree", "embree.cpp.turbid_state"}, {"optix", "optix.cuda.turbid_state"}, {"x", ""}}) {
        const py::dict d = turbid_state_token_to_dict(t, backend, executor);
        EXPECT_EQ(turbid_state_token_from_dict(d), t);
        // The numeric stage 2 is written as its name, and the reader must turn that name back into
        // 2 for the comparison above to hold.
        EXPECT_EQ(d["stage"].cast<std::string>(), "static_physiology");
        EXPECT_EQ(d["workflow"].cast<std::string>(), "turbid_state_residency");
        EXPECT_EQ(d["backend"].cast<std::string>(), backend);
        EXPECT_EQ(d["executor"].cast<std::string>(), executor);
        EXPECT_TRUE(d["native"].cast<bool>());
    }
    // Python dictionaries keep insertion order, so this pins the order of the keys as well as
    // their names.
    std::vector<std::string> keys;
    for (auto item : turbid_state_token_to_dict(t, "embree", "e")) keys.push_back(item.first.cast<std::string>());
    const std::vector<std::string> expected = {
        "state_id",          "domain_id",         "stage",          "workflow_revision", "domain_revision",
        "geometry_revision", "transport_revision", "property_revision", "illumination_revision",
        "microclimate_revision", "sampling_revision", "state_revision", "backend", "workflow", "executor", "native"};
    EXPECT_EQ(keys, expected);
}

TEST(TurbidStateCodec, TokenDictionaryIntegersConvertExactly) {
    turbid_python::ensure_interpreter();
    struct Case {
        const char* key;
        const char* value;
        Failure failure;
    };
    // The refusal ends with the Python type name of the offending value, so -1 and 2**64 are both
    // reported as int although it is their range that fails.
    const std::string u64 = " must be an unsigned 64-bit integer, not ";
    // Conversion is strict about type: 1.0 and float32(2.0) are refused although both are whole
    // numbers, while a numpy uint64 holding 2^64 - 1 is accepted. A zero state revision converts
    // and is refused afterwards, hence ValueError and not RuntimeError. Stage names are
    // case-sensitive and may be bytes, and unknown keys are ignored.
    const std::vector<Case> cases = {
        {"state_id", "1.0", {"RuntimeError", "state_id" + u64 + "float"}},
        {"domain_id", "-1", {"RuntimeError", "domain_id" + u64 + "int"}},
        {"sampling_revision", "2**64", {"RuntimeError", "sampling_revision" + u64 + "int"}},
        {"workflow_revision", "__import__('numpy').float32(2.0)", {"RuntimeError", "workflow_revision" + u64 + "float32"}},
        {"geometry_revision", "__import__('decimal').Decimal('2.5')", {"RuntimeError", "geometry_revision" + u64 + "Decimal"}},
        {"state_revision", "0", {"ValueError", "state revision must be non-zero"}},
        {"stage", "'Radiation'", {"ValueError", "reserved Turbid workflow stage"}},
        {"stage", "1", {"RuntimeError", ""}},
        {"stage", "b'radiation'", {"", ""}},
        {"domain_revision", "__import__('numpy').uint64(2**64 - 1)", {"", ""}},
        {"extra", "object()", {"", ""}},
    };
    for (const Case& c : cases) {
        const py::dict d = token_dict_with(c.key, c.value);
        Failure got = python_failure([&] { turbid_state_token_from_dict(d); });
        // A RuntimeError with an empty expected text means that only the exception type is
        // compared, so the wording of that failure may vary.
        if (c.failure.first == "RuntimeError" && c.failure.second.empty()) got.second.clear();
        EXPECT_EQ(got, c.failure) << c.key << " = " << c.value;
    }
    py::dict d = token_dict_with("state_id", "5");
    PyDict_DelItemString(d.ptr(), "workflow_revision");
    // The quotes belong to the expected text, because Python prints the missing key of a KeyError
    // in its repr form.
    EXPECT_EQ(python_failure([&] { turbid_state_token_from_dict(d); }), Failure("KeyError", "'workflow_revision'"));
}

TEST(TurbidStateCodec, ValuesDictionaryShapes) {
    turbid_python::ensure_interpreter();
    struct Case {
        const char* statement;  // run with `d` bound to a valid 3-sample values dict
        Failure failure;
    };
    // When gs and converged are both missing, gs is named, so fields are looked up before flags. A
    // branch may be anything Python can turn into a dictionary, such as a list of pairs; 5 fails
    // with Python's own TypeError. Integers are accepted for p_sun, and extra keys are ignored
    // even when they hold None.
    const std::vector<Case> cases = {
        {"del d['shaded']", {"ValueError", "Turbid state requires p_sun, sunlit, and shaded SoA values"}},
        {"del d['sunlit']['gs']; del d['sunlit']['converged']", {"ValueError", "sunlit Turbid state is missing gs"}},
        {"del d['shaded']['converged']", {"ValueError", "shaded Turbid state is missing converged"}},
        {"d['p_sun'] = [[0.5]] * 3", {"ValueError", "p_sun must be a one-dimensional sample array"}},
        {"d['p_sun'] = [0.5] * 4", {"ValueError", "p_sun must be a one-dimensional sample array"}},
        {"d['shaded']['temperature'] = 'warm'", {"ValueError", "shaded.temperature must be a one-dimensional sample array"}},
        {"d['sunlit']['converged'] = [[1]] * 3", {"ValueError", "sunlit.converged must be a sample array"}},
        {"d['sunlit'] = 5", {"TypeError", "'int' object is not iterable"}},
        {"d['p_sun'] = [0, 1, 1]", {"", ""}},
        {"d['sunlit'] = list(d['sunlit'].items())", {"", ""}},
        {"d['sunlit']['extra'] = None; d['other'] = None", {"", ""}},
    };
    for (const Case& c : cases) {
        // Each statement runs on its own dictionary in its own scope, so deletions do not carry
        // over to the next case.
        py::dict scope;
        scope["d"] = values_dict(3);
        py::exec(c.statement, py::globals(), scope);
        const py::dict d = scope["d"];
        EXPECT_EQ(python_failure([&] { turbid_state_soa_from_dict(d, 3); }), c.failure) << c.statement;
    }
}

TEST(TurbidStateCodec, ValuesDictionaryReadsStridedArraysAsStateValues) {
    turbid_python::ensure_interpreter();
    py::dict d = values_dict(3);
    // The slice yields 0.25, 0.5 and 1.0. A reader that ignored the stride would pick up the 9.0
    // fillers between them.
    d["p_sun"] = eval("__import__('numpy').array([0.25, 9.0, 0.5, 9.0, 1.0])[::2]");
    // These handles refer to the same Python dictionaries that d holds, so assignments through
    // them are seen when d is read.
    py::dict sunlit = d["sunlit"];
    py::dict shaded = d["shaded"];
    sunlit["apar"] = eval("__import__('numpy').asfortranarray([[1.0, 2.0, 3.0]])[0]");
    // Every second value of 0 to 5 starting at 1 gives 1, 3, 5. They are 64-bit integers, so both
    // the stride and the element type must be converted.
    shaded["an"] = eval("__import__('numpy').arange(6, dtype='i8')[1::2]");
    const qaro::backend::TurbidStateSoA soa = turbid_state_soa_from_dict(d, 3);
    EXPECT_EQ(soa.p_sun, (std::vector<float>{0.25f, 0.5f, 1.0f}));
    EXPECT_EQ(soa.sunlit[TurbidStateField::apar], (std::vector<float>{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(soa.shaded[TurbidStateField::an], (std::vector<float>{1.0f, 3.0f, 5.0f}));
    EXPECT_EQ(soa.sunlit.converged, (std::vector<uint8_t>{1, 1, 1}));
    // The values dictionary carries no stage, workflow revision or spectrum, so these members keep
    // their defaults of 0, 1 and empty.
    EXPECT_EQ(soa.stage, 0u);
    EXPECT_EQ(soa.workflow_revision, 1u);
    EXPECT_TRUE(soa.spectrum.wavelengths.empty());
}

// Flags are checked before narrowing to bytes: 256 must not wrap to 0 and 0.7
// must not truncate to 0.
TEST(TurbidStateCodec, ConvergenceFlagsMustBeExactlyZeroOrOne) {
    turbid_python::ensure_interpreter();
    const Failure refused{"ValueError", "Turbid convergence flag must be zero or one"};
    struct Case {
        const char* flags;
        Failure failure;
        std::vector<uint8_t> read;
    };
    // Booleans, whole floats and -0.0 are accepted because they equal 0 or 1. The values 2^64 - 1
    // and -1 must be refused before narrowing, where either would become 255. Strings and complex
    // numbers are refused under the same message even when they spell a 0 or 1, whereas a list of
    // two flags for three samples fails on its shape.
    const std::vector<Case> cases = {
        {"[0, 1, 1]", {}, {0, 1, 1}},
        {"[True, False, True]", {}, {1, 0, 1}},
        {"[0.0, 1.0, -0.0]", {}, {0, 1, 0}},
        {"__import__('numpy').array([1, 0, 1], dtype='u8')", {}, {1, 0, 1}},
        {"__import__('numpy').array([1, 0, 1, 0, 1, 0], dtype='u1')[::2]", {}, {1, 1, 1}},
        {"[256, 0, 1]", refused, {}},
        {"[0, 0.7, 1]", refused, {}},
        {"[0, 1, 2]", refused, {}},
        {"[0, 1, -1]", refused, {}},
        {"[0, 1, float('nan')]", refused, {}},
        {"[0, 1, 2**64 - 1]", refused, {}},
        {"['1', '0', '1']", refused, {}},
        {"[1 + 0j, 0, 1]", refused, {}},
        {"[0, 1]", {"ValueError", "shaded.converged must be a sample array"}, {}},
    };
    for (const Case& c : cases) {
        py::dict d = values_dict(3);
        py::dict shaded = d["shaded"];
        shaded["converged"] = eval(c.flags);
        // Declared outside the lambda so that the flags can be inspected after the call; they are
        // compared only when success was expected.
        qaro::backend::TurbidStateSoA soa;
        EXPECT_EQ(python_failure([&] { soa = turbid_state_soa_from_dict(d, 3); }), c.failure) << c.flags;
        if (c.failure.first.empty()) EXPECT_EQ(soa.shaded.converged, c.read) << c.flags;
    }
}

TEST(TurbidStateCodec, FieldLists) {
    turbid_python::ensure_interpreter();
    // The result follows the caller's order, not the order of the enumeration, and names may be
    // given as bytes.
    const std::vector<TurbidStateField> read =
        turbid_state_field_list_from_python(eval("('emitted_longwave', 'apar', b'an')"));
    EXPECT_EQ(read, (std::vector<TurbidStateField>{TurbidStateField::emitted_longwave, TurbidStateField::apar,
                                                   TurbidStateField::an}));
    // An empty list is valid at this level and gives an empty result.
    EXPECT_TRUE(turbid_state_field_list_from_python(eval("[]")).empty());
    // Field names are case-sensitive: An appears in value messages but is not accepted as a name
    // here. A non-string entry is checked by exception type alone.
    const std::vector<std::pair<const char*, Failure>> cases = {
        {"['apar', 'an', 'apar']", {"ValueError", "duplicate Turbid aggregation field"}},
        {"['An']", {"ValueError", "unknown Turbid state field: An"}},
        {"['apar', 3]", {"RuntimeError", ""}},
    };
    for (const auto& [names, failure] : cases) {
        const py::sequence seq = eval(names);
        Failure got = python_failure([&] { turbid_state_field_list_from_python(seq); });
        if (failure.second.empty()) got.second.clear();
        EXPECT_EQ(got, failure) << names;
    }
}
