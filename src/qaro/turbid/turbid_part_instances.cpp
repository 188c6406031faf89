/*
 * Refuses a scene part whose named backend instance cannot stand for its medium. The checks read
 * only the part and a small summary of the instance, and the first one that fails throws
 * std::invalid_argument carrying the part, owner and instance ids.
 */
#include "turbid/turbid_part_instances.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace qaro::backend {
namespace {

[[noreturn]] void refuse(const TurbidScenePart& part, const std::string& why) {
    throw std::invalid_argument("Turbid scene part " + std::to_string(part.part_id) + " of owner " +
                                std::to_string(part.owner_id) + " names backend instance " +
                                std::to_string(part.backend_instance_id) + ", " + why +
                                "; pass scene relations whose parts name the instance of their crown's medium");
}

// The instance's box meets the part's box, or that of its periodic image (the
// part moved by its shift), allowing for rounding at a shared face.
bool meets_part(const Bounds3& b, const TurbidScenePart& part) {
    const float lo[3] = {b.lo.x, b.lo.y, b.lo.z}, hi[3] = {b.hi.x, b.hi.y, b.hi.z};
    const auto meets = [&](float shift_scale) {
        for (int a = 0; a < 3; ++a) {
            const float p0 = part.bounds_min[a] + shift_scale * part.shift[a];
            const float p1 = part.bounds_max[a] + shift_scale * part.shift[a];
            // The slack grows with the largest magnitude among the coordinates and the part's
            // extent on this axis, with 1e-3 as its floor. Faces near coordinate 100 may thus miss
            // each other by 1e-3 and still meet.
            const float slack = 1e-5f * std::max({std::fabs(p0), std::fabs(p1), std::fabs(lo[a]), std::fabs(hi[a]),
                                                  p1 - p0, 1e-3f});
            if (hi[a] + slack < p0 || p1 + slack < lo[a]) return false;
        }
        return true;
    };
    return meets(0.0f) || meets(1.0f);
}

}  // namespace

void require_part_instance(const TurbidScenePart& part, const PartInstance& instance) {
    // This test goes first: a default summary also has has_medium false, so testing the medium
    // earlier would report the wrong cause.
    if (!instance.held) refuse(part, "which the scene does not hold");
    if (!instance.has_medium) refuse(part, "whose mesh's material carries no optical medium");
    if (!meets_part(instance.world, part)) refuse(part, "whose optical medium lies outside the part's bounds");
}

}  // namespace qaro::backend
