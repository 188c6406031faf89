#pragma once
// The resident Turbid tables of a scene as the optical renderers see them: the
// domain, state and field storages and the two observation-field lookups the
// media-aware camera path makes per leaf collision. The tables stay empty (no
// field is resident) until the Turbid workflows commit domains, states and fields.
#include <cstdint>

#include "turbid/turbid_domain_storage.hpp"

namespace qaro::backend {

// Observation source a renderer asks a resident field for.
enum class TurbidObservationSourceKind : uint32_t { none = 0, thermal_emission = 1, sif_emission = 2 };

struct TurbidStateStorage {};
struct TurbidField {};

struct TurbidFieldStorage {
    // The field serving as the observation source of `kind` for the Turbid
    // domain owned by `backend_instance`, or null when there is none.
    const TurbidField* observation_field_for_backend_instance(const TurbidDomainStorage& domains,
                                                              const TurbidStateStorage& states,
                                                              int32_t backend_instance,
                                                              TurbidObservationSourceKind kind) const;

    // Spectral source value of `band` at a collision; throws std::invalid_argument
    // when no compatible resident field serves the instance.
    float lookup_spectral_backend_instance(const TurbidDomainStorage& domains, const TurbidStateStorage& states,
                                           int32_t backend_instance, const float* position, const float* normal,
                                           TurbidObservationSourceKind kind, uint64_t band, bool side) const;
};

}  // namespace qaro::backend
