// Host side of the CUDA Turbid static-physiology kernel: one thread per sample
// solves both leaf classes of its owner; the new state is then reduced per owner.
#include <stdexcept>

#include "optix/turbid_launchers.hpp"
#include "optix/turbid_scratch.hpp"

namespace qaro::backend {

// Turns a resident radiation state into a physiology state on the device, then returns one
// aggregate per owner. Host arrays hold one entry per owner and are uploaded as scratch, while the
// state, offset and output addresses go into the request as given. A null pointer, a zero address
// or a zero count throws before anything is allocated. The reduction comes last because it reads
// the two output buffers that the kernel fills.
std::vector<TurbidStateAggregate> assemble_turbid_static_physiology_optix(
    const optix::TurbidDevice& device, DeviceAddress radiation_state, DeviceAddress /*radiation_convergence*/,
    DeviceAddress owner_offsets, uint32_t sample_count, uint32_t owner_count,
    const turbid::TurbidStaticPhysiologyOwnerParameters* owner_parameters, const float* co2,
    const float* relative_humidity, uint32_t max_iterations, float tolerance, DeviceAddress output_state,
    DeviceAddress output_convergence, const std::vector<TurbidStateField>& fields,
    const turbid::TurbidStateToken& /*radiation_token*/) {
    if (radiation_state == 0 || owner_offsets == 0 || owner_parameters == nullptr || co2 == nullptr ||
        relative_humidity == nullptr || output_state == 0 || output_convergence == 0 || sample_count == 0 ||
        owner_count == 0)
        throw std::invalid_argument("invalid OptiX resident Turbid static physiology inputs");
    {
        // The enclosing block ends the scratch's lifetime before the reduction starts, so these
        // uploads and the reduction's own scratch are not held at once.
        optix::TurbidScratch scratch(device.api, "CUDA Turbid static physiology: ");
        const size_t owners = owner_count;
        const optix::DevicePtr parameters = scratch.upload(
            owner_parameters, owners * sizeof(turbid::TurbidStaticPhysiologyOwnerParameters), "owner parameters upload");
        const optix::DevicePtr d_co2 = scratch.upload(co2, owners * sizeof(float), "co2 upload");
        const optix::DevicePtr d_humidity = scratch.upload(relative_humidity, owners * sizeof(float), "humidity upload");
        DeviceStaticPhysiologyRequest request;
        request.sample_count = sample_count;
        request.owner_count = owner_count;
        request.radiation_state = radiation_state;
        request.owner_offsets = owner_offsets;
        request.owner_parameters = parameters;
        request.co2 = d_co2;
        request.relative_humidity = d_humidity;
        request.max_iterations = max_iterations;
        request.tolerance = tolerance;
        request.output_state = output_state;
        request.output_convergence = output_convergence;
        scratch.check(device.kernels.assemble_static_physiology(request), "kernel launch");
        // A launch only queues work. Waiting here reports errors raised while the kernel runs, and
        // keeps the uploaded arrays alive until the kernel has finished reading them.
        scratch.check(device.kernels.device_synchronize(), "kernel execution");
    }
    return aggregate_turbid_state_optix(device, output_state, output_convergence, owner_offsets, sample_count,
                                        owner_count, fields);
}

}  // namespace qaro::backend
