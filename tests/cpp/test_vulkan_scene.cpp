// The Vulkan scene on the machine's real device: content setters, builds,
// refits, reuse, scene tables, the transform helpers and closest-hit queries.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/transform.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/scene_tables.hpp"
#include "vulkan_fixture.hpp"

using namespace qaro;
using namespace qaro::vulkan;
using qaro::test::vulkan_test_context;

namespace {

// The other shader files are looked up in the directory of this path, so a scene given a different
// path looks for all of them elsewhere.
const std::string kTraceShader = std::string(QARO_TEST_SHADER_DIR) + "/trace.spv";
// Transforms are three rows of four, with the translation in the last column, at indices 3, 7 and
// 11.
constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// Checks both the exception type and its exact text. A type other than E, or one derived from it,
// passes through and fails the calling test. ADD_FAILURE records the failure without throwing or
// returning, so the handler is not involved.
template <typename E>
void expect_error(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// A unit square in z = 0 of two triangles, counter-clockwise seen from +z.
int add_square(VulkanSceneManager& s, int material, bool with_normals = false) {
    // The corners go round the square and it is split along the diagonal from (0, 0) to (1, 1).
    // Triangle 0 is the half where x is larger than y and triangle 1 the other half, which is how
    // the ray tests choose a primitive.
    const std::vector<float3> v = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    // Normals are either absent or one per vertex; any other count is refused by add_mesh. Leaving
    // them out makes hits fall back to the geometric normal.
    const std::vector<float3> n = with_normals ? std::vector<float3>(4, float3{0, 0, 1}) : std::vector<float3>{};
    return s.add_mesh(v, n, {{0, 1, 2}, {0, 2, 3}}, material);
}

// The direction has unit length, so the hit distance is the height difference: a ray from z = 5
// meets the square at z = 0 with t = 5. The t_max of 100 comes back later as the distance of a
// miss.
Ray down_at(float x, float y, float z = 5.0f) {
    Ray r;
    r.origin = {x, y, z};
    r.direction = {0, 0, -1};
    r.t_min = 0.0f;
    r.t_max = 100.0f;
    return r;
}

}  // namespace

// An entry makes one call on the prepared scene. A call may pass several invalid arguments, in
// which case the message also fixes which one is reported first.
struct ContentCase {
    const char* label;
    std::function<void(VulkanSceneManager&)> call;
    const char* message;
};

// Test names carry the case label, not the record's bytes.
void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.label; }

class VulkanSceneContentErrors : public ::testing::TestWithParam<ContentCase> {};

