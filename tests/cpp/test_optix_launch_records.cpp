// The wire records of the OptiX runs: LaunchParams and the microwave launch
// record keep their byte layout, microwave materials pack into their 96-byte
// device records, and shader binding table records carry the packed header and
// their payload.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "optix/launch_params.hpp"
#include "optix/microwave_records.hpp"
#include "optix/sbt_records.hpp"

using namespace qaro;
using namespace qaro::optix;

namespace {

// Copying with memcpy reads a field at any byte offset without alignment or aliasing trouble.
// Nothing checks the bounds, so the caller must keep offset plus sizeof(T) inside the record.
template <typename T>
T read_at(const void* record, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
    return v;
}

// Tests the half-open range from `from` up to but excluding `to`, so adjacent ranges can share a
// bound. An empty range counts as zero.
bool all_zero(const void* record, size_t from, size_t to) {
    const uint8_t* b = static_cast<const uint8_t*>(record);
    for (size_t i = from; i < to; ++i)
        if (b[i] != 0) return false;
    return true;
}

}  // namespace

TEST(LaunchRecord, FieldsLandAtTheirWireOffsets) {
    // Starting from an all-zero record lets the range checks at the end show that none of the
    // writes below spilled into reserved bytes.
    LaunchParams p = zeroed_launch_params();
    EXPECT_TRUE(all_zero(&p, 0, sizeof p));
    p.max_output_order = 4;
    p.scene.num_bands = 7;
    // All eight bytes differ, so a shifted or half-written field cannot read back as the same
    // value.
    p.hits = 0x1122334455667788ull;
    p.flux_scale = 2.5;
    p.batch_photons = 1000;
    p.lidar_flag_1044 = 1;
    p.lidar_direct_mode = 1;
    p.eb_sun_dir[2] = -1.0f;
    p.max_bounces = 9;
    p.eb_mb_max_depth = 3;
    p.tvl_thermal_mode = 1;
    p.tvl_instance_emissivity = 0xABCDull;
    EXPECT_EQ(read_at<int32_t>(&p, 44), 4);
    // The scene block starts at byte 64 and num_bands sits 184 bytes into it, at absolute offset
    // 248.
    EXPECT_EQ(read_at<uint32_t>(&p, 64 + 184), 7u);
    EXPECT_EQ(read_at<uint64_t>(&p, 720), 0x1122334455667788ull);
    EXPECT_EQ(read_at<double>(&p, 864), 2.5);
    EXPECT_EQ(read_at<int32_t>(&p, 916), 1000);
    EXPECT_EQ(read_at<uint32_t>(&p, 1044), 1u);
    EXPECT_EQ(read_at<uint8_t>(&p, 1112), 1);
    // This is element 2 of a float array, so the array itself starts 8 bytes earlier, at 1164.
    EXPECT_EQ(read_at<float>(&p, 1172), -1.0f);
    EXPECT_EQ(read_at<int32_t>(&p, 1248), 9);
    EXPECT_EQ(read_at<int32_t>(&p, 1336), 3);
    EXPECT_EQ(read_at<uint8_t>(&p, 1504), 1);
    EXPECT_EQ(read_at<uint64_t>(&p, 1520), 0xABCDull);
    // A backward launch without optional products: bytes 8-43 zero, 44 still the
    // order.
    EXPECT_TRUE(all_zero(&p, 8, 44));
    EXPECT_TRUE(all_zero(&p, 1072, 1080));  // reserved inside the lidar block
}

