// The Vulkan scene's Turbid field commit. Every new or revised field gets a
// planned slot capacity under its hard byte budget, its cells and bins built on
// the device from the resident domain and state (the topology then replaces the
// host's pending one), an instance map and, for an observation field, its
// source spectra computed on the device. Unchanged revisions keep their
// Buffers. Only after every field is staged are the table checkpoints passed
// and the new tables swapped in; a failure before leaves the resident tables,
// generation and commit counts as they were and counts the Buffers the failed
// commit made as freed.
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/checks.hpp"
#include "turbid/turbid_buffer_tables.hpp"
#include "turbid/turbid_device_records.hpp"
#include "turbid/turbid_field_device_conversion.hpp"
#include "turbid/turbid_field_instance_map.hpp"
#include "vulkan/pipelines.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/turbid_field_kernels.hpp"

namespace qaro::vulkan {

namespace {

using backend::OwnedTurbidField;
using backend::TurbidObservationSourceKind;

constexpr uint64_t kCellSlotBytes = 24 + backend::kTurbidBinsPerCell * sizeof(backend::DeviceTurbidFieldBin);
constexpr uint64_t kBandSlotBytes = backend::kTurbidBinsPerCell * 2 * sizeof(float);  // front and back
constexpr uint64_t kOwnerBytes = sizeof(backend::DeviceTurbidFieldBounds);
constexpr uint64_t kInstanceBytes = sizeof(uint32_t);
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// The byte plan of one field: what a cell slot costs, the fixed bytes and the
// slot capacity.
struct FieldPlan {
    uint64_t cell_cost = kCellSlotBytes;
    uint64_t fixed_bytes = 0;
    uint64_t capacity = 0;
};

// Sizes a field before the device has counted anything: as many slots as the budget pays for, but
// at most ten per sample plus one per owner. With 100 samples and 2 owners the cap is 1002 slots,
// however large the budget.
FieldPlan plan_field(const OwnedTurbidField& field, uint64_t samples, uint64_t instances) {
    FieldPlan plan;
    if (field.observation_kind != TurbidObservationSourceKind::none) {
        const uint64_t bands = field.observation_wavelengths.size();
        // The bound is divided out because the product itself could wrap; past this test,
        // kBandSlotBytes * bands plus the base cost fits in 64 bits.
        if (bands > (kMaxU64 - kCellSlotBytes) / kBandSlotBytes)
            throw std::overflow_error("Vulkan Turbid observation field capacity overflow");
        plan.cell_cost += kBandSlotBytes * bands;
    }
    const uint64_t owners = field.owners.size();
    plan.fixed_bytes = kOwnerBytes * owners + kInstanceBytes * instances;
    const uint64_t budget = field.memory_budget;
    // The first test also guards the unsigned subtraction in the second. Every owner needs a slot
    // for its root: with 1000 fixed bytes, a slot cost of 500 and a budget of 1900, only (1900 -
    // 1000) / 500 = 1 slot fits, and two owners are refused.
    if (budget < plan.fixed_bytes || (budget - plan.fixed_bytes) / plan.cell_cost < owners)
        throw std::invalid_argument("Vulkan Turbid field hard budget cannot hold mandatory roots");
    if (samples > (kMaxU64 - owners) / 10) throw std::overflow_error("Vulkan Turbid field capacity planning overflow");
    plan.capacity = std::min((budget - plan.fixed_bytes) / plan.cell_cost, 10 * samples + owners);
    // The capacity is narrowed to uint32_t when the field is assembled, so a larger one has to
    // stop here.
    if (plan.capacity > 0xFFFFFFFFull)
        throw std::overflow_error("Vulkan Turbid field cell capacity exceeds device indexing");
    return plan;
}

// Step counters of one commit: allocation and upload checkpoints run across
// its fields (TurbidBufferStager).
class FieldStaging {
public:
    FieldStaging(VulkanSceneManager& scene, TurbidBufferStager& stager) : scene_(scene), stager_(stager) {}

