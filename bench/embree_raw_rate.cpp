// Backward-render throughput against the Embree bound of its own ray mix on the
// reference forest (the scene of bench/reference_scene.py, built here from the
// same random stream).
//
// Usage: embree_raw_rate [threads,...] [--size N] [--spp S] [--rounds R] [--json]
// The worker counts default to 1, 2 and all cores; QARO_BENCH_THREADS (a comma
// list) sets them too. For every count it reports backward samples per second,
// the renderer's rays per sample by kind (camera and bounce closest hits, sun
// shadow tests), the raw Embree rate of rays of each kind (camera rays, bounce
// rays cosine-distributed off the surfaces they leave, shadow rays toward the
// sun from the surfaces reached), traced with the same number of threads, and
// the bound: the samples per second if shading cost nothing, each kind of ray
// costing what it costs raw, sum over kinds of (rays per sample / raw rate).
// The same rays through the renderer's own queries (the straight-ray filter and
// hit completion) give a second bound, the walk's shading alone left out.
// Each count runs R rounds (default 3) of render then raw rates; the round of
// median ratio is reported, with the range of the rounds' ratios, by wall-clock
// time and by the threads' CPU time (steadier on a shared machine: time the
// threads wait for a core does not count, and neither does a worker's idle
// end of the run).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/mesh_generators.hpp"
#include "core/sampling.hpp"
#include "embree/backward_renderer.hpp"
#include "embree/embree_tracer.hpp"

using namespace qaro;
using qaro::backend::Ray;
using qaro::shared::StraightRay;
using qaro::embree::EmbreeSceneManager;
using qaro::embree::HitRecord;

