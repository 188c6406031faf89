// Requests of the Turbid radiation, static-physiology and energy-balance
// processes: Python dictionaries parsed against a two-component resident domain,
// each rule of the validators broken once, with the exact error seen by Python.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>
#include <utility>

#include "module/turbid_process_parsing.hpp"
#include "turbid_fixtures.hpp"
#include "turbid_python_fixtures.hpp"

namespace py = pybind11;
using namespace qaro::module;
using qaro::backend::TurbidDomainStorage;

namespace {

// Valid requests for the domain of `tetra_domain(2)` (components 100/1/500 and
// 101/2/501) and a copy-and-change helper driven by Python expressions.
py::dict helpers() {
    // Built once and reused by later calls. Creating a Python object needs a running interpreter,
    // so `ensure_interpreter` has to come before the first call.
    static py::dict scope;
    if (scope.size() == 0) {
        // The scope is a bare dictionary, not a module namespace, so it is given the builtins that
        // `import`, `dict` and `range` rely on.
        scope["__builtins__"] = py::module_::import("builtins");
        // The script has one builder per request kind, and `changed` finds it by looking up `kind`
        // among its globals, so the kind strings must match the function names. Builders return
        // new dictionaries and lists on each call and copy TOKEN, so a change made for one case
        // cannot leak into the next. Passing one dictionary as both globals and locals lets the
        // functions see each other.
        py::exec(R"(
import copy
import numpy as np

TOKEN = dict(state_id=7, domain_id=1, stage="radiation", workflow_revision=1, domain_revision=1,
             geometry_revision=1, transport_revision=1, property_revision=1, illumination_revision=1,
             microclimate_revision=1, sampling_revision=1, state_revision=1)

def radiation_owner(k, bands=2):
    return dict(instance_id=100 + k, component_id=k + 1, medium_id=500 + k, transport_medium_id=k,
                transport_instance_id=k, reflectance=[0.1] * bands, back_reflectance=[0.1] * bands,
                transmittance=[0.1] * bands)

def radiation():
    return dict(contract_revision=1, workflow_revision=3, wavelengths=[500.0, 600.0], band_widths=[10.0, 10.0],
                direct_irradiance=[1.0, 1.0], sky_radiance=[0.1, 0.1], sun_direction=[0.0, 0.0, 1.0],
                rays_per_sample=2, max_depth=3, seed=9, owners=[radiation_owner(0), radiation_owner(1)])

def static_owner():
    return dict(vcmax25=50.0, jmax25=90.0, rd25=1.0, ball_berry_slope=9.0, ball_berry_intercept=0.01,
                quantum_yield=0.5, active=1, fluorescent=1, temperature_sunlit=300.0, temperature_shaded=298.0,
                co2=400.0, relative_humidity=0.5)

def static_physiology():
    return dict(contract_revision=1, workflow_revision=4, radiation_token=dict(TOKEN), max_iterations=20,
                tolerance=0.01, owners=[static_owner(), static_owner()])

def energy_owner():
    return dict(transport_medium_id=0, transport_instance_id=0, active=1, emissivity=0.98, sidedness=2.0,
                leaf_width=0.05, stomata_sides=2.0, sensible_derivative=20.0, latent_coefficient=0.0,
                ground_heat=0.0)

def energy_balance():
    return dict(contract_revision=1, workflow_revision=5, source_token=dict(TOKEN), air_temperature=295.0,
                vapor_pressure=1500.0, pressure=101.325, wind=1.0, sky_lw_radiance=100.0, rays_per_sample=2,
                max_depth=2, max_iterations=10, convergence_tolerance=0.01, damping=1.0, newton_max_iterations=20,
                newton_tolerance=0.001, owners=[energy_owner(), energy_owner()])

def changed(kind, change):
    r = globals()[kind]()
    exec(change, {"r": r, "np": np, "nan": float("nan")})
    return r
)",
                 scope, scope);
    }
    return scope;
}

// Ties the Python requests to one resident domain. Its two components have the identities that
// `radiation_owner(0)` and `radiation_owner(1)` spell out, so an unchanged request is accepted.
struct Requests : ::testing::Test {
    TurbidDomainStorage domains;
    // Declared after `domains`, because its initialiser adds to that storage.
    uint64_t id = turbid_fixtures::add_resident(domains, turbid_fixtures::tetra_domain(2));
    const TurbidDomainStorage::Resident& resident() const { return domains.resident(id); }

