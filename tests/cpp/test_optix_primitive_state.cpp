// OptiX per-primitive and per-instance state: the tables a build derives, the
// state callers push, and what happens to that state when a build changes the
// primitive or instance count.
#include <cmath>

#include "optix/primitive_tables.hpp"
#include "optix_scene_fixture.hpp"

namespace qaro::optix {
namespace {

// Both instances share one 12-triangle cube, so the running offsets are 0, 12 and 24: triangle t
// of instance i is primitive offsets[i] + t, and the last entry is the total that n_primitives()
// reports.
TEST_F(OptixSceneTest, PrefixTableAreasAndNormals) {
    add(unit_cube(), 4);
    scene->add_instance(0, 0, 0, 0, 1);
    scene->add_instance(0, 5, 0, 0, 2);
    scene->set_populate_primitive_soa(true);
    scene->build();
    EXPECT_EQ(scene->instance_prim_offsets, (std::vector<uint32_t>{0, 12, 24}));
    EXPECT_EQ(scene->n_primitives(), 24u);
    // ASSERT stops the test on a short table, because the loops below index up to primitive 23.
    ASSERT_EQ(scene->primitive_areas.size(), 24u);
    ASSERT_EQ(scene->primitive_normals.size(), 24u);
    double first = 0, second = 0;
    for (int p = 0; p < 12; ++p) first += scene->primitive_areas[p];
    for (int p = 12; p < 24; ++p) second += scene->primitive_areas[p];
    EXPECT_NEAR(first, 6.0, 1e-6);   // the unit cube's surface
    EXPECT_NEAR(second, 24.0, 1e-5);  // scaled by 2: four times the area
    // The second instance is scaled by 2, so unit length across both halves shows that the normals
    // are renormalised and do not carry the instance scale.
    for (const float3& n : scene->primitive_normals) EXPECT_NEAR(length(n), 1.0f, 1e-6f);
    EXPECT_EQ(scene->primitive_normals[0].z, -1.0f);  // the cube's bottom faces down
    // The device table has one entry more than there are instances, hence 3 values for 2
    // instances.
    EXPECT_EQ(device_values<uint32_t>(scene->d_instance_prim_offsets.ptr, 3), scene->instance_prim_offsets);
    const std::vector<int32_t> mats = scene->materialize_primitive_mat_ids();
    EXPECT_EQ(mats, std::vector<int32_t>(24, 4));
    EXPECT_EQ(scene->lookup_instance_count, 2u);
    EXPECT_EQ(scene->max_mesh_triangles, 12u);
    EXPECT_EQ(device_values<uint64_t>(scene->d_mesh_vertex_ptrs.ptr, 1)[0], scene->gpu_meshes[0].vertices);
    // Each instance takes 12 floats, a 3x4 matrix stored row by row. Element 12 + 3 is therefore
    // the fourth column of the second instance's first row, its x translation of 5.
    EXPECT_EQ(device_values<float>(scene->d_instance_transforms.ptr, 24)[12 + 3], 5.0f);
}

// Calls the table functions directly on hand-made geometry, without a scene or a device, so the
// exact expected values can be worked out from the vertices.
TEST(OptixPrimitiveTables, DegenerateTriangleAndMeshlessInstances) {
    std::vector<backend::MeshGeometry> meshes(2);
    meshes[0].vertices = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}};
    // The first triangle uses three points on the x axis and has area 0. The second has legs of
    // length 1 and area 0.5. The triangle of the other mesh has legs of length 2, so area 2, and
    // its edge cross product (4, 0, 0) gives the normal +x.
    meshes[0].triangles = {{0, 1, 2}, {0, 1, 3}};
    meshes[0].material_id = 7;
    meshes[1].vertices = {{0, 0, 0}, {0, 2, 0}, {0, 0, 2}};
    meshes[1].triangles = {{0, 1, 2}};
    std::vector<backend::SceneInstance> instances(2);
    instances[0].mesh_id = 0;
    instances[1].mesh_id = 1;
    const std::vector<uint32_t> offsets = instance_prim_offsets(meshes, instances);
    EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 2, 3}));
    std::vector<float> areas;
    std::vector<float3> normals;
    compute_primitive_areas_normals(meshes, instances, offsets, areas, normals);
    EXPECT_EQ(areas, (std::vector<float>{0.0f, 0.5f, 2.0f}));
    EXPECT_EQ(normals[0].z, 1.0f);  // collinear vertices: the default normal
    EXPECT_EQ(normals[2].x, 1.0f);
    // The first mesh contributes material 7 twice, once per triangle. The second mesh leaves
    // material_id unset and its triangle reports 0.
    EXPECT_EQ(primitive_material_ids(meshes, instances, offsets), (std::vector<int32_t>{7, 7, 0}));
    // Without a prefix table there is no primitive numbering, so the result is empty instead of an
    // error.
    EXPECT_TRUE(primitive_material_ids(meshes, instances, {}).empty());
}

