#pragma once
// The CPU backend's scene: host copies of meshes, instances, materials and the
// spectral table, the optical description (emitter, sky, sensor, modes) and the
// Embree acceleration structures. Renderers take it by reference and read the
// members in place; the manager itself runs no simulation.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/emitter.hpp"
#include "core/material.hpp"
#include "core/optical_turbid.hpp"
#include "core/physiology/joint_thermo_physiology.hpp"
#include "core/process_results.hpp"
#include "core/request_views.hpp"
#include "core/scene_records.hpp"
#include "core/sensor.hpp"
#include "core/sky.hpp"
#include "core/straight_rays.hpp"
#include "core/transform.hpp"
#include "core/unit_vectors.hpp"
#include "core/vec.hpp"
#include "embree/embree_api.hpp"
#include "turbid/turbid_field_storage.hpp"
#include "turbid/turbid_residency.hpp"

namespace qaro::embree {

using backend::HitRecord;
using backend::PrimitiveGeometry;
using backend::Ray;
using backend::RayHit;

constexpr unsigned kNoGeometryId = 0xFFFFFFFFu;

struct EmbreeMesh {
    std::vector<float3> vertices;
    std::vector<float3> normals;  // empty, or one shading normal per vertex
    std::vector<int3> triangles;
    int32_t material_id = 0;      // material of every triangle
    int32_t winding = 0;          // backend::mesh_winding of the triangles
};

struct EmbreeInstance {
    int32_t mesh_id = -1;
    float transform[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};  // row-major 3 x 4 object-to-world
    unsigned geometry_id = kNoGeometryId;                         // set by build_scene
};

class EmbreeSceneManager {
public:
    // What completing a hit on an instance reads, in one cache line: its mesh's
    // triangles and shading normals point into the mesh (add_mesh moves the
    // meshes' vectors, never their storage).
    struct alignas(64) InstanceInfo {
        int32_t material_id = -1;
        int32_t first_primitive = 0;  // global id of the instance's first triangle
        NormalMatrix normal_matrix{};  // of the instance's transform, for hit normals
        const int3* triangles = nullptr;
        const float3* vertex_normals = nullptr;  // null when the mesh has none
    };
    static_assert(sizeof(InstanceInfo) == 64, "an instance record fills one cache line");

    EmbreeSceneManager();
    ~EmbreeSceneManager();
    EmbreeSceneManager(const EmbreeSceneManager&) = delete;
    EmbreeSceneManager& operator=(const EmbreeSceneManager&) = delete;

    // --- optical description (plain setters) ---
    void set_num_bands(int n) { n_bands = n; }
    void upload_spectral_params(const std::vector<float>& values) { spectral_params = values; }
    // The slice [offset, offset + size) must lie inside the table.
    void update_spectral_params(int offset, const std::vector<float>& values);
    void set_emitter(EmitterType type, float3 direction, int spectral_offset);
    void update_emitter_direction(float3 direction) { emitter.direction = unit_vector_of(direction); }
    void set_sensor(const SensorData& s) { sensor = s; }
    void set_repetitive(int num_repetitions, float x_size, float y_size);
    void set_sky(int spectral_offset);
    void set_directional_sky(int spectral_offset);
    void set_hw_sky(int spectral_offset, float3 sun);
    void set_thermal_mode(bool enabled, const std::vector<float>& wavelengths);
    void set_sif_only_mode(bool enabled);
    void set_measurement_plane(float height) { measurement_plane = height; }
    void set_populate_primitive_soa(bool) {}
    void set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                  const std::vector<int>& leaf_angle_types, const std::vector<int>& orientations,
                                  const std::vector<float>& leaf_characteristic_lengths,
                                  const std::vector<int>& material_medium_ids);

    // --- accessors ---
    size_t num_optical_turbid_media() const { return optical_media.size(); }
    const std::vector<int32_t>& material_medium_ids() const { return material_medium_ids_; }
    bool is_built() const { return built; }
    uint64_t geometry_build_revision() const { return geometry_build_revision_; }
    bool has_meshes() const { return !meshes.empty(); }
    size_t num_instances() const { return instances.size(); }
    float max_height() const { return max_height_; }
    float min_height() const { return min_height_; }
    bool thermal_mode() const { return thermal; }
    const std::vector<float>& band_wavelengths() const { return band_wavelengths_; }
    bool is_populate_primitive_soa() const { return true; }
    // The sky the renderers evaluate for rays that leave the scene.
    SkySelection sky_selection() const { return {directional_sky_offset, hw_sky_offset, sky_offset, sun_direction}; }

