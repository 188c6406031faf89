// Result packing runs inside an embedded interpreter, the way the module runs it.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "module/result_dicts.hpp"

namespace py = pybind11;
using namespace qaro::module;
using qaro::backend::NativeExecutionIdentity;

namespace {

// pybind11 allows one running interpreter at a time, so it is a local static that starts on first
// use and lives until the process exits.
py::scoped_interpreter& interpreter() {
    static py::scoped_interpreter guard;
    return guard;
}

// Returns the message of an exception of type E, or a marker text that matches no expected message
// if nothing was thrown. Other exception types pass through and fail the test.
template <typename E, typename F>
std::string python_error(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace

class ResultDicts : public ::testing::Test {
protected:
    // Must run before a test creates its first Python object.
    void SetUp() override { interpreter(); }
};

TEST_F(ResultDicts, ExecutionRecords) {
    py::dict d = execution_identity_to_dict({2, 0, "embree.cpu.optical_backward", true});
    // Comparing the printed key list pins the insertion order as well as the names.
    EXPECT_EQ(py::str(py::list(d.attr("keys")())).cast<std::string>(), "['backend', 'workflow', 'executor', 'native']");
    EXPECT_EQ(d["backend"].cast<std::string>(), "embree");
    EXPECT_EQ(d["workflow"].cast<std::string>(), "optical_backward");
    EXPECT_TRUE(d["native"].cast<bool>());
    struct Case {
        uint8_t backend, workflow;
        const char* name;
    } names[] = {{0, 14, "lidar_waveform"}, {1, 11, "sif_process_finalization"}, {0, 9, "energy_balance_process"}};
    for (const Case& c : names)
        EXPECT_EQ(execution_identity_to_dict({c.backend, c.workflow, "x", true})["workflow"].cast<std::string>(), c.name);
    // 10 is a gap between the known codes 9 and 11, so a plain upper limit would not reject it; 15
    // lies just past the known 14, and 255 is the largest uint8_t.
    for (uint8_t workflow : {10, 15, 255})
        EXPECT_EQ(python_error<std::runtime_error>([&] { execution_identity_to_dict({0, workflow, "", true}); }),
                  "unknown native workflow identity");
    EXPECT_EQ(python_error<std::runtime_error>([] { execution_identity_to_dict({3, 0, "", true}); }),
              "unknown native backend identity");
    py::object payload = py::int_(5);
    py::dict wrapped = wrap_with_execution(payload, {1, 5, "vulkan.x", false});
    // Checks object identity, not equality: the payload must be wrapped without a copy.
    EXPECT_TRUE(py::object(wrapped["payload"]).is(payload));
    EXPECT_FALSE(wrapped["_execution"]["native"].cast<bool>());
}

TEST_F(ResultDicts, OpticalOutputNames) {
    auto req = [](py::object outputs, int order) { return make_optical_product_request(outputs, order); };
    auto plain = req(py::tuple(), 0);
    EXPECT_FALSE(plain.standard_error || plain.event_aov || plain.scattering_order);
    // Repeated names are accepted, and "radiance" is a valid name that sets none of the optional
    // flags.
    auto se = req(py::make_tuple("radiance", "radiance", "standard_error"), 0);
    EXPECT_TRUE(se.standard_error);
    EXPECT_FALSE(se.event_aov);
    EXPECT_EQ(python_error<py::value_error>([&] { req(py::make_tuple("Radiance"), 0); }),
              "unknown optical output name: Radiance");
    EXPECT_EQ(python_error<py::value_error>([&] { req(py::make_tuple("scattering_order"), -1); }),
              "max_output_order must be non-negative");
    // A negative order is an error when scattering_order is requested; otherwise it passes through
    // unchanged.
    EXPECT_EQ(req(py::make_tuple("standard_error"), -1).max_output_order, -1);
    EXPECT_THROW(req(py::make_tuple("radiance", 3), 0), py::cast_error);
}

// The 12 radiance values are 2 rows * 3 columns * 2 bands, and the array shape follows that order.
// Empty optional vectors add no keys, so the first dict has just two entries.
TEST_F(ResultDicts, CameraResultShapes) {
    qaro::backend::OpticalProductResult r;
    r.width = 3;
    r.height = 2;
    r.n_bands = 2;
    r.radiance.assign(12, 1.0f);
    r.identity = {2, 0, "embree.cpu.optical_backward", true};
    py::dict only = optical_product_result_to_dict(r);
    EXPECT_EQ(py::len(only), 2u);
    EXPECT_EQ(py::str(only["payload"].attr("shape")).cast<std::string>(), "(2, 3, 2)");
    r.standard_error.assign(12, 0.0f);
    r.event_aov.resize(48);
    // Fills each of the four event layers with its own index. The environment sum of 24 = 12 * 2
    // then proves that this name maps to layer 2.
    for (size_t i = 0; i < 48; ++i) r.event_aov[i] = float(i / 12);
    // Four layers of 12 values account for the 48 entries below, and the layer becomes the leading
    // axis.
    r.order_layers = 4;
    r.scattering_order.assign(48, 0.0f);
    py::dict all = optical_product_result_to_dict(r);
    EXPECT_EQ(py::str(all["scattering_order"].attr("shape")).cast<std::string>(), "(4, 2, 3, 2)");
    EXPECT_EQ(all["event_aov"]["environment"].attr("sum")().cast<float>(), 24.0f);
    EXPECT_EQ(py::str(all["payload"].attr("dtype")).cast<std::string>(), "float32");
}

TEST_F(ResultDicts, DictReaders) {
    py::dict d;
    d["n"] = 7;
    d["v"] = py::make_tuple(1.0, 2, 3.5);
    d["short"] = py::make_tuple(1, 2);
    EXPECT_EQ(dict_int_or(d, "n", 3), 7u);
    EXPECT_EQ(dict_int_or(d, "missing", 3), 3u);
    // The -1 values show that a missing key leaves the outputs untouched, so callers can preset
    // their defaults.
    float x = -1, y = -1, z = -1;
    dict_float3(d, "missing", x, y, z);
    EXPECT_EQ(x, -1.0f);
    dict_float3(d, "v", x, y, z);
    EXPECT_EQ(z, 3.5f);
    // The message starts with the key, which tells a caller which entry has the wrong length.
    EXPECT_EQ(python_error<py::value_error>([&] { dict_float3(d, "short", x, y, z); }), "short must contain 3 values");
}
