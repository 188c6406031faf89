#pragma once
// The Turbid field table of a scene: per domain at most one field, an octree per
// owner of the domain's sample pool with 32 orientation bins per cell, built from
// one resident state and named by a field token. The media-aware camera path
// asks the table for the observation source of a leaf collision.
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/vec.hpp"
#include "turbid/turbid_samples.hpp"
#include "turbid/turbid_state_storage.hpp"
#include "turbid/turbid_state_token.hpp"
#include "turbid/turbid_state_values.hpp"

namespace qaro::backend {

struct TurbidFieldToken {
    uint64_t field_id = 0;
    uint64_t domain_id = 0;
    turbid::TurbidStateToken state_token;
    uint64_t field_revision = 0;
};

// The state quantities summed into the bins of each channel.
struct TurbidFieldChannels {
    TurbidStateField source = TurbidStateField::absorbed_sw_top;
    TurbidStateField direct = TurbidStateField::absorbed_sw_top;
    TurbidStateField diffuse = TurbidStateField::absorbed_sw_top;
};
bool operator==(const TurbidFieldChannels& a, const TurbidFieldChannels& b);

// The part of a state token that a field's identity pins: the state id and the
// eight revisions (not the stage, workflow revision or domain id).
bool same_field_state_identity(const turbid::TurbidStateToken& a, const turbid::TurbidStateToken& b);

// Which channel sum a lookup returns.
enum class TurbidFieldSourceKind : uint8_t { source = 0, direct = 1, diffuse = 2 };

// Exact names "source", "direct", "diffuse"; anything else is refused.
TurbidFieldSourceKind parse_turbid_field_source_kind(const std::string& text);

// Spectral block of a field: 0 none, 1 thermal emission, 2 SIF emission.
enum class TurbidObservationSourceKind : uint8_t { none = 0, thermal_emission = 1, sif_emission = 2 };

// One orientation bin: sums over the samples of a cell's subtree whose normal
// falls in the bin, with w the sample's leaf area and p its sunlit fraction.
struct TurbidFieldBin {
    double weight_sum = 0.0;
    double source_sum = 0.0;
    double direct_sum = 0.0;
    double diffuse_sum = 0.0;
    double source_square_sum = 0.0;
    uint64_t sample_count = 0;
};

constexpr uint32_t kTurbidFieldBinCount = 32;  // 8 azimuth x 4 zenith
constexpr uint32_t kTurbidFieldNoParent = 0xFFFFFFFFu;

struct TurbidFieldCell {
    uint64_t morton_code = 0;  // (path << (36 - 3 depth)) | depth; 0 for a root
    uint64_t path = 0;         // three bits per level, the top level highest
    uint32_t parent_index = kTurbidFieldNoParent;
    uint32_t owner_index = 0;
    uint32_t depth = 0;
    uint32_t sample_count = 0;  // samples of the whole subtree
    bool leaf = true;
    std::array<TurbidFieldBin, kTurbidFieldBinCount> bins{};
};

struct TurbidFieldOwnerBounds {
    float3 bounds_min{0.0f, 0.0f, 0.0f};
    float3 bounds_max{0.0f, 0.0f, 0.0f};
};

struct OwnedTurbidField {
    TurbidFieldToken token;
    TurbidFieldChannels channels;
    uint64_t memory_budget = 0;
    std::vector<turbid::TurbidSampleOwner> owners;
    std::vector<TurbidFieldOwnerBounds> owner_bounds;
    std::vector<uint64_t> owner_cell_offsets;  // owners + 1; empty while the device builds the tree
    std::vector<TurbidFieldCell> cells;        // owner after owner, depth-first pre-order
    double integrated_source = 0.0;
    uint64_t resident_bytes = 0;
    uint64_t minimum_resident_bytes = 0;
    uint32_t max_leaf_samples = 0;
    uint32_t ancestor_fallback_count = 0;
    float3 fallback_probe_position{0.0f, 0.0f, 0.0f};
    float3 fallback_probe_normal{0.0f, 0.0f, 1.0f};
    bool device_topology = false;
    uint64_t host_plan_cell_count = 0;
    uint64_t device_key_generation_count = 0;
    uint64_t device_sort_count = 0;
    uint64_t device_split_count = 0;
    uint64_t device_classify_invocation_count = 0;
    uint64_t device_scan_invocation_count = 0;
    uint64_t device_fill_invocation_count = 0;
    std::string topology_source = "native.host";
    TurbidObservationSourceKind observation_kind = TurbidObservationSourceKind::none;
    std::vector<float> observation_wavelengths;
    std::vector<float> emissivity;  // one value or one per band
    std::vector<float> excitation_wavelengths;
    std::vector<float> sif_forward_matrix;   // [emission][excitation]
    std::vector<float> sif_backward_matrix;  // [emission][excitation]
    std::vector<float> spectral_source_front;  // ((cell x 32) + bin) x bands + band
    std::vector<float> spectral_source_back;
    bool device_spectral_source_required = false;
};

// The caller's spectral inputs of a source field (kind 0 and all empty for a
// plain field); a field is reused only when they equal the stored ones.
struct TurbidSpectralInputs {
    TurbidObservationSourceKind kind = TurbidObservationSourceKind::none;
    std::vector<float> wavelengths;
    std::vector<float> emissivity;
    std::vector<float> excitation_wavelengths;
    std::vector<float> sif_forward_matrix;
    std::vector<float> sif_backward_matrix;
};

bool same_spectral_inputs(const OwnedTurbidField& field, const TurbidSpectralInputs& inputs);
// Moves the inputs into the field's spectral block (members 24 to 29).
void set_spectral_inputs(OwnedTurbidField& field, TurbidSpectralInputs&& inputs);

// Bytes a field of `cells` cells and `owners` owners holds (std::overflow_error
// when the count passes 64 bits).
uint64_t checked_field_byte_size(uint64_t cells, uint64_t owners);

// The one error of every field lookup by token.
[[noreturn]] void throw_stale_turbid_field_token();

struct TurbidFieldStorage {
    std::unordered_map<uint64_t, OwnedTurbidField> fields;  // by field id
    std::unordered_map<uint64_t, uint64_t> by_domain;       // domain id -> field id