    TurbidFieldBuffers stage(OwnedTurbidField& field);

private:
    const TurbidDomainBuffers& domain_buffers(const backend::TurbidFieldToken& token) const;
    const TurbidStateBuffers& state_buffers(const backend::TurbidFieldToken& token) const;
    void stage_observation_source(const OwnedTurbidField& field, TurbidFieldBuffers& entry, const FieldPlan& plan,
                                  const TurbidDomainBuffers& domain, const TurbidStateBuffers& state,
                                  uint32_t samples);
    void stage_instance_map(const OwnedTurbidField& field, TurbidFieldBuffers& entry);

    VulkanSceneManager& scene_;
    TurbidBufferStager& stager_;
};

[[noreturn]] void not_resident() {
    throw std::runtime_error("TurbidField requires resident Vulkan domain/state buffers. No fallback was performed.");
}

// Both buffers are required because the assembly and the observation source are given them. The
// reference points into the scene's table and holds only while that entry is there.
const TurbidDomainBuffers& FieldStaging::domain_buffers(const backend::TurbidFieldToken& token) const {
    const auto held = scene_.turbid_domain_buffers.find(token.domain_id);
    if (held == scene_.turbid_domain_buffers.end() || !held->second.samples || !held->second.owner_offsets)
        not_resident();
    return held->second;
}

// The spectra may be absent here; only a SIF field needs them, and stage_observation_source checks
// for that.
const TurbidStateBuffers& FieldStaging::state_buffers(const backend::TurbidFieldToken& token) const {
    const auto held = scene_.turbid_state_buffers.find(token.state_token.state_id);
    if (held == scene_.turbid_state_buffers.end() || !held->second.state) not_resident();
    return held->second;
}

// The device topology and what it counted replace the host's pending field.
void write_back(OwnedTurbidField& field, const backend::VulkanTurbidFieldAssemblyResult& built,
                const FieldPlan& plan) {
    // The flag marks a pending topology and is cleared below, so writing the same field back twice
    // throws. This and the budget test come before the first assignment, so a refusal leaves the
    // field unchanged.
    if (!field.device_topology) throw std::logic_error("device topology cannot replace an authoritative host field");
    const uint64_t resident = plan.capacity * plan.cell_cost + plan.fixed_bytes;
    if (field.memory_budget < resident)
        throw std::invalid_argument("Vulkan Turbid field resident buffers exceed the hard budget");
    field.cells = built.cells;
    field.owner_cell_offsets = built.owner_cell_offsets;
    field.resident_bytes = resident;
    // Resident bytes count every planned slot, the minimum only the cells built: capacity 1002,
    // slot cost 500, 1000 fixed bytes and 40 cells give 502,000 resident and 21,000 minimum.
    field.minimum_resident_bytes = built.cells.size() * plan.cell_cost + plan.fixed_bytes;
    field.max_leaf_samples = built.max_leaf_samples;
    field.ancestor_fallback_count = built.ancestor_fallback_count;
    field.fallback_probe_position = built.fallback_probe_position;
    field.fallback_probe_normal = built.fallback_probe_normal;
    field.device_topology = false;
    field.device_key_generation_count = field.device_sort_count = field.device_split_count = 1;
    field.device_classify_invocation_count = built.classify_invocation_count;
    field.device_scan_invocation_count = built.scan_invocation_count;
    field.device_fill_invocation_count = built.fill_invocation_count;
    field.topology_source = "vulkan.slang.device";
}

// Runs the steps in the order their data needs: bounds and zeroed ranges first, then the assembly
// that fills cells and bins, then the spectra computed from them. write_back follows the device
// steps, so the field keeps its pending topology if one of them throws.
TurbidFieldBuffers FieldStaging::stage(OwnedTurbidField& field) {
    const TurbidDomainBuffers& domain = domain_buffers(field.token);
    const TurbidStateBuffers& state = state_buffers(field.token);
    std::vector<backend::DeviceTurbidFieldBounds> bounds;
    bounds.reserve(field.owner_bounds.size());
    for (const backend::TurbidFieldOwnerBounds& b : field.owner_bounds) bounds.push_back(backend::to_device_bounds(b));
    const backend::TurbidDomainStorage::Resident& resident = scene_.turbid_domains.resident(field.token.domain_id);
    const backend::TurbidSamplingDebugResult& pool = resident.sample_pool;
    const FieldPlan plan = plan_field(field, pool.samples.size(), scene_.instances.size());
    const uint64_t owners = field.owners.size();

    TurbidFieldBuffers entry;
    // Sized by the planned capacity, since the number of cells is known only after the kernel has
    // run; slots left unused stay allocated and are charged to the budget.
    entry.cells = stager_.allocate(plan.capacity * sizeof(backend::DeviceTurbidFieldCell));
    entry.bounds = stager_.allocate(owners * kOwnerBytes);
    entry.bins = stager_.allocate(plan.capacity * backend::kTurbidBinsPerCell * sizeof(backend::DeviceTurbidFieldBin));
    // Needed only during this call, so it is made outside the stager and dropped on return. Its 16
    // bytes per owner must equal the size the assembly expects, or the assembly throws.
    Buffer owner_ranges(scene_.context, owners * 16, kTurbidResidentUsage, kHostVisibleCoherent,
                        kDeviceLocalHostVisibleCoherent);
    stager_.upload(*entry.bounds, bounds.data(), owners * kOwnerBytes);
    const std::vector<uint8_t> zeros(owners * 16, 0);
    stager_.upload(owner_ranges, zeros.data(), zeros.size());

    scene_.fail_turbid_commit_if("field_assembly");
    const uint32_t samples = static_cast<uint32_t>(pool.samples.size());
    const backend::VulkanTurbidFieldAssemblyResult built = backend::assemble_turbid_field_vulkan(
        scene_.context, shader_path_beside(scene_.trace_shader, "turbid_field_assemble.spv"), *domain.samples,
        *state.state, *domain.owner_offsets, *entry.cells, *entry.bounds, *entry.bins, owner_ranges,
        pool.owner_offsets, samples, static_cast<uint32_t>(owners), static_cast<uint32_t>(plan.capacity),
        pool.config.max_samples_per_leaf_cell, field.channels);
    entry.cell_count = static_cast<uint32_t>(built.cells.size());
    if (field.observation_kind != TurbidObservationSourceKind::none)
        stage_observation_source(field, entry, plan, domain, state, samples);
    stage_instance_map(field, entry);
    write_back(field, built, plan);

    // These are device slots for use with the device buffers, while field.cells is packed and
    // numbered on the host.
    entry.owner_root_cells = built.owner_root_cells;
    entry.owner_count = static_cast<uint32_t>(owners);
    entry.field_revision = field.token.field_revision;
    entry.domain_id = field.token.domain_id;
    entry.state_id = field.token.state_token.state_id;
    scene_.turbid_field_counters.device_assembly_count += 1;
    return entry;
}

// Allocates one float per band, slot and bin for each side, the amount kBandSlotBytes charged to
// the plan. Both sides are allocated before the SIF checks; if one of those throws, the commit's
// handler counts the buffers as freed.
void FieldStaging::stage_observation_source(const OwnedTurbidField& field, TurbidFieldBuffers& entry,
                                            const FieldPlan& plan, const TurbidDomainBuffers& domain,
                                            const TurbidStateBuffers& state, uint32_t samples) {
    const uint64_t bands = field.observation_wavelengths.size();
    const uint64_t values =
        backend::checked_element_count({bands, plan.capacity, backend::kTurbidBinsPerCell}, "Vulkan Turbid observation field");
    const uint64_t bytes = backend::checked_element_count({values, sizeof(float)}, "Vulkan Turbid observation field");
    entry.front_source = stager_.allocate(bytes);
    entry.back_source = stager_.allocate(bytes);
    const bool sif = field.observation_kind == TurbidObservationSourceKind::sif_emission;
    if (sif && (!state.direct_spectrum || !state.diffuse_spectrum))
        throw std::runtime_error("Resident Vulkan SIF field requires radiation buffers. No fallback was performed.");
    // The kernel reads excitation-band rows of the state's spectra.
    if (sif && state.spectral_band_count != field.excitation_wavelengths.size())
        throw std::invalid_argument("Turbid SIF source requires matching resident radiation bands");
    // Without SIF the spectra may be absent, and a reference cannot be null, so the state buffer
    // is passed for either one that is. For SIF the test above has already ruled this out.
    const Buffer& direct = state.direct_spectrum ? *state.direct_spectrum : *state.state;
    const Buffer& diffuse = state.diffuse_spectrum ? *state.diffuse_spectrum : *state.state;
    backend::assemble_turbid_observation_source_vulkan(
        scene_.context, shader_path_beside(scene_.trace_shader, "turbid_observation_source.spv"), *domain.samples,
        *state.state, direct, diffuse, *domain.owner_offsets, *entry.cells, *entry.bounds, *entry.bins,
        *entry.front_source, *entry.back_source, samples, entry.cell_count, field.observation_kind,
        field.observation_wavelengths, field.emissivity, field.excitation_wavelengths, field.sif_forward_matrix,
        field.sif_backward_matrix);
    entry.spectral_band_count = static_cast<uint32_t>(bands);
}

void FieldStaging::stage_instance_map(const OwnedTurbidField& field, TurbidFieldBuffers& entry) {
    const size_t instances = scene_.instances.size();
    const std::vector<uint32_t> map =
        backend::turbid_field_instance_map(field, scene_.turbid_domains.relations, instances);
    entry.instance_count = static_cast<uint32_t>(instances);
    // The count is set before this return, so a scene without instances gets an entry with 0
    // instances and no map buffer; Vulkan does not allow a buffer of size zero.
    if (instances == 0) return;
    entry.instance_map = stager_.allocate(instances * kInstanceBytes);
    stager_.upload(*entry.instance_map, map.data(), instances * kInstanceBytes);
}

// One differing member is enough, so an entry that shares the rest with its former version still
// counts as changed.
bool other_field_buffers(const TurbidFieldBuffers& former, const TurbidFieldBuffers& now) {
    return former.cells != now.cells || former.bounds != now.bounds || former.bins != now.bins ||
           former.front_source != now.front_source || former.back_source != now.back_source ||
           former.instance_map != now.instance_map;
}

}  // namespace

// Stages the fields into a separate buffer table and then swaps it in. next is moved from only
// after every field has passed, although its fields already take over the device topology while
// they are staged.
void VulkanSceneManager::commit_turbid_fields(backend::TurbidFieldStorage&& next) {
    const std::vector<uint64_t> ids = backend::sorted_turbid_table_ids(next.fields);
    // Declared outside the try block so that the handler can still ask how many buffers were made;
    // the table and the count below are outside it because the swap needs them.
    TurbidBufferStager stager(*this, turbid_field_counters.allocation_count, turbid_field_counters.upload_count);
    TurbidFieldBufferTable table;
    uint64_t made = 0;
    try {
        FieldStaging staging(*this, stager);
        TurbidFieldBufferTable staged;
        for (const uint64_t id : ids) {
            OwnedTurbidField& field = next.fields.at(id);
            // Called before the revision test, so the token of an unchanged field is also resolved
            // against the current domains and states.
            next.resolve(field.token, turbid_domains, turbid_states);
            const auto current = turbid_field_buffers.find(id);
            // With field 7 resident at revision 3, a commit holding field 7 at revision 3 and a
            // new field 9 stages only field 9.
            if (current != turbid_field_buffers.end() && current->second.field_revision == field.token.field_revision)
                continue;
            if (!staged.emplace(id, staging.stage(field)).second)
                throw std::invalid_argument("duplicate TurbidField in atomic commit");
        }
        // Joins the newly staged entries with the resident ones that were skipped. made is set
        // here but added to the generation count only after the swap.
        table = backend::assembled_buffer_table(ids, staged, turbid_field_buffers,
                                                turbid_field_counters.generation_count, made,
                                                "TurbidField buffer table lost an unchanged field");
        // The last points where the commit can still be refused: the new table is complete and the
        // resident one not yet swapped.
        fail_turbid_commit_if("field_table_stage");
        fail_turbid_commit_if("field_table_replace");
        fail_turbid_commit_if("field_removal");
    } catch (...) {
        turbid_field_counters.free_count += stager.created();
        throw;
    }

    // Swap: nothing below throws.
    turbid_field_buffers.swap(table);
    // A commit of the scene's own storage must not be moved onto itself, which could empty it.
    if (&next != &turbid_fields) turbid_fields = std::move(next);
    turbid_field_counters.generation_count += made;
    turbid_field_counters.commit_count += 1;
    // After the swap, table holds the former entries. They are compared with the new ones here,
    // while both sets still exist, and go when table leaves scope.
    turbid_field_counters.free_count +=
        backend::released_buffer_count(table, turbid_field_buffers, other_field_buffers);
}

}  // namespace qaro::vulkan
