"""Demo: a small forest plot on the CPU backend, as a remote-sensing user meets it.

The plot is a 20 m x 20 m periodic tile (it repeats around itself, so it stands
for a closed forest) of 16 trees: trunks are triangle meshes with a bark
material, crowns are vegetation media (ellipsoids filled with leaves given by a
leaf area density and a leaf-angle distribution), over a bare soil. Leaf, bark
and soil optics are those of a red band (660 nm) and a near-infrared band
(860 nm); the scene is lit by the sun (zenith 35 deg) and a uniform sky.

1. A perspective false-colour image (NIR as red) -> examples/out/forest.png.
2. The bidirectional reflectance factor BRF = pi L / (E cos theta_s) for view
   zeniths -60 to +60 deg in the sun's principal plane (positive zeniths on the
   sun's side, where the hotspot lies), from the forward photon run's
   next-event estimates under the sun alone -> printed and examples/out/brf.png.
3. The share of the incident light the leaves absorb (fAPAR-like: the red band
   lies in the photosynthetically active range), under the direct sun, under
   the sky alone and under both, from two forward photon runs.
"""
import pathlib
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402
from tqdm import tqdm  # noqa: E402

from qaro3d import qaro_gpu as q  # noqa: E402
from scene_kit import look_at  # noqa: E402

OUT = pathlib.Path(__file__).resolve().parent / "out"
TILE = 20.0
BANDS = ("red", "NIR")

# Two bands: red (660 nm) and near infrared (860 nm). Reflectances and
# transmittances of a broadleaf and a needle-leaf species, bark and a loam soil.
SOIL = [0.14, 0.24]
BARK = [0.12, 0.32]
BROADLEAF = dict(front=[0.055, 0.47], back=[0.075, 0.44], transmittance=[0.035, 0.45])
NEEDLE = dict(front=[0.045, 0.40], back=[0.06, 0.38], transmittance=[0.02, 0.36])
SUN_ZENITH = 35.0
SUN_IRRADIANCE = [1.55, 0.98]  # W m-2 nm-1, normal to the beam
SKY_RADIANCE = [0.045, 0.016]  # W m-2 sr-1 nm-1, the same from every direction

# Crown media: leaf area density (m2/m3), leaf-angle distribution (0 spherical,
# 1 planophile, 2 erectophile, ...) and leaf size (m, the width of the hotspot).
SPECIES = {"broadleaf": dict(optics=BROADLEAF, lad=0.9, angle_type=1, leaf_size=0.08),
           "needle": dict(optics=NEEDLE, lad=1.4, angle_type=0, leaf_size=0.03)}

VIEW_ZENITHS = np.arange(-60, 61, 5)
BRF_PHOTONS = 200_000
SKY_PHOTONS = 1_000_000


def sun_direction():
    z = np.radians(SUN_ZENITH)
    return np.array([np.sin(z), 0.0, np.cos(z)], np.float32)  # toward the sun, in the x-z plane


def spectral_table():
    """Materials, sun and sky in one table; returns the table and the offsets."""
    blocks = {"soil": SOIL, "bark": BARK, "sun": SUN_IRRADIANCE, "sky": SKY_RADIANCE}
    for name, s in SPECIES.items():
        o = s["optics"]
        blocks[name] = o["front"] + o["back"] + o["transmittance"]
    table, offsets = [], {}
    for name, values in blocks.items():
        offsets[name] = len(table)
        table += values
    return np.array(table, np.float32), offsets


def tree_layout(rng):
    """A jittered 4 x 4 grid of trees, broadleaf and needle-leaf mixed."""
    trees = []
    for i in range(4):
        for j in range(4):
            species = "needle" if (i + 2 * j) % 3 == 0 else "broadleaf"
            x, y = (i + 0.5) * TILE / 4 + rng.uniform(-1, 1), (j + 0.5) * TILE / 4 + rng.uniform(-1, 1)
            if species == "broadleaf":
                radius, half_height, base = rng.uniform(2.3, 2.9), rng.uniform(2.6, 3.2), rng.uniform(4.5, 6.0)
            else:
                radius, half_height, base = rng.uniform(1.5, 1.9), rng.uniform(3.8, 4.6), rng.uniform(3.0, 4.0)
            # Whole crowns inside the tile, so each of the 16 trees stands in the plot's own
            # square (a crown reaching past a wall would go on through the opposite one).
            x, y = np.clip([x, y], radius + 0.05, TILE - radius - 0.05)
            trees.append(dict(species=species, x=x, y=y, radius=radius, half_height=half_height, base=base))
    return trees


