// Simulator.simulate_microwave and Simulator.simulate_active_microwave: the
// per-material parameter tables and scattering-table tuples become the run's
// material list; the image comes back as [height, width, channels].
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "module/optix_bindings.hpp"
#include "module/result_dicts.hpp"
#include "optix/simulator.hpp"

namespace qaro::module {

namespace py = pybind11;

namespace {

using FloatTable = py::array_t<float, py::array::c_style | py::array::forcecast>;
using IntTable = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

// The result keeps no shape, so read_tables stores the dimensions it needs beside the values. The
// c_style flag of FloatTable makes the pointer range contiguous.
std::vector<float> all_values(const FloatTable& a) { return std::vector<float>(a.data(), a.data() + a.size()); }

// Rows of a parameter table with at least `min_columns` columns; none when empty.
std::vector<std::vector<float>> table_rows(const FloatTable& table, py::ssize_t min_columns, const char* name) {
    std::vector<std::vector<float>> rows;
    // This must come before the dimension check, because the default argument is an empty
    // one-dimensional array of shape (0,), which means "no materials of this kind" and is not an
    // error.
    if (table.size() == 0 && table.ndim() != 0) return rows;
    if (table.ndim() != 2) throw py::value_error(std::string(name) + " must be a 2-D table");
    if (table.shape(1) < min_columns)
        throw py::value_error(std::string(name) + " must have at least " + std::to_string(min_columns) + " columns");
    const auto v = table.unchecked<2>();
    for (py::ssize_t r = 0; r < v.shape(0); ++r) {
        // Rows keep every column, including those beyond min_columns, because the soil and
        // vegetation code looks at the row length to decide which optional parameters were given.
        std::vector<float> row(static_cast<size_t>(v.shape(1)));
        for (py::ssize_t c = 0; c < v.shape(1); ++c) row[static_cast<size_t>(c)] = v(r, c);
        rows.push_back(std::move(row));
    }
    return rows;
}

// The scattering tables of one row: (mueller_lut, cdf_cos_theta, cdf_dphi[, specular_mueller]).
void read_tables(const py::list& luts, size_t row, bool trunk, MicrowaveMaterialInput& m) {
    // The table list may be shorter than the parameter table. A row past its end, or one whose
    // entry is None, leaves the material's table fields as they were constructed.
    if (luts.size() <= row || luts[row].is_none()) return;
    // Going through py::sequence lets an entry be a list as well as a tuple; something that is not
    // a sequence raises a TypeError.
    const py::tuple t = py::tuple(py::sequence(luts[row]));
    // ensure gives a null array instead of throwing when the conversion fails, so the null test
    // has to come before ndim() is called.
    const FloatTable lut = FloatTable::ensure(t[0]);
    if (!lut || lut.ndim() != 5)
        throw std::runtime_error(trunk ? "trunk mueller_lut must be 5-D (cti,cts,dphi,4,4)"
                                       : "mueller_lut must be 5-D (cti,cts,dphi,4,4)");
    // The first three dimensions are kept as counts because the values are stored flat. A table of
    // shape (10, 20, 30, 4, 4) gives n_cti = 10, n_cts = 20 and n_dphi = 30 with 96000 floats.
    m.n_cti = static_cast<int32_t>(lut.shape(0));
    m.n_cts = static_cast<int32_t>(lut.shape(1));
    m.n_dphi = static_cast<int32_t>(lut.shape(2));
    // Whole arrays are copied; the run refuses any that is shorter than its dimensions.
    m.mueller_lut = all_values(lut);
    m.cdf_cos_theta = all_values(FloatTable::ensure(t[1]));
    m.cdf_dphi = all_values(FloatTable::ensure(t[2]));
    // The fourth item is optional and read for trunks only; a missing or None item leaves the
    // specular fields untouched, and a vegetation entry with four items has its last one ignored.
    if (trunk && t.size() > 3 && !t[3].is_none()) {
        const FloatTable specular = FloatTable::ensure(t[3]);
        if (!specular || specular.ndim() != 3 || specular.shape(1) != 4 || specular.shape(2) != 4)
            throw std::runtime_error("trunk specular_mueller must be 3-D (n_cos, 4, 4)");
        m.specular_mueller = all_values(specular);
        m.n_specular = static_cast<int32_t>(specular.shape(0));
    }
}

// Builds one list in a fixed order: soil rows, then vegetation, then trunks. With 2 soil, 3
// vegetation and 1 trunk rows, vegetation takes positions 2 to 4 and the trunk position 5.
// Reordering the three blocks would shift those positions. Each table list is matched to the rows
// of its own kind, starting again at 0, and not to positions in the combined list.
std::vector<MicrowaveMaterialInput> materials_of(const FloatTable& soil, const FloatTable& veg, const FloatTable& trunk,
                                                 const py::list& veg_luts, const py::list& trunk_luts, bool active) {
    std::vector<MicrowaveMaterialInput> out;
    for (const std::vector<float>& row : table_rows(soil, 10, "mw_soil_params")) {
        MicrowaveMaterialInput m;
        m.type = mw::kSoil;
        // Ten columns are required and up to twelve are used. Missing ones are zeroed first and
        // then replaced by the defaults below: a 10-column row gets 0.008 and 0.04, while an
        // 11-column row keeps its own value in params[10] and gets only the 0.04. Columns past the
        // twelfth are ignored.
        for (size_t k = 0; k < 12; ++k) m.params[k] = k < row.size() ? row[k] : 0.0f;
        if (row.size() <= 10) m.params[10] = 0.008f;
        if (row.size() <= 11) m.params[11] = 0.04f;
        out.push_back(m);
    }
    const std::vector<std::vector<float>> veg_rows = table_rows(veg, 6, "mw_veg_params");
    for (size_t r = 0; r < veg_rows.size(); ++r) {
        const std::vector<float>& row = veg_rows[r];
        MicrowaveMaterialInput m;
        m.type = mw::kVegetation;
        // Six columns are required and eight are used; a missing seventh or eighth takes the row's
        // first value. A row of 6 therefore ends with params[6] and params[7] both equal to
        // row[0].
        for (size_t k = 0; k < 8; ++k) m.params[k] = k < row.size() ? row[k] : row[0];
        read_tables(veg_luts, r, false, m);
        out.push_back(m);
    }
    // Checked ahead of table_rows so that a badly shaped trunk table raises a RuntimeError with a
    // message for the calling path, where table_rows would raise a ValueError. An empty table
    // skips the check and yields no trunks. Despite the wording, more than 7 columns pass, and the
    // extra ones are not read.
    if (trunk.size() > 0 && (trunk.ndim() != 2 || trunk.shape(1) < 7))
        throw std::runtime_error(active ? "mw_trunk_params must have 7 columns (active path)"
                                        : "mw_trunk_params must have 7 columns (radius, length, moisture, "
                                          "temperature, ax_x, ax_y, ax_z)");
    const std::vector<std::vector<float>> trunk_rows = table_rows(trunk, 7, "mw_trunk_params");
    for (size_t r = 0; r < trunk_rows.size(); ++r) {
        MicrowaveMaterialInput m;
        m.type = mw::kTrunk;
        for (size_t k = 0; k < 7; ++k) m.params[k] = trunk_rows[r][k];
        read_tables(trunk_luts, r, true, m);
        out.push_back(m);
    }
    return out;
}

py::array image_of(const std::vector<float>& values, SceneManager& scene, int n_channels) {
    // The image size comes from the scene's sensor, and the argument holding the values is
    // evaluated before this body runs, so the sensor is read after the simulation has finished.
    const SceneData data = scene.get_scene_data();
    return vector_to_array({data.sensor.height, data.sensor.width, n_channels}, values);
}

py::array simulate_microwave(Simulator& sim, SceneManager& scene, float frequency, int n_channels, int spp,
                             int max_depth, float air_temperature, bool, float atm_tau, const FloatTable& soil,
                             const FloatTable& veg, const FloatTable& trunk, const IntTable& material_map,
                             const py::list& veg_luts, const py::list& trunk_luts, const py::object&) {
    Simulator::MicrowaveParams p;
    p.frequency = frequency, p.n_channels = n_channels, p.spp = spp, p.max_depth = max_depth;
    p.air_temperature = air_temperature, p.atm_tau = atm_tau;
    // Table errors are thrown here, before the simulator is called, so a malformed table stops the
    // run from starting.
    p.materials = materials_of(soil, veg, trunk, veg_luts, trunk_luts, false);
    // The map is copied as a flat sequence in C order; an empty array, the default, gives an empty
    // map.
    p.material_map.assign(material_map.data(), material_map.data() + material_map.size());
    return image_of(sim.simulate_microwave(scene, p), scene, n_channels);
}

py::array simulate_active_microwave(Simulator& sim, SceneManager& scene, float frequency, int n_channels, int spp,
                                    int max_depth, float air_temperature, float atm_tau, const FloatTable& soil,
                                    const FloatTable& veg, const FloatTable& trunk, const IntTable& material_map,
                                    const py::list& veg_luts, const py::list& trunk_luts) {
    Simulator::MicrowaveParams p;
    p.frequency = frequency, p.n_channels = n_channels, p.spp = spp, p.max_depth = max_depth;
    p.air_temperature = air_temperature, p.atm_tau = atm_tau;
    // The last argument only selects the wording of the trunk table's error; the materials are
    // built exactly as for the passive run.
    p.materials = materials_of(soil, veg, trunk, veg_luts, trunk_luts, true);
    p.material_map.assign(material_map.data(), material_map.data() + material_map.size());
    return image_of(sim.simulate_active_microwave(scene, p), scene, n_channels);
}

constexpr const char* kPassiveDoc =
    "Run passive microwave simulation.\n"
    "\n"
    "Returns numpy array of shape [height, width, n_channels] with brightness temperature (K).\n"
    "n_channels: 1=total, 2=H+V, 4=full Stokes.\n"
    "atm_tau: nadir atmospheric optical depth (0 = no atmosphere).\n"
    "mw_soil_params: float32[n_soil_mats, 10] with MwSoilParams fields.\n"
    "mw_trunk_params: float32[n_trunk_mats, 7] with MwTrunkParams fields (radius, length, moisture, temperature, "
    "axis_xyz).\n"
    "mw_trunk_mueller_luts: list of trunk Mie Mueller LUT tuples (or None per entry); same shape as "
    "mw_veg_mueller_luts. None \u2192 kernel uses Fresnel fallback.\n"
    "material_map: int32[n_optical_mats] mapping optical \u2192 MW material index (-1 = none).";

constexpr const char* kActiveDoc =
    "Run active monostatic-SAR sigma0 simulation.\n"
    "\n"
    "Returns numpy array of shape [height, width, n_channels].\n"
    "n_channels: 1=total power, 4=HH/HV/VH/VV (Sinclair scattering matrix powers, NOT Stokes IQUV).\n"
    "Output is linear sigma0 (the backscatter coefficient, without unit); convert to dB via 10*log10().\n"
    "T1 MVP: single-bounce (max_depth=1); multi-bounce / volume scattering are follow-ons.";

}  // namespace

void bind_optix_microwave_methods(py::class_<Simulator>& c) {
    // pybind11 converts a default once, at registration, and then shares that object between
    // calls. The bound functions take these arrays and lists by const reference and only read
    // them, which keeps the defaults empty.
    const auto empty_float = [] { return FloatTable(std::vector<py::ssize_t>{0}); };
    const auto empty_int = [] { return IntTable(std::vector<py::ssize_t>{0}); };
    // pybind11 pairs the py::arg entries with the C++ parameters by position, so this list must
    // follow the parameter order of the function, unnamed parameters included. Only the scene has
    // no default.
    c.def("simulate_microwave", &simulate_microwave, kPassiveDoc, py::arg("scene"),
          py::arg("frequency") = 1.4e9f, py::arg("n_channels") = 2, py::arg("spp") = 64, py::arg("max_depth") = 8,
          py::arg("air_temperature") = 293.0f, py::arg("include_atmosphere") = true, py::arg("atm_tau") = 0.01f,
          py::arg("mw_soil_params") = empty_float(), py::arg("mw_veg_params") = empty_float(),
          py::arg("mw_trunk_params") = empty_float(), py::arg("material_map") = empty_int(),
          py::arg("mw_veg_mueller_luts") = py::list(), py::arg("mw_trunk_mueller_luts") = py::list(),
          py::arg("_mw_veg_lut_dims") = py::none());
    c.def("simulate_active_microwave", &simulate_active_microwave, kActiveDoc, py::arg("scene"),
          py::arg("frequency") = 4.35e8f, py::arg("n_channels") = 4, py::arg("spp") = 64, py::arg("max_depth") = 1,
          py::arg("air_temperature") = 293.0f, py::arg("atm_tau") = 0.005f, py::arg("mw_soil_params") = empty_float(),
          py::arg("mw_veg_params") = empty_float(), py::arg("mw_trunk_params") = empty_float(),
          py::arg("material_map") = empty_int(), py::arg("mw_veg_mueller_luts") = py::list(),
          py::arg("mw_trunk_mueller_luts") = py::list());
}

}  // namespace qaro::module
