// Ray generation of the camera run: the pass's samples of each pixel of the
// launch's rows, for the plain scene and for a scene with optical turbid media
// (the walk follows the media when the scene has any).
#include "optix/programs/camera_launch.cuh"

extern "C" __global__ void __raygen__backward() { qaro::optix::programs::render_camera_pixel(); }

extern "C" __global__ void __raygen__backward_turbid() { qaro::optix::programs::render_camera_pixel(); }