def build_scene():
    scene = q.EmbreeSceneManager()
    table, at = spectral_table()
    scene.set_num_bands(2)
    scene.upload_spectral_params(table)
    soil = scene.add_material(0, at["soil"])
    bark = scene.add_material(0, at["bark"])
    # A leaf's scalar reflectance and transmittance choose between reflection and transmission.
    leaves = {name: scene.add_material(13, at[name], [float(np.mean(s["optics"]["front"])),
                                                      float(np.mean(s["optics"]["transmittance"]))])
              for name, s in SPECIES.items()}

    ground = q.make_ground_plane(TILE / 2, TILE / 2, soil, TILE)
    ground_mesh = scene.add_mesh(ground["vertices"] + np.float32([TILE / 2, TILE / 2, 0]), ground["normals"],
                                 ground["indices"], soil)
    terrain = scene.add_instance(ground_mesh)
    sphere = q.make_sphere(1.0, [0, 0, 0], 2)  # closed, so it can bound a vegetation volume
    trees = tree_layout(np.random.default_rng(7))
    for t in trees:
        # Each tree gets its own meshes rather than an unevenly scaled instance:
        # instance transforms carry normals with their linear part, which keeps
        # them perpendicular to the surface only for rotations and even scaling.
        centre = t["base"] + t["half_height"]
        trunk = q.make_cylinder(0.06 * t["radius"] + 0.05, centre, 10)
        scene.add_instance(scene.add_mesh(trunk["vertices"], trunk["normals"], trunk["indices"], bark), t["x"], t["y"])
        crown = sphere["vertices"] * np.float32([t["radius"], t["radius"], t["half_height"]])
        crown_mesh = scene.add_mesh(crown + np.float32([t["x"], t["y"], centre]), np.zeros((0, 3), np.float32),
                                    sphere["indices"], leaves[t["species"]])
        scene.add_instance(crown_mesh)

    # Crown materials map to media 0, 1; soil and bark to none.
    medium_of_material = [-1] * (max(leaves.values()) + 1)
    for k, m in enumerate(leaves.values()):
        medium_of_material[m] = k
    species = list(SPECIES.values())
    scene.set_optical_turbid_media(np.array([s["lad"] for s in species], np.float32),
                                   np.array([s["angle_type"] for s in species], np.int32),
                                   np.ones(len(species), np.int32),  # the leaves fill the inside of the mesh
                                   np.array([s["leaf_size"] for s in species], np.float32),
                                   np.array(medium_of_material, np.int32))
    scene.set_emitter(0, sun_direction(), at["sun"])
    scene.set_sky(at["sky"])
    scene.set_repetitive(8, TILE, TILE)
    # Photons enter just above the canopy top.
    scene.set_measurement_plane(max(t["base"] + 2 * t["half_height"] for t in trees))
    scene.build()
    return scene, terrain


def false_colour(image):
    """NIR, red, red*0.6 as R, G, B with a simple exposure."""
    red, nir = image[..., 0], image[..., 1]
    rgb = np.stack([nir, red * 2.5, red * 1.5], axis=-1)
    rgb = rgb / max(np.percentile(rgb, 99.5), 1e-9)
    return (np.clip(rgb, 0, 1) ** (1 / 2.2) * 255).astype(np.uint8)


class Progress:
    """A terminal progress bar fed by a run's progress callback (done, total, elapsed ms).
    The photon runs report after every million photons and at their end."""

    def __init__(self, label, total, unit):
        self.bar = tqdm(total=total, desc=f"{label:13s}", unit=unit, unit_scale=total >= 10000, leave=True)

    def __call__(self, done, total, elapsed_ms):
        self.bar.update(done - self.bar.n)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.bar.close()


def render_image(scene):
    scene.set_sensor(1, 320, 200, 1, 1, look_at([-14, -18, 24], [10, 10, 4]), fov=50.0)
    spp = 16
    with Progress("image", spp, "pass") as progress:
        image = q.simulate_cpu(scene, spp=spp, max_depth=8, progress=progress)["payload"]
    path = OUT / "forest.png"
    Image.fromarray(false_colour(image)).save(path)
    print(f"false-colour image (R = NIR, G/B = red) -> {path}")


def forward_run(scene, terrain, label, photons, prob_sun, views=None):
    kw = dict(brf_directions=views.ravel(), num_brf_dirs=len(views)) if views is not None else {}
    with Progress(label, photons, "photon") as progress:
        return q.simulate_forward_cpu(scene, layer_heights=np.array([-1.0, 100.0], np.float32),
                                      num_photons=photons, num_bands=2, per_leaf=True, prob_sun=prob_sun,
                                      max_depth=40, terrain_instance_id=terrain, progress=progress, **kw)


