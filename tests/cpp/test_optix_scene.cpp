// OptiX scene content and builds on the stand-in platform: checks and messages,
// sky and mode selection, the build plans handed to the driver, bounds, the cheap
// rebuild paths and the failure and rollback paths.
#include <cmath>

#include "optix_scene_fixture.hpp"

namespace qaro::optix {
namespace {

// The first case also has indices that point at no vertex, yet the missing vertices are reported,
// which fixes the order of the checks. The index cases cover both ends: 3 with three vertices, and
// -1, which must not slip through as a large unsigned value.
TEST_F(OptixSceneTest, MeshChecksInOrderLeaveTheSceneUnchanged) {
    const struct {
        MeshData mesh;
        const char* message;
    } cases[] = {
        {{{}, {}, {{0, 1, 2}}}, "mesh must contain at least one vertex"},
        {{{{0, 0, 0}}, {}, {}}, "mesh must contain at least one triangle"},
        {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0, 1}, {0, 0, 1}}, {{0, 1, 2}}},
         "mesh normals must be empty or have one entry per vertex"},
        {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}, {0, 1, 3}}},
         "mesh triangle 1 references a vertex outside the vertex buffer"},
        {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, -1, 2}}},
         "mesh triangle 0 references a vertex outside the vertex buffer"},
    };
    // The mesh is submitted twice, once for the exception type and once for the text, so a partial
    // add would show up in the mesh list below.
    for (const auto& c : cases) {
        EXPECT_THROW(add(c.mesh), std::invalid_argument);
        EXPECT_EQ(error_of([&] { add(c.mesh); }), c.message);
    }
    EXPECT_TRUE(scene->meshes.empty());
    // The ids start at 0 after the refused meshes: a failed add uses up no id.
    EXPECT_EQ(add(unit_triangle()), 0u);
    EXPECT_EQ(add(unit_cube()), 1u);
}

// Covers the ids, the transform layout and the triangle totals of instances. Mesh ids are checked
// against the meshes added so far, hence the range [0, 2).
TEST_F(OptixSceneTest, InstanceRows) {
    add(unit_triangle());
    add(unit_cube());
    EXPECT_THROW(scene->add_instance(-1, 0, 0, 0, 1), std::out_of_range);
    EXPECT_EQ(error_of([&] { scene->add_instance(-1, 0, 0, 0, 1); }), "instance mesh id -1 is outside [0, 2)");
    EXPECT_EQ(error_of([&] { scene->add_instance(0, nullptr); }), "instance transform must not be null");
    EXPECT_EQ(scene->add_instances_xform(7, nullptr, 0), 0u);  // nothing added, nothing checked
    EXPECT_EQ(error_of([&] { scene->add_instances_xform(0, nullptr, 2); }), "instance transforms must not be null");
    // The arguments are mesh, offset and uniform scale. Id 0 also shows that the refused calls
    // above stored nothing.
    EXPECT_EQ(scene->add_instance(0, 1, 2, 3, 2), 0u);
    // Three rows of four: the scale 2 lies on the diagonal and the offset 1, 2, 3 in the last
    // column, not multiplied by the scale.
    const float expected[12] = {2, 0, 0, 1, 0, 2, 0, 2, 0, 0, 2, 3};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(scene->instances[0].transform[k], expected[k]);
    const float batch[24] = {1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 6, 0, 1, 0, 0, 0, 0, 1, 0};
    // A batch returns the id of its first instance, so the two matrices become instances 1 and 2.
    EXPECT_EQ(scene->add_instances_xform(1, batch, 2), 1u);
    EXPECT_EQ(scene->instances[2].transform[3], 6.0f);
    // Triangles are counted per instance, not per mesh: the cube is placed twice, giving 1 + 12 +
    // 12 = 25.
    EXPECT_EQ(scene->instance_triangle_counts(), (std::vector<uint32_t>{1, 12, 12}));
    EXPECT_EQ(scene->total_triangles(), 25u);
    EXPECT_EQ(scene->n_primitives(), 25u);
    EXPECT_FALSE(scene->is_built());
}

