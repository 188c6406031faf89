#pragma once
// The scene's per-primitive emissivities and temperatures as they were before a
// coupled process; put back unless the process completes, so a failure leaves
// the scene as the caller had it. Any scene class with these two vectors.
#include <vector>

namespace qaro::physiology {

template <typename Scene>
class PrimitiveThermalStateGuard {
public:
    explicit PrimitiveThermalStateGuard(Scene& scene)
        : scene_(scene), emissivities_(scene.primitive_emissivities), temperatures_(scene.primitive_temperatures) {}
    ~PrimitiveThermalStateGuard() {
        if (committed_) return;
        scene_.primitive_emissivities.swap(emissivities_);
        scene_.primitive_temperatures.swap(temperatures_);
    }
    PrimitiveThermalStateGuard(const PrimitiveThermalStateGuard&) = delete;
    PrimitiveThermalStateGuard& operator=(const PrimitiveThermalStateGuard&) = delete;
    void commit() { committed_ = true; }

private:
    Scene& scene_;
    std::vector<float> emissivities_;
    std::vector<float> temperatures_;
    bool committed_ = false;
};

}  // namespace qaro::physiology
