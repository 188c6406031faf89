/*
 * Checks the caller's microwave materials and material map, and packs one material into the
 * fixed-size record the device reads. Packing does no checking of its own, so tables and
 * dimensions have to pass check_material_tables first. Both sides share has_scattering_tables,
 * which keeps the tables that are checked the same as those whose addresses are packed.
 */
#include "optix/microwave_records.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "core/checks.hpp"

namespace qaro::mw {
namespace {

// The size of T decides how many bytes are written, so callers must pass the exact field type.
// Copying bytes avoids alignment and aliasing trouble in the byte array.
template <typename T>
void put(MwMaterialData& m, size_t offset, T value) {
    std::memcpy(m.bytes + offset, &value, sizeof value);
}

void refuse(size_t index, const char* what) {
    throw std::invalid_argument("microwave material " + std::to_string(index) + ": " + what);
}

size_t table_count(std::initializer_list<uint64_t> dims) {
    return backend::checked_element_count(dims, "microwave scattering table");
}

}  // namespace

// The Mueller table alone decides; once it is present, the check also demands both CDF tables.
bool has_scattering_tables(const MicrowaveMaterialInput& in) {
    return (in.type == kVegetation || in.type == kTrunk) && !in.mueller_lut.empty();
}

MwMaterialData pack_material(const MicrowaveMaterialInput& in, const MaterialTables& tables) {
    // Zeroed first, so fields a type does not use, and the addresses of absent tables, read as 0.
    MwMaterialData m{};
    put(m, kMaterialType, in.type);
    if (in.type == kSoil) {
        // Nine floats from byte 8 end at byte 44, exactly where the soil model starts.
        for (int k = 0; k < 9; ++k) put(m, kMaterialParams + 4 * k, in.params[k]);
        put(m, kSoilModel, static_cast<int32_t>(in.params[9]));
        // Zero, negative or NaN values fail the comparison and take the default.
        put(m, kSoilRms, in.params[10] > 0.0f ? in.params[10] : 0.008f);
        put(m, kSoilTwelfth, in.params[11] > 0.0f ? in.params[11] : 0.04f);
    } else if (in.type == kVegetation || in.type == kTrunk) {
        // Eight floats fill bytes 8 to 39, right up to the Mueller address at 40; a trunk's seven
        // leave the last four bytes zero.
        const int count = in.type == kVegetation ? 8 : 7;
        for (int k = 0; k < count; ++k) put(m, kMaterialParams + 4 * k, in.params[k]);
        if (has_scattering_tables(in)) {
            put(m, kMaterialMueller, tables.mueller);
            put(m, kMaterialCosineCdf, tables.cdf_cos_theta);
            put(m, kMaterialAzimuthCdf, tables.cdf_dphi);
            put(m, kMaterialBins, in.n_cti);
            put(m, kMaterialBins + 4, in.n_cts);
            put(m, kMaterialBins + 8, in.n_dphi);
            if (in.type == kTrunk && in.n_specular > 0) {
                put(m, kTrunkSpecular, tables.specular);
                put(m, kTrunkSpecularCount, in.n_specular);
            }
        }
    }
    return m;
}

void check_material_tables(const std::vector<MicrowaveMaterialInput>& materials) {
    for (size_t i = 0; i < materials.size(); ++i) {
        const MicrowaveMaterialInput& in = materials[i];
        if (in.type < kSoil || in.type > kTrunk) refuse(i, "type must be 1 (soil), 2 (vegetation) or 3 (trunk)");
        // Must precede the unsigned conversions below, where a negative dimension would become a
        // huge one.
        if (in.n_cti < 0 || in.n_cts < 0 || in.n_dphi < 0 || in.n_specular < 0)
            refuse(i, "table dimensions must not be negative");
        if (has_scattering_tables(in)) {
            const uint64_t a = in.n_cti, b = in.n_cts, c = in.n_dphi;
            // A zero dimension would make the required length 0, and a table of whatever length
            // would pass.
            if (a == 0 || b == 0 || c == 0) refuse(i, "a Mueller table needs positive dimensions");
            // Dimensions 2, 3 and 4 need 2 x 3 x 4 x 16 = 384 floats; longer tables are accepted.
            if (in.mueller_lut.size() < table_count({a, b, c, 16}))
                refuse(i, "mueller_lut is shorter than n_cti x n_cts x n_dphi x 16");
            if (in.cdf_cos_theta.size() < table_count({a, b})) refuse(i, "cdf_cos_theta is shorter than n_cti x n_cts");
            if (in.cdf_dphi.size() < table_count({a, b, c}))
                refuse(i, "cdf_dphi is shorter than n_cti x n_cts x n_dphi");
        }
        if (in.type == kTrunk && in.n_specular > 0 &&
            in.specular_mueller.size() < table_count({static_cast<uint64_t>(in.n_specular), 16}))
            refuse(i, "specular_mueller is shorter than n_specular x 16");
    }
}

void check_material_map(const std::vector<int32_t>& map, size_t n_materials) {
    // The sign is tested before the cast, so -1 is never compared as a huge index. With no
    // materials, only -1 passes.
    for (size_t k = 0; k < map.size(); ++k)
        if (map[k] < -1 || (map[k] >= 0 && static_cast<size_t>(map[k]) >= n_materials))
            throw std::invalid_argument("microwave material_map entry " + std::to_string(k) +
                                        " must be -1 or a material index below " + std::to_string(n_materials));
}

}  // namespace qaro::mw
