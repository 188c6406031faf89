#pragma once
// Requests of the three chained Turbid processes (radiation field, static
// physiology, energy balance). Each request holds a block of view fields that the
// validators and backends read, then the vectors that own what the views point
// at. A request is moved, never copied: a move keeps the vectors' heap arrays in
// place, so the views stay valid.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "turbid/turbid_description.hpp"
#include "turbid/turbid_state_token.hpp"

namespace qaro::turbid {

// Per-owner static-physiology parameters; uploaded byte for byte to devices.
struct TurbidStaticPhysiologyOwnerParameters {
    float vcmax25 = 0.0f;
    float jmax25 = 0.0f;
    float rd25 = 0.0f;
    float ball_berry_slope = 0.0f;
    float ball_berry_intercept = 0.0f;
    float quantum_yield = 0.0f;
    uint8_t active = 0;
    uint8_t fluorescent = 0;
    uint8_t padding[2] = {0, 0};
    float temperature_sunlit = 0.0f;  // K
    float temperature_shaded = 0.0f;  // K
};
static_assert(sizeof(TurbidStaticPhysiologyOwnerParameters) == 36);
static_assert(offsetof(TurbidStaticPhysiologyOwnerParameters, active) == 24);
static_assert(offsetof(TurbidStaticPhysiologyOwnerParameters, temperature_sunlit) == 28);

// Per-owner energy-balance parameters; uploaded byte for byte to devices.
struct TurbidEnergyBalanceOwnerParameters {
    int32_t transport_medium_id = -1;
    int32_t transport_instance_id = -1;
    uint8_t active = 0;
    uint8_t padding[3] = {0, 0, 0};
    float emissivity = 0.98f;
    float sidedness = 2.0f;
    float leaf_width = 0.05f;  // m
    float stomata_sides = 2.0f;
    float sensible_derivative = 0.0f;  // W m-2 K-1
    float latent_coefficient = 0.0f;   // W m-2 Pa-1
    float ground_heat = 0.0f;          // W m-2
};
static_assert(sizeof(TurbidEnergyBalanceOwnerParameters) == 40);
static_assert(offsetof(TurbidEnergyBalanceOwnerParameters, emissivity) == 12);
static_assert(offsetof(TurbidEnergyBalanceOwnerParameters, ground_heat) == 36);

}  // namespace qaro::turbid

namespace qaro::backend {

// Views point into the request's own vectors: moving keeps them valid, copying would not.
#define QARO_MOVE_ONLY_REQUEST(T)                  \
    T() = default;                                 \
    T(const T&) = delete;                          \
    T& operator=(const T&) = delete;               \
    T(T&&) noexcept = default;                     \
    T& operator=(T&&) noexcept = default;

// The identity of one domain component and the optical medium and instance that
// stand for it during transport.
struct TurbidRadiationOwner {
    uint64_t instance_id = 0;
    uint64_t component_id = 0;
    uint64_t medium_id = 0;
    int32_t transport_medium_id = 0;
    int32_t transport_instance_id = 0;
};
static_assert(sizeof(TurbidRadiationOwner) == 32);

// B bands, O owners; optics are owner-major (owner o, band b at o B + b).
struct OwnedTurbidRadiationRequest {
    QARO_MOVE_ONLY_REQUEST(OwnedTurbidRadiationRequest)

    uint32_t contract_revision = 1;
    uint64_t workflow_revision = 0;
    const float* wavelengths = nullptr;  // nm, strictly increasing
    const float* band_widths = nullptr;
    uint64_t band_count = 0;
    float sun_direction[3] = {0.0f, 0.0f, 1.0f};
    const float* direct_irradiance = nullptr;
    const float* sky_radiance = nullptr;
    const TurbidRadiationOwner* owners = nullptr;
    uint64_t owner_count = 0;
    const float* reflectance = nullptr;
    const float* back_reflectance = nullptr;
    const float* transmittance = nullptr;
    uint64_t optics_count = 0;
    uint32_t rays_per_sample = 0;
    uint32_t max_depth = 0;
    uint64_t seed = 0;

    std::vector<float> wavelengths_storage;
    std::vector<float> band_widths_storage;
    std::vector<float> direct_irradiance_storage;
    std::vector<float> sky_radiance_storage;
    std::vector<TurbidRadiationOwner> owners_storage;
    std::vector<float> reflectance_storage;
    std::vector<float> back_reflectance_storage;
    std::vector<float> transmittance_storage;

    // Points every view at the owned vectors and sets the counts from them.
    void bind_views();
};

struct OwnedTurbidStaticPhysiologyRequest {
    QARO_MOVE_ONLY_REQUEST(OwnedTurbidStaticPhysiologyRequest)

    uint32_t contract_revision = 1;
    uint64_t workflow_revision = 0;
    turbid::TurbidStateToken radiation_token;
    const turbid::TurbidStaticPhysiologyOwnerParameters* owners = nullptr;
    uint64_t owner_count = 0;
    const float* co2 = nullptr;                // per owner
    const float* relative_humidity = nullptr;  // per owner, [0, 1]
    uint64_t scalar_count = 0;
    uint32_t max_iterations = 0;
    float tolerance = 0.0f;

    std::vector<turbid::TurbidStaticPhysiologyOwnerParameters> owners_storage;
    std::vector<float> co2_storage;
    std::vector<float> relative_humidity_storage;

    void bind_views();
};

struct OwnedTurbidEnergyBalanceRequest {
    QARO_MOVE_ONLY_REQUEST(OwnedTurbidEnergyBalanceRequest)

    uint32_t contract_revision = 1;
    uint64_t workflow_revision = 0;
    turbid::TurbidStateToken source_token;
    const turbid::TurbidEnergyBalanceOwnerParameters* owners = nullptr;
    uint64_t owner_count = 0;
    float air_temperature = 0.0f;  // K
    float vapor_pressure = 0.0f;   // Pa
    float pressure = 101.325f;
    float wind = 0.0f;
    float sky_lw_radiance = 0.0f;
    uint32_t rays_per_sample = 0;
    uint32_t max_depth = 0;
    uint32_t max_iterations = 0;  // outer coupling iterations
    float convergence_tolerance = 0.0f;
    float damping = 0.0f;
    int32_t newton_max_iterations = 0;
    float newton_tolerance = 0.0f;

    std::vector<turbid::TurbidEnergyBalanceOwnerParameters> owners_storage;

    void bind_views();
};

// Each throws std::invalid_argument at the first broken rule, in the fixed order
// of the process contract; the domain descriptor is re-checked on every call.
void validate_turbid_radiation_request(const OwnedTurbidRadiationRequest& request,
                                       const TurbidDomainDescriptor& descriptor);
void validate_turbid_static_physiology_request(const OwnedTurbidStaticPhysiologyRequest& request,
                                               const TurbidDomainDescriptor& descriptor);
void validate_turbid_energy_balance_request(const OwnedTurbidEnergyBalanceRequest& request,
                                            const TurbidDomainDescriptor& descriptor);

}  // namespace qaro::backend
