#pragma once
// Scene checks shared by the Vulkan optical runs: meshes with one normal per
// vertex, materials the programs understand, spectra inside the spectral
// table, and per-primitive and per-instance inputs that still match the scene.
#include <cstdint>
#include <vector>

namespace qaro::vulkan {

class VulkanSceneManager;

// Messages of one run's scene checks.
struct SceneCheckMessages {
    const char* missing_normals;
    const char* material_id;       // nullptr: mesh material ids are not checked
    const char* material_type;
    const char* material_spectrum; // nullptr: material spectra are not checked
};

// Every mesh: normals, then (with messages) its material id, type and spectrum.
void check_meshes_and_materials(const VulkanSceneManager& scene, int n_bands, const SceneCheckMessages& messages);

// Every material of the table is of a supported type (flux and forward runs).
void check_material_types(const VulkanSceneManager& scene, const char* message);

// Sun inside the spectral table, and the sky tables when set (the backward run's messages).
void check_light_spectra(const VulkanSceneManager& scene, int n_bands);

// Per-primitive temperatures and SIF spectra and the per-instance thermal and
// SIF arrays, when set, still match the scene's primitives and instances.
void check_primitive_and_instance_inputs(const VulkanSceneManager& scene);

// The scene extent: repetition size when positive, else the sensor's orthographic size.
void scene_extent(const VulkanSceneManager& scene, float& x, float& y);

}  // namespace qaro::vulkan