    // Starts the interpreter before `helpers()` creates its static dictionary, then returns a new
    // request with `change` applied to it.
    py::dict request(const std::string& kind, const std::string& change) {
        turbid_python::ensure_interpreter();
        return helpers()["changed"](kind, change).cast<py::dict>();
    }

    // Runs the parser that belongs to `kind` and returns the Python exception's type and message;
    // the type is empty when the request is accepted.
    std::pair<std::string, std::string> failure(const std::string& kind, const std::string& change) {
        // Built outside the guarded call on purpose: a mistake in the `change` text then escapes
        // and fails the test, instead of being taken for the parser's error.
        const py::dict d = request(kind, change);
        return turbid_python::python_failure([&] {
            // The kinds are distinct, so one parser at most runs. A new kind needs a line here as
            // well as a builder in the script; without the line nothing would be parsed and the
            // request would count as accepted.
            if (kind == "radiation") parse_turbid_radiation_request(d, resident());
            if (kind == "static_physiology") parse_turbid_static_physiology_request(d, resident());
            if (kind == "energy_balance") parse_turbid_energy_balance_request(d, resident());
        });
    }
};

struct Case {
    // Selects both the builder in the Python script and the parser in `failure`.
    const char* kind;
    // Python statements that modify the request `r`, with `np` and `nan` at hand; "pass" leaves it
    // as built.
    const char* change;
    const char* type;  // "" when the request is accepted
    // Compared in full, except for RuntimeError rows, which leave it empty. A KeyError prints its
    // key with quotes, hence "'seed'" for the missing entry.
    const char* message;
};

