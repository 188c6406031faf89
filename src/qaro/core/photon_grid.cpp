/*
 * Each check throws on the first unusable value and returns silently otherwise. The checks share
 * no state and can be called in any order.
 */
#include "core/photon_grid.hpp"

#include <cmath>
#include <stdexcept>

#include "core/input_checks.hpp"

namespace qaro::backend {

void check_photon_grid(const char* run, std::initializer_list<int64_t> dims) {
    for (int64_t d : dims)
        if (d < 1) throw std::invalid_argument(std::string(run) + " grid dimensions and band count must be positive");
    const int64_t limit = 2147483647;
    int64_t product = 1;
    // The first loop has ruled out zero, so the division is defined, and testing before
    // multiplying keeps the product within the limit. For 50000 x 50000, 2147483647 / 50000 =
    // 42949 is below the running 50000, so it throws.
    for (int64_t d : dims) {
        if (limit / d < product)
            throw std::overflow_error(std::string(run) + " grid element count exceeds signed device index range");
        product *= d;
    }
}

void check_photon_extent(const char* run, float width, float height) {
    // NaN fails the <= comparison, so the negated test rejects it together with infinity.
    for (float e : {width, height}) {
        if (!(std::fabs(e) <= 3.4028235e38f) || e < 1.1754944e-38f)
            throw std::invalid_argument(std::string(run) + " scene extent must be at least the minimum normalized float");
    }
}

void check_layer_heights(const float* heights, size_t count) {
    require_bounded_values(heights, count, "layer_heights");
    for (size_t k = 0; k + 1 < count; ++k)
        if (!(heights[k + 1] > heights[k])) throw std::invalid_argument("layer_heights must be strictly ascending");
}

void check_prob_sun(float prob_sun) { require_unit_interval(prob_sun, "prob_sun"); }

void check_brf_directions(const float* xyz, int64_t count) {
    if (count > 0) require_directions(xyz, static_cast<size_t>(count), "brf_directions");
}

}  // namespace qaro::backend
