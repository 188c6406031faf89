// The kept memory of the preparation's large arrays: a freed block serves the
// next array of its size, arrays still start value-initialised, and arrays
// alive at the same time never share a block.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <vector>

#include "turbid/turbid_scratch_memory.hpp"

namespace {

using qaro::turbid::ScratchVector;

TEST(TurbidScratchMemory, FreedBlockServesTheNextArrayClean) {
    const size_t n = size_t{1} << 17;  // 1 MiB of 8-byte values
    const void* first = nullptr;
    {
        ScratchVector<uint64_t> a(n, ~uint64_t{0});
        first = a.data();
    }
    ScratchVector<uint64_t> b(n - 1000);
    EXPECT_EQ(static_cast<const void*>(b.data()), first);
    for (uint64_t x : b) ASSERT_EQ(x, 0u);
    ScratchVector<uint64_t> c(n);  // b holds the kept block
    EXPECT_NE(static_cast<const void*>(c.data()), static_cast<const void*>(b.data()));
}

TEST(TurbidScratchMemory, ArraysAliveTogetherOwnTheirBlocks) {
    const int threads = 8;
    std::vector<int> clean(threads, 1);
#pragma omp parallel num_threads(threads)
    {
        const int id = omp_get_thread_num();
        for (int round = 0; round < 50; ++round) {
            ScratchVector<uint32_t> mine(size_t{1} << (15 + round % 3), static_cast<uint32_t>(id));
#pragma omp barrier
            for (uint32_t x : mine)
                if (x != static_cast<uint32_t>(id)) clean[id] = 0;
#pragma omp barrier
        }
    }
    for (int id = 0; id < threads; ++id) EXPECT_EQ(clean[id], 1) << id;
}

}  // namespace
