#pragma once
// The OptiX scene: meshes placed by instances, materials with a flat spectral
// table, optical turbid media, emitter, sensor, sky selectors, repetition, band
// count and the thermal and SIF modes (scene_content.cpp); their device
// structures, one geometry acceleration structure per mesh under one instance
// acceleration structure (scene_build.cpp); the per-primitive and per-instance
// state (primitive_state.cpp); and the record the device programs read
// (scene_data.cpp). Every device call goes through the context's call table on
// the context's stream and device context.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/emitter.hpp"
#include "core/material.hpp"
#include "core/optical_turbid.hpp"
#include "core/physiology/joint_thermo_physiology.hpp"
#include "core/result_records.hpp"
#include "core/scene_records.hpp"
#include "core/sensor.hpp"
#include "core/vec.hpp"
#include "optix/accel_build_inputs.hpp"
#include "optix/device_arrays.hpp"
#include "optix/observation_merge.hpp"
#include "optix/optix_context.hpp"
#include "optix/scene_device_record.hpp"
#include "optix/turbid_buffers.hpp"
#include "optix/turbid_kernels.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid/turbid_field_residency.hpp"
#include "turbid/turbid_field_storage.hpp"
#include "turbid/turbid_residency.hpp"
#include "turbid/turbid_state_aggregation.hpp"

namespace qaro {

class SceneManager {
public:
    using TurbidDomainBuffers = optix::TurbidDomainBuffers;
    using TurbidStateBuffers = optix::TurbidStateBuffers;
    using TurbidFieldBuffers = optix::TurbidFieldBuffers;

    static constexpr int kMaxBands = 128;

    explicit SceneManager(OptiXContext& context);
    ~SceneManager();
    SceneManager(const SceneManager&) = delete;
    SceneManager& operator=(const SceneManager&) = delete;

    // --- geometry ---
    uint32_t add_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                      const std::vector<int3>& indices, int material_id);
    uint32_t add_instance(int mesh_id, const float* transform);
    uint32_t add_instance(int mesh_id, float x, float y, float z, float scale);
    uint32_t add_instances_xform(int mesh_id, const float* transforms, size_t count);
    uint32_t total_triangles() const;
    std::vector<uint32_t> instance_triangle_counts() const;
    int num_instances() const { return static_cast<int>(instances.size()); }
    bool has_gpu_meshes() const { return !gpu_meshes.empty(); }
    uint32_t n_primitives() const;