def energy_shares(result, n_media):
    """Where the incident energy went, per band: absorbed by the leaves (the
    media rows of "leaf"), the bark (the rest of the grid) and the soil (the
    terrain instance), or reflected out of the scene."""
    incident = result["incident"]
    leaves = result["leaf"][-n_media:].sum(axis=0)
    return {"leaves": leaves / incident,
            "bark": (result["grid"].sum(axis=(0, 1, 2)) - leaves) / incident,
            "soil": result["terrain"] / incident,
            "reflected": result["escaped"] / incident}


def principal_plane(zeniths):
    z = np.radians(zeniths)
    return np.stack([np.sin(z), np.zeros_like(z), np.cos(z)], axis=1).astype(np.float32)


def plot_brf(zeniths, brf):
    fig, axes = plt.subplots(1, 2, figsize=(9, 3.6), constrained_layout=True)
    for b, (ax, name, colour) in enumerate(zip(axes, BANDS, ("tab:red", "tab:purple"))):
        ax.plot(zeniths, brf[:, b], "o-", color=colour, ms=3)
        ax.axvline(SUN_ZENITH, color="0.6", ls="--", lw=1)
        ax.text(SUN_ZENITH, ax.get_ylim()[1], " hotspot", va="top", color="0.4", fontsize=8)
        ax.set_xlabel("view zenith (deg), + on the sun's side")
        ax.set_ylabel(f"BRF {name}")
        ax.set_title(f"{name} band")
        ax.grid(alpha=0.3)
    fig.suptitle(f"Forest plot BRF in the principal plane, sun zenith {SUN_ZENITH:.0f} deg")
    path = OUT / "brf.png"
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return path


def report_brf(scene, terrain):
    """Sun alone: the BRF in its standard normalisation. Returns the run for its absorption."""
    views = principal_plane(VIEW_ZENITHS)
    run = forward_run(scene, terrain, "forward, sun", BRF_PHOTONS, 1.0, views)
    # brf: next-event estimates summed = L x tile area x cos(view); incident = E cos(sun) x tile area.
    brf = np.pi * run["brf"] / (run["incident"][None, :] * views[:, 2:3])
    print(f"BRF = pi L / (E cos theta_s), sun zenith {SUN_ZENITH:.0f} deg, principal plane "
          "(+ zeniths on the sun's side):")
    print("  view zenith   red     NIR")
    for zenith, value in zip(VIEW_ZENITHS, brf):
        mark = "   hotspot" if zenith == SUN_ZENITH else ""
        print(f"  {zenith:+4d} deg    {value[0]:.4f}  {value[1]:.4f}{mark}")
    print(f"BRF plot -> {plot_brf(VIEW_ZENITHS, brf)}")
    return run


def report_absorption(scene, terrain, sunlit):
    """Shares of the incident light under the sun, the sky and both (weighted by their irradiance)."""
    skylit = forward_run(scene, terrain, "forward, sky", SKY_PHOTONS, 0.0)
    n_media = scene.num_optical_turbid_media()
    sun, sky = energy_shares(sunlit, n_media), energy_shares(skylit, n_media)
    w = sunlit["incident"] / (sunlit["incident"] + skylit["incident"])  # direct share of the irradiance
    both = {k: w * sun[k] + (1 - w) * sky[k] for k in sun}
    print(f"incident light, red / NIR (diffuse share of the irradiance {1 - w[0]:.2f} / {1 - w[1]:.2f}):")
    print("                    sun            sky            sun + sky")
    for part, label in (("leaves", "leaves absorb"), ("bark", "bark absorbs"), ("soil", "soil absorbs"),
                        ("reflected", "reflected")):
        row = "  ".join(f"{d[part][0]:.3f} / {d[part][1]:.3f}" for d in (sun, sky, both))
        print(f"  {label:16s}  {row}")
    print(f"fAPAR (share of the red light the leaves absorb, sun + sky): {both['leaves'][0]:.3f}")


def main() -> None:
    start = time.perf_counter()
    OUT.mkdir(exist_ok=True)
    scene, terrain = build_scene()
    print(f"scene: {scene.num_instances()} instances, {scene.n_primitives()} triangles, "
          f"{scene.num_optical_turbid_media()} crown media, canopy top {scene.max_height():.1f} m")
    render_image(scene)
    sunlit = report_brf(scene, terrain)
    report_absorption(scene, terrain, sunlit)
    print(f"done in {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    main()
