#pragma once
// Checks every CPU run makes before its workers start, so that no worker reads
// outside the material list or the spectral table.
#include "core/scene_spectra_checks.hpp"
#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {

using SpectralUse = backend::SpectralUse;

// What the backward renderers read in the scene's emission mode.
SpectralUse backward_spectral_use(const EmbreeSceneManager& scene);

// Throws std::runtime_error for a scene that was never built, and
// std::invalid_argument naming the item for a band count below 1, an instance
// whose material is not in the material list, a material, emitter or sky block
// that does not lie inside the spectral table or holds values outside their
// domain, thermal wavelengths below 200 nm, or thermal emission without one
// wavelength per band in a scene without optical turbid media.
void check_scene_for_run(const EmbreeSceneManager& scene, const SpectralUse& use);

}  // namespace qaro::embree
