#pragma once
// Emission of the leaves a camera path meets inside vegetation volumes: thermal
// radiance (from a resident Turbid observation field, the instance's Turbid
// thermal state or the medium's material) and SIF (from a resident field or the
// per-instance SIF spectra and source fields).
#include <cstdint>

#include "core/media_list.hpp"
#include "embree/backward_path_steps.hpp"

namespace qaro::embree {

// A leaf collision of a camera path.
struct MediumEmissionSite {
    float3 position;
    float3 leaf_normal;      // as drawn, upper hemisphere
    bool back_side = false;  // the leaf faced away from the arriving ray
    int32_t instance_id = -1;
    const MaterialData* material = nullptr;  // the medium's leaf material
    const MediaList* path = nullptr;         // volumes the path is inside
    const MediaList* view = nullptr;         // the camera ray's volumes at the first event, else null
    float3 toward_sensor;                    // back along the arriving ray
    int order = 0;
};

// Thermal emission in thermal mode, then SIF in every mode, tallied as emission
// with the event's order before the outgoing direction is sampled.
void add_medium_emission(SurfacePathContext& ctx, BackwardThreadScratch& sc, const MediumEmissionSite& site);

}  // namespace qaro::embree
