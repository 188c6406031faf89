// The CPU leaf-area sampler: the shared sampling loop with candidates generated
// by an OpenMP team. Each thread takes one contiguous share of the batch and
// every candidate depends only on its index, so the pool is the same for any
// team size.
#include <omp.h>

#include "turbid/turbid_sampling.hpp"

namespace qaro::backend {

void turbid_candidate_sampler(const PreparedTurbidSamplingOwner& owner, uint32_t first_index,
                              std::vector<TurbidSamplingCandidate>& batch) {
    const turbid::TurbidCandidateOwner candidate_owner = turbid_candidate_owner(owner);
    const uint64_t n = batch.size();
    TurbidSamplingCandidate* out = batch.data();
#pragma omp parallel
    {
        const uint64_t threads = static_cast<uint64_t>(omp_get_num_threads());
        const uint64_t t = static_cast<uint64_t>(omp_get_thread_num());
        const uint64_t q = n / threads, r = n % threads;
        const uint64_t begin = t < r ? t * (q + 1) : t * q + r;
        const uint64_t count = t < r ? q + 1 : q;
        for (uint64_t i = begin; i < begin + count; ++i) {
            const turbid::TurbidCandidateValue v =
                turbid::turbid_candidate(candidate_owner, first_index + static_cast<uint32_t>(i));
            TurbidSamplingCandidate& c = out[i];
            for (int k = 0; k < 3; ++k) {
                c.position[k] = v.position[k];
                c.normal[k] = v.normal[k];
            }
            c.index = v.index;
            c.status = v.status;
        }
    }
}

TurbidSamplingDebugResult debug_turbid_samples_embree(const TurbidSamplingDebugRequest& request) {
    const TurbidSamplingDebugResult::PrivateExecutionIdentity identity{2, "embree.cpp.turbid_sampling", true};
    return execute_turbid_sampling_debug(request, identity, turbid_candidate_sampler);
}

}  // namespace qaro::backend
