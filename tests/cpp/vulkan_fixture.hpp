#pragma once
// One Vulkan context shared by the device tests of a test binary. The tests run
// for real on the machine's device (Mesa's lavapipe in CI) and fail, never
// skip, when no compatible device exists.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "vulkan/vulkan_context.hpp"

namespace qaro::test {

inline vulkan::VulkanContext& vulkan_test_context() {
    static std::unique_ptr<vulkan::VulkanContext> context;
    static std::string failure;
    if (!context && failure.empty()) {
        try {
            context = std::make_unique<vulkan::VulkanContext>(0);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (!context)
        throw std::runtime_error("no compatible Vulkan device (ray query and acceleration structures) is available: " +
                                 failure);
    return *context;
}

}  // namespace qaro::test