TEST(MicrowaveRecord, LaunchRecordFieldsAndGapsKeepTheirPlaces) {
    MicrowaveLaunchParams p;
    // Clears padding as well as fields, which the gap checks at the end of this test depend on.
    std::memset(static_cast<void*>(&p), 0, sizeof p);
    p.mw_n_channels = 4;
    p.mw_sensor.width = 33;
    p.mw_max_depth = 6;
    p.mw_n_pixels = 1089;
    p.mw_num_repetitions = 2;
    EXPECT_EQ(read_at<uint32_t>(&p, 16), 4u);
    EXPECT_EQ(read_at<int32_t>(&p, 72 + 4),
              33);  // SensorData.width sits 4 bytes into the sensor
    EXPECT_EQ(read_at<int32_t>(&p, 208), 6);
    EXPECT_EQ(read_at<uint32_t>(&p, 240), 1089u);
    EXPECT_EQ(read_at<int32_t>(&p, 272), 2);
    // These are gaps between fields, as half-open ranges. For example, mw_n_pixels fills bytes 240
    // to 243 and its gap starts at 244. A field that grew or moved into a gap would leave nonzero
    // bytes there or fail its offset check above.
    for (auto [from, to] : {std::pair<size_t, size_t>{20, 24}, {44, 48}, {216, 224}, {244, 260}, {276, 280}})
        EXPECT_TRUE(all_zero(&p, from, to)) << from;
}

TEST(MicrowaveRecord, SoilPacksItsTwelveParametersWithRoughnessDefaults) {
    MicrowaveMaterialInput soil;
    soil.type = 1;
    // Each slot gets its own value so that a swap shows up. Parameter k lands at byte 8 + 4k:
    // params[7] is 8.5 at 36 and params[8] is 9.5 at 40.
    for (int k = 0; k < 12; ++k) soil.params[k] = 1.5f + k;
    soil.params[9] = 3.9f;
    // Zero and a negative value both count as unset here: slot 10 packs as 0.008 at byte 48 and
    // slot 11 as 0.04 at byte 52.
    soil.params[10] = 0.0f;
    soil.params[11] = -1.0f;
    const mw::MwMaterialData m = mw::pack_material(soil, {});
    EXPECT_EQ(read_at<uint32_t>(m.bytes, 0), 1u);
    EXPECT_EQ(read_at<float>(m.bytes, 8), 1.5f);
    EXPECT_EQ(read_at<float>(m.bytes, 36), 8.5f);
    EXPECT_EQ(read_at<float>(m.bytes, 40), 9.5f);
    EXPECT_EQ(read_at<int32_t>(m.bytes, 44), 3);  // truncated toward zero
    EXPECT_EQ(read_at<float>(m.bytes, 48), 0.008f);
    EXPECT_EQ(read_at<float>(m.bytes, 52), 0.04f);
    EXPECT_TRUE(all_zero(m.bytes, 56, 96));
}

TEST(MicrowaveRecord, TrunkCarriesTableAddressesDimensionsAndSpecularTable) {
    MicrowaveMaterialInput trunk;
    trunk.type = 3;
    for (int k = 0; k < 12; ++k) trunk.params[k] = float(k + 1);
    trunk.n_cti = 2, trunk.n_cts = 3, trunk.n_dphi = 4;
    // Each table holds exactly the count its dimensions need, 384, 6, 24 and 80 floats, so
    // check_material_tables below accepts the smallest valid sizes.
    trunk.mueller_lut.assign(2 * 3 * 4 * 16, 0.1f);
    trunk.cdf_cos_theta.assign(6, 0.5f);
    trunk.cdf_dphi.assign(24, 0.5f);
    trunk.n_specular = 5;
    trunk.specular_mueller.assign(5 * 16, 0.2f);
    // The addresses are made-up numbers that are only stored. The first three land together at 40,
    // 48 and 56, the fourth at 80 beside the specular count.
    const mw::MwMaterialData m = mw::pack_material(trunk, {0x1000, 0x2000, 0x3000, 0x4000});
    EXPECT_EQ(read_at<float>(m.bytes, 32), 7.0f);
    EXPECT_EQ(read_at<uint32_t>(m.bytes, 36),
              0u);  // the trunk's seventh value is its last
    EXPECT_EQ(read_at<uint64_t>(m.bytes, 40), 0x1000u);
    EXPECT_EQ(read_at<uint64_t>(m.bytes, 48), 0x2000u);
    EXPECT_EQ(read_at<uint64_t>(m.bytes, 56), 0x3000u);
    EXPECT_EQ(read_at<int32_t>(m.bytes, 64), 2);
    EXPECT_EQ(read_at<int32_t>(m.bytes, 68), 3);
    EXPECT_EQ(read_at<int32_t>(m.bytes, 72), 4);
    EXPECT_EQ(read_at<uint64_t>(m.bytes, 80), 0x4000u);
    EXPECT_EQ(read_at<int32_t>(m.bytes, 88), 5);
    EXPECT_NO_THROW(mw::check_material_tables({trunk}));

    // The same nonzero addresses go in, but this material has no tables, so the packer must drop
    // them rather than store pointers to nothing.
    MicrowaveMaterialInput plain;
    plain.type = 2;
    const mw::MwMaterialData v = mw::pack_material(plain, {0x1000, 0x2000, 0x3000, 0x4000});
    EXPECT_TRUE(all_zero(v.bytes, 40, 96));  // no table: zero table fields
}

