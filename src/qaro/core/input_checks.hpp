#pragma once
// Checks of values that callers hand to any backend (coordinates, transforms,
// directions, sizes, ray intervals, probabilities, counts, integers). Each throws
// std::invalid_argument (Python ValueError) whose message names the argument.
//
// The coordinate bound. Every coordinate, vertex, translation, size or distance
// a caller gives must be finite and at most kMaxCoordinate (1e9 scene units) in
// magnitude. The ray tracers need every traced ray to keep its origin and
// direction components within about 1.8e18 (Embree aborts the process beyond
// that, and no backend keeps any precision there). With bounded inputs every
// derived ray stays far inside:
//   - scene geometry lies within the bound (each instance is checked against
//     its mesh's box when placed), so hit points do too;
//   - rays the renderers derive (camera windows, BRF views, periodic wall
//     crossings, photon sources) start at most a few thousand scene extents
//     away; a derived ray whose origin or direction leaves kMaxRayCoordinate
//     (1e12) is not traced and counts as leaving the scene;
//   - an instance transform's linear part must be invertible with inverse
//     entries at most kMaxInverseScale (1e5), so a traced ray seen in the
//     instance's own frame stays within 3 * 1e5 * (1e12 + 1e9), about 3e17.
// Directions must also be long enough (kMinDirectionLength) to normalise in
// 32-bit floats without underflow.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/vec.hpp"

namespace qaro::backend {

constexpr float kMaxCoordinate = 1e9f;
constexpr float kMaxRayCoordinate = 1e12f;
constexpr float kMaxInverseScale = 1e5f;
constexpr float kMinDirectionLength = 1e-15f;

namespace input_detail {

inline std::string number_text(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.9g", v);
    return buffer;
}

[[noreturn]] inline void fail(const char* name, const char* what, double value) {
    throw std::invalid_argument(std::string(name) + what + " (got " + number_text(value) + ")");
}

[[noreturn]] inline void fail_at(const char* name, const char* what, size_t index, double value) {
    throw std::invalid_argument(std::string(name) + what + " (element " + std::to_string(index) + " is " +
                                number_text(value) + ")");
}

}  // namespace input_detail

// Finite and at most kMaxCoordinate in magnitude (NaN fails the comparison).
QARO_HD bool is_bounded(float v) { return std::fabs(v) <= kMaxCoordinate; }

QARO_HD bool is_bounded_ray_vector(const float3& v) {
    return std::fabs(v.x) <= kMaxRayCoordinate && std::fabs(v.y) <= kMaxRayCoordinate &&
           std::fabs(v.z) <= kMaxRayCoordinate;
}

// Whether a ray can be handed to a ray tracer: origin and direction within the
// ray bound, 0 <= t_min <= t_max (t_max may be +infinity).
QARO_HD bool is_traceable_ray(const float3& origin, const float3& direction, float t_min, float t_max) {
    return is_bounded_ray_vector(origin) && is_bounded_ray_vector(direction) && t_min >= 0.0f &&
           t_min <= 3.4028235e38f && t_max >= t_min;
}

inline void require_finite(float v, const char* name) {
    if (!(std::fabs(v) <= std::numeric_limits<float>::max())) input_detail::fail(name, " must be finite", v);
}

// A coordinate, size or distance of either sign.
inline void require_bounded(float v, const char* name) {
    if (!is_bounded(v)) input_detail::fail(name, " must be finite and at most 1e9 in magnitude", v);
}

inline void require_bounded_values(const float* values, size_t count, const char* name) {
    for (size_t i = 0; i < count; ++i)
        if (!is_bounded(values[i]))
            input_detail::fail_at(name, " must hold finite values at most 1e9 in magnitude", i, values[i]);
}

inline void require_non_negative_bounded(float v, const char* name) {
    if (!(is_bounded(v) && v >= 0.0f)) input_detail::fail(name, " must be finite, >= 0 and at most 1e9", v);
}

inline void require_positive_bounded(float v, const char* name) {
    if (!(is_bounded(v) && v > 0.0f)) input_detail::fail(name, " must be finite, > 0 and at most 1e9", v);
}

// Finite values of any size that must not be negative (temperatures in K, ...).
inline void require_finite_non_negative_values(const float* values, size_t count, const char* name) {
    for (size_t i = 0; i < count; ++i)
        if (!(std::fabs(values[i]) <= std::numeric_limits<float>::max() && values[i] >= 0.0f))
            input_detail::fail_at(name, " must hold finite values >= 0", i, values[i]);
}

// Physical value domains. Temperatures (K) lie within [0, kMaxTemperature],
// where 0 keeps its meaning "no emission". Irradiances, radiances and source
// spectra lie within [0, kMaxRadiance]: sums of up to 2^32 samples of such
// values, their squares (standard errors) and their products with the largest
// tile area (4e18) stay finite in 32-bit floats.
constexpr float kMaxTemperature = 1e4f;
constexpr float kMaxRadiance = 1e12f;

inline void require_temperature_values(const float* values, size_t count, const char* name) {
    for (size_t i = 0; i < count; ++i)
        if (!(values[i] >= 0.0f && values[i] <= kMaxTemperature))
            input_detail::fail_at(name, " must hold temperatures within [0, 10000] K", i, values[i]);
}

inline void require_temperature(float v, const char* name) {
    if (!(v >= 0.0f && v <= kMaxTemperature)) input_detail::fail(name, " must be a temperature within [0, 10000] K", v);
}

inline void require_radiance_values(const float* values, size_t count, const char* name) {
    for (size_t i = 0; i < count; ++i)
        if (!(values[i] >= 0.0f && values[i] <= kMaxRadiance))
            input_detail::fail_at(name, " must hold finite values within [0, 1e12]", i, values[i]);
}

inline void require_radiance(float v, const char* name) {
    if (!(v >= 0.0f && v <= kMaxRadiance)) input_detail::fail(name, " must be finite and within [0, 1e12]", v);
}

// Wavelengths of Planck emission are in nanometres; anything below
// kMinThermalWavelength is almost surely given in micrometres by mistake (10 for
// 10 um) and would emit nothing at terrestrial temperatures.
constexpr float kMinThermalWavelength = 200.0f;

inline void require_thermal_wavelengths(const float* values, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!(values[i] >= kMinThermalWavelength))
            throw std::invalid_argument("thermal wavelengths are in nanometres; got " +
                                        input_detail::number_text(values[i]) + " (below 200 nm)");
}

