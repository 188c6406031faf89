// Byte layouts of the records the CUDA Turbid kernels exchange with their host
// code: each field read back from the raw bytes at its fixed offset, and the
// field records' conversions from the host octree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "optix/joint_device_items.hpp"
#include "turbid/turbid_device_records.hpp"
#include "turbid/turbid_device_state_records.hpp"
#include "turbid/turbid_energy_balance_items.hpp"
#include "turbid/turbid_field_device_conversion.hpp"
#include "turbid/turbid_field_items.hpp"

namespace {

using namespace qaro::backend;

// Copies sizeof(T) bytes out with memcpy, so a field can be read at any byte offset without
// alignment or aliasing trouble. T is named by the caller and must match the field's width; the
// offset is not checked, so offset + sizeof(T) has to stay within the record.
template <typename T, typename Record>
T at(const Record& r, size_t offset) {
    T v;
    std::memcpy(&v, reinterpret_cast<const char*>(&r) + offset, sizeof v);
    return v;
}

TEST(TurbidDeviceRecords, StateRecordsSitAtTheirOffsets) {
    // Each field gets a different value, so two fields that trade places change what is read at a
    // fixed offset.
    DeviceMoments m;
    m.leaf_area = 1.5, m.mean = 2.5, m.sunlit_mean = 3.5, m.shaded_mean = 4.5, m.second_moment = 5.5;
    m.p_sun = 0.25, m.support = 7, m.converged = 6;
    EXPECT_EQ(at<double>(m, 0), 1.5);
    EXPECT_EQ(at<double>(m, 24), 4.5);
    EXPECT_EQ(at<double>(m, 40), 0.25);
    EXPECT_EQ(at<uint64_t>(m, 48), 7u);
    EXPECT_EQ(at<uint64_t>(m, 56), 6u);

    DeviceRadiationAggregate a;
    a.leaf_area = 1.0, a.p_sun = 0.5, a.absorbed_sw_direct = 3.0, a.absorbed_sw_diffuse = 4.0, a.support = 9;
    EXPECT_EQ(at<double>(a, 8), 0.5);
    EXPECT_EQ(at<double>(a, 24), 4.0);
    EXPECT_EQ(at<uint64_t>(a, 32), 9u);

    // The addresses are made-up numbers that are only compared, never followed.
    DeviceStaticPhysiologyRequest r;
    r.sample_count = 10, r.owner_count = 2, r.radiation_state = 0xA0, r.owner_offsets = 0xB0;
    r.owner_parameters = 0xC0, r.co2 = 0xD0, r.relative_humidity = 0xE0, r.max_iterations = 50, r.tolerance = 0.01f;
    r.output_state = 0xF0, r.output_convergence = 0xF8;
    // The two 4-byte counts share the first eight bytes, which puts the first address at 8. The
    // iteration limit and tolerance pair up the same way at 48 and 52.
    EXPECT_EQ(at<uint32_t>(r, 4), 2u);
    EXPECT_EQ(at<uint64_t>(r, 8), 0xA0u);
    EXPECT_EQ(at<uint64_t>(r, 40), 0xE0u);
    EXPECT_EQ(at<uint32_t>(r, 48), 50u);
    EXPECT_EQ(at<float>(r, 52), 0.01f);
    EXPECT_EQ(at<uint64_t>(r, 64), 0xF8u);
    // The state planes: p_sun, fourteen sunlit fields, fourteen shaded fields, leaf area.
    EXPECT_EQ(turbid_state_plane(0, 0), 1u);
    // Plane 0 is p_sun, so a field sits at 1 + 14 * set + field: the last shaded one is 1 + 14 +
    // 13 = 28, and leaf area follows at 29.
    EXPECT_EQ(turbid_state_plane(1, 13), 28u);
    EXPECT_EQ(kTurbidLeafAreaPlane, 29u);
}

TEST(TurbidDeviceRecords, EnergyBalanceAndJointRecordsSitAtTheirOffsets) {
    DeviceEnergyBalanceRequest e;
    e.sample_count = 12, e.owner_count = 3, e.source_state = 0xA0, e.owner_offsets = 0xA8, e.longwave = 0xB0;
    e.owners = 0xB8, e.air_temperature = 290.0f, e.vapor_pressure = 1200.0f, e.newton_max_iterations = 40;
    e.newton_tolerance = 0.001f, e.damping = 0.5f, e.convergence_tolerance = 0.05f, e.sunlit_temperatures = 0xC0;
    e.shaded_temperatures = 0xC8, e.output_state = 0xD0, e.output_convergence = 0xD8, e.sample_change = 0xE0;
    // The last address starts at 96 and takes 8 bytes, so the record ends at 104 with no tail
    // padding.
    EXPECT_EQ(sizeof e, 104u);
    EXPECT_EQ(at<uint32_t>(e, 4), 3u);
    EXPECT_EQ(at<uint64_t>(e, 24), 0xB0u);
    EXPECT_EQ(at<uint64_t>(e, 32), 0xB8u);
    EXPECT_EQ(at<float>(e, 44), 1200.0f);
    EXPECT_EQ(at<uint32_t>(e, 48), 40u);
    EXPECT_EQ(at<float>(e, 60), 0.05f);
    EXPECT_EQ(at<uint64_t>(e, 64), 0xC0u);
    EXPECT_EQ(at<uint64_t>(e, 96), 0xE0u);

    // The view is zeroed with its scalars preset before a stage fills it.
    qaro::optix::JointDeviceView v;
    // 232 bytes of addresses and counts plus seven 4-byte floats make 260; one more word brings
    // the size to 264, a multiple of 8.
    EXPECT_EQ(sizeof v, 264u);
    const float presets[7] = {298.15f, 400.0f, 0.5f, 1500.0f, 101.325f, 1.0f, 0.5f};
    for (int k = 0; k < 7; ++k) EXPECT_EQ(at<float>(v, 232 + 4 * k), presets[k]) << k;
    // Scanning in 4-byte words covers both halves of every 8-byte address as well as the four
    // counts, so a member left without an initial value can show up here.
    for (size_t offset = 0; offset < 232; offset += 4) EXPECT_EQ(at<uint32_t>(v, offset), 0u) << offset;
    // The word after the seven floats must be zero too, although no preset covers it.
    EXPECT_EQ(at<uint32_t>(v, 260), 0u);
    v.elements = 0x10, v.primitive_areas = 0x20, v.emissivity = 0x30, v.quantum_yield = 0x40, v.values = 0x50;
    v.instance_radiance = 0x60, v.element_count = 7, v.terrain_primitive_count = 2, v.primitive_count = 9;
    v.instance_count = 4, v.damping = 0.25f;
    EXPECT_EQ(at<uint64_t>(v, 0), 0x10u);
    EXPECT_EQ(at<uint64_t>(v, 40), 0x20u);
    EXPECT_EQ(at<uint64_t>(v, 48), 0x30u);
    EXPECT_EQ(at<uint64_t>(v, 192), 0x40u);
    EXPECT_EQ(at<uint64_t>(v, 200), 0x50u);
    EXPECT_EQ(at<uint64_t>(v, 208), 0x60u);
    EXPECT_EQ(at<uint32_t>(v, 216), 7u);
    EXPECT_EQ(at<uint32_t>(v, 220), 2u);
    EXPECT_EQ(at<uint32_t>(v, 224), 9u);
    EXPECT_EQ(at<uint32_t>(v, 228), 4u);
    // Damping is the last of the seven presets, at 232 + 4 * 6 = 256; the write replaces its 0.5.
    EXPECT_EQ(at<float>(v, 256), 0.25f);

    qaro::optix::JointStatusDevice s;
    EXPECT_EQ(sizeof s, 48u);
    s.max_temperature_change = 1.5f, s.max_energy_residual = 2.5f, s.max_physiology_change = 3.5f;
    s.all_converged = 1;
    EXPECT_EQ(at<float>(s, 0), 1.5f);
    EXPECT_EQ(at<float>(s, 4), 2.5f);
    EXPECT_EQ(at<float>(s, 8), 3.5f);
    EXPECT_EQ(at<uint32_t>(s, 40), 1u);
}

TEST(TurbidDeviceRecords, FieldRecordsFromTheHostOctree) {
    // A const object without an initializer compiles only because the record supplies its own
    // defaults. The parent index defaults to all ones because 0 would be a usable index.
    const DeviceTurbidFieldCell root;  // an unwritten slot
    EXPECT_EQ(root.path, 0u);
    EXPECT_EQ(root.parent_index, 0xFFFFFFFFu);
    EXPECT_EQ(root.depth, 0u);
    TurbidFieldCell deep;
    // A path takes three bits per level, so thirty set bits are the largest path at depth 10.
    deep.path = (uint64_t{1} << 30) - 1, deep.depth = 10, deep.parent_index = 4, deep.owner_index = 1,
    deep.sample_count = 3;
    const DeviceTurbidFieldCell d = to_device_cell(deep);
    EXPECT_EQ(at<uint64_t>(d, 0), (uint64_t{1} << 30) - 1);
    EXPECT_EQ(at<uint32_t>(d, 8), 4u);
    EXPECT_EQ(at<uint32_t>(d, 12), 1u);
    EXPECT_EQ(at<uint32_t>(d, 20), 3u);

    // The host key: a root's is 0, a depth-10 cell's is its 30-bit path above the depth bits; both ways are exact.
    EXPECT_EQ(turbid_field_cell_key(0, 0), 0u);
    // The low six bits hold the depth, so this key needs 36 bits (0xFFFFFFFCA) and would not fit a
    // 32-bit word.
    EXPECT_EQ(turbid_field_cell_key(deep.path, 10), (deep.path << 6) | 10);
    // Path 5 at depth 1 packs to 5 * 64 + 1 = 321 and must unpack to the same pair.
    for (const auto& [path, depth] : {std::pair<uint64_t, uint32_t>{0, 0}, {5, 1}, {0x2A5, 4}, {deep.path, 10}}) {
        const uint64_t key = turbid_field_cell_key(path, depth);
        EXPECT_EQ(turbid_field_key_path(key), path) << key;
        EXPECT_EQ(turbid_field_key_depth(key), depth) << key;
    }

    TurbidFieldOwnerBounds host{{1, 2, 3}, {4, 5, 6}};
    const DeviceTurbidFieldBounds b = to_device_bounds(host);
    // Each corner's three floats are widened to four, so the upper corner starts at byte 16.
    const float expected[8] = {1, 2, 3, 0, 4, 5, 6, 0};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(at<float>(b, 4 * k), expected[k]) << k;
    // A float comparison would accept -0 as 0; reading the padding as integers demands that all
    // its bits are clear.
    EXPECT_EQ(at<uint32_t>(b, 12), 0u);
    EXPECT_EQ(at<uint32_t>(b, 28), 0u);

    // Bin 0 is centred at zenith pi/16 and azimuth pi/8; bin 31 at 7 pi/16 and 15 pi/8.
    const TurbidFieldDirection c0 = turbid_field_bin_centre(0), c31 = turbid_field_bin_centre(31);
    // The 32 bins fit four zenith steps of pi/8 by eight azimuth steps of pi/4, and a centre lies
    // half a step in.
    EXPECT_NEAR(std::acos(c0.z), M_PI / 16, 1e-12);
    EXPECT_NEAR(std::atan2(c0.y, c0.x), M_PI / 8, 1e-12);
    EXPECT_NEAR(std::acos(c31.z), 7 * M_PI / 16, 1e-12);
    // atan2 returns angles up to pi, so 15 pi/8 comes back as -pi/8 and needs a full turn added.
    EXPECT_NEAR(std::atan2(c31.y, c31.x) + 2 * M_PI, 15 * M_PI / 8, 1e-12);
    EXPECT_EQ(turbid_field_orientation_bin_or_none(c31.x, c31.y, c31.z), 31);
}

// A bin keeps its sums in the channel words, so folding children adds them.
TEST(TurbidDeviceRecords, BinWordsCarryTheSumsAndTheValues) {
    TurbidBinSums s;
    s.weight = 3.0, s.source = 6.0, s.direct = 1.5, s.diffuse = 0.75;
    const DeviceTurbidFieldBin bin = turbid_bin_from_sums(s);
    // The floats hold the weight and the means over it: 6 / 3 = 2, 1.5 / 3 = 0.5 and 0.75 / 3 =
    // 0.25. The doubles at 8 and 24 keep the undivided 3.0 and 6.0.
    EXPECT_EQ(at<float>(bin, 0), 3.0f);
    EXPECT_EQ(at<float>(bin, 4), 2.0f);
    EXPECT_EQ(at<double>(bin, 8), 3.0);
    EXPECT_EQ(at<float>(bin, 16), 0.5f);
    EXPECT_EQ(at<float>(bin, 20), 0.25f);
    EXPECT_EQ(at<double>(bin, 24), 6.0);
    EXPECT_EQ(turbid_bin_value(bin, 2), 0.25f);
    DeviceLookup l;
    l.value = 1.5f, l.matched_depth = 3, l.fallback_depth = 1, l.found = 1;
    EXPECT_EQ(at<uint32_t>(l, 8), 1u);
    EXPECT_EQ(at<uint32_t>(l, 12), 1u);
}

}  // namespace