namespace {

constexpr double kPlot = 100.0;
constexpr int kTreesPerSide = 18;
constexpr int kLeavesPerCrown = 3000;
constexpr int kCrownVariants = 4;
constexpr double kCrownRadius = 2.0;
constexpr double kLeafSize = 0.12;
constexpr double kTrunkHeight = 6.0;

double uniform(RNG& rng) { return static_cast<double>(rng.next_float()); }

void add_leaf(RNG& rng, std::vector<float3>& vertices) {
    double x, y, z;
    do {
        x = 2.0 * uniform(rng) - 1.0;
        y = 2.0 * uniform(rng) - 1.0;
        z = 2.0 * uniform(rng) - 1.0;
    } while (x * x + y * y + z * z > 1.0);
    const double c[3] = {kCrownRadius * x, kCrownRadius * y, kCrownRadius * 0.8 * z};
    const double theta = std::acos(1.0 - 2.0 * uniform(rng));
    const double phi = 2.0 * M_PI * uniform(rng);
    const double n[3] = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
    double b[3];
    if (std::fabs(n[0]) > std::fabs(n[1])) {
        const double inv = 1.0 / std::sqrt(n[0] * n[0] + n[2] * n[2]);
        b[0] = n[2] * inv, b[1] = 0.0, b[2] = -n[0] * inv;
    } else {
        const double inv = 1.0 / std::sqrt(n[1] * n[1] + n[2] * n[2]);
        b[0] = 0.0, b[1] = n[2] * inv, b[2] = -n[1] * inv;
    }
    const double t[3] = {b[1] * n[2] - b[2] * n[1], b[2] * n[0] - b[0] * n[2], b[0] * n[1] - b[1] * n[0]};
    const double s = kLeafSize, h = 0.8660254037844386;
    float3 v[3];
    float* out[3] = {&v[0].x, &v[1].x, &v[2].x};
    for (int k = 0; k < 3; ++k) {
        out[0][k] = static_cast<float>(c[k] + s * t[k]);
        out[1][k] = static_cast<float>(c[k] + s * (-0.5 * t[k] + h * b[k]));
        out[2][k] = static_cast<float>(c[k] + s * (-0.5 * t[k] - h * b[k]));
    }
    vertices.insert(vertices.end(), v, v + 3);
}

void build_reference_scene(EmbreeSceneManager& scene) {
    scene.set_num_bands(2);
    // soil, bark, leaf (front, back, transmittance), sun, sky
    scene.upload_spectral_params(
        {0.2f, 0.3f, 0.3f, 0.4f, 0.05f, 0.45f, 0.06f, 0.40f, 0.04f, 0.45f, 1.0f, 1.0f, 0.1f, 0.05f});
    const int soil = scene.add_material(MaterialType::diffuse, 0);
    const int bark = scene.add_material(MaterialType::diffuse, 2);
    const int leaf = scene.add_material(MaterialType::leaf, 4);
    scene.materials[leaf].params[0] = 0.25f;
    scene.materials[leaf].params[1] = 0.245f;

    GeneratedMesh ground = make_ground_plane(kPlot / 2, kPlot / 2, 10.0f);
    for (float3& v : ground.vertices) v = v + float3{float(kPlot / 2), float(kPlot / 2), 0.0f};
    const int ground_mesh = scene.add_mesh(ground.vertices, ground.normals, ground.indices, soil);
    const GeneratedMesh trunk = make_cylinder(0.2f, float(kTrunkHeight), 12);
    const int trunk_mesh = scene.add_mesh(trunk.vertices, trunk.normals, trunk.indices, bark);
    RNG rng(42, 54);
    int crown_meshes[kCrownVariants];
    for (int& mesh : crown_meshes) {
        std::vector<float3> vertices;
        std::vector<int3> triangles;
        for (int i = 0; i < kLeavesPerCrown; ++i) {
            add_leaf(rng, vertices);
            triangles.push_back({3 * i, 3 * i + 1, 3 * i + 2});
        }
        mesh = scene.add_mesh(vertices, {}, triangles, leaf);
    }

    scene.add_instance(ground_mesh, 0, 0, 0, 1);
    const double spacing = kPlot / kTreesPerSide;
    std::vector<float> trunks;
    std::vector<std::pair<std::vector<float>, int>> crowns;
    for (int j = 0; j < kTreesPerSide; ++j) {
        for (int i = 0; i < kTreesPerSide; ++i) {
            const double x = (i + 0.5) * spacing + (uniform(rng) - 0.5) * spacing * 0.5;
            const double y = (j + 0.5) * spacing + (uniform(rng) - 0.5) * spacing * 0.5;
            const double rot = 2.0 * M_PI * uniform(rng);
            const double scale = 0.8 + 0.4 * uniform(rng);
            const int variant = std::min(static_cast<int>(uniform(rng) * kCrownVariants), kCrownVariants - 1);
            const double c = scale * std::cos(rot), s = scale * std::sin(rot);
            const double t[12] = {c, -s, 0, x, s, c, 0, y, 0, 0, scale, 0};
            for (double v : t) trunks.push_back(static_cast<float>(v));
            std::vector<float> crown(t, t + 12);
            crown[11] = static_cast<float>(kTrunkHeight * scale);
            crowns.push_back({crown, variant});
        }
    }
    scene.add_instances_xform(trunk_mesh, trunks.data(), trunks.size() / 12);
    for (const auto& [xform, variant] : crowns) scene.add_instance(crown_meshes[variant], xform.data());

    scene.set_emitter(EmitterType::sun, normalize(float3{0.3f, -0.4f, 0.866f}), 10);
    scene.set_sky(12);
    scene.build();
}

void set_nadir_camera(EmbreeSceneManager& scene, int size) {
    SensorData s;
    s.type = 0;
    s.width = s.height = size;
    s.ortho_w = s.ortho_h = float(kPlot);
    const float m[12] = {1, 0, 0, float(kPlot / 2), 0, 1, 0, float(kPlot / 2), 0, 0, 1, 50};
    std::copy(m, m + 12, s.cam_xform);
    scene.set_sensor(s);
}

// Rays of the renderer's three kinds: camera rays; from every surface they
// reach a ray toward the sun and a cosine-distributed bounce ray; bounce rays
// and sun rays again from the surfaces those reach.
struct RayMix {
    std::vector<Ray> camera, bounce, sun;
    std::vector<StraightRay> straight[3];  // the same rays as the renderer asks them: camera, bounce, sun
};

RayMix renderer_like_rays(const EmbreeSceneManager& scene, size_t count) {
    RayMix mix;
    RNG rng(7, 11);
    while (mix.camera.size() < count || mix.bounce.size() < count || mix.sun.size() < count) {
        float3 o, d;
        const int x = static_cast<int>(rng.next_u32() % scene.sensor.width);
        const int y = static_cast<int>(rng.next_u32() % scene.sensor.height);
        sensor::generate_primary_ray(scene.sensor, x, y, rng.next_float(), rng.next_float(), o, d);
        Ray r;
        r.origin = o, r.direction = d, r.t_min = 1e-4f, r.t_max = 1e30f;
        for (int depth = 0; depth < 3; ++depth) {
            std::vector<Ray>& kind = depth == 0 ? mix.camera : mix.bounce;
            if (kind.size() < count) kind.push_back(r);
            if (depth == 0) mix.straight[0].push_back(ray_from_point(r.origin, r.direction));
            const HitRecord h = scene.trace_ray(r.origin, r.direction, 1e-4f, 1e30f);
            if (!h.hit) break;
            Ray sun = r;
            sun.direction = scene.emitter.direction;
            sun.origin = offset_ray_origin(h.position, h.geometric_normal, sun.direction);
            if (mix.sun.size() < count) {
                mix.sun.push_back(sun);
                mix.straight[2].push_back(ray_leaving(h, sun.direction, scene.surface_window()));
            }
            r.direction = sample_cosine_about_normal(h.normal, rng);
            r.origin = offset_ray_origin(h.position, h.geometric_normal, r.direction);
            if (depth < 2 && mix.bounce.size() < count)
                mix.straight[1].push_back(ray_leaving(h, r.direction, scene.surface_window()));
        }
    }
    return mix;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double process_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Rates of a measurement by two clocks: per wall-clock second, and per second
// of CPU time of each of the `threads` threads (what they would reach with the
// cores to themselves: a shared machine's other work does not count).
struct Rate {
    double wall = 0.0, cpu = 0.0;
};

struct Stopwatch {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = process_cpu_seconds();

    Rate rate(double count, int threads) const {
        return {count / seconds_since(wall), count * threads / (process_cpu_seconds() - cpu)};
    }
};

// Queries per second of `rays` on `threads` threads, with `query(ray)` answering
// one. Threads take blocks of rays as they come free, as the renderer's workers
// take rows, so that a slower core does not hold the others up.
template <typename R, typename Query>
Rate query_rate(const std::vector<R>& rays, int threads, int repeats, Query query) {
    constexpr size_t kBlock = 256;
    const size_t total = rays.size() * static_cast<size_t>(repeats);
    std::atomic<size_t> next{0};
    std::atomic<unsigned> sink{0};
    const Stopwatch clock;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            unsigned hits = 0;
            for (size_t b = next.fetch_add(kBlock); b < total; b = next.fetch_add(kBlock))
                for (size_t i = b; i < std::min(b + kBlock, total); ++i) hits += query(rays[i % rays.size()]);
            sink.fetch_add(hits);
        });
    }
    for (std::thread& th : pool) th.join();
    return clock.rate(static_cast<double>(total), threads);
}

