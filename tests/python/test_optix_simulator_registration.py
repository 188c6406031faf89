"""The OptiX Simulator and the OptiX module functions as Python sees them: the
order of the registration table (registration_table.py) and the argument
mismatches that need no device (None for the simulator is checked with the
table). Every Simulator body runs in the C++ tests on a stand-in CUDA runtime,
where the kind of each run's result is checked."""
import pytest

import registration_table as table


def optix_group():
    """The table's names from HAS_OPTIX up to HAS_EMBREE, those not built yet left out."""
    names = [i.name for i in table.MODULE]
    group = names[names.index("HAS_OPTIX"):names.index("HAS_EMBREE")]
    return [n for n in group if n not in table.NOT_BUILT_YET]


def test_simulator_entries_follow_the_table(q):
    own = [n for n in vars(q.Simulator) if not n.startswith("_") or n == "__init__"]
    assert own == [e.name for e in table.SIMULATOR.entries]
    assert own[:2] == ["__init__", "init"]


def test_optix_group_follows_the_table(q):
    group = optix_group()
    assert group[-4:] == ["device_info", "make_ground_plane", "make_sphere", "make_cylinder"]
    assert group.index("device_info") > group.index("assemble_sif_source_optix") > group.index("Simulator")
    names = list(vars(q))
    assert names[names.index("HAS_OPTIX"):names.index("HAS_EMBREE")] == group


@pytest.mark.parametrize("call", [
    lambda q: q.Simulator(q.EmbreeSceneManager(), "ptx"),
    lambda q: q.Simulator(context=None, ptx_dir="ptx"),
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
