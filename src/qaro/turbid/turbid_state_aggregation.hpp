#pragma once
// Per-component statistics of a Turbid state: every owner of the domain's pool
// is one group, samples weighted by their share of the group's leaf area and the
// two leaf classes mixed by the sunlit fraction.
#include <cstdint>
#include <vector>

#include "turbid/turbid_device_state_records.hpp"
#include "turbid/turbid_domain_storage.hpp"
#include "turbid/turbid_state_storage.hpp"
#include "turbid/turbid_state_values.hpp"

namespace qaro::backend {

struct TurbidStateFieldStatistics {
    TurbidStateField field = TurbidStateField::absorbed_sw_top;
    double mean = 0.0;
    double sunlit_mean = 0.0;
    double shaded_mean = 0.0;
    double second_moment = 0.0;
    double variance = 0.0;  // never negative
};

struct TurbidStateAggregate {
    uint64_t instance_id = 0;
    uint64_t component_id = 0;
    double leaf_area = 0.0;
    uint64_t support = 0;
    uint64_t converged = 0;  // samples converged in both leaf classes
    double p_sun = 0.0;
    std::vector<TurbidStateFieldStatistics> fields;
};

// One record per pool owner, in owner order. Reads only; std::invalid_argument
// at the first failed check.
std::vector<TurbidStateAggregate> aggregate_turbid_state_host(const TurbidStateStorage& states,
                                                              const turbid::TurbidStateToken& token,
                                                              const TurbidDomainStorage& domains,
                                                              const std::vector<TurbidStateField>& fields);

// second_moment - mean^2 when positive (not NaN), else 0.
double turbid_nonnegative_variance(double mean, double second_moment);

// The statistics of one field from its owner moments.
TurbidStateFieldStatistics turbid_field_statistics(TurbidStateField field, const DeviceMoments& m);

struct TurbidWeightedReductionResult {
    double mean = 0.0;
    double sunlit_mean = 0.0;
    double shaded_mean = 0.0;
    double second_moment = 0.0;
    double variance = 0.0;
};

// Raw values of one quantity at requested samples, in request order.
struct TurbidStateSampleDiagnostic {
    TurbidStateField field = TurbidStateField::absorbed_sw_top;
    std::vector<float> sunlit;
    std::vector<float> shaded;
};

// Raw values of a state at requested samples: p_sun, then one entry per
// requested quantity, both in request order.
struct TurbidStateSampleDiagnostics {
    std::vector<float> p_sun;
    std::vector<TurbidStateSampleDiagnostic> fields;
};

// The input checks of every weighted-reduction test (non-empty equal lengths,
// finite values, finite positive weights); returns the weight sum in f64.
double checked_turbid_weighted_reduction_area(const std::vector<float>& values, const std::vector<float>& weights);

// Host reference of one group reduced by leaf-area weights.
TurbidWeightedReductionResult turbid_weighted_reduction_host(const std::vector<float>& values,
                                                             const std::vector<float>& weights);

}  // namespace qaro::backend