    // The stored field the token names, after resolving its state; never a near match.
    const OwnedTurbidField& resolve(const TurbidFieldToken& token, const TurbidDomainStorage& domains,
                                    const TurbidStateStorage& states) const;

    // Builds the field of the token's state for its domain under a hard byte budget,
    // or returns the stored token when state, channels, budget and spectral inputs
    // are unchanged. A rebuild keeps the field id and raises the revision. Nothing
    // changes when it throws.
    TurbidFieldToken build(const TurbidDomainStorage& domains, const TurbidStateStorage& states,
                           const turbid::TurbidStateToken& state_token, TurbidFieldChannels channels,
                           uint64_t memory_budget, bool device_topology,
                           const TurbidSpectralInputs& spectral = TurbidSpectralInputs{});

    // The field serving as the observation source of `kind` for the Turbid
    // domain owned by `backend_instance`, or null when there is none.
    const OwnedTurbidField* observation_field_for_backend_instance(const TurbidDomainStorage& domains,
                                                                   const TurbidStateStorage& states,
                                                                   int32_t backend_instance,
                                                                   TurbidObservationSourceKind kind) const;

    // Spectral source value of `band` at a collision; throws std::invalid_argument
    // when no compatible resident field serves the instance.
    float lookup_spectral_backend_instance(const TurbidDomainStorage& domains, const TurbidStateStorage& states,
                                           int32_t backend_instance, const float* position, const float* normal,
                                           TurbidObservationSourceKind kind, uint64_t band, bool back) const;

    // The same value read from `field`, the instance's observation field as
    // `observation_field_for_backend_instance` returned it, without searching
    // again. `period` is the tile of a periodically repeated scene (0 x 0 for
    // none): a collision in a periodic image is read where it lies in the crown.
    float spectral_value_of(const OwnedTurbidField& field, const TurbidDomainStorage& domains, int32_t backend_instance,
                            const float* position, const float* normal, uint64_t band, bool back,
                            const float2& period) const;

private:
    void assemble(OwnedTurbidField& record, const TurbidDomainStorage& domains,
                  const TurbidDomainStorage::Resident& resident, const OwnedTurbidState& state,
                  bool device_topology) const;
};

// Drops every field whose domain or state no longer matches the given tables;
// states are never removed here.
void prune_incompatible_turbid_fields(TurbidFieldStorage& fields, const TurbidDomainStorage& domains,
                                      const TurbidStateStorage& states);

}  // namespace qaro::backend
