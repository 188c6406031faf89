/*
 * Runs a forward photon simulation for fluxes: it checks the request, turns the domain extent into
 * cell sizes and a per-photon energy, traces the photons in batches and reduces their tallies to
 * one result. Each tally slot owns a set of double accumulators, and tracing writes to them
 * through a table of raw pointers. Triangle absorption is the exception, a single table that the
 * slots share through logs. The accumulators therefore have to be complete before the pointer
 * tables are built, and reduction has to wait until the batches have run.
 */
#include "embree/flux_renderer.hpp"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "core/max_depth_override.hpp"
#include "core/photon_grid.hpp"
#include "embree/flux_transport.hpp"
#include "embree/photon_absorption.hpp"
#include "embree/photon_batches.hpp"

namespace qaro::embree {
namespace {

// One tally slot's tallies, kept for the whole run.
struct FluxAccumulators {
    // Held in double, since many small photon energies are added up; the sums become float in
    // `reduce`.
    std::vector<double> arrivals, departures, arrivals_sun, arrivals_sky;
    std::vector<double> absorbed, absorbed_sun, absorbed_sky, medium, terrain, escaped, incident;
};

FluxAccumulators make_accumulators(size_t cells, size_t n_bands, bool decompose, bool media, size_t n_media) {
    FluxAccumulators a;
    make_tally(a.arrivals, cells);
    make_tally(a.departures, cells);
    if (decompose) {
        make_tally(a.arrivals_sun, cells);
        make_tally(a.arrivals_sky, cells);
    }
    // Without media these stay empty and take no memory; `reduce` skips them under the same flag,
    // so the two conditions have to change together.
    if (media) {
        make_tally(a.absorbed, cells);
        make_tally(a.absorbed_sun, cells);
        make_tally(a.absorbed_sky, cells);
        make_tally(a.medium, n_media * n_bands);
        make_tally(a.terrain, n_bands);
        make_tally(a.escaped, n_bands);
        make_tally(a.incident, n_bands);
    }
    return a;
}

// `triangles`: the per-triangle table all slots share.
FluxTallies tallies_of(FluxAccumulators& a, std::vector<double>& triangles, const std::vector<int>& offsets,
                       int32_t n_prims) {
    // The pointers stay valid only while the vectors in `a` and `triangles` are neither resized
    // nor destroyed.
    FluxTallies t;
    t.arrivals = tally_data(a.arrivals);
    t.departures = tally_data(a.departures);
    t.arrivals_sun = tally_data(a.arrivals_sun);
    t.arrivals_sky = tally_data(a.arrivals_sky);
    t.absorbed = tally_data(a.absorbed);
    t.absorbed_sun = tally_data(a.absorbed_sun);
    t.absorbed_sky = tally_data(a.absorbed_sky);
    t.absorbed_triangle = tally_data(triangles);
    // The offsets are empty in a run without media, and null is passed on then.
    t.primitive_offsets = offsets.empty() ? nullptr : offsets.data();
    t.n_prims = n_prims;
    t.absorbed_medium = tally_data(a.medium);
    t.terrain = tally_data(a.terrain);
    t.escaped = tally_data(a.escaped);
    t.incident = tally_data(a.incident);
    return t;
}

backend::FluxResult reduce(const std::vector<FluxAccumulators>& acc, const std::vector<double>& triangles, int nx,
                           int ny, int n_bands, bool decompose, bool media) {
    backend::FluxResult r;
    r.nx = nx, r.ny = ny, r.n_bands = n_bands;
    r.identity = backend::make_identity(backend::NativeBackend::embree, backend::NativeWorkflow::optical_flux,
                                        "embree.cpu.optical_flux");
    r.downwelling = sum_over_slots(acc, &FluxAccumulators::arrivals);
    r.upwelling = sum_over_slots(acc, &FluxAccumulators::departures);
    if (decompose) {
        r.downwelling_direct = sum_over_slots(acc, &FluxAccumulators::arrivals_sun);
        r.downwelling_diffuse = sum_over_slots(acc, &FluxAccumulators::arrivals_sky);
    }
    if (media) {
        r.grid = sum_over_slots(acc, &FluxAccumulators::absorbed);
        r.grid_direct = sum_over_slots(acc, &FluxAccumulators::absorbed_sun);
        r.grid_diffuse = sum_over_slots(acc, &FluxAccumulators::absorbed_sky);
        r.terrain = sum_over_slots(acc, &FluxAccumulators::terrain);
        r.escaped = sum_over_slots(acc, &FluxAccumulators::escaped);
        r.incident = sum_over_slots(acc, &FluxAccumulators::incident);
        // Triangles come first and media follow, both with n_bands values per entry: 10 triangles,
        // 2 media and 3 bands give 30 + 6 = 36 values, and the media start at 30.
        r.leaf.assign(triangles.begin(), triangles.end());
        const std::vector<float> medium = sum_over_slots(acc, &FluxAccumulators::medium);
        r.leaf.insert(r.leaf.end(), medium.begin(), medium.end());
    }
    return r;
}

}  // namespace

backend::FluxResult render_flux(EmbreeSceneManager& scene, int nx, int ny, long num_photons, int n_bands,
                                float prob_sun, int max_bounces, int max_depth, int rr_depth, int threads,
                                std::function<void(long, long, float)> progress, bool decompose) {
    backend::check_photon_grid("flux", {nx, ny, n_bands});
    // Also keeps the energy computed below from dividing by zero.
    if (num_photons < 1) throw std::invalid_argument("Embree flux photon count must be positive");
    backend::check_prob_sun(prob_sun);
    max_depth = max_depth_from_environment(max_depth, "[CPU flux]");
    const auto [wx, wy] = photon_domain_extent(scene);
    backend::check_photon_extent("flux", wx, wy);
    check_photon_scene(scene, "flux", n_bands);
    FluxSetup setup;
    setup.nx = nx, setup.ny = ny, setup.n_bands = n_bands, setup.max_bounces = max_bounces;
    setup.cx = wx / static_cast<float>(nx);
    setup.cy = wy / static_cast<float>(ny);
    // A photon carries an equal share of the domain area: 20 by 10 over 1000 photons gives 0.2.
    // Double keeps the share precise when the count is large.
    setup.energy = static_cast<double>(wx) * static_cast<double>(wy) / static_cast<double>(num_photons);
    setup.prob_sun = prob_sun;
    setup.max_depth = max_depth, setup.rr_depth = rr_depth;
    threads = resolve_worker_count(threads);
    std::printf("Forward flux (CPU): %lld photons, grid %dx%d, %d bands, max_bounces_record=%d, %d threads\n",
                static_cast<long long>(num_photons), nx, ny, n_bands, max_bounces, threads);
    // Taken before the tallies are allocated, so time measured from it includes that allocation.
    const auto start = std::chrono::system_clock::now();

    const bool media = !scene.optical_media.empty();
    const std::vector<int> offsets = media ? scene.instance_primitive_offsets() : std::vector<int>();
    // The last offset serves as the primitive total; without media it is 0, which leaves the
    // triangle table empty and its logs unused.
    const int32_t n_prims = media ? offsets.back() : 0;
    // The cast makes the whole product size_t, so a large grid does not overflow int.
    const size_t cells = static_cast<size_t>(nx) * ny * n_bands;
    std::vector<FluxAccumulators> acc;
    const int slots = photon_tally_slots(threads);
    for (int t = 0; t < slots; ++t)
        acc.push_back(make_accumulators(cells, static_cast<size_t>(n_bands), decompose, media,
                                        scene.optical_media.size()));
    // Triangle absorption goes to one table that all slots log additions to:
    // a copy per slot would multiply a large table by the worker count.
    std::vector<double> triangles(static_cast<size_t>(n_prims) * static_cast<size_t>(n_bands), 0.0);
    // Sized once, because the tallies keep addresses of its elements; growing it later would leave
    // them dangling.
    std::vector<SharedTableLog> triangle_logs(triangles.empty() ? 0 : static_cast<size_t>(slots));
    std::vector<FluxTallies> tallies;
    for (int t = 0; t < slots; ++t) {
        tallies.push_back(tallies_of(acc[t], triangles, offsets, n_prims));
        if (!triangles.empty()) tallies.back().triangle_log = &triangle_logs[t];
    }

    const FluxPhotons photons(scene, setup);
    run_photon_batches(num_photons, threads, progress, start, [&](int slot, int64_t p, Photon& photon) {
        photons.trace(p, tallies[slot], photon);
    }, shared_table_round(triangle_logs, triangles));
    return reduce(acc, triangles, nx, ny, n_bands, decompose, media);
}

}  // namespace qaro::embree