// Queries per second of `rays` on `threads` threads straight through Embree:
// closest hits, or occlusion tests when `shadow`.
Rate raw_rate(const EmbreeSceneManager& scene, const std::vector<Ray>& rays, bool shadow, int threads, int repeats) {
    return query_rate(rays, threads, repeats, [&](const Ray& ray) {
        RTCRayHit rh = embree::embree_ray_hit(ray);
        if (shadow) {
            embree::rtc_occluded1(scene.scene, rh.ray);
            return rh.ray.tfar < 0.0f;
        }
        embree::rtc_intersect1(scene.scene, rh);
        return rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    });
}

// The same through the renderer's queries: filtered, hits completed.
Rate renderer_query_rate(const EmbreeSceneManager& scene, const std::vector<StraightRay>& rays, bool shadow,
                           int threads, int repeats) {
    return query_rate(rays, threads, repeats, [&](const StraightRay& ray) {
        return shadow ? scene.occluded_straight(ray, 1e30f) : scene.trace_straight(ray, 1e30f).hit;
    });
}

std::vector<int> worker_counts(int argc, char** argv) {
    std::string list;
    if (const char* env = std::getenv("QARO_BENCH_THREADS")) list = env;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-' && (i == 1 || argv[i - 1][0] != '-')) list = argv[i];
    std::vector<int> counts;
    std::stringstream ss(list);
    for (std::string item; std::getline(ss, item, ',');)
        if (!item.empty()) counts.push_back(std::max(1, std::atoi(item.c_str())));
    if (counts.empty()) {
        const int all = embree::resolve_worker_count(0);
        counts = {1};
        if (all >= 2) counts.push_back(2);
        if (all > 2) counts.push_back(all);
    }
    return counts;
}

