"""Valid request dictionaries of the six leaf processes and small CPU scenes, shared by the process tests."""
import numpy as np

NO_NORMALS = np.zeros((0, 3), np.float32)


def full(n, value):
    return np.full(n, value, np.float32)


def physiology_request(n=3, bands=2, dynamic=False):
    r = {
        "apar": np.full((n, bands), 150.0, np.float32),
        "temperature": full(n, 298.15), "co2": full(n, 400.0), "relative_humidity": full(n, 0.6),
        "vpd": full(n, 1.0), "pressure": full(n, 101.3), "wind": full(n, 1.0), "vcmax25": full(n, 60.0),
        "jmax25": full(n, 120.0), "rd25": full(n, 1.0), "ball_berry_slope": full(n, 9.0),
        "ball_berry_intercept": full(n, 0.01), "quantum_yield": full(n, 0.5),
        "max_iterations": 100, "tolerance": 1e-3,
    }
    if dynamic:
        r.update({
            "dynamic_energy_balance": True, "absorbed_shortwave": full(n, 400.0),
            "absorbed_longwave": full(n, 600.0), "air_temperature": full(n, 298.0),
            "vapor_pressure": full(n, 1500.0), "emissivity": full(n, 0.97), "sidedness": full(n, 2.0),
            "leaf_width": full(n, 0.05), "stomata_sides": full(n, 1.0),
        })
    return r


def static_request(n=4, bands=3, materials=2):
    rng = np.random.default_rng(1)
    return {
        "absorbed_top": rng.uniform(10, 50, (n, bands)).astype(np.float32),
        "absorbed_bottom": rng.uniform(0, 10, (n, bands)).astype(np.float32),
        "absorbed_direct": rng.uniform(0, 30, (n, bands)).astype(np.float32),
        "wavelengths": np.linspace(450, 650, bands).astype(np.float32),
        "sunlit_fraction": full(n, 0.5), "material_ids": np.arange(n, dtype=np.int32) % max(materials, 1),
        "material_active": np.ones(materials, np.uint8), "material_fluorescent": np.ones(materials, np.uint8),
        "temperature_sunlit": full(n, 300.0), "temperature_shaded": full(n, 297.0),
        "vcmax25": full(materials, 60.0), "jmax25": full(materials, 120.0), "rd25": full(materials, 1.0),
        "ball_berry_slope": full(materials, 9.0), "ball_berry_intercept": full(materials, 0.01),
        "quantum_yield": full(materials, 0.5),
        "co2": 400.0, "relative_humidity": 0.6, "max_iterations": 100, "tolerance": 1e-3,
    }


def dynamic_request(n=2, conditional=False):
    m = n if conditional else 0
    return {
        "active": np.ones(n, np.uint8), "fluorescent": np.ones(n, np.uint8), "apar": full(n, 800.0),
        "absorbed_shortwave": full(n, 300.0), "initial_temperature": full(n, 295.0), "emissivity": full(n, 0.97),
        "sidedness": full(n, 2.0), "leaf_width": full(n, 0.05), "stomata_sides": full(n, 1.0),
        "vcmax25": full(n, 60.0), "jmax25": full(n, 120.0), "rd25": full(n, 1.0),
        "ball_berry_slope": full(n, 9.0), "ball_berry_intercept": full(n, 0.01), "quantum_yield": full(n, 0.5),
        "sunlit_fraction": full(m, 0.6), "apar_sunlit": full(m, 1200.0), "apar_shaded": full(m, 200.0),
        "shortwave_sunlit": full(m, 450.0), "shortwave_shaded": full(m, 80.0), "conditional": conditional,
        "co2": 400.0, "relative_humidity": 0.6, "air_temperature": 295.0, "vapor_pressure": 1500.0,
        "pressure": 101.3, "wind": 1.0, "sky_lw_radiance": 100.0, "n_samples": 16, "max_iterations": 20,
        "convergence_tolerance": 0.01, "damping": 1.0, "physiology_max_iterations": 60,
        "physiology_tolerance": 1e-3,
    }


