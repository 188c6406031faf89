/*
 * Checks radiation, static-physiology and energy-balance requests against their Turbid domain, and
 * points a request's raw views at its own storage. The validators read the views and not the
 * storage, so bind_views has to follow any filling of the storage. Each validator checks the
 * shared header first, then counts and array presence, and loops over the elements last, since
 * those loops index by the counts already checked. A violation found here throws
 * std::invalid_argument, and the request is left unchanged.
 */
#include <cmath>
#include <stdexcept>

#include "core/checks.hpp"
#include "core/request_span_checks.hpp"
#include "turbid/turbid_process_requests.hpp"

namespace qaro::backend {

namespace {

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// A non-null array when it has elements, else "<item> buffer length mismatch".
template <typename T>
void require_present(const T* data, uint64_t count, const char* item) {
    // A null pointer with count 0 passes, because an empty container may return null from data().
    if (data == nullptr && count > 0) throw std::invalid_argument(std::string(item) + " buffer length mismatch");
}

template <typename T>
void require_length(const T* data, uint64_t count, uint64_t expected, const char* item) {
    // The length is compared first, so the presence test then works on the expected count.
    if (count != expected) throw std::invalid_argument(std::string(item) + " buffer length mismatch");
    require_present(data, count, item);
}

// First step of all three validators, so the descriptor has been validated before its component
// count is compared with the owners or its components are indexed.
void check_process_header(uint32_t contract_revision, uint64_t workflow_revision,
                          const TurbidDomainDescriptor& descriptor) {
    if (contract_revision != 1) fail("unsupported Turbid process contract revision");
    require_nonzero(workflow_revision, "workflow revision");
    validate_turbid_domain_descriptor(descriptor);
}

void check_radiation_bands(const OwnedTurbidRadiationRequest& r) {
    const float* previous = nullptr;
    for (uint64_t b = 0; b < r.band_count; ++b) {
        const float w = r.wavelengths[b];
        // previous is null for the first band, which has no order to keep. After that the
        // wavelengths must rise strictly: 450, 550, 550 fails at the third band.
        const bool wavelength_ok = is_finite(w) && (previous == nullptr || w > *previous);
        const bool width_ok = is_finite(r.band_widths[b]) && r.band_widths[b] > 0.0f;
        const bool direct_ok = is_finite(r.direct_irradiance[b]) && r.direct_irradiance[b] >= 0.0f;
        const bool sky_ok = is_finite(r.sky_radiance[b]) && r.sky_radiance[b] >= 0.0f;
        // The conditions are stated as what must hold and then negated, so a NaN that fails a
        // comparison is refused too.
        if (!(wavelength_ok && width_ok && direct_ok && sky_ok)) fail("invalid Turbid radiation spectral input");
        previous = &r.wavelengths[b];
    }
}

bool owner_optics_ok(float reflectance, float back_reflectance, float transmittance) {
    const bool finite_non_negative = is_finite(reflectance) && is_finite(back_reflectance) &&
                                     is_finite(transmittance) && reflectance >= 0.0f && back_reflectance >= 0.0f &&
                                     transmittance >= 0.0f;
    // Neither face may reflect and transmit more than it receives. The excess of 1e-6 absorbs
    // rounding in the float sum, while 0.5 with 0.6 is refused. The transmittance is common to
    // both faces.
    return finite_non_negative && reflectance + transmittance <= 1.000001f &&
           back_reflectance + transmittance <= 1.000001f;
}

void check_radiation_owners(const OwnedTurbidRadiationRequest& r, const TurbidDomainDescriptor& d) {
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        const TurbidRadiationOwner& owner = r.owners[o];
        // Owner o is matched with component o by position, so the right owners in another order
        // are refused. The caller must have checked that both counts are equal.
        const TurbidPlacedComponent& c = d.components[o];
        if (owner.instance_id != c.instance_id || owner.component_id != c.component_id ||
            owner.medium_id != c.medium_id || owner.transport_medium_id < 0 || owner.transport_instance_id < 0)
            fail("Turbid radiation owner identity mismatch");
        for (uint64_t b = 0; b < r.band_count; ++b) {
            // The optics arrays hold all bands of one owner together: with 3 bands, band 1 of
            // owner 2 is element 2 * 3 + 1 = 7.
            const uint64_t i = o * r.band_count + b;
            if (!owner_optics_ok(r.reflectance[i], r.back_reflectance[i], r.transmittance[i]))
                fail("invalid Turbid radiation owner optics");
        }
    }
}

// Flags above 1 are refused because the leaf solve tests fluorescent against 1 but active against
// 0, and a value of 2 would read as off in one and on in the other. The limits apply to inactive
// owners as well.
bool static_owner_ok(const turbid::TurbidStaticPhysiologyOwnerParameters& p) {
    const auto non_negative = [](float v) { return is_finite(v) && v >= 0.0f; };
    const auto positive = [](float v) { return is_finite(v) && v > 0.0f; };
    return non_negative(p.vcmax25) && non_negative(p.jmax25) && non_negative(p.rd25) &&
           non_negative(p.ball_berry_slope) && non_negative(p.ball_berry_intercept) &&
           non_negative(p.quantum_yield) && p.quantum_yield <= 1.0f && p.active <= 1 && p.fluorescent <= 1 &&
           positive(p.temperature_sunlit) && positive(p.temperature_shaded);
}

// The limits hold whether or not the owner is active, so an inactive owner still needs plausible
// values, such as a leaf width above zero.
bool energy_balance_owner_ok(const turbid::TurbidEnergyBalanceOwnerParameters& p) {
    const auto non_negative = [](float v) { return is_finite(v) && v >= 0.0f; };
    const auto positive = [](float v) { return is_finite(v) && v > 0.0f; };
    return p.active <= 1 && positive(p.emissivity) && p.emissivity <= 1.0f && is_finite(p.sidedness) &&
           p.sidedness >= 1.0f && p.sidedness <= 2.0f && positive(p.leaf_width) && positive(p.stomata_sides) &&
           non_negative(p.sensible_derivative) && non_negative(p.latent_coefficient) && non_negative(p.ground_heat);
}

}  // namespace

