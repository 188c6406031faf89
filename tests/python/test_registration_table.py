"""The module against the table of its Python surface (registration_table.py):
every attribute, class, method and function, in registration order, with
parameter names, positional-only entries, defaults, docstrings and result kinds.
Only the module's own descriptions are read here (its namespace, pybind11's
signature lines and docstrings); the CPU runs are called once each to tell a
result envelope from a plain dictionary."""
import re

import numpy as np
import pytest

import registration_table as table
from optical_scenes import Crown, make_scene, nadir_camera
from process_requests import (assembly_request, dynamic_request, energy_balance_request, physiology_request,
                              plane_scene, sif_request, static_request)

STANDARD_MODULE_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


# ---------------------------------------------------------------------------
# Reading the table and pybind11's signature lines
# ---------------------------------------------------------------------------

def split_top_level(text):
    """Split at commas outside brackets, parentheses and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for i, ch in enumerate(text):
        if quote:
            quote = None if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


FLOAT_LITERAL = re.compile(r"^-?\d+(\.\d*)?(e-?\d+)?$")


def expected_default(text):
    """The repr pybind11 shows for a default written in the table."""
    if text == table.EMPTY_F32:
        return repr(np.zeros(0, np.float32))
    if text == table.EMPTY_I32:
        return repr(np.zeros(0, np.int32))
    if FLOAT_LITERAL.match(text) and ("." in text or "e" in text):
        return repr(float(np.float32(float(text))))  # 32-bit float constants
    return text


def expected_parameters(entry):
    out = []
    for p in split_top_level(entry.params):
        name, _, default = p.partition("=")
        out.append(name + ("=" + expected_default(default) if default else ""))
    return out


def signature_line(fn):
    return fn.__doc__.split("\n", 1)[0]


def registered_parameters(fn, method):
    """'name' or 'name=default' per parameter of the signature line, self left out."""
    line = signature_line(fn)
    inner = line[line.index("(") + 1:line.rindex(") -> ")]
    out = []
    for p in split_top_level(inner)[1 if method else 0:]:
        name, _, rest = p.partition(": ")
        out.append(name + ("=" + rest.split(" = ", 1)[1] if " = " in rest else ""))
    return out


ARRAY_ANNOTATIONS = {"f32": "numpy.float32", "i32": "numpy.int32", "u32": "numpy.uint32"}


def registered_annotations(fn, method):
    """Parameter name -> its annotation in the signature line, self left out."""
    line = signature_line(fn)
    inner = line[line.index("(") + 1:line.rindex(") -> ")]
    out = {}
    for p in split_top_level(inner)[1 if method else 0:]:
        name, _, rest = p.partition(": ")
        out[name] = rest.split(" = ", 1)[0]
    return out


def registered_docstring(fn):
    """The docstring below the signature line, None when there is none."""
    rest = fn.__doc__.split("\n", 1)[1] if "\n" in fn.__doc__ else ""
    rest = rest.strip("\n")
    return rest or None


RESULT_ANNOTATIONS = {"None": "None", "int": "int", "float": "float", "bool": "bool", "str": "str",
                      "list": "list", "tuple": "tuple", "dict": "dict", "envelope": "dict", "array": "array"}


def annotated_kind(fn):
    returns = signature_line(fn).rsplit(") -> ", 1)[1]
    for prefix, kind in (("list", "list"), ("tuple", "tuple"), ("numpy.typing.NDArray", "array"),
                         ("numpy.ndarray", "array")):
        if returns.startswith(prefix):
            return kind
    return returns


def docstring_matches(expected, actual):
    if expected is None or isinstance(expected, str):
        return expected == actual
    lines = (actual or "").split("\n")
    return len(lines) == len(expected) and all(
        e.fullmatch(a) if isinstance(e, re.Pattern) else e == a for e, a in zip(expected, lines))


def table_entries():
    """(owner, entry) for every function and method of the table; owner None for module functions."""
    for item in table.MODULE:
        if isinstance(item, table.Entry):
            yield None, item
        elif isinstance(item, table.Class):
            for e in item.entries:
                yield item.name, e


def built(name):
    return name not in table.NOT_BUILT_YET


def entry_id(owner_entry):
    owner, entry = owner_entry
    return f"{owner}.{entry.name}" if owner else entry.name


ENTRIES = [oe for oe in table_entries() if oe[0] is not None or built(oe[1].name)]


def resolve(q, owner, name):
    return vars(getattr(q, owner))[name] if owner else getattr(q, name)


# ---------------------------------------------------------------------------
# The table itself: complete by the counts it was written against
# ---------------------------------------------------------------------------

def test_table_counts_every_registration():
    functions = [i.name for i in table.MODULE if isinstance(i, table.Entry)]
    names = [i.name for i in table.MODULE]
    turbid = [i.name for i in table.MODULE[:names.index("__doc__")] if isinstance(i, table.Entry)]
    assert len(turbid) == 73 and len(functions) - len(turbid) == 38
    classes = {c.name: len(c.entries) for c in table.MODULE if isinstance(c, table.Class)}
    assert classes == {"VulkanContext": 7, "VulkanSceneManager": 77, "OptiXContext": 4, "SceneManager": 65,
                       "Simulator": 11, "EmbreeSceneManager": 67}
    assert len(names) == len(set(names))
    for c in table.MODULE:
        if isinstance(c, table.Class):
            assert len({e.name for e in c.entries}) == len(c.entries), c.name
    assert set(table.NOT_BUILT_YET) <= set(functions)


# ---------------------------------------------------------------------------
# The module namespace: names, order, attributes
# ---------------------------------------------------------------------------

def test_module_holds_exactly_the_built_names(q):
    expected = {i.name for i in table.MODULE if built(i.name)} | STANDARD_MODULE_ATTRIBUTES
    assert set(vars(q)) == expected


def test_names_not_built_yet_are_absent(q):
    # Registering one of these means deleting its line from NOT_BUILT_YET.
    registered = [name for name in sorted(table.NOT_BUILT_YET) if hasattr(q, name)]
    assert not registered, f"registered, so remove from NOT_BUILT_YET: {registered}"


def test_module_registration_order(q):
    # __doc__ keeps the slot the module object gave it, so only its value is compared.
    order = [i.name for i in table.MODULE if built(i.name) and i.name != "__doc__"]
    assert [n for n in vars(q) if n in set(order)] == order


@pytest.mark.parametrize("attr", [i for i in table.MODULE if isinstance(i, table.Attr)], ids=lambda a: a.name)
def test_module_attributes(q, attr):
    value = getattr(q, attr.name)
    assert type(value) is type(attr.value) and value == attr.value


@pytest.mark.parametrize("cls", [c for c in table.MODULE if isinstance(c, table.Class)], ids=lambda c: c.name)
def test_class_entries_in_order(q, cls):
    registered = getattr(q, cls.name)
    own = [n for n in vars(registered) if not n.startswith("_") or n == "__init__"]
    assert own == [e.name for e in cls.entries]
    assert registered.__doc__ is None


# ---------------------------------------------------------------------------
# Every function and method: parameters, docstring, result annotation
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("owner_entry", ENTRIES, ids=entry_id)
def test_parameters_and_defaults(q, owner_entry):
    owner, entry = owner_entry
    assert registered_parameters(resolve(q, owner, entry.name), owner is not None) == expected_parameters(entry)


@pytest.mark.parametrize("owner_entry", [oe for oe in ENTRIES if oe[1].arrays], ids=entry_id)
def test_array_parameters_name_their_element_type(q, owner_entry):
    owner, entry = owner_entry
    annotations = registered_annotations(resolve(q, owner, entry.name), owner is not None)
    for kind, names in entry.arrays:
        for name in names.split(", "):
            expected = f"typing.Annotated[numpy.typing.ArrayLike, {ARRAY_ANNOTATIONS[kind]}]"
            assert annotations[name] == expected, name


@pytest.mark.parametrize("owner_entry", ENTRIES, ids=entry_id)
def test_docstring(q, owner_entry):
    owner, entry = owner_entry
    actual = registered_docstring(resolve(q, owner, entry.name))
    assert docstring_matches(entry.doc, actual), actual


@pytest.mark.parametrize("owner_entry", ENTRIES, ids=entry_id)
def test_result_annotation(q, owner_entry):
    owner, entry = owner_entry
    assert annotated_kind(resolve(q, owner, entry.name)) == RESULT_ANNOTATIONS[entry.result]


def test_positional_only_entries_refuse_keywords(q):
    scene = q.EmbreeSceneManager()
    for call in (lambda: scene.set_num_bands(arg0=2), lambda: scene.set_emitter(arg0=0, arg1=[0, 0, 1], arg2=-1),
                 lambda: q._debug_turbid_scene_relations_embree(arg0=scene)):
        with pytest.raises(TypeError):
            call()


# ---------------------------------------------------------------------------
# Result kinds of the CPU runs, by calling each once on a small scene
# ---------------------------------------------------------------------------

def result_kind(result):
    if result is None:
        return "None"
    if isinstance(result, np.ndarray):
        return "array"
    if isinstance(result, tuple):
        return "tuple"
    if isinstance(result, dict):
        if list(result) == ["payload", "_execution"] and list(result["_execution"]) == [
                "backend", "workflow", "executor", "native"]:
            return "envelope"
        return "dict"
    return type(result).__name__


@pytest.fixture(scope="module")
def crown_scene(q):
    s = make_scene(q, bands=2, ground=0.2, crowns=[Crown((4, 4, 1), (6, 6, 3), reflectance=0.4,
                                                         transmittance=0.4)], tile=10.0)
    nadir_camera(s, 10.0, width=2, height=2)
    return s


def leaf_rrt_arguments():
    return dict(positions=np.float32([[5, 5, 2]]), normals=np.float32([[0, 0, 1]]), medium_ids=np.int32([0]),
                instance_ids=np.int32([1]), active_medium_offsets=np.int32([0, 1]), active_medium_ids=np.int32([0]),
                active_instance_ids=np.int32([1]), n_bands=2, rays_per_sample=2, max_depth=2,
                sun_irradiance=np.float32([1, 1]), sky_diffuse_radiance=np.float32([0, 0]),
                medium_reflectance=np.full((1, 2), 0.4, np.float32),
                medium_back_reflectance=np.full((1, 2), 0.4, np.float32),
                medium_transmittance=np.full((1, 2), 0.4, np.float32),
                instance_lw_radiance=np.zeros(2, np.float32), instance_emissivity=np.ones(2, np.float32))


CPU_RUNS = {
    # A camera run with one product besides the radiance, so its dictionary is not an envelope's.
    "simulate_cpu": lambda q, s: q.simulate_cpu(s, spp=1, max_depth=1, outputs=("radiance", "standard_error")),
    "simulate_brf_cpu": lambda q, s: q.simulate_brf_cpu(s, np.float32([0, 0, 1]), 4, 1),
    "simulate_forward_cpu": lambda q, s: q.simulate_forward_cpu(s, layer_heights=np.float32([0, 4]), num_photons=8,
                                                               num_bands=2),
    "simulate_flux_cpu": lambda q, s: q.simulate_flux_cpu(s, 1, 1, 8, 2),
    "run_energy_balance_multiband_cpu": lambda q, s: q.run_energy_balance_multiband_cpu(s, 2, 2, 1),
    "run_energy_balance_cpu": lambda q, s: q.run_energy_balance_cpu(s, 2, 1),
    "run_turbid_leaf_rrt_cpu": lambda q, s: q.run_turbid_leaf_rrt_cpu(s, **leaf_rrt_arguments()),
    "solve_physiology_cpu": lambda q, s: q.solve_physiology_cpu(s, physiology_request()),
    "execute_photosynthesis_process_static_cpu":
        lambda q, s: q.execute_photosynthesis_process_static_cpu(s, static_request()),
    "execute_photosynthesis_process_dynamic_cpu":
        lambda q, s: q.execute_photosynthesis_process_dynamic_cpu(plane_scene(q), dynamic_request()),
    "execute_energy_balance_process_cpu":
        lambda q, s: q.execute_energy_balance_process_cpu(plane_scene(q), energy_balance_request()),
    "finalize_sif_process_cpu": lambda q, s: q.finalize_sif_process_cpu(s, sif_request()),
    "assemble_sif_source_cpu": lambda q, s: q.assemble_sif_source_cpu(s, assembly_request()),
    "simulate_lidar_cpu": lambda q, s: q.simulate_lidar_cpu(s, np.float32([5, 5, 20]), np.float32([0, 0, -1]), 1,
                                                           beam_samples_per_dim=1),
}


def test_every_cpu_run_is_called_below():
    runs = {e.name for e in table.MODULE if isinstance(e, table.Entry) and e.name.endswith("_cpu")}
    assert runs == set(CPU_RUNS)


@pytest.mark.parametrize("name", sorted(CPU_RUNS))
def test_cpu_run_result_kind(q, crown_scene, name):
    kind = next(e.result for e in table.MODULE if isinstance(e, table.Entry) and e.name == name)
    assert result_kind(CPU_RUNS[name](q, crown_scene)) == kind


# ---------------------------------------------------------------------------
# None where a context, scene or simulator belongs
# ---------------------------------------------------------------------------

SCENE_CLASS = {"cpu": "an EmbreeSceneManager", "vulkan": "a VulkanSceneManager", "optix": "a Simulator"}
PROCESSES = [e.name for e in table.MODULE if isinstance(e, table.Entry) and e.result == "envelope"
             and e.params.endswith("request")]


@pytest.mark.parametrize("name", PROCESSES)
def test_none_for_the_scene_or_simulator_of_a_process(q, name):
    nones = [None] * (len(split_top_level(next(e.params for e in table.MODULE if e.name == name))) - 1)
    expected = f"^{name} needs {SCENE_CLASS[name.rsplit('_', 1)[1]]}, not None$"
    with pytest.raises(RuntimeError, match=expected):
        getattr(q, name)(*nones, {})


@pytest.mark.parametrize("call, message", [
    (lambda q: q.VulkanSceneManager(None, "trace.spv"), "VulkanSceneManager needs a VulkanContext, not None"),
    (lambda q: q.SceneManager(None), "SceneManager needs an OptiXContext, not None"),
    (lambda q: q.Simulator(None, "ptx"), "Simulator needs an OptiXContext, not None"),
    (lambda q: q._debug_turbid_samples_embree(None, {}, "preview", 1),
     "_debug_turbid_samples_embree needs an EmbreeSceneManager, not None"),
])
def test_none_for_a_context_or_scene(q, call, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        call(q)
