#include "embree/photon_absorption.hpp"

#include "core/photon_tally.hpp"

namespace qaro::embree {
namespace {

void add(double* tally, int64_t index, double value) {
    if (tally != nullptr) tally[index] += value;
}

// Lock-free addition to a table shared by all workers.
void add_shared(double* target, double value) {
    double expected;
    __atomic_load(target, &expected, __ATOMIC_RELAXED);
    double desired = expected + value;
    while (!__atomic_compare_exchange(target, &expected, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        desired = expected + value;
}

}  // namespace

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
        double* slot = target.rows + target.row * B + b;
        if (target.rows_shared) add_shared(slot, v);
        else *slot += v;
    }
}

}  // namespace qaro::embree