TEST_F(OptixSceneTest, BandLimit) {
    scene->set_num_bands(128);
    EXPECT_EQ(scene->num_bands, 128);
    // The check comes before the assignment, so the refused value leaves 128 in place.
    EXPECT_EQ(error_of([&] { scene->set_num_bands(129); }),
              "num_bands=129 exceeds GPU limit of 128. Use spectral batching to simulate more bands.");
    EXPECT_EQ(scene->num_bands, 128);
    scene->set_num_bands(-3);  // no lower bound
    EXPECT_EQ(scene->num_bands, -3);
}

// The sky kinds do not all exclude each other; an offset of -1 means not selected. A parametric
// sky leaves the directional one set, a plain sky clears the directional but not the parametric
// one, and a directional sky clears the parametric but not the plain one.
TEST_F(OptixSceneTest, SkySelectionCycle) {
    const float3 d{0, 0, 2};
    // {operation, then expected (sky, directional, parametric)}
    scene->set_directional_sky(2);
    scene->set_hw_sky(5, d);
    EXPECT_EQ(scene->directional_sky_offset, 2);
    EXPECT_EQ(scene->sky_offset, -1);
    EXPECT_EQ(scene->hw_sky_offset, 5);
    EXPECT_EQ(scene->hw_sun_direction.z, 1.0f);  // its unit vector
    scene->set_sky(0);
    EXPECT_EQ(scene->sky_offset, 0);
    EXPECT_EQ(scene->directional_sky_offset, -1);
    EXPECT_EQ(scene->hw_sky_offset, 5);
    scene->set_directional_sky(9);
    EXPECT_EQ(scene->hw_sky_offset, -1);
    EXPECT_EQ(scene->sky_offset, 0);
}

// Thermal and SIF-only are separate switches, and SIF-only wins while both are on: the mode is 2
// with SIF-only, else 1 with thermal, else 0. Thermal turned on under SIF-only stays hidden until
// SIF-only ends, as the last two steps show.
TEST_F(OptixSceneTest, PrimitiveModes) {
    const struct {
        int op;  // 0 thermal on, 1 thermal off, 2 SIF-only on, 3 SIF-only off
        uint8_t mode;
    } steps[] = {{0, 1}, {2, 2}, {1, 2}, {3, 0}, {0, 1}, {3, 1}, {1, 0}, {2, 2}, {0, 2}, {3, 1}};
    for (const auto& s : steps) {
        if (s.op < 2)
            scene->set_thermal_mode(s.op == 0, {10000.0f});
        else
            scene->set_sif_only_mode(s.op == 2);
        EXPECT_EQ(scene->primitive_mode(), s.mode) << s.op;
    }
    // The last thermal call in the steps was an "on", so its wavelength is the one held by the
    // device.
    EXPECT_EQ(device_values<float>(scene->d_band_wavelengths.ptr, 1)[0], 10000.0f);
    // An empty list releases the device table and leaves a null pointer, not an allocation of size
    // zero.
    scene->set_thermal_mode(false, {});
    EXPECT_EQ(scene->d_band_wavelengths.ptr, 0u);
}

// Updates overwrite part of the uploaded table in place and cannot extend it; offset plus count
// must stay within the uploaded size.
TEST_F(OptixSceneTest, SpectralTableUpdatesStayInside) {
    EXPECT_EQ(error_of([&] { scene->update_spectral_params(0, {1.0f}); }), "Spectral params not uploaded yet");
    scene->upload_spectral_params({1, 2, 3, 4});
    scene->update_spectral_params(2, {7, 8});
    EXPECT_EQ(device_values<float>(scene->d_spectral_params.ptr, 4), (std::vector<float>{1, 2, 7, 8}));
    // With four values, offset 3 and two values would end at 5. Offset 5 is refused even with
    // nothing to write, because the start itself lies past the end.
    const struct {
        int offset;
        std::vector<float> values;
    } outside[] = {{-1, {1}}, {3, {1, 2}}, {5, {}}, {4, {1}}};
    for (const auto& c : outside) {
        EXPECT_THROW(scene->update_spectral_params(c.offset, c.values), std::out_of_range);
        EXPECT_EQ(error_of([&] { scene->update_spectral_params(c.offset, c.values); }),
                  "OptiX spectral update is outside the buffer");
    }
    // Offset 4 is exactly the end, so an empty update there is accepted and changes nothing.
    scene->update_spectral_params(4, {});
    EXPECT_EQ(device_values<float>(scene->d_spectral_params.ptr, 4), (std::vector<float>{1, 2, 7, 8}));
}

