// Building a Turbid field from a resident state: one octree per owner over its
// leaf-area samples, split depth first until no leaf holds more samples than the
// domain's leaf cap, each cell summing its subtree's samples into 32 orientation
// bins. The byte budget is hard: every cell is admitted against it, and a tree
// that does not fit fails instead of being coarsened.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "turbid/turbid_device_records.hpp"
#include "turbid/turbid_field_fallbacks.hpp"
#include "turbid/turbid_field_items.hpp"
#include "turbid/turbid_field_layout.hpp"
#include "turbid/turbid_field_storage.hpp"

namespace qaro::backend {

namespace {

using turbid::TurbidStateToken;

constexpr uint64_t kCellBytes = 1576;  // 40-byte header + 32 bins of 48 bytes
// Largest count whose product with kCellBytes still fits in 64 bits; the remainder is 1439 bytes,
// so the 8 bytes added for a field without owners fit as well.
constexpr uint64_t kMaxCells = 11704786848800476ull;
// Largest count for which 24 * owners fits in 64 bits, which also covers the smaller 8 * owners +
// 8.
constexpr uint64_t kMaxOwners = 768614336404564650ull;

[[noreturn]] void byte_overflow(const char* item) { throw std::overflow_error(std::string(item) + " byte overflow"); }

// Tests before adding, because an unsigned sum would wrap silently and a huge field would then
// pass the budget check.
uint64_t add_checked(uint64_t a, uint64_t b) {
    if (a > std::numeric_limits<uint64_t>::max() - b) byte_overflow("Turbid field resident");
    return a + b;
}

[[noreturn]] void invalid(const char* message) { throw std::invalid_argument(message); }

// The bin lookup takes no layout argument and the cells hold a fixed set of bins, so a pool
// sampled with other counts cannot be binned here.
void require_default_orientation_layout(const TurbidSamplingConfig& config) {
    if (config.orientation_theta_bins != kTurbidFieldZenithBins || config.orientation_phi_bins != kTurbidFieldAzimuthBins)
        invalid("Task 7 TurbidField requires the default 4 x 8 orientation layout");
}

// Union of the bounds of the owner's authoritative parts.
TurbidFieldOwnerBounds owner_part_bounds(const TurbidSceneRelations& relations, uint64_t domain_key,
                                         const turbid::TurbidSampleOwner& owner) {
    // All four keys must agree, the domain key included, so the same instance, component and
    // medium in another domain does not match. The first match is taken.
    const auto relation = std::find_if(relations.owners.begin(), relations.owners.end(), [&](const TurbidSceneOwner& o) {
        return o.instance_id == owner.instance_id && o.component_id == owner.component_id &&
               o.medium_id == owner.medium_id && o.domain_key == domain_key;
    });
    if (relation == relations.owners.end()) invalid("Turbid field owner has no authoritative scene relation");
    const float inf = std::numeric_limits<float>::infinity();
    // Starts as an inverted box, so the first part sets both corners through min and max without a
    // special case.
    TurbidFieldOwnerBounds b{{inf, inf, inf}, {-inf, -inf, -inf}};
    bool any = false;
    for (const TurbidScenePart& part : relations.parts) {
        if (part.owner_id != relation->owner_id) continue;
        any = true;
        b.bounds_min = {std::min(b.bounds_min.x, part.bounds_min[0]), std::min(b.bounds_min.y, part.bounds_min[1]),
                        std::min(b.bounds_min.z, part.bounds_min[2])};
        b.bounds_max = {std::max(b.bounds_max.x, part.bounds_max[0]), std::max(b.bounds_max.y, part.bounds_max[1]),
                        std::max(b.bounds_max.z, part.bounds_max[2])};
    }
    // Without this check an owner with no parts would keep the inverted infinite box, and
    // positions could not be quantised in it.
    if (!any) invalid("Turbid field owner has no authoritative geometry part");
    return b;
}

// The sunlit/shaded mix of one channel for sample i.
double mixed_channel(const OwnedTurbidState& state, TurbidStateField channel, size_t i) {
    return turbid_field_mixed_channel(state.p_sun[i], state.sunlit[channel][i], state.shaded[channel][i]);
}

// Adds plain weighted sums, not means, so bins of different cells can be added together. The
// square term mixes the squares of the sunlit and shaded values instead of squaring their mix:
// with p = 0.25, s = 4 and h = 0 the mix is 1 but the square term is 4, which keeps the spread
// between the two leaf classes.
void accumulate_sample(TurbidFieldBin& bin, const OwnedTurbidState& state, const TurbidFieldChannels& channels,
                       size_t i, float weight) {
    const double w = weight;
    const double p = state.p_sun[i];
    const double q = 1.0 - p;
    const double s = state.sunlit[channels.source][i];
    const double h = state.shaded[channels.source][i];
    bin.weight_sum += w;
    bin.source_sum += w * mixed_channel(state, channels.source, i);
    bin.direct_sum += w * mixed_channel(state, channels.direct, i);
    bin.diffuse_sum += w * mixed_channel(state, channels.diffuse, i);
    bin.source_square_sum += w * (p * s * s + q * h * h);
    bin.sample_count += 1;
}

uint32_t orientation_bin(const float* normal) {
    const int32_t bin = turbid_field_orientation_bin_or_none(normal[0], normal[1], normal[2]);
    if (bin < 0) invalid("Turbid field lookup normal is zero");
    return static_cast<uint32_t>(bin);
}

// Depth-first construction of one owner's tree under the record's budget.
class OwnerTreeBuilder {
public:
    // A null host_state builds the topology alone and leaves the bins unfilled. The builder keeps
    // references to the record and the sample pool, so both must outlive it.
    OwnerTreeBuilder(OwnedTurbidField& record, const TurbidDomainStorage::Resident& resident,
                     const OwnedTurbidState* host_state, uint32_t owner_index)
        : record_(record),
          samples_(resident.sample_pool.samples),
          state_(host_state),
          cap_(resident.sample_pool.config.max_samples_per_leaf_cell),
          owner_index_(owner_index),
          bounds_(record.owner_bounds[owner_index]),
          owners_(record.owners.size()) {}

