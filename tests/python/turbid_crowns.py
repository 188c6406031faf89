"""Turbid crown descriptions for the tests: closed boundaries (a cube, an
icosphere) as Python scene descriptions, and the sampling configuration."""
import numpy as np

CUBE_VERTICES = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0],
                          [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]], dtype=np.float32)
# Outward winding (counter-clockwise seen from outside).
CUBE_TRIANGLES = np.array([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                           [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]], dtype=np.uint32)

LEAF_ANGLE_CODES = ["spherical", "planophile", "erectophile", "plagiophile", "extremophile", "uniform"]


def config(**changes):
    c = dict(quality="preview", sample_budget=64, seed=7, orientation_theta_bins=4,
             orientation_phi_bins=8, max_samples_per_leaf_cell=64)
    c.update(changes)
    return c


def mesh_volume(vertices, triangles):
    v = np.asarray(vertices, dtype=np.float64)
    a, b, c = v[triangles[:, 0]], v[triangles[:, 1]], v[triangles[:, 2]]
    return float(np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0)


def component(vertices, instance_id=1, component_id=1, medium_id=None, lad=2.0, lad_code="spherical",
              property_ids=(11, 12, 13, 14), shift=(0.0, 0.0, 0.0)):
    v = np.asarray(vertices, dtype=np.float32) + np.asarray(shift, dtype=np.float32)
    transform = [1, 0, 0, shift[0], 0, 1, 0, shift[1], 0, 0, 1, shift[2]]
    return dict(instance_id=instance_id, component_id=component_id,
                medium_id=medium_id if medium_id is not None else 100 + component_id,
                geometry_id=1000 + component_id, object_to_world=transform,
                bounds_min=v.min(axis=0).tolist(), bounds_max=v.max(axis=0).tolist(),
                leaf_area_density=lad, leaf_length=0.1, leaf_width=0.05,
                leaf_angle_distribution=lad_code, property_ids=list(property_ids))


def crown(vertices=CUBE_VERTICES, triangles=CUBE_TRIANGLES, domain_key=0, **component_args):
    """One crown: a single component whose boundary is the whole mesh."""
    return dict(domain_key=domain_key, components=[component(vertices, **component_args)],
                vertices=np.asarray(vertices, dtype=np.float32), triangles=np.asarray(triangles, dtype=np.uint32))


def crowns(count, vertices=CUBE_VERTICES, triangles=CUBE_TRIANGLES, spacing=2.0, lad=2.0):
    """`count` components, each its own copy of the mesh shifted along x."""
    v = np.asarray(vertices, dtype=np.float32)
    t = np.asarray(triangles, dtype=np.uint32)
    comps, all_v, all_t = [], [], []
    for k in range(count):
        shift = (spacing * k, 0.0, 0.0)
        comps.append(component(v, instance_id=1 + k, component_id=1 + k, lad=lad))
        comps[-1]["object_to_world"] = [1, 0, 0, shift[0], 0, 1, 0, 0, 0, 0, 1, 0]
        comps[-1]["bounds_min"] = (v.min(axis=0) + np.float32(shift[0]) * np.array([1, 0, 0], np.float32)).tolist()
        comps[-1]["bounds_max"] = (v.max(axis=0) + np.float32(shift[0]) * np.array([1, 0, 0], np.float32)).tolist()
        all_v.append(v)
        all_t.append(t + k * len(v))
    offsets_v = np.arange(count + 1, dtype=np.uint64) * len(v)
    offsets_t = np.arange(count + 1, dtype=np.uint64) * len(t)
    return dict(components=comps, vertices=np.concatenate(all_v), triangles=np.concatenate(all_t),
                component_vertex_offsets=offsets_v, component_triangle_offsets=offsets_t)


def sphere(q, radius=1.0, subdivisions=2):
    """A closed icosphere: the generator's midpoint vertices welded into one mesh."""
    m = q.make_sphere(radius, [0.0, 0.0, 0.0], subdivisions)
    vertices = np.asarray(m["vertices"], dtype=np.float32)
    _, first, inverse = np.unique(np.round(vertices, 5), axis=0, return_index=True, return_inverse=True)
    triangles = inverse.reshape(-1)[np.asarray(m["indices"], dtype=np.int64)]
    return vertices[first], triangles.astype(np.uint32)

STATE_FIELDS = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
                "absorbed_lw_bottom", "temperature", "an", "gs", "ci", "phi_f", "sensible_heat", "latent_heat",
                "emitted_longwave"]


def state_values(n, p_sun=0.5, sunlit=None, shaded=None, converged=None):
    """A values dictionary of n samples: every field constant unless given per field."""
    def leaf_class(given, base):
        arrays = {name: np.full(n, base + k, np.float32) for k, name in enumerate(STATE_FIELDS)}
        arrays.update({name: np.asarray(v, np.float32) for name, v in (given or {}).items()})
        arrays["converged"] = np.ones(n, np.uint8) if converged is None else np.asarray(converged, np.uint8)
        return arrays
    return {"p_sun": np.broadcast_to(np.asarray(p_sun, np.float32), (n,)).copy(),
            "sunlit": leaf_class(sunlit, 10.0), "shaded": leaf_class(shaded, 1.0)}


def bind_relations(held, geometry, instance_of):
    """Scene relations for `_build_turbid_domains_embree` whose parts name the scene
    instances of their crowns. `held`: the relations a batch build synthesized
    (`_debug_turbid_scene_relations_embree`); `geometry[(instance_id, component_id)]`:
    the component's boundary (vertices, component-local triangles) as described;
    `instance_of[(instance_id, component_id)]`: the scene instance of its medium."""
    owner = {o["owner_id"]: (o["instance_id"], o["component_id"]) for o in held["owners"]}
    parts, vertices, triangles = [], [], []
    vertex_count = triangle_count = 0
    for part in held["parts"]:
        key = owner[part["owner_id"]]
        v, t = geometry[key]
        alias = 2**64 - 1 if part["alias_medium_id"] is None else part["alias_medium_id"]
        parts.append(dict(part, alias_medium_id=alias, backend_instance_id=instance_of[key],
                          vertex_offset=vertex_count, triangle_offset=triangle_count))
        vertices.append(np.asarray(v, np.float32))
        triangles.append(np.asarray(t, np.uint32) + np.uint32(vertex_count))
        vertex_count += len(v)
        triangle_count += len(t)
    return dict(contract_revision=1, relation_revision=held["relation_revision"], owners=held["owners"], parts=parts,
                overlaps=np.array(held["overlaps"], np.uint64).reshape(-1, 2), vertices=np.concatenate(vertices),
                triangles=np.concatenate(triangles))
