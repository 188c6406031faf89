#pragma once
// Spectral source fields: per cell and orientation bin of a field, the leaf-area
// weighted mean emission spectrum of the samples in it, a front and a back one.
// Thermal: Planck radiance of the sunlit/shaded leaf temperatures times the
// emissivity (front = back). SIF: the fluorescence-weighted absorbed excitation
// through the forward and backward matrices.
#include <cstdint>

#include "turbid/turbid_field_storage.hpp"

namespace qaro::backend {

// Fill `spectral_source_front` and `spectral_source_back` of a host-topology field
// from a host state; the field's spectral inputs must be set.
void build_turbid_thermal_spectral_field(OwnedTurbidField& field, const TurbidDomainStorage::Resident& resident,
                                         const OwnedTurbidState& state);
void build_turbid_sif_spectral_field(OwnedTurbidField& field, const TurbidDomainStorage::Resident& resident,
                                     const OwnedTurbidState& state, uint64_t excitation_bands);

}  // namespace qaro::backend
