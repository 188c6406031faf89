#pragma once
// What the camera walk reads of a backward run: its scene's tables, bands,
// depths and emission, pointing into the scene's vectors.
#include "core/walks/camera_view.hpp"
#include "embree/backward_run.hpp"

namespace qaro::embree {

walks::CameraView backward_camera_view(const BackwardRun& run);

}  // namespace qaro::embree