    // Appends the cell for list, then recurses into its occupied octants in order 0 to 7, so a
    // parent precedes its children and a subtree forms one run. The path gains one octal digit per
    // level: octant 3 of the root has path 3, and octant 5 below it has path 3 * 8 + 5 = 29.
    void split_cell(const std::vector<uint64_t>& list, uint64_t path, uint32_t depth, uint32_t parent) {
        // Checked before the push, so the record does not grow past its budget. With one owner, a
        // root alone needs 1576 + 24 + 24 + 16 = 1640 bytes and a second cell raises that to 3216.
        if (checked_field_byte_size(record_.cells.size() + 1, owners_) > record_.memory_budget)
            invalid("Turbid field memory budget cannot hold the next cell");
        // Kept as an index because later push_back calls may move the cells; the reference taken
        // below is used only before the recursion starts.
        const uint32_t index = static_cast<uint32_t>(record_.cells.size());
        record_.cells.push_back(new_cell(list, path, depth, parent));
        if (state_ != nullptr) {
            TurbidFieldCell& cell = record_.cells[index];
            for (uint64_t i : list)
                accumulate_sample(cell.bins[orientation_bin(samples_[i].normal)], *state_, record_.channels, i,
                                  samples_[i].weight);
        }
        // An owner without samples ends here too, with its root as an empty leaf.
        if (list.size() <= cap_) return;
        // Samples that quantise to the same steps fall into the same octant at each depth, so
        // splitting alone would not separate them. This limit ends the recursion with an error
        // when more than cap_ of them coincide.
        if (depth > kTurbidFieldMaxDepth - 1) invalid("Turbid field depth cannot satisfy its leaf sample cap");
        std::vector<uint64_t> children[8];
        for (uint64_t i : list)
            children[turbid_field_octant(turbid_field_steps(samples_[i].position, bounds_.bounds_min, bounds_.bounds_max),
                                         depth + 1)]
                .push_back(i);
        // Reserves nothing but fails early: with 1 cell stored and 3 occupied octants, 4 cells
        // must fit. The check at the top of split_cell is still needed, since descendants of the
        // first child use up room before its siblings are added.
        uint64_t occupied = 0;
        for (const auto& child : children) occupied += child.empty() ? 0 : 1;
        if (checked_field_byte_size(record_.cells.size() + occupied, owners_) > record_.memory_budget)
            invalid("Turbid field memory budget cannot satisfy leaf sample cap");
        record_.cells[index].leaf = false;
        for (uint32_t o = 0; o < 8; ++o) {
            // Empty octants get no cell, so a parent may have fewer than eight children and a
            // lookup can stop at an inner cell.
            if (children[o].empty()) continue;
            split_cell(children[o], path * 8 + o, depth + 1, index);
            // Swapping with an empty vector gives the memory back, which clear() need not do;
            // finished index lists are thus not held while the siblings are built.
            std::vector<uint64_t>().swap(children[o]);
        }
    }

private:
    TurbidFieldCell new_cell(const std::vector<uint64_t>& list, uint64_t path, uint32_t depth, uint32_t parent) const {
        TurbidFieldCell cell;
        cell.morton_code = turbid_field_cell_key(path, depth);
        cell.path = path;
        cell.parent_index = parent;
        cell.owner_index = owner_index_;
        cell.depth = depth;
        // Counts the samples of the whole subtree, so a split cell's count equals the sum over its
        // children.
        cell.sample_count = static_cast<uint32_t>(list.size());
        return cell;
    }