int option(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return fallback;
}

bool flag(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

// The figures of one round at one worker count: a render, then the raw and the
// renderer's queries on the ray mix, right after one another.
struct RoundFigures {
    double samples = 0.0, ray_casts = 0.0, casts_per_sample = 0.0;
    double per_sample[3] = {}, raw[3] = {}, queries[3] = {};
    double bound = 0.0, query_bound = 0.0;
    double ratio() const { return samples / bound; }
};

// The figures of a round by one clock (`Rate::wall` or `Rate::cpu`).
RoundFigures figures_by(double Rate::*clock, const embree::BackwardRunStats& stats, const Rate& render,
                        const Rate raw[3], const Rate queries[3]) {
    RoundFigures f;
    const double n = static_cast<double>(stats.samples);
    f.samples = render.*clock;
    f.ray_casts = f.samples * stats.ray_casts / n;
    f.casts_per_sample = stats.ray_casts / n;
    f.per_sample[0] = stats.camera_rays / n, f.per_sample[1] = stats.bounce_rays / n, f.per_sample[2] = stats.sun_rays / n;
    double bound_s = 0.0, query_bound_s = 0.0;  // seconds per sample with free shading
    for (int k = 0; k < 3; ++k) {
        f.raw[k] = raw[k].*clock, f.queries[k] = queries[k].*clock;
        bound_s += f.per_sample[k] / f.raw[k], query_bound_s += f.per_sample[k] / f.queries[k];
    }
    f.bound = 1.0 / bound_s, f.query_bound = 1.0 / query_bound_s;
    return f;
}

// One round: a render, then the raw and the renderer's queries on the ray mix,
// right after one another; by wall-clock time (first) and by CPU time (second).
std::pair<RoundFigures, RoundFigures> measure_round(EmbreeSceneManager& scene, const RayMix& mix, int threads,
                                                    int spp) {
    const backend::OpticalProductRequest radiance;
    embree::BackwardRunStats stats;
    const Stopwatch clock;
    embree::render_backward(scene, spp, 8, 3, threads, {}, radiance, &stats);
    const Rate render = clock.rate(static_cast<double>(stats.samples), threads);
    const Rate raw[3] = {raw_rate(scene, mix.camera, false, threads, 2), raw_rate(scene, mix.bounce, false, threads, 2),
                         raw_rate(scene, mix.sun, true, threads, 2)};
    Rate queries[3];
    for (int k = 0; k < 3; ++k) queries[k] = renderer_query_rate(scene, mix.straight[k], k == 2, threads, 2);
    return {figures_by(&Rate::wall, stats, render, raw, queries), figures_by(&Rate::cpu, stats, render, raw, queries)};
}

// The round of median ratio, with the lowest and highest ratio of all.
struct Median {
    RoundFigures figures;
    double ratio_min = 0.0, ratio_max = 0.0;
};

Median median_round(std::vector<RoundFigures> rounds) {
    std::sort(rounds.begin(), rounds.end(), [](const RoundFigures& a, const RoundFigures& b) { return a.ratio() < b.ratio(); });
    return {rounds[rounds.size() / 2], rounds.front().ratio(), rounds.back().ratio()};
}

}  // namespace

