// Host-side checks of the Vulkan microwave wavefront and Turbid leaf RRT runs:
// shapes and messages in their order, table contents, and offsets checked in
// 64-bit arithmetic. No device is needed.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vulkan/microwave_inputs.hpp"
#include "vulkan/turbid_leaf_rrt_inputs.hpp"

namespace {

using qaro::vulkan::MicrowaveWavefrontInputs;
using qaro::vulkan::TurbidLeafRRTGpuInputs;

// One soil, one vegetation and one trunk material, R = 2, two rays.
struct MicrowaveTables {
    // Three materials in total, so valid ids run from 0 to 2. The table lengths below are written
    // out for these counts; changing a count without resizing the tables turns the valid case into
    // a failing one.
    int max_depth = 2, S = 1, V = 1, T = 1, R = 2;
    std::vector<float> origins = std::vector<float>(8, 0.0f), directions = std::vector<float>(8, 0.0f);
    // One entry for each kind of material and one -1 for none, so the valid case passes through
    // all the permitted kinds of entry.
    std::vector<int> material_map = {0, 1, 2, -1};
    std::vector<float> passive = std::vector<float>(8, 0.0f), active = std::vector<float>(8, 0.0f),
                       smooth = std::vector<float>(4, 0.0f), vegetation = std::vector<float>(8, 0.0f),
                       trunks = std::vector<float>(8, 0.0f), trunk_response = std::vector<float>(8, 0.0f),
                       dihedral = std::vector<float>(qaro::vulkan::kTrunkDihedralValues, 0.0f),
                       dihedral_ground = std::vector<float>(4, 0.0f);
    // Vegetation: a 1 x 2 x 3 table at offsets 0; trunk: no tables.
    std::vector<unsigned> lut_info = {0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Sized exactly for the 1 x 2 x 3 table: 1 * 2 * 3 * 16 = 96 Mueller values, 1 * 2 = 2 cosine
    // values and 1 * 2 * 3 = 6 azimuth values. With no slack, removing one value or moving an
    // offset by one is enough to reach past the end.
    std::vector<float> mueller = std::vector<float>(96, 0.0f), cosine = std::vector<float>(2, 0.0f),
                       azimuth = std::vector<float>(6, 0.0f);

    // The list is positional and must follow the field order of MicrowaveWavefrontInputs. Many
    // neighbours share a type, so two swapped entries would still compile and show up merely as a
    // wrong message.
    MicrowaveWavefrontInputs inputs() const {
        return {max_depth, S,         V,      T,     R,     origins,  directions,      material_map,
                passive,   active,    smooth, vegetation, trunks, trunk_response, dihedral, dihedral_ground,
                lut_info,  mueller,   cosine, azimuth};
    }
};

// Turns a refusal into its text and acceptance into an empty string, so valid and failing cases
// share one comparison. Exceptions of another type are not caught and fail the test, which fixes
// std::invalid_argument as the error type.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Keeps the order of a run: rays first, then tables if there is at least one ray. Faults in both
// are therefore reported as ray or dimension faults.
void check_all(const MicrowaveTables& t) {
    const MicrowaveWavefrontInputs in = t.inputs();
    if (qaro::vulkan::check_microwave_rays(in) > 0) qaro::vulkan::check_microwave_tables(in);
}

// The change is applied to a fresh valid set of tables, and an empty message means the changed set
// must still be accepted.
struct MicrowaveCase {
    const char* name;
    std::function<void(MicrowaveTables&)> change;
    const char* message;
};

class MicrowaveChecks : public ::testing::TestWithParam<MicrowaveCase> {};

// The tables are built anew for each case, so a change cannot leak into the next one. The change
// has to come before check_all, which is where the inputs are assembled.
TEST_P(MicrowaveChecks, RefusesWithItsMessage) {
    MicrowaveTables t;
    GetParam().change(t);
    EXPECT_EQ(message_of([&] { check_all(t); }), GetParam().message) << GetParam().name;
}

const char* const kDims = "Vulkan microwave wavefront received invalid dimensions";
const char* const kRays = "Vulkan microwave origins and directions must have shape (N, 4)";
const char* const kSoil = "Vulkan microwave soil response tables have invalid sizes";
const char* const kData = "Vulkan microwave vegetation/trunk data has invalid sizes";
// An entry is judged against the sum of the three material counts. With one of each, 3 and -2 are
// the nearest values outside the permitted range of -1 to 2.
const char* const kMap = "Vulkan microwave material map entries must be -1 or a soil, vegetation or trunk material";
const char* const kLut = "Vulkan microwave lut_info entries point outside the scattering tables";

// The labels contain spaces, which test names may not, so names are built from the index and the
// label is printed on failure. In the last case 0xFFFFFFF0 plus the 96 Mueller values would wrap
// to 80 in 32 bits and seem to fit; in 64 bits it is far past the end. The three dimensions of
// 0xFFFFFFFF do the same to a 64-bit product, so that product needs an overflow guard of its own.
INSTANTIATE_TEST_SUITE_P(
    Table, MicrowaveChecks,
    ::testing::Values(
        MicrowaveCase{"valid", [](MicrowaveTables&) {}, ""},
        MicrowaveCase{"max_depth 0", [](MicrowaveTables& t) { t.max_depth = 0; }, kDims},
        MicrowaveCase{"R 1", [](MicrowaveTables& t) { t.R = 1; }, kDims},
        MicrowaveCase{"negative trunks", [](MicrowaveTables& t) { t.T = -1; }, kDims},
        MicrowaveCase{"ragged origins", [](MicrowaveTables& t) { t.origins.resize(7); }, kRays},
        MicrowaveCase{"directions differ", [](MicrowaveTables& t) { t.directions.resize(4); }, kRays},
        MicrowaveCase{"no rays skip the tables", [](MicrowaveTables& t) {
                          // Besides the rays, the soil table, the lut_info and the map are broken
                          // too. An empty message proves that zero rays end the checks before the
                          // tables are looked at.
                          t.origins.clear(), t.directions.clear(), t.passive.clear(), t.lut_info.clear();
                          t.material_map = {7};
                      }, ""},
        MicrowaveCase{"passive soil", [](MicrowaveTables& t) { t.passive.pop_back(); }, kSoil},
        MicrowaveCase{"smooth soil", [](MicrowaveTables& t) { t.smooth.push_back(0.0f); }, kSoil},
        MicrowaveCase{"one trunk needs 131584 dihedral values", [](MicrowaveTables& t) { t.dihedral.pop_back(); },
                      kData},
        MicrowaveCase{"lut_info length", [](MicrowaveTables& t) { t.lut_info.resize(8); }, kData},
        MicrowaveCase{"map entry past the materials", [](MicrowaveTables& t) { t.material_map[1] = 3; }, kMap},
        MicrowaveCase{"map entry below -1", [](MicrowaveTables& t) { t.material_map[3] = -2; }, kMap},
        MicrowaveCase{"Mueller table too short", [](MicrowaveTables& t) { t.mueller.pop_back(); }, kLut},
        MicrowaveCase{"cosine CDF offset past the end", [](MicrowaveTables& t) { t.lut_info[1] = 1; }, kLut},
        MicrowaveCase{"azimuth CDF too short", [](MicrowaveTables& t) { t.azimuth.resize(5); }, kLut},
        MicrowaveCase{"dimensions whose product wraps 64 bits",
                      [](MicrowaveTables& t) { t.lut_info[11] = t.lut_info[12] = t.lut_info[13] = 0xFFFFFFFFu; },
                      kLut},
        MicrowaveCase{"huge offset does not wrap", [](MicrowaveTables& t) { t.lut_info[0] = 0xFFFFFFF0u; }, kLut}),
    [](const ::testing::TestParamInfo<MicrowaveCase>& info) { return "case" + std::to_string(info.index); });

TEST(MicrowaveInputs, MaterialMapMustCoverEveryPrimitive) {
    // Four entries cover material ids 0 to 3, so id 4 is the first one without an entry. A scene
    // id of -1 is refused here, although -1 is permitted as a value inside the map.
    const std::vector<int> map(4, 0);
    EXPECT_NO_THROW(qaro::vulkan::check_material_map_covers({0, 1, 2, 3}, map));
    EXPECT_EQ(message_of([&] { qaro::vulkan::check_material_map_covers({0, 4}, map); }),
              "Vulkan microwave material map does not cover scene materials");
    EXPECT_EQ(message_of([&] { qaro::vulkan::check_material_map_covers({-1}, map); }),
              "Vulkan microwave material map does not cover scene materials");
}

// Two samples, one band, a scene of 2 instances and 1 medium.
struct RrtArrays {
    // Three floats for each of the two samples, with both normals along +z.
    std::vector<float> positions = std::vector<float>(6, 0.0f), normals = {0, 0, 1, 0, 0, 1};
    // Sample i owns the active entries from offsets[i] up to, but not including, offsets[i + 1].
    // Sample 0 has the single entry 0 and sample 1 has an empty range, 1 to 1. Its -1 ids put
    // sample 1 in no medium and on no instance, so the valid case covers both forms.
    std::vector<int> medium_ids = {0, -1}, instance_ids = {0, -1}, offsets = {0, 1, 1}, active_media = {0},
                     active_instances = {1};
    int n_bands = 1, rays = 4, depth = 2;
    // The directional table, the instance radiance and the emissivity are left empty, which the
    // valid case accepts. Once filled, their lengths are checked, as the cases below do with 1 and
    // 3 values for 2 instances.
    std::vector<float> sun = {1.0f}, sky = {0.5f}, table, reflectance = {0.1f}, back = {0.1f}, transmittance = {0.1f},
                       lw, emissivity;
    // Length 2 on purpose, so a test can tell a normalised direction from a copied one.
    float sun_dir[3] = {0.0f, 0.0f, 2.0f};

