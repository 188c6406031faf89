// Single-band energy-balance transport on the CPU: the walk of
// core/walks/energy_walk.hpp over every primitive, on worker threads that take
// primitives from a shared counter and keep their own accumulators.
#include <atomic>
#include <vector>

#include "core/walks/energy_walk.hpp"
#include "embree/embree_tracer.hpp"
#include "embree/energy_balance_sampling.hpp"
#include "embree/energy_balance_transport.hpp"
#include "embree/worker_pool.hpp"

namespace qaro::embree {
namespace {

// A worker's accumulators of one primitive.
struct FaceSums {
    // Both refer to a single float, so `add` needs no index; in a one-sided run `bottom` is bound
    // to a throwaway value.
    float& top;
    float& bottom;
    void add(int face, float value) { (face == walks::kTopFace ? top : bottom) += value; }
};

}  // namespace

EnergyBalanceRadiationResult render_energy_balance(EmbreeSceneManager& scene, int n_samples, int max_depth,
                                                   int band_type, const float* sun_irradiance,
                                                   const float* sky_diffuse_radiance, float sky_lw_radiance,
                                                   float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
                                                   const float* sw_albedos, const float* sw_reflectance,
                                                   const float* sw_back_reflectance, const float* sw_transmittance,
                                                   int threads) {
    (void)max_depth, (void)sw_reflectance, (void)sw_back_reflectance, (void)sw_transmittance;
    check_energy_balance_request(n_samples, sun_dir_x, sun_dir_y, sun_dir_z);
    const int32_t P = static_cast<int32_t>(scene.n_primitives());
    EnergyBalanceRadiationResult result;
    result.top.assign(P, 0.0f);
    if (two_sided) result.bottom.assign(P, 0.0f);
    // An empty scene returns here with empty arrays, before the check that would demand a build.
    if (P < 1) return result;
    require_built_scene(scene);
    const int N = resolve_worker_count(threads);
    const ScenePrimitives prims(scene);
    walks::SingleBandView view;
    view.scene = scene_view(scene);
    view.thermal = primitive_thermal_state(scene);
    view.n_primitives = P;
    view.n_samples = n_samples;
    view.band_type = band_type;
    // One band reads just element 0, and a null array counts as zero.
    view.sun_irradiance = sun_irradiance != nullptr ? sun_irradiance[0] : 0.0f;
    view.sky_diffuse_radiance = sky_diffuse_radiance != nullptr ? sky_diffuse_radiance[0] : 0.0f;
    view.sky_lw_radiance = sky_lw_radiance;
    view.sun = walks::unit_sun_direction(sun_dir_x, sun_dir_y, sun_dir_z);
    view.two_sided = two_sided;
    view.sw_albedos = sw_albedos;
    const EmbreeTracer tracer(scene);
    const walks::SingleBandWalk<EmbreeTracer, ScenePrimitives> walk{tracer, prims, view};

    WorkerPool pool(N);
    // Indexed by worker, then primitive, which keeps the additions free of locks. The bottom set
    // has no entries in a one-sided run, so bottom[k] must stay behind a two_sided test.
    std::vector<std::vector<float>> top(N, std::vector<float>(P, 0.0f));
    std::vector<std::vector<float>> bottom(two_sided ? N : 0, std::vector<float>(P, 0.0f));
    std::atomic<int32_t> next{0};
    pool.run([&](int k) {
        // A reference needs a target even without a bottom face. Declared inside the task, this
        // one belongs to a single worker, so writes to it do not race, and its value is dropped.
        float unused = 0.0f;
        // With P = 3 and two workers, the draws 0, 1 and 2 are traced and the draws 3 and 4 end
        // the two loops, so the counter finishes at P + N.
        for (int32_t i = next.fetch_add(1); i < P && !pool.stopping(); i = next.fetch_add(1)) {
            FaceSums sums{top[k][i], two_sided ? bottom[k][i] : unused};
            // The stop test also runs between samples, so a primitive with many samples need not
            // finish first.
            for (int32_t j = 0; j < n_samples && !pool.stopping_at(j); ++j) walk.sample(i, prims.list[i], j, sums);
        }
    });
    // A primitive was summed by one worker, so the others contribute zero to it here.
    for (int k = 0; k < N; ++k)
        for (int32_t i = 0; i < P; ++i) {
            result.top[i] += top[k][i];
            if (two_sided) result.bottom[i] += bottom[k][i];
        }
    return result;
}

}  // namespace qaro::embree
