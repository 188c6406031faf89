#include "embree/photon_absorption.hpp"

#include "core/photon_tally.hpp"

namespace qaro::embree {
namespace {

void add(double* tally, int64_t index, double value) {
    if (tally != nullptr) tally[index] += value;
}

}  // namespace

void apply_shared_table_logs(std::vector<SharedTableLog>& logs, double* table) {
    for (SharedTableLog& log : logs) {
        for (const auto& [index, value] : log.additions) table[index] += value;
        log.additions.clear();
    }
}

int64_t global_triangle(const EmbreeSceneManager& scene, const int32_t* offsets, int64_t count, const HitRecord& hit) {
    if (offsets == nullptr) return -1;
    if (hit.instance_id < 0 || static_cast<size_t>(hit.instance_id) >= scene.instances.size()) return -1;
    const int64_t g = static_cast<int64_t>(offsets[hit.instance_id]) + hit.primitive_id;
    return (g >= 0 && g < count) ? g : -1;
}

void tally_absorption(const EmbreeSceneManager& scene, const MaterialData& m, bool back_side, const PhotonPath& path,
                      const AbsorptionTarget& target) {
    const int32_t B = static_cast<int32_t>(path.photon.weights.size());
    const float* S = scene.spectral_params.data();
    for (int32_t b = 0; b < B; ++b) {
        const double v = absorbed_fraction(static_cast<int32_t>(m.type), m.spectral_offset, S, B, b, back_side) *
                         path.energy(b);
        if (!(v > 0.0)) continue;
        if (target.cell >= 0) {
            add(target.grid, target.cell * B + b, v);
            add(target.by_source, target.cell * B + b, v);
        }
        if (target.rows == nullptr || target.row < 0) continue;
        const int64_t index = target.row * B + b;
        if (target.shared_log != nullptr) target.shared_log->additions.emplace_back(index, v);
        else target.rows[index] += v;
    }
}

}  // namespace qaro::embree
