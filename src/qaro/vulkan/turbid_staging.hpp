#pragma once
// What a Vulkan Turbid stager hands to its commit: the new device buffers, a
// private copy of the state table holding the new device state, its token and
// the per-owner summaries the result reports. Staging changes nothing of the
// scene's tables; only the commit does. Each staged object is moved, never
// copied; destroyed uncommitted it releases its buffers.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/physiology/joint_thermo_physiology.hpp"
#include "turbid/turbid_radiation_groups.hpp"
#include "turbid/turbid_state_aggregation.hpp"
#include "turbid/turbid_state_storage.hpp"
#include "vulkan/buffer.hpp"

namespace qaro::vulkan {

#define QARO_MOVE_ONLY_STAGED(T)       \
    T() = default;                     \
    T(const T&) = delete;              \
    T& operator=(const T&) = delete;   \
    T(T&&) noexcept = default;         \
    T& operator=(T&&) noexcept = default;

struct StagedTurbidRadiation {
    QARO_MOVE_ONLY_STAGED(StagedTurbidRadiation)
    backend::TurbidStateStorage storage;
    turbid::TurbidStateToken token;
    std::vector<backend::TurbidRadiationGroupResult> groups;  // one per owner
    std::shared_ptr<Buffer> state, convergence, direct_spectrum, diffuse_spectrum;
    uint32_t spectral_band_count = 0;
};

struct StagedTurbidStaticPhysiology {
    QARO_MOVE_ONLY_STAGED(StagedTurbidStaticPhysiology)
    backend::TurbidStateStorage storage;
    turbid::TurbidStateToken token;
    std::vector<backend::TurbidStateAggregate> groups;  // one per owner
    std::shared_ptr<Buffer> state, convergence;
};

struct StagedTurbidEnergyBalance {
    QARO_MOVE_ONLY_STAGED(StagedTurbidEnergyBalance)
    backend::TurbidStateStorage storage;
    turbid::TurbidStateToken token;
    std::vector<backend::TurbidStateAggregate> groups;
    std::shared_ptr<Buffer> state, convergence;
};

// A finished joint solve: its state and the device buffer of its 20 value
// planes; the counts of solve dispatches and status downloads it made.
struct StagedJointThermoPhysiology {
    QARO_MOVE_ONLY_STAGED(StagedJointThermoPhysiology)
    backend::JointThermoPhysiologyState state;
    std::shared_ptr<Buffer> values;
    uint64_t iteration_dispatches = 0;
    uint64_t scalar_downloads = 0;
};

#undef QARO_MOVE_ONLY_STAGED

// The scene's joint residency counters; only a converged commit changes them.
using JointResidencyCounters = backend::JointResidencyCounters;

}  // namespace qaro::vulkan
