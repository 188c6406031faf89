// The Turbid leaf-area sampler: candidate maths, the host verification of
// candidate batches and determinism across OpenMP team sizes.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/turbid_candidates.hpp"
#include "turbid/turbid_sampling.hpp"
#include "turbid_fixtures.hpp"
#include "turbid_meshes.hpp"

namespace {

using namespace qaro::backend;
using namespace qaro::turbid;

// Exercises the leaf-area sampler from its single numeric steps up to whole sample pools and
// compares the results with exact values, tolerances, messages or digests. Whole runs go one of
// two ways: debug_turbid_samples_embree brings its own sampler, while
// execute_turbid_sampling_debug takes a callable that fills each candidate batch, which lets a
// test count, stop or alter candidates before the host verifies them. Domains own their arrays
// beside a view, so the view is rebound after arrays are replaced and before a run. Tests that
// change the OpenMP thread count put it back, since later tests would inherit it.
OwnedTurbidDomain sampling_domain(size_t owners, uint32_t budget, uint64_t seed = 3) {
    OwnedTurbidDomain d = turbid_fixtures::tetra_domain(owners);
    d.view.config.sample_budget = budget;
    d.view.config.seed = seed;
    d.rebind_view();
    return d;
}

TurbidSamplingDebugResult::PrivateExecutionIdentity test_identity() { return {2, "test", true}; }

TEST(TurbidCandidates, UnitValuesStayInsideTheOpenInterval) {
    // Raw value 0 gives half a step of 2^-32 and not 0. At the other end (2^32 - 0.5) / 2^32 would
    // round to 1.0f, so the result is held at 1 - 2^-24, the largest float below 1.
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
    // Each set bit of the index selects one direction number. In dimension 0, index 1 gives the
    // top bit and index 2 the next one; in dimension 1, index 3 has bits 0 and 1 set and combines
    // both numbers by XOR into 0x40000000.
    EXPECT_EQ(turbid_sobol_raw(0, 1), 0x80000000u);
    EXPECT_EQ(turbid_sobol_raw(0, 2), 0x40000000u);
    EXPECT_EQ(turbid_sobol_raw(1, 3), 0x80000000u ^ 0xC0000000u);
}

TEST(TurbidCandidates, UniformZenithNeverExactlyHorizontal) {
    float s = 0.0f, c = 0.0f;
    turbid_leaf_zenith(5, 0xFFFFFFFFu, &s, &c);
    // This is the cosine of the float just below pi/2, so even the largest raw value leaves it
    // positive. The sine differs from 1 by far less than a float step and rounds to exactly 1.
    EXPECT_FLOAT_EQ(c, 7.549790126404332e-08f);
    EXPECT_EQ(s, 1.0f);
}

TEST(TurbidCandidates, FixedPointInversionEnds) {
    EXPECT_EQ(turbid_invert_fixed_cdf(1, 0), 0u);
    EXPECT_GT(turbid_invert_fixed_cdf(1, 0xFFFFFFFFu), 0xFFF00000u);
    // The cumulative functions are monotone and reach one at pi/2.
    for (uint32_t code = 1; code <= 4; ++code) {
        int64_t previous = 0;
        // t is 64 bits wide so that the loop can end: a 32-bit counter would step from 0xFF000000
        // to 0 and stay within the limit for ever.
        for (uint64_t t = 0; t <= 0xFFFFFFFFull; t += 0x01000000ull) {
            const int64_t f = turbid_fixed_cdf(code, static_cast<uint32_t>(t));
            // The values are scaled so that 2^32 stands for one. Rounding may let a step fall by
            // up to 64 of these units without counting as a decrease.
            EXPECT_GE(f + 64, previous) << code << " " << t;
            previous = f;
        }
        EXPECT_NEAR(static_cast<double>(turbid_fixed_cdf(code, 0xFFFFFFFFu)), 4294967296.0, 64.0);
    }
}

TEST(TurbidCandidates, CordicSine) {
    for (double angle : {0.1, 0.5, 1.0, 1.5}) {
        // Angles and sines are fixed point with 30 fraction bits, so 1.0 is 2^30. The largest
        // angle here, 1.5, becomes about 1.61e9 and still fits a signed 32-bit integer.
        const int32_t z = static_cast<int32_t>(angle * 1073741824.0);
        EXPECT_NEAR(turbid_cordic_sin(z) / 1073741824.0, std::sin(angle), 1e-6);
    }
}

TEST(TurbidCandidates, BoundaryFaceCountsAsInside) {
    OwnedTurbidDomain d = sampling_domain(1, 4);
    const PreparedTurbidSamplingRequest p = turbid_sampling_debug_detail::prepare_request(d.view);
    const float on_face[3] = {0.25f, 0.25f, 0.0f};
    const float inside[3] = {0.1f, 0.1f, 0.1f};
    // Inside the tetrahedron's box but beyond its slanted face: the coordinates add up to 1.8,
    // while the face lies at a sum of 1. A test against the box alone would accept it.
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
    // The volume of 1/6 times 2 is shared by the 4 samples of the budget, so each one carries
    // 1/12.
    EXPECT_FLOAT_EQ(p.owners[0].sample_weight, static_cast<float>(2.0 / 6.0 / 4.0));
    EXPECT_EQ(p.candidate_limit, 4096u);
    EXPECT_NE(p.owners[0].stable_owner_tag, p.owners[1].stable_owner_tag);
    // The largest budget's limit does not fit a signed 32-bit count.
    OwnedTurbidDomain big = sampling_domain(1, kTurbidMaxSampleBudget);
    const PreparedTurbidSamplingRequest q = turbid_sampling_debug_detail::prepare_request(big.view);
    // The limit is 1024 candidates per budgeted sample: 4 gives 4096 above, and 4194303 gives 2^32
    // - 1024. One more sample in the budget would need 2^32, which no longer fits 32 bits, so
    // counts and indices must stay unsigned.
    EXPECT_EQ(q.candidate_limit, 4294966272u);
    EXPECT_GT(q.candidate_limit, static_cast<uint32_t>(std::numeric_limits<int32_t>::max()));
    EXPECT_EQ(turbid_sampling_debug_detail::batch_size(kTurbidMaxSampleBudget), 16777212u);
}

TEST(TurbidSamplingPrepare, ReseedingChangesStreamsNotTags) {
    OwnedTurbidDomain a = sampling_domain(1, 4, 1), b = sampling_domain(1, 4, 2);
    const auto pa = turbid_sampling_debug_detail::prepare_request(a.view);
    const auto pb = turbid_sampling_debug_detail::prepare_request(b.view);
    // The stream key selects the random sequence and follows the seed; the tag identifies the
    // owner and must survive reseeding.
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
        // The sizes have to agree before memcmp, which reads as many bytes from both pools.
        // Comparing bytes and not values also catches a difference in the last bit.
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
    // The fixture's offsets describe a tetrahedron, so they are replaced along with the mesh: 8
    // vertices and 12 triangles, all belonging to the single component.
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
    // The count covers the whole batch of 4 x 4 candidates, although the first 4 accepted ones
    // already meet the budget.
    EXPECT_EQ(result.candidates_tested[0], 16u);
    EXPECT_EQ(result.samples.size(), 4u);
}

TEST(TurbidSampler, GeneratorStoppedAtTheBudgetGivesTheFullBatchPool) {
    // A tetrahedron fills a sixth of its box: each owner's first batch of 4 x
    // budget candidates (32 chunks) gives two thirds of its budget and the
    // second one meets the budget about halfway.
    OwnedTurbidDomain d = sampling_domain(2, 2000);
    const auto full = [](const PreparedTurbidSamplingOwner& o, const OwnerBoundary& boundary, uint32_t first,
                         TurbidCandidateBatch& batch) { turbid_candidate_sampler(o, boundary, first, batch); };
    const int saved = omp_get_max_threads();
    for (int threads : {1, 8}) {
        omp_set_num_threads(threads);
        // Counts entries whose index is not the expected first + i, which is how a slot the
        // generator never filled shows up.
        uint64_t unwritten = 0;
        const auto stopping = [&](const PreparedTurbidSamplingOwner& o, const OwnerBoundary& boundary, uint32_t first,
                                  TurbidCandidateBatch& batch, uint64_t needed) {
            // needed tells the sampler how many accepted candidates are still wanted, so it may
            // leave the rest of the batch unfilled. The callable named full passes no such number
            // and fills every slot.
            turbid_candidate_sampler(o, boundary, first, batch, needed);
            for (size_t i = 0; i < batch.size(); ++i) unwritten += batch[i].index != first + i;
        };
        const TurbidSamplingDebugResult reference = execute_turbid_sampling_debug(d.view, test_identity(), full);
        const TurbidSamplingDebugResult stopped = execute_turbid_sampling_debug(d.view, test_identity(), stopping);
        // Proves that the generator did stop early. Without it the comparison below could pass
        // with two full runs and show nothing.
        EXPECT_GT(unwritten, 0u) << threads;
        for (const TurbidSamplingDebugResult& pool : {stopped, debug_turbid_samples_embree(d.view)}) {
            ASSERT_EQ(pool.samples.size(), reference.samples.size());
            EXPECT_EQ(std::memcmp(pool.samples.data(), reference.samples.data(),
                                  reference.samples.size() * sizeof(reference.samples[0])),
                      0)
                << threads;
            // Stopping early must not show in the reported count, which stays that of whole
            // batches.
            EXPECT_EQ(pool.candidates_tested, reference.candidates_tested);
            EXPECT_EQ(pool.owner_offsets, reference.owner_offsets);
        }
    }
    omp_set_num_threads(saved);
}

// A sampler that proposes the CPU candidates with one entry altered.
template <typename Change>
std::string failure_of(Change change) {
    OwnedTurbidDomain d = sampling_domain(1, 16);
    try {
        execute_turbid_sampling_debug(d.view, test_identity(),
                                      [&](const PreparedTurbidSamplingOwner& o, uint32_t first, auto& batch) {
                                          turbid_candidate_sampler(o, first, batch);
                                          // The change comes after the sampler has filled the
                                          // batch, so the altered field is the only thing that
                                          // differs from a valid proposal.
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
    // 1 marks an accepted candidate and 2 an exhausted transform, as the cases below show; 3 lies
    // beyond the known values.
    EXPECT_EQ(failure_of([](auto& b) { b[0].status = 3; }),
              "Turbid downloaded candidate status is outside the native ABI." + suffix);
    EXPECT_EQ(failure_of([](auto& b) {
                  // Status 0 keeps the candidate out of the accepted ones, so this shows that the
                  // finite check covers candidates that would not be used.
                  b[0].status = 0;
                  b[0].normal[0] = std::nanf("");
              }),
              "Turbid downloaded candidate contains non-finite data." + suffix);
    EXPECT_EQ(failure_of([](auto& b) { b[0].status = 2; }),
              "Turbid de Wit LAD transform exhausted its checked attempts." + suffix);
    EXPECT_EQ(failure_of([](auto& b) {
                  b[0].status = 1;
                  // The point lies in the box, but 3 x 0.9 = 2.7 is far beyond the slanted face at
                  // 1. The host repeats the containment test and does not rely on the status.
                  b[0].position[0] = b[0].position[1] = b[0].position[2] = 0.9f;
              }),
              "Turbid downloaded accepted candidate is outside the closed boundary." + suffix);
    const auto with_length = [](double squared) {
        // squared is captured by value, because the returned callable outlives the call that made
        // it. The position is set well inside so that only the normal's length can be refused.
        return [squared](auto& b) {
            b[0].status = 1;
            b[0].position[0] = b[0].position[1] = b[0].position[2] = 0.1f;
            b[0].normal[0] = b[0].normal[1] = 0.0f;
            b[0].normal[2] = static_cast<float>(std::sqrt(squared));
        };
    };
    // A squared length of 1.00005 passes and 1.0002 is refused, which puts the tolerance between
    // the two.
    EXPECT_EQ(failure_of(with_length(1.0 + 0.5e-4)), "");
    EXPECT_EQ(failure_of(with_length(1.0 + 2e-4)),
              "Turbid downloaded accepted candidate normal is not unit length." + suffix);
}

}  // namespace

namespace {

// FNV-1a over the samples, the owner offsets and the candidate counts.
uint64_t pool_digest(const TurbidSamplingDebugResult& r) {
    uint64_t h = 1469598103934665603ull;
    const auto add = [&h](const void* data, size_t bytes) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        // The products wrap modulo 2^64, as unsigned arithmetic defines. The raw bytes are hashed,
        // so the pinned digests also depend on the memory layout of a sample and on the order of
        // the three calls below.
        for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    add(r.samples.data(), r.samples.size() * sizeof(r.samples[0]));
    add(r.owner_offsets.data(), r.owner_offsets.size() * sizeof(uint64_t));
    add(r.candidates_tested.data(), r.candidates_tested.size() * sizeof(uint32_t));
    return h;
}

// One owner of two parts: a crown and a small one beside it (apart) or in a
// corner of its box (the boxes overlap, the parts do not meet).
OwnedTurbidDomain two_part_domain(bool overlapping_boxes) {
    turbid_meshes::Mesh m = turbid_meshes::icosphere(4, 2.0f);
    turbid_meshes::Mesh small = turbid_meshes::icosphere(2, overlapping_boxes ? 0.2f : 2.0f);
    // Apart, the small sphere has radius 2 around x = 6 and spans 4 to 8, clear of the crown's -2
    // to 2. Overlapping, it has radius 0.2 around (1.8, 1.8, 1.8), within the corner of the
    // crown's box. Its centre is about 3.12 from the origin, so its nearest point is at 2.92,
    // outside the crown's radius of 2.
    for (size_t i = 0; i < small.vertices.size(); ++i)
        small.vertices[i] += overlapping_boxes ? 1.8f : (i % 3 == 0 ? 6.0f : 0.0f);
    // Taken before the append, since these counts are where the second part begins.
    const uint64_t first_vertex = m.vertex_count(), first_triangle = m.triangle_count();
    m.append(small);
    OwnedTurbidDomain d = turbid_fixtures::mesh_domain(m, 300);
    // The component owns parts 0 and 1. Each offset array has one entry more than it has ranges,
    // the last being the total.
    d.component_part_offsets = {0, 2};
    d.part_vertex_offsets = {0, first_vertex, m.vertex_count()};
    d.part_triangle_offsets = {0, first_triangle, m.triangle_count()};
    d.rebind_view();
    return d;
}

// Two owners sharing the whole mesh (no per-owner offsets), the second moved.
OwnedTurbidDomain shared_mesh_domain() {
    OwnedTurbidDomain d = turbid_fixtures::mesh_domain(turbid_meshes::icosphere(3, 2.0f), 200);
    d.components.push_back(d.components[0]);
    // The reference is taken after push_back, because growing the vector would invalidate an
    // earlier one.
    TurbidPlacedComponent& moved = d.components[1];
    moved.instance_id = 7;
    moved.component_id = 9;
    moved.medium_id = 77;
    moved.geometry_id = 78;
    moved.object_to_world[3] = 5.0f;
    // The declared box is in world space, so it moves with the translation in object_to_world[3].
    // The second crown then spans 3 to 7 in x and stays clear of the first.
    moved.bounds_min[0] += 5.0f;
    moved.bounds_max[0] += 5.0f;
    d.component_vertex_offsets.clear();
    d.component_triangle_offsets.clear();
    // Two components need three offsets; all zero means that neither lists an overlap.
    d.overlap_offsets.assign(3, 0);
    d.rebind_view();
    return d;
}

}  // namespace

// The pools of crowns of 320 and 20,480 triangles, of two owners on one mesh
// and of owners of two parts, pinned bit for bit (samples, offsets, candidate
// counts) at 1 and 8 threads.
TEST(TurbidSampler, PinnedCrownPools) {
    struct Case {
        std::string name;
        OwnedTurbidDomain domain;
        uint64_t digest;
    };
    std::vector<Case> cases;
    // Each subdivision turns a triangle into four, so level 2 has 20 x 16 = 320 triangles and
    // level 5 has 20 x 1024 = 20480. A changed digest means that a sample, an offset or a count
    // differs, even if only in its last bit.
    for (const auto& [level, budget, digest] : {std::tuple{2, 300u, 0x300415e4ac968a99ull},
                                                std::tuple{2, 4096u, 0xe7259453eeaeb7e8ull},
                                                std::tuple{5, 300u, 0xda2bc2fa0d3d09ddull},
                                                std::tuple{5, 4096u, 0x35d0c22242c4240dull}})
        cases.push_back({"icosphere level " + std::to_string(level) + ", " + std::to_string(budget) + " samples",
                         turbid_fixtures::mesh_domain(turbid_meshes::icosphere(level, 2.0f), budget), digest});
    cases.push_back({"two owners on one mesh", shared_mesh_domain(), 0x32655ed6c9e67551ull});
    cases.push_back({"two parts apart", two_part_domain(false), 0x9f15ed288dc12511ull});
    cases.push_back({"two parts, boxes overlapping", two_part_domain(true), 0xe753c747655a4b21ull});
    const int saved = omp_get_max_threads();
    for (const Case& c : cases)
        for (int threads : {1, 8}) {
            omp_set_num_threads(threads);
            // Both thread counts are held to the same digest, so a result that depends on
            // scheduling fails here even if each run looks plausible.
            EXPECT_EQ(pool_digest(debug_turbid_samples_embree(c.domain.view)), c.digest)
                << c.name << ", threads " << threads;
        }
    omp_set_num_threads(saved);
}

// A team-sized crown's world triangles and volume are read beside its
// validation: a boundary the validation refuses keeps the validation's message
// (an index far out of range is never followed), and only a valid one with a
// wrong declared box gets the box's message, at 1 and 8 threads.
TEST(TurbidSamplingPrepare, ValidationMessagesComeBeforeTheDeclaredBox) {
    const turbid_meshes::Mesh crown = turbid_meshes::icosphere(5, 2.0f);
    const uint32_t v = crown.vertex_count(), t = crown.triangle_count();
    struct Case {
        const char* name;
        std::function<void(OwnedTurbidDomain&)> change;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"index far out of range", [&](OwnedTurbidDomain& d) { d.triangles[3 * (t / 2) + 1] = 0x7fffffffu; },
         "Turbid closed triangle boundary has invalid indices"},
        {"non-finite vertex", [&](OwnedTurbidDomain& d) { d.vertices[3 * (v / 2)] = std::nanf(""); },
         "Turbid closed triangle boundary contains non-finite vertices"},
        {"self-intersection and a box too small",
         [&](OwnedTurbidDomain& d) {
             // The vertex is mirrored through the centre and pushed to 1.3 times the radius, 2.6
             // on the far side, so its faces cut through the crown. It also leaves the declared
             // box, which makes both messages applicable and the order between them visible.
             for (int k = 0; k < 3; ++k) d.vertices[3 * (v / 3) + k] *= -1.3f;
         },
         "Turbid closed triangle boundary has an intersection or overlap beyond the shared adjacent simplex"},
        {"declared box too small", [](OwnedTurbidDomain& d) { d.components[0].bounds_max[0] -= 0.5f; },
         "Turbid component bounds do not match closed triangle boundary"},
    };
    const int saved = omp_get_max_threads();
    for (int threads : {1, 8}) {
        omp_set_num_threads(threads);
        for (const Case& c : cases) {
            OwnedTurbidDomain d = turbid_fixtures::mesh_domain(crown, 16);
            d.component_vertex_offsets.clear();  // the whole mesh as one boundary
            d.component_triangle_offsets.clear();
            // The change works on a fresh domain and before the rebind, so the run sees the
            // altered arrays and no trace of the previous case.
            c.change(d);
            d.rebind_view();
            EXPECT_EQ(turbid_fixtures::message_of([&] { debug_turbid_samples_embree(d.view); }), c.message)
                << c.name << ", threads " << threads;
        }
    }
    omp_set_num_threads(saved);
}
