// Records the OptiX device programs read, checked byte by byte: the scene record,
// hit-group payloads, instance and emitter records; and the merge of resident
// Turbid observation fields into one set of device buffers.
#include <cstring>
#include <initializer_list>
#include <set>
#include <utility>

#include "optix/observation_merge.hpp"
#include "optix_observation_fixture.hpp"
#include "optix_scene_fixture.hpp"

namespace qaro::optix {
namespace {

using backend::DeviceTurbidFieldBounds;
using backend::DeviceTurbidFieldCell;

// Reads a T at a byte offset through memcpy, so the offset needs no alignment and no struct member
// is named. That ties the tests to the byte layout the programs read, so a moved field fails here
// even if its name stays. The caller keeps offset + sizeof(T) inside the record.
template <typename T>
T read_at(const void* record, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
    return v;
}

// Both ends are inclusive: (16, 23) checks eight bytes, one 64-bit slot.
bool bytes_zero(const void* record, size_t from, size_t to) {
    for (size_t b = from; b <= to; ++b)
        if (static_cast<const uint8_t*>(record)[b] != 0) return false;
    return true;
}

// Each setter gets a value that can be told apart where possible, then the record is read back by
// raw offset. A field added, removed or resized in SceneData shifts the offsets after it, so the
// numbers here and the device side's layout have to move together.
TEST_F(OptixSceneTest, SceneRecordBytes) {
    add(unit_cube(), 2);
    scene->add_instance(0, 0, 0, 0, 1);
    scene->add_material(MaterialType::diffuse, 0);
    scene->upload_spectral_params({0.1f, 0.2f});
    scene->set_emitter(EmitterType::sun, {0, 0, 1}, 1);
    SensorData cam;
    cam.type = 1, cam.width = 64, cam.height = 32, cam.fov = 0.5f, cam.ortho_w = 3, cam.ortho_h = 4;
    // Element 11 of the row-major 3x4 camera transform is the z translation. The sensor starts at
    // byte 44 and its transform 12 bytes later, after three 32-bit values, so it is read back at
    // 44 + 12 + 11 * 4 = 100.
    cam.cam_xform[11] = 9.0f;
    cam.projection_type = 2;
    scene->set_sensor(cam);
    scene->set_terrain_following(true);
    scene->set_num_bands(7);
    // The order of the three sky calls matters: each later one resets the index of an earlier one.
    // After the last, only the plain sky's 5 is left and the other two read -1, while the
    // direction given here stays in the record (0.6 at byte 252).
    scene->set_hw_sky(11, {0.0f, 0.6f, 0.8f});
    scene->set_directional_sky(13);
    scene->set_sky(5);
    scene->set_measurement_plane(2.5f);
    scene->set_thermal_mode(true, {10000.0f, 11000.0f});
    scene->set_optical_turbid_media({0.5f}, {0}, {1}, {0.1f}, {0});
    scene->set_populate_primitive_soa(true);
    scene->build();
    // The cube has 12 triangles, so there is one temperature per triangle and, on the next line,
    // 12 x 2 = 24 spectral values.
    scene->set_primitive_temperatures(std::vector<float>(12, 300.0f));
    scene->set_primitive_sif_spectra(std::vector<float>(24, 0.1f), 2);
    scene->set_instance_sif_source_fields({1, 1}, {1, 1}, {1, 1}, {1, 1}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, 2, 1, 1, 1);
    const SceneData d = scene->get_scene_data();
    const void* r = &d;
    EXPECT_EQ(read_at<uint64_t>(r, 0), scene->ias_handle);
    // Without this the comparison above would also hold for two zero handles, as in a scene that
    // was never built.
    EXPECT_NE(scene->ias_handle, 0u);
    EXPECT_EQ(read_at<uint64_t>(r, 8), scene->d_materials.ptr);
    EXPECT_EQ(read_at<uint32_t>(r, 16), 1u);
    EXPECT_EQ(read_at<uint32_t>(r, 20), 2u);  // values of the spectral table
    EXPECT_EQ(read_at<uint64_t>(r, 24), scene->d_spectral_params.ptr);
    EXPECT_EQ(read_at<uint64_t>(r, 32), scene->d_emitter.ptr);
    EXPECT_EQ(read_at<uint32_t>(r, 40), 1u);
    EXPECT_EQ(read_at<int32_t>(r, 44), 1);       // sensor type
    EXPECT_EQ(read_at<int32_t>(r, 48), 64);      // width
    EXPECT_EQ(read_at<float>(r, 44 + 12 + 44), 9.0f);  // camera z
    EXPECT_EQ(read_at<float>(r, 44 + 76), 0.5f);
    EXPECT_EQ(read_at<float>(r, 44 + 92), 3.0f);
    EXPECT_EQ(read_at<float>(r, 44 + 96), 4.0f);
    EXPECT_EQ(read_at<int32_t>(r, 44 + 128), 2);
    EXPECT_EQ(read_at<int32_t>(r, 184), 7);
    // The bounds are two float3 in a row, the minimum from byte 216 and the maximum from 228,
    // which puts the maximum's z at 236. The unit cube placed at the origin gives 0 and 1.
    EXPECT_EQ(read_at<float>(r, 216), 0.0f);
    EXPECT_EQ(read_at<float>(r, 236), 1.0f);  // max z
    EXPECT_EQ(read_at<int32_t>(r, 240), 5);
    EXPECT_EQ(read_at<int32_t>(r, 244), -1);  // the directional sky reset the parametric one
    EXPECT_EQ(read_at<float>(r, 252), 0.6f);
    EXPECT_EQ(read_at<int32_t>(r, 260), -1);  // the plain sky reset the directional one
    EXPECT_EQ(read_at<uint64_t>(r, 280), scene->d_mesh_material_ids.ptr);
    EXPECT_EQ(read_at<uint32_t>(r, 288), 1u);
    EXPECT_EQ(read_at<uint8_t>(r, 292), 1);
    EXPECT_EQ(read_at<uint8_t>(r, 293), 1);
    EXPECT_EQ(read_at<uint64_t>(r, 296), scene->d_band_wavelengths.ptr);
    EXPECT_EQ(read_at<uint8_t>(r, 304), 1);
    EXPECT_EQ(read_at<float>(r, 308), 2.5f);
    EXPECT_TRUE(bytes_zero(r, 312, 359));
    EXPECT_EQ(read_at<uint32_t>(r, 360), 12u);
    EXPECT_EQ(read_at<uint64_t>(r, 368), scene->d_primitive_temperatures.ptr);
    EXPECT_EQ(read_at<uint64_t>(r, 376), scene->d_instance_prim_offsets.ptr);
    EXPECT_EQ(read_at<uint64_t>(r, 424), scene->d_primitive_sif_spectra.ptr);
    EXPECT_EQ(read_at<uint64_t>(r, 440), scene->d_sif_source_fields[0].ptr);
    EXPECT_EQ(read_at<uint64_t>(r, 488), scene->d_sif_source_fields[6].ptr);
    EXPECT_EQ(read_at<int32_t>(r, 496), 1);
    EXPECT_EQ(read_at<uint32_t>(r, 508), 2u);
    EXPECT_EQ(read_at<uint64_t>(r, 520), scene->d_instance_mesh_ids.ptr);
    EXPECT_EQ(read_at<uint64_t>(r, 528), scene->d_instance_transforms.ptr);
    EXPECT_EQ(read_at<uint64_t>(r, 536), scene->d_mesh_triangle_counts.ptr);
    EXPECT_EQ(read_at<uint32_t>(r, 544), 1u);
    EXPECT_EQ(read_at<uint32_t>(r, 548), 12u);
    EXPECT_EQ(read_at<uint64_t>(r, 552), scene->d_mesh_vertex_ptrs.ptr);
    EXPECT_EQ(read_at<uint64_t>(r, 560), scene->d_mesh_index_ptrs.ptr);
    EXPECT_EQ(read_at<uint64_t>(r, 568), scene->d_optical_media.ptr);
    EXPECT_EQ(read_at<uint32_t>(r, 576), 1u);
    EXPECT_EQ(read_at<uint32_t>(r, 580), 1u);  // the cube's medium fills its inside
    EXPECT_EQ(read_at<uint64_t>(r, 584), scene->d_material_medium_ids.ptr);
    // The ranges hold padding or fields this scene leaves unset, with both ends included. For
    // example, the one-byte flags at 292 and 293 are followed by two bytes of padding, 294 and
    // 295, before the 8-byte address at 296.
    for (auto [from, to] : std::initializer_list<std::pair<int, int>>{
             {180, 183}, {188, 215}, {276, 279}, {294, 295}, {305, 307}, {364, 367}, {513, 519}, {592, 655}})
        EXPECT_TRUE(bytes_zero(r, from, to)) << from;
    // every device address in the record names a live allocation
    for (size_t offset : {8, 24, 32, 280, 296, 368, 376, 424, 440, 520, 552, 568, 584})
        EXPECT_EQ(fake::state().live.count(read_at<uint64_t>(r, offset)), 1u) << offset;
}

// The programs skip the media probe of a point outside the scene's bounds only
// when every medium fills the inside of its meshes.
TEST_F(OptixSceneTest, MediaInsideBoundariesFollowWindingAndOrientation) {
    MeshData inward = unit_cube();
    // Swapping two corners of every triangle reverses its winding, so this cube's faces point
    // inward while its shape stays the same.
    for (auto& t : inward.indices) std::swap(t.y, t.z);
    add(unit_cube());
    add(inward, 1);
    scene->add_instance(0, 0, 0, 0, 1);
    scene->add_instance(1, 2, 0, 0, 1);
    scene->add_material(MaterialType::leaf, 0);
    scene->add_material(MaterialType::leaf, 0);
    scene->upload_spectral_params({0.1f, 0.1f, 0.1f});
    scene->build();
    struct Case {
        std::vector<int32_t> orientations, map;
        uint32_t inside;
    };
    // There is one orientation per medium, and one map entry per material, with -1 for no medium.
    // The outward cube has its medium inside at +1 and outside at -1; for the inward cube it is
    // the other way round. So {1, 1} gives 0, because the second medium lies outside its mesh, and
    // {1, -1} gives 1, because both lie inside.
    for (const Case& c : {Case{{1}, {0, -1}, 1u}, Case{{-1}, {0, -1}, 0u}, Case{{1, 1}, {0, 1}, 0u},
                          Case{{1, -1}, {0, 1}, 1u}}) {
        const size_t n = c.orientations.size();
        // The media change from case to case while the scene is built only once, so the flag has
        // to follow the current media and not a value kept from the build.
        scene->set_optical_turbid_media(std::vector<float>(n, 1.0f), std::vector<int32_t>(n, 0), c.orientations,
                                        std::vector<float>(n, 0.0f), c.map);
        EXPECT_EQ(scene->get_scene_data().media_inside_boundaries, c.inside) << c.orientations.size();
    }
}

// With repetition on, x and y of the bounds become the tile, from 0 to its size, whatever the mesh
// spans: -3..5 by -4..6 turns into 0..10 by 0..20. The heights still come from the geometry, 1..2.
// The tile is set after the build and shows in the next record without another one.
TEST_F(OptixSceneTest, RepetitionTileReplacesHorizontalBounds) {
    MeshData m{{{-3, -4, 1}, {5, -4, 1}, {-3, 6, 2}}, {}, {{0, 1, 2}}};
    add(m);
    scene->build();
    SceneData d = scene->get_scene_data();
    EXPECT_EQ(d.bounds_min.x, -3.0f);
    EXPECT_EQ(d.bounds_max.y, 6.0f);
    scene->set_repetitive(2, 10, 20);
    d = scene->get_scene_data();
    EXPECT_EQ(d.bounds_min.x, 0.0f);
    EXPECT_EQ(d.bounds_min.y, 0.0f);
    EXPECT_EQ(d.bounds_min.z, 1.0f);
    EXPECT_EQ(d.bounds_max.x, 10.0f);
    EXPECT_EQ(d.bounds_max.y, 20.0f);
    EXPECT_EQ(d.bounds_max.z, 2.0f);
    EXPECT_EQ(d.num_repetitions, 2);
}

// There is one payload per mesh, in the order the meshes were added, and no instance is needed.
// Only the first mesh has normals, so both cases are covered: a real address, and 0 for a mesh
// without them.
TEST_F(OptixSceneTest, HitGroupPayloadBytes) {
    EXPECT_TRUE(scene->get_hitgroup_data().empty());
    MeshData tri = unit_triangle();
    tri.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    add(tri, 9);
    add(unit_cube(), 4);
    add(unit_triangle(), 1);
    scene->build();
    const std::vector<HitGroupData> h = scene->get_hitgroup_data();
    ASSERT_EQ(h.size(), 3u);
    const void* r = &h[0];
    EXPECT_EQ(read_at<uint64_t>(r, 0), scene->gpu_meshes[0].vertices);
    EXPECT_EQ(read_at<uint64_t>(r, 8), scene->gpu_meshes[0].normals);
    EXPECT_NE(scene->gpu_meshes[0].normals, 0u);
    EXPECT_TRUE(bytes_zero(r, 16, 23));
    EXPECT_EQ(read_at<uint64_t>(r, 24), scene->gpu_meshes[0].indices);
    EXPECT_EQ(read_at<uint32_t>(r, 32), 9u);
    // The 32-bit material id ends at byte 36; these four bytes pad the payload to 40, a multiple
    // of its 8-byte addresses.
    EXPECT_TRUE(bytes_zero(r, 36, 39));
    EXPECT_EQ(h[1].material_id, 4u);
    EXPECT_EQ(h[2].normals, 0u);
    // Follows the address back into device memory: the cube's first triangle has to be there,
    // which an address of the wrong mesh or buffer would not give.
    EXPECT_EQ(device_values<int32_t>(h[1].indices, 3), (std::vector<int32_t>{0, 2, 1}));
}

// The same instance is passed twice and the second record is read, so the instance id has to be
// the position in the list (1) and the stride has to be right. Only mesh 1 gets a traversable
// handle, so finding it proves the lookup by mesh_id.
TEST(OptixInstanceRecords, Bytes) {
    backend::SceneInstance inst;
    inst.mesh_id = 1;
    for (int k = 0; k < 12; ++k) inst.transform[k] = float(k + 1);
    std::vector<GPUMesh> meshes(2);
    meshes[1].gas_handle = 0x1122334455667788ull;
    const std::vector<OptixInstance> r = instance_records({inst, inst}, meshes);
    const void* p = &r[1];
    for (int k = 0; k < 12; ++k) EXPECT_EQ(read_at<float>(p, 4 * k), float(k + 1));
    EXPECT_EQ(read_at<uint32_t>(p, 48), 1u);
    EXPECT_EQ(read_at<uint32_t>(p, 52), 2u);
    EXPECT_EQ(read_at<uint32_t>(p, 56), 255u);
    EXPECT_EQ(read_at<uint32_t>(p, 60), 0u);
    EXPECT_EQ(read_at<uint64_t>(p, 64), 0x1122334455667788ull);
    EXPECT_TRUE(bytes_zero(p, 72, 79));
}

TEST(OptixEmitterRecord, Bytes) {
    EmitterData e;
    // Fills the record with a non-zero pattern first, so the zero bytes checked below come from
    // the assignment of a fresh EmitterData and not from memory that happened to be zero.
    std::memset(static_cast<void*>(&e), 0xAB, sizeof e);
    e = EmitterData{};
    e.type = EmitterType(3);
    e.direction = {0.25f, 0.5f, 0.75f};
    e.spectral_offset = 17;
    const void* p = &e;
    EXPECT_EQ(read_at<uint32_t>(p, 0), 3u);
    // The direction starts at byte 4, right after the type, so byte 8 is its y.
    EXPECT_EQ(read_at<float>(p, 8), 0.5f);
    EXPECT_TRUE(bytes_zero(p, 16, 27));
    EXPECT_EQ(read_at<int32_t>(p, 28), 17);
    EXPECT_TRUE(bytes_zero(p, 32, 79));
}

// --- Turbid observation fields ---

// A resident field on the stand-in device with its host cells and bounds.
struct FieldOnDevice {
    ObservationField field;

