// Turbid-leaf reverse transport on the CPU: request checks, then the walk of
// core/walks/energy_leaf_rrt_walk.hpp for every sample, band and ray on worker
// threads that take samples from a shared counter and keep their own
// accumulators.
#include "embree/turbid_leaf_rrt.hpp"

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/input_checks.hpp"
#include "core/radiation_input_checks.hpp"
#include "core/turbid_leaf_lists.hpp"
#include "core/walks/energy_leaf_rrt_walk.hpp"
#include "embree/embree_tracer.hpp"
#include "embree/energy_balance_sampling.hpp"
#include "embree/energy_balance_transport.hpp"
#include "embree/worker_pool.hpp"

namespace qaro::embree {
namespace {

// Sums in double: a sample's many small sky terms are added onto its sun term,
// and in single precision their rounding would build up with the ray count.
struct Accumulators {
    // Each vector holds n * B values, and the result number given to LeafSums::add picks the
    // vector.
    std::vector<double> values[4];  // top, bottom, direct top, direct bottom
    std::vector<float> sunlit;
};

// A worker's accumulators of one sample and band.
struct LeafSums {
    Accumulators& acc;
    size_t k;  // band-major value of the sample and band
    int32_t i;
    void add(int result, float value) { acc.values[result][k] += value; }
    // Stores instead of adding: the probability belongs to the sample, not to a band, so a
    // repeated call replaces the value and cannot push it up band by band.
    void set_sunlit(float value) { acc.sunlit[i] = value; }
};

bool all_finite(const float* values, int64_t count) {
    for (int64_t k = 0; k < count; ++k)
        if (!std::isfinite(values[k])) return false;
    return true;
}

// A count of zero returns true without reading the pointer, so a run with no samples may leave its
// arrays null.
bool all_bounded(const float* values, int64_t count) {
    for (int64_t k = 0; k < count; ++k)
        if (!backend::is_bounded(values[k])) return false;
    return true;
}

// Every leaf normal is finite and long enough to normalise.
bool normals_usable(const float* normals, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const float3 v{normals[3 * i], normals[3 * i + 1], normals[3 * i + 2]};
        // The length test is written as !(a >= b) because a NaN length fails every comparison; a
        // plain a < b would let it through.
        if (!all_bounded(&normals[3 * i], 3) || !(length(v) >= backend::kMinDirectionLength)) return false;
    }
    return true;
}

}  // namespace

// The negative-count test has to come first: later lines turn these counts into array lengths and
// size_t values, where a negative number would become a huge one.
void validate_turbid_leaf_rrt_params(const TurbidLeafRRTParams& p, int32_t M, int32_t I) {
    if (p.n_samples < 0 || p.n_bands < 0 || p.n_active_entries < 0)
        throw std::invalid_argument("Turbid leaf RRT sample, band and active-entry counts cannot be negative");
    if (p.n_active_instance_entries != p.n_active_entries)
        throw std::invalid_argument("Turbid leaf RRT active medium/instance id arrays must match");
    // The product is formed in 64 bits: 65536 samples by 32768 bands is exactly 2^31, which is
    // refused here but would already overflow a 32-bit multiplication.
    if (static_cast<int64_t>(p.n_samples) * p.n_bands >= (int64_t{1} << 31))
        throw std::invalid_argument("Turbid leaf RRT n_samples * n_bands must stay below 2^31");
    backend::require_positive_count(p.rays_per_sample, "rays_per_sample");
    // Rays must start at finite points within the coordinate bound and leave in finite directions.
    if (!all_bounded(p.positions, int64_t{3} * p.n_samples))
        throw std::invalid_argument("Turbid leaf RRT positions must be finite and at most 1e9 in magnitude");
    if (!normals_usable(p.normals, p.n_samples))
        throw std::invalid_argument("Turbid leaf RRT normals must be finite and nonzero");
    if (!all_finite(p.sun_dir, 3)) throw std::invalid_argument("Turbid leaf RRT sun direction must be finite");
    backend::require_sun_direction(p.sun_dir[0], p.sun_dir[1], p.sun_dir[2]);
    const size_t B = static_cast<size_t>(p.n_bands), MB = static_cast<size_t>(M) * B, n_instances = I;
    backend::require_leaf_transport_inputs(
        {{p.sun_irradiance, B}, {p.sky_diffuse_radiance, B}, {p.sky_directional_table, B * kSkyTableSize},
         {p.medium_reflectance, MB}, {p.medium_back_reflectance, MB}, {p.medium_transmittance, MB},
         {p.instance_lw_radiance, n_instances}, {p.instance_emissivity, n_instances}},
        p.thermal_mode);
    backend::require_turbid_leaf_lists(backend::turbid_leaf_lists_of(p, p.n_active_entries), M, I);
}

void validate_turbid_leaf_rrt_params(const EmbreeSceneManager& scene, const TurbidLeafRRTParams& p) {
    validate_turbid_leaf_rrt_params(p, static_cast<int32_t>(scene.num_optical_turbid_media()),
                                    static_cast<int32_t>(scene.num_instances()));
}