// The views point into the storage, so a change that reallocates it leaves them dangling until
// this runs again. band_count is taken from the wavelengths and optics_count from the
// reflectances; the sibling arrays must be filled to the same lengths.
void OwnedTurbidRadiationRequest::bind_views() {
    wavelengths = wavelengths_storage.data();
    band_widths = band_widths_storage.data();
    band_count = wavelengths_storage.size();
    direct_irradiance = direct_irradiance_storage.data();
    sky_radiance = sky_radiance_storage.data();
    owners = owners_storage.data();
    owner_count = owners_storage.size();
    reflectance = reflectance_storage.data();
    back_reflectance = back_reflectance_storage.data();
    transmittance = transmittance_storage.data();
    optics_count = reflectance_storage.size();
}

void OwnedTurbidStaticPhysiologyRequest::bind_views() {
    owners = owners_storage.data();
    owner_count = owners_storage.size();
    co2 = co2_storage.data();
    relative_humidity = relative_humidity_storage.data();
    // The one count covers both scalar arrays, so relative_humidity_storage must be as long as
    // co2_storage.
    scalar_count = co2_storage.size();
}

void OwnedTurbidEnergyBalanceRequest::bind_views() {
    owners = owners_storage.data();
    owner_count = owners_storage.size();
}

void validate_turbid_radiation_request(const OwnedTurbidRadiationRequest& r, const TurbidDomainDescriptor& d) {
    check_process_header(r.contract_revision, r.workflow_revision, d);
    if (r.band_count == 0) fail("Turbid radiation bands cannot be empty");
    require_native_index(r.band_count, "Turbid radiation band");
    require_present(r.wavelengths, r.band_count, "wavelengths");
    require_present(r.band_widths, r.band_count, "band_widths");
    require_present(r.direct_irradiance, r.band_count, "direct_irradiance");
    require_present(r.sky_radiance, r.band_count, "sky_radiance");
    // This equality is what lets check_radiation_owners index the domain's components by owner.
    if (r.owner_count != d.components.size) fail("Turbid radiation owners must match domain components");
    require_present(r.owners, r.owner_count, "radiation owners");
    // The expected length is one value per owner and band, so 4 owners with 3 bands need 12 in
    // each optics array.
    const size_t optics = checked_element_count({r.owner_count, r.band_count}, "Turbid radiation optics");
    require_native_index(optics, "Turbid radiation optics");
    require_length(r.reflectance, r.optics_count, optics, "reflectance");
    require_length(r.back_reflectance, r.optics_count, optics, "back_reflectance");
    require_length(r.transmittance, r.optics_count, optics, "transmittance");
    if (r.rays_per_sample == 0 || r.max_depth == 0) fail("Turbid radiation ray and depth budgets must be positive");
    for (float component : r.sun_direction) {
        if (!is_finite(component)) fail("sun direction contains a non-finite value");
    }
    const float s = r.sun_direction[0] * r.sun_direction[0] + r.sun_direction[1] * r.sun_direction[1] +
                    r.sun_direction[2] * r.sun_direction[2];
    // The squared length is compared, so 1e-4 here allows the length itself to be off by about
    // 5e-5. (0.6, 0, 0.8) passes; (0, 0, 1.001) gives 1.002001 and is refused. Finite components
    // whose squares overflow to infinity fail as well.
    if (!(s > 0.0f) || std::fabs(s - 1.0f) > 1e-4f) fail("Turbid radiation sun direction must be normalized");
    // The element loops come last because they read the arrays whose presence and lengths were
    // established above.
    check_radiation_bands(r);
    check_radiation_owners(r, d);
}

