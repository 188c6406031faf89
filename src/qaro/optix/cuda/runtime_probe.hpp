#pragma once

namespace qaro::optix {

// Number of CUDA devices visible through the driver, or 0 without one.
int cuda_device_count();

}  // namespace qaro::optix