    OwnedTurbidField& record_;
    const std::vector<turbid::TurbidLeafAreaSample>& samples_;
    const OwnedTurbidState* state_;
    uint64_t cap_;
    uint32_t owner_index_;
    TurbidFieldOwnerBounds bounds_;
    uint64_t owners_;
};

// Needs the finished cells and owner_cell_offsets. Without host values the bins are unfilled, so
// only the largest leaf is found, and the fallback count and integrated source are left alone.
void leaf_statistics(OwnedTurbidField& record, bool host_values) {
    const TurbidFieldLeafStatistics stats = turbid_field_leaf_statistics(
        record.cells, record.owner_bounds,
        [&record](uint32_t c, uint32_t b) { return record.cells[c].bins[b].weight_sum > 0.0; }, host_values);
    record.max_leaf_samples = stats.max_leaf_samples;
    record.ancestor_fallback_count = stats.ancestor_fallback_count;
    record.fallback_probe_position = stats.fallback_probe_position;
    record.fallback_probe_normal = stats.fallback_probe_normal;
    if (!host_values) return;
    // Adds up the root bins only, since a root already sums its whole tree; including deeper cells
    // would count a sample once per level. The bound k + 1 leaves out the closing offset, which is
    // no root.
    for (size_t k = 0; k + 1 < record.owner_cell_offsets.size(); ++k)
        for (const TurbidFieldBin& bin : record.cells[record.owner_cell_offsets[k]].bins)
            record.integrated_source += bin.source_sum;
}

}  // namespace

// Size of the cells plus the per-owner tables, throwing std::overflow_error instead of wrapping.
// For 3 cells and 2 owners: 4728 + 48 + 48 + 24 = 4848 bytes.
uint64_t checked_field_byte_size(uint64_t cells, uint64_t owners) {
    if (cells > kMaxCells) byte_overflow("Turbid field cell");
    const uint64_t cell_bytes = kCellBytes * cells;
    if (owners == 0) return cell_bytes + 8;
    if (owners > kMaxOwners) byte_overflow("Turbid field owner");
    uint64_t total = add_checked(cell_bytes, 24 * owners);  // owner records
    total = add_checked(total, 24 * owners);                // owner bounds
    return add_checked(total, 8 * owners + 8);              // cell offsets with the closing one
}

// Compares whole arrays element by element, so reordered wavelengths count as a different block.
bool same_spectral_inputs(const OwnedTurbidField& field, const TurbidSpectralInputs& inputs) {
    return field.observation_kind == inputs.kind && field.observation_wavelengths == inputs.wavelengths &&
           field.emissivity == inputs.emissivity && field.excitation_wavelengths == inputs.excitation_wavelengths &&
           field.sif_forward_matrix == inputs.sif_forward_matrix &&
           field.sif_backward_matrix == inputs.sif_backward_matrix;
}

// Moves the arrays out of inputs, so the caller must not rely on their contents afterwards. The
// build compares this block but does not store it; this function writes it into a record.
void set_spectral_inputs(OwnedTurbidField& field, TurbidSpectralInputs&& inputs) {
    field.observation_kind = inputs.kind;
    field.observation_wavelengths = std::move(inputs.wavelengths);
    field.emissivity = std::move(inputs.emissivity);
    field.excitation_wavelengths = std::move(inputs.excitation_wavelengths);
    field.sif_forward_matrix = std::move(inputs.sif_forward_matrix);
    field.sif_backward_matrix = std::move(inputs.sif_backward_matrix);
}

// Returns the stored token when state, channels, budget and spectra all match; otherwise it
// assembles a new record and swaps it in for the domain's old one.
TurbidFieldToken TurbidFieldStorage::build(const TurbidDomainStorage& domains, const TurbidStateStorage& states,
                                           const TurbidStateToken& state_token, TurbidFieldChannels channels,
                                           uint64_t memory_budget, bool device_topology,
                                           const TurbidSpectralInputs& spectral) {
    if (memory_budget == 0) invalid("Turbid field memory budget must be positive");
    const OwnedTurbidState& state = states.resolve(state_token, domains);
    const TurbidDomainStorage::Resident& resident = domains.resident(state.domain_id);

    const auto held = by_domain.find(state.domain_id);
    if (held != by_domain.end()) {
        const OwnedTurbidField& stored = fields.at(held->second);
        // A different spectral block is a different field: reusing the token would
        // leave copies made from the old block looking current.
        if (same_field_state_identity(stored.token.state_token, state_token) && stored.channels == channels &&
            stored.memory_budget == memory_budget && same_spectral_inputs(stored, spectral))
            return stored.token;
    }

    // Assembled as a local, so an exception from assemble leaves the domain's existing field in
    // place.
    OwnedTurbidField record;
    record.token.domain_id = state.domain_id;
    record.token.state_token = state_token;
    record.channels = channels;
    record.memory_budget = memory_budget;
    assemble(record, domains, resident, state, device_topology);

    // A rebuild keeps its field id, and emplace does not replace an existing key, so the old
    // record has to go first.
    if (held != by_domain.end()) fields.erase(held->second);
    by_domain[state.domain_id] = record.token.field_id;
    // Copied out before the record is moved into the map.
    const TurbidFieldToken token = record.token;
    fields.emplace(token.field_id, std::move(record));
    return token;
}

// Fills owners, bounds and token for both kinds of build, then the octrees for a host topology. It
// changes neither map; build stores the result.
void TurbidFieldStorage::assemble(OwnedTurbidField& record, const TurbidDomainStorage& domains,
                                  const TurbidDomainStorage::Resident& resident, const OwnedTurbidState& state,
                                  bool device_topology) const {
    const TurbidSamplingDebugResult& pool = resident.sample_pool;
    record.owners = pool.owners;
    record.owner_bounds.reserve(pool.owners.size());
    for (const turbid::TurbidSampleOwner& owner : pool.owners)
        record.owner_bounds.push_back(owner_part_bounds(domains.relations, resident.domain_key(), owner));

    const auto held = by_domain.find(record.token.domain_id);
    if (held == by_domain.end()) {
        record.token.field_id = allocate_turbid_id(turbid_field_id_counter);
        record.token.field_revision = 1;
    } else {
        const OwnedTurbidField& stored = fields.at(held->second);
        // Refuses to wrap, because revisions that start again would let an old token equal a new
        // one. Normally a rebuild goes from, say, revision 4 to 5 under the same id.
        if (stored.token.field_revision == std::numeric_limits<uint64_t>::max())
            throw std::overflow_error("Turbid field revision overflow");
        record.token.field_id = stored.token.field_id;
        record.token.field_revision = stored.token.field_revision + 1;
    }

    require_default_orientation_layout(pool.config);
    // Leaves with owners, bounds and token but no cells, offsets or byte sizes, and without
    // testing the budget.
    if (device_topology) {
        record.topology_source = "vulkan.slang.pending";
        record.device_topology = true;
        return;
    }
    // When the state's values live on the device, the octree is still built here from the sample
    // positions, with its bins unfilled.
    const bool host_values = state.device_resident == 0;
    const uint64_t owners = pool.owners.size();
    // Holds owners + 1 entries in the end: trees of 5 and 3 cells give 0, 5, 8.
    record.owner_cell_offsets.assign(1, 0);
    // Each owner gets a root even without samples, so one cell per owner is the least the budget
    // must hold.
    if (checked_field_byte_size(owners, owners) > record.memory_budget)
        invalid("Turbid field memory budget cannot hold mandatory roots");
    for (uint32_t k = 0; k < owners; ++k) {
        std::vector<uint64_t> root;
        root.reserve(pool.owner_offsets[k + 1] - pool.owner_offsets[k]);
        // Lists pool-wide indices, not positions within the owner, because the state arrays are
        // indexed by the same i.
        for (uint64_t i = pool.owner_offsets[k]; i < pool.owner_offsets[k + 1]; ++i) root.push_back(i);
        OwnerTreeBuilder(record, resident, host_values ? &state : nullptr, k)
            .split_cell(root, 0, 0, kTurbidFieldNoParent);
        record.owner_cell_offsets.push_back(record.cells.size());
    }
    record.resident_bytes = record.minimum_resident_bytes = checked_field_byte_size(record.cells.size(), owners);
    leaf_statistics(record, host_values);
    if (!host_values) record.topology_source = "native.host-topology.device-values";
}

}  // namespace qaro::backend
