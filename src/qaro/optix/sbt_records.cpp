/*
 * Builds the host bytes of shader binding table records from program groups and per-mesh payloads.
 * Each record starts as zeroed storage, gets its header from the packer passed in and then, where
 * it has one, a payload right behind the header. Hit arrays keep two records per mesh in the order
 * of the mesh vector, so that order fixes which record belongs to which mesh. A packer result goes
 * through check_optix under the caller's label.
 */
#include "optix/sbt_records.hpp"

#include <cstring>

#include "optix/device_checks.hpp"

namespace qaro::optix {
namespace {

void pack_into(SbtHeaderPacker pack, OptixProgramGroup group, uint8_t* record, const char* label) {
    check_optix(pack(group, record), label);
}

void put_hit(uint8_t* record, SbtHeaderPacker pack, OptixProgramGroup group, const HitGroupData* data,
             const char* label) {
    pack_into(pack, group, record, label);
    if (data != nullptr) std::memcpy(record + kSbtHeaderBytes, data, sizeof(HitGroupData));
}

}  // namespace

std::array<uint8_t, 48> header_only_record(SbtHeaderPacker pack, OptixProgramGroup group, const char* label) {
    std::array<uint8_t, 48> record{};
    pack_into(pack, group, record.data(), label);
    return record;
}

std::array<uint8_t, 48> microwave_miss_record(SbtHeaderPacker pack, OptixProgramGroup group, const char* label) {
    std::array<uint8_t, 48> record = header_only_record(pack, group, label);
    const float background = 2.725f;
    // The floats land at bytes 32, 36 and 40; bytes 44 to 47 stay zero.
    for (size_t k = 0; k < 3; ++k) std::memcpy(record.data() + kSbtHeaderBytes + 4 * k, &background, 4);
    return record;
}

std::vector<uint8_t> main_hit_records(SbtHeaderPacker pack, OptixProgramGroup radiance, OptixProgramGroup shadow,
                                      const std::vector<HitGroupData>& meshes, const char* label) {
    std::vector<uint8_t> bytes(2 * meshes.size() * kHitRecordBytes, 0);
    for (size_t i = 0; i < meshes.size(); ++i) {
        // Mesh 1 has its radiance record at byte 2 x 80 = 160 and its shadow record at 240.
        put_hit(bytes.data() + (2 * i) * kHitRecordBytes, pack, radiance, &meshes[i], label);
        put_hit(bytes.data() + (2 * i + 1) * kHitRecordBytes, pack, shadow, &meshes[i], label);
    }
    return bytes;
}

std::vector<uint8_t> family_hit_records(SbtHeaderPacker pack, OptixProgramGroup group,
                                        const std::vector<HitGroupData>& meshes, const char* label) {
    // Without meshes one slot remains: 160 bytes holding two packed headers and zero payloads.
    const size_t slots = meshes.empty() ? 1 : meshes.size();
    std::vector<uint8_t> bytes(2 * slots * kHitRecordBytes, 0);
    for (size_t i = 0; i < slots; ++i) {
        const HitGroupData* data = i < meshes.size() ? &meshes[i] : nullptr;
        put_hit(bytes.data() + (2 * i) * kHitRecordBytes, pack, group, data, label);
        put_hit(bytes.data() + (2 * i + 1) * kHitRecordBytes, pack, group, data, label);
    }
    return bytes;
}

}  // namespace qaro::optix
