/*
 * Traces one forward photon at a time over an Embree scene. Whether the scene holds optical media
 * is read once at construction, and that flag picks the media walk or the surface-only walk for
 * each photon.
 */
#include "embree/forward_transport.hpp"

namespace qaro::embree {

ForwardPhotons::ForwardPhotons(const EmbreeSceneManager& scene, const ForwardSetup& setup)
    : tracer_(scene), view_(photon_view(scene)), setup_(setup), media_(!scene.optical_media.empty()) {}

void ForwardPhotons::trace(int64_t index, const ForwardTallies& tallies, Photon& photon) const {
    SlotSink sink{tallies.leaf_log};
    const walks::ForwardRun<EmbreeTracer, SlotSink> run{tracer_, view_, setup_, tallies, sink};
    if (media_) walks::forward_photon_media(run, index, photon);
    else walks::forward_photon_surface(run, index, photon);
}

}  // namespace qaro::embree
