// The joint thermo-physiology solve on the device. The elements' values and
// the transports' longwave sources stay in this call's buffers; every
// iteration publishes the sources (mode 0), runs the two longwave transports
// (the energy-balance transport over the scene's primitives, the thermal leaf
// RRT over the Turbid domain's samples), solves every element (mode 1) and
// reads back only the 16-byte status. The scene's own thermal inputs are never
// touched; only a converged commit changes the scene.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/physiology/joint_longwave.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/turbid_dispatch.hpp"
#include "vulkan/turbid_process_records.hpp"

namespace qaro::vulkan {

namespace {

using backend::JointThermoPhysiologyState;
using backend::OwnedJointThermoPhysiologyRequest;
using physiology::JointRepresentation;

// The numbers reach the kernel in the push block's mode field, so they must stay equal to the ones
// it tests for.
enum JointMode : uint32_t { publish = 0, solve = 1, final_evaluation = 2 };

constexpr uint32_t kJointUsage = kTurbidWorkspaceUsage;
// Emissivities for primitives and instances that no element of the request describes. Such
// primitives start at air temperature.
constexpr float kBackgroundPrimitiveEmissivity = 0.96f;
constexpr float kBackgroundInstanceEmissivity = 0.98f;

bool is(const physiology::JointElementDescriptor& e, JointRepresentation r) {
    return e.representation == static_cast<uint8_t>(r);
}

// A buffer of max(bytes, 4) bytes holding `bytes` from `data` (one zero word when empty).
std::shared_ptr<Buffer> make_uploaded_buffer(VulkanContext& context, uint32_t usage, uint32_t required,
                                             uint32_t preferred, const void* data, uint64_t bytes) {
    // Vulkan does not allow a buffer of size 0, hence the minimum of one word. An empty array can
    // then still be bound.
    auto buffer = std::make_shared<Buffer>(context, std::max<uint64_t>(bytes, 4), usage, required, preferred);
    const uint32_t zero = 0;
    if (bytes == 0)
        buffer->upload(&zero, 4, 0);
    else
        buffer->upload(data, bytes, 0);
    return buffer;
}

// The one Turbid domain the request's Turbid elements name (zero ids before
// the first non-zero one are skipped).
uint64_t joint_turbid_domain(const OwnedJointThermoPhysiologyRequest& r) {
    // 0 stands for "no domain found yet", so it cannot serve as the id of a real domain here.
    uint64_t domain = 0;
    for (size_t i = 0; i < r.element_list.size(); ++i) {
        if (!is(r.element_list[i], JointRepresentation::turbid)) continue;
        // Ids 0, 7, 7 give domain 7, while 7, 9 throws. 7, 0 throws as well, because a zero after
        // the first real id counts as a different domain.
        if (domain != 0 && r.domain_ids[i] != domain)
            throw std::runtime_error(
                "Vulkan joint_thermo_physiology currently requires one resident Turbid domain. No fallback was "
                "performed.");
        domain = r.domain_ids[i];
    }
    if (domain == 0)
        throw std::runtime_error(
            "Vulkan joint_thermo_physiology requires a resident Turbid domain. No fallback was performed.");
    return domain;
}

// The sources of the first transports; the kernel rewrites the device copies.
struct JointThermalInputs {
    std::vector<float> primitive_temperature, primitive_emissivity;
    std::vector<float> instance_radiance, instance_emissivity, instance_sunlit, instance_shaded, instance_fraction;
};

// Builds the starting arrays in three steps: background values, then the values of mesh and Turbid
// elements, then terrain. The instance radiances come last because they are computed from the
// filled arrays.
JointThermalInputs joint_thermal_inputs(const OwnedJointThermoPhysiologyRequest& r, uint64_t primitives,
                                        uint64_t instances) {
    // At least one entry each, so the uploaded arrays hold a background value even when the scene
    // has no primitives or instances.
    const uint64_t P = std::max<uint64_t>(primitives, 1), I = std::max<uint64_t>(instances, 1);
    const float air = r.air_temperature;
    std::vector<bool> turbid_instance(I, false);
    JointThermalInputs t{std::vector<float>(P, air), std::vector<float>(P, kBackgroundPrimitiveEmissivity),
                         std::vector<float>(I, 0.0f),   std::vector<float>(I, kBackgroundInstanceEmissivity),
                         std::vector<float>(I, air),    std::vector<float>(I, air),
                         std::vector<float>(I, 1.0f)};
    for (size_t i = 0; i < r.element_list.size(); ++i) {
        const physiology::JointElementDescriptor& e = r.element_list[i];
        if (is(e, JointRepresentation::mesh)) {
            // at() throws when a mesh element's index lies beyond the scene's primitives, so a bad
            // request cannot write outside the array.
            t.primitive_temperature.at(e.local_index) = r.initial_temperature[i];
            t.primitive_emissivity.at(e.local_index) = r.emissivity[i];
        } else if (is(e, JointRepresentation::turbid)) {
            const int32_t j = r.transport_instance_ids[i];
            // Tested against the real instance count, not the padded I: in a scene without
            // instances even id 0 is refused.
            if (j < 0 || static_cast<uint64_t>(j) >= instances)
                throw std::invalid_argument("Vulkan joint Turbid instance is outside the scene");
            // Elements that name the same instance overwrite each other here, so the last one in
            // the list sets its temperatures, fraction and emissivity.
            t.instance_sunlit[j] = r.initial_temperature_sunlit[i];
            t.instance_shaded[j] = r.initial_temperature_shaded[i];
            t.instance_fraction[j] = r.sunlit_fraction[i];
            t.instance_emissivity[j] = r.emissivity[i];
            turbid_instance[j] = true;
        }
    }
    // The first terrain element supplies the temperature and emissivity for the whole terrain
    // primitive list. This runs after the element loop, so a primitive that is also named by a
    // mesh element ends up with the terrain values.
    const auto terrain = std::find_if(r.element_list.begin(), r.element_list.end(),
                                      [](const auto& e) { return is(e, JointRepresentation::terrain); });
    if (terrain != r.element_list.end()) {
        const size_t k = static_cast<size_t>(terrain - r.element_list.begin());
        for (uint32_t p : r.terrain_primitive_indices) {
            t.primitive_temperature.at(p) = r.initial_temperature[k];
            t.primitive_emissivity.at(p) = r.emissivity[k];
        }
    }
    // Only Turbid instances emit as a whole; every other instance keeps radiance 0,
    // so its primitives emit at their own temperatures.
    for (uint64_t i = 0; i < instances; ++i) {
        if (!turbid_instance[i]) continue;
        // The radiance is derived from the same fraction, temperatures and emissivity that are
        // uploaded beside it, so the first transports start from sources that agree with the class
        // temperatures.
        t.instance_radiance[i] = physiology::joint_instance_radiance(
            physiology::joint_class_mix_fourth_power(t.instance_fraction[i], t.instance_sunlit[i],
                                                     t.instance_shaded[i]),
            t.instance_emissivity[i]);
    }
    return t;
}

// One longwave band over the domain's owners: each Turbid element's transport
// medium and instance at its owner; medium rows reflect 1 - emissivity.
backend::TurbidRadiationOwnerTransport joint_owner_transport(const OwnedJointThermoPhysiologyRequest& r,
                                                             uint64_t owners, uint64_t samples, uint64_t media) {
    backend::TurbidRadiationOwnerTransport t;
    // -1 marks an owner that no Turbid element claims. The offsets built below skip those owners.
    t.owner_medium_ids.assign(owners, -1);
    t.owner_instance_ids.assign(owners, -1);
    t.medium_reflectance.assign(media, 0.0f);
    t.medium_back_reflectance.assign(media, 0.0f);
    t.medium_transmittance.assign(media, 0.0f);
    for (size_t i = 0; i < r.element_list.size(); ++i) {
        if (!is(r.element_list[i], JointRepresentation::turbid)) continue;
        t.owner_medium_ids.at(r.element_list[i].local_index) = r.transport_medium_ids[i];
        t.owner_instance_ids.at(r.element_list[i].local_index) = r.transport_instance_ids[i];
        const int32_t m = r.transport_medium_ids[i];
        // The sign is tested before the cast to size_t, which would turn -1 into a huge index. Ids
        // past the end of the table are caught by at().
        if (m < 0) throw std::out_of_range("Vulkan joint Turbid medium is outside the optical table");
        // An emissivity of 0.97 gives a reflectance of 0.03 on both sides. Transmittance stays 0,
        // so emission and reflection together account for the whole. If two elements share a
        // medium, the later one sets its row.
        t.medium_reflectance.at(static_cast<size_t>(m)) = 1.0f - r.emissivity[i];
        t.medium_back_reflectance.at(static_cast<size_t>(m)) = 1.0f - r.emissivity[i];
    }
    // Builds owners + 1 offsets, where owner o holds the active entries from offsets[o] up to
    // offsets[o + 1]. Owner media {2, -1, 0} give the active list {2, 0} and the offsets {0, 1, 1,
    // 2}, so the unclaimed owner 1 has an empty range.
    t.owner_active_offsets.push_back(0);
    for (uint64_t o = 0; o < owners; ++o) {
        if (t.owner_medium_ids[o] >= 0) {
            t.active_medium_ids.push_back(t.owner_medium_ids[o]);
            t.active_instance_ids.push_back(t.owner_instance_ids[o]);
        }
        t.owner_active_offsets.push_back(static_cast<uint32_t>(t.active_medium_ids.size()));
    }
    // An owner has at most one active medium here, so expanding the active entries over the
    // samples needs no more than one entry per sample.
    t.expanded_active_count = samples;
    t.sky_diffuse_radiance = {r.sky_lw_radiance};
    return t;
}

}  // namespace

// Runs the whole solve without changing the scene's joint state or its counters. The result is
// handed back for commit_joint_thermo_physiology to install, so an exception at any point here
// leaves the last committed solution in place.
VulkanSceneManager::StagedJointThermoPhysiology VulkanSceneManager::stage_joint_thermo_physiology(
    const OwnedJointThermoPhysiologyRequest& r) {
    // Validation comes first because the code below indexes the request's per-element arrays by
    // element position.
    backend::validate_joint_thermo_physiology_request(r);
    if (!built || !tlas)
        throw std::runtime_error("Vulkan joint_thermo_physiology requires a built scene. No fallback was performed.");
    const uint64_t P = static_cast<uint64_t>(n_primitives()), I = instances.size();
    const std::vector<float> areas = primitive_areas();
    // The areas are bound next to arrays of P primitives, so a list of another length would pair
    // areas with the wrong primitives.
    if (areas.size() != P)
        throw std::runtime_error(
            "Vulkan joint_thermo_physiology requires resident primitive areas. No fallback was performed.");
    const uint64_t domain_id = joint_turbid_domain(r);
    const backend::TurbidDomainStorage::Resident& domain = turbid_domains.resident(domain_id);
    const auto domain_buffers = turbid_domain_buffers.find(domain_id);
    // The samples and owner offsets are bound from the domain's own buffers and are not uploaded
    // here, so both must already be on the device.
    if (domain_buffers == turbid_domain_buffers.end() || !domain_buffers->second.samples ||
        !domain_buffers->second.owner_offsets)
        throw std::runtime_error(
            "Vulkan joint_thermo_physiology requires resident Turbid sample buffers. No fallback was performed.");
    const Buffer& samples = *domain_buffers->second.samples;
    const Buffer& owner_offsets = *domain_buffers->second.owner_offsets;
    const uint64_t n = r.element_list.size(), O = domain.sample_pool.owners.size();
    const uint64_t samples_count = domain.sample_pool.samples.size(), T = r.terrain_primitive_indices.size();

    // The vector holds pointers, so references to the buffers stay valid if it grows. The binding
    // lists keep raw pointers into it, which is why it must live until the last dispatch has
    // finished.
    std::vector<std::shared_ptr<Buffer>> call;  // every buffer of the call, released when it ends
    call.reserve(32);
    const auto uploaded = [&](const void* data, uint64_t bytes) -> Buffer& {
        call.push_back(make_uploaded_buffer(context, kJointUsage, kHostVisibleCoherent, kDeviceLocalHostVisibleCoherent,
                                            data, bytes));
        return *call.back();
    };
    const auto floats = [&](const std::vector<float>& v) -> Buffer& { return uploaded(v.data(), 4 * v.size()); };
    std::vector<JointElementDeviceRecord> records;
    records.reserve(n);
    for (const physiology::JointElementDescriptor& e : r.element_list) records.push_back(joint_element_device_record(e));
    // Position in this list is the binding number. The element records take binding 0 and the
    // arrays that follow take 1 to 15, so inserting or moving an entry shifts what the kernel
    // reads.
    std::vector<const Buffer*> bound;
    bound.push_back(&uploaded(records.data(), sizeof(JointElementDeviceRecord) * n));
    for (const std::vector<float>* a :
         {&r.emissivity, &r.sidedness, &r.sensible_derivative, &r.latent_coefficient, &r.ground_heat,
          &r.absorbed_shortwave, &r.apar, &r.leaf_width, &r.stomata_sides, &r.vcmax25, &r.jmax25, &r.rd25,
          &r.ball_berry_slope, &r.ball_berry_intercept, &r.quantum_yield})
        bound.push_back(&floats(*a));
    // Kept apart for now: bindings 17 to 33 must go in first, and some of those buffers exist only
    // after the first transports have run.
    std::vector<const Buffer*> tail;  // bindings 34 to 37
    for (const std::vector<float>* a :
         {&r.absorbed_shortwave_sunlit, &r.absorbed_shortwave_shaded, &r.apar_sunlit, &r.apar_shaded})
        tail.push_back(&floats(*a));

    // 80 bytes per element make 20 planes of n floats, stored plane after plane. The buffer is
    // held outside `call` because it outlives this function: it moves into the staged result.
    auto values = std::make_shared<Buffer>(context, std::max<uint64_t>(80 * n, 4), kJointUsage, kHostVisibleCoherent,
                                           kDeviceLocalHostVisibleCoherent);
    // The fill must come before the uploads, or it would wipe the starting values. It gives the
    // planes that have no starting value a defined content of 0.
    submit_turbid_pass(context, [&](VkCommandBuffer cmd) { vkCmdFillBuffer(cmd, values->buffer, 0, 80 * n, 0); });
    // Plane k starts at byte 4 * n * k, so the four uploads fill planes 0, 7, 8 and 9. With 10
    // elements the sunlit fraction starts at byte 280. These offsets must agree with the kernel's
    // plane order.
    values->upload(r.initial_temperature.data(), 4 * n, 0);
    values->upload(r.sunlit_fraction.data(), 4 * n, 28 * n);
    values->upload(r.initial_temperature_sunlit.data(), 4 * n, 32 * n);
    values->upload(r.initial_temperature_shaded.data(), 4 * n, 36 * n);
    bound.push_back(values.get());  // binding 16

    const Buffer& terrain = uploaded(r.terrain_primitive_indices.data(), 4 * T);
    const Buffer& area_buffer = floats(areas);
    const Buffer& transport_instances = uploaded(r.transport_instance_ids.data(), 4 * n);
    const JointThermalInputs inputs = joint_thermal_inputs(r, P, I);
    Buffer& primitive_temperature = floats(inputs.primitive_temperature);
    Buffer& primitive_emissivity = floats(inputs.primitive_emissivity);
    Buffer& instance_radiance = floats(inputs.instance_radiance);
    Buffer& instance_emissivity = floats(inputs.instance_emissivity);
    Buffer& instance_sunlit = floats(inputs.instance_sunlit);
    Buffer& instance_shaded = floats(inputs.instance_shaded);
    Buffer& instance_fraction = floats(inputs.instance_fraction);
    // Created without contents, because the status is reset from the host before each solve and
    // before the final evaluation.
    call.push_back(std::make_shared<Buffer>(context, sizeof(JointStatusRecord), kJointUsage, kHostVisibleCoherent,
                                            kDeviceLocalHostVisibleCoherent));
    Buffer& status = *call.back();
    // Built once for the whole solve: it holds ids and reflectances, which do not change between
    // iterations. The changing temperatures and radiances travel through the source buffers
    // instead.
    const backend::TurbidRadiationOwnerTransport transport =
        joint_owner_transport(r, O, samples_count, static_cast<uint64_t>(num_optical_turbid_media()));
    // The workspace belongs to the scene and is made on first need, so later calls find it again.
    if (!turbid_radiation_workspace) turbid_radiation_workspace = std::make_unique<TurbidRadiationWorkspace>();

    ResidentEnergyBalanceBuffers mesh{};
    TurbidLeafRRTResidentOutputs leaves{};
    // Both transports read the same primitive temperature and emissivity buffers, so one publish
    // pass updates the sources of both. The leaf transport also reads the instance radiance and
    // emissivity. Each run refreshes the output pointers in `mesh` and `leaves`.
    const auto radiative_step = [&] {
        run_energy_balance_gpu_impl(1, r.rays_per_element, 1, r.max_depth, {0.0f}, {r.sky_lw_radiance}, {}, 0.0f,
                                    0.0f, 1.0f, true, {}, {}, {}, {}, nullptr, &mesh, false, &primitive_temperature,
                                    &primitive_emissivity);
        leaves = run_turbid_leaf_rrt_gpu_resident_impl(
            *turbid_radiation_workspace, samples, owner_offsets, transport, static_cast<uint32_t>(samples_count),
            static_cast<uint32_t>(O), {0.0f}, {r.sky_lw_radiance}, {}, 1, r.rays_per_element, r.max_depth, 0.0f,
            0.0f, 1.0f, 0, true, nullptr, nullptr, &instance_radiance, &instance_emissivity, &primitive_temperature,
            &primitive_emissivity);
    };
    // This first run has to come before the descriptor set is written, since it provides the four
    // output buffers that the set binds. The set is not written again, so later runs must put
    // their results in the same buffers.
    radiative_step();
    if (mesh.top == nullptr || mesh.bot == nullptr || leaves.total_top == nullptr || leaves.total_bottom == nullptr)
        throw std::runtime_error(
            "Vulkan joint_thermo_physiology transport did not publish resident outputs. No fallback was performed.");
    // These 17 buffers take bindings 17 to 33, between the values at 16 and the tail at 34.
    const std::vector<const Buffer*> middle = {
        mesh.top,           mesh.bot,           leaves.total_top,       leaves.total_bottom,   &samples,
        &owner_offsets,     &terrain,           &area_buffer,           &transport_instances,  &primitive_temperature,
        &primitive_emissivity, &instance_radiance, &instance_emissivity, &instance_sunlit,     &instance_shaded,
        &instance_fraction, &status};
    bound.insert(bound.end(), middle.begin(), middle.end());
    bound.insert(bound.end(), tail.begin(), tail.end());

    if (joint_thermo_physiology_pipeline.pipeline == VK_NULL_HANDLE)
        create_pipeline(pipeline_descriptions::joint_thermo_physiology, joint_thermo_physiology_pipeline);
    SingleSetPool set(context.device, pipeline_descriptions::joint_thermo_physiology,
                      joint_thermo_physiology_pipeline.set_layout);
    write_descriptor_set(context.device, set.set, VK_NULL_HANDLE, bound);
    // Everything but the mode stays fixed for the whole call; dispatch() sets the mode before each
    // pass.
    JointThermoPhysiologyPush push{publish,
                                   static_cast<uint32_t>(n),
                                   static_cast<uint32_t>(O),
                                   static_cast<uint32_t>(T),
                                   static_cast<uint32_t>(P),
                                   static_cast<uint32_t>(I),
                                   kJointValuePlanes,
                                   0,
                                   r.air_temperature,
                                   r.co2,
                                   r.relative_humidity,
                                   r.vapor_pressure,
                                   r.pressure,
                                   r.wind_speed,
                                   r.damping,
                                   0.0f};
    const TurbidKernelBinding kernel{joint_thermo_physiology_pipeline.pipeline,
                                     joint_thermo_physiology_pipeline.layout, set.set};
    const auto dispatch = [&](uint32_t mode) {
        push.mode = mode;
        submit_turbid_pass(context, [&](VkCommandBuffer cmd) {
            // One work item per element in each mode. The barrier lets the next compute pass see
            // what this one wrote, which the chain of publish, transport and solve depends on.
            record_turbid_dispatch(cmd, kernel, &push, sizeof(push), n, TurbidBarrier::compute_to_compute);
        });
    };
    // Starting values for a reduction: 0 for the three maxima and 1 for the flag that holds while
    // all elements agree.
    const JointStatusRecord reset{0.0f, 0.0f, 0.0f, 1u};

    StagedJointThermoPhysiology staged;
    physiology::CouplingConvergenceHistory history;
    history.reserve(static_cast<uint64_t>(r.max_iterations));  // a little; grows with the iterations run
    // If the limit is reached without convergence, the loop simply ends. The result is still
    // evaluated and staged, and history.converged is not set here, so a caller has to look at it
    // before committing.
    for (int64_t k = 1; k <= r.max_iterations; ++k) {
        // The transports read the published sources, so publishing after them would leave the
        // radiation one iteration behind the temperatures.
        dispatch(publish);
        radiative_step();
        // Without the reset, the maxima and the flag of the previous iteration would mix with
        // those of this one.
        status.upload(&reset, sizeof(reset), 0);
        dispatch(solve);
        JointStatusRecord s{};
        status.download(&s, sizeof(s), 0);
        // Both counters grow by one per iteration. The first transports and the closing evaluation
        // are not counted.
        staged.iteration_dispatches += 1;
        staged.scalar_downloads += 1;
        history.record(static_cast<uint32_t>(k), s.max_temperature_change, s.max_energy_residual,
                       s.max_physiology_change);
        // Written so that a NaN maximum fails the test.
        if (s.all_converged != 0 && s.max_temperature_change <= r.convergence_tolerance &&
            s.max_energy_residual <= r.energy_tolerance && s.max_physiology_change <= r.physiology_tolerance) {
            history.converged = true;
            break;
        }
    }
    // The last solve changed the temperatures after its transports had run. Publishing and
    // transporting once more brings the longwave terms in line with the final temperatures before
    // they are evaluated.
    dispatch(publish);
    radiative_step();
    status.upload(&reset, sizeof(reset), 0);
    dispatch(final_evaluation);

    // One download fetches all planes together. Its size, 4 * kJointValuePlanes * n bytes, must
    // fit within the 80 * n bytes allocated above.
    std::vector<float> planes(kJointValuePlanes * n);
    values->download(planes.data(), 4 * planes.size(), 0);
    backend::fill_joint_value_sequences(staged.state, planes, n);
    // Ground heat is an input of the solve, so it is taken from the request and not from the
    // device planes.
    staged.state.ground_heat = r.ground_heat;
    staged.state.history = std::move(history);
    staged.state.id = backend::next_joint_state_id();
    // Moved only after the download, which still needs the pointer. The device copy of the
    // solution stays alive with the staged result.
    staged.values = std::move(values);
    return staged;
}

// Consists of moves and counter updates, with no device work, so the state, its buffer and the
// generations change together.
void VulkanSceneManager::commit_joint_thermo_physiology(StagedJointThermoPhysiology&& staged) noexcept {
    joint_state = std::move(staged.state);
    joint_values = std::move(staged.values);
    const uint64_t generation = joint_counters.joint_generation + 1;
    // A joint solution replaces the mesh and the Turbid part at once, so both take the joint
    // number: after generation 4, all three read 5.
    joint_counters.joint_generation = generation;
    joint_counters.mesh_generation = generation;
    joint_counters.turbid_generation = generation;
    // The counts are separate fields that the moves above left alone, so they can still be read
    // from `staged`.
    joint_counters.iteration_dispatches += staged.iteration_dispatches;
    joint_counters.scalar_downloads += staged.scalar_downloads;
}

}  // namespace qaro::vulkan
