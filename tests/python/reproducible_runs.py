"""The inputs of the reproducibility tests: one scene of every kind of surface and a vegetation
volume, and the arguments of every stochastic run on it; the results' arrays by name."""
import numpy as np

from cross_backend_scenes import Crown, SceneDescription
from process_requests import dynamic_request, energy_balance_request

SCENE = SceneDescription(bands=2, ground=(0.2, 0.3), sun=(0.3, 0.2, 1.0), sky=(0.1, 0.05), tile=10.0, image=6,
                         view_zenith_deg=20.0, trunks=[((4.5, 4.5, 0.0), (5.5, 5.5, 3.0))],
                         leaf_clusters=[((2.5, 7.0, 3.0), 0.4, 12, 3)],
                         crowns=[Crown((1.0, 1.0, 3.0), (9.0, 9.0, 6.0), density=0.5, reflectance=(0.4, 0.3),
                                       transmittance=(0.3, 0.2))])
DIRECTIONS = np.float32([0.0, 0.0, 1.0, 0.5, 0.1, 0.85, -0.4, 0.0, 0.9])
HEIGHTS = np.float32([0.0, 3.0, 4.5, 6.0])
PULSES = dict(pulse_origins=(np.float32([0.0, 5.0, 30.0]) + np.outer(np.arange(12), [0.8, 0, 0])).astype(np.float32).ravel(),
              pulse_directions=np.tile(np.float32([0.05, 0.0, -1.0]) / np.float32(np.sqrt(1.0025)), 12),
              num_pulses=12, beam_half_angle_rad=0.01, beam_samples_per_dim=3, max_range=60.0, num_wavelengths=2)


def primitive_temperatures(scene):
    n = scene.n_primitives()
    scene.set_primitive_temperatures((280.0 + np.arange(n) % 7).astype(np.float32))
    return n


def leaf_samples(n=6):
    rng = np.random.default_rng(2)
    normals = rng.normal(size=(n, 3)).astype(np.float32)
    normals[:, 2] = np.abs(normals[:, 2]) + 0.2
    return dict(positions=np.column_stack([rng.uniform(1.5, 8.5, (n, 2)), rng.uniform(3.2, 5.8, n)]).astype(np.float32),
                normals=normals, medium_ids=np.zeros(n, np.int32), instance_ids=np.full(n, 3, np.int32),
                active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
                active_instance_ids=np.zeros(0, np.int32), n_bands=2, rays_per_sample=32, max_depth=6,
                sun_irradiance=np.float32([1.0, 0.8]), sky_diffuse_radiance=np.float32([0.1, 0.05]),
                medium_reflectance=np.float32([[0.4, 0.3]]), medium_back_reflectance=np.float32([[0.4, 0.3]]),
                medium_transmittance=np.float32([[0.3, 0.2]]), instance_lw_radiance=np.zeros(0, np.float32),
                instance_emissivity=np.zeros(0, np.float32), sun_dir_x=0.3, sun_dir_y=0.2, sun_dir_z=1.0)


def energy_request(n):
    r = energy_balance_request(n=n, precomputed=False)
    r.update(primitive_material_ids=np.zeros(n, np.int32), material_sidedness=np.float32([2.0]), n_samples=32,
             sun_dir_x=0.3, sun_dir_y=0.2)
    return r


def dynamic(n):
    return dict(dynamic_request(n=n), n_samples=32)


def multiband_args(n):
    return dict(n_bands=2, n_samples=32, max_depth=6, sun_irradiance=np.float32([800.0, 400.0]),
                sky_diffuse_radiance=np.float32([30.0, 10.0]), sky_directional_table=None, sun_dir_x=0.3,
                sun_dir_y=0.2, sun_dir_z=1.0, two_sided=True,
                sw_reflectance=np.full(2 * n, 0.4, np.float32), sw_back_reflectance=np.full(2 * n, 0.35, np.float32),
                sw_transmittance=np.full(2 * n, 0.3, np.float32))


def arrays(result):
    """The result's arrays by name (a payload's too), without the execution record; lidar points
    as a set sorted by pulse and range."""
    if isinstance(result, dict) and "payload" in result:
        result = result["payload"]
    if isinstance(result, dict):
        items = {k: v for k, v in result.items() if k != "_execution"}
    elif isinstance(result, (tuple, list)):
        items = dict(enumerate(result))
    else:
        items = {0: result}
    out = {}
    for k, v in items.items():
        if isinstance(v, dict):
            out.update({f"{k}.{j}": w for j, w in arrays(v).items()})
        else:
            out[k] = np.asarray(v)
    if "points" in out and out["points"].size:
        points = out["points"].reshape(-1, 8)
        out["points"] = points[np.lexsort((points[:, 6], points[:, 7]))]
    return out


def some_nonzero(result):
    return any(np.any(v != 0) for v in result.values() if v.dtype.kind in "fiu")


