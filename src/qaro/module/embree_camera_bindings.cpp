// simulate_cpu (one camera image) and simulate_brf_cpu (one small orthographic
// image per observation direction) on the CPU backend.
#include <pybind11/numpy.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "core/input_checks.hpp"
#include "embree/backward_renderer.hpp"
#include "module/embree_bindings.hpp"
#include "module/progress_adapters.hpp"
#include "module/result_dicts.hpp"
#include "module/scene_access_lock.hpp"

namespace qaro::module {
namespace {

using embree::EmbreeSceneManager;
using FloatArrayC = py::array_t<float, py::array::c_style | py::array::forcecast>;

constexpr int kBrfImageSide = 32;
constexpr int64_t kBrfPixels = kBrfImageSide * kBrfImageSide;

py::dict simulate_cpu(EmbreeSceneManager& scene, int spp, int max_depth, const py::object& progress,
                      const py::iterable& outputs, int max_output_order) {
    // Depth 0 gives the black image of a run without scattering; below 0 is no depth.
    backend::require_non_negative_count(max_depth, "max_depth");
    // Both Python arguments are converted before the lock is taken, so a bad value throws without
    // holding the scene.
    const embree::ProgressCallback callback = progress_adapter_gil(progress);
    const backend::OpticalProductRequest request = make_optical_product_request(outputs, max_output_order);
    // Nothing is set on the scene here, so read access is requested; simulate_brf_cpu swaps the
    // sensor and requests write access.
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::read);
    const backend::OpticalProductResult result = embree::render_backward(scene, spp, max_depth, 3, 0, callback, request);
    return optical_product_result_to_dict(result);
}

// Puts the scene's sensor back when the BRF run ends, however it ends.
class SensorRestore {
public:
    explicit SensorRestore(EmbreeSceneManager& scene) : scene_(scene), saved_(scene.sensor) {}
    ~SensorRestore() { scene_.set_sensor(saved_); }
    const SensorData& saved() const { return saved_; }

private:
    EmbreeSceneManager& scene_;
    // A full copy, since scene.sensor is overwritten for each direction and every BRF sensor is
    // derived from this one.
    SensorData saved_;
};

// Samples per pixel so that all directions together trace about num_photons paths.
int brf_samples_per_pixel(int64_t num_photons, int64_t directions) {
    // With 1,000,000 photons and 10 directions this is 1,000,000 / 10,240 = 97. The bounds on the
    // next line win over the photon count: 100,000 photons would give 9 and are raised to 16, so
    // more paths are traced than requested.
    const int64_t spp = num_photons / std::max<int64_t>(directions * kBrfPixels, 1);
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(spp, 16), 4096));
}

// Orthographic X x Y window looking down `d` at the tile centre, D above the measurement plane.
SensorData brf_sensor(const SensorData& base, float3 d, float X, float Y, float D, float plane) {
    SensorData s = base;
    // Going t along d climbs exactly D: for d = (0.6, 0, 0.8) and D = 8, t is 10 and the origin
    // moves 6 in x and 8 in z.
    const float t = D / d.z;
    s.type = 0;
    s.width = s.height = kBrfImageSide;
    // Row-major: the columns are the image's x axis, its y axis, d and the origin. The image axes
    // stay horizontal however oblique d is, so the window always spans X by Y on the ground plane.
    const float m[16] = {1, 0, d.x, X / 2 + t * d.x, 0, 1, d.y, Y / 2 + t * d.y, 0, 0, d.z, plane + t * d.z,
                         0, 0, 0,   1};
    std::copy(m, m + 16, s.cam_xform);
    s.ortho_w = X;
    s.ortho_h = Y;
    return s;
}

// Returns v scaled to unit length, or throws for a vector that is not finite, is zero or does not
// point clearly upward.
float3 observation_direction(const float* v) {
    float3 w{v[0], v[1], v[2]};
    float n2 = w.x * w.x + w.y * w.y + w.z * w.z;
    const bool finite = std::isfinite(w.x) && std::isfinite(w.y) && std::isfinite(w.z);
    if (!finite || (w.x == 0.0f && w.y == 0.0f && w.z == 0.0f))
        throw py::value_error("BRF observation directions must be nonzero");
    // For (1e-30, 0, 1e-30) the squares vanish and n2 is 0; dividing by the largest component
    // gives (1, 0, 1) and n2 = 2.
    if (!std::isnormal(n2)) {  // the squares overflow or underflow in f32: scale by the largest component first
        const float m = std::fmax(std::fabs(w.x), std::fmax(std::fabs(w.y), std::fabs(w.z)));
        w = {w.x / m, w.y / m, w.z / m};
        n2 = w.x * w.x + w.y * w.y + w.z * w.z;
    }
    // Despite its name this is the length itself, hence the divisions below.
    const float inv = std::sqrt(n2);
    const float3 d{w.x / inv, w.y / inv, w.z / inv};
    // The bound also keeps D / d.z in brf_sensor below 1000 times D.
    if (d.z <= 0.001f) throw py::value_error("BRF observation directions must point upward");
    return d;
}

