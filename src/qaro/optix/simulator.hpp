#pragma once
// The engine of every OptiX run: modules and pipelines built from the PTX files
// of a directory on first use, shader binding tables renewed on every run, the
// per-path and run buffers, the element processes on the CUDA kernels, and the
// runs themselves. It keeps no scene state; each run reads its SceneManager.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/physiology/radiative_temperature_closure.hpp"
#include "core/process_results.hpp"
#include "core/request_views.hpp"
#include "core/result_records.hpp"
#include "optix/device_checks.hpp"
#include "optix/element_process_runs.hpp"
#include "optix/launch_params.hpp"
#include "optix/microwave_records.hpp"
#include "optix/optix_context.hpp"
#include "optix/pipeline_api.hpp"
#include "optix/process_kernels.hpp"
#include "optix/scene_manager.hpp"

namespace qaro {

using ProgressCallback = std::function<void(long, long, float)>;

class Simulator {
public:
    struct FluxParams {
        int nx = 0, ny = 0;
        int64_t num_photons = 0;
        int num_bands = 0;  // the caller's band count, checked against the scene's (0: not checked)
        float prob_sun = 0.5f;
        int max_bounces = 0;
        int max_depth = 10;
        int rr_depth = 3;
        bool decompose = false;
        ProgressCallback progress;
    };

    struct ForwardParams {
        int nx = 0, ny = 0;
        std::vector<float> layer_heights;
        int64_t num_photons = 0;
        bool per_leaf = false;
        std::vector<float> brf_directions;
        int num_brf_dirs = 0;
        float prob_sun = 0.5f;
        bool decompose = false;
        bool track_incident = false;
        int max_depth = 10;
        int terrain_instance_id = -1;
        ProgressCallback progress;
    };

    struct LiDARLaunchParams {
        std::vector<float> pulse_origins;
        std::vector<float> pulse_directions;
        int32_t num_pulses = 0;
        float beam_half_angle_rad = 0.0005f;
        int32_t beam_samples_per_dim = 10;
        float pulse_energy = 1.0f;
        float sensor_area = 0.1f;
        float range_resolution = 0.15f;
        float min_range = 0.0f;
        float max_range = 100.0f;
        int32_t num_wavelengths = 1;
        float pulse_fwhm_ns = 4.0f;
        float peak_threshold = 1e-8f;
        int32_t max_returns_per_pulse = 5;
        bool direct_mode = false;
    };

    // The lidar result record every backend returns.
    using LiDARResult = backend::LidarResult;

    // One single-band energy-balance transport (band_type 0 shortwave, 1 longwave).
    struct EnergyBalanceParams {
        int32_t band_type = 1;
        int32_t n_samples = 64;
        float sun_irradiance = 0.0f;
        float sky_diffuse_radiance = 0.0f;
        float sky_lw_radiance = 0.0f;
        float sun_dir_x = 0.0f, sun_dir_y = 0.0f, sun_dir_z = 1.0f;
        bool two_sided = true;
        const float* sw_albedos = nullptr;
        size_t sw_albedos_count = 0;
    };

    // Device results of a single-band energy-balance transport, owned by the
    // Simulator until its next one.
    struct EnergyBalanceDeviceResult {
        optix::DevicePtr top = 0;
        optix::DevicePtr bottom = 0;  // 0 unless two-sided
        uint32_t primitives = 0;
    };

    struct EnergyBalanceMultibandParams {
        int32_t n_bands = 0;
        int32_t n_samples = 64;
        int32_t max_depth = 8;
        float sun_dir_x = 0.0f, sun_dir_y = 0.0f, sun_dir_z = 1.0f;
        bool two_sided = true;
        const float* sun_irradiance = nullptr;        // n_bands values, or null (zeros)
        const float* sky_diffuse_radiance = nullptr;  // n_bands values, or null (zeros)
        const float* sky_directional_table = nullptr;
        size_t sky_directional_table_count = 0;
        const float* sw_albedos = nullptr;  // [band, primitive]
        size_t sw_albedos_count = 0;
        const float* sw_reflectance = nullptr;
        const float* sw_back_reflectance = nullptr;
        const float* sw_transmittance = nullptr;
        size_t sw_optics_count = 0;
    };

