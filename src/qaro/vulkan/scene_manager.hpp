#pragma once
// The Vulkan scene: meshes placed by instances with their acceleration
// structures (scene_build.cpp), the optical description and per-primitive and
// per-instance inputs (scene_content.cpp), the geometry queries, reuse and
// destruction (scene_queries.cpp), the compute pipelines created at first use
// and the closest-hit query (trace_closest.cpp). Runs read the members directly.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/emitter.hpp"
#include "core/material.hpp"
#include "core/optical_turbid.hpp"
#include "core/process_results.hpp"
#include "core/request_views.hpp"
#include "core/result_records.hpp"
#include "core/scene_records.hpp"
#include "core/sensor.hpp"
#include "core/straight_rays.hpp"
#include "core/unit_vectors.hpp"
#include "core/vec.hpp"
#include "vulkan/acceleration_structure.hpp"
#include "vulkan/buffer.hpp"
#include "vulkan/pipelines.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid/turbid_field_residency.hpp"
#include "turbid/turbid_field_storage.hpp"
#include "turbid/turbid_residency.hpp"
#include "turbid/turbid_state_aggregation.hpp"
#include "turbid/turbid_state_storage.hpp"
#include "vulkan/run_workspaces.hpp"
#include "turbid/turbid_process_requests.hpp"
#include "turbid/turbid_radiation_transport.hpp"
#include "vulkan/turbid_residency.hpp"
#include "vulkan/turbid_staging.hpp"
#include "vulkan/turbid_workspaces.hpp"
#include "vulkan/vulkan_context.hpp"

namespace qaro::vulkan {

using backend::PrimitiveGeometry;
using backend::Ray;
using backend::RayHit;

class VulkanSceneManager {
public:
    struct Mesh {
        std::vector<float3> vertices;
        std::vector<float3> normals;  // empty, or one per vertex
        std::vector<int3> triangles;
        int32_t material_id = 0;
        std::unique_ptr<Buffer> vertex_buffer;
        std::unique_ptr<Buffer> index_buffer;
        std::unique_ptr<AccelerationStructure> blas;
    };

    // Trace pipeline with its persistent descriptor pool and set.
    struct TracePipeline {
        PipelineGroup group;
        std::unique_ptr<SingleSetPool> descriptors;
    };

    // The twelve backward optical pipelines (N = 4 ... 128) on one shared layout.
    struct OpticalPipelines {
        PipelineGroup shared;  // set layout and pipeline layout only
        VkPipeline plain[6] = {};
        VkPipeline turbid[6] = {};
    };

    struct FluxPipelines {
        PipelineGroup shared;  // set layout and pipeline layout only
        VkPipeline pipelines[2] = {};  // specialisation 0 without, 1 with optical turbid media
    };

    VulkanSceneManager(VulkanContext& context, std::string trace_shader);
    ~VulkanSceneManager();
    VulkanSceneManager(const VulkanSceneManager&) = delete;
    VulkanSceneManager& operator=(const VulkanSceneManager&) = delete;

    // --- meshes, instances and acceleration structures ---
    int add_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                 const std::vector<int3>& triangles, int material_id);
    int add_instance(int mesh_id, const float* transform);
    int add_instance(int mesh_id, float x, float y, float z, float scale);
    int add_instances_xform(int mesh_id, const float* transforms, size_t count);
    void update_instance_transform(int instance_id, const float* transform);
    void build();
    void refit_ias();
    void compute_bounds();
    void destroy_acceleration_structures();
    void clear_for_reuse();
    void build_reuse_geometry();

