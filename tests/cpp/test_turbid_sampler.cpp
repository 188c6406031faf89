// The Turbid leaf-area sampler: candidate maths, the host verification of
// candidate batches and determinism across OpenMP team sizes.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/turbid_candidates.hpp"
#include "turbid/turbid_sampling.hpp"
#include "turbid_fixtures.hpp"

namespace {

using namespace qaro::backend;
using namespace qaro::turbid;

OwnedTurbidDomain sampling_domain(size_t owners, uint32_t budget, uint64_t seed = 3) {
    OwnedTurbidDomain d = turbid_fixtures::tetra_domain(owners);
    d.view.config.sample_budget = budget;
    d.view.config.seed = seed;
    d.rebind_view();
    return d;
}

TurbidSamplingDebugResult::PrivateExecutionIdentity test_identity() { return {2, "test", true}; }

TEST(TurbidCandidates, UnitValuesStayInsideTheOpenInterval) {
    EXPECT_EQ(turbid_unit_value(0), 0x1p-33f);
    EXPECT_EQ(turbid_unit_value(0xFFFFFFFFu), 0.99999994f);
    // Index 0 has raw value 0 in every dimension; scrambled it is still a valid unit value.
    for (uint32_t d : {0u, 1u, 2u, 3u, 5u}) {
        EXPECT_EQ(turbid_sobol_raw(d, 0), 0u);
        const float u = turbid_unit_value(turbid_scrambled_sobol(d, 0, 12345u));
        EXPECT_GT(u, 0.0f);
        EXPECT_LT(u, 1.0f);
    }
}

TEST(TurbidCandidates, FirstDimensionIsTheBitReversedGrayCode) {
    EXPECT_EQ(turbid_sobol_raw(0, 1), 0x80000000u);
    EXPECT_EQ(turbid_sobol_raw(0, 2), 0x40000000u);
    EXPECT_EQ(turbid_sobol_raw(1, 3), 0x80000000u ^ 0xC0000000u);
}

TEST(TurbidCandidates, UniformZenithNeverExactlyHorizontal) {
    float s = 0.0f, c = 0.0f;
    turbid_leaf_zenith(5, 0xFFFFFFFFu, &s, &c);
    EXPECT_FLOAT_EQ(c, 7.549790126404332e-08f);
    EXPECT_EQ(s, 1.0f);
}

TEST(TurbidCandidates, FixedPointInversionEnds) {
    EXPECT_EQ(turbid_invert_fixed_cdf(1, 0), 0u);
    EXPECT_GT(turbid_invert_fixed_cdf(1, 0xFFFFFFFFu), 0xFFF00000u);
    // The cumulative functions are monotone and reach one at pi/2.
    for (uint32_t code = 1; code <= 4; ++code) {
        int64_t previous = 0;
        for (uint64_t t = 0; t <= 0xFFFFFFFFull; t += 0x01000000ull) {
            const int64_t f = turbid_fixed_cdf(code, static_cast<uint32_t>(t));
            EXPECT_GE(f + 64, previous) << code << " " << t;
            previous = f;
        }
        EXPECT_NEAR(static_cast<double>(turbid_fixed_cdf(code, 0xFFFFFFFFu)), 4294967296.0, 64.0);
    }
}

TEST(TurbidCandidates, CordicSine) {
    for (double angle : {0.1, 0.5, 1.0, 1.5}) {
        const int32_t z = static_cast<int32_t>(angle * 1073741824.0);
        EXPECT_NEAR(turbid_cordic_sin(z) / 1073741824.0, std::sin(angle), 1e-6);
    }
}

TEST(TurbidCandidates, BoundaryFaceCountsAsInside) {
    OwnedTurbidDomain d = sampling_domain(1, 4);
    const PreparedTurbidSamplingRequest p = turbid_sampling_debug_detail::prepare_request(d.view);
    const float on_face[3] = {0.25f, 0.25f, 0.0f};
    const float inside[3] = {0.1f, 0.1f, 0.1f};
    const float outside[3] = {0.6f, 0.6f, 0.6f};
    EXPECT_TRUE(closed_boundary_contains(p.owners[0], on_face));
    EXPECT_TRUE(closed_boundary_contains(p.owners[0], inside));
    EXPECT_FALSE(closed_boundary_contains(p.owners[0], outside));
}

TEST(TurbidSamplingPrepare, VolumeWeightAndCandidateLimit) {
    OwnedTurbidDomain d = sampling_domain(2, 4);
    const PreparedTurbidSamplingRequest p = turbid_sampling_debug_detail::prepare_request(d.view);
    ASSERT_EQ(p.owners.size(), 2u);
    EXPECT_NEAR(p.owners[0].volume, 1.0 / 6.0, 1e-12);
    EXPECT_FLOAT_EQ(p.owners[0].sample_weight, static_cast<float>(2.0 / 6.0 / 4.0));
    EXPECT_EQ(p.candidate_limit, 4096u);
    EXPECT_NE(p.owners[0].stable_owner_tag, p.owners[1].stable_owner_tag);
    // The largest budget's limit does not fit a signed 32-bit count.
    OwnedTurbidDomain big = sampling_domain(1, kTurbidMaxSampleBudget);
    const PreparedTurbidSamplingRequest q = turbid_sampling_debug_detail::prepare_request(big.view);
    EXPECT_EQ(q.candidate_limit, 4294966272u);
    EXPECT_GT(q.candidate_limit, static_cast<uint32_t>(std::numeric_limits<int32_t>::max()));
    EXPECT_EQ(turbid_sampling_debug_detail::batch_size(kTurbidMaxSampleBudget), 16777212u);
}

TEST(TurbidSamplingPrepare, ReseedingChangesStreamsNotTags) {
    OwnedTurbidDomain a = sampling_domain(1, 4, 1), b = sampling_domain(1, 4, 2);
    const auto pa = turbid_sampling_debug_detail::prepare_request(a.view);
    const auto pb = turbid_sampling_debug_detail::prepare_request(b.view);
    EXPECT_NE(pa.owners[0].stream_key, pb.owners[0].stream_key);
    EXPECT_EQ(pa.owners[0].stable_owner_tag, pb.owners[0].stable_owner_tag);
}

TEST(TurbidSampler, SameSamplesForAnyThreadCount) {
    OwnedTurbidDomain d = sampling_domain(3, 200);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const TurbidSamplingDebugResult one = debug_turbid_samples_embree(d.view);
    for (int threads : {2, 3, 7, 16}) {
        omp_set_num_threads(threads);
        const TurbidSamplingDebugResult many = debug_turbid_samples_embree(d.view);
        ASSERT_EQ(many.samples.size(), one.samples.size());
        EXPECT_EQ(std::memcmp(many.samples.data(), one.samples.data(), one.samples.size() * sizeof(one.samples[0])), 0)
            << threads;
        EXPECT_EQ(many.candidates_tested, one.candidates_tested);
    }
    omp_set_num_threads(saved);
}

TEST(TurbidSampler, FullBoxNeedsOneBatch) {
    // A cube that is its own box accepts every candidate: one batch of 4 x budget.
    OwnedTurbidDomain d;
    const float v[] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
    const uint32_t t[] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                          1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
    d = turbid_fixtures::tetra_domain(1);
    d.vertices.assign(std::begin(v), std::end(v));
    d.triangles.assign(std::begin(t), std::end(t));
    d.component_vertex_offsets = {0, 8};
    d.component_triangle_offsets = {0, 12};
    d.view.config.sample_budget = 4;
    d.rebind_view();
    int batches = 0;
    const auto result = execute_turbid_sampling_debug(
        d.view, test_identity(), [&](const PreparedTurbidSamplingOwner& o, uint32_t first, auto& batch) {
            ++batches;
            EXPECT_EQ(batch.size(), 16u);
            turbid_candidate_sampler(o, first, batch);
        });
    EXPECT_EQ(batches, 1);
    EXPECT_EQ(result.candidates_tested[0], 16u);
    EXPECT_EQ(result.samples.size(), 4u);
}

// A sampler that proposes the CPU candidates with one entry altered.
template <typename Change>
std::string failure_of(Change change) {
    OwnedTurbidDomain d = sampling_domain(1, 16);
    try {
        execute_turbid_sampling_debug(d.view, test_identity(),
                                      [&](const PreparedTurbidSamplingOwner& o, uint32_t first, auto& batch) {
                                          turbid_candidate_sampler(o, first, batch);
                                          change(batch);
                                      });
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(TurbidSamplingVerification, RefusesInconsistentCandidates) {
    const std::string suffix = " No fallback was performed.";
    EXPECT_EQ(failure_of([](auto& b) { b[3].index += 1; }),
              "Turbid downloaded candidate index is not sequential/in range." + suffix);
    EXPECT_EQ(failure_of([](auto& b) { b[0].status = 3; }),
              "Turbid downloaded candidate status is outside the native ABI." + suffix);
    EXPECT_EQ(failure_of([](auto& b) {
                  b[0].status = 0;
                  b[0].normal[0] = std::nanf("");
              }),
              "Turbid downloaded candidate contains non-finite data." + suffix);
    EXPECT_EQ(failure_of([](auto& b) { b[0].status = 2; }),
              "Turbid de Wit LAD transform exhausted its checked attempts." + suffix);
    EXPECT_EQ(failure_of([](auto& b) {
                  b[0].status = 1;
                  b[0].position[0] = b[0].position[1] = b[0].position[2] = 0.9f;
              }),
              "Turbid downloaded accepted candidate is outside the closed boundary." + suffix);
    const auto with_length = [](double squared) {
        return [squared](auto& b) {
            b[0].status = 1;
            b[0].position[0] = b[0].position[1] = b[0].position[2] = 0.1f;
            b[0].normal[0] = b[0].normal[1] = 0.0f;
            b[0].normal[2] = static_cast<float>(std::sqrt(squared));
        };
    };
    EXPECT_EQ(failure_of(with_length(1.0 + 0.5e-4)), "");
    EXPECT_EQ(failure_of(with_length(1.0 + 2e-4)),
              "Turbid downloaded accepted candidate normal is not unit length." + suffix);
}

}  // namespace