    // One turbid-leaf reverse transport: host arrays (the host path) or, with
    // resident_samples set, Turbid samples already on the device.
    struct TurbidLeafRRTParams {
        const float* positions = nullptr;          // 3 per sample
        const float* normals = nullptr;            // 3 per sample
        const int32_t* medium_ids = nullptr;       // per sample
        const int32_t* instance_ids = nullptr;     // per sample; null means -1 for all
        const int32_t* active_medium_offsets = nullptr;  // n_samples + 1
        const int32_t* active_medium_ids = nullptr;      // n_active
        const int32_t* active_instance_ids = nullptr;    // n_active
        uint64_t resident_samples = 0;
        uint64_t resident_owner_offsets = 0;
        const int32_t* owner_medium_ids = nullptr;
        const int32_t* owner_instance_ids = nullptr;
        const int32_t* owner_active_offsets = nullptr;
        const int32_t* active_medium_map = nullptr;
        const int32_t* active_instance_map = nullptr;
        int32_t n_owners = 0;
        uint32_t n_active_map = 0;
        int32_t n_active = 0;
        int32_t n_samples = 0;
        int32_t n_bands = 0;
        int32_t rays_per_sample = 0;
        int32_t max_depth = 0;
        uint64_t seed = 0;
        float sun_dir_x = 0.0f, sun_dir_y = 0.0f, sun_dir_z = 1.0f;
        const float* sun_irradiance = nullptr;        // n_bands values, or null (zeros)
        const float* sky_diffuse_radiance = nullptr;  // n_bands values, or null (zeros)
        const float* sky_directional_table = nullptr;
        int32_t sky_directional_table_count = 0;
        const float* medium_reflectance = nullptr;  // media x n_bands each
        const float* medium_back_reflectance = nullptr;
        const float* medium_transmittance = nullptr;
        bool thermal_mode = false;
        const float* instance_lw_radiance = nullptr;  // per scene instance, or null
        const float* instance_emissivity = nullptr;
        uint64_t instance_lw_radiance_device = 0;
        uint64_t instance_emissivity_device = 0;
    };

    // Device results of a turbid-leaf run, owned by the Simulator until its next one.
    struct TurbidLeafRRTDeviceResult {
        optix::DevicePtr top = 0, bottom = 0, direct_top = 0, direct_bottom = 0, sunlit_probability = 0;
        uint64_t n_samples = 0, n_bands = 0;
    };

    struct MicrowaveParams {
        float frequency = 0.0f;
        int32_t n_channels = 1;
        int32_t spp = 1;
        int32_t max_depth = 1;
        float air_temperature = 0.0f;
        float atm_tau = 0.0f;
        std::vector<MicrowaveMaterialInput> materials;
        std::vector<int32_t> material_map;
    };

    Simulator(OptiXContext& context, const std::string& ptx_dir);
    // The same on other pipeline and kernel tables (the C++ tests' stand-ins).
    Simulator(OptiXContext& context, const std::string& ptx_dir, const optix::PipelineApi& pipelines,
              const optix::ProcessKernels& kernels);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    void init();
    std::string read_ptx(const std::string& name) const;
    optix::OptixModule create_module(const std::string& ptx, const char* name);
    void init_eb_pipeline();
    void init_eb_mb_pipeline();
    void init_mw_pipeline();
    void init_mw_active_pipeline();
    void init_tvl_pipeline();

    void allocate_buffers(int paths, int bands);
    void allocate_film(int pixels, int bands);
    void ensure_lidar_buffer(optix::DevicePtr& buffer, size_t& capacity, size_t bytes, const char* label);
    void free_buffers();
    void cleanup();