// One refusal case: `shorten` picks the damage done in the switch below, and `message` is the
// expected text after the material prefix.
struct NarrowRow {
    int shorten;  // 0 Mueller, 1 cos-theta CDF, 2 dphi CDF, 3 specular, 4 negative
                  // dimension, 5 unknown type
    const char* message;
};

class NarrowTables : public ::testing::TestWithParam<NarrowRow> {};

// Starts from a trunk whose tables are exactly long enough and breaks one thing per row. Row 0,
// for instance, leaves 191 of the 2 x 2 x 3 x 16 = 192 Mueller values.
TEST_P(NarrowTables, AreRefusedOnTheHost) {
    MicrowaveMaterialInput t;
    t.type = 3;
    t.n_cti = 2, t.n_cts = 2, t.n_dphi = 3;
    t.mueller_lut.assign(2 * 2 * 3 * 16, 0.0f);
    t.cdf_cos_theta.assign(4, 0.0f);
    t.cdf_dphi.assign(12, 0.0f);
    t.n_specular = 2;
    t.specular_mueller.assign(32, 0.0f);
    switch (GetParam().shorten) {
        case 0:
            t.mueller_lut.pop_back();
            break;
        case 1:
            t.cdf_cos_theta.pop_back();
            break;
        case 2:
            t.cdf_dphi.pop_back();
            break;
        case 3:
            t.specular_mueller.pop_back();
            break;
        case 4:
            // The specular table stays full, so the refusal has to come from the sign of the count
            // and not from a length comparison.
            t.n_specular = -1;
            break;
        default:
            t.type = 7;
    }
    // A valid material goes first so that the broken one has index 1, which the message must name.
    MicrowaveMaterialInput soil;
    soil.type = 1;
    try {
        mw::check_material_tables({soil, t});
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), std::string("microwave material 1: ") + GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NarrowTables,
                         ::testing::Values(NarrowRow{0, "mueller_lut is shorter than n_cti x n_cts x n_dphi x 16"},
                                           NarrowRow{1, "cdf_cos_theta is shorter than n_cti x n_cts"},
                                           NarrowRow{2, "cdf_dphi is shorter than n_cti x n_cts x n_dphi"},
                                           NarrowRow{3, "specular_mueller is shorter than n_specular x 16"},
                                           NarrowRow{4, "table dimensions must not be negative"},
                                           NarrowRow{5, "type must be 1 (soil), 2 (vegetation) or 3 (trunk)"}));

TEST(MicrowaveRecord, MaterialMapEntriesMustNameAMaterialOrNone) {
    // With two materials the accepted entries are -1, 0 and 1; an empty map is fine even with no
    // materials.
    EXPECT_NO_THROW(mw::check_material_map({-1, 0, 1}, 2));
    EXPECT_NO_THROW(mw::check_material_map({}, 0));
    // These are the nearest values outside the range: 2 is one past the last index and -2 is just
    // below the "none" marker.
    for (const std::vector<int32_t>& map : {std::vector<int32_t>{0, 2}, std::vector<int32_t>{-2}}) {
        try {
            mw::check_material_map(map, 2);
            FAIL();
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("must be -1 or a material index below 2"), std::string::npos);
        }
    }
}

// ---- shader binding table records with a stand-in header packer ----

namespace {

// Writes the group's address into every header byte pattern: 32 bytes of its
// low byte.
OptixResult fake_pack(OptixProgramGroup group, void* header) {
    const uint8_t tag = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(group));
    // Tag 0xEE plays a group whose packing fails; the header stays unwritten and the code must
    // reappear in the thrown message.
    if (tag == 0xEE) return 7001;
    std::memset(header, tag, kSbtHeaderBytes);
    return 0;
}

