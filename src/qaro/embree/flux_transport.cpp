/*
 * Binds one photon to its tally slot and hands it to the media walk if the scene holds optical
 * media, otherwise to the surface walk.
 */
#include "embree/flux_transport.hpp"

namespace qaro::embree {

FluxPhotons::FluxPhotons(const EmbreeSceneManager& scene, const FluxSetup& setup)
    : tracer_(scene), view_(photon_view(scene)), setup_(setup), media_(!scene.optical_media.empty()) {}

void FluxPhotons::trace(int64_t index, const FluxTallies& tallies, Photon& photon) const {
    // Built per call, so `trace` keeps no state between photons.
    SlotSink sink{tallies.triangle_log};
    const walks::FluxRun<EmbreeTracer, SlotSink> run{tracer_, view_, setup_, tallies, sink};
    if (media_) walks::flux_photon_media(run, index, photon);
    else walks::flux_photon_surface(run, index, photon);
}

}  // namespace qaro::embree