    // ---- runs ----
    backend::OpticalProductResult simulate(SceneManager& scene, int spp, int max_depth, ProgressCallback progress,
                                           const backend::OpticalProductRequest& request);
    backend::FluxResult simulate_flux(SceneManager& scene, const FluxParams& params);
    backend::ForwardRadiationResult simulate_forward(SceneManager& scene, const ForwardParams& params);
    LiDARResult simulate_lidar(SceneManager& scene, const LiDARLaunchParams& params);
    EnergyBalanceDeviceResult run_energy_balance_device(SceneManager& scene, const EnergyBalanceParams& params);
    physiology::IncidentRadiation run_energy_balance(SceneManager& scene, const EnergyBalanceParams& params);
    void run_energy_balance_multiband(SceneManager& scene, const EnergyBalanceMultibandParams& params,
                                      std::vector<float>& top, std::vector<float>& bottom,
                                      std::vector<float>& sunlit_fraction);
    TurbidLeafRRTDeviceResult run_turbid_leaf_rrt_device(SceneManager& scene, const TurbidLeafRRTParams& params);
    void run_turbid_leaf_rrt(SceneManager& scene, const TurbidLeafRRTParams& params, std::vector<float>& top,
                             std::vector<float>& bottom, std::vector<float>& direct_top,
                             std::vector<float>& direct_bottom, std::vector<float>& sunlit_probability);
    std::vector<float> simulate_microwave(SceneManager& scene, const MicrowaveParams& params);
    std::vector<float> simulate_active_microwave(SceneManager& scene, const MicrowaveParams& params);

    // ---- element processes on the CUDA kernels ----
    backend::PhysiologyResult solve_physiology(const backend::PhysiologyRequestView& request);
    backend::PhotosynthesisProcessResult execute_photosynthesis_process_static(
        const backend::PhotosynthesisProcessRequestView& request);
    backend::DynamicPhotosynthesisProcessResult execute_photosynthesis_process_dynamic(
        SceneManager& scene, const backend::DynamicPhotosynthesisProcessRequestView& request);
    backend::EnergyBalanceProcessResult execute_energy_balance_process(
        SceneManager& scene, const backend::EnergyBalanceProcessRequestView& request);
    backend::SifProcessResult finalize_sif_process(const backend::SifProcessRequestView& request);
    backend::SifSourceAssemblyResult assemble_sif_source(const backend::SifSourceAssemblyRequestView& request);

    // Observed by the tests: the current main pipeline and the lidar variant.
    optix::OptixPipeline main_pipeline() const { return pipeline_; }
    bool lidar_variant_built() const { return lidar_module_ != nullptr; }

private:
    struct Buffer {
        optix::DevicePtr ptr = 0;
        size_t capacity = 0;
    };

