#include "turbid/turbid_field_storage.hpp"

#include <stdexcept>

namespace qaro::backend {

const TurbidField* TurbidFieldStorage::observation_field_for_backend_instance(const TurbidDomainStorage&,
                                                                              const TurbidStateStorage&, int32_t,
                                                                              TurbidObservationSourceKind) const {
    return nullptr;
}

float TurbidFieldStorage::lookup_spectral_backend_instance(const TurbidDomainStorage&, const TurbidStateStorage&,
                                                           int32_t, const float*, const float*,
                                                           TurbidObservationSourceKind, uint64_t, bool) const {
    throw std::invalid_argument("Turbid collision has no compatible resident spectral source");
}

}  // namespace qaro::backend
