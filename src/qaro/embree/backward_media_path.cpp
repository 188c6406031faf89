#include "embree/backward_media_path.hpp"

#include <stdexcept>

namespace qaro::embree {

// render_backward refuses scenes with media until the media-aware path lands here.
void backward_path_media(const EmbreeSceneManager&, int, int, int, double*, double*, double*, double*, int, int, int,
                         const backend::OpticalProductRequest&, BackwardThreadScratch&) {
    throw std::runtime_error("Embree backward rendering of scenes with optical turbid media is not supported yet");
}

}  // namespace qaro::embree