    // `tag` marks the field's values, so a merged buffer shows which field a value came from:
    // owner o has the lower bound tag + o, which is 3 for owner 1 of a field tagged 2. The object
    // owns the device buffers; the copies of `field` that tests put into lists only borrow them,
    // and the object itself must not be copied, or both destructors would release the same
    // buffers.
    FieldOnDevice(uint64_t id, uint64_t revision, uint32_t cells, uint32_t owners, uint32_t bands,
                  const std::vector<int32_t>& map, float tag) {
        field.field_id = id;
        field.field_revision = revision;
        for (uint32_t c = 0; c < cells; ++c) field.cells.push_back(chain_cell(c, owners));
        for (uint32_t o = 0; o < owners; ++o) {
            DeviceTurbidFieldBounds b;
            b.lower[0] = tag + float(o);
            field.bounds.push_back(b);
        }
        field.buffers = fake_resident_field(cells, owners, bands, map, tag);
        real_cells = field.buffers.cells;
        // From here on the device address of the cells is made up, for example 0x101 for id 1. A
        // test can recognise it in a record that was passed through, and a merge has to take its
        // cells from the host list.
        field.buffers.cells = 0x100 + id;  // the single-field path copies the record as it is
    }
    ~FieldOnDevice() {
        // The real address has to be back before the release; otherwise the made-up one would be
        // handed to the device and the real cells would stay allocated.
        field.buffers.cells = real_cells;
        release_observation_buffers(fake::api(), field.buffers);
    }
    DevicePtr real_cells = 0;
};

struct ObservationMergeTest : ::testing::Test {
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }
};

// Copies n elements, not bytes, out of the host memory behind a device address.
template <typename T>
std::vector<T> on_device(DevicePtr p, size_t n) {
    const T* v = static_cast<const T*>(fake::host(p));
    return std::vector<T>(v, v + n);
}

TEST_F(ObservationMergeTest, CacheKeyCombinesModeIdsAndRevisions) {
    // Repeats the key's mixing step on its own, so a change to the formula shows up here. The mode
    // is the seed, then each field adds its id and its revision in list order: 2, then 3, 8, 5, 1.
    // The step is not symmetric, so the order counts.
    const auto combine = [](uint64_t h, uint64_t v) { return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)); };
    std::vector<ObservationField> f(2);
    f[0].field_id = 3, f[0].field_revision = 8, f[1].field_id = 5, f[1].field_revision = 1;
    const uint64_t expected = combine(combine(combine(combine(2, 3), 8), 5), 1);
    EXPECT_EQ(observation_cache_key(2, f), expected);
    EXPECT_NE(observation_cache_key(1, f), expected);
    f[1].field_revision = 2;
    EXPECT_NE(observation_cache_key(2, f), expected);
}