// Rows near a limit come in pairs that bracket it. A sun direction whose squared length is off by
// 8e-5 passes and one off by 2e-4 fails, so the tolerance lies between. Reflectance plus
// transmittance may exceed 1 by rounding: 0.5000005 + 0.5 passes, 0.6 + 0.5 = 1.1 does not. Where
// a row breaks several rules, the expected message also fixes the order of the checks: the row
// with contract revision 2, falling wavelengths and a missing owner must report the contract. When
// adding a rule, keep the other values valid, or an earlier check answers first.
const Case kCases[] = {
    // Radiation: accepted edge values.
    {"radiation", "pass", "", ""},
    {"radiation", "r['wavelengths'] = [500, 600]", "", ""},
    {"radiation", "r['direct_irradiance'] = [0.0, 0.0]", "", ""},
    {"radiation", "r['sun_direction'] = [0.0, 0.0, (1 + 8e-5) ** 0.5]", "", ""},
    {"radiation", "r['owners'][0]['reflectance'] = [0.6, 0.6]; r['owners'][0]['transmittance'] = [0.4, 0.4]", "",
     ""},
    {"radiation", "r['owners'][0]['back_reflectance'] = [0.5000005, 0.1]; r['owners'][0]['transmittance'] = [0.5, 0.1]",
     "", ""},
    // Radiation: contract first, then the table in order.
    {"radiation", "r['contract_revision'] = 2; r['wavelengths'] = [600, 500]; r['owners'] = r['owners'][:1]",
     "ValueError", "unsupported Turbid process contract revision"},
    {"radiation", "r['workflow_revision'] = 0", "ValueError", "workflow revision must be non-zero"},
    {"radiation", "r['wavelengths'] = []", "ValueError", "wavelengths must be a one-dimensional float array"},
    {"radiation", "r['wavelengths'] = np.ones((2, 1))", "ValueError",
     "wavelengths must be a one-dimensional float array"},
    {"radiation", "r['owners'][0]['reflectance'] = [0.1] * 3", "ValueError",
     "owner reflectance must be a one-dimensional float array"},
    {"radiation", "r['owners'] = r['owners'][:1]", "ValueError", "Turbid radiation owners must match domain components"},
    {"radiation", "r['owners'] = r['owners'][::-1]", "ValueError", "Turbid radiation owner identity mismatch"},
    {"radiation", "r['owners'][1]['transport_instance_id'] = -1", "ValueError",
     "Turbid radiation owner identity mismatch"},
    {"radiation", "r['rays_per_sample'] = 0", "ValueError", "Turbid radiation ray and depth budgets must be positive"},
    {"radiation", "r['sun_direction'] = [nan, 0, 1]", "ValueError", "sun direction contains a non-finite value"},
    {"radiation", "r['sun_direction'] = [0.0, 0.0, (1 + 2e-4) ** 0.5]", "ValueError",
     "Turbid radiation sun direction must be normalized"},
    {"radiation", "r['sun_direction'] = [0, 0, 0]", "ValueError", "Turbid radiation sun direction must be normalized"},
    {"radiation", "r['wavelengths'] = [500, 500]", "ValueError", "invalid Turbid radiation spectral input"},
    {"radiation", "r['band_widths'] = [10, 0]", "ValueError", "invalid Turbid radiation spectral input"},
    {"radiation", "r['sky_radiance'] = [-1, 0]", "ValueError", "invalid Turbid radiation spectral input"},
    {"radiation", "r['owners'][0]['reflectance'] = [0.6, 0.6]; r['owners'][0]['transmittance'] = [0.5, 0.5]",
     "ValueError", "invalid Turbid radiation owner optics"},
    {"radiation", "r['owners'][1]['reflectance'] = [nan, 0.1]", "ValueError", "invalid Turbid radiation owner optics"},
    {"radiation", "del r['seed']", "KeyError", "'seed'"},
    {"radiation", "r['owners'][0]['medium_id'] = -500", "RuntimeError", ""},
    {"radiation", "r['rays_per_sample'] = 2.0", "RuntimeError", ""},
    {"radiation", "r['owners'] = 5", "TypeError", "Object of type 'int' is not an instance of 'sequence'"},
    // Static physiology.
    {"static_physiology", "pass", "", ""},
    {"static_physiology", "r['owners'][0]['quantum_yield'] = 1.0; r['owners'][1]['relative_humidity'] = 1.0", "", ""},
    {"static_physiology", "r['owners'][0]['active'] = 5", "", ""},
    {"static_physiology", "r['max_iterations'] = 2**32 - 1", "", ""},
    {"static_physiology", "r['contract_revision'] = 2", "ValueError", "unsupported Turbid process contract revision"},
    {"static_physiology", "r['radiation_token']['stage'] = 'static_physiology'", "ValueError",
     "StaticPhysiology requires a radiation-stage token"},
    {"static_physiology", "r['owners'].append(r['owners'][0])", "ValueError",
     "StaticPhysiology owners must match domain components"},
    {"static_physiology", "r['max_iterations'] = 0", "ValueError", "StaticPhysiology max_iterations must be positive"},
    {"static_physiology", "r['tolerance'] = float('inf')", "ValueError",
     "StaticPhysiology tolerance must be finite and positive"},
    {"static_physiology", "r['owners'][0]['quantum_yield'] = 1.01", "ValueError",
     "invalid StaticPhysiology owner parameters"},
    {"static_physiology", "r['owners'][1]['temperature_shaded'] = 0.0", "ValueError",
     "invalid StaticPhysiology owner parameters"},
    {"static_physiology", "r['owners'][0]['co2'] = 0.0", "ValueError", "invalid StaticPhysiology scalar input"},
    {"static_physiology", "r['owners'][0]['relative_humidity'] = 1.01", "ValueError",
     "invalid StaticPhysiology scalar input"},
    // Energy balance.
    {"energy_balance", "pass", "", ""},
    {"energy_balance", "r['source_token']['stage'] = 'static_physiology'", "", ""},
    {"energy_balance", "r['source_token']['stage'] = 'generic'", "ValueError",
     "TurbidEnergyBalance requires a radiation- or static-physiology-stage token"},
    {"energy_balance", "r['source_token']['stage'] = 'energy_balance'", "ValueError",
     "TurbidEnergyBalance requires a radiation- or static-physiology-stage token"},
    {"energy_balance", "r['owners'] = []", "ValueError", "TurbidEnergyBalance owners must match domain components"},
    {"energy_balance", "r['max_iterations'] = 0", "ValueError",
     "TurbidEnergyBalance ray/depth/iteration budgets must be positive"},
    {"energy_balance", "r['damping'] = 0.0", "ValueError", "invalid TurbidEnergyBalance convergence scalars"},
    {"energy_balance", "r['newton_max_iterations'] = -1", "ValueError",
     "invalid TurbidEnergyBalance convergence scalars"},
    {"energy_balance", "r['wind'] = nan", "ValueError", "TurbidEnergyBalance microclimate must be finite"},
    {"energy_balance", "r['air_temperature'] = 0.0", "ValueError",
     "TurbidEnergyBalance microclimate is outside its domain"},
    {"energy_balance", "r['owners'][1]['sidedness'] = 0.5", "ValueError",
     "invalid TurbidEnergyBalance owner parameters"},
    {"energy_balance", "r['owners'][1]['emissivity'] = 0.0", "ValueError",
     "invalid TurbidEnergyBalance owner parameters"},
    {"energy_balance", "r['owners'][0]['transport_medium_id'] = -7", "", ""},
};

}  // namespace

