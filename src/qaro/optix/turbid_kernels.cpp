// The Turbid kernel table of a build without CUDA: every launch fails like a
// missing driver, so nothing reports success without having run.
#include "optix/turbid_kernels.hpp"

#include <stdexcept>

namespace qaro::optix {

#if !defined(QARO_WITH_CUDA)
namespace {

// Gives each entry of the launcher table a function that fails, and exists only when
// QARO_WITH_CUDA is undefined. Launches, the wait and the zero fill return one shared non-zero
// code, which callers check like any CUDA result; the sort returns void and so has to throw.
constexpr int kNotBuilt = 35;

// The argument is ignored; the template exists so that each table entry gets a function pointer of
// its exact argument type.
template <typename Args>
int not_built(const Args&) {
    return kNotBuilt;
}
void no_sort(uint32_t*, uint32_t*, uint32_t) {
    throw std::runtime_error("this build of the module has no CUDA support");
}
int no_sync() { return kNotBuilt; }
int no_fill(DevicePtr, size_t) { return kNotBuilt; }

}  // namespace

const TurbidKernels& cuda_turbid_kernels() {
    // Entries are matched to the TurbidKernels members by position, so a new member needs its
    // entry at the same place; one left out at the end would be a null pointer. The static lives
    // until program exit, so a TurbidDevice can hold a reference to it.
    static const TurbidKernels table{&not_built<backend::TurbidSampleUnpackArgs>,
                                     &not_built<backend::TurbidRadiationStateArgs>,
                                     &not_built<backend::TurbidRadiationReductionArgs>,
                                     &not_built<backend::TurbidStateReductionArgs>,
                                     &not_built<backend::DeviceStaticPhysiologyRequest>,
                                     &not_built<backend::TurbidFieldKeyArgs>,
                                     &no_sort,
                                     &not_built<backend::TurbidFieldBinArgs>,
                                     &not_built<backend::TurbidFieldRollupArgs>,
                                     &not_built<backend::TurbidObservationArgs>,
                                     &not_built<backend::TurbidObservationRollupArgs>,
                                     &not_built<backend::TurbidFieldLookupArgs>,
                                     &no_sync,
                                     &not_built<backend::TurbidEnergySourceArgs>,
                                     &not_built<backend::TurbidLongwaveCombineArgs>,
                                     &not_built<backend::DeviceEnergyBalanceRequest>,
                                     &not_built<backend::TurbidEnergyStatusArgs>,
                                     &not_built<JointPublishArgs>,
                                     &not_built<JointSolveArgs>,
                                     &no_fill};
    return table;
}
#endif

}  // namespace qaro::optix
