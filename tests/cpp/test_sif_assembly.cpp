// SIF source assembly: bin means, conservation of each instance's total source
// and the fallbacks of empty bins.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/physiology/element_processes.hpp"
#include "sif_assembly_fixture.hpp"

using namespace qaro::backend;
using qaro::test::AssemblyCase;

TEST(SifSourceAssembly, FieldsTimesCountsKeepEachInstancesTotalSource) {
    AssemblyCase c;
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    double totals[2][2] = {};
    for (int s = 0; s < 200; ++s) {
        const int i = s % 2;
        const float x = c.lo[3 * i] + u(gen) * (c.hi[3 * i] - c.lo[3 * i]);
        const float y = u(gen) * c.hi[3 * i + 1], z = u(gen) * 2.0f;
        const float s0 = 5.0f * u(gen), s1 = u(gen);
        c.add(i, x, y, z, u(gen) - 0.5f, u(gen) - 0.5f, u(gen) - 0.5f, s0, s1);
        totals[i][0] += s0;
        totals[i][1] += s1;
    }
    const SifSourceAssemblyResult r = qaro::physiology::assemble_sif_source_fields(c.view());
    const int C = c.stride, O = c.theta * c.phi, B = c.bands;
    for (int i = 0; i < c.instances; ++i) {
        for (int b = 0; b < B; ++b) {
            double spatial = 0.0, orientation = 0.0, joint = 0.0;
            for (int cell = 0; cell < C; ++cell)
                spatial += double(r.spatial_field[(i * C + cell) * B + b]) * r.spatial_counts[i * C + cell];
            for (int o = 0; o < O; ++o)
                orientation += double(r.orientation_field[(i * O + o) * B + b]) * r.orientation_counts[i * O + o];
            for (int k = 0; k < C * O; ++k)
                joint += double(r.joint_field[(i * C * O + k) * B + b]) * r.joint_counts[i * C * O + k];
            EXPECT_NEAR(spatial, totals[i][b], 1e-3 * totals[i][b]);
            EXPECT_NEAR(orientation, totals[i][b], 1e-3 * totals[i][b]);
            EXPECT_NEAR(joint, totals[i][b], 1e-3 * totals[i][b]);
        }
        // Cells beyond the instance's grid hold no sample.
        const int grid_cells = c.grid[3 * i] * c.grid[3 * i + 1] * c.grid[3 * i + 2];
        for (int cell = grid_cells; cell < C; ++cell) EXPECT_EQ(r.spatial_counts[i * C + cell], 0u);
    }
    EXPECT_EQ(r.identity.executor, "");  // set by the backend
}

TEST(SifSourceAssembly, EmptyBinsTakeTheSpecifiedFallbacks) {
    AssemblyCase c;
    c.instances = 1;
    c.grid = {2, 2, 2};
    c.lo = {0, 0, 0};
    c.hi = {2, 2, 2};
    c.stride = 8;
    // Two samples in cell 0, orientation bin 0 (upward normal); one in cell 7
    // pointing sideways.
    c.add(0, 0.2f, 0.2f, 0.2f, 0, 0, 1, 4.0f, 1.0f);
    c.add(0, 0.4f, 0.3f, 0.1f, -0.1f, -0.05f, -1, 2.0f,
          3.0f);  // downward normal binned like its opposite
    c.add(0, 2.0f, 2.0f, 2.0f, 1, 0, 0, 6.0f,
          2.0f);  // on bounds_max: last cell, horizontal: last polar bin
    c.add(0, 2.1f, 1.0f, 1.0f, 0, 0, 1, 100.0f,
          100.0f);                                        // outside the box: skipped
    c.add(0, 1.0f, 1.0f, 1.0f, 0, 0, 0, 100.0f, 100.0f);  // zero normal: skipped
    const SifSourceAssemblyResult r = qaro::physiology::assemble_sif_source_fields(c.view());
    const int O = 6, B = 2;
    EXPECT_EQ(r.spatial_counts[0], 2u);
    EXPECT_EQ(r.spatial_counts[7], 1u);
    EXPECT_EQ(r.orientation_counts[0], 2u);
    EXPECT_EQ(r.orientation_counts[1 * 3 + 0], 1u);
    EXPECT_FLOAT_EQ(r.spatial_field[0 * B + 0], 3.0f);
    EXPECT_FLOAT_EQ(r.joint_field[(0 * O + 0) * B + 1], 2.0f);
    // Instance means: band 0 (4 + 2 + 6) / 3 = 4, band 1 (1 + 3 + 2) / 3 = 2.
    EXPECT_FLOAT_EQ(r.spatial_field[3 * B + 0], 4.0f);
    EXPECT_FLOAT_EQ(r.orientation_field[2 * B + 1], 2.0f);
    // Empty joint bin of cell 0 and orientation 3: max(3 + 6 - 4, 0) = 5; direct
    // part the mean direct source.
    EXPECT_FLOAT_EQ(r.joint_field[(0 * O + 3) * B + 0], 5.0f);
    EXPECT_FLOAT_EQ(r.direct_joint_field[(0 * O + 3) * B + 0], 4.0f / 3.0f);
    // Empty cell 3 and empty orientation 1, band 1: max(2 + 2 - 2, 0) = 2.
    EXPECT_FLOAT_EQ(r.joint_field[(3 * O + 1) * B + 1], 2.0f);
}

TEST(SifSourceAssembly, InstanceWithoutAcceptedSamplesStaysZero) {
    AssemblyCase c;
    c.add(0, 1.0f, 1.0f, 1.0f, 0, 0, 1, 1.0f, 1.0f);
    const SifSourceAssemblyResult r = qaro::physiology::assemble_sif_source_fields(c.view());
    const int C = c.stride, O = 6, B = 2;
    for (int k = C * B; k < 2 * C * B; ++k) EXPECT_EQ(r.spatial_field[k], 0.0f);
    for (int k = O * B; k < 2 * O * B; ++k) EXPECT_EQ(r.orientation_field[k], 0.0f);
    for (int k = C * O * B; k < 2 * C * O * B; ++k) EXPECT_EQ(r.joint_field[k], 0.0f);
    // With one sample every bin of instance 0 carries its source.
    for (int k = 0; k < C * O; ++k) EXPECT_EQ(r.joint_field[k * B], 1.0f);
}