    // --- geometry and building ---
    int add_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                 const std::vector<int3>& triangles, int material_id);
    int add_instance(int mesh_id, const float* xform);
    int add_instance(int mesh_id, float x, float y, float z, float scale);
    int add_instances_xform(int mesh_id, const float* xforms, size_t n);
    int add_material(MaterialType type, int spectral_offset);
    void build();
    void build_scene();
    void compute_aabb_();
    void refit_ias();
    void update_instance_transform(int id, const float* xform);
    void clear_for_reuse();
    void build_reuse_gas() { built = true; }

    // --- ray and geometry queries (safe from many threads on a committed scene) ---
    HitRecord trace_ray(const float3& origin, const float3& direction, float tmin, float tmax) const;
    bool trace_shadow(const float3& origin, const float3& direction, float tmax) const;
    // The nearest surface a straight ray may meet before query distance tmax, and
    // whether there is any (core/shared/straight_ray.h). The walks trace only these.
    HitRecord trace_straight(const StraightRay& ray, float tmax) const;
    bool occluded_straight(const StraightRay& ray, float tmax) const;
    // trace_straight, whose hit gives way to that of `watertight` (the top level
    // of a WatertightScene of this scene) when the twin holds a surface before it.
    HitRecord trace_straight_watertight(const StraightRay& ray, float tmax, RTCScene watertight) const;
    // Whether the instance as traced is a medium boundary (its material maps to a medium).
    bool instance_bounds_medium(uint32_t traced_instance) const;
    // Whether some material bounds a medium (an instance of it may be a boundary).
    bool has_medium_boundaries() const { return medium_boundaries_; }
    // Whether every medium fills the inside of its boundary meshes (backend::media_inside_boundaries).
    bool media_inside_boundaries() const { return media_inside_boundaries_; }
    // The window behind a ray's start in which medium boundaries still count,
    // relative to the scene's largest coordinate.
    float surface_window() const;
    std::vector<HitRecord> trace_closest(const std::vector<Ray>& rays) const;
    uint32_t total_triangles() const;
    uint32_t n_primitives() const;
    std::vector<int> instance_triangle_counts() const;
    std::vector<int> instance_primitive_offsets() const;
    std::vector<PrimitiveGeometry> primitive_geometry() const;
    std::vector<int> primitive_material_ids() const;
    std::vector<float> primitive_areas() const;

    // --- per-primitive and per-instance thermal and SIF inputs ---
    void set_primitive_emissivities(const std::vector<float>& emissivities);
    void set_primitive_temperatures(const std::vector<float>& temperatures);
    void set_primitive_sif_spectra(const std::vector<float>& spectra, int n_sif_bands);
    void set_instance_turbid_thermal_state(const std::vector<float>& temperature_sunlit,
                                           const std::vector<float>& temperature_shaded,
                                           const std::vector<float>& sunlit_fraction,
                                           const std::vector<float>& emissivity);
    void set_instance_sif_spectra(const std::vector<float>& spectra, int n_sif_bands);
    void set_instance_sif_source_fields(const std::vector<float>& spatial_spectra,
                                        const std::vector<float>& orientation_spectra,
                                        const std::vector<float>& joint_spectra,
                                        const std::vector<float>& direct_joint_spectra,
                                        const std::vector<float>& bounds_min, const std::vector<float>& bounds_max,
                                        const std::vector<int>& grid_dims, int n_sif_bands, int spatial_cell_stride,
                                        int orientation_theta_bins, int orientation_phi_bins);
    void clear_primitive_temperatures() { primitive_temperatures.clear(); }
    void clear_primitive_sif_spectra() {
        primitive_sif_spectra.clear();
        n_sif_bands = 0;
    }
    void clear_instance_turbid_thermal_state();
    void clear_instance_sif_spectra() {
        instance_sif_spectra.clear();
        n_sif_bands = 0;
    }
    void clear_instance_sif_source_fields();
    // Per-primitive temperatures and SIF spectra are used only while they still
    // match the primitive count (instances may have been added since they were set).
    bool primitive_temperatures_usable() const;
    bool primitive_sif_spectra_usable(int bands) const;

    // Readers-writer lock of this scene for callers that share it between threads:
    // shared for queries and runs, exclusive for anything that changes the scene.
    std::shared_mutex& access_mutex() const { return access_mutex_; }

    // --- leaf physiology, photosynthesis, energy-balance and SIF processes ---
    // (defined in process_operations.cpp; the dynamic photosynthesis and
    // energy-balance processes leave the request's emissivities and the coupled
    // temperatures in the per-primitive arrays)
    backend::PhysiologyResult solve_physiology(const backend::PhysiologyRequestView& request);
    backend::PhotosynthesisProcessResult execute_photosynthesis_process_static(
        const backend::PhotosynthesisProcessRequestView& request);
    backend::DynamicPhotosynthesisProcessResult execute_photosynthesis_process_dynamic(
        const backend::DynamicPhotosynthesisProcessRequestView& request);
    backend::EnergyBalanceProcessResult execute_energy_balance_process(
        const backend::EnergyBalanceProcessRequestView& request);
    backend::SifProcessResult finalize_sif_process(const backend::SifProcessRequestView& request);
    backend::SifSourceAssemblyResult assemble_sif_source(const backend::SifSourceAssemblyRequestView& request);

    // Later subsystems add their resident state here (Turbid domains, states and
    // fields with their diagnostics, the joint thermo-physiology state).

    // --- resident Turbid tables: empty until the Turbid workflows commit them; the
    // media-aware camera path looks up leaf emission in their observation fields ---
    backend::TurbidDomainStorage turbid_domains;
    backend::TurbidStateStorage turbid_states;
    backend::TurbidStateResidencyCounters turbid_state_counters;
    backend::TurbidFieldStorage turbid_fields;
    // The last converged joint thermo-physiology solve, replaced as a whole.
    backend::JointThermoPhysiologyState joint_state;
    backend::TurbidFieldResidencyCounters turbid_field_counters;
    std::unordered_map<uint64_t, backend::TurbidResidentBufferDiagnostics> turbid_domain_diagnostics;
    backend::TurbidDomainResidencyCounters turbid_domain_counters;
    // Checkpoint name armed from Python; empty when nothing is armed.
    std::string armed_turbid_commit_failure;

    // --- Turbid commits (turbid_commits.cpp): all or nothing; a throw before the
    // swap leaves every table, diagnostic and counter as it was ---
    // Throws once at the armed checkpoint, then disarms.
    void fail_turbid_commit_if(const char* checkpoint);
    // Replaces the domain table by `next`; `touched` lists every domain id of
    // `next`. States and fields that no longer match their domain are dropped.
    void commit_turbid_domains(backend::TurbidDomainStorage&& next, const std::vector<uint64_t>& touched);
    backend::TurbidResidencyDiagnostics turbid_residency_diagnostics() const;

    RTCDevice device = nullptr;
    RTCScene scene = nullptr;  // top level: one instance geometry per instance
    std::vector<EmbreeMesh> meshes;
    std::vector<EmbreeInstance> instances;
    std::vector<MaterialData> materials;
    std::vector<float> spectral_params;
    std::vector<OpticalTurbidMediumData> optical_media;
    std::vector<int32_t> material_medium_ids_;
    bool medium_boundaries_ = false;
    bool media_inside_boundaries_ = true;
    void note_medium_boundaries();
    EmitterData emitter{};
    SensorData sensor{};
    int32_t n_bands = 1;
    int32_t sky_offset = -1;              // uniform sky
    int32_t directional_sky_offset = -1;  // tabulated 16 x 32 sky
    int32_t hw_sky_offset = -1;           // parametric sky coefficients
    float3 sun_direction{0.0f, 0.0f, 1.0f};  // sun of the parametric sky
    int32_t repetitions = 0;
    float scene_x_size = 0.0f;
    float scene_y_size = 0.0f;
    bool built = false;
    uint64_t geometry_build_revision_ = 0;
    bool terrain_following = false;
    bool thermal = false;
    uint8_t emission_mode = 0;  // 0 optical, 1 thermal emission, 2 SIF only
    float max_height_ = 0.0f, min_height_ = 0.0f, min_x = 0.0f, max_x = 0.0f, min_y = 0.0f, max_y = 0.0f;
    float measurement_plane = 0.0f;
    std::vector<float> band_wavelengths_;  // nm
    std::vector<float> primitive_temperatures;
    std::vector<float> primitive_emissivities;
    std::vector<float> primitive_sif_spectra;  // band-major
    int32_t n_sif_bands = 0;
    bool sif_only = false;
    std::vector<float> temperature_sunlit, temperature_shaded, sunlit_fraction, emissivity;
    std::vector<float> instance_sif_spectra;  // band-major
    std::vector<float> spatial_spectra, orientation_spectra, joint_spectra, direct_joint_spectra;
    std::vector<float> bounds_min, bounds_max;
    std::vector<int32_t> grid_dims;
    int32_t spatial_cell_stride = 0, orientation_theta_bins = 0, orientation_phi_bins = 0;
    std::vector<InstanceInfo> instance_info;
    // User instance of each periodic image, the images being the top-level
    // instances after the user's (embree/periodic_images.hpp).
    std::vector<int32_t> image_owners;
    std::vector<RTCScene> mesh_scenes;
    // The meshes again in Embree's robust mode, made on first use after a build
    // (embree/watertight_scene.hpp); safe to ask from runs sharing the scene.
    const std::vector<RTCScene>& robust_mesh_scenes();

private:
    void release_embree_scenes();
    void release_robust_mesh_scenes();
    std::vector<RTCScene> robust_mesh_scenes_;
    std::mutex robust_mutex_;
    mutable std::shared_mutex access_mutex_;
};

// Distance from a point inside the tile to the wall it leaves through and the
// axis crossed (0 x, 1 y, -1 none).
std::pair<float, int> periodic_tile_exit(const float3& origin, const float3& direction, float scene_x_size,
                                         float scene_y_size);

}  // namespace qaro::embree
