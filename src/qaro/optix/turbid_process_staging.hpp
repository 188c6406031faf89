#pragma once
// The OptiX Turbid processes, staged on the device: a stager runs a process on
// the scene's resident domain and state buffers and returns a move-only staged
// object that holds a copy of the scene's state table with the new state in
// place, its token, the per-owner groups of the result and the freshly filled
// device buffers of the new state. Nothing of the scene changes until the
// matching commit hands table and buffers to the scene; a staged object
// destroyed uncommitted frees its buffers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "optix/device_api.hpp"
#include "turbid/turbid_domain_storage.hpp"
#include "turbid/turbid_process_requests.hpp"
#include "turbid/turbid_radiation_groups.hpp"
#include "turbid/turbid_radiation_transport.hpp"
#include "turbid/turbid_state_aggregation.hpp"
#include "turbid/turbid_state_storage.hpp"

namespace qaro {
class SceneManager;
class Simulator;
}  // namespace qaro

namespace qaro::optix {

// Device buffers a staged object owns: each non-zero address is freed (result
// ignored) when the owner is destroyed, unless ownership passed to the scene.
template <size_t N>
class StagedDeviceBuffers {
public:
    explicit StagedDeviceBuffers(const DeviceApi* api = nullptr) : api_(api) {}
    ~StagedDeviceBuffers() { free(); }
    StagedDeviceBuffers(const StagedDeviceBuffers&) = delete;
    StagedDeviceBuffers& operator=(const StagedDeviceBuffers&) = delete;
    StagedDeviceBuffers(StagedDeviceBuffers&& other) noexcept : api_(other.api_), addresses_(other.addresses_) {
        other.release();
    }
    StagedDeviceBuffers& operator=(StagedDeviceBuffers&& other) noexcept {
        if (this != &other) {
            free();
            api_ = other.api_;
            addresses_ = other.addresses_;
            other.release();
        }
        return *this;
    }

    DevicePtr& operator[](size_t k) { return addresses_[k]; }
    DevicePtr operator[](size_t k) const { return addresses_[k]; }
    const DeviceApi* api() const { return api_; }
    // Forgets every address without freeing it.
    void release() { addresses_.fill(0); }
    void free() {
        for (DevicePtr& p : addresses_) {
            if (p != 0 && api_ != nullptr) api_->free(p);
            p = 0;
        }
    }

private:
    const DeviceApi* api_;
    std::array<DevicePtr, N> addresses_{};
};

// Slots of a staged state's buffers (formats of the scene's state buffers).
enum StagedStateBuffer : size_t { kStagedState = 0, kStagedConvergence, kStagedDirectSpectrum, kStagedDiffuseSpectrum };

template <typename Group, size_t Buffers>
struct StagedTurbidDeviceState {
    backend::TurbidStateStorage storage;  // the scene's table with the new state in place
    turbid::TurbidStateToken token;
    std::vector<Group> groups;  // one per domain owner, in owner order
    StagedDeviceBuffers<Buffers> buffers;

    explicit StagedTurbidDeviceState(const DeviceApi* api = nullptr) : buffers(api) {}
    // Ownership of the buffers has passed to the scene.
    void release_to_manager() { buffers.release(); }
};

struct StagedTurbidRadiation : StagedTurbidDeviceState<backend::TurbidRadiationGroupResult, 4> {
    using StagedTurbidDeviceState::StagedTurbidDeviceState;
    uint32_t band_count = 0;  // of the direct and diffuse spectra
};

struct StagedTurbidStaticPhysiology : StagedTurbidDeviceState<backend::TurbidStateAggregate, 2> {
    using StagedTurbidDeviceState::StagedTurbidDeviceState;
};

struct StagedTurbidEnergyBalance : StagedTurbidDeviceState<backend::TurbidStateAggregate, 2> {
    using StagedTurbidDeviceState::StagedTurbidDeviceState;
};

StagedTurbidRadiation stage_turbid_radiation_field(Simulator& simulator, SceneManager& scene,
                                                   const backend::TurbidDomainStorage::Resident& resident,
                                                   const backend::OwnedTurbidRadiationRequest& request);
StagedTurbidStaticPhysiology stage_turbid_static_physiology(Simulator& simulator, SceneManager& scene,
                                                            const backend::TurbidDomainStorage::Resident& resident,
                                                            const backend::OwnedTurbidStaticPhysiologyRequest& request,
                                                            const turbid::TurbidStateToken& radiation_token);
StagedTurbidEnergyBalance stage_turbid_energy_balance(Simulator& simulator, SceneManager& scene,
                                                      const backend::TurbidDomainStorage::Resident& resident,
                                                      const backend::OwnedTurbidEnergyBalanceRequest& request,
                                                      const turbid::TurbidStateToken& source);
// The coupled longwave loop behind stage_turbid_energy_balance.
StagedTurbidEnergyBalance stage_turbid_coupled_process(Simulator& simulator, SceneManager& scene,
                                                       const backend::TurbidDomainStorage::Resident& resident,
                                                       const backend::OwnedTurbidEnergyBalanceRequest& request,
                                                       const turbid::TurbidStateToken& source);

// The scene adopts the staged table and buffers; on a throw the staged object
// keeps (and later frees) its buffers and the scene is unchanged.
void commit_turbid_radiation_field(SceneManager& scene, StagedTurbidRadiation&& staged);
void commit_turbid_static_physiology(SceneManager& scene, StagedTurbidStaticPhysiology&& staged);
void commit_turbid_energy_balance(SceneManager& scene, StagedTurbidEnergyBalance&& staged);

// The radiation field computed through host arrays, as a host state; no
// executor uses it.
backend::OwnedTurbidState execute_turbid_radiation_field(Simulator& simulator, SceneManager& scene,
                                                         const backend::TurbidDomainStorage::Resident& resident,
                                                         const backend::OwnedTurbidRadiationRequest& request);
// The energy balance has no host route on this backend: always throws.
[[noreturn]] void execute_turbid_energy_balance(Simulator& simulator, SceneManager& scene,
                                                const backend::TurbidDomainStorage::Resident& resident,
                                                const backend::OwnedTurbidEnergyBalanceRequest& request,
                                                const backend::OwnedTurbidState& source);

// ---- shared by the stagers ----

// Each group takes the identity of the pool owner of its index.
template <typename Group>
void name_staged_groups(std::vector<Group>& groups, const backend::TurbidDomainStorage::Resident& resident) {
    const std::vector<turbid::TurbidSampleOwner>& owners = resident.sample_pool.owners;
    for (size_t o = 0; o < groups.size() && o < owners.size(); ++o) {
        groups[o].instance_id = owners[o].instance_id;
        groups[o].component_id = owners[o].component_id;
    }
}

// a x b; a 64-bit overflow throws std::invalid_argument item + " size overflows size_t".
size_t checked_size_product(size_t a, size_t b, const char* item);
// "OptiX resident Turbid radiation: " + what + " failed: " + the CUDA error text.
void check_resident_radiation(const DeviceApi& api, int code, const char* what);
// The scene is built with optical media and its process build prepared the
// instance lookup tables; else process + " requires ..." with "No fallback".
void require_turbid_process_scene(const SceneManager& scene, const char* process);

}  // namespace qaro::optix
