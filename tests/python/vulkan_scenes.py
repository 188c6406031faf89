"""Small Vulkan scenes of the thermal and process tests, built like their CPU twins in process_requests."""
import numpy as np

from process_requests import NO_NORMALS, quad
from vulkan_support import TRACE_SHADER


def vulkan_scene(q, context, meshes, material_params=(0.2,), material_type=0, offset=-1):
    """A built Vulkan scene with one material and one instance of each (vertices, faces) mesh."""
    scene = q.VulkanSceneManager(context, TRACE_SHADER)
    material = scene.add_material(material_type, offset, list(material_params))
    for v, f in meshes:
        scene.add_instance(scene.add_mesh(v, NO_NORMALS, f, material), 0.0, 0.0, 0.0)
    scene.build()
    return scene


def vulkan_plane_scene(q, context, material_params=(0.2,), z=0.0, half=1.0, up=True):
    """One horizontal square (two primitives), as process_requests.plane_scene."""
    return vulkan_scene(q, context, [quad(z, half, up)], material_params)