// Checks that a refused call leaves nothing half done. The scene is filled with known content, the
// call is made, and the content is compared afterwards, so setters must validate before they
// store. Nothing is built, as these errors do not depend on acceleration structures.
TEST_P(VulkanSceneContentErrors, RefuseWithTheirMessageAndChangeNothing) {
    VulkanSceneManager s(vulkan_test_context(), kTraceShader);
    add_square(s, 0);
    // One instance of a two-triangle mesh gives two primitives and one instance. The wrong lengths
    // in the table are wrong against these two numbers and the three spectral values below.
    s.add_instance(0, 0, 0, 0, 1);
    s.upload_spectral_params({1, 2, 3});
    try {
        GetParam().call(s);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        // Any standard exception is accepted here, so the text is fixed but the exception type is
        // not.
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
    EXPECT_EQ(s.meshes.size(), 1u);
    EXPECT_EQ(s.instances.size(), 1u);
    EXPECT_EQ(s.spectral_params, (std::vector<float>{1, 2, 3}));
    EXPECT_TRUE(s.primitive_emissivities.empty() && s.primitive_sif_spectra.empty());
    // A refused spectrum must not leave its band count behind, since the count is stored apart
    // from the data.
    EXPECT_EQ(s.sif_band_count, 0);
}

// The lengths follow from the prepared scene. An update of three values at offset 1 would end at 4
// of 3; two bands need 2 * 2 = 4 primitive values, not 3. The source rows fill one more array
// each, so their messages also fix the checking order: spatial, orientation, joint, direct joint,
// then bounds and grid. The bounds row fails on its grid, which has two entries instead of three.
// The media row passes an id although the scene has no material.
INSTANTIATE_TEST_SUITE_P(
    Table, VulkanSceneContentErrors,
    ::testing::Values(
        ContentCase{"no_vertex", [](VulkanSceneManager& s) { s.add_mesh({}, {}, {{0, 1, 2}}, 0); },
                    "mesh must contain at least one vertex"},
        ContentCase{"no_triangle", [](VulkanSceneManager& s) { s.add_mesh({{0, 0, 0}}, {}, {}, 0); },
                    "mesh must contain at least one triangle"},
        ContentCase{"normals_count",
                    [](VulkanSceneManager& s) { s.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0, 1}, {0, 0, 1}}, {{0, 1, 2}}, 0); },
                    "mesh normals must be empty or have one entry per vertex"},
        ContentCase{"triangle_0", [](VulkanSceneManager& s) { s.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 3}}, 0); },
                    "mesh triangle 0 references a vertex outside the vertex buffer"},
        ContentCase{"triangle_1",
                    [](VulkanSceneManager& s) { s.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}, {2, 1, -1}}, 0); },
                    "mesh triangle 1 references a vertex outside the vertex buffer"},
        ContentCase{"instance_mesh", [](VulkanSceneManager& s) { s.add_instance(1, 0, 0, 0, 1); },
                    "instance mesh id 1 is outside [0, 1)"},
        ContentCase{"null_transform", [](VulkanSceneManager& s) { s.add_instance(0, nullptr); },
                    "instance transform must not be null"},
        ContentCase{"null_transforms", [](VulkanSceneManager& s) { s.add_instances_xform(0, nullptr, 2); },
                    "instance transforms must not be null"},
        ContentCase{"update_id", [](VulkanSceneManager& s) { s.update_instance_transform(1, kIdentity); },
                    "Vulkan instance id is outside the scene"},
        ContentCase{"spectral_past_end", [](VulkanSceneManager& s) { s.update_spectral_params(1, {9, 9, 9}); },
                    "Vulkan spectral update is outside the buffer"},
        ContentCase{"spectral_negative", [](VulkanSceneManager& s) { s.update_spectral_params(-1, {}); },
                    "Vulkan spectral update is outside the buffer"},
        ContentCase{"emissivity_count", [](VulkanSceneManager& s) { s.set_primitive_emissivities({1}); },
                    "Vulkan primitive emissivity count must equal n_primitives()"},
        ContentCase{"temperature_count", [](VulkanSceneManager& s) { s.set_primitive_temperatures({1, 2, 3}); },
                    "Vulkan primitive temperature count must equal n_primitives()"},
        ContentCase{"sif_bands", [](VulkanSceneManager& s) { s.set_primitive_sif_spectra({}, 0); },
                    "Vulkan SIF band count must be positive"},
        ContentCase{"sif_size", [](VulkanSceneManager& s) { s.set_primitive_sif_spectra({1, 2, 3}, 2); },
                    "Vulkan primitive SIF spectrum size must equal bands * n_primitives()"},
        ContentCase{"instance_sif_bands", [](VulkanSceneManager& s) { s.set_instance_sif_spectra({1}, 0); },
                    "Vulkan instance SIF band count must be positive"},
        ContentCase{"instance_sif_size", [](VulkanSceneManager& s) { s.set_instance_sif_spectra({1}, 2); },
                    "Vulkan instance SIF spectrum size must equal bands * num_instances()"},
        ContentCase{"turbid_thermal",
                    [](VulkanSceneManager& s) { s.set_instance_turbid_thermal_state({300}, {290}, {0.5f}, {}); },
                    "Vulkan instance turbid thermal state: every array length must equal num_instances()"},
        ContentCase{"source_dims",
                    [](VulkanSceneManager& s) { s.set_instance_sif_source_fields({}, {}, {}, {}, {}, {}, {}, 1, 1, 1, 0); },
                    "Vulkan instance SIF source fields: dimensions must be positive"},
        ContentCase{"source_spatial",
                    [](VulkanSceneManager& s) { s.set_instance_sif_source_fields({}, {}, {}, {}, {}, {}, {}, 1, 1, 1, 1); },
                    "Vulkan instance SIF spatial spectra size mismatch"},
        ContentCase{"source_orientation",
                    [](VulkanSceneManager& s) { s.set_instance_sif_source_fields({1}, {}, {}, {}, {}, {}, {}, 1, 1, 1, 1); },
                    "Vulkan instance SIF orientation spectra size mismatch"},
        ContentCase{"source_joint",
                    [](VulkanSceneManager& s) { s.set_instance_sif_source_fields({1}, {1}, {}, {}, {}, {}, {}, 1, 1, 1, 1); },
                    "Vulkan instance SIF joint spectra size mismatch"},
        ContentCase{"source_direct_joint",
                    [](VulkanSceneManager& s) { s.set_instance_sif_source_fields({1}, {1}, {1}, {}, {}, {}, {}, 1, 1, 1, 1); },
                    "Vulkan instance SIF direct joint spectra size mismatch"},
        ContentCase{"source_bounds",
                    [](VulkanSceneManager& s) { s.set_instance_sif_source_fields({1}, {1}, {1}, {1}, {0, 0, 0}, {1, 1, 1}, {1, 1}, 1, 1, 1, 1); },
                    "Vulkan instance SIF bounds / grid dims size mismatch"},
        ContentCase{"media_ids",
                    [](VulkanSceneManager& s) { s.set_optical_turbid_media({1}, {0}, {1}, {0.1f}, {0, 0}); },
                    "material_medium_ids length must equal the material count."}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(VulkanSceneContent, SkiesModesSpectraAndSourceFieldsFollowTheirRules) {
    VulkanSceneManager s(vulkan_test_context(), kTraceShader);
    // Set first so that set_sky has something to reset: the uniform sky replaces this one and puts
    // back its offset and sun direction.
    s.set_hw_sky(3, 0, 0, 2);
    s.set_sky(5);
    EXPECT_EQ(s.sky_spectral_offset, 5);
    EXPECT_EQ(s.hw_sky_spectral_offset, -1);
    EXPECT_EQ(s.hw_sky_sun_direction.z, 1.0f);  // its unit vector
    // Unlike the pair above, the directional sky does not displace the uniform one; both offsets
    // stay set.
    s.set_directional_sky(7);
    EXPECT_EQ(s.sky_spectral_offset, 5);
    EXPECT_EQ(s.directional_sky_spectral_offset, 7);
    // The two switches are kept separately and the mode is derived from them. SIF-only outranks
    // thermal, giving 2 while both are on; switching it off brings back the thermal mode, 1,
    // without setting it again.
    s.set_sif_only_mode(true);
    s.set_thermal_mode(true, {10000});
    EXPECT_EQ(s.emission_mode, 2);
    s.set_sif_only_mode(false);
    EXPECT_EQ(s.emission_mode, 1);
    s.set_thermal_mode(false, {});
    EXPECT_EQ(s.emission_mode, 0);
    s.upload_spectral_params({1, 2});
    s.update_spectral_params(0, {3, 4});
    // An empty update at the very end is within bounds: offset 2 plus 0 values equals the size.
    // The error table shows that a negative offset is refused even when empty.
    s.update_spectral_params(2, {});
    EXPECT_EQ(s.spectral_params, (std::vector<float>{3, 4}));
    // Neither an unknown type nor a negative offset is refused when a material is added. Ids are
    // handed out in order, starting at 0.
    EXPECT_EQ(s.add_material(MaterialType(99), -7), 0);
    EXPECT_EQ(s.add_material(MaterialType::leaf, 0), 1);
    add_square(s, 0);
    s.add_instance(0, 0, 0, 0, 1);
    s.add_instance(0, 2, 0, 0, 1);
    // 2 instances, 3 bands, stride 4, 2 x 2 bins: 24, 24, 96, 96 values and 6 per bound and grid.
    s.set_instance_sif_source_fields(std::vector<float>(24), std::vector<float>(24), std::vector<float>(96),
                                     std::vector<float>(96), std::vector<float>(6), std::vector<float>(6),
                                     std::vector<int32_t>(6, 1), 3, 4, 2, 2);
    EXPECT_EQ(s.sif_band_count, 3);
    // Two instances of two triangles make 4 primitives, so two bands need 8 values.
    s.set_primitive_sif_spectra(std::vector<float>(8), 2);
    s.clear_instance_sif_spectra();
    // The shared band count drops to zero although the primitive spectra set just before keep
    // their 8 values, so the count does not tell whether that array is empty.
    EXPECT_EQ(s.sif_band_count, 0);
    EXPECT_EQ(s.primitive_sif_spectra.size(), 8u);
}

