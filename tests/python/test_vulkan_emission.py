"""Thermal and SIF emission of leaves inside vegetation volumes in Vulkan camera images, against the CPU
backend rendering the same crown scene and against the radiance of an optically thick black crown."""
import math

import numpy as np
import pytest

from cross_backend_scenes import Crown, SceneDescription, cpu_scene, vulkan_scene
from vulkan_support import TRACE_SHADER

# Lavapipe compiles the vegetation-volume programs the first time a process meets them.
pytestmark = pytest.mark.timeout(300, method="thread")

TILE = 10.0
WAVELENGTHS = [8000.0, 11000.0]  # nm


def planck(wavelength_nm, temperature):
    """Black-body spectral radiance in W m^-2 sr^-1 nm^-1."""
    lam = wavelength_nm * 1e-9
    x = 6.62607015e-34 * 2.99792458e8 / (lam * 1.380649e-23 * temperature)
    return 2 * 6.62607015e-34 * 2.99792458e8 ** 2 / lam ** 5 / math.expm1(x) * 1e-9


def crown_scene(crown, image=16, ground_temperatures=()):
    """Two bands; a Lambertian ground (its value is the emissivity in thermal mode) under one crown box that
    fills the tile; sun off the view direction so sunlit and shaded leaves and the hotspot both matter."""
    return SceneDescription(bands=2, ground=[0.95, 0.97], ground_temperatures=ground_temperatures,
                            sun=(0.5, 0.2, 1.0), crowns=[crown], image=image, view_zenith_deg=20.0)


@pytest.fixture
def both(q, vk_context):
    def make(description):
        return cpu_scene(q, description), vulkan_scene(q, vk_context, TRACE_SHADER, description)
    return make


def render_both(q, cpu, vk, spp, max_depth=6):
    outputs = ["standard_error", "event_aov", "scattering_order"]
    c = q.simulate_cpu(cpu, spp=spp, max_depth=max_depth, outputs=outputs, max_output_order=2)
    v = vk.simulate_backward(spp=spp, max_depth=max_depth, outputs=outputs, max_output_order=2)
    return c, v


def mean_and_error(image, se):
    n = image.shape[0] * image.shape[1]
    return image.mean(axis=(0, 1)), np.sqrt((se ** 2).sum(axis=(0, 1))) / n


def assert_images_agree(c, v):
    """Image and emission-layer means within 3 combined standard errors; at least 99 % of the pixels too."""
    cm, ce = mean_and_error(c["payload"], c["standard_error"])
    vm, ve = mean_and_error(v["payload"], v["standard_error"])
    bound = 3.0 * np.hypot(ce, ve)
    assert np.all(vm > 0.0)
    assert np.all(np.abs(vm - cm) <= bound), (vm, cm, bound)
    for name in ("emission",):
        lc = c["event_aov"][name].mean(axis=(0, 1))
        lv = v["event_aov"][name].mean(axis=(0, 1))
        assert np.all(np.abs(lv - lc) <= bound), (name, lv, lc)
    # The CPU's classes: all of a thermal or SIF image is emission, split by the order of its event.
    for r in (c, v):
        assert np.allclose(r["event_aov"]["emission"], r["payload"], rtol=1e-4, atol=1e-9)
        assert np.allclose(r["scattering_order"].sum(axis=0), r["payload"], rtol=1e-4, atol=1e-9)
        assert np.all(r["scattering_order"][0] == 0.0)  # nothing is emitted before the first event
    first_c = c["scattering_order"][1].mean(axis=(0, 1))
    first_v = v["scattering_order"][1].mean(axis=(0, 1))
    assert np.all(np.abs(first_v - first_c) <= bound), (first_v, first_c)
    pixel_bound = 3.0 * np.hypot(c["standard_error"], v["standard_error"]) + 1e-6 * np.abs(c["payload"])
    within = np.abs(v["payload"] - c["payload"]) <= pixel_bound
    assert within.mean() >= 0.99, within.mean()


