// Turbid field lookups and what a resident field costs a media-aware camera run.
//
// Usage: turbid_field_lookups [--samples N] [--queries Q] [--pixels P] [--spp S] [--threads T]
// One crown owner (a unit tetrahedron) holds N leaf-area samples at random
// positions and orientations with a host state; its field is built under an
// ample budget. Reported: the field build time and size, point lookups per
// second (token resolve, owner by part containment, descent, bin, fallback),
// per query and within one call of many queries,
// spectral collision lookups per second of a thermal source field, and the time
// of a thermal camera run (P x P pixels, S samples per pixel, dense black
// leaves) without Turbid tables, with a resident plain field and with a
// resident thermal source field.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../tests/cpp/turbid_crown_render_fixture.hpp"
#include "embree/backward_renderer.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid/turbid_field_spectra.hpp"

using namespace qaro;
using namespace qaro::backend;
using turbid_field_fixtures::FieldScene;

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Options {
    uint32_t samples = 4096;
    int queries = 5000;
    int pixels = 16;
    int spp = 4;
    int threads = 0;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (key == "--samples") o.samples = static_cast<uint32_t>(value);
        else if (key == "--queries") o.queries = value;
        else if (key == "--pixels") o.pixels = value;
        else if (key == "--spp") o.spp = value;
        else if (key == "--threads") o.threads = value;
    }
    return o;
}

// A point inside the unit tetrahedron x + y + z < 1, away from its faces.
void inside_tetrahedron(std::mt19937& rng, float* p) {
    std::uniform_real_distribution<float> u(0.02f, 0.9f);
    do {
        for (int a = 0; a < 3; ++a) p[a] = u(rng);
    } while (p[0] + p[1] + p[2] > 0.95f);
}

void random_up_normal(std::mt19937& rng, float* n) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const float z = u(rng), phi = 6.2831853f * u(rng), r = std::sqrt(1.0f - z * z);
    n[0] = r * std::cos(phi), n[1] = r * std::sin(phi), n[2] = z;
}

double camera_run(embree::EmbreeSceneManager& scene, const Options& o) {
    const auto start = Clock::now();
    embree::render_backward(scene, o.spp, 4, 3, o.threads, {}, {});
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::mt19937 rng(7);
    FieldScene tables(1, o.samples, [&](size_t, turbid::TurbidLeafAreaSample& s) {
        inside_tetrahedron(rng, s.position);
        random_up_normal(rng, s.normal);
    });

    auto start = Clock::now();
    const TurbidFieldToken plain = tables.build(1ull << 32);
    const double build_s = seconds_since(start);
    const OwnedTurbidField& field = tables.fields.fields.at(plain.field_id);
    std::printf("field: %u samples, %zu cells, %llu bytes, built in %.2f ms\n", o.samples, field.cells.size(),
                (unsigned long long)field.resident_bytes, 1e3 * build_s);

    std::vector<float> points(3 * o.queries), normals(3 * o.queries);
    for (int i = 0; i < o.queries; ++i) {
        inside_tetrahedron(rng, &points[3 * i]);
        random_up_normal(rng, &normals[3 * i]);
    }
    double sink = 0.0;
    start = Clock::now();
    for (int i = 0; i < o.queries; ++i)
        sink += lookup_turbid_field_host(tables.fields, plain, tables.domains, tables.states, &points[3 * i],
                                         &normals[3 * i], TurbidFieldSourceKind::source, nullptr)
                    .value;
    const double lookup_s = seconds_since(start);
    std::printf("point lookups, token resolved per query: %.0f /s (%.2f us each)\n", o.queries / lookup_s,
                1e6 * lookup_s / o.queries);
    start = Clock::now();
    const OwnedTurbidField& resolved = tables.fields.resolve(plain, tables.domains, tables.states);
    for (int i = 0; i < o.queries; ++i)
        sink += lookup_in_turbid_field(resolved, tables.domains, &points[3 * i], &normals[3 * i],
                                       TurbidFieldSourceKind::source, nullptr)
                    .value;
    const double batch_s = seconds_since(start);
    std::printf("point lookups in one call (token resolved once): %.0f /s (%.2f us each)\n", o.queries / batch_s,
                1e6 * batch_s / o.queries);

    embree::EmbreeSceneManager scene;
    turbid_crown_render::build_crown_scene(scene, o.pixels);
    FieldScene source_tables = tables;
    turbid_crown_render::install_thermal_source(scene, source_tables);
    start = Clock::now();
    for (int i = 0; i < o.queries; ++i)
        sink += source_tables.fields.lookup_spectral_backend_instance(
            source_tables.domains, source_tables.states, 0, &points[3 * i], &normals[3 * i],
            TurbidObservationSourceKind::thermal_emission, 0, false);
    const double spectral_s = seconds_since(start);
    std::printf("spectral collision lookups: %.0f /s (%.2f us each)\n", o.queries / spectral_s,
                1e6 * spectral_s / o.queries);

    scene.turbid_domains = {};
    scene.turbid_states = {};
    scene.turbid_fields = {};
    scene.set_instance_turbid_thermal_state({300.0f}, {300.0f}, {0.5f}, {0.97f});
    const double bare = camera_run(scene, o);
    scene.turbid_domains = tables.domains;
    scene.turbid_states = tables.states;
    scene.turbid_fields = tables.fields;
    const double with_plain = camera_run(scene, o);
    scene.turbid_fields = source_tables.fields;
    const double with_source = camera_run(scene, o);
    const double paths = double(o.pixels) * o.pixels * o.spp;
    std::printf("thermal camera run, %d x %d px, %d spp (%.0f paths), %d threads:\n", o.pixels, o.pixels, o.spp,
                paths, embree::resolve_worker_count(o.threads));
    std::printf("  no Turbid tables          %8.3f s\n", bare);
    std::printf("  resident plain field      %8.3f s (+%.2f us per path)\n", with_plain,
                1e6 * (with_plain - bare) / paths);
    std::printf("  resident thermal source   %8.3f s (+%.2f us per path)\n", with_source,
                1e6 * (with_source - bare) / paths);
    return sink == 12345.678 ? 1 : 0;
}
