#pragma once
// Launch indices of the photon runs (flux and forward): a 1024-wide grid whose
// indices from the launch's photon count on trace nothing.
#include "optix/programs/launch_params.cuh"

namespace qaro::optix::programs {

// The photon of this launch index within its batch, or -1 past the batch's photons.
QARO_DEVICE int64_t launch_photon() {
    const LaunchParams& p = launch_params();
    const uint3 index = optixGetLaunchIndex();
    const int64_t photon = static_cast<int64_t>(index.y) * p.width + index.x;
    return photon < p.batch_photons ? photon : -1;
}

}  // namespace qaro::optix::programs
