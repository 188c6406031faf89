// The codec templates instantiated over a host-only backend, inside an embedded
// interpreter: key order, shape checks and payload packing.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <memory>
#include <string>

#include "core/physiology/coupled_processes.hpp"
#include "core/physiology/element_processes.hpp"
#include "module/process_codec.hpp"

namespace py = pybind11;
using namespace qaro::module;
using namespace qaro::backend;

namespace {

// The interpreter is started once and kept in a static until the process ends, because numpy does
// not support being loaded again after the interpreter has been finalized. One that is already
// running is left alone and not owned here.
void ensure_interpreter() {
    static std::unique_ptr<py::scoped_interpreter> guard;
    if (!Py_IsInitialized()) guard = std::make_unique<py::scoped_interpreter>();
}

// A backend that evaluates the element processes on the host and needs no scene.
struct HostBackend {
    PhysiologyResult solve_physiology(const PhysiologyRequestView& v) {
        auto r = qaro::physiology::solve_physiology_elements(v);
        // The identity is stamped after the solve; the envelope test reads this name back through
        // `_execution`, which shows that the codec passes the backend's identity on.
        r.identity = make_identity(NativeBackend::embree, NativeWorkflow::physiology_solver, "test.host.physiology");
        return r;
    }
    PhotosynthesisProcessResult execute_photosynthesis_process_static(const PhotosynthesisProcessRequestView& v) {
        return qaro::physiology::run_static_photosynthesis(v);
    }
    SifSourceAssemblyResult assemble_sif_source(const SifSourceAssemblyRequestView& v) {
        return qaro::physiology::assemble_sif_source_fields(v);
    }
    // The coupled processes under an open sky of fixed longwave radiance.
    qaro::physiology::LongwaveExchange open_sky(size_t n) {
        // Stands in for a longwave transport: new temperatures are ignored and the incident
        // radiation is 300 on both sides of every element. The coupled solvers therefore iterate
        // against a constant surrounding.
        qaro::physiology::LongwaveExchange x;
        x.set_temperatures = [](const std::vector<float>&) {};
        // `n` is captured by value because the callback is called after this function has
        // returned.
        x.transport = [n] { return qaro::physiology::IncidentRadiation{std::vector<float>(n, 300.0f), std::vector<float>(n, 300.0f)}; };
        return x;
    }
    DynamicPhotosynthesisProcessResult execute_photosynthesis_process_dynamic(
        const DynamicPhotosynthesisProcessRequestView& v) {
        return qaro::physiology::run_dynamic_photosynthesis(v, open_sky(static_cast<size_t>(v.n_elements)));
    }
    EnergyBalanceProcessResult execute_energy_balance_process(const EnergyBalanceProcessRequestView& v) {
        // The last callback returns empty radiation. The energy request in this document sets
        // `precomputed_shortwave` and brings its absorbed arrays along.
        return qaro::physiology::run_energy_balance_process(v, open_sky(static_cast<size_t>(v.n_elements)), [] {
            return qaro::physiology::IncidentRadiation{};
        });
    }
    SifProcessResult finalize_sif_process(const SifProcessRequestView& v) {
        auto r = qaro::physiology::finalize_sif_elements(v);
        r.identity = make_identity(NativeBackend::embree, NativeWorkflow::sif_process_finalization, "test.host.sif");
        return r;
    }
};

// Builds a complete, valid request, which the tests then break one entry at a time. Only `apar`
// has a band axis; the other arrays hold one value per element.
py::dict physiology_request(int elements, int bands) {
    py::module_ np = py::module_::import("numpy");
    py::dict r;
    r["apar"] = np.attr("full")(py::make_tuple(elements, bands), 100.0);
    const std::pair<const char*, double> per_element[] = {
        {"temperature", 298.15}, {"co2", 400.0},    {"relative_humidity", 0.6}, {"vpd", 1.0},
        {"pressure", 101.3},     {"wind", 1.0},     {"vcmax25", 60.0},          {"jmax25", 120.0},
        {"rd25", 1.0},           {"ball_berry_slope", 9.0}, {"ball_berry_intercept", 0.01}, {"quantum_yield", 0.5}};
    for (const auto& [key, value] : per_element) r[key] = np.attr("full")(elements, value);
    r["max_iterations"] = 50;
    r["tolerance"] = 0.01;
    return r;
}

// Runs `f` and returns the message if the error matches the Python type named by `type`. Another
// type gives a text starting with "wrong type", and no error gives "<no exception>", so an
// equality check on the message covers the type too.
template <typename F>
std::string python_error(F&& f, const char* type) {
    try {
        f();
    } catch (py::error_already_set& e) {
        // Errors raised inside Python arrive this way, such as a failed key lookup. The text of a
        // KeyError is the quoted key, which is why the expected string has inner quotes.
        if (e.matches(py::module_::import("builtins").attr(type))) return py::str(e.value()).cast<std::string>();
        return std::string("wrong type: ") + e.what();
    } catch (const py::value_error& e) {
        return std::string(type) == "ValueError" ? e.what() : "wrong type: ValueError";
    } catch (const std::invalid_argument& e) {
        // The codec is called straight from C++, so pybind11 has not translated exceptions yet. At
        // a module boundary it turns std::invalid_argument into ValueError, and this branch treats
        // it the same way.
        return std::string(type) == "ValueError" ? e.what() : "wrong type: ValueError";
    }
    return "<no exception>";
}

}  // namespace

