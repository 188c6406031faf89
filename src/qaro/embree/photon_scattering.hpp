#pragma once
// The photon scattering steps live with the photon walk (core/walks/photon_walk.hpp).
#include "core/walks/photon_walk.hpp"

namespace qaro::embree {

using walks::draw_scatter_sample;

}  // namespace qaro::embree
