#pragma once
// Run-start checks of the material list and the spectral table of an OptiX
// scene, made on the host copy of the table before any launch: the same checks
// as the CPU runs'.
#include "core/scene_spectra_checks.hpp"

namespace qaro {

class SceneManager;

namespace optix {

// What the camera run reads in the scene's primitive mode (0 optical, 1 thermal, 2 SIF only).
backend::SpectralUse backward_spectral_use(const SceneManager& scene);

// What the photon runs (flux, forward) read: the sun and the sky.
backend::SpectralUse photon_spectral_use();

// Every instance uses a material of the material list; every material an
// instance or an optical turbid medium uses, the sun and the sky (as `use`
// says) lie inside the table with values of their domains, and thermal
// wavelengths are in nanometres, one per band; std::invalid_argument otherwise,
// with the CPU runs' messages.
void check_scene_spectra(const SceneManager& scene, const backend::SpectralUse& use);

}  // namespace optix
}  // namespace qaro