TEST(VulkanSceneGeometry, CountsOffsetsAndPrimitiveRecords) {
    VulkanSceneManager s(vulkan_test_context(), kTraceShader);
    add_square(s, 4);
    // Primitives are counted per instance and triangles per mesh. A mesh without instances
    // therefore adds two triangles but no primitives, and three instances of it later give 6
    // primitives from the same 2 triangles.
    EXPECT_EQ(s.n_primitives(), 0);
    EXPECT_EQ(s.instance_primitive_offsets(), std::vector<uint32_t>{0});
    EXPECT_EQ(s.total_triangles(), 2);
    for (int k = 0; k < 3; ++k) s.add_instance(0, float(k), 0, 0, 1);
    EXPECT_EQ(s.n_primitives(), 6);
    EXPECT_EQ(s.total_triangles(), 2);
    // A running sum with one entry more than there are instances, so instance i owns the
    // primitives from entry i up to entry i + 1. Without instances the leading 0 remains, as
    // checked above.
    EXPECT_EQ(s.instance_primitive_offsets(), (std::vector<uint32_t>{0, 2, 4, 6}));
    const std::vector<PrimitiveGeometry> p = s.primitive_geometry();
    ASSERT_EQ(p.size(), 6u);
    // Records go instance by instance, triangles within. Record 3, for example, is triangle 1 of
    // instance 1: 3 % 2 and 3 / 2.
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(p[k].primitive_id, k % 2);
        EXPECT_EQ(p[k].instance_id, k / 2);
        EXPECT_EQ(p[k].material_id, 4);
        EXPECT_FLOAT_EQ(p[k].area, 0.5f);
        EXPECT_FLOAT_EQ(p[k].normal.z, 1.0f);
    }
    const float mirror[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0};  // negative determinant
    s.add_instance(0, mirror);
    // The mirror leaves points at z = 0 where they are, so the triangle's corners and winding do
    // not change. Flipping the normal by the sign of the determinant would be wrong here. Index 6
    // is the first record after three instances of two.
    EXPECT_FLOAT_EQ(s.primitive_geometry()[6].normal.z, 1.0f);  // z-mirror keeps the in-plane winding
    const float flip_x[12] = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    s.add_instance(0, flip_x);
    // World edges are (-1, 0, 0) and (-1, 1, 0), whose cross product points along -z. The normal
    // comes from the transformed corners, with no correction for the mirror.
    EXPECT_FLOAT_EQ(s.primitive_geometry()[8].normal.z, -1.0f);  // the winding flips in world space
    // Three points on one line give a zero cross product. The area is then 0 and the normal falls
    // back to +z, since a vector of length zero cannot be normalised.
    const int degenerate = s.add_mesh({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, {}, {{0, 1, 2}}, 1);
    s.add_instance(degenerate, kIdentity);
    EXPECT_EQ(s.primitive_geometry().back().area, 0.0f);
    EXPECT_EQ(s.primitive_geometry().back().normal.z, 1.0f);
}