TEST_F(ObservationMergeTest, MergeReindexesCellsOwnersAndInstances) {
    // The first field has 4 cells and 1 owner, the second 6 cells and 2 owners. In the merged set
    // the second field's cell indices therefore move up by 4 and its owner indices by 1, giving 10
    // cells and 3 owners.
    FieldOnDevice a(1, 1, 4, 1, 2, {0, -1, -1, -1}, 1.0f);
    FieldOnDevice b(2, 1, 6, 2, 2, {-1, 1, -1, 0}, 2.0f);
    MergedObservationCache cache;
    const std::vector<ObservationField> fields{a.field, b.field};
    const TurbidFieldBuffers* m = observation_source(fake::api(), 1, fields, 4, cache);
    ASSERT_EQ(m, &cache.buffers());
    EXPECT_EQ(m->cell_count, 10u);
    EXPECT_EQ(m->owner_count, 3u);
    EXPECT_EQ(m->band_count, 2u);
    EXPECT_EQ(m->instance_map_entries, 4u);
    const std::vector<DeviceTurbidFieldCell> cells = on_device<DeviceTurbidFieldCell>(m->cells, 10);
    EXPECT_EQ(cells[1].parent_index, 0u);
    EXPECT_EQ(cells[4].parent_index, backend::kNoTurbidParentCell);  // roots stay roots
    EXPECT_EQ(cells[5].parent_index, 4u);                           // 0 + 4 cells before
    EXPECT_EQ(cells[9].parent_index, 8u);
    EXPECT_EQ(cells[5].owner_index, 2u);  // owner 1 of the second field + 1 owner before
    EXPECT_EQ(cells[9].sample_count, 15u);
    const std::vector<DeviceTurbidFieldBounds> bounds = on_device<DeviceTurbidFieldBounds>(m->bounds, 3);
    EXPECT_EQ(bounds[2].lower[0], 3.0f);
    // Owners are renumbered and -1 is kept. Instance 1 belonged to owner 1 of the second field and
    // becomes 1 + 1 = 2, instance 3 becomes 0 + 1 = 1, and instance 2 belongs to neither.
    EXPECT_EQ(on_device<int32_t>(m->instance_map, 4), (std::vector<int32_t>{0, 2, -1, 1}));
    const std::vector<float> bins = on_device<float>(m->bins, 10 * 256);
    // Each cell has 256 bins, so the first field fills 0..1023 and the second begins at 1024. The
    // two reads sit on either side of that seam.
    EXPECT_EQ(bins[4 * 256 - 1], 1.0f);
    EXPECT_EQ(bins[4 * 256], 2.0f);
    const std::vector<float> front = on_device<float>(m->front_source, 2 * 10 * 32);
    // Sources take 32 values per cell and band, so the first field's 2 * 4 * 32 = 256 values have
    // to lie in one block ahead of the second's. Were the bands the outer dimension of the merged
    // buffer, index 255 would already belong to the second field.
    EXPECT_EQ(front[2 * 4 * 32 - 1], 1.5f);
    EXPECT_EQ(front[2 * 4 * 32], 2.5f);
    EXPECT_EQ(on_device<float>(m->back_source, 2 * 10 * 32).back(), 2.25f);
    // unchanged fields: the merged buffers are reused without any device work
    const int mallocs = fake::state().malloc_calls;
    EXPECT_EQ(observation_source(fake::api(), 1, fields, 4, cache), m);
    EXPECT_EQ(fake::state().malloc_calls, mallocs);
    cache.release(fake::api());
    EXPECT_FALSE(cache.key().has_value());
}

