/*
 * Backs the Turbid kernel table with host functions, so scene code that launches kernels runs the
 * per-item arithmetic in a test. A launch function first records its name and may report failure,
 * then walks its items in index order on the calling thread, so results are complete when it
 * returns. The sort, the zero fill and the synchronize call leave the name list and its indices
 * alone. This state is separate from the fake platform's, so a fixture resets both.
 */
#pragma once
// The CUDA Turbid kernels run serially on the host: every launch loops its work
// items through the per-item body the CUDA kernel calls, over the fake device
// memory of optix_fake_platform.hpp, and the key/value sort is a stable host
// sort. Launches can be made to fail, and each launch's name is recorded.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "optix/turbid_kernels.hpp"
#include "optix_fake_platform.hpp"

namespace qaro::optix::fake {

struct TurbidKernelState {
    std::vector<std::string> launches;  // names, in launch order
    // Counts from 0 since the last reset over all kernels together: 1 fails the second launch,
    // whichever kernel that is, and -1 matches none.
    int fail_launch = -1;               // index of the launch that reports a failure
    int sync_code = 0;
    int sorts = 0;
};

inline TurbidKernelState& turbid_kernel_state() {
    static TurbidKernelState s;
    return s;
}

inline void reset_turbid_kernels() { turbid_kernel_state() = TurbidKernelState{}; }

// Records the launch; true when it is the one made to fail.
inline bool turbid_launch_fails(const char* name) {
    TurbidKernelState& s = turbid_kernel_state();
    // Recorded before the comparison, so the failing launch is in the list too and its index is
    // size - 1.
    s.launches.emplace_back(name);
    return static_cast<int>(s.launches.size()) - 1 == s.fail_launch;
}

// Non-zero, since launches return 0 for success. A failing launch returns it before touching an
// item, so its outputs keep their old contents.
constexpr int kFakeLaunchFailure = 98;

// A launch with no samples is still recorded and returns 0.
inline int unpack_samples(const backend::TurbidSampleUnpackArgs& a) {
    if (turbid_launch_fails("unpack_turbid_radiation_samples")) return kFakeLaunchFailure;
    for (uint32_t s = 0; s < a.sample_count; ++s) backend::unpack_turbid_radiation_sample(a, s);
    return 0;
}
inline int assemble_radiation(const backend::TurbidRadiationStateArgs& a) {
    if (turbid_launch_fails("assemble_turbid_radiation_samples")) return kFakeLaunchFailure;
    for (uint64_t s = 0; s < a.in.sample_count; ++s) backend::assemble_turbid_radiation_sample(a, static_cast<uint32_t>(s));
    return 0;
}
inline int reduce_radiation(const backend::TurbidRadiationReductionArgs& a) {
    if (turbid_launch_fails("reduce_turbid_radiation")) return kFakeLaunchFailure;
    // One item per owner and band: 3 owners with 4 bands make items 0 to 11. The product is
    // widened first because two 32-bit counts can overflow 32 bits.
    for (uint64_t i = 0; i < uint64_t{a.owner_count} * a.band_count; ++i) backend::reduce_turbid_radiation_item(a, i);
    return 0;
}
inline int reduce_state(const backend::TurbidStateReductionArgs& a) {
    if (turbid_launch_fails("reduce_turbid_state")) return kFakeLaunchFailure;
    for (uint64_t i = 0; i < uint64_t{a.owner_count} * a.field_count; ++i) backend::reduce_turbid_state_item(a, i);
    return 0;
}
inline int static_physiology(const backend::DeviceStaticPhysiologyRequest& r) {
    if (turbid_launch_fails("assemble_turbid_static_physiology")) return kFakeLaunchFailure;
    for (uint32_t s = 0; s < r.sample_count; ++s) backend::assemble_turbid_static_physiology_item(r, s);
    return 0;
}
inline int field_keys(const backend::TurbidFieldKeyArgs& a) {
    if (turbid_launch_fails("field_keys")) return kFakeLaunchFailure;
    for (uint32_t i = 0; i < a.sample_count; ++i) backend::turbid_field_key_item(a, i);
    return 0;
}
// Sorts keys ascending in place and carries the values along. Equal keys keep their input order:
// keys 3, 1, 3 with values 0, 1, 2 become 1, 3, 3 with values 1, 0, 2. With no return value it
// cannot report a failure.
inline void sort_pairs(uint32_t* keys, uint32_t* values, uint32_t count) {
    ++turbid_kernel_state().sorts;
    // Sorting indices gives one permutation that can then be applied to both arrays.
    std::vector<uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [keys](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    std::vector<uint32_t> k(count), v(count);
    // Gathered into scratch arrays first, since writing straight back would overwrite entries that
    // order still refers to.
    for (uint32_t i = 0; i < count; ++i) k[i] = keys[order[i]], v[i] = values[order[i]];
    std::copy(k.begin(), k.end(), keys);
    std::copy(v.begin(), v.end(), values);
}
inline int reduce_bins(const backend::TurbidFieldBinArgs& a) {
    if (turbid_launch_fails("reduce_field_bins")) return kFakeLaunchFailure;
    for (uint32_t slot = 0; slot < a.slot_count; ++slot) backend::reduce_turbid_field_bin(a, slot);
    return 0;
}
inline int rollup_bins(const backend::TurbidFieldRollupArgs& a) {
    if (turbid_launch_fails("rollup_field_bins")) return kFakeLaunchFailure;
    for (uint32_t slot = 0; slot < a.cell_count * backend::kTurbidBinsPerCell; ++slot)
        backend::rollup_turbid_field_bin(a, slot);
    return 0;
}
inline int reduce_spectra(const backend::TurbidObservationArgs& a) {
    if (turbid_launch_fails("reduce_observation_spectra")) return kFakeLaunchFailure;
    for (uint64_t i = 0; i < uint64_t{a.slot_count} * a.band_count; ++i) backend::reduce_turbid_observation_item(a, i);
    return 0;
}
inline int rollup_spectra(const backend::TurbidObservationRollupArgs& a) {
    if (turbid_launch_fails("rollup_observation_spectra")) return kFakeLaunchFailure;
    // Covers the same bins as rollup_bins, once per band.
    for (uint64_t i = 0; i < uint64_t{a.cell_count} * backend::kTurbidBinsPerCell * a.band_count; ++i)
        backend::rollup_turbid_observation_item(a, i);
    return 0;
}
inline int lookup(const backend::TurbidFieldLookupArgs& a) {
    if (turbid_launch_fails("lookup_field")) return kFakeLaunchFailure;
    // A single item does the whole lookup, so there is no loop, yet it counts as one launch.
    backend::turbid_field_lookup_item(a);
    return 0;
}
// Nothing is pending on the host; the chosen code lets a test fail the wait after launches that
// succeeded.
inline int turbid_synchronize() { return turbid_kernel_state().sync_code; }
inline int energy_source(const backend::TurbidEnergySourceArgs& a) {
    if (turbid_launch_fails("reduce_energy_source")) return kFakeLaunchFailure;
    for (uint32_t o = 0; o < a.owner_count; ++o) backend::reduce_turbid_energy_source_item(a, o);
    return 0;
}
inline int combine_longwave(const backend::TurbidLongwaveCombineArgs& a) {
    if (turbid_launch_fails("combine_turbid_longwave")) return kFakeLaunchFailure;
    for (uint32_t s = 0; s < a.sample_count; ++s) backend::combine_turbid_longwave_item(a, s);
    return 0;
}
inline int energy_balance_samples(const backend::DeviceEnergyBalanceRequest& r) {
    if (turbid_launch_fails("solve_energy_balance_samples")) return kFakeLaunchFailure;
    for (uint32_t s = 0; s < r.sample_count; ++s) backend::solve_turbid_energy_balance_sample(r, s);
    return 0;
}
inline int energy_status(const backend::TurbidEnergyStatusArgs& a) {
    if (turbid_launch_fails("reduce_energy_status")) return kFakeLaunchFailure;
    for (uint32_t s = 0; s < a.sample_count; ++s) backend::reduce_turbid_energy_status_item(a, s);
    return 0;
}
// Publishing and solving are separate launches over the same kind of element view, so a test can
// fail either one.
inline int publish_sources(const JointPublishArgs& a) {
    if (turbid_launch_fails("publish_sources")) return kFakeLaunchFailure;
    for (uint32_t i = 0; i < a.view.element_count; ++i) publish_joint_element(a, i);
    return 0;
}
inline int solve_elements(const JointSolveArgs& a) {
    if (turbid_launch_fails("solve_elements")) return kFakeLaunchFailure;
    for (uint32_t i = 0; i < a.view.element_count; ++i) solve_joint_element(a, i);
    return 0;
}
inline int turbid_zero_fill(DevicePtr p, size_t bytes) {
    // The size check lets an empty fill name no buffer.
    if (bytes != 0) std::memset(host(p), 0, bytes);
    return 0;
}

inline const TurbidKernels& turbid_kernels() {
    // Filled by position, so the order must follow the members of TurbidKernels. It is static
    // because turbid_platform hands out its address.
    static const TurbidKernels k{&unpack_samples, &assemble_radiation, &reduce_radiation, &reduce_state,
                                 &static_physiology, &field_keys,     &sort_pairs,       &reduce_bins,
                                 &rollup_bins,    &reduce_spectra,    &rollup_spectra,   &lookup,
                                 &turbid_synchronize, &energy_source, &combine_longwave, &energy_balance_samples,
                                 &energy_status, &publish_sources, &solve_elements, &turbid_zero_fill};
    return k;
}

inline DevicePlatform turbid_platform() { return {&api(), &loader(), &turbid_kernels()}; }

// Leaves out the OptiX loader, for code that needs just the runtime and the kernels.
inline TurbidDevice turbid_device() { return {api(), turbid_kernels()}; }

}  // namespace qaro::optix::fake