TurbidLeafRRTResult run_turbid_leaf_rrt_cpu(EmbreeSceneManager& scene, const TurbidLeafRRTParams& params) {
    validate_turbid_leaf_rrt_params(scene, params);
    const int32_t n = params.n_samples, B = params.n_bands;
    const size_t nB = static_cast<size_t>(n) * static_cast<size_t>(B);
    TurbidLeafRRTResult result;
    result.top.assign(nB, 0.0f);
    result.bottom.assign(nB, 0.0f);
    result.direct_top.assign(nB, 0.0f);
    result.direct_bottom.assign(nB, 0.0f);
    result.sunlit_probability.assign(static_cast<size_t>(n), 0.0f);
    // An empty run ends here, validated but without needing a built scene. The vectors already
    // have their final sizes: 4 samples and 0 bands give four zero sunlit probabilities and empty
    // irradiances.
    if (n < 1 || B < 1) return result;
    require_built_scene(scene, "turbid leaf reverse transport");
    // The scene's own sky has to cover the bands only when the caller supplies neither a
    // directional table nor uniform radiances.
    if (params.sky_directional_table == nullptr && params.sky_diffuse_radiance == nullptr)
        require_scene_sky_bands(scene, B);

    // The view takes over the caller's raw pointers without copying the arrays, so everything
    // params points to must stay alive and unchanged until the workers have finished.
    walks::LeafRrtView view;
    view.scene = scene_view(scene);
    view.spectral_count = static_cast<int64_t>(scene.spectral_params.size());
    view.thermal = primitive_thermal_state(scene);
    view.positions = params.positions;
    view.normals = params.normals;
    view.medium_ids = params.medium_ids;
    view.instance_ids = params.instance_ids;
    view.active_medium_offsets = params.active_medium_offsets;
    view.active_medium_ids = params.active_medium_ids;
    view.active_instance_ids = params.active_instance_ids;
    view.n_samples = n;
    view.n_bands = B;
    view.instance_count = static_cast<int32_t>(scene.num_instances());
    view.rays_per_sample = params.rays_per_sample;
    view.max_depth = params.max_depth;
    view.seed = params.seed;
    view.sun_irradiance = params.sun_irradiance;
    view.sky_diffuse_radiance = params.sky_diffuse_radiance;
    view.sky_directional_table = params.sky_directional_table;
    view.medium_reflectance = params.medium_reflectance;
    view.medium_back_reflectance = params.medium_back_reflectance;
    view.medium_transmittance = params.medium_transmittance;
    view.thermal_mode = params.thermal_mode;
    view.instance_lw_radiance = params.instance_lw_radiance;
    view.instance_emissivity = params.instance_emissivity;
    view.sun = walks::unit_sun_direction(params.sun_dir[0], params.sun_dir[1], params.sun_dir[2]);
    // A zero sun direction passes validation, so whether the unit vector came out finite is
    // settled once here and handed to the walk as a flag.
    view.sun_usable = std::isfinite(view.sun.x) && std::isfinite(view.sun.y) && std::isfinite(view.sun.z);
    const EmbreeTracer tracer(scene);
    const walks::LeafRrtWalk<EmbreeTracer> walk{tracer, view};

    const int N = resolve_worker_count(0);
    // One set per worker index, so adding needs no lock. The price is memory: 8 workers with 1000
    // sample-band values hold 8 * 4 * 1000 doubles, 256000 bytes, besides the sunlit arrays.
    std::vector<Accumulators> acc(N);
    for (Accumulators& a : acc) {
        for (std::vector<double>& v : a.values) v.assign(nB, 0.0);
        a.sunlit.assign(static_cast<size_t>(n), 0.0f);
    }
    std::atomic<int32_t> next{0};
    WorkerPool pool(N);
    const auto trace_sample = [&](int32_t i, Accumulators& a) {
        // The start depends on the sample alone, so it is built once and shared by all its bands
        // and rays.
        const walks::LeafStart start = walk.start(i);
        for (int32_t b = 0; b < B; ++b) {
            // With n = 100, band 2 of sample 5 lands at 2 * 100 + 5 = 205. The cast on b makes the
            // whole sum size_t arithmetic.
            LeafSums sums{a, static_cast<size_t>(b) * n + i, i};
            for (int32_t j = 0; j < params.rays_per_sample; ++j) {
                // Testing inside the ray loop lets a stop take effect within a sample, which may
                // have very many rays, and not only between samples.
                if (pool.stopping_at(j)) return;
                walk.ray_pair(i, start, b, j, sums);
            }
        }
    };
    pool.run([&](int w) {
        // fetch_add hands each index to exactly one worker, so slow samples do not hold up a fixed
        // share of the work. Each worker leaves on drawing an index at or beyond n.
        for (int32_t i = next.fetch_add(1); i < n && !pool.stopping(); i = next.fetch_add(1)) trace_sample(i, acc[w]);
    });
    std::vector<float>* out[4] = {&result.top, &result.bottom, &result.direct_top, &result.direct_bottom};
    // Since a sample is traced by a single worker, the other workers contribute zeros to its
    // values. Each double is therefore rounded to float once, and the merged result does not
    // depend on which worker took which sample.
    for (const Accumulators& a : acc) {
        for (int r = 0; r < 4; ++r)
            for (size_t x = 0; x < nB; ++x) (*out[r])[x] += static_cast<float>(a.values[r][x]);
        for (int32_t i = 0; i < n; ++i) result.sunlit_probability[i] += a.sunlit[i];
    }
    return result;
}

}  // namespace qaro::embree