void validate_turbid_static_physiology_request(const OwnedTurbidStaticPhysiologyRequest& r,
                                               const TurbidDomainDescriptor& d) {
    check_process_header(r.contract_revision, r.workflow_revision, d);
    turbid::validate_turbid_state_token(r.radiation_token);
    // The leaf solve takes its APAR from a radiation-stage state, so a token of another stage is
    // refused even when it is valid in itself.
    if (r.radiation_token.stage != static_cast<uint8_t>(turbid::TurbidWorkflowStage::radiation))
        fail("StaticPhysiology requires a radiation-stage token");
    if (r.owner_count != d.components.size) fail("StaticPhysiology owners must match domain components");
    require_present(r.owners, r.owner_count, "physiology owners");
    require_length(r.co2, r.scalar_count, r.owner_count, "physiology co2");
    require_length(r.relative_humidity, r.scalar_count, r.owner_count, "physiology relative humidity");
    if (r.max_iterations == 0) fail("StaticPhysiology max_iterations must be positive");
    if (!is_finite(r.tolerance) || !(r.tolerance > 0.0f)) fail("StaticPhysiology tolerance must be finite and positive");
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        if (!static_owner_ok(r.owners[o])) fail("invalid StaticPhysiology owner parameters");
        const float ca = r.co2[o];
        const float h = r.relative_humidity[o];
        // Relative humidity is a fraction with both ends allowed: 0.65 passes and 65 is refused.
        // The CO2 value has to be above zero, and there is one of each per owner.
        if (!(is_finite(ca) && ca > 0.0f && is_finite(h) && h >= 0.0f && h <= 1.0f))
            fail("invalid StaticPhysiology scalar input");
    }
}

void validate_turbid_energy_balance_request(const OwnedTurbidEnergyBalanceRequest& r,
                                            const TurbidDomainDescriptor& d) {
    check_process_header(r.contract_revision, r.workflow_revision, d);
    turbid::validate_turbid_state_token(r.source_token);
    const uint8_t stage = r.source_token.stage;
    // Either stage may be the source here, unlike static physiology, which takes the radiation
    // stage alone.
    if (stage != static_cast<uint8_t>(turbid::TurbidWorkflowStage::radiation) &&
        stage != static_cast<uint8_t>(turbid::TurbidWorkflowStage::static_physiology))
        fail("TurbidEnergyBalance requires a radiation- or static-physiology-stage token");
    if (r.owner_count != d.components.size) fail("TurbidEnergyBalance owners must match domain components");
    require_present(r.owners, r.owner_count, "energy-balance owners");
    if (r.rays_per_sample == 0 || r.max_depth == 0 || r.max_iterations == 0)
        fail("TurbidEnergyBalance ray/depth/iteration budgets must be positive");
    // A newton_max_iterations of zero is reported here as a bad convergence scalar, not with the
    // ray, depth and iteration budgets above.
    const bool scalars_ok = is_finite(r.convergence_tolerance) && r.convergence_tolerance > 0.0f &&
                            is_finite(r.damping) && r.damping > 0.0f && r.damping <= 1.0f &&
                            r.newton_max_iterations > 0 && is_finite(r.newton_tolerance) &&
                            r.newton_tolerance > 0.0f;
    if (!scalars_ok) fail("invalid TurbidEnergyBalance convergence scalars");
    // Finiteness is tested first because the range test below would let positive infinity through.
    if (!(is_finite(r.air_temperature) && is_finite(r.vapor_pressure) && is_finite(r.pressure) &&
          is_finite(r.wind) && is_finite(r.sky_lw_radiance)))
        fail("TurbidEnergyBalance microclimate must be finite");
    // Temperature and pressure must be above zero, while the other three may be zero, so still or
    // fully dry air is accepted.
    if (!(r.air_temperature > 0.0f && r.vapor_pressure >= 0.0f && r.pressure > 0.0f && r.sky_lw_radiance >= 0.0f &&
          r.wind >= 0.0f))
        fail("TurbidEnergyBalance microclimate is outside its domain");
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        // The index runs over owners alone; unlike the radiation check, this one compares no owner
        // identity with the domain's components.
        if (!energy_balance_owner_ok(r.owners[o])) fail("invalid TurbidEnergyBalance owner parameters");
    }
}

}  // namespace qaro::backend