class ProcessCodec : public ::testing::Test {
protected:
    // Runs before each test body, since no Python object may be created before the interpreter
    // exists.
    void SetUp() override { ensure_interpreter(); }
};

TEST_F(ProcessCodec, PhysiologyPayloadKeysAndEnvelope) {
    HostBackend backend;
    py::dict out = solve_physiology_request(backend, physiology_request(3, 2));
    // Python dicts keep insertion order, so comparing the printed key list checks the order of
    // packing as well as the names.
    EXPECT_EQ(py::str(py::list(out.attr("keys")())).cast<std::string>(), "['payload', '_execution']");
    py::dict payload = out["payload"];
    EXPECT_EQ(py::str(py::list(payload.attr("keys")())).cast<std::string>(), "['an', 'gs', 'ci', 'phi_f', 'converged']");
    EXPECT_EQ(py::str(payload["converged"].attr("dtype")).cast<std::string>(), "uint8");
    // Three elements with two bands give three values of `an`: the band axis does not reach the
    // result.
    EXPECT_EQ(payload["an"].attr("shape").cast<py::tuple>()[0].cast<int>(), 3);
    EXPECT_EQ(out["_execution"]["executor"].cast<std::string>(), "test.host.physiology");
}

TEST_F(ProcessCodec, PhysiologyKeyAndShapeOrder) {
    HostBackend backend;
    py::module_ np = py::module_::import("numpy");
    py::dict r = physiology_request(2, 1);
    r.attr("pop")("quantum_yield");
    // The request now has two faults, a missing key and a rank-three `apar`. The KeyError must
    // win, which shows that keys are looked up before shapes are checked.
    r["apar"] = np.attr("zeros")(py::make_tuple(2, 1, 1));
    EXPECT_EQ(python_error([&] { solve_physiology_request(backend, r); }, "KeyError"), "'quantum_yield'");
    // With the key restored, the shape of `apar` is the fault left to report.
    r["quantum_yield"] = np.attr("full")(2, 0.5);
    EXPECT_EQ(python_error([&] { solve_physiology_request(backend, r); }, "ValueError"),
              "apar must have shape [element, band]");
    r["apar"] = np.attr("zeros")(py::make_tuple(2, 1));
    // Two elements in a column have the right number of values but the wrong rank, so the rank
    // message is expected and not the length one.
    r["co2"] = np.attr("zeros")(py::make_tuple(2, 1));
    EXPECT_EQ(python_error([&] { solve_physiology_request(backend, r); }, "ValueError"),
              "physiology element inputs must be rank one");
    // A single value has the right rank, but it is not broadcast to the two elements.
    r["co2"] = np.attr("full")(1, 400.0);
    EXPECT_EQ(python_error([&] { solve_physiology_request(backend, r); }, "ValueError"), "co2 buffer length mismatch");
}

TEST_F(ProcessCodec, SifFinalisationSelectsBands) {
    HostBackend backend;
    py::module_ np = py::module_::import("numpy");
    py::dict r;
    // The rows are 0 to 3, 4 to 7 and 8 to 11, so each value tells its own row and band. Selecting
    // bands 1 and 3 must give 1 and 3, then 5 and 7, then 9 and 11.
    r["absorbed_top"] = np.attr("arange")(12.0).attr("reshape")(3, 4);
    r["absorbed_bottom"] = np.attr("arange")(12.0).attr("reshape")(3, 4).attr("__mul__")(2.0);
    // Ids index `material_phi_f`: 0 gives 0.25 and 1 gives 0.5, while -1 means no material and
    // gives 0.
    r["material_ids"] = py::make_tuple(0, -1, 1);
    r["material_phi_f"] = py::make_tuple(0.25, 0.5);
    r["selected_band_indices"] = py::make_tuple(1, 3);
    // With None here, the yields have to come from the materials.
    r["element_phi_f"] = py::none();
    py::dict payload = finalize_sif_process_request(backend, r)["payload"];
    py::object phi = payload["phi_f"];
    EXPECT_EQ(py::str(phi.attr("tolist")()).cast<std::string>(), "[0.25, 0.0, 0.5]");
    EXPECT_EQ(py::str(payload["absorbed_top"].attr("tolist")()).cast<std::string>(),
              "[[1.0, 3.0], [5.0, 7.0], [9.0, 11.0]]");
    EXPECT_EQ(py::str(payload["absorbed_bottom"].attr("shape")).cast<std::string>(), "(3, 2)");
}

