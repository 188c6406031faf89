#pragma once
// The backend-neutral build core of Turbid domains: a request on a table copy is
// a new domain, a re-sample (other seed or content), a growth (larger budget) or
// an update without drawing; the sampler call is the only backend part.
#include <cstdint>
#include <functional>
#include <vector>

#include "turbid/turbid_domain_storage.hpp"

namespace qaro::backend {

// A backend's sampler front: draws the whole pool of a request.
using TurbidPoolSampler = std::function<TurbidSamplingDebugResult(const TurbidSamplingDebugRequest&)>;

// Applies `request` to `table` and returns the lifecycle of the addressed domain.
TurbidDomainLifecycle build_turbid_domain(TurbidDomainStorage& table, const TurbidSamplingDebugRequest& request,
                                          const TurbidPoolSampler& sampler);

// Grows a resident's pool to the configuration's budget with the same seed,
// keeping every accepted sample at the head of its owner's run.
TurbidDomainLifecycle extend_turbid_domain_samples(TurbidDomainStorage& table, uint64_t domain_id,
                                                   const TurbidSamplingConfig& config,
                                                   const TurbidPoolSampler& sampler);

// The build core with the CPU sampler.
TurbidDomainLifecycle build_turbid_domain_embree(TurbidDomainStorage& table, const TurbidSamplingDebugRequest& request);

// Every domain id of the table, ascending: the touched ids of a commit.
std::vector<uint64_t> sorted_turbid_domain_ids(const TurbidDomainStorage& table);

}  // namespace qaro::backend
