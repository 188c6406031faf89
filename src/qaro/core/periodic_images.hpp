#pragma once
// Periodic images: in a scene repeated over the tile [0, X] x [0, Y], an
// instance that reaches past a wall also stands, moved by whole tiles, across
// the opposite wall. The tile column must hold every such copy that overlaps
// it, so a walk that stops at the wall it leaves through and goes on from the
// opposite one meets what the infinite scene holds there. The copies are
// extra acceleration-structure instances answering as their original.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/scene_bounds.hpp"
#include "turbid/turbid_relations.hpp"

namespace qaro::backend {

// One copy of a user instance, moved by (dx, dy).
struct PeriodicImage {
    int32_t instance = -1;
    float dx = 0.0f;
    float dy = 0.0f;
};

// Copies of one instance a tile column may hold; an instance reaching over
// more tiles than that (a tile far smaller than the instance) is refused.
constexpr int64_t kMaxPeriodicCopies = 4096;

// Whole-tile shifts k along one axis of period p that bring [lo, hi] to
// overlap the open interval (0, p). An instance that already spans the whole
// column on this axis (a ground larger than the tile) gets no shift on it, so
// no coincident copy of it stands over itself.
inline void axis_image_shifts(float lo, float hi, float p, std::vector<int32_t>& out) {
    out.clear();
    if (lo <= 0.0f && hi >= p) {
        out.push_back(0);
        return;
    }
    const double first_d = std::floor(-static_cast<double>(hi) / p) + 1.0;
    const double last_d = std::ceil(1.0 - static_cast<double>(lo) / p) - 1.0;
    if (!(last_d - first_d < static_cast<double>(kMaxPeriodicCopies)))
        throw std::length_error("periodic tile: an instance reaches over more than " +
                                std::to_string(kMaxPeriodicCopies) +
                                " tiles along one axis; use a tile no smaller than its instances");
    const int64_t first = static_cast<int64_t>(first_d), last = static_cast<int64_t>(last_d);
    for (int64_t k = first; k <= last; ++k)
        if (lo + static_cast<float>(k) * p < p && hi + static_cast<float>(k) * p > 0.0f)
            out.push_back(static_cast<int32_t>(k));
}

// The shifts (other than none) whose copy of the world box overlaps the tile column.
inline std::vector<PeriodicImage> image_shifts_for_box(const Bounds3& box, float x_size, float y_size) {
    std::vector<PeriodicImage> images;
    if (!(x_size > 0.0f) || !(y_size > 0.0f) || !(box.lo.x <= box.hi.x) || !(box.lo.y <= box.hi.y)) return images;
    std::vector<int32_t> kx, ky;
    axis_image_shifts(box.lo.x, box.hi.x, x_size, kx);
    axis_image_shifts(box.lo.y, box.hi.y, y_size, ky);
    if (static_cast<int64_t>(kx.size()) * static_cast<int64_t>(ky.size()) > kMaxPeriodicCopies)
        throw std::length_error("periodic tile: an instance reaches over more than " +
                                std::to_string(kMaxPeriodicCopies) + " tiles; use a tile no smaller than its instances");
    for (int32_t i : kx)
        for (int32_t j : ky)
            if (i != 0 || j != 0)
                images.push_back({-1, static_cast<float>(i) * x_size, static_cast<float>(j) * y_size});
    return images;
}

namespace detail {

inline bool is_shifted_part(const TurbidScenePart& part) {
    return part.shift[0] != 0.0f || part.shift[1] != 0.0f || part.shift[2] != 0.0f;
}

inline bool same_shift(const PeriodicImage& image, const TurbidScenePart& part, float x_size, float y_size) {
    const float tol = 1e-4f * std::fmax(x_size, y_size);
    return std::fabs(image.dx - part.shift[0]) <= tol && std::fabs(image.dy - part.shift[1]) <= tol &&
           std::fabs(part.shift[2]) <= tol;
}

// Whether a shifted part of the owner whose unshifted part names `instance` already stands at the image's shift.
inline bool relation_image_stands(const std::vector<TurbidScenePart>& parts, const PeriodicImage& image, float x_size,
                                  float y_size) {
    for (const TurbidScenePart& own : parts) {
        if (own.backend_instance_id != image.instance || is_shifted_part(own)) continue;
        for (const TurbidScenePart& part : parts)
            if (part.owner_id == own.owner_id && is_shifted_part(part) && same_shift(image, part, x_size, y_size))
                return true;
    }
    return false;
}

}  // namespace detail

// Every copy the tile column needs, instance by instance in order. Instances
// that Turbid relations name as a shifted (periodic-image) part get none of
// their own, and no copy is made where such a part already stands.
inline std::vector<PeriodicImage> plan_periodic_images(const std::vector<Bounds3>& instance_boxes,
                                                       const std::vector<TurbidScenePart>& parts, float x_size,
                                                       float y_size) {
    std::vector<PeriodicImage> plan;
    for (size_t i = 0; i < instance_boxes.size(); ++i) {
        bool relation_image = false;
        for (const TurbidScenePart& part : parts)
            if (part.backend_instance_id == static_cast<int32_t>(i) && detail::is_shifted_part(part))
                relation_image = true;
        if (relation_image) continue;
        for (PeriodicImage image : image_shifts_for_box(instance_boxes[i], x_size, y_size)) {
            image.instance = static_cast<int32_t>(i);
            if (!detail::relation_image_stands(parts, image, x_size, y_size)) plan.push_back(image);
        }
    }
    return plan;
}

// World boxes of the first `count` instances (anything with mesh_id and a
// row-major 3 x 4 transform) of meshes with vertices.
template <typename Instance, typename Mesh>
std::vector<Bounds3> instance_world_boxes(const std::vector<Instance>& instances, const std::vector<Mesh>& meshes,
                                          size_t count) {
    std::vector<Bounds3> boxes(count);
    for (size_t i = 0; i < count; ++i)
        widen_by_transformed_box(boxes[i], vertex_bounds(meshes[static_cast<size_t>(instances[i].mesh_id)].vertices),
                                 instances[i].transform);
    return boxes;
}

// The row-major 3 x 4 transform moved by (dx, dy).
inline void translated_transform(const float* xform, float dx, float dy, float* out) {
    for (int k = 0; k < 12; ++k) out[k] = xform[k];
    out[3] += dx;
    out[7] += dy;
}

// One image ready for an acceleration structure: its original's index and the
// original moved by the image's shift.
template <typename Instance>
struct PlacedImage {
    int32_t owner = -1;
    Instance moved;
};

// The images all instances need on the tile (X, Y) with the Turbid relation parts `parts`.
template <typename Instance, typename Mesh>
std::vector<PlacedImage<Instance>> placed_periodic_images(const std::vector<Instance>& instances,
                                                          const std::vector<Mesh>& meshes,
                                                          const std::vector<TurbidScenePart>& parts, float x_size,
                                                          float y_size) {
    std::vector<PlacedImage<Instance>> placed;
    for (const PeriodicImage& image :
         plan_periodic_images(instance_world_boxes(instances, meshes, instances.size()), parts, x_size, y_size)) {
        const Instance& original = instances[static_cast<size_t>(image.instance)];
        PlacedImage<Instance> p{image.instance, original};
        translated_transform(original.transform, image.dx, image.dy, p.moved.transform);
        placed.push_back(p);
    }
    return placed;
}

}  // namespace qaro::backend
