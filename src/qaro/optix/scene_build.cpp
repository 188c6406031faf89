// Device structures of the OptiX scene: mesh copies, one GAS per mesh, the IAS
// over all instances, the material, emitter and media copies, the scene bounds,
// and the cheap paths (refit, reuse of the geometry), the reset for reuse and the
// release of all device memory. Builds and the transform update are queued on
// the context's stream; every other copy is blocking.
#include <stdexcept>
#include <string>

#include "core/mesh_checks.hpp"
#include "core/scene_bounds.hpp"
#include "optix/device_checks.hpp"
#include "optix/optix_loader.hpp"
#include "optix/periodic_images.hpp"
#include "optix/scene_manager.hpp"
#include "optix/turbid_commit_steps.hpp"

namespace qaro {

using namespace optix;

namespace {

// Starts from an empty DeviceArray, so there is no old memory to replace, and hands back the bare
// address. The byte count is dropped and the caller owns the memory; the mesh buffers made here
// are freed through free_unchecked.
DevicePtr upload_new(const DeviceApi& api, const void* data, size_t bytes, const char* label) {
    DeviceArray a;
    replace_device_array(api, a, data, bytes, label, label);
    return a.ptr;
}

// Ignores the status of the free and zeroes the caller's address, so a second call on the same
// field does nothing.
void free_unchecked(const DeviceApi& api, DevicePtr& ptr) {
    if (ptr != 0) api.free(ptr);
    ptr = 0;
}

}  // namespace

// The handle refers to memory inside gas_buffer, so it is cleared together with that buffer. The
// counts and the material id of the mesh stay.
void SceneManager::release_gpu_mesh(GPUMesh& mesh) {
    free_unchecked(api(), mesh.vertices);
    free_unchecked(api(), mesh.normals);
    free_unchecked(api(), mesh.indices);
    free_unchecked(api(), mesh.gas_buffer);
    mesh.gas_handle = 0;
}

// A failed build leaves the scene unbuilt: what was released on the way may be
// referenced by structures of the previous build.
void SceneManager::build() {
    if (meshes.empty() && instances.empty()) throw std::runtime_error("Scene is empty, nothing to build");
    built = false;
    gpu_meshes.resize(meshes.size());
    // The GAS of a mesh reads the vertex and index copies, so each upload comes before its build;
    // the IAS further down needs the handles of all of them.
    for (size_t m = 0; m < meshes.size(); ++m) {
        upload_mesh(static_cast<int>(m));
        build_gas(static_cast<int>(m));
    }
    // A scene without instances gets each mesh once, at the origin with scale 1. These become
    // ordinary entries of the instance list, so a second build finds them there and adds none. It
    // has to happen before build_ias, which makes its records from that list.
    if (instances.empty())
        for (size_t m = 0; m < meshes.size(); ++m) add_instance(static_cast<int>(m), 0.0f, 0.0f, 0.0f, 1.0f);
    build_ias();
    if (instances.empty()) {
        max_height_ = min_height_ = x_min = x_max = y_min = y_max = 0.0f;
    } else {
        backend::Bounds3 world;
        // The world box is the union of the transformed mesh boxes, not of the transformed
        // vertices, so a rotated mesh may get a looser box than its shape needs. Periodic images
        // are not part of it; for a tiled scene get_scene_data puts the tile in place of the x and
        // y limits.
        for (const backend::SceneInstance& inst : instances)
            backend::widen_by_transformed_box(world, backend::vertex_bounds(meshes[inst.mesh_id].vertices),
                                              inst.transform);
        x_min = world.lo.x, y_min = world.lo.y, min_height_ = world.lo.z;
        x_max = world.hi.x, y_max = world.hi.y, max_height_ = world.hi.z;
    }
    upload_materials();
    upload_emitter();
    upload_optical_turbid_media();
    build_primitive_tables();
    // The revision counts changes of the placed geometry: build, refit_ias and rebuild_ias raise
    // it, while build_reuse_gas, which keeps the geometry, does not.
    ++geometry_build_revision_;
    built = true;
}

// Frees the old copies and zeroes their addresses before the first upload, so a failure midway
// leaves zeros instead of addresses of freed memory. A mesh without normals keeps the address 0
// there, which get_hitgroup_data passes on to its hit records.
void SceneManager::upload_mesh(int mesh) {
    GPUMesh& g = gpu_meshes.at(static_cast<size_t>(mesh));
    const backend::MeshGeometry& host = meshes.at(static_cast<size_t>(mesh));
    free_unchecked(api(), g.vertices);
    free_unchecked(api(), g.normals);
    free_unchecked(api(), g.indices);
    g.num_vertices = static_cast<uint32_t>(host.vertices.size());
    g.num_triangles = static_cast<uint32_t>(host.triangles.size());
    g.material_id = static_cast<uint32_t>(host.material_id);
    g.vertices = upload_new(api(), host.vertices.data(), host.vertices.size() * sizeof(float3), "mesh verts");
    g.indices = upload_new(api(), host.triangles.data(), host.triangles.size() * sizeof(int3), "mesh idx");
    if (!host.normals.empty())
        g.normals = upload_new(api(), host.normals.data(), host.normals.size() * sizeof(float3), "mesh norms");
}

void SceneManager::build_gas(int mesh) {
    GPUMesh& g = gpu_meshes.at(static_cast<size_t>(mesh));
    const uint32_t flags[1] = {kGeometryFlagNone};
    // An OptiX build input points to the array of vertex buffer addresses and to the flags instead
    // of copying them, so g.vertices and flags must both live until accel_build has returned.
    const OptixBuildInput input = triangle_build_input(g, &g.vertices, flags);
    const OptixAccelBuildOptions options = gas_build_options();
    const OptixFunctionTable& optix = g_optixFunctionTable_118;
    OptixAccelBufferSizes sizes;
    // The sizes hold for this pair of options and input, so the build below must be given the same
    // two.
    check_optix(optix.accel_compute_memory_usage(context_.optix_context(), &options, &input, 1, &sizes), "gas mem");
    DeviceArray temp;
    // Allocated before the try block: if this fails there is no scratch memory to give back yet.
    check_cuda_status(api(), api().malloc(&temp.ptr, sizes.temp_bytes), "gas temp");
    try {
        // The old GAS goes before the new one is allocated, which keeps the two from occupying
        // device memory together. The handle is zeroed with it, so a failed allocation leaves no
        // handle into freed memory.
        free_unchecked(api(), g.gas_buffer);
        g.gas_handle = 0;
        check_cuda_status(api(), api().malloc(&g.gas_buffer, sizes.output_bytes), "gas out");
        check_optix(optix.accel_build(context_.optix_context(), context_.stream_handle(), &options, &input, 1,
                                      temp.ptr, sizes.temp_bytes, g.gas_buffer, sizes.output_bytes, &g.gas_handle,
                                      nullptr, 0),
                    "gas build");
    } catch (...) {
        release_device_array(api(), temp);
        throw;
    }
    release_device_array(api(), temp);
}

// The user's instances, then the periodic images (planned first: a refused plan
// leaves the structure as it was).
void SceneManager::build_ias() {
    std::vector<OptixInstance> records = instance_records(instances, gpu_meshes);
    const std::vector<OptixInstance> images = periodic_image_records(*this);
    // The user's records stay in front, so instance id and record index agree;
    // update_instance_transform computes its device address from that. With 4 instances and 20
    // images, records 0 to 3 are the user's, ias_instance_count is 4 and ias_record_count is 24.
    records.insert(records.end(), images.begin(), images.end());
    release_device_array(api(), device_instances);
    // Cleared before the upload, so a failed one does not leave counts that describe the released
    // array.
    ias_instance_count = ias_record_count = 0;
    replace_device_array(api(), device_instances, records, "ias inst", "ias inst");
    ias_instance_count = instances.size();
    ias_record_count = records.size();
    const OptixBuildInput input = instance_build_input(device_instances.ptr, static_cast<uint32_t>(records.size()));
    const OptixAccelBuildOptions options = ias_build_options(kBuildOperationBuild);
    const OptixFunctionTable& optix = g_optixFunctionTable_118;
    OptixAccelBufferSizes sizes;
    check_optix(optix.accel_compute_memory_usage(context_.optix_context(), &options, &input, 1, &sizes), "ias mem");
    DeviceArray temp;
    check_cuda_status(api(), api().malloc(&temp.ptr, sizes.temp_bytes), "ias temp");
    try {
        release_device_array(api(), ias_buffer);
        ias_handle = 0;
        check_cuda_status(api(), api().malloc(&ias_buffer.ptr, sizes.output_bytes), "ias out");
        // The size is recorded only once the allocation has succeeded.
        ias_buffer.bytes = sizes.output_bytes;
        release_device_array(api(), ias_update_buffer);
        // This scratch buffer outlives the build: refit_ias updates the IAS with it and allocates
        // nothing itself. Its size comes from the same query as the output size, so both buffers
        // must be remade together.
        check_cuda_status(api(), api().malloc(&ias_update_buffer.ptr, sizes.temp_update_bytes), "ias update buf");
        ias_update_buffer.bytes = sizes.temp_update_bytes;
        check_optix(optix.accel_build(context_.optix_context(), context_.stream_handle(), &options, &input, 1,
                                      temp.ptr, sizes.temp_bytes, ias_buffer.ptr, ias_buffer.bytes, &ias_handle,
                                      nullptr, 0),
                    "ias build");
    } catch (...) {
        release_device_array(api(), temp);
        throw;
    }
    release_device_array(api(), temp);
}

// The device instance array and the GAS list hold exactly what the last build
// saw; a refit or reuse on more meshes or instances would read past them.
void SceneManager::require_current_geometry(const char* operation) const {
    // Compares with ias_instance_count, not with ias_record_count, because the latter also counts
    // periodic images and would differ for a tiled scene that is up to date.
    if (gpu_meshes.size() != meshes.size() || ias_instance_count != instances.size())
        throw std::runtime_error(std::string(operation) +
                                 ": meshes or instances were added since the last build. Call build() first.");
}

// Refits the IAS in place after update_instance_transform calls. Their copies were queued on the
// same stream, so the device has the new transforms in its records before the update reads them.
void SceneManager::refit_ias() {
    if (!built || device_instances.ptr == 0 || ias_update_buffer.ptr == 0)
        throw std::runtime_error("refit_ias: scene not built or update buffer not allocated. Call build() first.");
    require_current_geometry("refit_ias");
    if (scene_repeats(*this)) {  // the images follow the transforms and may change in number
        rebuild_ias();
        return;
    }
    // An update must describe as many records as the build did, so the stored count is used.
    const OptixBuildInput input =
        instance_build_input(device_instances.ptr, static_cast<uint32_t>(ias_record_count));
    const OptixAccelBuildOptions options = ias_build_options(kBuildOperationUpdate);
    // With the update operation, the output buffer also holds the structure to be updated, so
    // ias_buffer must still contain the last build.
    check_optix(g_optixFunctionTable_118.accel_build(context_.optix_context(), context_.stream_handle(), &options,
                                                     &input, 1, ias_update_buffer.ptr, ias_update_buffer.bytes,
                                                     ias_buffer.ptr, ias_buffer.bytes, &ias_handle, nullptr, 0),
                "ias refit");
    // Waits until the queued transforms and the refit are done before the lookup tables are remade
    // from the moved instances.
    api().stream_synchronize(context_.stream_handle());
    refresh_instance_lookup_tables();
    ++geometry_build_revision_;
}

// Plans the periodic images afresh and builds a new IAS over the existing GASes. The mesh copies,
// the scene bounds and the built flag are not touched.
void SceneManager::rebuild_ias() {
    build_ias();
    refresh_instance_lookup_tables();
    ++geometry_build_revision_;
}

// The tables place triangles with the instances' transforms: once the IAS takes
// moved instances, tables that exist take them too.
void SceneManager::refresh_instance_lookup_tables() {
    if (lookup_instance_count != 0) build_instance_lookup_tables();
}

// Brings changed materials, emitter and media to the device while the GASes, the IAS and the
// bounds stay, typically after clear_for_reuse and new content. The scene counts as unbuilt until
// the last table is in place, so an upload that throws leaves it unbuilt.
void SceneManager::build_reuse_gas() {
    if (gpu_meshes.empty()) throw std::runtime_error("No GPU meshes to reuse. Call build() first.");
    require_current_geometry("build_reuse_gas");
    built = false;
    upload_materials();
    upload_emitter();
    upload_optical_turbid_media();
    build_primitive_tables();
    built = true;
}

// An instance added after the last IAS build has no device record yet: only
// its host copy changes, and the next build places it.
void SceneManager::update_instance_transform(int id, const float* transform) {
    if (id < 0 || static_cast<size_t>(id) >= instances.size())
        throw std::runtime_error("update_instance_transform: id " + std::to_string(id) + " out of range [0, " +
                                 std::to_string(instances.size()) + ")");
    if (transform == nullptr) throw std::invalid_argument("instance transform must not be null");
    // Checked before the host copy changes, so a refused transform leaves the instance where it
    // was.
    backend::require_placement(backend::vertex_bounds(meshes[instances[id].mesh_id].vertices), transform, "xform");
    std::copy(transform, transform + 12, instances[id].transform);
    // The per-primitive tables depend on the placement, so they are marked for remaking.
    primitive_soa_dirty = 1;
    // An OptixInstance begins with its 12 transform floats, so writing 48 bytes at its start
    // leaves the rest of the record, such as the GAS handle, unchanged. With 80-byte records, id 3
    // starts at byte 240. The IAS itself follows only at the next refit or build.
    if (device_instances.ptr != 0 && static_cast<size_t>(id) < ias_instance_count)
        check_cuda_status(api(),
                          api().copy_to_device_async(device_instances.ptr + static_cast<size_t>(id) * sizeof(OptixInstance),
                                                     instances[id].transform, 12 * sizeof(float),
                                                     context_.stream_handle()),
                          "update inst xform");
}

void SceneManager::upload_materials() {
    if (materials.empty()) return;
    replace_device_array(api(), d_materials, materials, "mat", "mat");
}

// Uploads one record even if set_emitter was never called; from then on get_scene_data reports one
// emitter.
void SceneManager::upload_emitter() {
    replace_device_array(api(), d_emitter, &emitter, sizeof(EmitterData), "emit", "emit");
}

// Drops the content that may differ in the next run but keeps meshes, instances, GASes and IAS.
// New content must then be set and build_reuse_gas or build called, since the scene is marked
// unbuilt.
void SceneManager::clear_for_reuse() {
    materials.clear();
    sky_offset = directional_sky_offset = hw_sky_offset = -1;
    hw_sun_direction = float3{0.0f, 0.0f, 1.0f};
    emitter = EmitterData{};
    release_device_array_checked(api(), d_materials, "free reused materials");
    release_device_array_checked(api(), d_emitter, "free reused emitter");
    release_device_array_checked(api(), d_spectral_params, "free reused spectra");
    spectral_param_count = 0;
    spectral_params.clear();
    release_device_array_checked(api(), d_band_wavelengths, "free reused thermal wavelengths");
    sif_only_mode = 0;
    thermal_mode_ = 0;
    primitive_mode_ = 0;
    band_wavelengths_.clear();
    num_bands = 0;
    clear_optical_turbid_media();
    built = false;
}

// Releases the device memory and can be called again, as the destructor does after an explicit
// call. Meshes, instances and materials stay on the host; the spectral table and the optical media
// lose their host copies too and must be set again before a new build.
void SceneManager::free_gpu() {
    release_device_array(api(), joint_values_buffer);
    for (GPUMesh& m : gpu_meshes) release_gpu_mesh(m);
    gpu_meshes.clear();
    release_device_array(api(), ias_buffer);
    release_device_array(api(), ias_update_buffer);
    release_device_array(api(), device_instances);
    ias_instance_count = ias_record_count = 0;
    ias_handle = 0;
    release_device_array(api(), d_materials);
    release_device_array(api(), d_spectral_params);
    spectral_param_count = 0;
    spectral_params.clear();
    release_device_array(api(), d_emitter);
    release_device_array(api(), d_band_wavelengths);
    // Every address of the three Turbid buffer tables; the counters stay.
    uint64_t uncounted = 0;
    for (auto& [id, b] : turbid_domain_buffers) release_turbid_domain_buffers(api(), b, uncounted);
    turbid_domain_buffers.clear();
    for (auto& [id, b] : turbid_state_buffers) release_turbid_state_buffers(api(), b, uncounted);
    turbid_state_buffers.clear();
    for (auto& [id, b] : turbid_field_buffers) release_turbid_field_buffers(api(), b, uncounted);
    turbid_field_buffers.clear();
    merged_observation.release(api());
    clear_optical_turbid_media();
    clear_primitive_buffers();
    clear_primitive_temperatures();
    clear_primitive_emissivities();
    clear_instance_turbid_thermal_state();
    clear_primitive_sif_spectra();
    clear_instance_sif_spectra();
    clear_instance_sif_source_fields();
    clear_instance_lookup_tables();
    built = false;
}

}  // namespace qaro
