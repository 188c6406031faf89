// State tokens: validation order, stage names and field-by-field identity.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "turbid/turbid_state_token.hpp"
#include "turbid/turbid_state_values.hpp"

using namespace qaro::turbid;

namespace {

// Exercises the state token's validator, comparison, stage names and stale-token error, plus the
// name table of the state fields. Validation and equality cases begin with one token whose twelve
// fields hold distinct non-zero values, then alter it through small lambdas. Failures are compared
// by message text, so the wording thrown by the validator is part of what is fixed here. The name
// tests go both ways, from code to name and back, then try inputs just outside the tables.
TurbidStateToken valid_token() {
    TurbidStateToken t;
    t.state_id = 11;
    t.domain_id = 3;
    t.stage = 1;
    t.workflow_revision = 2;
    t.domain_revision = 4;
    t.transport_revision = 5;
    t.state_revision = 6;
    t.geometry_revision = 7;
    t.property_revision = 8;
    t.illumination_revision = 9;
    t.microclimate_revision = 10;
    t.sampling_revision = 12;
    return t;
}

// Turns both outcomes into a string so that passing and failing tokens can share one table. Only
// std::invalid_argument is caught; another exception type escapes and fails the test.
std::string validation_message(const TurbidStateToken& t) {
    try {
        validate_turbid_state_token(t);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<valid>";
}

struct TokenCase {
    // Edits a fresh valid token in place.
    std::function<void(TurbidStateToken&)> change;
    // The whole expected text, or "<valid>" when validation should pass.
    const char* message;
};

}  // namespace

TEST(TurbidStateToken, ValidationChecksInOrderAndFirstFailureWins) {
    // Most failing rows break two fields: the one whose message is expected and one that is
    // checked later. Swapping two checks therefore changes the reported message. In the second row
    // both ids are 0 and the state id must win. The rows also show that geometry is checked before
    // transport and the state revision last.
    const std::vector<TokenCase> cases = {
        {[](TurbidStateToken&) {}, "<valid>"},
        {[](TurbidStateToken& t) { t.state_id = 0; t.domain_id = 0; }, "state token id must be non-zero"},
        {[](TurbidStateToken& t) { t.domain_id = 0; t.stage = 7; }, "state token domain id must be non-zero"},
        {[](TurbidStateToken& t) { t.stage = 4; t.workflow_revision = 0; }, "reserved Turbid workflow stage"},
        {[](TurbidStateToken& t) { t.stage = 255; }, "reserved Turbid workflow stage"},
        {[](TurbidStateToken& t) { t.workflow_revision = 0; t.domain_revision = 0; }, "workflow revision must be non-zero"},
        {[](TurbidStateToken& t) { t.domain_revision = 0; t.geometry_revision = 0; }, "domain revision must be non-zero"},
        {[](TurbidStateToken& t) { t.geometry_revision = 0; t.transport_revision = 0; }, "geometry revision must be non-zero"},
        {[](TurbidStateToken& t) { t.transport_revision = 0; t.property_revision = 0; }, "transport revision must be non-zero"},
        {[](TurbidStateToken& t) { t.property_revision = 0; t.illumination_revision = 0; }, "property revision must be non-zero"},
        {[](TurbidStateToken& t) { t.illumination_revision = 0; t.microclimate_revision = 0; }, "illumination revision must be non-zero"},
        {[](TurbidStateToken& t) { t.microclimate_revision = 0; t.sampling_revision = 0; }, "microclimate revision must be non-zero"},
        {[](TurbidStateToken& t) { t.sampling_revision = 0; t.state_revision = 0; }, "sampling revision must be non-zero"},
        {[](TurbidStateToken& t) { t.state_revision = 0; }, "state revision must be non-zero"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // A new token per case keeps one row's damage from leaking into the next.
        TurbidStateToken t = valid_token();
        cases[i].change(t);
        EXPECT_EQ(validation_message(t), cases[i].message) << "case " << i;
    }
}

TEST(TurbidStateToken, DefaultTokenIsNotValid) {
    // Stage 0 and workflow revision 1 would pass their own checks, so the default token is
    // rejected for its unset id.
    const TurbidStateToken t;
    EXPECT_EQ(t.workflow_revision, 1u);
    EXPECT_EQ(t.stage, 0u);
    EXPECT_EQ(validation_message(t), "state token id must be non-zero");
}

TEST(TurbidStateToken, EveryFieldTakesPartInEquality) {
    // One increment per field. The index printed on failure counts these lambdas from left to
    // right, row by row. A field added to the token needs its own entry, because the loop cannot
    // notice one that is absent.
    const std::vector<std::function<void(TurbidStateToken&)>> changes = {
        [](TurbidStateToken& t) { ++t.state_id; },          [](TurbidStateToken& t) { ++t.domain_id; },
        [](TurbidStateToken& t) { ++t.stage; },             [](TurbidStateToken& t) { ++t.workflow_revision; },
        [](TurbidStateToken& t) { ++t.domain_revision; },   [](TurbidStateToken& t) { ++t.transport_revision; },
        [](TurbidStateToken& t) { ++t.state_revision; },    [](TurbidStateToken& t) { ++t.geometry_revision; },
        [](TurbidStateToken& t) { ++t.property_revision; }, [](TurbidStateToken& t) { ++t.illumination_revision; },
        [](TurbidStateToken& t) { ++t.microclimate_revision; }, [](TurbidStateToken& t) { ++t.sampling_revision; },
    };
    const TurbidStateToken base = valid_token();
    // Two separately built tokens must match; otherwise the inequality checks below would prove
    // nothing.
    EXPECT_TRUE(base == valid_token());
    for (size_t i = 0; i < changes.size(); ++i) {
        TurbidStateToken t = base;
        changes[i](t);
        EXPECT_TRUE(t != base) << "field " << i;
    }
}

TEST(TurbidStateToken, StageNamesParseExactly) {
    // The position in the array is the stage code, so the order matters.
    const char* names[] = {"generic", "radiation", "static_physiology", "energy_balance"};
    for (uint8_t s = 0; s < 4; ++s) {
        EXPECT_STREQ(turbid_workflow_stage_name(s), names[s]);
        EXPECT_EQ(parse_turbid_workflow_stage(names[s]), s);
    }
    // Near misses in case, trailing space, emptiness and punctuation: the parser neither trims nor
    // folds case.
    for (const char* bad : {"Radiation", "radiation ", "", "energy-balance"}) {
        EXPECT_THROW(
            {
                try {
                    parse_turbid_workflow_stage(bad);
                } catch (const std::invalid_argument& e) {
                    EXPECT_STREQ(e.what(), "reserved Turbid workflow stage");
                    // Rethrown so that EXPECT_THROW still sees the exception after its text has
                    // been checked.
                    throw;
                }
            },
            std::invalid_argument)
            << bad;
    }
    // The first code past the four named stages.
    EXPECT_THROW(turbid_workflow_stage_name(4), std::invalid_argument);
}

TEST(TurbidStateToken, StaleTokenErrorText) {
    try {
        throw_stale_turbid_state_token();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.");
    }
}

TEST(TurbidStateField, NamesRoundTripInCodeOrder) {
    using qaro::backend::TurbidStateField;
    // The position is the numeric field code, so reordering the enum breaks this test.
    const char* names[] = {"absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar",
                           "absorbed_lw_top", "absorbed_lw_bottom", "temperature",        "an",
                           "gs",              "ci",                 "phi_f",              "sensible_heat",
                           "latent_heat",     "emitted_longwave"};
    for (uint8_t code = 0; code < 14; ++code) {
        const auto field = static_cast<TurbidStateField>(code);
        EXPECT_STREQ(qaro::backend::turbid_state_field_name(field), names[code]);
        // The lookup returns an optional; an empty one compares unequal to the field and fails
        // here.
        EXPECT_EQ(qaro::backend::find_turbid_state_field(names[code]), field);
    }
    // An unknown name gives an empty optional, while an unknown code throws. "An" differs from
    // "an" only in case, and 14 is one past the last code.
    EXPECT_FALSE(qaro::backend::find_turbid_state_field("An").has_value());
    EXPECT_THROW(qaro::backend::turbid_state_field_name(static_cast<TurbidStateField>(14)), std::invalid_argument);
}
