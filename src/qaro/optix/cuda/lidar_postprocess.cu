// Lidar waveform post-processing on the device: active ranges, convolution over
// the widened active range, and peak records; each kernel a trivial wrapper
// around the per-thread step shared with the host tests.
#include <cuda_runtime.h>

#include "optix/process_kernels.hpp"

namespace qaro::optix {
namespace {

__device__ int64_t thread_index() { return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; }

__global__ void find_active_ranges(lidar::LidarPostprocessArgs a) {
    const int64_t p = thread_index();
    if (p < a.num_pulses) lidar::find_pulse_active_range(a, p);
}

__global__ void convolve_active_waveform(lidar::LidarPostprocessArgs a, int64_t total) {
    const int64_t i = thread_index();
    if (i < total) lidar::convolve_active_bin(a, i);
}

__global__ void extract_peak_slots(lidar::LidarPostprocessArgs a) {
    const int64_t p = thread_index();
    if (p < a.num_pulses) lidar::extract_pulse_peaks(a, p);
}

dim3 grid_for(int64_t count) { return dim3(static_cast<unsigned>(blocks_for(count, kLidarBlock))); }

}  // namespace

int launch_lidar_postprocess(const lidar::LidarPostprocessArgs& a, CudaStream stream) {
    const cudaStream_t s = static_cast<cudaStream_t>(stream);
    if (a.num_pulses < 1) return 0;
    find_active_ranges<<<grid_for(a.num_pulses), kLidarBlock, 0, s>>>(a);
    if (const cudaError_t e = cudaGetLastError(); e != cudaSuccess) return e;
    const int64_t total = static_cast<int64_t>(a.num_pulses) * a.num_bins;
    if (total > 0) {
        convolve_active_waveform<<<grid_for(total), kLidarBlock, 0, s>>>(a, total);
        if (const cudaError_t e = cudaGetLastError(); e != cudaSuccess) return e;
    }
    extract_peak_slots<<<grid_for(a.num_pulses), kLidarBlock, 0, s>>>(a);
    return static_cast<int>(cudaGetLastError());
}

}  // namespace qaro::optix
