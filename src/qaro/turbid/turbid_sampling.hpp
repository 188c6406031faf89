#pragma once
// The one sampling loop of every backend: a request is prepared (offsets, closed
// boundaries, world triangles, volume, sample weight, owner streams), then a
// candidate sampler proposes batches owner by owner, and every consumed
// candidate is verified on the host before it becomes a leaf-area sample.
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "core/run_interrupt.hpp"
#include "core/turbid_candidates.hpp"
#include "turbid/turbid_boundary_index.hpp"
#include "turbid/turbid_parallel_chunks.hpp"
#include "turbid/turbid_description.hpp"
#include "turbid/turbid_samples.hpp"
#include "turbid/turbid_scratch_memory.hpp"

namespace qaro::backend {

using turbid::TurbidSamplingFloat4;

// One proposed sample; the CPU generator writes it, the GPU fronts pack their
// downloads into it (32 bytes).
struct TurbidSamplingCandidate {
    float position[3] = {0.0f, 0.0f, 0.0f};
    float normal[3] = {0.0f, 0.0f, 1.0f};
    uint32_t index = 0;
    uint32_t status = 0;
};
static_assert(sizeof(TurbidSamplingCandidate) == 32);

// A batch of candidates (half a megabyte at the "standard" budget) keeps its
// memory between calls.
using TurbidCandidateBatch = turbid::ScratchVector<TurbidSamplingCandidate>;
static_assert(sizeof(TurbidSamplingFloat4) == 16);

struct PreparedTurbidSamplingOwner {
    TurbidPlacedComponent component;
    turbid::ScratchVector<TurbidSamplingFloat4> closed_triangles;  // world space, three per triangle
    double volume = 0.0;                                 // oriented enclosed volume, positive
    float sample_weight = 0.0f;                          // leaf area of each accepted sample
    uint32_t stream_key = 0;
    uint32_t stable_owner_tag = 0;
    // The leaf order of the triangle tree the validation built over these
    // triangles, which the inside test's index reuses; null when the
    // validation built none over the owner's whole boundary (parts apart).
    std::shared_ptr<const std::vector<uint32_t>> boundary_tree;
    // The inside test's index over these triangles on that tree, built beside
    // the validation's later checks; null when it was not (the sampler builds
    // its own).
    std::shared_ptr<const turbid::ClosedBoundaryIndex> boundary_index;
};

struct PreparedTurbidSamplingRequest {
    TurbidSamplingConfig config;
    uint64_t domain_revision = 0;
    uint64_t geometry_revision = 0;
    uint64_t sampling_revision = 0;
    uint32_t candidate_limit = 0;
    std::vector<PreparedTurbidSamplingOwner> owners;
};

// What a candidate generator reads of a prepared owner.
turbid::TurbidCandidateOwner turbid_candidate_owner(const PreparedTurbidSamplingOwner& owner);

// The inside test over every triangle of the owner's boundary.
bool closed_boundary_contains(const PreparedTurbidSamplingOwner& owner, const float position[3]);

// How the generator and the verification answer the inside test: from a
// spatial index over the owner's boundary, or by scanning every triangle (the
// reference the index is tested against). The answers are the same.
enum class TurbidBoundarySearch : uint8_t { indexed, linear };

// One owner's inside test for one sampling call; the owner must outlive it.
class OwnerBoundary {
public:
    OwnerBoundary(const PreparedTurbidSamplingOwner& owner, TurbidBoundarySearch search);
    bool contains(float3 p) const {
        return linear_ ? turbid::turbid_closed_boundary_contains(owner_->closed_triangles.data(),
                                                                 owner_->closed_triangles.size() / 3,
                                                                 owner_->component.closed_orientation, p)
                       : index_->contains(p);
    }

private:
    const PreparedTurbidSamplingOwner* owner_;
    bool linear_;
    std::shared_ptr<const turbid::ClosedBoundaryIndex> index_;
};

namespace turbid_sampling_debug_detail {

PreparedTurbidSamplingRequest prepare_request(const TurbidSamplingDebugRequest& request);

// The pool started with the prepared revisions and configuration, vectors reserved.
TurbidSamplingDebugResult start_pool(const PreparedTurbidSamplingRequest& prepared);

// Verifies a batch whose first candidate index is `first_index` and appends its
// accepted candidates until `accepted` reaches the budget. Throws
// std::runtime_error at the first inconsistent candidate.
void consume_batch(const PreparedTurbidSamplingOwner& owner, const OwnerBoundary& boundary, uint32_t first_index,
                   const TurbidCandidateBatch& batch, uint32_t sample_budget, uint64_t& accepted,
                   TurbidSamplingDebugResult& pool);

// Closes an owner's run: the budget must be full.
void finish_owner(uint64_t accepted, uint32_t sample_budget, uint64_t tested, TurbidSamplingDebugResult& pool);

// Validates the whole pool and stamps the sampler's identity.
void finish_pool(TurbidSamplingDebugResult& pool, const TurbidSamplingDebugResult::PrivateExecutionIdentity& identity);

uint64_t batch_size(uint32_t sample_budget);

}  // namespace turbid_sampling_debug_detail

namespace turbid_sampling_debug_detail {

// The loop of execute_turbid_sampling_debug on the caller's team, if any.
template <typename Sampler>
TurbidSamplingDebugResult execute_on_this_team(const TurbidSamplingDebugRequest& request,
                                               const TurbidSamplingDebugResult::PrivateExecutionIdentity& identity,
                                               Sampler& sampler, TurbidBoundarySearch search) {
    namespace detail = turbid_sampling_debug_detail;
    const PreparedTurbidSamplingRequest prepared = detail::prepare_request(request);
    TurbidSamplingDebugResult pool = detail::start_pool(prepared);
    const uint32_t budget = prepared.config.sample_budget;
    const uint64_t limit = prepared.candidate_limit;
    const uint64_t batch = detail::batch_size(budget);
    for (const PreparedTurbidSamplingOwner& owner : prepared.owners) {
        pool.owners.push_back({owner.component.instance_id, owner.component.component_id, owner.component.medium_id});
        const OwnerBoundary boundary(owner, search);
        uint64_t accepted = 0, next = 0, tested = 0;
        while (next < limit) {
            poll_run_interrupt();
            const uint64_t n = batch < limit - next ? batch : limit - next;
            TurbidCandidateBatch candidates(n);
            if constexpr (std::is_invocable_v<Sampler&, const PreparedTurbidSamplingOwner&, const OwnerBoundary&,
                                              uint32_t, TurbidCandidateBatch&, uint64_t>)
                sampler(owner, boundary, static_cast<uint32_t>(next), candidates, budget - accepted);
            else if constexpr (std::is_invocable_v<Sampler&, const PreparedTurbidSamplingOwner&, const OwnerBoundary&,
                                                   uint32_t, TurbidCandidateBatch&>)
                sampler(owner, boundary, static_cast<uint32_t>(next), candidates);
            else
                sampler(owner, static_cast<uint32_t>(next), candidates);
            detail::consume_batch(owner, boundary, static_cast<uint32_t>(next), candidates, budget, accepted, pool);
            tested = next + n;
            if (accepted == budget) break;
            next = tested;
        }
        detail::finish_owner(accepted, budget, tested, pool);
    }
    detail::finish_pool(pool, identity);
    return pool;
}

}  // namespace turbid_sampling_debug_detail

// Draws the pool of `request` with `sampler(owner, first_index, batch)`, or
// `sampler(owner, boundary, first_index, batch)` for a sampler that shares the
// verification's inside test, or `sampler(owner, boundary, first_index, batch,
// needed)` for one that may leave the entries after the candidate accepting the
// `needed`-th sample unwritten (the verification reads no further). Candidate counts run in 64 bits: a limit of up
// to 1024 x the budget does not fit a signed 32-bit count. A pending interrupt
// is polled for before every batch. A request of kTeamBoundaryTriangles or more
// runs on one OpenMP team (the caller's, else one of its own), which its
// preparation, inside-test indexes and verification share; the sampler runs on
// the calling thread, the team's first.
template <typename Sampler>
TurbidSamplingDebugResult execute_turbid_sampling_debug(
    const TurbidSamplingDebugRequest& request, const TurbidSamplingDebugResult::PrivateExecutionIdentity& identity,
    Sampler&& sampler, TurbidBoundarySearch search = TurbidBoundarySearch::indexed) {
    const auto run = [&] { return turbid_sampling_debug_detail::execute_on_this_team(request, identity, sampler, search); };
    return request.triangles.size >= turbid::kTeamBoundaryTriangles ? turbid::in_one_team(run) : run();
}

// The CPU front: the loop above with the OpenMP candidate generator.
TurbidSamplingDebugResult debug_turbid_samples_embree(const TurbidSamplingDebugRequest& request);
// The same with the inside test chosen (the linear scan is the tests' reference).
TurbidSamplingDebugResult debug_turbid_samples_embree_with(const TurbidSamplingDebugRequest& request,
                                                           TurbidBoundarySearch search);

// The CPU candidate generator: fills every entry of `batch` with candidate
// first_index + i, split over an OpenMP team, with `boundary`'s inside test.
void turbid_candidate_sampler(const PreparedTurbidSamplingOwner& owner, const OwnerBoundary& boundary,
                              uint32_t first_index, TurbidCandidateBatch& batch);
// The same up to the candidate that accepts the `needed`-th sample of the
// batch at least: later entries may be left as they were.
void turbid_candidate_sampler(const PreparedTurbidSamplingOwner& owner, const OwnerBoundary& boundary,
                              uint32_t first_index, TurbidCandidateBatch& batch, uint64_t needed);
// The same as the first with an index built for this call.
void turbid_candidate_sampler(const PreparedTurbidSamplingOwner& owner, uint32_t first_index,
                              TurbidCandidateBatch& batch);

}  // namespace qaro::backend