    optix::ProcessDevice process_device() const { return {&context_.api(), kernels_}; }
    const optix::DeviceApi& api() const { return context_.api(); }
    void build_pipeline();
    void release_main_family();
    void build_lidar_pipeline();
    void build_sbt(SceneManager& scene);
    void build_sbt_eb(SceneManager& scene);
    void build_sbt_mw(SceneManager& scene, bool active);
    void build_sbt_tvl(SceneManager& scene);
    // A raygen entry of the eb module made into a pipeline over the eb miss and hit groups.
    struct EbRaygenFamily {
        const char* entry;
        const char* group_label;
        const char* pipeline_label;
        const char* stack_label;
    };
    void build_eb_raygen_family(const EbRaygenFamily& family, optix::OptixProgramGroup& group,
                                optix::OptixPipeline& pipeline);
    // Grows one turbid-leaf buffer group to `capacity` units: all freed, then each
    // allocated at exactly its bytes per unit; a failed allocation frees the group.
    void grow_tvl_group(size_t group, size_t capacity);
    void upload_tvl_samples(const TurbidLeafRRTParams& p);
    void require_resident_owner_lists(const TurbidLeafRRTParams& p, int64_t media, int64_t instances);
    void unpack_resident_tvl_samples(const TurbidLeafRRTParams& p);
    void upload_tvl_instance_inputs(SceneManager& scene, const TurbidLeafRRTParams& p);
    LaunchParams tvl_launch_record(const SceneData& scene, const TurbidLeafRRTParams& p) const;
    void release_tvl_family();
    optix::DevicePtr upload_record(const void* bytes, size_t size, const char* label);
    void replace_device(optix::DevicePtr& ptr, size_t bytes, const char* label);
    void zero_device(optix::DevicePtr ptr, size_t bytes, const char* label);
    void free_device(optix::DevicePtr& ptr);
    optix::OptixProgramGroup make_group(optix::ProgramKind kind, optix::OptixModule module, const char* entry,
                                        const char* label);
    void upload_params(const LaunchParams& params, const char* label);
    void launch(optix::OptixPipeline pipeline, optix::CudaStream stream, const optix::ShaderBindingTable& sbt,
                uint32_t width, uint32_t height, const char* label);
    std::vector<float> microwave_run(SceneManager& scene, const MicrowaveParams& params, bool active);
    void multiband_launch(SceneManager& scene, const EnergyBalanceMultibandParams& params, std::vector<float>& top,
                          std::vector<float>& bottom, std::vector<float>& sunlit_fraction);
    void sized_buffer(size_t slot, size_t count, const char* label);
    // A zeroed record with the scene and the per-path fields every path-tracing launch carries.
    LaunchParams path_launch_record(const SceneData& scene, uint32_t width, uint32_t height, uint32_t paths, int bands,
                                    int max_depth, int rr_depth, int spp) const;
    struct BatchLabels {
        const char* params;
        const char* launch;
        const char* sync;
    };
    // Launches the photon batches of a run, with progress after each; returns the batch count.
    uint32_t run_photon_batches(LaunchParams& record, int64_t num_photons, const optix::ShaderBindingTable& sbt,
                                const BatchLabels& labels, const ProgressCallback& progress);
    optix::DevicePtr raygen_record(optix::DevicePtr& record, optix::OptixProgramGroup group, const char* label);
    template <typename T>
    std::vector<T> download(optix::DevicePtr ptr, size_t count, const char* label) const {
        std::vector<T> values(count);
        if (count != 0)
            optix::check_cuda_status(api(), api().copy_to_host(values.data(), ptr, count * sizeof(T)), label);
        return values;
    }

    OptiXContext& context_;
    std::string ptx_dir_;
    const optix::PipelineApi* pipelines_;
    const optix::ProcessKernels* kernels_;

    // main family
    bool initialized_ = false;
    optix::OptixModule raygen_backward_ = nullptr, raygen_forward_ = nullptr, raygen_flux_ = nullptr,
                       closesthit_ = nullptr, miss_ = nullptr;
    std::array<optix::OptixProgramGroup, 9> main_groups_{};  // order of the main pipeline
    optix::OptixPipeline pipeline_ = nullptr;
    optix::DevicePtr rg_backward_ = 0, rg_backward_turbid_ = 0, miss_records_ = 0, hit_records_ = 0;
    optix::ShaderBindingTable sbt_backward_{}, sbt_backward_turbid_{};
    optix::DevicePtr rg_forward_ = 0, rg_flux_ = 0;
    optix::ShaderBindingTable sbt_forward_{}, sbt_flux_{};

    // lidar variant
    optix::OptixModule lidar_module_ = nullptr;
    optix::OptixProgramGroup lidar_group_ = nullptr;
    optix::DevicePtr rg_lidar_ = 0;
    std::array<Buffer, 12> lidar_buffers_{};
    optix::ShaderBindingTable sbt_lidar_{};

