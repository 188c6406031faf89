/*
 * Runs a forward photon simulation over a grid of columns and height layers, with optional
 * per-triangle, view-direction and terrain tallies. The request is checked first; its sizes then
 * decide which tallies are in use, when accumulators are allocated, when pointers to them are
 * handed out and when they are reduced. Photons are traced in batches, adding to their slot's
 * accumulators and, if per-triangle output is asked for, to one shared table by way of a log. The
 * height, direction and offset arrays are passed on as raw pointers, so they have to outlive the
 * tracing.
 */
#include "embree/forward_renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <stdexcept>

#include "core/input_checks.hpp"
#include "core/max_depth_override.hpp"
#include "core/photon_grid.hpp"
#include "core/unit_vectors.hpp"
#include "embree/forward_transport.hpp"
#include "embree/photon_absorption.hpp"
#include "embree/photon_batches.hpp"

namespace qaro::embree {
namespace {

// One tally slot's tallies, kept for the whole run.
struct ForwardAccumulators {
    std::vector<double> grid, grid_direct, grid_diffuse, medium, escaped, incident, brf, albedo, terrain;
};

// One set of switches read by allocation, pointer setup and reduction, so the three agree on which
// tallies are in use.
struct ForwardSizes {
    size_t grid = 0;
    size_t n_bands = 0;
    int32_t n_media = 0;
    int32_t num_brf_dirs = 0;
    bool terrain = false;