def per_instance_state(s):
    """Ground (instance 0) at 300 K from its primitive temperatures; the crown (instance 1) from its Turbid
    thermal state."""
    s.set_thermal_mode(True, WAVELENGTHS)
    s.set_primitive_temperatures(np.full(s.n_primitives(), 300.0, np.float32))
    s.set_instance_turbid_thermal_state(np.float32([0.0, 308.0]), np.float32([0.0, 294.0]),
                                        np.float32([0.0, 0.4]), np.float32([0.0, 0.96]))


def material_temperatures(s):
    s.set_thermal_mode(True, WAVELENGTHS)
    s.set_primitive_temperatures(np.full(s.n_primitives(), 300.0, np.float32))


def instance_sif(s):
    """SIF only; band-major spectra: band 0 of the crown 0.02, band 1 0.05, the ground nothing."""
    s.set_sif_only_mode(True)
    s.set_instance_sif_spectra(np.float32([0.0, 0.02, 0.0, 0.05]), 2)


def instance_sif_source_fields(s):
    """SIF only from the instances' source fields: the crown's box (z from 1 to 3) in four layers of cells and
    its leaves' normals in 2 x 2 bins, a joint field that grows with height and tilt, and a direct part that the
    hotspot's extra sun adds at the first leaf; the ground emits nothing."""
    instance_sif(s)
    bands, instances, stride, theta, phi = 2, 2, 4, 2, 2
    cell = np.arange(stride, dtype=np.float32)[:, None]
    orientation = np.arange(theta * phi, dtype=np.float32)[None, :]
    joint = np.zeros((bands, instances, stride, theta * phi), np.float32)
    direct = np.zeros_like(joint)
    for b, base in enumerate((0.02, 0.05)):
        joint[b, 1] = base * (0.4 + 0.5 * cell) * (1.0 + 0.3 * orientation)
        direct[b, 1] = 4.0 * base * (1.0 + cell) * np.ones_like(orientation)
    s.set_instance_sif_source_fields(joint.mean(axis=3).ravel(), joint.mean(axis=2).ravel(), joint.ravel(),
                                     direct.ravel(), np.float32([0, 0, 0, 0, 0, 1]),
                                     np.float32([TILE, TILE, 1, TILE, TILE, 3]), np.int32([1, 1, 1, 1, 1, 4]),
                                     bands, stride, theta, phi)


@pytest.mark.parametrize("prepare, crown, ground_temperatures", [
    (per_instance_state, Crown((0.0, 0.0, 1.0), (TILE, TILE, 3.0), density=0.6, reflectance=[0.03, 0.02],
                               transmittance=[0.01, 0.02], leaf_length=0.1), ()),
    # Leaves sunlit or shaded by their material's temperatures; its first spectral value is their emissivity.
    (material_temperatures, Crown((0.0, 0.0, 1.0), (TILE, TILE, 3.0), density=0.6, reflectance=[0.5, 0.4],
                                  transmittance=[0.01, 0.02], leaf_length=0.1, temperatures=(300.0, 306.0, 296.0)),
     ()),
    (instance_sif, Crown((0.0, 0.0, 1.0), (TILE, TILE, 3.0), density=0.6, reflectance=[0.1, 0.4],
                         transmittance=[0.05, 0.4], leaf_length=0.1), ()),
    (instance_sif_source_fields, Crown((0.0, 0.0, 1.0), (TILE, TILE, 3.0), density=0.6, reflectance=[0.1, 0.4],
                                       transmittance=[0.05, 0.4], leaf_length=0.1), ()),
], ids=["instance-thermal-state", "material-temperatures", "instance-sif", "instance-sif-source-fields"])
def test_crown_emission_agrees_with_the_cpu(q, both, prepare, crown, ground_temperatures):
    cpu, vk = both(crown_scene(crown, ground_temperatures=ground_temperatures))
    for s in (cpu, vk):
        prepare(s)
    c, v = render_both(q, cpu, vk, spp=96)
    assert_images_agree(c, v)


