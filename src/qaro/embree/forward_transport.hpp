#pragma once
// The photons of a forward (fPAR) run on the CPU: the forward photon
// (core/walks/photon_forward.hpp) over the Embree tracer, tallied into one
// tally slot's accumulators.
#include <cstdint>

#include "core/walks/photon_forward.hpp"
#include "embree/embree_scene_manager.hpp"
#include "embree/embree_tracer.hpp"
#include "embree/photon_absorption.hpp"
#include "embree/photon_emission.hpp"

namespace qaro::embree {

using walks::ForwardSetup;

// One tally slot's accumulators; the per-triangle one is shared by all slots,
// and each slot logs its additions to it.
struct ForwardTallies : walks::ForwardTallies {
    SharedTableLog* leaf_log = nullptr;
};

class ForwardPhotons {
public:
    // `setup` must outlive this object.
    ForwardPhotons(const EmbreeSceneManager& scene, const ForwardSetup& setup);

    // Traces photon `index`; `photon` is the worker's scratch, reset here.
    void trace(int64_t index, const ForwardTallies& tallies, Photon& photon) const;

private:
    EmbreeTracer tracer_;
    walks::PhotonView view_;
    const ForwardSetup& setup_;
    bool media_;
};

}  // namespace qaro::embree
