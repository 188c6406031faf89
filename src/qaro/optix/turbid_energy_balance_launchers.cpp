// Host side of the CUDA Turbid energy-balance kernels: each launcher refuses
// missing inputs before any device work, uploads the owner records (and its
// other scratch), launches over 128-thread blocks, waits for the device and
// frees its scratch.
#include <stdexcept>

#include "optix/turbid_launchers.hpp"
#include "optix/turbid_scratch.hpp"

namespace qaro::backend {

using optix::DevicePtr;
using optix::TurbidScratch;

namespace {

// Put in front of the step labels by TurbidScratch.
constexpr const char* kPrefix = "CUDA Turbid energy balance: ";

// Copies the host owner records to the device. The copy belongs to `scratch` and lives only as
// long as it does, so a launcher must wait for its kernel before returning. The count is widened
// to size_t before multiplying, which keeps the byte size from wrapping at 32 bits.
DevicePtr upload_owners(TurbidScratch& scratch, const turbid::TurbidEnergyBalanceOwnerParameters* owners,
                        uint32_t owner_count, const char* label) {
    return scratch.upload(owners, size_t{owner_count} * sizeof(turbid::TurbidEnergyBalanceOwnerParameters), label);
}

}  // namespace

// Writes its result into the caller's instance_source on the device; nothing is copied back. The
// sample count is neither checked nor passed on, as the kernel receives the owner offsets instead.
void reduce_energy_source_optix(const optix::TurbidDevice& device, DeviceAddress sunlit_temperatures,
                                DeviceAddress shaded_temperatures, DeviceAddress source_state,
                                DeviceAddress owner_offsets, DeviceAddress leaf_area,
                                const turbid::TurbidEnergyBalanceOwnerParameters* owners, uint32_t /*sample_count*/,
                                uint32_t owner_count, const int32_t* owner_instance_ids,
                                DeviceAddress instance_source) {
    if (sunlit_temperatures == 0 || shaded_temperatures == 0 || source_state == 0 || owner_offsets == 0 ||
        leaf_area == 0 || owners == nullptr || owner_instance_ids == nullptr || instance_source == 0 ||
        owner_count == 0)
        throw std::invalid_argument("invalid OptiX resident Turbid energy-source reduction inputs");
    TurbidScratch scratch(device.api, kPrefix);
    TurbidEnergySourceArgs a;
    a.sunlit_temperatures = sunlit_temperatures;
    a.shaded_temperatures = shaded_temperatures;
    a.state = source_state;
    a.owner_offsets = owner_offsets;
    a.leaf_area = leaf_area;
    a.owners = upload_owners(scratch, owners, owner_count, "energy-source owner upload");
    a.owner_count = owner_count;
    a.owner_instance_ids =
        scratch.upload(owner_instance_ids, size_t{owner_count} * sizeof(int32_t), "energy-source instance upload");
    a.instance_source = instance_source;
    scratch.check(device.kernels.reduce_energy_source(a), "energy-source reduce launch");
    // The launch only queues the kernel. Without this wait, `scratch` would free the owner records
    // and instance ids on return while the kernel may still be reading them.
    scratch.check(device.kernels.device_synchronize(), "energy-source reduce execution");
}

// Combines the top and bottom values into the caller's `longwave` buffer, which stays on the
// device.
void combine_turbid_longwave_optix(const optix::TurbidDevice& device, DeviceAddress top, DeviceAddress bottom,
                                   DeviceAddress owner_offsets,
                                   const turbid::TurbidEnergyBalanceOwnerParameters* owners, uint32_t sample_count,
                                   uint32_t owner_count, DeviceAddress longwave) {
    if (top == 0 || bottom == 0 || owner_offsets == 0 || owners == nullptr || longwave == 0 || sample_count == 0 ||
        owner_count == 0)
        throw std::invalid_argument("invalid OptiX resident Turbid longwave combine inputs");
    TurbidScratch scratch(device.api, kPrefix);
    // Filled by position, so the order must follow the fields of the struct. The addresses share
    // one type, and swapping two of them would still compile.
    const TurbidLongwaveCombineArgs a{top,          bottom,      owner_offsets,
                                      upload_owners(scratch, owners, owner_count, "longwave owner upload"),
                                      sample_count, owner_count, longwave};
    scratch.check(device.kernels.combine_longwave(a), "longwave combine launch");
    scratch.check(device.kernels.device_synchronize(), "longwave combine execution");
}

// The request is taken by value: setting the owners address below changes only this copy, and any
// address the caller had put there is replaced. The other addresses must be non-zero and stay the
// caller's property.
void solve_energy_balance_samples_optix(const optix::TurbidDevice& device, DeviceEnergyBalanceRequest r,
                                        const turbid::TurbidEnergyBalanceOwnerParameters* owners) {
    if (r.source_state == 0 || r.owner_offsets == 0 || r.longwave == 0 || owners == nullptr ||
        r.sunlit_temperatures == 0 || r.shaded_temperatures == 0 || r.output_state == 0 ||
        r.output_convergence == 0 || r.sample_change == 0 || r.sample_count == 0 || r.owner_count == 0)
        throw std::invalid_argument("invalid OptiX resident Turbid energy-balance solve inputs");
    TurbidScratch scratch(device.api, kPrefix);
    r.owners = upload_owners(scratch, owners, r.owner_count, "energy-balance owner upload");
    scratch.check(device.kernels.solve_energy_balance_samples(r), "energy-balance solve launch");
    scratch.check(device.kernels.device_synchronize(), "energy-balance solve execution");
}

// Reduces the per-sample changes and convergence words to two values, and is the one launcher here
// that brings results back to the host. It does so through two small scratch cells, read after the
// kernel has finished.
void reduce_energy_status_optix(const optix::TurbidDevice& device, DeviceAddress change, DeviceAddress convergence,
                                const turbid::TurbidEnergyBalanceOwnerParameters* owners,
                                DeviceAddress owner_offsets, uint32_t sample_count, uint32_t owner_count,
                                float& maximum, bool& all_converged) {
    if (change == 0 || convergence == 0 || owners == nullptr || owner_offsets == 0 || sample_count == 0 ||
        owner_count == 0)
        throw std::invalid_argument("invalid OptiX resident Turbid energy-status reduction inputs");
    TurbidScratch scratch(device.api, kPrefix);
    TurbidEnergyStatusArgs a;
    a.change = change;
    a.convergence = convergence;
    a.owners = upload_owners(scratch, owners, owner_count, "energy-status owner upload");
    a.owner_offsets = owner_offsets;
    a.sample_count = sample_count;
    a.owner_count = owner_count;
    a.maximum = scratch.alloc(sizeof(float));
    // All-zero bytes are the float 0.0, the starting value of the maximum.
    scratch.check(device.kernels.zero_fill(a.maximum, sizeof(float)), "energy-status max zero");
    // The flag starts as true and so stays 1 unless the kernel changes it. It is a 32-bit word on
    // the device, not a bool.
    const uint32_t all = 1;
    a.all = scratch.upload(&all, sizeof all, "energy-status all init");
    scratch.check(device.kernels.reduce_energy_status(a), "energy-status reduce launch");
    scratch.check(device.kernels.device_synchronize(), "energy-status reduce execution");
    uint32_t word = 0;
    // `maximum` is written directly, whereas all_converged is set only after both downloads
    // succeed. If the second one throws, the caller has a new maximum but the old flag.
    scratch.copy_to_host(&maximum, a.maximum, sizeof(float), "energy-status max download");
    scratch.copy_to_host(&word, a.all, sizeof word, "energy-status all download");
    all_converged = word != 0;
}

}  // namespace qaro::backend
