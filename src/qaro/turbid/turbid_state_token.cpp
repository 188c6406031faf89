/*
 * Compares, checks and names the tokens that identify a stored Turbid state. Equality covers both
 * ids, the stage and the revisions, so a change in one of them is enough to make a token differ
 * from the stored one. Stages travel as plain bytes, and their range is checked before one is used
 * as an index.
 */
#include "turbid/turbid_state_token.hpp"

#include <stdexcept>

#include "core/checks.hpp"

namespace qaro::turbid {

namespace {
// A name's position is its stage code, so the order must follow TurbidWorkflowStage: "radiation"
// parses to 1, and 1 reads back as "radiation".
constexpr const char* kStageNames[] = {"generic", "radiation", "static_physiology", "energy_balance"};
}

bool operator==(const TurbidStateToken& a, const TurbidStateToken& b) {
    return a.state_id == b.state_id && a.domain_id == b.domain_id && a.stage == b.stage &&
           a.workflow_revision == b.workflow_revision && a.domain_revision == b.domain_revision &&
           a.transport_revision == b.transport_revision && a.state_revision == b.state_revision &&
           a.geometry_revision == b.geometry_revision && a.property_revision == b.property_revision &&
           a.illumination_revision == b.illumination_revision &&
           a.microclimate_revision == b.microclimate_revision && a.sampling_revision == b.sampling_revision;
}

void require_known_turbid_workflow_stage(uint8_t stage) {
    // energy_balance serves as the last valid code. A further stage needs this bound, kStageNames
    // and the loop limit in parse_turbid_workflow_stage changed together.
    if (stage > static_cast<uint8_t>(TurbidWorkflowStage::energy_balance))
        throw std::invalid_argument("reserved Turbid workflow stage");
}

const char* turbid_workflow_stage_name(uint8_t stage) {
    require_known_turbid_workflow_stage(stage);
    return kStageNames[stage];
}

uint8_t parse_turbid_workflow_stage(const std::string& name) {
    for (uint8_t s = 0; s < 4; ++s)
        if (name == kStageNames[s]) return s;
    throw std::invalid_argument("reserved Turbid workflow stage");
}

// Checks form only, not whether the state exists. Ids and revisions must not be zero; the stage
// alone may be 0, which is "generic".
void validate_turbid_state_token(const TurbidStateToken& t) {
    using backend::require_nonzero;
    require_nonzero(t.state_id, "state token id");
    require_nonzero(t.domain_id, "state token domain id");
    require_known_turbid_workflow_stage(t.stage);
    require_nonzero(t.workflow_revision, "workflow revision");
    require_nonzero(t.domain_revision, "domain revision");
    require_nonzero(t.geometry_revision, "geometry revision");
    require_nonzero(t.transport_revision, "transport revision");
    require_nonzero(t.property_revision, "property revision");
    require_nonzero(t.illumination_revision, "illumination revision");
    require_nonzero(t.microclimate_revision, "microclimate revision");
    require_nonzero(t.sampling_revision, "sampling revision");
    require_nonzero(t.state_revision, "state revision");
}

void throw_stale_turbid_state_token() {
    throw std::invalid_argument(
        "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.");
}

}  // namespace qaro::turbid
