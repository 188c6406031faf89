#pragma once
// The backend-neutral sides of a Turbid radiation run: the per-sample (or
// per-owner) transport input a leaf radiative transfer traces, and the
// radiation-stage state assembled from the irradiance it returns.
#include <cstdint>
#include <vector>

#include "turbid/turbid_domain_storage.hpp"
#include "turbid/turbid_process_requests.hpp"
#include "turbid/turbid_state_values.hpp"

namespace qaro::backend {

// N samples, M resident media, B bands, A entries of the per-sample active lists.
struct TurbidRadiationTransportInput {
    std::vector<float> positions;  // 3 N
    std::vector<float> normals;    // 3 N
    std::vector<int32_t> medium_ids;    // N: the owner's transport medium
    std::vector<int32_t> instance_ids;  // N: the owner's transport instance
    std::vector<uint32_t> active_medium_offsets;  // N + 1
    std::vector<int32_t> active_medium_ids;       // A
    std::vector<int32_t> active_instance_ids;     // A
    std::vector<float> medium_reflectance;        // M B, medium-major
    std::vector<float> medium_back_reflectance;   // M B
    std::vector<float> medium_transmittance;      // M B
    std::vector<float> sky_diffuse_radiance;      // B
};

// The same lists per owner, for stagers that expand them on a device.
struct TurbidRadiationOwnerTransport {
    std::vector<int32_t> owner_medium_ids;
    std::vector<int32_t> owner_instance_ids;
    std::vector<uint32_t> owner_active_offsets;  // O + 1
    std::vector<int32_t> active_medium_ids;
    std::vector<int32_t> active_instance_ids;
    uint64_t expanded_active_count = 0;  // sum of samples x list length over owners
    std::vector<float> medium_reflectance;
    std::vector<float> medium_back_reflectance;
    std::vector<float> medium_transmittance;
    std::vector<float> sky_diffuse_radiance;
};

// Band-major leaf-RRT irradiance (band b, sample s at b N + s); borrowed.
struct TurbidLeafRRTNativeResultView {
    const float* total_top = nullptr;
    const float* total_bottom = nullptr;
    const float* direct_top = nullptr;     // conditional on the leaf being sunlit
    const float* direct_bottom = nullptr;
    const float* sunlit_probability = nullptr;  // N
    uint64_t sample_count = 0;
    uint64_t band_count = 0;
};

TurbidRadiationTransportInput prepare_turbid_radiation_transport(const TurbidDomainStorage::Resident& resident,
                                                                 const OwnedTurbidRadiationRequest& request,
                                                                 uint64_t resident_media_count);
TurbidRadiationOwnerTransport prepare_turbid_radiation_owners(const TurbidDomainStorage::Resident& resident,
                                                              const OwnedTurbidRadiationRequest& request,
                                                              uint64_t resident_media_count);
TurbidStateSoA assemble_turbid_radiation_state(const TurbidDomainStorage::Resident& resident,
                                               const OwnedTurbidRadiationRequest& request,
                                               const TurbidLeafRRTNativeResultView& result);

}  // namespace qaro::backend
