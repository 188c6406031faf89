"""The OptiX Simulator and process functions as Python sees them: names, argument
names and defaults, and the refusals that need no device (the run bodies are
tested in C++ on a stand-in CUDA runtime)."""
import pytest



def parameters(fn, method=True):
    """'name' or 'name=default' for each parameter of pybind11's signature line
    (commas inside brackets or parentheses do not split)."""
    line = fn.__doc__.split("\n")[0]
    inner = line[line.index("(") + 1:line.rindex(") ->")]
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(inner):
        depth += ch in "[("
        depth -= ch in "])"
        if ch == "," and depth == 0:
            parts.append(inner[start:i].strip())
            start = i + 1
    parts.append(inner[start:].strip())
    out = []
    for p in parts[1 if method else 0:]:
        name, _, rest = p.partition(": ")
        out.append(name + ("=" + rest.split(" = ", 1)[1] if " = " in rest else ""))
    return out

SIMULATOR_ENTRIES = [
    ("__init__", ["context", "ptx_dir"]),
    ("simulate", ["scene", "spp=16", "max_depth=16", "progress=None", "outputs=('radiance',)",
                  "max_output_order=0"]),
    ("simulate_flux", ["scene", "nx", "ny", "num_photons", "num_bands", "prob_sun=1.0", "max_bounces=0",
                       "max_depth=16", "rr_depth=3", "decompose=False", "progress=None"]),
    ("simulate_forward", ["scene", "nx=1", "ny=1", "layer_heights", "num_photons=10000000", "num_bands=1",
                          "per_leaf=False", "brf_directions=None", "num_brf_dirs=0", "prob_sun=1.0",
                          "max_depth=16", "terrain_instance_id=-1", "track_incident=False", "decompose=False",
                          "progress=None"]),
    ("simulate_lidar", None),  # the CPU function's arguments after its scene
    ("run_energy_balance", ["scene", "band_type=0", "n_samples=64", "sun_irradiance=0.0",
                            "sky_diffuse_radiance=0.0", "sky_lw_radiance=0.0", "sun_dir_x=0.0", "sun_dir_y=0.0",
                            "sun_dir_z=1.0", "two_sided=True", "sw_albedos=None"]),
    ("run_energy_balance_multiband", ["scene", "n_bands", "n_samples=64", "max_depth=8",
                                      "sun_irradiance=array([], dtype=float32)",
                                      "sky_diffuse_radiance=array([], dtype=float32)", "sky_directional_table=None",
                                      "sun_dir_x=0.0", "sun_dir_y=0.0", "sun_dir_z=1.0", "two_sided=True",
                                      "sw_albedos=None", "sw_reflectance=None", "sw_back_reflectance=None",
                                      "sw_transmittance=None"]),
    ("simulate_microwave", ["scene", "frequency=1400000000.0", "n_channels=2", "spp=64", "max_depth=8",
                            "air_temperature=293.0", "include_atmosphere=True", "atm_tau=0.009999999776482582",
                            "mw_soil_params=array([], dtype=float32)", "mw_veg_params=array([], dtype=float32)",
                            "mw_trunk_params=array([], dtype=float32)", "material_map=array([], dtype=int32)",
                            "mw_veg_mueller_luts=[]", "mw_trunk_mueller_luts=[]", "_mw_veg_lut_dims=None"]),
    ("simulate_active_microwave", ["scene", "frequency=435000000.0", "n_channels=4", "spp=64", "max_depth=1",
                                   "air_temperature=293.0", "atm_tau=0.004999999888241291",
                                   "mw_soil_params=array([], dtype=float32)", "mw_veg_params=array([], dtype=float32)",
                                   "mw_trunk_params=array([], dtype=float32)", "material_map=array([], dtype=int32)",
                                   "mw_veg_mueller_luts=[]", "mw_trunk_mueller_luts=[]"]),
]

PROCESS_FUNCTIONS = [
    ("solve_physiology_optix", ["simulator", "request"]),
    ("execute_photosynthesis_process_static_optix", ["simulator", "request"]),
    ("execute_photosynthesis_process_dynamic_optix", ["simulator", "scene", "request"]),
    ("execute_energy_balance_process_optix", ["simulator", "scene", "request"]),
    ("finalize_sif_process_optix", ["simulator", "request"]),
    ("assemble_sif_source_optix", ["simulator", "request"]),
]


def test_simulator_entries_names_and_defaults(q):
    own = [n for n in vars(q.Simulator) if not n.startswith("_") or n == "__init__"]
    assert own == [name for name, _ in SIMULATOR_ENTRIES]
    for name, params in SIMULATOR_ENTRIES:
        if params is None:
            params = parameters(getattr(q, name + "_cpu"), method=False)
        assert parameters(getattr(q.Simulator, name)) == params, name


@pytest.mark.parametrize("name, params", PROCESS_FUNCTIONS)
def test_process_functions_take_the_simulator_first(q, name, params):
    assert parameters(getattr(q, name), method=False) == params


@pytest.mark.parametrize("call", [
    lambda q: q.Simulator(None, "ptx"),
    lambda q: q.Simulator(q.EmbreeSceneManager(), "ptx"),
    lambda q: q.execute_energy_balance_process_optix(None, {}),
    lambda q: q.solve_physiology_optix(None, None, {}),
    lambda q: q.finalize_sif_process_optix(q.EmbreeSceneManager(), {}),
])
def test_wrong_argument_kinds_and_orders_are_refused(q, call):
    with pytest.raises(TypeError):
        call(q)


def test_no_simulator_without_a_device(q):
    try:
        context = q.OptiXContext()
    except RuntimeError:
        return  # no driver: no context, hence no Simulator
    assert q.Simulator(context, "/nonexistent") is not None
