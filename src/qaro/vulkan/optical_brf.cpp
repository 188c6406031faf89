// The BRF run: one backward run per observation direction on a 32 x 32
// orthographic view of the scene's footprint, reduced to one value per band.
// The scene's sensor is restored however the run ends.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "vulkan/run_checks.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::vulkan {
namespace {

// Puts the saved sensor back when the run leaves, by return or by exception.
class SensorRestore {
public:
    // Saves the sensor at construction, so it must be created before the first change. It keeps a
    // reference, and the sensor has to outlive it.
    explicit SensorRestore(SensorData& sensor) : sensor_(sensor), saved_(sensor) {}
    ~SensorRestore() { sensor_ = saved_; }
    SensorRestore(const SensorRestore&) = delete;
    SensorRestore& operator=(const SensorRestore&) = delete;
    const SensorData& saved() const { return saved_; }

private:
    SensorData& sensor_;
    SensorData saved_;
};

}  // namespace

// For each direction, aims a view at the footprint, runs simulate_backward and averages the pixels
// band by band. Since it overwrites the scene's sensor while running, nothing else may use that
// sensor meanwhile.
backend::ForwardRadiationResult VulkanSceneManager::simulate_brf(const std::vector<float3>& directions,
                                                                  long num_photons, int max_depth,
                                                                  std::function<void(long, long, float)> progress) {
    if (!built) throw std::runtime_error("Vulkan: build the scene before simulating BRF");
    if (directions.empty()) throw std::invalid_argument("Vulkan BRF requires at least one observation direction");
    if (num_photons < 1) throw std::invalid_argument("Vulkan BRF photon count must be positive");
    if (max_depth < 1) throw std::invalid_argument("Vulkan BRF maximum path depth must be positive");
    float X = 0.0f, Y = 0.0f;
    scene_extent(*this, X, Y);
    if (!(X > 0.0f) || !(Y > 0.0f)) throw std::runtime_error("Vulkan BRF scene extent is unknown");
    const float h = measurement_plane;
    const float camera_z = sensor.cam_xform[11];
    // Height of the view above the measurement plane: the largest of 1, the scene's height plus 1,
    // and the user's own camera distance. A scene 20 high with the camera 50 above the plane gives
    // 50.
    const float d = std::max({1.0f, scene_max.z - scene_min.z + 1.0f, std::fabs(camera_z - h)});
    const int64_t per_direction = static_cast<int64_t>(directions.size()) * 1024;
    // The photon budget is shared among directions and 1024 pixels, then clamped. One million
    // photons over 5 directions give 1000000 / 5120 = 195 samples; 10000 photons give 1, raised to
    // 16.
    const int spp = static_cast<int>(std::max<int64_t>(16, std::min<int64_t>(4096, num_photons / per_direction)));

    SensorRestore restore(sensor);
    const int B = num_bands;
    backend::ForwardRadiationResult result;
    result.brf.assign(directions.size() * static_cast<size_t>(std::max(B, 0)), 0.0f);
    const auto start = std::chrono::steady_clock::now();
    const backend::OpticalProductRequest radiance_only{};
    for (size_t k = 0; k < directions.size(); ++k) {
        const float3 v = directions[k];
        const float len2 = dot(v, v);
        if (!(len2 > 0.0f)) throw std::invalid_argument("Vulkan BRF observation directions must be nonzero");
        const float3 u = v * (1.0f / std::sqrt(len2));
        // The negated comparison also refuses NaN, and the threshold keeps t below 1000 times d.
        if (!(u.z > 0.001f)) throw std::invalid_argument("Vulkan BRF observation directions must point upward");
        const float t = d / u.z;
        SensorData view = restore.saved();
        view.type = 0;
        view.width = 32;
        view.height = 32;
        view.ortho_w = X;
        view.ortho_h = Y;
        // Row-major, with the position in the last column. The origin lies t along u from the
        // footprint's centre, at height h + d because t * u.z equals d. The x and y axes stay
        // horizontal, so the view covers X by Y for any direction.
        const float m[16] = {1, 0, u.x, u.x * t + X / 2, 0, 1, u.y, u.y * t + Y / 2, 0, 0, u.z, u.z * t + h,
                             0, 0, 0, 1};
        for (int i = 0; i < 16; ++i) view.cam_xform[i] = m[i];
        sensor = view;
        const backend::OpticalProductResult image = simulate_backward(spp, max_depth, radiance_only);
        for (int b = 0; b < B; ++b) {
            double sum = 0.0;
            for (int p = 0; p < 1024; ++p) sum += image.radiance[static_cast<size_t>(p) * B + b];
            const float mean = static_cast<float>(sum * (1.0 / 1024.0));
            // The mean is scaled by the footprint's area and the cosine of the view's zenith
            // angle, u.z.
            result.brf[k * B + b] = mean * (X * Y) * u.z;
        }
        if (progress) {
            // Capped because the minimum of 16 samples can trace more than num_photons.
            const long done = std::min<long>(static_cast<long>(k + 1) * spp * 1024, num_photons);
            const float ms = static_cast<float>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
                1.0e6);
            progress(done, num_photons, ms);
        }
    }
    result.nx = 1;
    result.ny = 1;
    result.n_layers = 0;
    result.n_bands = B;
    result.identity = backend::make_identity(backend::NativeBackend::vulkan, backend::NativeWorkflow::optical_brf,
                                             "vulkan.ray_query.optical_brf");
    return result;
}

}  // namespace qaro::vulkan
