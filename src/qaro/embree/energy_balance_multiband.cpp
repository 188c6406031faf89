// Multiband shortwave energy-balance transport on the CPU: the walk of
// core/walks/energy_multiband_walk.hpp over every primitive, on worker threads
// that take primitives from a shared counter and keep their own accumulators.
#include <atomic>
#include <stdexcept>
#include <vector>

#include "core/walks/energy_multiband_walk.hpp"
#include "embree/embree_tracer.hpp"
#include "embree/energy_balance_sampling.hpp"
#include "embree/energy_balance_transport.hpp"
#include "embree/worker_pool.hpp"

namespace qaro::embree {
namespace {

// Fixes the upper limit of the band check below at the shared band constant.
constexpr int kMaxBands = kMaxEnergyBalanceBands;

// A worker's accumulators of one primitive: band b of a face at b * P from
// the primitive's first value.
struct BandSums {
    // `top` and `bottom` already point at the primitive's own first value; `bottom` is null in a
    // one-sided run and must not be written then.
    float* top;
    float* bottom;
    float& sunlit;
    int32_t P;
    // The cast widens b before the multiplication, so b * P cannot overflow 32 bits. With P =
    // 1000, primitive 7 and band 2, the value lands 2000 past element 7, at 2007.
    void add(int face, int b, float value) {
        (face == walks::kTopFace ? top : bottom)[static_cast<size_t>(b) * P] += value;
    }
    void add_sunlit(float value) { sunlit += value; }
};

}  // namespace

EnergyBalanceRadiationResult render_energy_balance_multiband(
    EmbreeSceneManager& scene, int n_bands, int n_samples, int max_depth, const float* sun_irradiance,
    const float* sky_diffuse_radiance, const float* sky_directional_table, float sun_dir_x, float sun_dir_y,
    float sun_dir_z, bool two_sided, const float* sw_albedos, const float* sw_reflectance,
    const float* sw_back_reflectance, const float* sw_transmittance, int threads) {
    // Each sample ray carries its per-band radiance and throughput on the stack.
    if (n_bands < 0 || n_bands > kMaxBands)
        throw std::invalid_argument("Embree multiband energy balance n_bands must be between 0 and 64");
    check_energy_balance_request(n_samples, sun_dir_x, sun_dir_y, sun_dir_z);
    const int32_t P = static_cast<int32_t>(scene.n_primitives());
    const size_t BP = static_cast<size_t>(n_bands) * static_cast<size_t>(P);
    EnergyBalanceRadiationResult result;
    // The arrays are sized before the early return, so a run without primitives or bands still
    // returns them in shape: with n_bands 0, `top` is empty and `sunlit_fraction` holds P zeros.
    result.top.assign(BP, 0.0f);
    if (two_sided) result.bottom.assign(BP, 0.0f);
    result.sunlit_fraction.assign(P, 0.0f);
    if (P < 1 || n_bands < 1) return result;
    // Comes after the empty-run return, so a scene without primitives needs no build.
    require_built_scene(scene);
    if (sky_directional_table == nullptr && sky_diffuse_radiance == nullptr) require_scene_sky_bands(scene, n_bands);
    const int N = resolve_worker_count(threads);
    const ScenePrimitives prims(scene);
    walks::MultibandView view;
    view.scene = scene_view(scene);
    view.n_bands = n_bands;
    view.n_primitives = P;
    view.n_samples = n_samples;
    view.max_depth = max_depth;
    view.sun_irradiance = sun_irradiance;
    view.sky_diffuse_radiance = sky_diffuse_radiance;
    view.sky_directional_table = sky_directional_table;
    view.sun = walks::unit_sun_direction(sun_dir_x, sun_dir_y, sun_dir_z);
    view.two_sided = two_sided;
    view.sw_albedos = sw_albedos;
    view.sw_reflectance = sw_reflectance;
    view.sw_back_reflectance = sw_back_reflectance;
    view.sw_transmittance = sw_transmittance;
    const EmbreeTracer tracer(scene);
    const walks::MultibandWalk<EmbreeTracer, ScenePrimitives> walk{tracer, prims, view};

    // One full-size buffer per worker lets the sums be added without locks, at the cost of N * BP
    // floats per face: 8 workers, 4 bands and 1000 primitives take 32000.
    std::vector<std::vector<float>> top(N, std::vector<float>(BP, 0.0f));
    std::vector<std::vector<float>> bottom(two_sided ? N : 0, std::vector<float>(BP, 0.0f));
    std::vector<std::vector<float>> sunlit(N, std::vector<float>(P, 0.0f));
    std::atomic<int32_t> next{0};
    WorkerPool pool(N);
    pool.run([&](int k) {
        // fetch_add gives an index to one worker, so a primitive's samples are summed in one
        // buffer and in sample order. A worker leaves after drawing an index of P or more, or when
        // the pool is stopping.
        for (int32_t i = next.fetch_add(1); i < P && !pool.stopping(); i = next.fetch_add(1)) {
            BandSums sums{top[k].data() + i, two_sided ? bottom[k].data() + i : nullptr, sunlit[k][i], P};
            for (int32_t j = 0; j < n_samples && !pool.stopping_at(j); ++j) walk.sample(i, prims.list[i], j, sums);
        }
    });
    // For a given element at most one worker's buffer is nonzero, so this merge adds zeros to one
    // sum and the worker count does not change the rounding. Nothing is divided by n_samples here;
    // the walk receives that count in its view.
    for (int k = 0; k < N; ++k) {
        for (size_t x = 0; x < BP; ++x) result.top[x] += top[k][x];
        if (two_sided)
            for (size_t x = 0; x < BP; ++x) result.bottom[x] += bottom[k][x];
        for (int32_t i = 0; i < P; ++i) result.sunlit_fraction[i] += sunlit[k][i];
    }
    return result;
}

}  // namespace qaro::embree