def energy_balance_request(n=2, materials=1, precomputed=True):
    return {
        "primitive_material_ids": np.zeros(n, np.int32), "material_active": np.ones(materials, np.uint8),
        "material_initial_temperature": full(materials, 290.0), "material_emissivity": full(materials, 0.95),
        "material_sidedness": full(materials, 1.0), "material_sensible_derivative": full(materials, 10.0),
        "material_latent_coefficient": full(materials, 0.0), "material_ground_heat": full(materials, 0.0),
        "material_sw_albedo": full(materials, 0.2),
        "absorbed_shortwave_top": full(n if precomputed else 0, 400.0),
        "absorbed_shortwave_bottom": full(n if precomputed else 0, 0.0),
        "precomputed_shortwave": precomputed, "air_temperature": 293.0, "vapor_pressure": 1000.0,
        "sky_lw_radiance": 100.0, "sw_direct": 800.0, "sw_diffuse_radiance": 30.0, "sun_dir_x": 0.0,
        "sun_dir_y": 0.0, "sun_dir_z": 1.0, "n_samples": 16, "max_iterations": 20,
        "convergence_tolerance": 0.01, "damping": 1.0, "newton_max_iterations": 50, "newton_tolerance": 1e-4,
    }


def sif_request(n=3, bands=4, materials=2):
    top = np.arange(n * bands, dtype=np.float32).reshape(n, bands)
    return {
        "absorbed_top": top, "absorbed_bottom": 2 * top, "material_ids": np.arange(n, dtype=np.int32) % max(materials, 1),
        "material_phi_f": np.linspace(0.1, 0.2, materials).astype(np.float32),
        "selected_band_indices": np.array([0, bands - 1], np.int32),
    }


def assembly_request(samples=4, bands=2, instances=1):
    rng = np.random.default_rng(3)
    return {
        "positions": rng.uniform(0.1, 0.9, (samples, 3)).astype(np.float32),
        "normals": np.tile(np.float32([0, 0, 1]), (samples, 1)),
        "instance_ids": np.arange(samples, dtype=np.int32) % instances,
        "grid_dims": np.tile(np.int32([2, 2, 1]), (instances, 1)),
        "source": rng.uniform(0, 1, (bands, samples)).astype(np.float32),
        "direct_source": rng.uniform(0, 0.5, (bands, samples)).astype(np.float32),
        "bounds_min": np.zeros((instances, 3), np.float32), "bounds_max": np.ones((instances, 3), np.float32),
        "cell_stride": 4, "theta_bins": 2, "phi_bins": 2,
    }


def quad(z=0.0, half=1.0, up=True):
    """Two triangles of the square |x|, |y| <= half at height z, normal +z (or -z)."""
    v = np.array([[-half, -half, z], [half, -half, z], [half, half, z], [-half, half, z]], np.float32)
    f = np.array([[0, 1, 2], [0, 2, 3]] if up else [[0, 2, 1], [0, 3, 2]], np.int32)
    return v, f


def plane_scene(q, material_params=(0.2,), z=0.0, half=1.0, up=True, material_type=0, offset=-1):
    """A built scene holding one horizontal square (two primitives)."""
    scene = q.EmbreeSceneManager()
    material = scene.add_material(material_type, offset, list(material_params))
    v, f = quad(z, half, up)
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, f, material))
    scene.build()
    return scene


def box_scene(q, size=1.0, material_params=(0.0, 0.0, 300.0)):
    """A built closed box of side `size` centred at the origin, faces pointing outward (12 primitives)."""
    h = size / 2
    v = np.array([[x, y, z] for z in (-h, h) for y in (-h, h) for x in (-h, h)], np.float32)
    faces = [[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
             [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]]
    scene = q.EmbreeSceneManager()
    material = scene.add_material(0, -1, list(material_params))
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, np.array(faces, np.int32), material))
    scene.build()
    return scene
