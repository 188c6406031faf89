// Closed-boundary validation time of Turbid owners on closed spheres of about
// 1e3 to 1e5 triangles, with the broad phase's work counts and how the cost
// grows.
//
// Usage: turbid_boundary_validation [--repeats N] [--json]
// Two mesh families: latitude-longitude spheres (pole fans) and subdivided
// icospheres. For each size it reports the best time of N validations (on
// OpenMP's default team; set OMP_NUM_THREADS to change it), the time per
// triangle, the pairs the broad phase read from the triangle tree and those it
// sent to the exact test against all T (T - 1) / 2 pairs, and the growth
// exponent d log(time) / d log(T) between consecutive sizes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/cpp/turbid_meshes.hpp"
#include "turbid/turbid_boundary.hpp"

using namespace qaro::backend;
using namespace qaro::backend::turbid_sampling_debug_detail;

namespace {

struct Measurement {
    std::string mesh;
    uint64_t triangles = 0;
    double seconds = 0.0;
    TurbidBoundaryValidationStats stats;
};

Measurement measure(const std::string& name, const turbid_meshes::Mesh& mesh, int repeats) {
    TurbidPlacedComponent component;
    TurbidSamplingDebugRequest request;
    request.descriptor.components = {&component, 1};
    request.vertices = {mesh.vertices.data(), mesh.vertex_count()};
    request.triangles = {mesh.triangles.data(), mesh.triangle_count()};
    Measurement m{name, mesh.triangle_count(), 1e300, {}};
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        validate_closed_triangle_boundary(request, &m.stats);
        m.seconds = std::min(m.seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return m;
}

void report(const std::vector<Measurement>& family, bool json) {
    for (size_t i = 0; i < family.size(); ++i) {
        const Measurement& m = family[i];
        const double growth = i == 0 ? 0.0
                                     : std::log(m.seconds / family[i - 1].seconds) /
                                           std::log(double(m.triangles) / double(family[i - 1].triangles));
        if (json) {
            std::printf("{\"mesh\": \"%s\", \"triangles\": %llu, \"seconds\": %.6f, \"pairs\": %llu, "
                        "\"visited\": %llu, \"candidates\": %llu, \"growth\": %.3f}\n",
                        m.mesh.c_str(), (unsigned long long)m.triangles, m.seconds,
                        (unsigned long long)m.stats.triangle_pairs, (unsigned long long)m.stats.broad_phase_operations,
                        (unsigned long long)m.stats.candidate_pairs, growth);
        } else {
            std::printf("%-12s %8llu %10.2f ms %8.2f us/tri %14llu %12llu (%.3f%%) %10llu  %s\n", m.mesh.c_str(),
                        (unsigned long long)m.triangles, 1e3 * m.seconds, 1e6 * m.seconds / double(m.triangles),
                        (unsigned long long)m.stats.triangle_pairs, (unsigned long long)m.stats.broad_phase_operations,
                        100.0 * double(m.stats.broad_phase_operations) / double(m.stats.triangle_pairs),
                        (unsigned long long)m.stats.candidate_pairs,
                        i == 0 ? "" : ("T^" + std::to_string(growth).substr(0, 4)).c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int repeats = 3;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--repeats") && i + 1 < argc) repeats = std::max(1, std::atoi(argv[++i]));
        if (!std::strcmp(argv[i], "--json")) json = true;
    }
    if (!json)
        std::printf("%-12s %8s %13s %15s %14s %21s %10s  %s\n", "mesh", "T", "time", "per triangle", "all pairs",
                    "visited (of all)", "exact", "growth");
    std::vector<Measurement> uv, ico;
    for (uint32_t rings : {23u, 40u, 71u, 126u, 224u})
        uv.push_back(measure("uv" + std::to_string(rings), turbid_meshes::uv_sphere(rings, rings), repeats));
    report(uv, json);
    for (int levels : {3, 4, 5, 6})
        ico.push_back(measure("ico" + std::to_string(levels), turbid_meshes::icosphere(levels), repeats));
    report(ico, json);
    return 0;
}
