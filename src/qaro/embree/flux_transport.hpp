#pragma once
// The photons of a flux run on the CPU: the flux photon
// (core/walks/photon_flux.hpp) over the Embree tracer, tallied into one tally
// slot's accumulators.
#include <cstdint>

#include "core/walks/photon_flux.hpp"
#include "embree/embree_scene_manager.hpp"
#include "embree/embree_tracer.hpp"
#include "embree/photon_absorption.hpp"
#include "embree/photon_emission.hpp"

namespace qaro::embree {

using walks::FluxSetup;

// One tally slot's accumulators (the per-triangle one is shared by all slots,
// and each slot logs its additions to it).
struct FluxTallies : walks::FluxTallies {
    SharedTableLog* triangle_log = nullptr;
};

class FluxPhotons {
public:
    // `setup` must outlive this object.
    FluxPhotons(const EmbreeSceneManager& scene, const FluxSetup& setup);

    // Traces photon `index`; `photon` is the worker's scratch, reset here.
    void trace(int64_t index, const FluxTallies& tallies, Photon& photon) const;

private:
    EmbreeTracer tracer_;
    walks::PhotonView view_;
    const FluxSetup& setup_;
    bool media_;
};

}  // namespace qaro::embree
