// The Turbid sampling kernel, built to a PTX file installed beside the module
// and loaded at run time by the OptiX backend's sampler (never linked into the
// module). Thread i writes candidate first_index + i of its owner, exactly as
// the CPU generator does; threads past the count write nothing.
#include <stdint.h>

#include "core/turbid_candidates.hpp"

using qaro::turbid::TurbidCandidateOwner;
using qaro::turbid::TurbidCandidateValue;
using qaro::turbid::TurbidSamplingFloat4;

extern "C" __global__ void turbidSamplingCandidates(const TurbidSamplingFloat4* triangles, uint32_t triangle_count,
                                                    float min_x, float min_y, float min_z, float max_x, float max_y,
                                                    float max_z, uint32_t stream_key,
                                                    uint32_t leaf_angle_distribution, int32_t closed_orientation,
                                                    uint32_t first_index, uint32_t count, float4* positions,
                                                    float4* normals, uint32_t* ids, uint32_t* status) {
    const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= count) return;
    TurbidCandidateOwner owner;
    owner.bounds_min[0] = min_x, owner.bounds_min[1] = min_y, owner.bounds_min[2] = min_z;
    owner.extent[0] = max_x - min_x, owner.extent[1] = max_y - min_y, owner.extent[2] = max_z - min_z;
    owner.leaf_angle_distribution = leaf_angle_distribution;
    owner.closed_orientation = closed_orientation;
    owner.stream_key = stream_key;
    owner.corners = triangles;
    owner.triangle_count = triangle_count;
    const TurbidCandidateValue v = qaro::turbid::turbid_candidate(owner, first_index + i);
    positions[i] = make_float4(v.position[0], v.position[1], v.position[2], 0.0f);
    normals[i] = make_float4(v.normal[0], v.normal[1], v.normal[2], 0.0f);
    ids[i] = v.index;
    status[i] = v.status;
}
