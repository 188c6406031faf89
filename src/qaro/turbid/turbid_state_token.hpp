#pragma once
// The handle of a Turbid state: its identity, the workflow step that produced it
// and every revision it was computed from. Each use of a token compares it field
// by field with the resident tables, so a token of another scene, domain or
// revision can never read someone else's values.
#include <cstdint>
#include <string>

namespace qaro::turbid {

// Workflow step that produced a state; values 4 to 255 are reserved.
enum class TurbidWorkflowStage : uint8_t { generic = 0, radiation = 1, static_physiology = 2, energy_balance = 3 };

struct TurbidStateToken {
    uint64_t state_id = 0;
    uint64_t domain_id = 0;
    uint8_t stage = 0;  // TurbidWorkflowStage
    uint64_t workflow_revision = 1;
    uint64_t domain_revision = 0;
    uint64_t transport_revision = 0;
    uint64_t state_revision = 0;
    uint64_t geometry_revision = 0;
    uint64_t property_revision = 0;
    uint64_t illumination_revision = 0;
    uint64_t microclimate_revision = 0;
    uint64_t sampling_revision = 0;
};

// Two tokens are the same token only when all twelve fields are equal.
bool operator==(const TurbidStateToken& a, const TurbidStateToken& b);
inline bool operator!=(const TurbidStateToken& a, const TurbidStateToken& b) { return !(a == b); }

// Throws std::invalid_argument "reserved Turbid workflow stage" above 3.
void require_known_turbid_workflow_stage(uint8_t stage);
const char* turbid_workflow_stage_name(uint8_t stage);
// Exact, case-sensitive inverse of turbid_workflow_stage_name.
uint8_t parse_turbid_workflow_stage(const std::string& name);

// Identity, stage and revision rules of a usable token; first failure wins.
void validate_turbid_state_token(const TurbidStateToken& token);

// The one error of every lookup that finds no matching resident state.
[[noreturn]] void throw_stale_turbid_state_token();

}  // namespace qaro::turbid