TEST_F(ObservationMergeTest, SingleFieldAndNoModeAllocateNothing) {
    FieldOnDevice a(1, 1, 4, 1, 2, {0}, 1.0f);
    MergedObservationCache cache;
    // Counted after the field has made its own buffers, so only allocations by the calls below
    // would show.
    const int mallocs = fake::state().malloc_calls;
    EXPECT_EQ(observation_source(fake::api(), 2, {a.field}, 1, cache)->cells, 0x101u);
    // Mode 0 yields no source even with two fields present, and an active mode yields none when
    // there are no fields.
    EXPECT_EQ(observation_source(fake::api(), 0, {a.field, a.field}, 1, cache), nullptr);
    EXPECT_EQ(observation_source(fake::api(), 1, {}, 1, cache), nullptr);
    EXPECT_EQ(fake::state().malloc_calls, mallocs);
}

TEST_F(ObservationMergeTest, ConflictsAndMismatchedBands) {
    // Both maps claim instance 3, which the merge has to refuse because an instance has one owner
    // at most. The third field claims no instance, so pairing it with the first can fail only on
    // the band counts, 8 against 16.
    FieldOnDevice a(1, 1, 2, 1, 8, {-1, -1, -1, 0}, 1.0f);
    FieldOnDevice b(2, 1, 2, 1, 8, {-1, -1, -1, 0}, 2.0f);
    FieldOnDevice c(3, 1, 2, 1, 16, {-1}, 3.0f);
    MergedObservationCache cache;
    EXPECT_EQ(error_of([&] { observation_source(fake::api(), 1, {a.field, b.field}, 4, cache); }),
              "A backend instance belongs to multiple resident Turbid observation domains");
    EXPECT_EQ(error_of([&] { observation_source(fake::api(), 1, {a.field, c.field}, 4, cache); }),
              "Resident Turbid observation domains have mismatched spectral bands. No fallback was performed.");
    EXPECT_FALSE(cache.key().has_value());
    EXPECT_EQ(cache.buffers().cells, 0u);
}