TEST_F(ProcessCodec, EveryOperationPacksItsPayloadKeysInOrder) {
    HostBackend backend;
    py::module_ np = py::module_::import("numpy");
    // Without an explicit scope the script runs in the global namespace, where `py::globals()`
    // finds the four dicts afterwards. Plain lists and integers are used on purpose as inputs, so
    // the codec has to convert them to its array types.
    py::exec(R"(
import numpy as np
n = 2
static = dict(absorbed_top=np.ones((n, 3)), absorbed_bottom=np.ones((n, 3)), absorbed_direct=np.ones((n, 3)),
              wavelengths=[450, 550, 800], sunlit_fraction=[0.5, 1.0], material_ids=[0, -1],
              material_active=[1], material_fluorescent=[1], temperature_sunlit=[300, 300],
              temperature_shaded=[298, 298], vcmax25=[60], jmax25=[120], rd25=[1], ball_berry_slope=[9],
              ball_berry_intercept=[0.01], quantum_yield=[0.5], co2=400, relative_humidity=0.6,
              max_iterations=50, tolerance=0.01)
dynamic = dict(active=[1, 0], fluorescent=[1, 1], apar=[500, 500], absorbed_shortwave=[300, 300],
               initial_temperature=[295, 295], emissivity=[0.97, 0.97], sidedness=[2, 2], leaf_width=[0.05, 0.05],
               stomata_sides=[1, 1], vcmax25=[60, 60], jmax25=[120, 120], rd25=[1, 1], ball_berry_slope=[9, 9],
               ball_berry_intercept=[0.01, 0.01], quantum_yield=[0.5, 0.5], sunlit_fraction=[],
               apar_sunlit=[], apar_shaded=[], shortwave_sunlit=[], shortwave_shaded=[], conditional=False,
               co2=400, relative_humidity=0.6, air_temperature=295, vapor_pressure=1500, pressure=101.3, wind=1,
               sky_lw_radiance=100, n_samples=4, max_iterations=20, convergence_tolerance=0.01, damping=1.0,
               physiology_max_iterations=50, physiology_tolerance=0.001)
energy = dict(primitive_material_ids=[0, 1], material_active=[1, 0], material_initial_temperature=[290, 280],
              material_emissivity=[0.95, 0.9], material_sidedness=[1, 2], material_sensible_derivative=[10, 10],
              material_latent_coefficient=[0.01, 0], material_ground_heat=[5, 5], material_sw_albedo=[0.2, 0.3],
              absorbed_shortwave_top=[500, 100], absorbed_shortwave_bottom=[0, 0], precomputed_shortwave=True,
              air_temperature=293, vapor_pressure=1200, sky_lw_radiance=90, sw_direct=0, sw_diffuse_radiance=0,
              sun_dir_x=0, sun_dir_y=0, sun_dir_z=1, n_samples=4, max_iterations=20, convergence_tolerance=0.01,
              damping=1.0, newton_max_iterations=30, newton_tolerance=0.001)
assembly = dict(positions=[[0.5, 0.5, 0.5]], normals=[[0, 0, 1]], instance_ids=[0], grid_dims=[[1, 1, 1]],
                source=[[2.0]], direct_source=[[1.0]], bounds_min=[[0, 0, 0]], bounds_max=[[1, 1, 1]],
                cell_stride=2, theta_bins=1, phi_bins=2)
)");
    py::object g = py::globals();
    const auto keys = [](const py::dict& out) {
        return py::str(py::list(py::dict(out["payload"]).attr("keys")())).cast<std::string>();
    };
    EXPECT_EQ(keys(execute_photosynthesis_process_static_request(backend, g["static"])),
              "['temperature', 'an', 'gs', 'phi_f', 'apar', 'temperature_sunlit', 'temperature_shaded', "
              "'sunlit_fraction', 'apar_sunlit', 'apar_shaded', 'an_sunlit', 'an_shaded', 'active_mask', 'converged']");
    py::dict dyn = execute_photosynthesis_process_dynamic_request(backend, g["dynamic"]);
    EXPECT_EQ(py::len(py::dict(dyn["payload"])), 25u);
    // The request is not conditional and passes empty sunlit arrays. The key stays in the payload
    // with an empty array, so the key set does not depend on the mode.
    EXPECT_EQ(py::len(py::dict(dyn["payload"])["temperature_sunlit"]), 0u);
    py::dict eb = execute_energy_balance_process_request(backend, g["energy"]);
    py::dict eb_payload = eb["payload"];
    EXPECT_EQ(py::len(eb_payload), 18u);
    py::list history = eb_payload["history"];
    // History holds one entry for each iteration that was run, and its numbering starts at 1. The
    // count itself is left open, as it depends on when the solver converges.
    EXPECT_EQ(py::len(history), eb_payload["iterations"].cast<size_t>());
    EXPECT_EQ(py::dict(history[0])["iteration"].cast<int>(), 1);
    // One point in a single cell with 1 x 2 angle bins is enough here, because only the names and
    // order of the payload fields are compared.
    EXPECT_EQ(keys(assemble_sif_source_request(backend, g["assembly"])),
              "['spatial_field', 'orientation_field', 'joint_field', 'direct_joint_field', 'spatial_counts', "
              "'orientation_counts', 'joint_counts']");
}