// Sensor types the cameras know: 0 orthographic, 1 perspective, 3 pushbroom, 4 fisheye.
inline void require_sensor_type(int type) {
    if (type != 0 && type != 1 && type != 3 && type != 4)
        throw std::invalid_argument("sensor type must be 0 (orthographic), 1 (perspective), 3 (pushbroom) or "
                                    "4 (fisheye) (got " + std::to_string(type) + ")");
}

// A frequency (Hz): finite and > 0.
inline void require_frequency(float v, const char* name) {
    if (!(v > 0.0f && v <= std::numeric_limits<float>::max())) input_detail::fail(name, " must be finite and > 0", v);
}

// Values in [0, 1] (reflectances, transmittances, albedos, emissivities).
inline void require_unit_interval_values(const float* values, size_t count, const char* name) {
    for (size_t i = 0; i < count; ++i)
        if (!(values[i] >= 0.0f && values[i] <= 1.0f))
            input_detail::fail_at(name, " must hold values within [0, 1]", i, values[i]);
}

// A value in [0, 1] (probabilities, fractions, uniform random numbers).
inline void require_unit_interval(float v, const char* name) {
    if (!(v >= 0.0f && v <= 1.0f)) input_detail::fail(name, " must lie within [0, 1]", v);
}

QARO_HD bool is_zero_vector(const float3& v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; }

// A direction: bounded components and a length that normalises in f32.
inline void require_direction(const float3& d, const char* name) {
    if (!is_bounded(d.x) || !is_bounded(d.y) || !is_bounded(d.z))
        throw std::invalid_argument(std::string(name) + " must be a direction with finite components at most 1e9");
    const double length = std::sqrt(static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y +
                                    static_cast<double>(d.z) * d.z);
    if (!(length >= kMinDirectionLength))
        throw std::invalid_argument(std::string(name) + " must be a non-zero direction (length at least 1e-15)");
}

// As require_direction, where an exact zero vector means "none" (no sun).
inline void require_direction_or_zero(const float3& d, const char* name) {
    if (!is_zero_vector(d)) require_direction(d, name);
}

