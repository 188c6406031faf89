/*
 * Tabulates the mean leaf projection for each leaf-angle type and turns caller arrays into checked
 * medium records. The table is a numerical integral of the kernel weighted by the angle density,
 * built on first request and then shared by later calls. Validation throws std::invalid_argument
 * on the first bad value, so a caller receives either a complete result or none. It copies the
 * matching table row into each record, so that extinction lookups need only the record itself.
 */
#include "core/optical_turbid.hpp"

#include <stdexcept>

namespace qaro {
namespace {

// Each density integrates to 1 over inclinations from 0 to pi/2, which keeps the tabulated
// projections normalised; the default branch, uniform in angle, serves type 5.
double leaf_angle_density(int type, double theta_l) {
    const double two_over_pi = 0.6366197723675814;
    switch (type) {
        case 0: return std::sin(theta_l);
        case 1: return two_over_pi * (1.0 + std::cos(2.0 * theta_l));
        case 2: return two_over_pi * (1.0 - std::cos(2.0 * theta_l));
        case 3: return two_over_pi * (1.0 - std::cos(4.0 * theta_l));
        case 4: return two_over_pi * (1.0 + std::cos(4.0 * theta_l));
        default: return two_over_pi;
    }
}

// Mean projection of a leaf at inclination theta_l onto the plane normal to a
// direction at zenith theta (Ross's kernel), given as cosine and sine products.
double projection_kernel(double a, double b) {
    // With a >= b the leaf shows the same side for every leaf azimuth, so the mean is simply a; a
    // horizontal leaf has b = 0 and gives cos(theta).
    if (a >= b) return a;
    const double c = std::fmin(a / b, 1.0);
    const double disc = b * b - a * a;
    const double r = disc > 0.0 ? std::sqrt(disc) : 0.0;
    // Here b > a >= 0, so the division above is defined; as a approaches b, asin tends to pi/2 and
    // the result joins the other branch at a.
    return 0.6366197723675814 * (a * std::asin(c) + r);
}

void compute_projection_tables(ProjectionTables& tables) {
    const double pi = 3.141592653589793;
    const double step = pi / 8192.0;
    for (int d = 0; d < kLeafAngleTypes; ++d) {
        for (int k = 0; k < kProjectionAngles; ++k) {
            const double theta = static_cast<double>(k) * pi / 180.0;
            const double ct = std::cos(theta), st = std::sin(theta);
            double sum = 0.0;
            for (int i = 0; i < 4096; ++i) {
                // Midpoint rule: 4096 steps of pi/8192 cover exactly 0 to pi/2, and the half-step
                // offset avoids sampling the end points.
                const double tl = (i + 0.5) * step;
                sum += projection_kernel(ct * std::cos(tl), st * std::sin(tl)) * leaf_angle_density(d, tl);
            }
            tables[d][k] = static_cast<float>(step * sum);
        }
    }
}

// NaN fails both comparisons and infinity fails the first, so neither passes.
bool finite_non_negative(float x) { return std::fabs(x) <= 3.4028235e38f && x >= 0.0f; }

}  // namespace

const ProjectionTables& optical_lad_projection_tables() {
    // A function-local static is initialised once even with concurrent first callers, and the
    // returned reference stays valid until static destruction.
    static const struct Holder {
        ProjectionTables tables = {};
        Holder() { compute_projection_tables(tables); }
    } holder;
    return holder.tables;
}

ValidatedOpticalTurbidMedia validate_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                                          const std::vector<int32_t>& leaf_angle_types,
                                                          const std::vector<int32_t>& orientations,
                                                          const std::vector<float>& leaf_characteristic_lengths,
                                                          const std::vector<int32_t>& material_medium_ids,
                                                          size_t material_count) {
    const size_t n = leaf_area_density.size();
    if (leaf_angle_types.size() != n || orientations.size() != n || leaf_characteristic_lengths.size() != n)
        throw std::invalid_argument("Optical turbid-medium parameter arrays must have equal length.");
    if (material_medium_ids.size() != material_count)
        throw std::invalid_argument("material_medium_ids length must equal the material count.");
    ValidatedOpticalTurbidMedia out;
    out.media.resize(n);
    out.material_medium_ids = material_medium_ids;
    const ProjectionTables& tables = optical_lad_projection_tables();
    for (size_t i = 0; i < n; ++i) {
        if (!finite_non_negative(leaf_area_density[i]))
            throw std::invalid_argument("Optical turbid-medium leaf area density must be finite and >= 0.");
        if (!finite_non_negative(leaf_characteristic_lengths[i]))
            throw std::invalid_argument("Optical turbid-medium leaf characteristic length must be finite and >= 0.");
        // The unsigned cast turns negative types into huge values, so one comparison checks both
        // ends; it must precede the table lookup below, which uses the type as a row index.
        if (static_cast<uint32_t>(leaf_angle_types[i]) > 5u)
            throw std::invalid_argument("Optical turbid-medium leaf angle type must be in [0, 5].");
        if (orientations[i] != -1 && orientations[i] != 1)
            throw std::invalid_argument("Optical turbid-medium orientation must be -1 or 1.");
        OpticalTurbidMediumData& rec = out.media[i];
        rec.leaf_area_density = leaf_area_density[i];
        rec.leaf_characteristic_length = leaf_characteristic_lengths[i];
        rec.leaf_angle_type = leaf_angle_types[i];
        rec.orientation = orientations[i];
        rec.material_id = -1;
        for (int k = 0; k < kProjectionAngles; ++k) rec.projection_g[k] = tables[leaf_angle_types[i]][k];
    }
    const int64_t n_media = static_cast<int64_t>(n);
    for (size_t m = 0; m < material_count; ++m) {
        const int32_t e = material_medium_ids[m];
        if (e < -1 || e >= n_media) throw std::invalid_argument("material_medium_ids contains an invalid medium index.");
        // Back link from medium to material: -1 in the input means no medium, an unreferenced
        // medium keeps -1, and if several materials name one medium the last wins.
        if (e >= 0) out.media[e].material_id = static_cast<int32_t>(m);
    }
    return out;
}

}  // namespace qaro
