// The CPU leaf-area sampler: the shared sampling loop with candidates generated
// by one OpenMP team for the whole run. Threads take chunks of each batch in
// turn and every candidate depends only on its index, so the pool is the same
// for any team size. The generator and the verification share one inside test
// per owner. No chunk is started once the budget is met: the verification
// reads no candidate after the one that meets it.
#include "turbid/turbid_parallel_chunks.hpp"
#include "turbid/turbid_sampling.hpp"

namespace qaro::backend {

namespace {

constexpr uint64_t kCandidateChunk = 256;

// Writes candidates [begin, end) of the batch; returns how many were accepted.
uint64_t write_candidates(const turbid::TurbidCandidateOwner& candidate_owner, const OwnerBoundary& boundary,
                          uint32_t first_index, uint64_t begin, uint64_t end, TurbidSamplingCandidate* out) {
    const auto inside = [&boundary](float3 p) { return boundary.contains(p); };
    uint64_t accepted = 0;
    for (uint64_t i = begin; i < end; ++i) {
        const turbid::TurbidCandidateValue v =
            turbid::turbid_candidate(candidate_owner, first_index + static_cast<uint32_t>(i), inside);
        TurbidSamplingCandidate& c = out[i];
        for (int k = 0; k < 3; ++k) {
            c.position[k] = v.position[k];
            c.normal[k] = v.normal[k];
        }
        c.index = v.index;
        c.status = v.status;
        accepted += v.status == turbid::kTurbidCandidateAccepted;
    }
    return accepted;
}

}  // namespace

void turbid_candidate_sampler(const PreparedTurbidSamplingOwner& owner, const OwnerBoundary& boundary,
                              uint32_t first_index, TurbidCandidateBatch& batch) {
    const turbid::TurbidCandidateOwner candidate_owner = turbid_candidate_owner(owner);
    turbid::for_each_chunk(batch.size(), kCandidateChunk, [&](uint64_t begin, uint64_t end) {
        write_candidates(candidate_owner, boundary, first_index, begin, end, batch.data());
    });
}

void turbid_candidate_sampler(const PreparedTurbidSamplingOwner& owner, const OwnerBoundary& boundary,
                              uint32_t first_index, TurbidCandidateBatch& batch, uint64_t needed) {
    const turbid::TurbidCandidateOwner candidate_owner = turbid_candidate_owner(owner);
    turbid::for_each_chunk_until(batch.size(), kCandidateChunk, needed, [&](uint64_t begin, uint64_t end) {
        return write_candidates(candidate_owner, boundary, first_index, begin, end, batch.data());
    });
}

void turbid_candidate_sampler(const PreparedTurbidSamplingOwner& owner, uint32_t first_index,
                              TurbidCandidateBatch& batch) {
    turbid_candidate_sampler(owner, OwnerBoundary(owner, TurbidBoundarySearch::indexed), first_index, batch);
}

TurbidSamplingDebugResult debug_turbid_samples_embree_with(const TurbidSamplingDebugRequest& request,
                                                           TurbidBoundarySearch search) {
    const TurbidSamplingDebugResult::PrivateExecutionIdentity identity{2, "embree.cpp.turbid_sampling", true};
    const auto sampler = [](const PreparedTurbidSamplingOwner& owner, const OwnerBoundary& boundary,
                            uint32_t first_index, TurbidCandidateBatch& batch, uint64_t needed) {
        turbid_candidate_sampler(owner, boundary, first_index, batch, needed);
    };
    return turbid::in_one_team([&] { return execute_turbid_sampling_debug(request, identity, sampler, search); });
}

TurbidSamplingDebugResult debug_turbid_samples_embree(const TurbidSamplingDebugRequest& request) {
    return debug_turbid_samples_embree_with(request, TurbidBoundarySearch::indexed);
}

}  // namespace qaro::backend
