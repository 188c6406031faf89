// Host side of the two joint thermo-physiology kernels.
#include <stdexcept>
#include <string>

#include "optix/joint_staging.hpp"

namespace qaro::optix {

// Zero is success. Any other code throws with the label in front, and a null error text becomes
// "unknown error", so building the message cannot fail on it.
void check_joint(const DeviceApi& api, int code, const char* label) {
    if (code == 0) return;
    const char* text = api.error_string(code);
    throw std::runtime_error(std::string(label) + ": " + (text != nullptr ? text : "unknown error"));
}

void publish_joint_sources_optix(const TurbidDevice& device, const JointDeviceView& view,
                                 DevicePtr primitive_temperatures, DevicePtr sunlit_temperatures,
                                 DevicePtr shaded_temperatures, DevicePtr sunlit_fractions, DevicePtr emissivities) {
    // The publish kernel writes radiance just for instances that a Turbid element names, so
    // without this clear the others would keep whatever the buffer held before.
    check_joint(device.api, device.kernels.zero_fill(view.instance_radiance, 4 * size_t{view.instance_count}),
                "joint instance source clear");
    const JointPublishArgs args{view, primitive_temperatures, sunlit_temperatures, shaded_temperatures,
                                sunlit_fractions, emissivities};
    check_joint(device.api, device.kernels.publish_joint_sources(args), "joint source publish launch");
    // The launch returns before the kernel has finished. Waiting here reports its execution errors
    // under their own label and completes the writes before a transport reads them.
    check_joint(device.api, device.kernels.device_synchronize(), "joint source publish execution");
}

void solve_joint_elements_optix(const TurbidDevice& device, const JointDeviceView& view, DevicePtr eb_top,
                                DevicePtr eb_bottom, DevicePtr rrt_top, DevicePtr rrt_bottom, DevicePtr samples,
                                DevicePtr owner_offsets, DevicePtr status, bool update) {
    // The kernel raises the maxima atomically, so a value left from the previous iteration would
    // survive and hide convergence.
    check_joint(device.api, device.kernels.zero_fill(status, sizeof(JointStatusDevice)), "joint status clear");
    // The kernel can clear this flag but has no path that sets it, so it must start at 1. With no
    // dynamic element it stays 1 and the three maxima stay 0.
    const uint32_t converged = 1;
    check_joint(device.api,
                device.api.copy_to_device(status + offsetof(JointStatusDevice, all_converged), &converged,
                                          sizeof converged),
                "joint status convergence seed");
    const JointSolveArgs args{view, eb_top, eb_bottom, rrt_top, rrt_bottom, samples, owner_offsets, status, update};
    check_joint(device.api, device.kernels.solve_joint_elements(args), "joint solve launch");
    check_joint(device.api, device.kernels.device_synchronize(), "joint solve execution");
}

}  // namespace qaro::optix