// `count` (x, y, z) triples, each a direction.
inline void require_directions(const float* xyz, size_t count, const char* name) {
    for (size_t i = 0; i < count; ++i) {
        const float3 d{xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
        if (!is_bounded(d.x) || !is_bounded(d.y) || !is_bounded(d.z) ||
            !(std::sqrt(static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y +
                        static_cast<double>(d.z) * d.z) >= kMinDirectionLength))
            throw std::invalid_argument(std::string(name) + " must hold finite, non-zero directions (direction " +
                                        std::to_string(i) + " is not)");
    }
}

// A row-major 3 x 4 object-to-world transform (rows: linear part, then translation):
// bounded entries and a linear part whose inverse has entries at most kMaxInverseScale.
inline void require_transform(const float* m, const char* name) {
    require_bounded_values(m, 12, name);
    const double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
    const double cof[9] = {e * i - f * h, c * h - b * i, b * f - c * e, f * g - d * i, a * i - c * g,
                           c * d - a * f, d * h - e * g, b * g - a * h, a * e - b * d};
    const double det = a * cof[0] + b * cof[3] + c * cof[6];
    // The tolerance lets a scale of exactly 1e-5 (rounded to f32) pass.
    bool invertible = det != 0.0 && std::isfinite(det);
    for (double v : cof) invertible = invertible && std::fabs(v / det) <= kMaxInverseScale * 1.000001;
    if (!invertible)
        throw std::invalid_argument(std::string(name) +
                                    " must be invertible, with inverse entries at most 1e5 in magnitude "
                                    "(no scale below 1e-5)");
}

// 0 <= t_min (finite) and t_min <= t_max; t_max may be +infinity.
inline void require_ray_interval(float t_min, float t_max) {
    if (!(t_min >= 0.0f && t_min <= std::numeric_limits<float>::max()))
        input_detail::fail("t_min", " must be finite and >= 0", t_min);
    if (!(t_max >= t_min)) input_detail::fail("t_max", " must be >= t_min", t_max);
}

// Periodic tiles: a path crosses at most `count` tile walls. So that a wrapped
// path stays within the coordinate bound, count times the larger tile size is
// at most kMaxCoordinate; and at most kMaxTileRepetitions crossings keep the
// walk of one path (a ray along a tile row that meets nothing) short enough for
// an interrupt to reach the run. Counts below 1 mean no tiling.
constexpr int64_t kMaxTileRepetitions = 100000;

inline void require_tile_repetitions(int64_t count, float x_size, float y_size, const char* name) {
    if (count < 1) return;
    if (count > kMaxTileRepetitions)
        throw std::invalid_argument(std::string(name) + " must be at most 100000 (got " + std::to_string(count) + ")");
    const double extent = static_cast<double>(count) * std::fmax(std::fabs(x_size), std::fabs(y_size));
    if (extent > static_cast<double>(kMaxCoordinate))
        throw std::invalid_argument(std::string(name) + " times the tile size must be at most 1e9 (got " +
                                    input_detail::number_text(extent) + ")");
}

inline void require_positive_count(int64_t n, const char* name) {
    if (n < 1) throw std::invalid_argument(std::string(name) + " must be at least 1 (got " + std::to_string(n) + ")");
}

inline void require_non_negative_count(int64_t n, const char* name) {
    if (n < 0) throw std::invalid_argument(std::string(name) + " must not be negative (got " + std::to_string(n) + ")");
}

// Integer conversion that refuses values outside the target type instead of wrapping.
template <typename T>
T checked_integer(int64_t v, const char* name) {
    static_assert(std::is_integral<T>::value && sizeof(T) <= sizeof(int64_t), "integer target");
    bool inside = v >= static_cast<int64_t>(std::numeric_limits<T>::min());
    if constexpr (sizeof(T) < sizeof(int64_t) || std::is_signed<T>::value)
        inside = inside && v <= static_cast<int64_t>(std::numeric_limits<T>::max());
    if (!inside)
        throw std::invalid_argument(std::string(name) + " holds " + std::to_string(v) +
                                    ", outside the range of its integer type");
    return static_cast<T>(v);
}

// A real number converted to an integer by truncation toward zero; NaN and values
// whose truncation lies outside the target type are refused.
template <typename T>
T checked_integer_from_real(double v, const char* name) {
    static_assert(std::is_integral<T>::value, "integer target");
    const double lo = static_cast<double>(std::numeric_limits<T>::min()) - 1.0;
    const double hi = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
    if (!(v > lo && v < hi))
        throw std::invalid_argument(std::string(name) + " holds " + input_detail::number_text(v) +
                                    ", outside the range of its integer type");
    return static_cast<T>(v);
}

}  // namespace qaro::backend
