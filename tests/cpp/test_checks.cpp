/*
 * Pins the count, index, finiteness and buffer-length checks at their edges, setting accepted
 * inputs beside refused ones. Refusals go through message_of and are compared as full text, so the
 * label and the wording are fixed too; its sentinel string makes a refusal that never came fail
 * the comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/checks.hpp"

using namespace qaro::backend;

template <typename F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(Checks, ElementCountProductsAndOverflow) {
    EXPECT_EQ(checked_element_count({}, "x"), 1u);
    // 2^63 * 4 alone would overflow, but the zero extent makes the product 0, so nothing is
    // thrown.
    EXPECT_EQ(checked_element_count({0, 1ull << 63, 4}, "x"), 0u);
    // 2^32 * (2^32 - 1) = 2^64 - 2^32 still fits; one more in the second factor gives 2^64 and
    // overflows.
    EXPECT_EQ(checked_element_count({1ull << 32, (1ull << 32) - 1}, "x"), 0u - (1ull << 32));
    EXPECT_EQ(message_of([] { checked_element_count({1ull << 32, 1ull << 32}, "APAR"); }),
              "APAR size overflows size_t");
}

TEST(Checks, NativeIndexBoundary) {
    EXPECT_NO_THROW(require_native_index(2147483647u, "x"));
    EXPECT_EQ(message_of([] { require_native_index(2147483648u, "SIF instance cell"); }),
              "SIF instance cell exceeds native device indexing");
}

TEST(Checks, FiniteValues) {
    const float ok[] = {3.4028235e38f, -3.4028235e38f, -0.0f};
    EXPECT_NO_THROW(require_finite_values(ok, 3, "x"));
    EXPECT_NO_THROW(require_finite_values(nullptr, 0, "x"));
    for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        const float values[] = {1.0f, bad};
        EXPECT_EQ(message_of([&] { require_finite_values(values, 2, "leaf"); }), "leaf contains a non-finite value");
    }
}

TEST(Checks, BufferLength) {
    const float data[3] = {};
    EXPECT_NO_THROW(check_buffer(data, 3, 3, "x"));
    EXPECT_NO_THROW(check_buffer(data, 0, 0, "x"));
    // A null buffer is refused even with equal lengths, zero included, whereas
    // require_finite_values accepts null with count 0.
    EXPECT_EQ(message_of([] { check_buffer<float>(nullptr, 3, 3, "material_ids"); }),
              "material_ids buffer length mismatch");
    EXPECT_EQ(message_of([] { check_buffer<float>(nullptr, 0, 0, "a"); }), "a buffer length mismatch");
    EXPECT_EQ(message_of([&] { check_buffer(data, 2, 3, "a"); }), "a buffer length mismatch");
    EXPECT_EQ(message_of([&] { check_buffer(data, 4, 3, "a"); }), "a buffer length mismatch");
    EXPECT_EQ(message_of([] { require_nonzero(0, "bands"); }), "bands must be non-zero");
}