def test_surfaces_sunlit_or_shaded_by_their_material_agree_with_the_cpu(q, both):
    """No vegetation volume: a ground at 304 K in the sun and 292 K in the trunks' shadows."""
    description = SceneDescription(bands=2, ground=[0.95, 0.97], ground_temperatures=(299.0, 304.0, 292.0),
                                   sun=(0.6, 0.3, 1.0), trunks=[((2.0, 2.0, 0.0), (4.0, 4.0, 3.0)),
                                                                 ((6.0, 5.0, 0.0), (8.0, 8.0, 2.0))],
                                   image=16, view_zenith_deg=20.0)
    cpu, vk = both(description)
    for s in (cpu, vk):
        s.set_thermal_mode(True, WAVELENGTHS)
    c, v = render_both(q, cpu, vk, spp=32)
    assert_images_agree(c, v)
    shaded, sunlit = (0.95 * planck(WAVELENGTHS[0], t) for t in (292.0, 304.0))
    assert c["payload"][..., 0].min() <= 1.01 * shaded and c["payload"][..., 0].max() >= 0.99 * sunlit


@pytest.mark.parametrize("emissivity, temperature", [(0.9, 300.0), (0.6, 285.0)])
def test_thick_black_crown_images_to_emissivity_times_planck(q, both, emissivity, temperature):
    crown = Crown((0.0, 0.0, 0.5), (TILE, TILE, 4.0), density=20.0)  # black leaves, optical depth 35
    cpu, vk = both(crown_scene(crown, image=4))
    for s in (cpu, vk):
        s.set_thermal_mode(True, WAVELENGTHS)
        s.set_instance_turbid_thermal_state(np.float32([0.0, temperature]), np.float32([0.0, temperature]),
                                            np.float32([0.0, 0.5]), np.float32([0.0, emissivity]))
    expected = np.array([emissivity * planck(w, temperature) for w in WAVELENGTHS])
    c = q.simulate_cpu(cpu, spp=8, max_depth=4)["payload"]
    v = vk.simulate_backward(spp=8, max_depth=4)["payload"]
    np.testing.assert_allclose(c, np.broadcast_to(expected, c.shape), rtol=1e-4)
    np.testing.assert_allclose(v, np.broadcast_to(expected, v.shape), rtol=1e-4)


@pytest.mark.parametrize("density, opaque_roof", [(0.2, False), (4.0, False), (0.2, True)],
                         ids=["thin-slab", "dense-slab", "slab-under-a-roof"])
def test_ground_under_a_slab_is_sunlit_by_the_suns_transmittance(q, both, density, opaque_roof):
    """A black, non-emitting vegetation slab filling the tile over a black-body ground of 310 K in the sun and
    290 K in the shade, seen from a camera between them: the ground emits t B(310) + (1 - t) B(290) with the
    sun's Beer's-law transmittance t = exp(-G u H / mu_s) through the slab (G = 1/2 for spherical leaves), so
    the slab's boundary does not shade it; an opaque roof above the slab still does (t = 0)."""
    sun_zenith, height = math.radians(40.0), 1.0
    crown = Crown((0.0, 0.0, 0.5), (TILE, TILE, 0.5 + height), density=density)
    roof = [((0.0, 0.0, 2.0), (TILE, TILE, 2.5))] if opaque_roof else []
    description = SceneDescription(bands=1, ground=1.0, ground_temperatures=(0.0, 310.0, 290.0),
                                   sun=(math.sin(sun_zenith), 0.0, math.cos(sun_zenith)), crowns=[crown],
                                   trunks=roof, image=4)
    camera = np.eye(4, dtype=np.float32)
    camera[:3, 3] = (TILE / 2, TILE / 2, 0.3)  # below the slab, looking down
    cpu, vk = both(description)
    for s in (cpu, vk):
        s.set_thermal_mode(True, [10000.0])
        s.set_sensor(0, 4, 4, TILE, TILE, camera.ravel())
    t = 0.0 if opaque_roof else math.exp(-0.5 * density * height / math.cos(sun_zenith))
    expected = t * planck(10000.0, 310.0) + (1.0 - t) * planck(10000.0, 290.0)
    c = q.simulate_cpu(cpu, spp=2, max_depth=2)["payload"]
    v = vk.simulate_backward(spp=2, max_depth=2)["payload"]
    np.testing.assert_allclose(c, expected, rtol=1e-4)
    np.testing.assert_allclose(v, expected, rtol=1e-4)