    // energy-balance family
    bool eb_initialized_ = false;
    optix::OptixModule eb_module_ = nullptr;
    std::array<optix::OptixProgramGroup, 3> eb_groups_{};  // raygen, miss, hit
    optix::OptixPipeline eb_pipeline_ = nullptr;
    optix::DevicePtr rg_eb_ = 0, miss_eb_ = 0, hit_eb_ = 0;
    optix::ShaderBindingTable sbt_eb_{};
    optix::DevicePtr eb_top_ = 0, eb_bottom_ = 0, eb_albedos_ = 0;
    size_t eb_count_ = 0, eb_albedo_count_ = 0;
    // multiband family: raygen group and pipeline over the eb miss and hit groups
    bool eb_mb_initialized_ = false;
    optix::OptixProgramGroup eb_mb_group_ = nullptr;
    optix::OptixPipeline eb_mb_pipeline_ = nullptr;
    optix::DevicePtr rg_eb_mb_ = 0;
    // top, bottom, sunlit fraction, sun, sky, directional sky, albedos, reflectance, back reflectance, transmittance
    std::array<optix::DevicePtr, 10> eb_mb_buffers_{};
    static constexpr size_t kDirectionalSkySlot = 5;  // shared with the turbid-leaf run
    std::array<size_t, 10> eb_mb_counts_{};

    // turbid-leaf family: raygen group and pipeline over the eb miss and hit
    // groups; seventeen buffers in five growth groups, the two instance thermal
    // inputs, the directional sky shared with the multiband run
    bool tvl_initialized_ = false;
    optix::OptixProgramGroup tvl_group_ = nullptr;
    optix::OptixPipeline tvl_pipeline_ = nullptr;
    optix::DevicePtr rg_tvl_ = 0;
    optix::ShaderBindingTable sbt_tvl_{};
    std::array<optix::DevicePtr, 17> tvl_buffers_{};
    std::array<size_t, 5> tvl_capacities_{};
    optix::DevicePtr tvl_instance_lw_ = 0, tvl_instance_emissivity_ = 0;

    // microwave families
    bool mw_initialized_ = false, mw_active_initialized_ = false;
    std::array<optix::OptixModule, 4> mw_modules_{};       // passive raygen, hit, miss, active raygen
    std::array<optix::OptixProgramGroup, 4> mw_groups_{};  // passive raygen, miss, hit, active raygen
    optix::OptixPipeline mw_pipeline_ = nullptr, mw_active_pipeline_ = nullptr;
    optix::DevicePtr rg_mw_ = 0, rg_mw_active_ = 0, miss_mw_ = 0, hit_mw_ = 0;
    uint32_t mw_hit_count_ = 0;
    optix::DevicePtr mw_film_ = 0, mw_hits_ = 0, mw_rngs_ = 0, mw_materials_ = 0, mw_map_ = 0, mw_params_ = 0;
    size_t mw_pixels_ = 0, mw_channels_ = 0, mw_material_count_ = 0;
    // The caller's last material map and the entries uploaded for it (padded
    // with -1 to every optical material of the scene run: the device reads no length).
    std::vector<int32_t> mw_map_host_;
    size_t mw_map_entries_ = 0;
    std::vector<optix::DevicePtr> mw_tables_;

    // forward tallies kept between runs
    optix::DevicePtr fpar_ = 0, fpar_direct_ = 0, fpar_diffuse_ = 0, layer_heights_ = 0, leaf_ = 0, leaf_offsets_ = 0,
                     terrain_ = 0;
    std::array<optix::DevicePtr, 4> flux_grids_{};

    // shared buffers
    optix::DevicePtr film_ = 0, hits_ = 0, rngs_ = 0, tp_ = 0, rad_ = 0, params_ = 0;
    int buffer_paths_ = 0, buffer_bands_ = 0, film_pixels_ = 0, film_bands_ = 0;
};

}  // namespace qaro