int main(int argc, char** argv) {
    const int size = option(argc, argv, "--size", 192);
    const int spp = option(argc, argv, "--spp", 8);
    const int rounds = std::max(1, option(argc, argv, "--rounds", 3));
    const bool json = flag(argc, argv, "--json");
    EmbreeSceneManager scene;
    const auto t0 = std::chrono::steady_clock::now();
    build_reference_scene(scene);
    set_nadir_camera(scene, size);
    const double build_s = seconds_since(t0);
    const RayMix mix = renderer_like_rays(scene, 1 << 19);
    if (!json)
        std::printf("reference forest: %zu instances, %u triangles (%u unique), built in %.2f s; %dx%d image, %d spp; "
                    "the round of median ratio out of %d\n",
                    scene.num_instances(), scene.n_primitives(), scene.total_triangles(), build_s, size, size, spp, rounds);
    else
        std::printf("{\"instances\": %zu, \"primitives\": %u, \"runs\": [", scene.num_instances(), scene.n_primitives());
    bool first = true;
    for (int threads : worker_counts(argc, argv)) {
        embree::render_backward(scene, 1, 8, 3, threads, {}, backend::OpticalProductRequest{});  // warm up
        // Rounds alternate the render with the raw rates, so a shared machine's
        // changing load reaches both; the median ratio is reported.
        std::vector<RoundFigures> wall_rounds, cpu_rounds;
        for (int r = 0; r < rounds; ++r) {
            const auto [wall, cpu] = measure_round(scene, mix, threads, spp);
            wall_rounds.push_back(wall), cpu_rounds.push_back(cpu);
        }
        const Median m = median_round(wall_rounds), c = median_round(cpu_rounds);
        const RoundFigures& f = m.figures;
        if (json) {
            std::printf("%s{\"threads\": %d, \"samples_per_s\": %.0f, \"ray_casts_per_s\": %.0f, "
                        "\"casts_per_sample\": %.4f, \"camera_per_sample\": %.4f, \"bounce_per_sample\": %.4f, "
                        "\"sun_per_sample\": %.4f, \"raw_camera_per_s\": %.0f, \"raw_bounce_per_s\": %.0f, "
                        "\"raw_sun_per_s\": %.0f, \"bound_samples_per_s\": %.0f, \"query_bound_samples_per_s\": %.0f, "
                        "\"ratio_min\": %.3f, \"ratio_max\": %.3f, \"cpu_samples_per_s\": %.0f, "
                        "\"cpu_bound_samples_per_s\": %.0f, \"cpu_ratio_min\": %.3f, \"cpu_ratio_max\": %.3f}",
                        first ? "" : ", ", threads, f.samples, f.ray_casts, f.casts_per_sample, f.per_sample[0],
                        f.per_sample[1], f.per_sample[2], f.raw[0], f.raw[1], f.raw[2], f.bound, f.query_bound,
                        m.ratio_min, m.ratio_max, c.figures.samples, c.figures.bound, c.ratio_min, c.ratio_max);
        } else {
            std::printf("%2d threads: %10.0f samples/s; rays per sample: camera %.3f, bounce %.3f, sun %.3f; "
                        "raw rays/s: camera %.0f, bounce %.0f, sun %.0f; bound %.0f samples/s, ratio %.2f (rounds %.2f-%.2f); "
                        "through the renderer's queries %.0f, %.0f, %.0f rays/s, bound %.0f samples/s; "
                        "by CPU time %.0f samples/s, bound %.0f, ratio %.2f (rounds %.2f-%.2f)\n",
                        threads, f.samples, f.per_sample[0], f.per_sample[1], f.per_sample[2], f.raw[0], f.raw[1],
                        f.raw[2], f.bound, f.ratio(), m.ratio_min, m.ratio_max, f.queries[0], f.queries[1],
                        f.queries[2], f.query_bound, c.figures.samples, c.figures.bound, c.figures.ratio(), c.ratio_min,
                        c.ratio_max);
        }
        first = false;
    }
    if (json) std::printf("]}\n");
    return 0;
}