TEST_F(OptixSceneTest, TablesNeedOneOfTheThreeFlags) {
    // There is no add_instance call here, yet the thermal build below counts one instance: a build
    // gives a lone mesh an instance of its own.
    add(unit_triangle());
    scene->build();
    EXPECT_TRUE(scene->instance_prim_offsets.empty());
    EXPECT_TRUE(scene->materialize_primitive_mat_ids().empty());
    EXPECT_EQ(scene->d_instance_mesh_ids.ptr, 0u);
    // Changing the mode does not fill the tables by itself; the next build reads the flag and
    // derives them.
    scene->set_thermal_mode(true, {});
    scene->build();
    EXPECT_EQ(scene->instance_prim_offsets.size(), 2u);
    EXPECT_TRUE(scene->primitive_areas.empty());  // areas only with the per-primitive tables flag
    EXPECT_EQ(scene->lookup_instance_count, 1u);
    // Turning the mode off and building again must release the device copies too, so pointers and
    // the instance count return to 0 along with the host table.
    scene->set_thermal_mode(false, {});
    scene->build();
    EXPECT_TRUE(scene->instance_prim_offsets.empty());
    EXPECT_EQ(scene->d_instance_prim_offsets.ptr, 0u);
    EXPECT_EQ(scene->lookup_instance_count, 0u);
    scene->ensure_instance_lookup_tables();  // a run that reads them builds them from the build's geometry
    EXPECT_EQ(scene->instance_prim_offsets, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(scene->lookup_instance_count, 1u);
    // The lookup table stores raw device addresses of the meshes, so it has to match the vertex
    // buffers of the latest build. That is why a later build may not leave an old table in place.
    EXPECT_EQ(device_values<uint64_t>(scene->d_mesh_vertex_ptrs.ptr, 1)[0], scene->gpu_meshes[0].vertices);
    scene->build();  // new mesh copies: the plain build drops the tables again
    EXPECT_EQ(scene->lookup_instance_count, 0u);
    EXPECT_EQ(scene->d_instance_mesh_ids.ptr, 0u);
}

TEST_F(OptixSceneTest, TemperatureChecks) {
    const char* no_prefix =
        "set_primitive_temperatures: per-instance prefix sum not populated. Build the scene in thermal/SIF mode, or "
        "call set_populate_primitive_soa(true) before build().";
    // With no instances there is no prefix sum, and even an empty array is refused. The emissivity
    // setter differs: on an empty scene it accepts an empty array.
    EXPECT_EQ(error_of([&] { scene->set_primitive_temperatures({}); }), no_prefix);
    add(unit_cube());
    EXPECT_EQ(error_of([&] { scene->set_primitive_temperatures({}); }), no_prefix);  // no instance yet
    scene->add_instance(0, 0, 0, 0, 1);
    // One instance is enough to get past the prefix check without a build. The length is then
    // compared with the 12 triangles summed from the instanced mesh.
    EXPECT_EQ(error_of([&] { scene->set_primitive_temperatures({300.0f}); }),
              "set_primitive_temperatures: array length 1 does not match n_primitives() = 12");
    scene->set_primitive_temperatures(std::vector<float>(12, 290.0f));  // never built: the summed count
    EXPECT_EQ(device_values<float>(scene->d_primitive_temperatures.ptr, 12)[11], 290.0f);
    EXPECT_EQ(error_of([&] { scene->set_primitive_emissivities({0.9f}); }),
              "set_primitive_emissivities: array length 1 does not match n_primitives() = 12");
    // The 12 floats take 48 bytes both times, so the existing device array can be reused; the host
    // copy has to change with it.
    scene->set_primitive_temperatures(std::vector<float>(12, 300.0f));  // same size: written in place
    EXPECT_EQ(scene->d_primitive_temperatures.bytes, 48u);
    EXPECT_EQ(scene->primitive_temperatures[0], 300.0f);
    scene->clear_primitive_temperatures();
    EXPECT_EQ(scene->d_primitive_temperatures.ptr, 0u);
}

// Zero values match zero primitives, so the call succeeds, and no device array is allocated for
// them.
TEST_F(OptixSceneTest, EmptySceneAcceptsEmptyEmissivities) {
    scene->set_primitive_emissivities({});
    EXPECT_TRUE(scene->primitive_emissivities.empty());
    EXPECT_EQ(scene->d_primitive_emissivities.ptr, 0u);
}

TEST_F(OptixSceneTest, NewBuildWithMorePrimitivesTakesANewTemperatureArray) {
    add(unit_triangle());
    scene->set_populate_primitive_soa(true);
    scene->build();
    // One value fits the single triangle of the first build and leaves a 4-byte device array, too
    // small for what follows.
    scene->set_primitive_temperatures({280.0f});
    add(unit_cube());
    // The instance that the first build made for the triangle remains, so adding the cube gives 1
    // + 12 = 13 primitives.
    scene->add_instance(1, 0, 0, 0, 1);
    scene->build();
    EXPECT_EQ(scene->n_primitives(), 13u);
    scene->set_primitive_temperatures(std::vector<float>(13, 310.0f));
    // The device array has to grow from 4 to 52 bytes. Reading element 12 afterwards checks that
    // the last value arrived as well.
    EXPECT_EQ(scene->d_primitive_temperatures.bytes, 13u * 4u);
    EXPECT_EQ(device_values<float>(scene->d_primitive_temperatures.ptr, 13)[12], 310.0f);
}

// The device record carries no lengths for caller-set arrays: a build that changes
// the primitive or instance count drops those that no longer fit.
TEST_F(OptixSceneTest, BuildDropsStateThatNoLongerFits) {
    add(unit_triangle());
    scene->add_instance(0, 0, 0, 0, 1);
    scene->add_instance(0, 1, 0, 0, 1);
    scene->set_populate_primitive_soa(true);
    scene->build();
    // Two instances of one triangle make 2 primitives and 2 instances, so per-primitive and
    // per-instance arrays have equal lengths here: 2 values each, or 2 * 2 bands = 4 for the
    // spectra.
    scene->set_primitive_temperatures({300, 301});
    scene->set_primitive_emissivities({0.9f, 0.95f});
    scene->set_primitive_sif_spectra({1, 2, 3, 4}, 2);
    scene->set_instance_sif_spectra({1, 2, 3, 4}, 2);
    scene->set_instance_turbid_thermal_state({1, 2}, {3, 4}, {0.5f, 0.5f}, {0.9f, 0.9f});
    // The cell and orientation sizes at the end are all 1, so each of the four fields holds 2
    // instances * 2 bands = 4 values. Bounds and grid dimensions take three values per instance.
    scene->set_instance_sif_source_fields({1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4},
                                          {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}, 2, 1, 1, 1);
    scene->build();  // same counts: everything stays
    EXPECT_EQ(scene->primitive_temperatures.size(), 2u);
    EXPECT_NE(scene->d_primitive_sif_spectra.ptr, 0u);
    EXPECT_NE(scene->d_sif_source_fields[0].ptr, 0u);
    // A third instance raises both counts from 2 to 3, so the per-primitive and the per-instance
    // arrays stop fitting in the same build.
    scene->add_instance(0, 2, 0, 0, 1);
    scene->build();
    EXPECT_TRUE(scene->primitive_temperatures.empty());
    EXPECT_EQ(scene->d_primitive_temperatures.ptr, 0u);
    EXPECT_TRUE(scene->primitive_emissivities.empty());
    EXPECT_EQ(scene->d_primitive_sif_spectra.ptr, 0u);
    EXPECT_EQ(scene->d_instance_sif_spectra.ptr, 0u);
    EXPECT_TRUE(scene->instance_temperature_sunlit.empty());
    EXPECT_EQ(scene->d_instance_turbid[3].ptr, 0u);
    for (const DeviceArray& a : scene->d_sif_source_fields) EXPECT_EQ(a.ptr, 0u);
    EXPECT_EQ(scene->spatial_cell_stride, 0);
    // The record handed to the device is checked as well: it must carry null pointers and not the
    // addresses of the released arrays.
    const SceneData d = scene->get_scene_data();
    EXPECT_EQ(d.primitive_temperatures, 0u);
    EXPECT_EQ(d.sif_spatial_field, 0u);
}

TEST_F(OptixSceneTest, SifSpectraMessagesAndBandCount) {
    add(unit_cube());
    scene->add_instance(0, 0, 0, 0, 0.5f);
    scene->set_populate_primitive_soa(true);
    scene->build();
    // 12 primitives; use a 6-primitive scene for the documented message
    SceneManager six(*context);
    // Keeping 6 of the cube's 12 triangles gives the count in the expected message. This second
    // scene is not built, so its count comes from the instanced mesh.
    MeshData half = unit_cube();
    half.indices.resize(6);
    six.add_mesh(half.vertices, half.normals, half.indices, 0);
    six.add_instance(0, 0, 0, 0, 1);
    EXPECT_EQ(error_of([&] { six.set_primitive_sif_spectra(std::vector<float>(10), 2); }),
              "set_primitive_sif_spectra: array length 10 != n_sif_bands * n_primitives = 2 * 6 = 12");
    EXPECT_EQ(error_of([&] { six.set_instance_sif_spectra(std::vector<float>(5), 3); }),
              "set_instance_sif_spectra: array length 5 != n_sif_bands * num_instances = 3");
    // One instance with 3 bands needs exactly 3 values.
    scene->set_instance_sif_spectra({1, 2, 3}, 3);
    EXPECT_EQ(scene->n_sif_bands, 3u);
    // Clearing the instance spectra keeps the count at 3, but no stored array holds it any longer,
    // so the 2-band call below is accepted. Clearing the primitive spectra further down sets the
    // count to 0.
    scene->clear_instance_sif_spectra();
    EXPECT_EQ(scene->n_sif_bands, 3u);
    scene->set_primitive_sif_spectra(std::vector<float>(24, 1.0f), 2);
    EXPECT_EQ(scene->n_sif_bands, 2u);
    EXPECT_EQ(scene->d_primitive_sif_spectra.bytes, 96u);
    scene->clear_primitive_sif_spectra();
    EXPECT_EQ(scene->n_sif_bands, 0u);
    EXPECT_EQ(scene->d_primitive_sif_spectra.ptr, 0u);
}

// One band count serves every SIF array on the device: zero or negative counts and
// a count that differs from the arrays still stored are refused.
TEST_F(OptixSceneTest, SifBandCountsMustAgree) {
    add(unit_triangle());
    scene->add_instance(0, 0, 0, 0, 1);
    const struct {
        int bands;
        const char* message;
    } non_positive[] = {{0, "set_primitive_sif_spectra: n_sif_bands must be positive"},
                        {-2, "set_primitive_sif_spectra: n_sif_bands must be positive"}};
    // An empty array with 0 bands would pass a pure length test, since 0 bands * 1 primitive = 0
    // values. The band check therefore has to come before the length check.
    for (const auto& c : non_positive) EXPECT_EQ(error_of([&] { scene->set_primitive_sif_spectra({}, c.bands); }), c.message);
    EXPECT_EQ(error_of([&] { scene->set_instance_sif_spectra({}, 0); }),
              "set_instance_sif_spectra: n_sif_bands must be positive");
    scene->set_primitive_sif_spectra({1, 2}, 2);
    // Three values are the right length for 3 bands and one instance, so the disagreement with the
    // stored 2 bands is the sole reason for the refusal.
    EXPECT_EQ(error_of([&] { scene->set_instance_sif_spectra({1, 2, 3}, 3); }),
              "set_instance_sif_spectra: n_sif_bands 3 differs from the 2 bands of the stored primitive SIF "
              "spectra; clear them first");
    EXPECT_EQ(error_of([&] {
                  scene->set_instance_sif_source_fields({1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {0, 0, 0},
                                                        {1, 1, 1}, {1, 1, 1}, 3, 1, 1, 1);
              }),
              "set_instance_sif_source_fields: n_sif_bands 3 differs from the 2 bands of the stored primitive SIF "
              "spectra; clear them first");
    scene->set_instance_sif_spectra({1, 2}, 2);
    scene->set_primitive_sif_spectra({5, 6}, 2);  // the same count replaces freely
    // The 2-band instance spectra are still stored, so clearing the primitive side alone does not
    // free the count. Both have to be cleared before 3 bands are accepted.
    scene->clear_primitive_sif_spectra();
    EXPECT_EQ(error_of([&] { scene->set_primitive_sif_spectra({1, 2, 3}, 3); }),
              "set_primitive_sif_spectra: n_sif_bands 3 differs from the 2 bands of the stored instance SIF "
              "spectra; clear them first");
    scene->clear_instance_sif_spectra();
    scene->set_primitive_sif_spectra({1, 2, 3}, 3);
    EXPECT_EQ(scene->n_sif_bands, 3u);
}

TEST_F(OptixSceneTest, InstanceTurbidThermalState) {
    add(unit_triangle());
    scene->add_instance(0, 0, 0, 0, 1);
    scene->add_instance(0, 1, 0, 0, 1);
    scene->set_instance_turbid_thermal_state({300, 301}, {290, 291}, {0.5f, 0.6f}, {0.95f, 0.96f});
    // The third array has one value for two instances. Lengths are checked before anything is
    // replaced, so the earlier state survives.
    EXPECT_EQ(error_of([&] { scene->set_instance_turbid_thermal_state({1, 2}, {1, 2}, {1}, {1, 2}); }),
              "set_instance_turbid_thermal_state: every array length must equal num_instances()");
    EXPECT_EQ(scene->instance_sunlit_fraction, (std::vector<float>{0.5f, 0.6f}));  // unchanged
    EXPECT_EQ(device_values<float>(scene->d_instance_turbid[1].ptr, 2), (std::vector<float>{290, 291}));
    // The fake counts allocations from 0, so adding 2 makes the third one from here fail, which is
    // the upload of the sunlit fraction. Two new arrays exist by then, and the old ones must still
    // be in use.
    fake::state().fail_malloc_call = fake::state().malloc_calls + 2;
    EXPECT_EQ(error_of([&] { scene->set_instance_turbid_thermal_state({1, 2}, {3, 4}, {5, 6}, {7, 8}); }),
              "CUDA: instance turbid sunlit fraction upload - fake CUDA error 2");
    EXPECT_EQ(device_values<float>(scene->d_instance_turbid[0].ptr, 2), (std::vector<float>{300, 301}));
    scene->clear_instance_turbid_thermal_state();
    EXPECT_EQ(scene->d_instance_turbid[0].ptr, 0u);
}

TEST_F(OptixSceneTest, SifSourceFieldChecksLeaveNoFields) {
    add(unit_triangle());
    scene->add_instance(0, 0, 0, 0, 1);
    const std::vector<float> s7(7), o1(1), j7(7), lo(3), hi(3, 1.0f);
    // One instance, one band, a stride of 7 cells and a single orientation give 7 spatial, 1
    // orientation and 7 joint values.
    scene->set_instance_sif_source_fields(s7, o1, j7, j7, lo, hi, {1, 1, 1}, 1, 7, 1, 1);
    EXPECT_EQ(scene->spatial_cell_stride, 7);
    const struct {
        std::vector<int32_t> dims;
        int bands, stride;
        size_t spatial;
        const char* message;
    } cases[] = {
        {{2, 2, 2}, 1, 7, 7, "set_instance_sif_source_fields: invalid instance grid"},
        {{0, 1, 1}, 1, 7, 7, "set_instance_sif_source_fields: invalid instance grid"},
        {{1, 1, 1}, 1, 7, 6, "set_instance_sif_source_fields: array length mismatch"},
        {{1, 1}, 1, 7, 7, "set_instance_sif_source_fields: array length mismatch"},
        {{1, 1, 1}, 0, 7, 7, "set_instance_sif_source_fields: dimensions must be positive"},
    };
    for (const auto& c : cases) {
        // Valid fields are stored again before each case, so the null pointers afterwards prove
        // that the refused call dropped them. This setter differs from the turbid state, which
        // keeps its old values on failure.
        scene->set_instance_sif_source_fields(s7, o1, j7, j7, lo, hi, {1, 1, 1}, 1, 7, 1, 1);
        EXPECT_EQ(error_of([&] {
                      scene->set_instance_sif_source_fields(std::vector<float>(c.spatial), o1, j7, j7, lo, hi, c.dims,
                                                            c.bands, c.stride, 1, 1);
                  }),
                  c.message);
        for (const DeviceArray& a : scene->d_sif_source_fields) EXPECT_EQ(a.ptr, 0u);
        EXPECT_EQ(scene->spatial_cell_stride, 0);
    }
}

}  // namespace
}  // namespace qaro::optix
