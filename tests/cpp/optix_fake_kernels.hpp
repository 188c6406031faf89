/*
 * Runs the process kernels as plain host loops, offered through the function table that kernels()
 * returns. The compute entries ignore their stream, ask launch_fails() first whether to report an
 * error, and finish their loops before returning 0, so results are complete before synchronize is
 * called. Counters and injected failures live in one process-wide KernelState, which carries over
 * from test to test until reset_kernels() restores its defaults.
 */
#pragma once
// The process kernels run serially on the host: every thread of a launch calls
// the same per-thread body the CUDA kernel calls, over the fake device memory
// of optix_fake_platform.hpp. Launches can be made to fail to test cleanup.
#include <cstring>

#include "optix/process_kernels.hpp"
#include "optix_fake_platform.hpp"

namespace qaro::optix::fake {

struct KernelState {
    int launches = 0, syncs = 0;
    // Counted from zero across all compute kernels together; -1 matches no launch.
    int fail_launch = -1;  // index of the launch that reports a failure
    int sync_code = 0;
};

inline KernelState& kernel_state() {
    static KernelState s;
    return s;
}

// Compares the count before raising it: with fail_launch at 1, the first launch sees 0 and runs,
// the second sees 1 and fails, the third runs again.
inline bool launch_fails() { return kernel_state().launches++ == kernel_state().fail_launch; }

inline int physiology(const physiology::PhysiologyElementArrays& r, const physiology::PhysiologyOutputArrays& o,
                      CudaStream) {
    // Leaves before the loop, so a failed launch writes no outputs.
    if (launch_fails()) return 98;
    for (int64_t i = 0; i < r.n_elements; ++i) physiology::solve_physiology_element(r, o, i);
    return 0;
}
inline int photosynthesis(const physiology::PhotosynthesisElementArrays& r, physiology::PhotosynthesisElementOutputs* o,
                          CudaStream) {
    if (launch_fails()) return 98;
    for (int64_t i = 0; i < r.n_elements; ++i) o[i] = physiology::photosynthesis_element(r, i);
    return 0;
}
inline int fixed_energy(const physiology::FixedEnergyElementArrays& r, const physiology::SurfaceEnergyOutputArrays& o,
                        CudaStream) {
    if (launch_fails()) return 98;
    for (int64_t i = 0; i < r.n_elements; ++i) physiology::solve_fixed_energy_element(r, o, i);
    return 0;
}
inline int finalize_sif(const SifFinalizeArrays& a, CudaStream) {
    if (launch_fails()) return 98;
    for (int64_t e = 0; e < a.n_elements; ++e) {
        a.phi_f[e] = physiology::sif_element_yield(a.has_element_phi_f != 0, a.element_phi_f, a.material_ids,
                                                   a.material_phi_f, e);
        physiology::select_sif_bands(a.absorbed_top, a.absorbed_bottom, a.selected_band_indices, a.n_bands,
                                     a.n_selected, a.selected_top, a.selected_bottom, e);
    }
    return 0;
}
inline int assemble_sif(const physiology::SifAssemblyArrays& r, const physiology::SifAssemblyOutputs& o, CudaStream) {
    if (launch_fails()) return 98;
    const int64_t I = r.n_instances, S = r.cell_stride, O = r.orientations, B = r.n_bands;
    // All samples are accumulated before any entry is finalized, because one entry may gather
    // several samples. With I=2, S=3, O=4, B=5 the three passes below cover 30, 40 and 120
    // entries.
    for (int64_t k = 0; k < r.n_samples; ++k) physiology::accumulate_sif_sample(r, o, k);
    for (int64_t i = 0; i < I * S * B; ++i) physiology::finalize_sif_spatial_entry(r, o, i);
    for (int64_t i = 0; i < I * O * B; ++i) physiology::finalize_sif_orientation_entry(r, o, i);
    for (int64_t i = 0; i < I * S * O * B; ++i) physiology::finalize_sif_joint_entry(r, o, i);
    return 0;
}
inline int lidar_postprocess(const lidar::LidarPostprocessArgs& a, CudaStream) {
    if (launch_fails()) return 98;
    for (int64_t p = 0; p < a.num_pulses; ++p) lidar::find_pulse_active_range(a, p);
    // The cast widens before multiplying: 100000 pulses of 30000 bins make 3000000000 entries,
    // more than a 32-bit int holds.
    for (int64_t i = 0; i < int64_t(a.num_pulses) * a.num_bins; ++i) lidar::convolve_active_bin(a, i);
    for (int64_t p = 0; p < a.num_pulses; ++p) lidar::extract_pulse_peaks(a, p);
    return 0;
}
// Counts the call even when sync_code makes it report a failure.
inline int synchronize() { return ++kernel_state().syncs, kernel_state().sync_code; }
inline int zero_fill(DevicePtr p, size_t bytes) {
    if (bytes != 0) std::memset(host(p), 0, bytes);
    return 0;
}

inline const ProcessKernels& kernels() {
    // Filled by position, so the order must follow the members of ProcessKernels.
    static const ProcessKernels k{&physiology,   &photosynthesis,    &fixed_energy, &finalize_sif,
                                  &assemble_sif, &lidar_postprocess, &synchronize,  &zero_fill};
    return k;
}

inline void reset_kernels() { kernel_state() = KernelState{}; }

}  // namespace qaro::optix::fake