    // Positional like the microwave version, with the same risk of swapped neighbours of equal
    // type. The sun direction is an array and is filled in afterwards, element by element.
    TurbidLeafRRTGpuInputs inputs() const {
        TurbidLeafRRTGpuInputs in{positions, normals,     medium_ids,    instance_ids, offsets, active_media,
                                  active_instances, n_bands, rays,   depth,        sun,     sky,
                                  table,     reflectance, back,          transmittance, false, lw,
                                  emissivity};
        for (int a = 0; a < 3; ++a) in.sun_dir[a] = sun_dir[a];
        return in;
    }
};

struct RrtCase {
    const char* name;
    std::function<void(RrtArrays&)> change;
    const char* message;
};

class RrtChecks : public ::testing::TestWithParam<RrtCase> {};

TEST_P(RrtChecks, RefusesWithItsMessage) {
    RrtArrays a;
    GetParam().change(a);
    const TurbidLeafRRTGpuInputs in = a.inputs();
    // Receives the normalised direction. The refusal cases need it just as an argument; its
    // content is tested separately below.
    float sun[3];
    EXPECT_EQ(message_of([&] {
                  // The sample check returns the sample count and guards the second call, as a run
                  // does. The 2 and 1 are the scene's instances and media; the id cases depend on
                  // them, since instance 2 and medium 1 are the first ids outside.
                  if (qaro::vulkan::check_turbid_leaf_rrt_samples(in) > 0)
                      qaro::vulkan::check_turbid_leaf_rrt_inputs(in, 2, 1, sun);
              }),
              GetParam().message)
        << GetParam().name;
}

// Lengths miss by little: the sky table has 511 values where 1 * 16 * 32 = 512 are needed. The
// three bad offset lists each break a different part of the shared rule: {-1, 1, 1} its start, {1,
// 0, 1} its order and {0, 1, 2} its end, as there is one active entry.
INSTANTIATE_TEST_SUITE_P(
    Table, RrtChecks,
    ::testing::Values(
        RrtCase{"valid", [](RrtArrays&) {}, ""},
        RrtCase{"33 bands", [](RrtArrays& a) { a.n_bands = 33; }, "Vulkan turbid leaf RRT supports 1 to 32 bands"},
        RrtCase{"no rays", [](RrtArrays& a) { a.rays = 0; }, "Vulkan turbid leaf RRT rays_per_sample must be positive"},
        RrtCase{"depth 0", [](RrtArrays& a) { a.depth = 0; }, "Vulkan turbid leaf RRT max_depth must be positive"},
        RrtCase{"ragged normals", [](RrtArrays& a) { a.normals.pop_back(); },
                "Vulkan turbid leaf RRT sample arrays have inconsistent shapes"},
        RrtCase{"empty samples skip the rest", [](RrtArrays& a) {
                    a.positions.clear(), a.normals.clear(), a.medium_ids.clear(), a.instance_ids.clear();
                    // The offsets and the sun array would both be refused with samples present. No
                    // message is expected, so a count of zero must end the checks first.
                    a.offsets = {5}, a.sun.clear();
                }, ""},
        RrtCase{"offsets length", [](RrtArrays& a) { a.offsets.pop_back(); },
                "Vulkan turbid leaf RRT active_offsets must have [n_samples + 1]"},
        RrtCase{"active arrays differ", [](RrtArrays& a) { a.active_instances.push_back(0); },
                "Vulkan turbid leaf RRT active medium/instance id arrays must match"},
        RrtCase{"optics", [](RrtArrays& a) { a.back.push_back(0.0f); },
                "Vulkan turbid leaf RRT medium optics must be [n_media * n_bands]"},
        RrtCase{"sky", [](RrtArrays& a) { a.sky.clear(); }, "Vulkan turbid leaf RRT sun/sky arrays must match n_bands"},
        RrtCase{"instance radiance", [](RrtArrays& a) { a.lw = {1.0f}; },
                "Vulkan turbid leaf RRT instance_lw_radiance must have [num_instances]"},
        RrtCase{"instance emissivity", [](RrtArrays& a) { a.emissivity = {1.0f, 1.0f, 1.0f}; },
                "Vulkan turbid leaf RRT instance_emissivity must have [num_instances]"},
        RrtCase{"directional sky", [](RrtArrays& a) { a.table.assign(511, 0.0f); },
                "Vulkan turbid leaf RRT directional sky must have n_bands * 16 * 32"},
        RrtCase{"zero sun", [](RrtArrays& a) { a.sun_dir[2] = 0.0f; },
                "Vulkan turbid leaf RRT sun direction must be non-zero"},
        RrtCase{"offsets starting below 0", [](RrtArrays& a) { a.offsets = {-1, 1, 1}; },
                "active_medium_offsets must start at 0 or more, never decrease and end inside the active arrays"},
        RrtCase{"offsets decreasing", [](RrtArrays& a) { a.offsets = {1, 0, 1}; },
                "active_medium_offsets must start at 0 or more, never decrease and end inside the active arrays"},
        RrtCase{"offsets ending past the active arrays", [](RrtArrays& a) { a.offsets = {0, 1, 2}; },
                "active_medium_offsets must start at 0 or more, never decrease and end inside the active arrays"},
        RrtCase{"medium id outside the scene", [](RrtArrays& a) { a.medium_ids[0] = 1; },
                "medium_ids must be -1 or an optical turbid medium of the scene"},
        RrtCase{"active instance outside the scene", [](RrtArrays& a) { a.active_instances[0] = 2; },
                "active_instance_ids must be -1 or instances of the scene"}),
    [](const ::testing::TestParamInfo<RrtCase>& info) { return "case" + std::to_string(info.index); });

TEST(TurbidLeafRrtInputs, SunDirectionIsNormalisedAndWorkSizeIs64Bit) {
    RrtArrays a;
    float sun[3];
    // Called directly, without the sample check, because the arrays are known to be valid and
    // non-empty here.
    qaro::vulkan::check_turbid_leaf_rrt_inputs(a.inputs(), 2, 1, sun);
    EXPECT_FLOAT_EQ(sun[2], 1.0f);
    // The product 2000000000 * 2 * 32 is 128000000000, about thirty times what 32 bits can hold.
    // The arrays still describe one band, which does not matter because the validation is not run
    // again.
    a.rays = 2000000000;
    a.n_bands = 32;
    EXPECT_EQ(qaro::vulkan::turbid_leaf_rrt_work_size(a.inputs()), uint64_t{2000000000} * 2 * 32);
}

}  // namespace