// Renders one image per direction, averages its pixels per band and scales the mean by the
// projected tile area. The result has one row per direction and one column per band.
py::dict simulate_brf_cpu(EmbreeSceneManager& scene, const FloatArrayC& directions, int64_t num_photons,
                          int max_depth, const py::object& progress) {
    if (directions.ndim() != 1 || directions.size() == 0 || directions.size() % 3 != 0)
        throw py::value_error("directions must be a nonempty flat float3 array");
    if (max_depth <= 0 || num_photons <= 0) throw py::value_error("BRF photon count and maximum depth must be positive");
    const int64_t n = directions.size() / 3;
    const int spp = brf_samples_per_pixel(num_photons, n);

    SceneAccessLock lock(scene.access_mutex(), SceneAccess::write);
    // Declared after the lock, so it is destroyed first and the sensor is put back while write
    // access is still held.
    SensorRestore restore(scene);
    const SensorData& saved = restore.saved();
    const int B = scene.n_bands;
    py::array_t<float> brf({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(std::max(B, 0))});
    // A scene without a positive size falls back to the window of the sensor it had on entry.
    const float X = scene.scene_x_size > 0.0f ? scene.scene_x_size : saved.ortho_w;
    const float Y = scene.scene_y_size > 0.0f ? scene.scene_y_size : saved.ortho_h;
    // Element 11 is the z of the saved sensor's origin. With heights from 0 to 20, that origin at
    // 50 and the plane at 0, D is max(1, 21, 50) = 50.
    const float D = std::max({1.0f, (scene.max_height() - scene.min_height()) + 1.0f,
                              std::fabs(saved.cam_xform[11] - scene.measurement_plane)});
    const auto start = std::chrono::steady_clock::now();
    const backend::OpticalProductRequest radiance_only;
    for (int64_t i = 0; i < n; ++i) {
        // Directions are checked one at a time, so a bad third one throws after two renders;
        // restore then still resets the sensor.
        const float3 d = observation_direction(directions.data() + 3 * i);
        scene.set_sensor(brf_sensor(saved, d, X, Y, D, scene.measurement_plane));
        const backend::OpticalProductResult image = embree::render_backward(scene, spp, max_depth, 3, 0, {}, radiance_only);
        // A progress callable may change the scene between directions; the result keeps its first band count.
        if (image.n_bands != B) throw std::runtime_error("the scene's band count changed during the BRF run");
        for (int b = 0; b < B; ++b) {
            double sum = 0.0;
            // Bands are interleaved within each pixel: with B = 4, band 1 of pixel 2 is element 9.
            // The sum is in double to limit rounding over the 1024 pixels.
            for (int64_t p = 0; p < kBrfPixels; ++p) sum += image.radiance[static_cast<size_t>(p * B + b)];
            const float mean = static_cast<float>(sum * (1.0 / static_cast<double>(kBrfPixels)));
            // X * Y * d.z is the tile's area seen along d: a mean of 0.5 on a 10 by 10 tile with
            // d.z = 0.8 gives 40.
            brf.mutable_at(i, b) = mean * (X * Y) * d.z;
        }
        if (!progress.is_none()) {
            const float ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
            // Capped because the minimum of 16 samples can overshoot: one direction with 10,000
            // photons traces 16,384 paths but reports 10,000.
            progress(std::min<int64_t>((i + 1) * spp * kBrfPixels, num_photons), num_photons, ms);
        }
    }
    require_finite_payload(brf, "embree.cpu.optical_brf", "brf");
    py::dict out;
    out["brf"] = brf;
    out["_execution"] = execution_identity_to_dict(backend::make_identity(
        backend::NativeBackend::embree, backend::NativeWorkflow::optical_brf, "embree.cpu.optical_brf"));
    return out;
}

}  // namespace

void bind_embree_camera_functions(py::module_& m) {
    m.def("simulate_cpu", &simulate_cpu, py::arg("scene"), py::arg("spp") = 16, py::arg("max_depth") = 16,
          py::arg("progress") = py::none(), py::arg("outputs") = py::make_tuple("radiance"),
          py::arg("max_output_order") = 0);
    m.def("simulate_brf_cpu", &simulate_brf_cpu, py::arg("scene"), py::arg("directions"), py::arg("num_photons"),
          py::arg("max_depth") = 16, py::arg("progress") = py::none());
}

}  // namespace qaro::module