// A failed re-upload keeps the previous table and its count, never a released table.
TEST_F(OptixSceneTest, FailedSpectralUploadKeepsTheOldTable) {
    scene->upload_spectral_params({1, 2, 3});
    const DevicePtr old = scene->d_spectral_params.ptr;
    // The fake driver counts its calls from zero, so setting the failing call to the current count
    // makes the very next allocation fail.
    fake::state().fail_malloc_call = fake::state().malloc_calls;
    EXPECT_EQ(error_of([&] { scene->upload_spectral_params({9, 9, 9, 9, 9}); }),
              "CUDA: spectral alloc - fake CUDA error 2");
    // This time the allocation succeeds and the copy fails, so a new table already exists and has
    // to be released on the way out.
    fake::state().fail_copy_call = fake::state().copy_calls;
    EXPECT_EQ(error_of([&] { scene->upload_spectral_params({9, 9, 9, 9, 9}); }),
              "CUDA: spectral upload - fake CUDA error 700");
    // The address is compared as well as the contents: anything that already holds the old pointer
    // must remain valid.
    EXPECT_EQ(scene->d_spectral_params.ptr, old);
    EXPECT_EQ(scene->spectral_param_count, 3u);
    EXPECT_EQ(device_values<float>(old, 3), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(fake::state().live.size(), 1u);  // the failed new table was released
    // Offset 2 is in range only for the kept count of 3, so table and count still belong together.
    scene->update_spectral_params(2, {5});
    EXPECT_EQ(device_values<float>(old, 3), (std::vector<float>{1, 2, 5}));
}

// Before a build the emitter lives on the host only and num_emitters() reports 0, so a launch is
// not told of an emitter the device does not have.
TEST_F(OptixSceneTest, EmitterReachesTheDeviceOnlyOnceUploaded) {
    scene->set_emitter(EmitterType::sun, {0, 0, 1}, 4);
    scene->update_emitter_direction({0, 1, 0});
    EXPECT_EQ(scene->num_emitters(), 0);
    EXPECT_EQ(scene->emitter.direction.y, 1.0f);
    add(unit_triangle());
    scene->build();
    EXPECT_EQ(scene->num_emitters(), 1);
    // Once uploaded, a direction change is written through to the device without another build,
    // and the other fields, such as the spectral offset, must survive it.
    scene->update_emitter_direction({1, 0, 0});
    const EmitterData on_device = device_values<EmitterData>(scene->d_emitter.ptr, 1)[0];
    EXPECT_EQ(on_device.direction.x, 1.0f);
    EXPECT_EQ(on_device.spectral_offset, 4);
    scene->clear_for_reuse();
    EXPECT_EQ(scene->num_emitters(), 0);
}

TEST_F(OptixSceneTest, EmptySceneDoesNotBuild) {
    EXPECT_EQ(error_of([&] { scene->build(); }), "Scene is empty, nothing to build");
    EXPECT_FALSE(scene->is_built());
}

// Inspects what the fake driver recorded: first one geometry build per mesh in the order they were
// added, then the instance build, which needs the handles of the former.
TEST_F(OptixSceneTest, BuildPlansHandedToTheDriver) {
    add(unit_triangle(), 3);
    add(unit_cube(), 5);
    scene->build();
    const std::vector<fake::AccelBuildCall>& b = fake::state().builds;
    ASSERT_EQ(b.size(), 3u);  // two GAS, one IAS
    for (int m = 0; m < 2; ++m) {
        EXPECT_EQ(b[m].input_type, 0x2141u);
        EXPECT_EQ(b[m].vertex_format, 0x2121u);
        // Vertices are three packed 4-byte floats and triangles three packed 4-byte indices, hence
        // 12 bytes for both strides.
        EXPECT_EQ(b[m].vertex_stride, 12u);
        EXPECT_EQ(b[m].index_format, 0x2103u);
        EXPECT_EQ(b[m].index_stride, 12u);
        EXPECT_EQ(b[m].num_sbt_records, 1u);
        EXPECT_EQ(b[m].geometry_flag, 0u);
        EXPECT_EQ(b[m].options.build_flags, 4u);
        EXPECT_EQ(b[m].options.operation, 0x2161u);
        EXPECT_EQ(b[m].vertex_buffer, scene->gpu_meshes[m].vertices);
        // The fake driver returns the output address plus one as the handle, so this ties the
        // stored handle to the output buffer of the same mesh.
        EXPECT_EQ(scene->gpu_meshes[m].gas_handle, b[m].output + 1);
    }
    EXPECT_EQ(b[1].num_triangles, 12u);
    EXPECT_EQ(b[1].num_vertices, 8u);
    const fake::AccelBuildCall& ias = b[2];
    EXPECT_EQ(ias.input_type, 0x2143u);
    EXPECT_EQ(ias.options.build_flags, 5u);
    ASSERT_EQ(ias.num_instances, 2u);  // one identity instance per mesh
    for (uint32_t i = 0; i < 2; ++i) {
        const OptixInstance& r = ias.instance_records[i];
        EXPECT_EQ(r.instance_id, i);
        // The offsets are spaced two hit records apart, so instance 1 starts at record 2. The
        // shader table has to use the same spacing or rays would run with another instance's
        // record.
        EXPECT_EQ(r.sbt_offset, 2 * i);
        EXPECT_EQ(r.visibility_mask, 255u);
        EXPECT_EQ(r.flags, 0u);
        // Ties the instance to its own mesh; swapped handles would still build, but show the wrong
        // geometry.
        EXPECT_EQ(r.traversable_handle, scene->gpu_meshes[i].gas_handle);
        EXPECT_EQ(r.transform[0], 1.0f);
        EXPECT_EQ(r.transform[3], 0.0f);
    }
    EXPECT_EQ(scene->ias_handle, ias.output + 1);
    EXPECT_TRUE(scene->is_built());
    // The revision counts structure changes and starts at 1 with the first build.
    EXPECT_EQ(scene->geometry_build_revision(), 1u);
    EXPECT_EQ(scene->num_instances(), 2);
    // The hit data follows the order of the instances, and the material id is the one given when
    // the mesh was added.
    const std::vector<HitGroupData> hit = scene->get_hitgroup_data();
    ASSERT_EQ(hit.size(), 2u);
    EXPECT_EQ(hit[1].material_id, 5u);
    EXPECT_EQ(hit[1].indices, scene->gpu_meshes[1].indices);
    EXPECT_EQ(hit[0].normals, 0u);
    // the temporary buffers are released right after each build
    for (const fake::AccelBuildCall& c : b) EXPECT_EQ(fake::state().live.count(c.temp), 0u);
}

// The bounds come from transformed vertices, scaled first and then offset. The first instance
// spans z from 1 to 2 x 3 + 1 = 7 and x from 0 to 3; the second spans x from -4 to -3 and z from 0
// to 2. The minimum height of 0 thus comes from the second instance.
TEST_F(OptixSceneTest, BoundsWithScaleAndOffset) {
    MeshData column{{{0, 0, 0}, {1, 0, 0}, {0, 1, 2}}, {}, {{0, 1, 2}}};
    add(column);
    scene->add_instance(0, 0, 0, 1, 3);
    scene->add_instance(0, -4, 0, 0, 1);
    EXPECT_EQ(scene->min_height(), 0.0f);  // bounds wait for the build
    scene->build();
    EXPECT_EQ(scene->min_height(), 0.0f);
    EXPECT_EQ(scene->max_height(), 7.0f);
    EXPECT_EQ(scene->x_min, -4.0f);
    EXPECT_EQ(scene->x_max, 3.0f);
    EXPECT_EQ(scene->y_max, 3.0f);
}

// A refit needs the update buffer that build() allocates, and it applies transforms written to the
// device beforehand. The order is build, update the transforms, refit.
TEST_F(OptixSceneTest, RefitNeedsACurrentBuild) {
    const char* not_built = "refit_ias: scene not built or update buffer not allocated. Call build() first.";
    EXPECT_EQ(error_of([&] { scene->refit_ias(); }), not_built);
    add(unit_triangle());
    scene->add_instance(0, 0, 0, 0, 1);
    scene->build();
    const float moved[12] = {1, 0, 0, 9, 0, 1, 0, 0, 0, 0, 1, 0};
    // Only the instance record changes here; the acceleration structure still has the old position
    // until the refit.
    scene->update_instance_transform(0, moved);
    EXPECT_EQ(device_values<OptixInstance>(scene->device_instances.ptr, 1)[0].transform[3], 9.0f);
    scene->refit_ias();
    EXPECT_EQ(scene->geometry_build_revision(), 2u);
    // A refit sends operation 0x2162, where a full build sends 0x2161.
    EXPECT_EQ(fake::state().builds.back().options.operation, 0x2162u);
    // The refit works in the buffer kept from the build and allocates no temporary memory of its
    // own.
    EXPECT_EQ(fake::state().builds.back().temp, scene->ias_update_buffer.ptr);
    EXPECT_EQ(fake::state().stream_syncs, 1);
    scene->rebuild_ias();
    EXPECT_EQ(scene->geometry_build_revision(), 3u);
    scene->add_instance(0, 0, 0, 0, 1);
    EXPECT_EQ(error_of([&] { scene->refit_ias(); }), not_built);  // adding unbuilds the scene
}

// After an instance was added a refit or reuse would pass more instances than the
// device array holds: both are refused until the next build.
TEST_F(OptixSceneTest, RefitAndReuseRefuseStaleStructures) {
    add(unit_triangle());
    scene->build();
    scene->add_instance(0, 1, 0, 0, 1);
    scene->built = true;  // as a caller holding an old flag would see it
    EXPECT_EQ(error_of([&] { scene->refit_ias(); }),
              "refit_ias: meshes or instances were added since the last build. Call build() first.");
    EXPECT_EQ(error_of([&] { scene->build_reuse_gas(); }),
              "build_reuse_gas: meshes or instances were added since the last build. Call build() first.");
    // Adding a mesh on top must be refused too: it has no geometry structure on the device yet.
    add(unit_cube());
    EXPECT_EQ(error_of([&] { scene->build_reuse_gas(); }),
              "build_reuse_gas: meshes or instances were added since the last build. Call build() first.");
    // The two calls are the geometry and instance builds of the first build().
    EXPECT_EQ(fake::state().builds.size(), 2u);  // nothing was sent to the driver
    scene->build();
    scene->refit_ias();
    // The cube gets no instance of its own because the instance list is no longer empty; the two
    // instances both place the triangle.
    EXPECT_EQ(fake::state().builds.back().num_instances, 2u);
}

// Valid ids follow the host list, but the device record is written only for instances that were
// part of the last build.
TEST_F(OptixSceneTest, TransformUpdates) {
    add(unit_triangle());
    for (int i = 0; i < 5; ++i) scene->add_instance(0, float(i), 0, 0, 1);
    const float t[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 4};
    EXPECT_EQ(error_of([&] { scene->update_instance_transform(5, t); }),
              "update_instance_transform: id 5 out of range [0, 5)");
    EXPECT_EQ(error_of([&] { scene->update_instance_transform(-1, t); }),
              "update_instance_transform: id -1 out of range [0, 5)");
    scene->build();
    scene->add_instance(0, 0, 0, 0, 1);
    const int copies = fake::state().copy_calls;
    scene->update_instance_transform(5, t);  // no device record yet: host copy only
    EXPECT_EQ(fake::state().copy_calls, copies);
    EXPECT_EQ(scene->instances[5].transform[11], 4.0f);
    // Id 4 has a record from the last build, so it is still written although the added instance
    // has unbuilt the scene.
    scene->update_instance_transform(4, t);
    EXPECT_EQ(device_values<OptixInstance>(scene->device_instances.ptr, 5)[4].transform[11], 4.0f);
    // Moving instances leaves the revision alone, since the acceleration structure itself changes
    // only with a refit or rebuild.
    EXPECT_EQ(scene->geometry_build_revision(), 1u);
}

// Reuse swaps materials and spectra while keeping the costly geometry: clear_for_reuse(), then the
// new content, then build_reuse_gas().
TEST_F(OptixSceneTest, ReuseBuildKeepsTheGeometry) {
    EXPECT_EQ(error_of([&] { scene->build_reuse_gas(); }), "No GPU meshes to reuse. Call build() first.");
    add(unit_triangle());
    scene->add_material(MaterialType::diffuse, 0);
    scene->upload_spectral_params({0.5f});
    scene->set_hw_sky(3, {0, 0, 1});
    scene->set_thermal_mode(true, {9000.0f});
    scene->build();
    const size_t gas_builds = fake::state().builds.size();
    // Drops materials, spectral table, parametric sky, thermal mode and wavelengths, but keeps the
    // meshes on the device.
    scene->clear_for_reuse();
    EXPECT_FALSE(scene->is_built());
    EXPECT_TRUE(scene->materials.empty());
    EXPECT_EQ(scene->d_spectral_params.ptr, 0u);
    EXPECT_EQ(scene->hw_sky_offset, -1);
    EXPECT_EQ(scene->primitive_mode(), 0);
    EXPECT_TRUE(scene->band_wavelengths().empty());
    EXPECT_TRUE(scene->has_gpu_meshes());
    scene->add_material(MaterialType::leaf, 2);
    scene->build_reuse_gas();
    EXPECT_TRUE(scene->is_built());
    // The revision stays at 1 because the geometry is the same, so whatever is keyed to it stays
    // valid.
    EXPECT_EQ(scene->geometry_build_revision(), 1u);
    EXPECT_EQ(fake::state().builds.size(), gas_builds);
    // The new material has to be uploaded by the reuse build; otherwise the device would keep the
    // diffuse one.
    EXPECT_EQ(device_values<MaterialData>(scene->d_materials.ptr, 1)[0].type, MaterialType::leaf);
}

// A second build must release what it replaces. Comparing the count as well as the bytes catches a
// small leaked buffer that a smaller allocation elsewhere might hide. The per-primitive arrays are
// switched on so that they are covered too.
TEST_F(OptixSceneTest, RebuildsReplaceBuffersWithoutGrowth) {
    add(unit_cube());
    scene->add_material(MaterialType::diffuse, 0);
    scene->set_populate_primitive_soa(true);
    scene->build();
    const size_t bytes = fake::state().live_bytes(), count = fake::state().live.size();
    scene->build();
    EXPECT_EQ(scene->geometry_build_revision(), 2u);
    EXPECT_EQ(fake::state().live_bytes(), bytes);
    EXPECT_EQ(fake::state().live.size(), count);
}

// A build that fails half-way has released buffers the previous structures used:
// the scene is unbuilt until a build succeeds.
TEST_F(OptixSceneTest, FailedBuildLeavesTheSceneUnbuilt) {
    add(unit_triangle());
    add(unit_cube());
    scene->build();
    // Lets four more allocations succeed and fails the fifth.
    fake::state().fail_malloc_call = fake::state().malloc_calls + 4;  // inside the second mesh
    EXPECT_NE(error_of([&] { scene->build(); }), "");
    EXPECT_FALSE(scene->is_built());
    // A failed build does not count as a revision, which is why the later success reaches just 2.
    EXPECT_EQ(scene->geometry_build_revision(), 1u);
    // Fails the next driver build instead of an allocation; the driver's code must appear in the
    // message.
    fake::state().fail_accel_build_call = fake::state().accel_build_calls;
    fake::state().accel_build_code = 7250;
    EXPECT_EQ(error_of([&] { scene->build(); }), "OptiX: gas build (7250)");
    scene->build();
    EXPECT_TRUE(scene->is_built());
    EXPECT_EQ(scene->geometry_build_revision(), 2u);
}

// Fills as many kinds of device buffer as possible before releasing, so that one left out of
// free_gpu() would remain in the live list.
TEST_F(OptixSceneTest, FreeGpuReleasesEverything) {
    add(unit_cube());
    scene->add_instance(0, 0, 0, 0, 1);
    scene->add_material(MaterialType::diffuse, 0);
    scene->upload_spectral_params({1, 2});
    scene->set_thermal_mode(true, {8000.0f});
    scene->set_optical_turbid_media({0.5f}, {0}, {1}, {0.1f}, {0});
    scene->set_populate_primitive_soa(true);
    scene->build();
    // One temperature per triangle: the single cube instance has 12.
    scene->set_primitive_temperatures(std::vector<float>(12, 300.0f));
    scene->set_instance_turbid_thermal_state({1}, {2}, {0.5f}, {0.9f});
    // Makes sure that there was plenty to release, otherwise the empty list below would prove
    // little.
    EXPECT_GT(fake::state().live.size(), 20u);
    scene->free_gpu();
    EXPECT_TRUE(fake::state().live.empty());
    EXPECT_FALSE(scene->is_built());
    // Host copies go as well, so a later build does not bring the old media or temperatures back.
    EXPECT_EQ(scene->num_optical_turbid_media(), 0u);
    EXPECT_TRUE(scene->primitive_temperatures.empty());
}

TEST_F(OptixSceneTest, OpticalMediaReachTheDeviceAtTheBuild) {
    scene->add_material(MaterialType::leaf, 0);
    // The last list assigns a medium to the materials; with one material, an empty list is
    // refused.
    EXPECT_THROW(scene->set_optical_turbid_media({0.5f}, {0}, {1}, {0.1f}, {}), std::invalid_argument);
    // The first four lists are parallel, one entry per medium. The single material is assigned
    // medium 1, which is the one with orientation -1.
    scene->set_optical_turbid_media({0.5f, 1.0f}, {0, 1}, {1, -1}, {0.1f, 0.2f}, {1});
    EXPECT_EQ(scene->num_optical_turbid_media(), 2u);
    // Nothing is uploaded yet: the media wait on the host until build(), when the material
    // assignment goes up with them.
    EXPECT_EQ(scene->d_optical_media.ptr, 0u);
    add(unit_triangle());
    scene->build();
    const std::vector<OpticalTurbidMediumData> media =
        device_values<OpticalTurbidMediumData>(scene->d_optical_media.ptr, 2);
    EXPECT_EQ(media[1].leaf_area_density, 1.0f);
    EXPECT_EQ(media[1].orientation, -1);
    EXPECT_EQ(device_values<int32_t>(scene->d_material_medium_ids.ptr, 1)[0], 1);
    // Unlike setting, clearing acts on the device at once, and it drops the assignment together
    // with the media so that no material points at a released medium.
    scene->clear_optical_turbid_media();
    EXPECT_EQ(scene->d_optical_media.ptr, 0u);
    EXPECT_TRUE(scene->material_medium_ids().empty());
}

}  // namespace
}  // namespace qaro::optix