    // --- materials, spectra, media ---
    int add_material(MaterialType type, int spectral_offset);
    void upload_spectral_params(const std::vector<float>& values) { spectral_params = values; }
    void update_spectral_params(int offset, const std::vector<float>& values);
    void set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                  const std::vector<int32_t>& leaf_angle_types,
                                  const std::vector<int32_t>& orientations,
                                  const std::vector<float>& leaf_characteristic_lengths,
                                  const std::vector<int32_t>& material_medium_ids);
    int num_optical_turbid_media() const { return static_cast<int>(optical_turbid_media.size()); }
    const std::vector<int32_t>& material_medium_ids() const { return material_medium_ids_; }
    // A material's spectrum in one band (type 13 keeps its back side one band
    // count further on); 0 for a material id outside the table.
    float lidar_reflectance(int material, int band, bool back_face) const;

    // --- emitter, sensor, sky, repetition, bands, modes ---
    void set_emitter(EmitterType type, float3 direction, int spectral_offset);
    void update_emitter_direction(float3 direction) { emitter.direction = unit_vector_of(direction); }
    void set_sensor(const SensorData& s, bool follow_terrain) {
        sensor = s;
        terrain_following = follow_terrain;
    }
    void set_sky(int spectral_offset) {
        sky_spectral_offset = spectral_offset;
        directional_sky_spectral_offset = -1;
        hw_sky_spectral_offset = -1;
    }
    void set_directional_sky(int spectral_offset) {
        directional_sky_spectral_offset = spectral_offset;
        hw_sky_spectral_offset = -1;
    }
    void set_hw_sky(int spectral_offset, float sun_x, float sun_y, float sun_z);
    void set_num_bands(int n) { num_bands = n; }
    void set_repetitive(int count, float x_size, float y_size);
    void set_measurement_plane(float height) { measurement_plane = height; }
    void set_thermal_mode(bool enabled, const std::vector<float>& wavelengths);
    void set_sif_only_mode(bool enabled);
    bool thermal_mode_enabled() const { return thermal_mode; }
    bool is_populate_primitive_soa() const { return true; }
    void set_populate_primitive_soa(bool) {}

    // --- per-primitive and per-instance inputs ---
    void set_primitive_emissivities(const std::vector<float>& values);
    void set_primitive_temperatures(const std::vector<float>& values);
    void clear_primitive_temperatures() { primitive_temperatures.clear(); }
    void set_primitive_sif_spectra(const std::vector<float>& spectra, int n_sif_bands);
    void clear_primitive_sif_spectra() {
        primitive_sif_spectra.clear();
        sif_band_count = 0;
    }
    void set_instance_turbid_thermal_state(const std::vector<float>& temperature_sunlit,
                                           const std::vector<float>& temperature_shaded,
                                           const std::vector<float>& sunlit_fraction,
                                           const std::vector<float>& emissivity);
    void clear_instance_turbid_thermal_state();
    void set_instance_sif_spectra(const std::vector<float>& spectra, int n_sif_bands);
    void clear_instance_sif_spectra() {
        instance_sif_spectra.clear();
        sif_band_count = 0;
    }
    void set_instance_sif_source_fields(const std::vector<float>& spatial_spectra,
                                        const std::vector<float>& orientation_spectra,
                                        const std::vector<float>& joint_spectra,
                                        const std::vector<float>& direct_joint_spectra,
                                        const std::vector<float>& bounds_min, const std::vector<float>& bounds_max,
                                        const std::vector<int32_t>& grid_dims, int n_sif_bands,
                                        int spatial_cell_stride, int orientation_theta_bins,
                                        int orientation_phi_bins);
    void clear_instance_sif_source_fields();

    // --- geometry queries (primitive order: instances in id order, then their mesh's triangles) ---
    int n_primitives() const;
    int total_triangles() const;
    std::vector<uint32_t> instance_triangle_counts() const;
    std::vector<uint32_t> instance_primitive_offsets() const;
    std::vector<PrimitiveGeometry> primitive_geometry() const;
    std::vector<int32_t> primitive_material_ids() const;
    std::vector<float> primitive_areas() const;
    int num_instances() const { return static_cast<int>(instances.size()); }
    bool has_meshes() const { return !meshes.empty(); }
    bool is_built() const { return built; }
    uint64_t geometry_build_revision_value() const { return geometry_build_revision; }
    float max_height() const { return scene_max.z; }
    // The window behind a ray's start in which the shaders still count medium
    // boundaries (core/shared/straight_ray.h), relative to the scene's scale.
    float surface_window() const {
        return scene_surface_window(scene_min, scene_max, scene_x_size, scene_y_size);
    }
    float min_height() const { return scene_min.z; }

    // --- closest-hit queries ---
    std::vector<RayHit> trace_closest(const std::vector<Ray>& rays);

    // --- leaf processes without geometry (leaf_process_members.cpp) ---
    backend::PhysiologyResult solve_physiology(const backend::PhysiologyRequestView& request);
    backend::PhotosynthesisProcessResult execute_photosynthesis_process_static(
        const backend::PhotosynthesisProcessRequestView& request);
    backend::SifProcessResult finalize_sif_process(const backend::SifProcessRequestView& request);
    backend::SifSourceAssemblyResult assemble_sif_source(const backend::SifSourceAssemblyRequestView& request);

    // --- energy-balance transport (energy_balance_transport.cpp) and coupled processes ---
    using ResidentEnergyBalanceBuffers = vulkan::ResidentEnergyBalanceBuffers;
    std::pair<std::vector<float>, std::vector<float>> run_energy_balance_gpu_impl(
        int band_type, int n_samples, int n_bands, int max_depth, const std::vector<float>& sun_irradiance,
        const std::vector<float>& sky_radiance, const std::vector<float>& sky_directional_table, float sun_dir_x,
        float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
        const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
        const std::vector<float>& sw_transmittance, std::vector<float>* sunlit_fraction,
        ResidentEnergyBalanceBuffers* resident_outputs, bool upload_scene_state, const Buffer* resident_temperatures,
        const Buffer* resident_emissivities);
    std::pair<std::vector<float>, std::vector<float>> run_energy_balance_gpu(
        int band_type, int n_samples, float sun_irradiance, float sky_diffuse_radiance, float sky_lw_radiance,
        float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos);
    EnergyBalanceMultibandResult run_energy_balance_multiband_gpu(
        int n_bands, int n_samples, int max_depth, const std::vector<float>& sun_irradiance,
        const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table,
        float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
        const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
        const std::vector<float>& sw_transmittance);
    backend::EnergyBalanceProcessResult execute_energy_balance_process(
        const backend::EnergyBalanceProcessRequestView& request);
    backend::DynamicPhotosynthesisProcessResult execute_photosynthesis_process_dynamic(
        const backend::DynamicPhotosynthesisProcessRequestView& request);

    // --- microwave wavefront (microwave_wavefront.cpp) ---
    std::vector<float> run_microwave_wavefront(
        bool active_mode, int max_depth, float air_temperature, float atmosphere_tau, int soil_count,
        int vegetation_count, int trunk_count, int response_table_size, const std::vector<float>& origins,
        const std::vector<float>& directions, const std::vector<int>& material_map,
        const std::vector<float>& passive_soil_table, const std::vector<float>& active_soil_table,
        const std::vector<float>& smooth_soil_table, const std::vector<float>& vegetation_parameters,
        const std::vector<float>& trunk_parameters, const std::vector<float>& trunk_response_table,
        const std::vector<float>& trunk_dihedral_scattering, const std::vector<float>& dihedral_ground_table,
        const std::vector<unsigned>& lut_info, const std::vector<float>& mueller_lut,
        const std::vector<float>& cosine_cdf, const std::vector<float>& azimuth_cdf);
    // --- optical runs (optical_backward.cpp, optical_brf.cpp, photon_runs.cpp, lidar_run.cpp) ---
    backend::OpticalProductResult simulate_backward(int spp, int max_depth,
                                                    const backend::OpticalProductRequest& request);
    backend::ForwardRadiationResult simulate_brf(const std::vector<float3>& directions, long num_photons,
                                                 int max_depth, std::function<void(long, long, float)> progress);
    backend::FluxResult simulate_flux(int nx, int ny, long num_photons, int num_bands, float prob_sun,
                                      int max_bounces, int max_depth, int rr_depth, bool decompose,
                                      std::function<void(long, long, float)> progress);
    backend::ForwardRadiationResult simulate_forward_radiation(int nx, int ny, const std::vector<float>& layer_heights,
                                                               long num_photons, int num_bands, bool per_leaf,
                                                               float prob_sun, int max_depth, int rr_depth,
                                                               int terrain_instance_id, bool decompose,
                                                               std::function<void(long, long, float)> progress);
    backend::LidarResult simulate_lidar(const std::vector<float>& pulse_origins,
                                        const std::vector<float>& pulse_directions, int num_pulses,
                                        float beam_half_angle_rad, int beam_samples_per_dim, float pulse_energy,
                                        float sensor_area, float range_resolution, float min_range, float max_range,
                                        int num_wavelengths, float pulse_fwhm_ns, float peak_threshold,
                                        int max_returns_per_pulse, bool direct_mode);

    // --- turbid leaf reverse transport from host arrays (turbid_leaf_rrt.cpp) ---
    TurbidLeafRRTGpuResult run_turbid_leaf_rrt_gpu(
        const std::vector<float>& positions, const std::vector<float>& normals, const std::vector<int>& medium_ids,
        const std::vector<int>& instance_ids, const std::vector<int>& active_medium_offsets,
        const std::vector<int>& active_medium_ids, const std::vector<int>& active_instance_ids, int n_bands,
        int rays_per_sample, int max_depth, const std::vector<float>& sun_irradiance,
        const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table,
        const std::vector<float>& medium_reflectance, const std::vector<float>& medium_back_reflectance,
        const std::vector<float>& medium_transmittance, bool thermal_mode,
        const std::vector<float>& instance_lw_radiance, const std::vector<float>& instance_emissivity,
        float sun_dir_x, float sun_dir_y, float sun_dir_z);

    // --- resident leaf reverse transport over a resident domain (turbid_leaf_rrt_resident.cpp) ---
    // Unpacks the domain's samples and owner maps on the device and traces them;
    // the five outputs stay in the workspace. Thermal inputs: the resident
    // buffers where given, else the host lists (thermal mode) or zeros.
    TurbidLeafRRTResidentOutputs run_turbid_leaf_rrt_gpu_resident_impl(
        TurbidRadiationWorkspace& workspace, const Buffer& samples, const Buffer& owner_offsets,
        const backend::TurbidRadiationOwnerTransport& transport, uint32_t sample_count, uint32_t owner_count,
        const std::vector<float>& sun_irradiance, const std::vector<float>& sky_radiance,
        const std::vector<float>& sky_directional, int n_bands, int rays_per_sample, int max_depth, float sun_x,
        float sun_y, float sun_z, uint32_t seed, bool thermal_mode, const std::vector<float>* instance_lw_radiance,
        const std::vector<float>* instance_emissivity, const Buffer* resident_instance_lw_radiance,
        const Buffer* resident_instance_emissivity, const Buffer* resident_primitive_temperatures,
        const Buffer* resident_primitive_emissivities);

    // --- Turbid processes on resident data: stage on the device, then commit
    // (turbid_radiation_staging.cpp, turbid_physiology_staging.cpp,
    // turbid_energy_balance_staging.cpp, turbid_process_commits.cpp) ---
    using StagedTurbidRadiation = vulkan::StagedTurbidRadiation;
    using StagedTurbidStaticPhysiology = vulkan::StagedTurbidStaticPhysiology;
    using StagedTurbidEnergyBalance = vulkan::StagedTurbidEnergyBalance;
    using StagedJointThermoPhysiology = vulkan::StagedJointThermoPhysiology;
    StagedTurbidRadiation stage_turbid_radiation_field(const backend::TurbidDomainStorage::Resident& domain,
                                                       const backend::OwnedTurbidRadiationRequest& request);
    StagedTurbidStaticPhysiology stage_turbid_static_physiology(
        const backend::TurbidDomainStorage::Resident& domain,
        const backend::OwnedTurbidStaticPhysiologyRequest& request, const turbid::TurbidStateToken& radiation_token);
    StagedTurbidEnergyBalance stage_turbid_energy_balance(const backend::TurbidDomainStorage::Resident& domain,
                                                          const backend::OwnedTurbidEnergyBalanceRequest& request,
                                                          const turbid::TurbidStateToken& source_token);
    StagedTurbidEnergyBalance stage_turbid_coupled_physiology(const backend::TurbidDomainStorage::Resident& domain,
                                                              const backend::OwnedTurbidEnergyBalanceRequest& request,
                                                              const turbid::TurbidStateToken& source_token);
    void commit_turbid_radiation_field(StagedTurbidRadiation&& staged);
    void commit_turbid_static_physiology(StagedTurbidStaticPhysiology&& staged);
    void commit_turbid_energy_balance(StagedTurbidEnergyBalance&& staged);

    // --- joint thermo-physiology on the device (joint_thermo_physiology_staging.cpp) ---
    StagedJointThermoPhysiology stage_joint_thermo_physiology(const backend::OwnedJointThermoPhysiologyRequest& request);
    // Installs a converged solve; cannot fail.
    void commit_joint_thermo_physiology(StagedJointThermoPhysiology&& staged) noexcept;

    // --- resident Turbid tables (turbid_commits.cpp, turbid_state_queries.cpp) ---
    using TurbidDomainBuffers = vulkan::TurbidDomainBuffers;
    using TurbidStateBuffers = vulkan::TurbidStateBuffers;
    using TurbidFieldBuffers = vulkan::TurbidFieldBuffers;
    // Throws once at the armed checkpoint, then disarms.
    void fail_turbid_commit_if(const char* checkpoint);
    // All-or-nothing replacement of the domain table by `next`: device Buffers
    // only for listed domains whose resident revision changed; states and fields
    // that no longer match are dropped with their Buffers. `ids` lists the domains
    // that keep device Buffers.
    void commit_turbid_domains(backend::TurbidDomainStorage&& next, const std::vector<uint64_t>& ids);
    // All-or-nothing replacement of the state table by `next`, host states packed
    // into device Buffers when their state revision changed.
    void commit_turbid_states(backend::TurbidStateStorage&& next);
    backend::TurbidResidencyDiagnostics turbid_residency_diagnostics() const;
    backend::TurbidStateResidencyDiagnostics turbid_state_residency_diagnostics() const;
    // Per-owner statistics of a committed state, reduced on the device.
    std::vector<backend::TurbidStateAggregate> aggregate_turbid_state(
        const turbid::TurbidStateToken& token, const std::vector<backend::TurbidStateField>& fields);
    // Values of chosen samples (positions in the state's sample order), read back one by one.
    backend::TurbidStateSampleDiagnostics diagnostic_turbid_state_samples(
        const turbid::TurbidStateToken& token, const std::vector<uint64_t>& sample_indices,
        const std::vector<backend::TurbidStateField>& fields) const;
    // One group of caller values and leaf-area weights through the device reduction.
    backend::TurbidWeightedReductionResult test_turbid_weighted_reduction(const std::vector<float>& values,
                                                                         const std::vector<float>& weights);

    // --- resident Turbid fields (turbid_field_commit.cpp, turbid_field_queries.cpp) ---
    // All-or-nothing replacement of the field table by `next`: new and revised
    // fields are built on the device and their device topology written back into
    // `next`; unchanged revisions keep their Buffers.
    void commit_turbid_fields(backend::TurbidFieldStorage&& next);
    // One device lookup of a committed field for the owner resolved on the host.
    backend::TurbidFieldLookupResult lookup_turbid_field(const backend::TurbidFieldToken& token, const float* position,
                                                         const float* normal, backend::TurbidFieldSourceKind kind,
                                                         const backend::TurbidFieldOwnerSelector* selector);
    backend::TurbidFieldSpectraDiagnostic diagnostic_turbid_field_spectra(const backend::TurbidFieldToken& token) const;
    double turbid_field_integrated_source(const backend::TurbidFieldToken& token) const;
    backend::TurbidFieldResidencyDiagnostics turbid_field_residency_diagnostics() const;

    // --- pipelines (created at first use, kept until the scene goes) ---
    void create_trace_pipeline();
    bool has_trace_pipeline() const;
    // One pipeline of the table (energy balance, physiology, ..., lidar) into its group.
    void create_pipeline(const PipelineDescription& description, PipelineGroup& group);
    void create_optical_pipeline(uint64_t variant, bool turbid);
    void create_flux_pipeline();

    VulkanContext& context;
    std::string trace_shader;
    std::vector<Mesh> meshes;
    std::vector<backend::SceneInstance> instances;
    std::unique_ptr<AccelerationStructure> tlas;
    std::unique_ptr<Buffer> tlas_instance_buffer;
    std::unique_ptr<Buffer> trace_ray_buffer, trace_hit_buffer;
    // Run workspaces and the resident Turbid tables are added by their runs here.
    std::unique_ptr<OpticalWorkspace> optical_workspace;
    std::unique_ptr<LidarWorkspace> lidar_workspace;
    uint64_t trace_capacity = 0;  // rays the two trace buffers hold
    std::unique_ptr<EnergyBalanceWorkspace> energy_balance_workspace;
    std::unique_ptr<MicrowaveWorkspace> microwave_workspace;
    std::unique_ptr<TurbidLeafRRTWorkspace> turbid_leaf_rrt_workspace;
    std::vector<MaterialData> materials;
    std::vector<float> spectral_params;
    std::vector<OpticalTurbidMediumData> optical_turbid_media;
    std::vector<int32_t> material_medium_ids_;
    EmitterData emitter{};
    SensorData sensor{};
    std::vector<float> band_wavelengths;
    std::vector<float> primitive_temperatures;
    std::vector<float> primitive_emissivities;
    std::vector<float> primitive_sif_spectra;  // band-major as on the CPU: band b of primitive p at b * P + p
    int32_t sif_band_count = 0;
    std::vector<float> instance_temperature_sunlit, instance_temperature_shaded, instance_sunlit_fraction,
        instance_emissivity;
    std::vector<float> instance_sif_spectra;  // band-major as on the CPU: band b of instance i at b * I + i
    std::vector<float> instance_sif_spatial_spectra, instance_sif_orientation_spectra, instance_sif_joint_spectra,
        instance_sif_direct_joint_spectra;
    std::vector<float> instance_sif_bounds_min, instance_sif_bounds_max;
    std::vector<int32_t> instance_sif_grid_dims;
    int32_t sif_spatial_cell_stride = 0, sif_orientation_theta_bins = 0, sif_orientation_phi_bins = 0;
    float3 scene_min{0.0f, 0.0f, 0.0f}, scene_max{0.0f, 0.0f, 0.0f};
    int32_t num_bands = 1;
    int32_t sky_spectral_offset = -1;
    int32_t directional_sky_spectral_offset = -1;
    int32_t hw_sky_spectral_offset = -1;
    float3 hw_sky_sun_direction{0.0f, 0.0f, 1.0f};
    int32_t repetitive_count = 0;
    float scene_x_size = 0.0f, scene_y_size = 0.0f;
    size_t periodic_image_count = 0;  // top-level instances after the user's (vulkan/periodic_images.hpp)
    bool thermal_mode = false;
    uint8_t emission_mode = 0;  // 0 none, 1 thermal emission, 2 SIF-only emission
    bool sif_only_mode = false;
    bool terrain_following = false;
    float measurement_plane = 0.0f;
    TracePipeline trace_pipeline;
    OpticalPipelines optical_pipelines;
    FluxPipelines flux_pipelines;
    PipelineGroup energy_balance_pipeline, physiology_pipeline, energy_balance_process_pipeline,
        photosynthesis_process_pipeline, sif_process_pipeline, sif_source_assembly_pipeline, microwave_pipeline,
        turbid_leaf_rrt_pipeline, turbid_radiation_assemble_pipeline, turbid_physiology_assemble_pipeline,
        turbid_state_pipeline, turbid_energy_balance_assemble_pipeline, joint_thermo_physiology_pipeline,
        lidar_pipeline;
    bool built = false;
    uint64_t geometry_build_revision = 0;

    // Committed Turbid tables (the authority for ids, tokens and revisions), the
    // device Buffers built from them, and the residency counters, which only grow.
    backend::TurbidDomainStorage turbid_domains;
    backend::TurbidStateStorage turbid_states;
    backend::TurbidFieldStorage turbid_fields;
    vulkan::TurbidDomainBufferTable turbid_domain_buffers;
    vulkan::TurbidStateBufferTable turbid_state_buffers;
    vulkan::TurbidFieldBufferTable turbid_field_buffers;
    backend::TurbidDomainResidencyCounters turbid_domain_counters;
    backend::TurbidStateResidencyCounters turbid_state_counters;
    backend::TurbidFieldResidencyCounters turbid_field_counters;
    // Checkpoint name armed from Python; empty when nothing is armed.
    std::string armed_turbid_commit_failure;
    // Workspaces of the resident Turbid processes, created by their first stager.
    std::unique_ptr<TurbidRadiationWorkspace> turbid_radiation_workspace;
    std::unique_ptr<TurbidPhysiologyWorkspace> turbid_physiology_workspace;
    std::unique_ptr<TurbidEnergyBalanceWorkspace> turbid_energy_balance_workspace;
    // The last converged joint solve, its value planes and the joint counters.
    backend::JointThermoPhysiologyState joint_state;
    std::shared_ptr<Buffer> joint_values;
    JointResidencyCounters joint_counters;

private:
    void append_instances(int mesh_id, const float* transforms, size_t count);
    void build_mesh_structure(Mesh& mesh);
    void build_instance_structure();
    void destroy_pipelines();
};

}  // namespace qaro::vulkan