// Makes a handle that is never dereferenced. fake_pack keeps only the low byte, so tags must fit
// in one byte to stay distinct.
OptixProgramGroup group(uintptr_t tag) { return reinterpret_cast<OptixProgramGroup>(tag); }

// Value initialisation zeroes the fields not set here. The addresses are plain numbers that are
// compared and never read through.
HitGroupData mesh(uint64_t base, uint32_t material) {
    HitGroupData h{};
    h.vertices = base;
    h.indices = base + 8;
    h.material_id = material;
    return h;
}

}  // namespace

TEST(SbtRecords, RaygenAndMissRecordsCarryTheHeaderAndTheirPayload) {
    const auto rg = header_only_record(&fake_pack, group(0x11), "sbt rg");
    // The header fills the first 32 bytes, and the remaining 16 of this record carry no payload.
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(rg[i], 0x11);
    EXPECT_TRUE(all_zero(rg.data(), 32, 48));
    const auto mw_miss = microwave_miss_record(&fake_pack, group(0x22), "sbt miss mw");
    // The miss payload is three equal floats at 32, 36 and 40, followed by four zero bytes up to
    // 48.
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(read_at<float>(mw_miss.data(), 32 + 4 * k), 2.725f);
    EXPECT_TRUE(all_zero(mw_miss.data(), 44, 48));
    try {
        header_only_record(&fake_pack, group(0xEE), "sbt rg");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "OptiX: sbt rg (7001)");
    }
}

TEST(SbtRecords, MainHitArrayHasARadianceAndAShadowRecordPerMesh) {
    const std::vector<HitGroupData> meshes = {mesh(0x100, 3), mesh(0x200, 5)};
    const std::vector<uint8_t> bytes = main_hit_records(&fake_pack, group(0x31), group(0x32), meshes, "sbt hg");
    // A fatal check, because the loop below indexes into all four records.
    ASSERT_EQ(bytes.size(), 4 * kHitRecordBytes);
    for (size_t r = 0; r < 4; ++r) {
        const uint8_t* rec = bytes.data() + r * kHitRecordBytes;
        // Records are interleaved by mesh: even ones carry the first group, odd ones the second.
        // Record 3 is thus mesh 3 / 2 = 1 with header 0x32, vertices 0x200 and material 5.
        EXPECT_EQ(rec[0], r % 2 == 0 ? 0x31 : 0x32);
        EXPECT_EQ(read_at<uint64_t>(rec, 32), meshes[r / 2].vertices);
        EXPECT_EQ(read_at<uint32_t>(rec, 32 + 32), meshes[r / 2].material_id);
        EXPECT_TRUE(all_zero(rec, 72, 80));
    }
    // Without meshes this array is empty, unlike the family array, which still returns records.
    EXPECT_TRUE(main_hit_records(&fake_pack, group(0x31), group(0x32), {}, "sbt hg").empty());
}

TEST(SbtRecords, FamilyHitArrayKeepsOneZeroSlotForAnEmptyScene) {
    const std::vector<uint8_t> empty = family_hit_records(&fake_pack, group(0x41), {}, "sbt hg eb");
    ASSERT_EQ(empty.size(), 2 * kHitRecordBytes);
    for (size_t r = 0; r < 2; ++r) {
        // Even with no mesh behind them, both records need a packed header; only their payload is
        // zero.
        EXPECT_EQ(empty[r * kHitRecordBytes], 0x41);
        EXPECT_TRUE(all_zero(empty.data() + r * kHitRecordBytes, 32, 80));
    }
    const std::vector<uint8_t> one = family_hit_records(&fake_pack, group(0x41), {mesh(0x500, 9)}, "sbt hg eb");
    ASSERT_EQ(one.size(), 2 * kHitRecordBytes);
    // A single mesh goes into the second record, so the array has two records both with no mesh
    // and with one.
    EXPECT_EQ(read_at<uint64_t>(one.data() + kHitRecordBytes, 32), 0x500u);
}