    bool media() const { return n_media > 0; }
    bool brf() const { return num_brf_dirs > 0 && n_bands > 0; }
    bool albedo() const { return num_brf_dirs >= 1; }
};

ForwardAccumulators make_accumulators(const ForwardSizes& z) {
    ForwardAccumulators a;
    const size_t B = z.n_bands;
    make_tally(a.grid, z.grid);
    // The direct and diffuse grids exist only with media; otherwise these five vectors stay empty.
    if (z.media()) {
        make_tally(a.grid_direct, z.grid);
        make_tally(a.grid_diffuse, z.grid);
        make_tally(a.medium, static_cast<size_t>(z.n_media) * B);
        make_tally(a.escaped, B);
        make_tally(a.incident, B);
    }
    // A tally that is off still gets a size of one, here and in the two lines below. With 3
    // directions and 4 bands the BRF has 12 values, with no directions 1.
    make_tally(a.brf, std::max<size_t>(z.brf() ? static_cast<size_t>(z.num_brf_dirs) * B : 0, 1));
    make_tally(a.albedo, z.albedo() ? B : 1);
    make_tally(a.terrain, z.terrain ? B : 1);
    return a;
}

ForwardTallies tallies_of(ForwardAccumulators& a, const ForwardSizes& z) {
    ForwardTallies t;
    t.grid = tally_data(a.grid);
    t.grid_direct = tally_data(a.grid_direct);
    t.grid_diffuse = tally_data(a.grid_diffuse);
    t.medium = tally_data(a.medium);
    t.escaped = tally_data(a.escaped);
    t.incident = tally_data(a.incident);
    // The size-one placeholders are not meant for tracing, so the switches, not emptiness, decide
    // whether a pointer or null is passed.
    t.brf = z.brf() ? a.brf.data() : nullptr;
    t.albedo = z.albedo() ? a.albedo.data() : nullptr;
    t.terrain = z.terrain ? a.terrain.data() : nullptr;
    return t;
}

// Per instance its first global triangle, and the triangle total last.
std::vector<int32_t> leaf_offsets(const EmbreeSceneManager& scene) {
    const std::vector<int> counts = scene.instance_triangle_counts();
    std::vector<int32_t> offsets(counts.size() + 1, 0);
    // Counts 2, 3 and 4 give offsets 0, 2, 5 and 9, so instance 1 owns triangles 2 to 4. The
    // leading 0 also makes `back()` valid, as 0, in a scene without instances.
    std::partial_sum(counts.begin(), counts.end(), offsets.begin() + 1);
    return offsets;
}

backend::ForwardRadiationResult reduce(const std::vector<ForwardAccumulators>& acc, const ForwardSizes& z,
                                       const std::vector<double>& leaf, bool per_leaf) {
    using A = ForwardAccumulators;
    backend::ForwardRadiationResult r;
    r.grid = sum_over_slots(acc, &A::grid);
    // Media values are appended after the triangles, n_bands per medium. They are reported only
    // with per_leaf, though the tally itself is kept whenever the scene has media.
    if (per_leaf) {
        r.leaf.assign(leaf.begin(), leaf.end());
        if (z.media()) {
            const std::vector<float> medium = sum_over_slots(acc, &A::medium);
            r.leaf.insert(r.leaf.end(), medium.begin(), medium.end());
        }
    }
    if (z.media()) {
        r.grid_direct = sum_over_slots(acc, &A::grid_direct);
        r.grid_diffuse = sum_over_slots(acc, &A::grid_diffuse);
        r.escaped = sum_over_slots(acc, &A::escaped);
        r.incident = sum_over_slots(acc, &A::incident);
    }
    if (z.brf()) r.brf = sum_over_slots(acc, &A::brf);
    if (z.albedo()) r.albedo = sum_over_slots(acc, &A::albedo);
    if (z.terrain) r.terrain = sum_over_slots(acc, &A::terrain);
    // Asking for at least one view direction is what makes this a BRF run.
    const bool brf_run = z.num_brf_dirs >= 1;
    r.identity = backend::make_identity(
        backend::NativeBackend::embree,
        brf_run ? backend::NativeWorkflow::optical_brf : backend::NativeWorkflow::optical_forward,
        brf_run ? "embree.cpu.optical_brf" : "embree.cpu.optical_forward");
    return r;
}

}  // namespace

backend::ForwardRadiationResult render_forward(EmbreeSceneManager& scene, int nx, int ny,
                                               const std::vector<float>& layer_heights, long num_photons,
                                               int n_bands, bool per_leaf, float prob_sun,
                                               const float* brf_directions, int num_brf_dirs, int max_depth,
                                               int rr_depth, int threads,
                                               std::function<void(long, long, float)> progress,
                                               int terrain_instance_id) {
    max_depth = max_depth_from_environment(max_depth, "[CPU fwd]");
    // Heights are layer boundaries, so 5 entries make 4 layers. An empty vector gives -1, which
    // the next test rejects along with a single entry.
    const int n_layers = static_cast<int>(layer_heights.size()) - 1;
    if (n_layers < 1) throw std::runtime_error("layer_heights must have at least 2 entries");
    backend::check_photon_grid("forward", {nx, ny, n_layers, n_bands});
    backend::check_layer_heights(layer_heights.data(), layer_heights.size());
    // A null array is accepted as long as no directions are asked for.
    if (num_brf_dirs >= 1 && brf_directions == nullptr)
        throw std::invalid_argument("brf_directions must hold num_brf_dirs * 3 values");
    if (brf_directions != nullptr) backend::check_brf_directions(brf_directions, num_brf_dirs);
    backend::require_non_negative_count(num_photons, "num_photons");
    backend::check_prob_sun(prob_sun);
    const auto [wx, wy] = photon_domain_extent(scene);
    backend::check_photon_extent("forward", wx, wy);
    check_photon_scene(scene, "forward", n_bands);

    ForwardSetup setup;
    setup.nx = nx, setup.ny = ny, setup.n_layers = n_layers, setup.n_bands = n_bands;
    setup.layer_heights = layer_heights.data();
    setup.cx = wx / static_cast<float>(nx);
    setup.cy = wy / static_cast<float>(ny);
    // A photon stands for an equal share of the domain area: 30 by 10 over 600 photons is 0.5.
    setup.energy = static_cast<double>(wx) * static_cast<double>(wy) / static_cast<double>(num_photons);
    setup.prob_sun = prob_sun;
    setup.max_depth = max_depth, setup.rr_depth = rr_depth;
    // BRF views are unit directions, given at any length.
    const std::vector<float> unit_brf_directions =
        brf_directions != nullptr ? unit_vectors_of(brf_directions, static_cast<size_t>(std::max(num_brf_dirs, 0)))
                                  : std::vector<float>{};
    // Points into the local vector above, which lives until the function returns and so outlasts
    // the tracing. The caller's own array is left as given.
    setup.brf_directions = brf_directions != nullptr ? unit_brf_directions.data() : nullptr;
    setup.unit_brf_directions = !scene.optical_media.empty();
    setup.num_brf_dirs = num_brf_dirs;
    setup.terrain_instance_id = terrain_instance_id;

    std::vector<int32_t> offsets;
    std::vector<double> leaf;
    if (per_leaf) {
        offsets = leaf_offsets(scene);
        // Nine triangles and four bands make 36 values. Without per_leaf the table stays empty,
        // and that emptiness later leaves out the logs and the leaf pointers.
        leaf.assign(static_cast<size_t>(offsets.back()) * n_bands, 0.0);
    }
    threads = resolve_worker_count(threads);
    std::printf("Forward fPAR (CPU): %lld photons, grid %dx%dx%d, %d bands, %d threads\n",
                static_cast<long long>(num_photons), nx, ny, n_layers, n_bands, threads);
    const auto start = std::chrono::system_clock::now();

    ForwardSizes sizes;
    // Widened first so that the product is formed in size_t: 100 x 100 columns, 50 layers and 4
    // bands are 2000000 values per slot.
    sizes.grid = static_cast<size_t>(nx) * ny * n_layers * n_bands;
    sizes.n_bands = static_cast<size_t>(n_bands);
    sizes.n_media = static_cast<int32_t>(scene.optical_media.size());
    sizes.num_brf_dirs = num_brf_dirs;
    // A negative instance id means no terrain tally.
    sizes.terrain = terrain_instance_id >= 0;
    std::vector<ForwardAccumulators> acc;
    std::vector<ForwardTallies> tallies;
    // One per-triangle table for all slots: a copy each would multiply a large table.
    const int slots = photon_tally_slots(threads);
    std::vector<SharedTableLog> leaf_logs(leaf.empty() ? 0 : static_cast<size_t>(slots));
    for (int t = 0; t < slots; ++t) acc.push_back(make_accumulators(sizes));
    // Runs after `acc` is filled, since these tables point into its vectors.
    for (int t = 0; t < slots; ++t) {
        tallies.push_back(tallies_of(acc[t], sizes));
        if (!leaf.empty()) {
            tallies.back().leaf = leaf.data();
            // The log's address is kept for the whole run, so `leaf_logs` must not be resized
            // after this.
            tallies.back().leaf_log = &leaf_logs[t];
            tallies.back().leaf_offsets = offsets.data();
            tallies.back().n_triangles = offsets.back();
        }
    }
    const ForwardPhotons photons(scene, setup);
    run_photon_batches(num_photons, threads, progress, start, [&](int slot, int64_t p, Photon& photon) {
        photons.trace(p, tallies[slot], photon);
    }, shared_table_round(leaf_logs, leaf));
    // `reduce` is not given the grid shape, so the dimensions are filled in afterwards.
    backend::ForwardRadiationResult r = reduce(acc, sizes, leaf, per_leaf);
    r.nx = nx, r.ny = ny, r.n_layers = n_layers, r.n_bands = n_bands;
    return r;
}

}  // namespace qaro::embree
