/*
 * Walks the text one character at a time, so a minus sign, trailing letters or an oversized number
 * yields nothing, and the caller's depth then stands without any message.
 */
#include "core/max_depth_override.hpp"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace qaro {

std::optional<int> parse_max_depth(const char* text) {
    if (text == nullptr) return std::nullopt;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return std::nullopt;
    int64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + (*p - '0');
        // Tested after each digit: value never exceeds 2147483647 before a step, so value * 10 + 9
        // stays far inside int64_t however long the text is.
        if (value > 2147483647) return std::nullopt;
    }
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p != '\0' || value < 1) return std::nullopt;
    return static_cast<int>(value);
}

int max_depth_from_environment(int max_depth, const char* tag) {
    const std::optional<int> depth = parse_max_depth(std::getenv("QARO_MAX_DEPTH"));
    if (!depth) return max_depth;
    std::printf("%s QARO_MAX_DEPTH=%d\n", tag, *depth);
    std::fflush(stdout);
    return *depth;
}

}  // namespace qaro
