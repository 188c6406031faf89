/*
 * Reduces a resident state to statistics per pool owner on the host. The main entry resolves the
 * state, derives a grouping plan from the pool, and checks that plan first on its own, then
 * against the pool, before any statistic is computed. The plan serves only these checks: the
 * moments are taken from the pool's owner ranges and raw leaf areas through the item functions
 * shared with the kernels. A separate pair of functions checks and reduces a single group given as
 * plain value and weight arrays, and shares only the variance rule with the main path.
 */
#include "turbid/turbid_state_aggregation.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "core/checks.hpp"
#include "turbid/turbid_domain_checks.hpp"
#include "turbid/turbid_state_checks.hpp"
#include "turbid/turbid_state_items.hpp"
#include "turbid/turbid_state_validation.hpp"

namespace qaro::backend {

namespace {

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// All bits set marks an absent instance or component id.
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
// About 9.5e-7, which leaves room for the rounding of each weight to f32 when a group's weights
// are added up.
constexpr double kNormalizationTolerance = 0x1p-20;

// The plan as an outside producer would hand it over: groups, their sample
// ranges, the sample indices and the normalised f32 weights.
struct AggregationPlan {
    // Instance id first, component id second; the pair identifies a group.
    std::vector<std::pair<uint64_t, uint64_t>> groups;
    std::vector<uint64_t> group_offsets;
    std::vector<uint32_t> sample_indices;
    // Indexed by sample index, not by position within sample_indices.
    std::vector<float> weights;
};

// Adds the f32 areas in f64 and in sample order, the same way turbid_owner_moments forms its own
// leaf area. Reads owner_offsets[owner + 1], so the offsets need one entry more than there are
// owners.
double owner_leaf_area(const TurbidSamplingDebugResult& pool, size_t owner) {
    double area = 0.0;
    for (uint64_t i = pool.owner_offsets[owner]; i < pool.owner_offsets[owner + 1]; ++i) area += pool.samples[i].weight;
    return area;
}

AggregationPlan build_plan(const OwnedTurbidState& state, const TurbidSamplingDebugResult& pool) {
    AggregationPlan plan;
    const size_t n = state.sample_ids.size();
    for (const turbid::TurbidSampleOwner& owner : pool.owners) plan.groups.emplace_back(owner.instance_id, owner.component_id);
    plan.group_offsets = pool.owner_offsets;
    plan.sample_indices.resize(n);
    for (size_t i = 0; i < n; ++i) plan.sample_indices[i] = static_cast<uint32_t>(i);
    plan.weights.assign(n, 0.0f);
    for (size_t g = 0; g < pool.owners.size(); ++g) {
        // An owner without samples has no area to divide by. It stays in the plan as an empty
        // group, which check_group_members rejects.
        if (pool.owner_offsets[g] == pool.owner_offsets[g + 1]) continue;
        const double area = owner_leaf_area(pool, g);
        for (uint64_t i = pool.owner_offsets[g]; i < pool.owner_offsets[g + 1]; ++i)
            plan.weights[i] = static_cast<float>(pool.samples[i].weight / area);
    }
    return plan;
}

// Both ids have to match for a duplicate, so one instance may appear with several components. Each
// group is compared with all earlier ones, so the cost grows with the square of the group count.
void check_group_identities(const AggregationPlan& plan) {
    for (size_t g = 0; g < plan.groups.size(); ++g) {
        if (plan.groups[g].first == kNone || plan.groups[g].second == kNone)
            fail("Turbid aggregation group stable identifiers are missing");
        for (size_t h = 0; h < g; ++h)
            if (plan.groups[h] == plan.groups[g]) fail("duplicate Turbid instance-component aggregation group");
    }
}

// Relies on check_plan having validated the offsets and the array lengths, since it indexes with
// them directly. The set spans all groups, so a sample shared by two groups is caught as well as
// one repeated within a group.
void check_group_members(const AggregationPlan& plan, size_t n) {
    std::unordered_set<uint32_t> seen;
    seen.reserve(plan.sample_indices.size());
    for (size_t g = 0; g < plan.groups.size(); ++g) {
        const uint64_t begin = plan.group_offsets[g], end = plan.group_offsets[g + 1];
        if (begin == end) fail("Turbid aggregation groups cannot be empty");
        double sum = 0.0;
        for (uint64_t m = begin; m < end; ++m) {
            const uint32_t index = plan.sample_indices[m];
            if (index >= n) fail("Turbid aggregation sample index is out of range");
            if (!seen.insert(index).second) fail("Turbid aggregation sample index is duplicated");
            const float w = plan.weights[index];
            // Written as a negated comparison so that NaN fails too, along with both infinities.
            if (!(std::fabs(w) <= std::numeric_limits<float>::max()))
                fail("normalized leaf-area weights contains a non-finite value");
            if (w < 0.0f) fail("Turbid aggregation weight cannot be negative");
            sum += w;
        }
        // Above 1 the tolerance scales with the sum, below 1 it is absolute. A sum of 1.0000005
        // passes, while 0.999998 is off by 2e-6 and fails.
        const bool off = sum > 1.0 ? sum - 1.0 > sum * kNormalizationTolerance
                                   : std::fabs(sum - 1.0) > kNormalizationTolerance;
        if (off) fail("Turbid aggregation leaf-area weights must be normalized");
    }
}

// Counts, buffers and offsets are checked before the contents, because the two group checks at the
// end index the arrays without bounds tests of their own.
void check_plan(const AggregationPlan& plan, const OwnedTurbidState& state) {
    turbid::validate_turbid_state_token(state.token);
    if (state.token.sampling_revision == 0) fail("sampling revision must be non-zero");
    const size_t n = state.sample_ids.size();
    const size_t groups = plan.groups.size();
    if (n == 0 || groups == 0) fail("Turbid aggregation requires source samples and groups");
    require_native_index(n, "aggregation source sample");
    require_native_index(groups, "aggregation group");
    if (plan.sample_indices.size() != n) fail("Turbid aggregation must assign every source sample exactly once");
    check_buffer(plan.groups.data(), groups, groups, "aggregation groups");
    check_buffer(plan.sample_indices.data(), plan.sample_indices.size(), n, "aggregation sample indices");
    check_buffer(plan.weights.data(), plan.weights.size(), n, "normalized leaf-area weights");
    // groups + 1 below would wrap to 0 at this value.
    if (groups == std::numeric_limits<size_t>::max()) fail("aggregation group offsets size overflows size_t");
    validate_csr_offsets(plan.group_offsets.data(), plan.group_offsets.size(), groups + 1, plan.sample_indices.size(),
                         "aggregation group sample");
    check_group_identities(plan);
    check_group_members(plan, n);
}

// The larger of the gaps from f to its f32 neighbours towards +inf and towards 0.
double f32_spacing(float f) {
    // The two gaps differ at powers of two: for f = 1 the upper one is 2^-23 and the lower one
    // 2^-24, so 2^-23 is returned.
    const double up = static_cast<double>(std::nextafter(f, std::numeric_limits<float>::infinity())) - f;
    const double down = std::fabs(static_cast<double>(f) - std::nextafter(f, 0.0f));
    return up > down ? up : down;
}

// Recomputes every weight from the pool's leaf areas and compares it with the planned one. Plan
// indices are used on pool.samples directly, so the caller must have matched the sample counts
// first.
void check_plan_against_pool(const AggregationPlan& plan, const TurbidSamplingDebugResult& pool) {
    for (size_t g = 0; g < plan.groups.size(); ++g) {
        const uint64_t begin = plan.group_offsets[g], end = plan.group_offsets[g + 1];
        double area = 0.0;
        for (uint64_t m = begin; m < end; ++m) {
            const turbid::TurbidLeafAreaSample& s = pool.samples[plan.sample_indices[m]];
            if (s.instance_id != plan.groups[g].first || s.component_id != plan.groups[g].second)
                fail("Turbid aggregation group does not match authoritative sample owner");
            area += s.weight;
        }
        double sum_exact = 0.0, sum_plan = 0.0, sum_difference = 0.0, sum_bound = 0.0;
        for (uint64_t m = begin; m < end; ++m) {
            const uint32_t index = plan.sample_indices[m];
            const double x = pool.samples[index].weight / area;
            const float f = static_cast<float>(x);
            // Stops areas that are zero, negative or NaN, and shares so small that they round to 0
            // in f32.
            if (!(f > 0.0f)) fail("authoritative Turbid leaf-area weight is not representable");
            // The allowance is the rounding error of the f32 conversion plus two f32 steps. For x
            // = 0.25 the conversion is exact and a step is 2^-25, so a planned weight may differ
            // by up to 2^-24.
            const double bound = std::fabs(static_cast<double>(f) - x) + 2.0 * f32_spacing(f);
            const double planned = plan.weights[index];
            const double difference = std::fabs(planned - x);
            if (difference > bound) fail("Turbid aggregation leaf-area weights do not match authoritative samples");
            sum_exact += x;
            sum_plan += planned;
            sum_difference += difference;
            sum_bound += bound;
        }
        // The group totals are held to the sum of the per-sample allowances, so the permitted gap
        // grows with the number of samples.
        if (sum_difference > sum_bound || std::fabs(sum_plan - sum_exact) > sum_bound)
            fail("Turbid aggregation leaf-area weights exceed group error bounds");
    }
}

// Expects an owner that passed the plan checks, so its range is not empty and its area can be
// divided by.
TurbidStateAggregate aggregate_group(const OwnedTurbidState& state, const TurbidSamplingDebugResult& pool, size_t g,
                                     const std::vector<TurbidStateField>& fields) {
    TurbidStateAggregate out;
    const uint64_t begin = pool.owner_offsets[g], end = pool.owner_offsets[g + 1];
    out.instance_id = pool.owners[g].instance_id;
    out.component_id = pool.owners[g].component_id;
    out.support = end - begin;
    out.leaf_area = owner_leaf_area(pool, g);
    for (uint64_t i = begin; i < end; ++i)
        if (state.sunlit.converged[i] != 0 && state.shaded.converged[i] != 0) ++out.converged;
    // Reads the areas in place from the sample records by stride, without copying them to an
    // array.
    const TurbidStridedFloats weights = turbid_sample_weights(pool.samples.data());
    out.fields.reserve(fields.size());
    for (const TurbidStateField field : fields) {
        const DeviceMoments m = turbid_owner_moments(weights, state.p_sun.data(), state.sunlit[field].data(),
                                                     state.shaded[field].data(), begin, end);
        // The sunlit fraction does not depend on the field, so each pass stores the same value;
        // with no fields it would stay 0.
        out.p_sun = m.p_sun;
        out.fields.push_back(turbid_field_statistics(field, m));
    }
    return out;
}

}  // namespace

// Rounding can push the difference slightly below zero when the values barely vary, and a variance
// below zero would break a later square root. Mean 3 with second moment 10 gives 1.
double turbid_nonnegative_variance(double mean, double second_moment) {
    const double variance = second_moment - mean * mean;
    return variance > 0.0 ? variance : 0.0;
}

TurbidStateFieldStatistics turbid_field_statistics(TurbidStateField field, const DeviceMoments& m) {
    TurbidStateFieldStatistics s;
    s.field = field;
    s.mean = m.mean;
    s.sunlit_mean = m.sunlit_mean;
    s.shaded_mean = m.shaded_mean;
    s.second_moment = m.second_moment;
    s.variance = turbid_nonnegative_variance(m.mean, m.second_moment);
    return s;
}

std::vector<TurbidStateAggregate> aggregate_turbid_state_host(const TurbidStateStorage& states,
                                                              const turbid::TurbidStateToken& token,
                                                              const TurbidDomainStorage& domains,
                                                              const std::vector<TurbidStateField>& fields) {
    if (fields.empty()) fail("Turbid aggregation fields cannot be empty");
    const OwnedTurbidState& state = states.resolve(token, domains);
    const TurbidDomainStorage::Resident& resident = domains.resident(state.domain_id);
    const TurbidSamplingDebugResult& pool = resident.sample_pool;
    const AggregationPlan plan = build_plan(state, pool);
    check_plan(plan, state);
    validate_turbid_state_against_domain(state, resident);
    require_equal(state.token.sampling_revision, pool.sampling_revision, "sampling revision");
    if (pool.samples.size() != state.sample_ids.size())
        fail("Turbid aggregation source count is incompatible with sample pool");
    // Has to follow the count comparison above, since it looks up pool samples by indices that
    // were only bounded by the state's sample count.
    check_plan_against_pool(plan, pool);

    std::vector<TurbidStateAggregate> out;
    out.reserve(pool.owners.size());
    for (size_t g = 0; g < pool.owners.size(); ++g) out.push_back(aggregate_group(state, pool, g, fields));
    return out;
}

double checked_turbid_weighted_reduction_area(const std::vector<float>& values, const std::vector<float>& weights) {
    if (values.empty() || values.size() != weights.size())
        fail("weighted Turbid reduction requires equally-sized values/weights");
    double area = 0.0;
    for (size_t i = 0; i < values.size(); ++i) {
        // The negated comparisons make NaN fail as well. A weight of zero is refused here, whereas
        // check_group_members lets it through.
        if (!(std::fabs(values[i]) <= std::numeric_limits<float>::max()) || !std::isfinite(weights[i]) ||
            !(weights[i] > 0.0f))
            fail("weighted Turbid reduction input must be finite and positive");
        area += weights[i];
    }
    if (!(area > 0.0)) fail("weighted Turbid reduction area is zero");
    return area;
}

// Normalises each weight by the f64 total as it goes. Values 1 and 3 with equal weights give mean
// 2, second moment 5 and variance 1.
TurbidWeightedReductionResult turbid_weighted_reduction_host(const std::vector<float>& values,
                                                             const std::vector<float>& weights) {
    const double area = checked_turbid_weighted_reduction_area(values, weights);
    TurbidWeightedReductionResult out;
    for (size_t i = 0; i < values.size(); ++i) {
        const double w = static_cast<double>(weights[i]) / area;
        const double v = values[i];
        const double t = w * v;
        out.mean += t;
        out.second_moment += v * t;
    }
    // There is no split into leaf classes here, so both class means equal the overall mean.
    out.sunlit_mean = out.mean;
    out.shaded_mean = out.mean;
    out.variance = turbid_nonnegative_variance(out.mean, out.second_moment);
    return out;
}

}  // namespace qaro::backend