TEST_F(Requests, EachRuleReportsItsExactError) {
    for (const Case& c : kCases) {
        // Every row starts from a newly built request, and the parsers get the resident as a const
        // reference, so the rows do not depend on their order.
        const auto [type, message] = failure(c.kind, c.change);
        // Adds the kind and the change to any failure reported in the rest of this pass through
        // the loop, since the rows share the same two checks.
        SCOPED_TRACE(std::string(c.kind) + ": " + c.change);
        // EXPECT rather than ASSERT, so one wrong row does not hide the results of those after it.
        EXPECT_EQ(type, c.type);
        // RuntimeError is what pybind11 raises when a value cannot be cast, such as -500 to an
        // unsigned ID or 2.0 to an integer. Its text depends on how pybind11 was built, so the
        // type alone is checked.
        if (std::string(c.type) != "RuntimeError") EXPECT_EQ(message, c.message);
    }
}

TEST_F(Requests, ParsedRadiationViewsPointIntoTheMovedRequest) {
    turbid_python::ensure_interpreter();
    qaro::backend::OwnedTurbidRadiationRequest r = parse_turbid_radiation_request(request("radiation", "pass"),
                                                                                   resident());
    // The request holds raw pointers into its own vectors, and parsing hands it out by value.
    // After a move those pointers have to refer to the storage of the new object; `r` is not used
    // again.
    qaro::backend::OwnedTurbidRadiationRequest moved = std::move(r);
    EXPECT_EQ(moved.band_count, 2u);
    EXPECT_EQ(moved.owner_count, 2u);
    // Two owners by two bands, stored owner by owner.
    EXPECT_EQ(moved.optics_count, 4u);
    // Compares addresses, not values: a view left on a copy with equal contents would fail here.
    EXPECT_EQ(moved.wavelengths, moved.wavelengths_storage.data());
    // The second owner is built with 500 + 1.
    EXPECT_EQ(moved.owners[1].medium_id, 501u);
    // The last optics entry, second band of the second owner (1 * 2 + 1), so reading it covers the
    // far end of the view.
    EXPECT_FLOAT_EQ(moved.reflectance[3], 0.1f);
    // Validates again through the moved views. A broken rule would throw out of the test and fail
    // it, so no EXPECT is needed.
    qaro::backend::validate_turbid_radiation_request(moved, resident().descriptor());
}

TEST_F(Requests, StaticPhysiologyFlagsAreStoredAsBytes) {
    turbid_python::ensure_interpreter();
    const auto r = parse_turbid_static_physiology_request(
        request("static_physiology", "r['owners'][0]['active'] = 5; r['owners'][1]['fluorescent'] = 0"), resident());
    // Any non-zero flag becomes 1: the 5 from Python must be neither kept nor rejected. Each owner
    // has a different flag changed, which also shows that the two entries are filled separately.
    EXPECT_EQ(r.owners[0].active, 1);
    EXPECT_EQ(r.owners[1].fluorescent, 0);
    // Values that were not changed keep what the builder gave them.
    EXPECT_EQ(r.max_iterations, 20u);
    // CO2 sits in its own array with one entry per owner, not in the owner record; index 1 is the
    // second owner.
    EXPECT_FLOAT_EQ(r.co2[1], 400.0f);
}