    // --- materials, spectra and optical turbid media ---
    uint32_t add_material(MaterialType type, int spectral_offset);
    void upload_spectral_params(const std::vector<float>& values);
    void update_spectral_params(int offset, const std::vector<float>& values);
    void set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                  const std::vector<int32_t>& leaf_angle_types,
                                  const std::vector<int32_t>& orientations,
                                  const std::vector<float>& leaf_characteristic_lengths,
                                  const std::vector<int32_t>& material_medium_ids);
    void upload_optical_turbid_media();
    void clear_optical_turbid_media();
    uint32_t num_optical_turbid_media() const { return static_cast<uint32_t>(optical_media.size()); }
    const std::vector<int32_t>& material_medium_ids() const { return material_medium_map; }

    // --- emitter, sensor, sky, repetition ---
    void set_emitter(EmitterType type, float3 direction, int spectral_offset);
    void update_emitter_direction(float3 direction);
    int num_emitters() const { return d_emitter.ptr != 0 ? 1 : 0; }
    void set_sensor(const SensorData& s) { sensor = s; }
    void set_terrain_following(bool on) { terrain_following = on ? 1 : 0; }
    void set_sky(int spectral_offset);
    void set_directional_sky(int spectral_offset);
    void set_hw_sky(int spectral_offset, float3 sun_direction);
    void set_repetitive(int repetitions, float x_size, float y_size);
    void set_measurement_plane(float height) { measurement_plane_height = height; }
    float max_height() const { return max_height_; }
    float min_height() const { return min_height_; }

    // --- bands and modes ---
    void set_num_bands(int n);
    void set_thermal_mode(bool enabled, const std::vector<float>& wavelengths);
    bool thermal_mode() const { return thermal_mode_ != 0; }
    const std::vector<float>& band_wavelengths() const { return band_wavelengths_; }
    void set_sif_only_mode(bool on);
    void set_populate_primitive_soa(bool on);
    bool is_populate_primitive_soa() const { return populate_primitive_soa != 0; }
    bool is_built() const { return built; }
    uint64_t geometry_build_revision() const { return geometry_build_revision_; }
    uint8_t primitive_mode() const { return primitive_mode_; }

    // --- acceleration structures and builds ---
    void build();
    void upload_mesh(int mesh);
    void build_gas(int mesh);
    void build_ias();
    void refit_ias();
    void rebuild_ias();
    void build_reuse_gas();
    void update_instance_transform(int id, const float* transform);
    void clear_for_reuse();
    void free_gpu();
    void upload_materials();
    void upload_emitter();

    // --- per-primitive and per-instance tables and state ---
    void populate_instance_prim_offsets();
    void populate_primitive_areas_mat_ids();
    void populate_primitive_buffers();
    void upload_primitive_buffers();
    void clear_primitive_buffers();
    std::vector<int32_t> materialize_primitive_mat_ids() const;
    void build_instance_lookup_tables();
    void clear_instance_lookup_tables();
    void ensure_instance_lookup_tables();
    void set_primitive_temperatures(const std::vector<float>& values);
    void set_primitive_emissivities(const std::vector<float>& values);
    void clear_primitive_temperatures();
    void clear_primitive_emissivities();
    void set_primitive_sif_spectra(const std::vector<float>& values, int n_sif_bands);
    void set_instance_sif_spectra(const std::vector<float>& values, int n_sif_bands);
    void clear_primitive_sif_spectra();
    void clear_instance_sif_spectra();
    void set_instance_turbid_thermal_state(const std::vector<float>& temperature_sunlit,
                                           const std::vector<float>& temperature_shaded,
                                           const std::vector<float>& sunlit_fraction,
                                           const std::vector<float>& emissivity);
    void clear_instance_turbid_thermal_state();
    void set_instance_sif_source_fields(const std::vector<float>& spatial_spectra,
                                        const std::vector<float>& orientation_spectra,
                                        const std::vector<float>& joint_spectra,
                                        const std::vector<float>& direct_joint_spectra,
                                        const std::vector<float>& bounds_min, const std::vector<float>& bounds_max,
                                        const std::vector<int32_t>& grid_dims, int n_sif_bands,
                                        int spatial_cell_stride, int orientation_theta_bins,
                                        int orientation_phi_bins);
    void clear_instance_sif_source_fields();

    // --- the device record and the hit-group payloads ---
    SceneData get_scene_data() const;
    std::vector<HitGroupData> get_hitgroup_data() const;

    OptiXContext& context() const { return context_; }
    // The CUDA calls and Turbid kernels the Turbid launchers run on.
    optix::TurbidDevice turbid_device() const { return {api(), context_.turbid_kernels()}; }

    // --- resident Turbid storage (scene_turbid_commits.cpp, scene_turbid_fields.cpp,
    // scene_turbid_queries.cpp). Every commit works on copies and swaps them in
    // only after its last checkpoint; a throw before leaves the scene as it was.
    void fail_turbid_commit_if(const char* checkpoint);
    void commit_turbid_domains(backend::TurbidDomainStorage&& next, const std::vector<unsigned long>& domain_ids);
    void commit_turbid_states(backend::TurbidStateStorage&& next);
    // Adopt a device state whose buffers a staging filled; the staged object
    // hands the buffers over only when these return.
    void commit_device_turbid_static_physiology_state(backend::TurbidStateStorage&& staged,
                                                      const turbid::TurbidStateToken& token,
                                                      unsigned long long state_buffer,
                                                      unsigned long long convergence_buffer);
    void commit_device_turbid_radiation_state(backend::TurbidStateStorage&& staged,
                                              const turbid::TurbidStateToken& token, unsigned long long state_buffer,
                                              unsigned long long convergence_buffer,
                                              unsigned long long direct_spectrum_buffer,
                                              unsigned long long diffuse_spectrum_buffer, unsigned int band_count);
    void commit_turbid_fields(backend::TurbidFieldStorage&& next);
    optix::TurbidDomainDeviceView turbid_domain_device_view(unsigned long domain_id) const;
    optix::TurbidStateDeviceView turbid_state_device_view(const turbid::TurbidStateToken& token) const;
    backend::TurbidResidencyDiagnostics turbid_residency_diagnostics() const;
    backend::TurbidStateResidencyDiagnostics turbid_state_residency_diagnostics() const;
    backend::TurbidFieldResidencyDiagnostics turbid_field_residency_diagnostics() const;
    backend::TurbidFieldLookupResult lookup_turbid_field(const backend::TurbidFieldToken& token, const float* position,
                                                         const float* normal, backend::TurbidFieldSourceKind kind,
                                                         const backend::TurbidFieldOwnerSelector* selector);
    std::vector<backend::TurbidStateAggregate> aggregate_turbid_state(
        const turbid::TurbidStateToken& token, const std::vector<backend::TurbidStateField>& fields);
    backend::TurbidStateSampleDiagnostics diagnostic_turbid_state_samples(
        const turbid::TurbidStateToken& token, const std::vector<unsigned long>& sample_positions,
        const std::vector<backend::TurbidStateField>& fields) const;
    double turbid_field_integrated_source(const backend::TurbidFieldToken& token) const;
    backend::TurbidFieldSpectraDiagnostic diagnostic_turbid_field_spectra(const backend::TurbidFieldToken& token) const;
    backend::TurbidWeightedReductionResult test_turbid_weighted_reduction(const std::vector<float>& values,
                                                                          const std::vector<float>& weights) const;

    // --- resident joint thermo-physiology: the state of the last converged
    // solve, its device values buffer (20 planes of element f32) and the joint
    // residency counters (scene_joint_commit.cpp) ---
    // Adopts a converged solve: std::invalid_argument without values,
    // std::overflow_error when the joint generation is exhausted (both before
    // any change); the previous values buffer is freed.
    void commit_joint_thermo_physiology(backend::JointThermoPhysiologyState&& state, unsigned long long values,
                                        unsigned long iteration_dispatches, unsigned long scalar_downloads);
    backend::JointThermoPhysiologyState joint_state;
    optix::DeviceArray joint_values_buffer;
    backend::JointResidencyCounters joint_counters;

    // --- build state and geometry ---
    bool built = false;
    uint64_t geometry_build_revision_ = 0;
    std::vector<backend::MeshGeometry> meshes;
    std::vector<backend::SceneInstance> instances;
    int32_t num_bands = 0;

    // --- device geometry ---
    std::vector<optix::GPUMesh> gpu_meshes;
    optix::OptixTraversableHandle ias_handle = 0;
    optix::DeviceArray ias_buffer;
    optix::DeviceArray device_instances;  // the OptixInstance records of the last IAS build
    optix::DeviceArray ias_update_buffer;
    size_t ias_instance_count = 0;  // user instances in device_instances
    size_t ias_record_count = 0;    // records in device_instances: the user's, then the periodic images

    // --- materials and spectra ---
    std::vector<MaterialData> materials;
    optix::DeviceArray d_materials;
    optix::DeviceArray d_spectral_params;
    size_t spectral_param_count = 0;
    std::vector<float> spectral_params;  // host copy of the device table, for the run-start checks

    // --- optical turbid media ---
    std::vector<OpticalTurbidMediumData> optical_media;
    std::vector<int32_t> material_medium_map;
    optix::DeviceArray d_optical_media;
    optix::DeviceArray d_material_medium_ids;

    // --- emitter, sensor, sky, repetition, bounds ---
    EmitterData emitter{};
    optix::DeviceArray d_emitter;
    SensorData sensor{};
    int32_t sky_offset = -1;
    int32_t directional_sky_offset = -1;
    int32_t hw_sky_offset = -1;
    float3 hw_sun_direction{0.0f, 0.0f, 1.0f};
    int32_t num_repetitions = 0;
    float scene_x_size = 0.0f;
    float scene_y_size = 0.0f;
    float max_height_ = 0.0f, min_height_ = 0.0f, x_min = 0.0f, x_max = 0.0f, y_min = 0.0f, y_max = 0.0f;
    float measurement_plane_height = 0.0f;

    // --- modes and thermal bands ---
    uint8_t terrain_following = 0;
    uint8_t thermal_mode_ = 0;
    uint8_t primitive_mode_ = 0;  // 0 none, 1 thermal, 2 SIF only; derived from the two modes
    std::vector<float> band_wavelengths_;
    optix::DeviceArray d_band_wavelengths;

    // --- resident Turbid tables: host tables, counters and device buffer tables ---
    backend::TurbidDomainStorage turbid_domains;
    backend::TurbidStateStorage turbid_states;
    backend::TurbidStateResidencyCounters turbid_state_counters;
    backend::TurbidFieldStorage turbid_fields;
    backend::TurbidFieldResidencyCounters turbid_field_counters;
    std::map<uint64_t, TurbidFieldBuffers> turbid_field_buffers;
    std::map<uint64_t, TurbidStateBuffers> turbid_state_buffers;
    std::map<uint64_t, TurbidDomainBuffers> turbid_domain_buffers;
    backend::TurbidDomainResidencyCounters turbid_domain_counters;
    std::string armed_turbid_commit_failure;  // one-shot fault checkpoint, empty when disarmed
    // Merged observation buffers of two or more matching fields, under their key.
    mutable optix::MergedObservationCache merged_observation;

    // --- per-primitive and per-instance state ---
    std::vector<uint32_t> instance_prim_offsets;
    optix::DeviceArray d_instance_prim_offsets;
    std::vector<float> primitive_areas;
    std::vector<float3> primitive_normals;
    std::vector<float> primitive_temperatures;
    optix::DeviceArray d_primitive_temperatures;
    std::vector<float> primitive_emissivities;
    optix::DeviceArray d_primitive_emissivities;
    uint32_t n_sif_bands = 0;
    optix::DeviceArray d_primitive_sif_spectra;
    uint32_t primitive_sif_bands = 0;  // bands of the stored primitive spectra, 0 none
    optix::DeviceArray d_instance_sif_spectra;
    uint32_t instance_sif_bands = 0;   // bands of the stored instance spectra, 0 none
    std::vector<float> instance_temperature_sunlit, instance_temperature_shaded, instance_sunlit_fraction,
        instance_emissivity;
    optix::DeviceArray d_instance_turbid[4];  // sunlit T, shaded T, sunlit fraction, emissivity
    optix::DeviceArray d_sif_source_fields[7];  // spatial, orientation, joint, direct joint, min, max, dims
    int32_t spatial_cell_stride = 0, orientation_theta_bins = 0, orientation_phi_bins = 0;
    uint32_t sif_source_bands = 0;           // bands of the stored source fields, 0 none
    size_t sif_source_instance_count = 0;    // instances they were set for

    // --- flags ---
    uint8_t sif_only_mode = 0;
    uint8_t populate_primitive_soa = 0;
    uint8_t primitive_soa_dirty = 1;

    // --- instance and mesh lookup tables ---
    optix::DeviceArray d_instance_mesh_ids, d_instance_transforms, d_mesh_vertex_ptrs, d_mesh_index_ptrs,
        d_mesh_triangle_counts, d_mesh_material_ids;
    uint32_t lookup_instance_count = 0;
    uint32_t max_mesh_triangles = 0;

private:
    const optix::DeviceApi& api() const { return context_.api(); }
    void mark_geometry_changed();
    void append_instances(int mesh_id, const float* transforms, size_t count);
    void refresh_mode();
    void build_primitive_tables();
    void refresh_instance_lookup_tables();
    void drop_state_that_no_longer_fits();
    void require_current_geometry(const char* operation) const;
    void require_sif_band_agreement(const char* operation, uint32_t bands, uint32_t other_bands,
                                    const char* other) const;
    void release_gpu_mesh(optix::GPUMesh& mesh);
    void fill_observation_block(SceneData& record) const;
    std::vector<optix::ObservationField> matching_observation_fields(
        std::vector<const backend::OwnedTurbidField*>& hosts) const;

    OptiXContext& context_;
};

}  // namespace qaro