// A field whose map is shorter than the scene's instance list (instances added
// since it was committed) is read only as far as it goes; the rest is -1.
TEST_F(ObservationMergeTest, ShortInstanceMapsReadAsUnowned) {
    FieldOnDevice a(1, 1, 2, 1, 1, {0}, 1.0f);
    FieldOnDevice b(2, 1, 2, 1, 1, {-1, 0}, 2.0f);
    EXPECT_EQ(download_observation_instance_map(fake::api(), a.field.buffers, 3), (std::vector<int32_t>{0, -1, -1}));
    MergedObservationCache cache;
    const TurbidFieldBuffers* m = observation_source(fake::api(), 1, {a.field, b.field}, 3, cache);
    // The second field's map has two entries for three instances. Its owner 0 becomes 1 after the
    // first field's single owner, and instance 2, which neither map reaches, reads -1.
    EXPECT_EQ(on_device<int32_t>(m->instance_map, 3), (std::vector<int32_t>{0, 1, -1}));
    cache.release(fake::api());
}

// A merge that fails after the old buffers were released leaves no key behind, so
// the next call builds again instead of handing out released buffers.
TEST_F(ObservationMergeTest, FailedMergeDropsTheKeyAndRetries) {
    FieldOnDevice a(1, 1, 2, 1, 1, {0, -1}, 1.0f);
    FieldOnDevice b(2, 1, 2, 1, 1, {-1, 0}, 2.0f);
    MergedObservationCache cache;
    observation_source(fake::api(), 1, {a.field, b.field}, 2, cache);
    // Taken after the first merge, so it counts the buffers of both fields and the six merged
    // ones.
    const std::set<DevicePtr> before = [] {
        std::set<DevicePtr> s;
        for (const auto& [p, n] : fake::state().live) s.insert(p);
        return s;
    }();
    b.field.field_revision = 2;  // a new revision: the key changes
    // Fails the first to the sixth allocation in turn, one for each buffer of the merged set. Each
    // round starts without a key, because the round before failed, and so tries a full build. A
    // buffer added to the set changes both this bound and the 6 subtracted below.
    for (int k = 0; k < 6; ++k) {
        fake::state().fail_malloc_call = fake::state().malloc_calls + k;
        const std::string message = error_of([&] { observation_source(fake::api(), 1, {a.field, b.field}, 2, cache); });
        EXPECT_NE(message.find("allocation failed"), std::string::npos) << message;
        EXPECT_FALSE(cache.key().has_value());
        EXPECT_EQ(cache.buffers().cells, 0u);
        // Holds for every k: at k = 3, for instance, the three buffers already allocated have to
        // be given back as well, leaving just the two fields' own.
        EXPECT_EQ(fake::state().live.size(), before.size() - 6);  // the old merged set is gone, nothing leaked
    }
    // Three copies go before the one that fails, so adding or reordering copies in the merge
    // changes this number. Here all allocations have succeeded, which tests the clean-up at a
    // later stage than the loop does.
    fake::state().fail_copy_call = fake::state().copy_calls + 3;  // the first bin copy
    EXPECT_EQ(error_of([&] { observation_source(fake::api(), 1, {a.field, b.field}, 2, cache); }),
              "CUDA: resident Turbid observation bin copy - fake CUDA error 700");
    EXPECT_FALSE(cache.key().has_value());
    // The same call now succeeds, and the key includes the second field's new revision.
    const TurbidFieldBuffers* m = observation_source(fake::api(), 1, {a.field, b.field}, 2, cache);
    EXPECT_EQ(cache.key().value(), observation_cache_key(1, {a.field, b.field}));
    EXPECT_EQ(on_device<int32_t>(m->instance_map, 2), (std::vector<int32_t>{0, 1}));
    cache.release(fake::api());
}

}  // namespace
}  // namespace qaro::optix