// The normal matrix of each instance record maps an object normal to the world
// normal's direction: the inverse transpose of the linear part, up to a positive
// factor, for shears and for scales far from 1 alike.
TEST(VulkanSceneTransforms, NormalMatrixIsTheInverseTransposeUpToScale) {
    VulkanSceneManager s(vulkan_test_context(), kTraceShader);
    add_square(s, 0);
    const float translate[12] = {1, 0, 0, 5, 0, 1, 0, 6, 0, 0, 1, 7};
    const float shear[12] = {1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const float tiny[12] = {1e-3f, 0, 0, 0, 0, 1e-3f, 0, 0, 0, 0, 2e-3f, 0};
    const float mirror[12] = {-3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    // Inverse transposes, written out: a translation has none, the shear's is
    // [[1, 0, 0], [-2, 1, 0], [0, 0, 1]], a diagonal one inverts each entry.
    const float expected[4][9] = {{1, 0, 0, 0, 1, 0, 0, 0, 1},
                                  {1, 0, 0, -2, 1, 0, 0, 0, 1},
                                  {1e3f, 0, 0, 0, 1e3f, 0, 0, 0, 500},
                                  {-1.0f / 3.0f, 0, 0, 0, 1, 0, 0, 0, 1}};
    // Instance k uses the k-th transform, so this order must match the rows of the expected table.
    for (const float* t : {translate, shear, tiny, mirror}) s.add_instance(0, t);
    const RayQuerySceneTables tables = build_ray_query_scene_tables(s, false);
    for (int k = 0; k < 4; ++k) {
        // Three rows of four floats, the fourth being padding that must be zero. That is why the
        // comparison steps by 4 in this matrix and by 3 in the expected one.
        const float* m = tables.instance_records[k].normal_matrix;
        EXPECT_EQ(m[3], 0.0f);
        EXPECT_EQ(m[7], 0.0f);
        EXPECT_EQ(m[11], 0.0f);
        // A positive factor: the same direction, not flipped.
        const float factor = m[0] / expected[k][0];
        // The first entry is non-zero in all four expected matrices, so it can fix the common
        // factor. The sign matters: a negative factor would match the ratios of the mirror case
        // while turning its normals round.
        EXPECT_GT(factor, 0.0f) << k;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(m[4 * r + c], factor * expected[k][3 * r + c], 1e-6f) << k << " " << r << c;
    }
    // The translation is added to the point: 1 + 5 = 6 in x and 1 + 7 = 8 in z.
    const float3 p = transform_point(translate, {1, 1, 1});
    EXPECT_EQ(p.x, 6.0f);
    EXPECT_EQ(p.z, 8.0f);
    backend::SceneInstance inst;
    // The Vulkan field is 24 bits wide, so 16777216, which is 2^24, leaves 0 in it. The largest
    // index that survives is 16777215.
    EXPECT_EQ(top_level_record(inst, 16777216u, 0).instanceCustomIndex, 0u);
}

// Follows one scene through its states: empty, built, changed, refitted, cleared and reused. The
// revision counts builds and refits, and built tells whether the structures match the current
// transforms. The steps depend on one another, as the expected revisions add up along the way.
TEST(VulkanSceneBuild, BuildRefitReuseAndRevisions) {
    VulkanSceneManager s(vulkan_test_context(), kTraceShader);
    expect_error<std::runtime_error>([&] { s.build(); }, "Vulkan: cannot build an empty scene");
    expect_error<std::runtime_error>([&] { s.refit_ias(); }, "Vulkan: build the scene before updating instance transforms");
    expect_error<std::runtime_error>([&] { s.build_reuse_geometry(); },
                                     "Vulkan: no acceleration structures to reuse; call build first");
    expect_error<std::runtime_error>([&] { s.trace_closest({down_at(0.5f, 0.5f)}); },
                                     "Vulkan: build the scene before tracing rays");
    for (int k = 0; k < 3; ++k) add_square(s, k);
    // Meshes alone are not enough; a refit needs the structures of an earlier build.
    expect_error<std::runtime_error>([&] { s.refit_ias(); }, "Vulkan: build the scene before updating instance transforms");
    s.build();  // no instances: one identity instance per mesh
    ASSERT_EQ(s.instances.size(), 3u);
    EXPECT_EQ(s.instances[2].mesh_id, 2);
    EXPECT_TRUE(s.built);
    EXPECT_EQ(s.geometry_build_revision, 1u);
    s.build();
    // The default instances were added to the scene itself, so a second build finds them and adds
    // no more. The revision rises even though nothing changed.
    EXPECT_EQ(s.instances.size(), 3u);
    EXPECT_EQ(s.geometry_build_revision, 2u);
    const float up[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3};
    // All three squares lie on the same spot, so raising the middle one by 3 makes it the first
    // one met from above. The change marks the scene unbuilt, and tracing is refused until a
    // refit.
    s.update_instance_transform(1, up);
    EXPECT_FALSE(s.built);
    EXPECT_THROW(s.trace_closest({down_at(0.5f, 0.5f)}), std::runtime_error);
    s.refit_ias();
    EXPECT_TRUE(s.built);
    EXPECT_EQ(s.geometry_build_revision, 3u);
    EXPECT_FLOAT_EQ(s.max_height(), 3.0f);
    // From z = 5 down to z = 3 is a distance of 2. The old position would give 5, so this shows
    // that the refit reached the device structure.
    EXPECT_FLOAT_EQ(s.trace_closest({down_at(0.5f, 0.5f)})[0].t, 2.0f);  // the raised square
    // Drops the scene's parameters but keeps the acceleration structures, which is what lets the
    // next call succeed without new geometry work.
    s.clear_for_reuse();
    EXPECT_FALSE(s.built);
    EXPECT_EQ(s.num_bands, 0);
    s.build_reuse_geometry();
    EXPECT_TRUE(s.built);
    // Reuse restores the built state without counting as a new geometry, so the revision stays at
    // 3.
    EXPECT_EQ(s.geometry_build_revision, 3u);
    // A mesh and an instance added after the build: refit needs a new build.
    add_square(s, 0);
    // Mesh 3 is the square added just now and has no bottom-level structure yet. A refit can move
    // existing instances but cannot supply one, so it is refused with the same message as an
    // unbuilt scene.
    s.add_instance(3, kIdentity);
    expect_error<std::runtime_error>([&] { s.refit_ias(); }, "Vulkan: build the scene before updating instance transforms");
}

TEST(VulkanSceneBuild, AFailedBuildLeavesTheSceneUnbuiltAndUntraceable) {
    // The path names a file that does not exist, so the build gets as far as the trace pipeline
    // and stops there. Creating the scene with it raises no error.
    VulkanSceneManager s(vulkan_test_context(), std::string(QARO_TEST_SHADER_DIR) + "/missing_trace.spv");
    add_square(s, 0);
    expect_error<std::runtime_error>([&] { s.build(); },
                                     "Vulkan shader not found: " + std::string(QARO_TEST_SHADER_DIR) + "/missing_trace.spv");
    EXPECT_FALSE(s.built);
    // The revision is raised after the pipeline succeeds, not when the structures are made, so a
    // failed build leaves it at 0.
    EXPECT_EQ(s.geometry_build_revision, 0u);
    EXPECT_TRUE(s.tlas != nullptr);  // the structures exist, the pipeline does not
    // A refit tries to make the absent pipeline too and meets the same missing file, so the scene
    // stays unbuilt.
    EXPECT_THROW(s.refit_ias(), std::runtime_error);
    EXPECT_FALSE(s.built);
    // Reuse asks for the structures alone and succeeds. Tracing therefore has to check for the
    // pipeline itself and reports that with its own message.
    s.build_reuse_geometry();
    expect_error<std::runtime_error>([&] { s.trace_closest({down_at(0.5f, 0.5f)}); },
                                     "Vulkan: the scene has no trace pipeline; build the scene again");
    s.trace_shader = kTraceShader;  // the file is found again: a refit completes the scene
    // The path is read again at this point, so a corrected one takes effect without a new build.
    s.refit_ias();
    EXPECT_TRUE(s.built);
    EXPECT_TRUE(s.trace_closest({down_at(0.5f, 0.5f)})[0].hit);
}

TEST(VulkanTraceClosest, BuffersGrowByDoublingAndHitsAreCompleted) {
    VulkanSceneManager s(vulkan_test_context(), kTraceShader);
    add_square(s, 3);
    add_square(s, 5, true);
    // Three squares lie above one another at z = 0, 1 and 2. The top one is the second mesh, with
    // its own material and vertex normals, so a ray from above and one from below meet different
    // instances and both ways of finding the shading normal.
    s.add_instance(0, 0, 0, 0, 1);
    s.add_instance(0, 0, 0, 1, 1);
    s.add_instance(1, 0, 0, 2, 1);
    s.build();
    // An empty request returns before any buffer is made.
    EXPECT_TRUE(s.trace_closest({}).empty());
    EXPECT_EQ(s.trace_capacity, 0u);  // nothing allocated
    // One more than 64, so the capacity has to step to the next power of two, 128.
    std::vector<Ray> rays(65, down_at(0.75f, 0.25f));
    rays[64] = down_at(5.0f, 5.0f);  // a miss
    const std::vector<RayHit> hits = s.trace_closest(rays);
    EXPECT_EQ(s.trace_capacity, 128u);
    // 4096 / 128 gives 32 bytes for a ray record and the same for a hit record. A change to either
    // struct's size in the shader interface shows up here.
    EXPECT_EQ(s.trace_ray_buffer->size, 4096u);
    EXPECT_EQ(s.trace_hit_buffer->size, 4096u);
    const RayHit& h = hits[0];
    EXPECT_TRUE(h.hit);
    EXPECT_EQ(h.instance_id, 2);
    // At (0.75, 0.25) x is larger than y, so the ray meets triangle 0. From z = 5 to the top
    // square at z = 2 the distance is 3.
    EXPECT_EQ(h.primitive_id, 0);
    EXPECT_EQ(h.global_primitive_id, 4);  // two instances of two triangles before it
    EXPECT_EQ(h.material_id, 5);
    EXPECT_FALSE(h.is_back_face);
    EXPECT_FLOAT_EQ(h.t, 3.0f);
    EXPECT_FLOAT_EQ(h.position.z, 2.0f);
    EXPECT_FLOAT_EQ(h.normal.z, 1.0f);
    EXPECT_FLOAT_EQ(h.geometric_normal.z, 1.0f);
    const RayHit& miss = hits[64];
    EXPECT_FALSE(miss.hit);
    EXPECT_EQ(miss.t, 100.0f);  // the trace shader writes t_max and -1 ids for a miss
    EXPECT_EQ(miss.instance_id, -1);
    EXPECT_EQ(miss.primitive_id, -1);
    EXPECT_EQ(miss.global_primitive_id, -1);
    EXPECT_EQ(miss.material_id, -1);
    EXPECT_FALSE(miss.is_back_face);
    EXPECT_EQ(miss.normal.z, 1.0f);
    // Starts below all the squares and points upwards, so the square at z = 0 comes first and is
    // met from behind. At (0.25, 0.75) y is larger than x, which selects triangle 1.
    Ray up = down_at(0.25f, 0.75f, -1.0f);
    up.direction = {0, 0, 1};
    const RayHit back = s.trace_closest(std::vector<Ray>(100, up))[0];
    // 100 rays fit into the 128 slots, so the buffers are kept. The ray count and the capacity
    // differ from here on, and just the first 100 records belong to this call.
    EXPECT_EQ(s.trace_capacity, 128u);  // reused
    EXPECT_TRUE(back.is_back_face);
    EXPECT_EQ(back.instance_id, 0);
    EXPECT_EQ(back.primitive_id, 1);
    EXPECT_EQ(back.global_primitive_id, 1);
    EXPECT_FLOAT_EQ(back.geometric_normal.z, -1.0f);  // against the ray
    EXPECT_FLOAT_EQ(back.normal.z, -1.0f);            // no vertex normals: the geometric one
}

TEST(VulkanTraceClosest, LidarReflectanceReadsOneBandOrTheBackSide) {
    VulkanSceneManager s(vulkan_test_context(), kTraceShader);
    // Two bands and four values. A front spectrum takes two values from the material's offset on;
    // a leaf has its back spectrum in the two after them.
    s.set_num_bands(2);
    s.upload_spectral_params({0.1f, 0.2f, 0.3f, 0.4f});
    s.add_material(MaterialType::diffuse, 1);
    s.add_material(MaterialType::leaf, 0);
    // A negative material returns zero before the band is looked at, so even band 99 raises no
    // error.
    EXPECT_EQ(s.lidar_reflectance(-1, 99, false), 0.0f);
    // A diffuse material ignores the back flag: offset 1 plus band 1 is index 2, which holds 0.3.
    EXPECT_EQ(s.lidar_reflectance(0, 1, true), 0.3f);
    EXPECT_EQ(s.lidar_reflectance(1, 1, false), 0.2f);
    // For the leaf the back flag skips one full front spectrum: 0 + 2 + 1 is index 3, holding 0.4.
    // The front lookup above stops at index 1, holding 0.2.
    EXPECT_EQ(s.lidar_reflectance(1, 1, true), 0.4f);
    expect_error<std::out_of_range>([&] { s.lidar_reflectance(0, 2, false); }, "Vulkan LiDAR band is invalid");
    // The band is valid, but offset 3 plus band 1 is index 4 in an array of four. The spectrum
    // bound is thus checked apart from the band bound, with its own message.
    s.add_material(MaterialType::diffuse, 3);
    expect_error<std::out_of_range>([&] { s.lidar_reflectance(2, 1, false); }, "Vulkan LiDAR material spectrum is invalid");
}

TEST(VulkanSceneTables, PackMeshesInstancesMaterialsAndPlaceholders) {
    VulkanSceneManager s(vulkan_test_context(), kTraceShader);
    add_square(s, 0);
    add_square(s, 1, true);
    // The normal matrix must hold the inverse of this factor, 0.5, which is checked below.
    const float scale_x2[12] = {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    s.add_instance(0, scale_x2);
    s.add_instance(1, kIdentity);
    s.add_instance(0, kIdentity);
    // Added straight to the list instead of through add_material, so the raw parameters can be set
    // before they are packed.
    MaterialData& m = s.materials.emplace_back();
    m.params[0] = 0.25f;
    m.params[8] = 0.5f;
    m.params[9] = 9.0f;
    const RayQuerySceneTables t = build_ray_query_scene_tables(s, false);
    ASSERT_EQ(t.mesh_records.size(), 2u);
    EXPECT_EQ(t.mesh_records[0].first_normal, 0u);
    // The first mesh has no normals, so it adds nothing to the normal array and the second also
    // starts at 0. Vertices and triangles do advance, by 4 and 2.
    EXPECT_EQ(t.mesh_records[1].first_normal, 0u);
    EXPECT_EQ(t.mesh_records[1].first_vertex, 4u);
    EXPECT_EQ(t.mesh_records[1].first_triangle, 2u);
    // Four normals of four floats each. The separate normal_count is in normals, not floats, and
    // is 4.
    EXPECT_EQ(t.normals.size(), 16u);  // only the second mesh's normals
    EXPECT_EQ(t.vertices[3], 1.0f);
    EXPECT_EQ(t.instance_records[0].normal_matrix[0], 0.5f);
    EXPECT_EQ(t.instance_records[0].normal_matrix[3], 0.0f);
    // With the second argument false the first primitive stays 0, even for the third instance.
    // With true, further down, it becomes a running sum: 2 and 4 after one and two instances of
    // two triangles.
    EXPECT_EQ(t.instance_records[2].first_primitive, 0u);
    EXPECT_EQ(t.material_records[0].parameter0, 0.25f);
    // The first parameter has a field of its own, so the array is shifted by one: params[8] lands
    // in parameters[7].
    EXPECT_EQ(t.material_records[0].parameters[7], 0.5f);
    // A scene without turbid media still gets one record, so there is something to bind. The count
    // of 0 tells the two apart, and the material's medium id of -1 refers to none.
    EXPECT_EQ(t.turbid_media.size(), 1u);
    EXPECT_EQ(t.turbid_media[0].orientation, 0);  // an all-zero record
    EXPECT_EQ(t.medium_count, 0u);
    EXPECT_EQ(t.material_medium_ids, std::vector<int32_t>{-1});
    EXPECT_EQ(t.normal_count, 4u);
    VulkanSceneManager bare(vulkan_test_context(), kTraceShader);
    add_square(bare, 0);
    const RayQuerySceneTables no_normals = build_ray_query_scene_tables(bare, false);
    EXPECT_EQ(no_normals.normal_count, 0u);
    EXPECT_EQ(no_normals.normals, std::vector<float>(4, 0.0f));  // a placeholder to bind, not an empty upload
    const RayQuerySceneTables rrt = build_ray_query_scene_tables(s, true);
    EXPECT_EQ(rrt.instance_records[1].first_primitive, 2u);
    EXPECT_EQ(rrt.instance_records[2].first_primitive, 4u);
}

TEST(VulkanScenePipelines, FilesBesideTheTraceShaderAndTheirErrors) {
    const std::string dir = ::testing::TempDir() + "qaro_vk_pipelines";
    std::filesystem::create_directories(dir);
    // SPIR-V is a stream of 32-bit words, so a length that is not a multiple of 4 is refused from
    // the size alone.
    std::ofstream(dir + "/forward_flux.spv", std::ios::binary) << "abcdef";  // 6 bytes
    // The temporary directory can outlive a run, so files that have to be missing are removed.
    // Removing one that is not there is no error.
    std::filesystem::remove(dir + "/physiology.spv");
    std::filesystem::remove(dir + "/backward_optical_16.spv");
    // The trace file itself need not exist, because this scene is never built. Its path just
    // supplies the directory for the other shaders.
    VulkanSceneManager s(vulkan_test_context(), dir + "/trace.spv");
    expect_error<std::out_of_range>([&] { s.create_optical_pipeline(6, false); },
                                    "Vulkan optical pipeline index is invalid");
    // The index is checked before the shared layouts are made, so a wrong one leaves no Vulkan
    // objects behind.
    EXPECT_EQ(s.optical_pipelines.shared.set_layout, VK_NULL_HANDLE);  // nothing made
    // Index 2 is the program for 16 bands, which is where the file name comes from. The layouts
    // come before the file is read, so they exist after this failure.
    expect_error<std::runtime_error>([&] { s.create_optical_pipeline(2, false); },
                                     "Vulkan shader not found: " + dir + "/backward_optical_16.spv");
    const VkPipelineLayout shared = s.optical_pipelines.shared.layout;
    EXPECT_NE(shared, VK_NULL_HANDLE);  // the layouts stay for the next attempt
    EXPECT_THROW(s.create_optical_pipeline(2, true), std::runtime_error);
    // A second attempt, also with the other flag value, must find the same handle. Replacing it
    // would leave pipelines made earlier tied to a different layout object.
    EXPECT_EQ(s.optical_pipelines.shared.layout, shared);  // made once
    expect_error<std::runtime_error>([&] { s.create_flux_pipeline(); },
                                     "Invalid SPIR-V shader: " + dir + "/forward_flux.spv");
    expect_error<std::runtime_error>([&] { s.create_pipeline(pipeline_descriptions::physiology, s.physiology_pipeline); },
                                     "Vulkan shader not found: " + dir + "/physiology.spv");
    // Here too the layout outlives the failure while the pipeline handle stays null. Whether a
    // pipeline can be used must therefore be read from the pipeline handle, not from the layout.
    EXPECT_NE(s.physiology_pipeline.set_layout, VK_NULL_HANDLE);
    EXPECT_EQ(s.physiology_pipeline.pipeline, VK_NULL_HANDLE);
}
