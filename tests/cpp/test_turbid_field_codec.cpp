// The Python forms of Turbid fields: channel selections and field token
// dictionaries, which embed the state token's keys and share "domain_id".
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "module/turbid_field_codec.hpp"
#include "module/turbid_state_codec.hpp"
#include "turbid_python_fixtures.hpp"
#include "turbid_state_fixtures.hpp"

using namespace qaro::module;
using qaro::backend::TurbidFieldChannels;
using qaro::backend::TurbidFieldToken;
using qaro::backend::TurbidStateField;
using turbid_python::eval;
using turbid_python::python_failure;
namespace py = pybind11;

namespace {

using Failure = std::pair<std::string, std::string>;

// The revisions come in groups of 2, 4 and 6, so a value read from the wrong group shows up. Both
// domain ids are 5: the dictionary has one key for them, and unequal ids could not survive the
// round trip.
TurbidFieldToken sample_field_token() {
    TurbidFieldToken t;
    t.field_id = 77;
    t.domain_id = 5;
    t.field_revision = 3;
    qaro::turbid::TurbidStateToken& s = t.state_token;
    s.state_id = 8;
    s.domain_id = 5;
    s.stage = 1;
    s.workflow_revision = s.domain_revision = s.transport_revision = s.state_revision = 2;
    s.geometry_revision = s.property_revision = s.illumination_revision = 4;
    s.microclimate_revision = s.sampling_revision = 6;
    return t;
}

// The dictionary a field build returns: the state token's keys and the field's own.
py::dict field_token_dict(const TurbidFieldToken& t) {
    // The state token's dictionary already brings domain_id, so only the field's own two keys are
    // added.
    py::dict d = turbid_state_token_to_dict(t.state_token, "embree", "embree.cpp.turbid_field");
    d["field_id"] = py::int_(t.field_id);
    d["field_revision"] = py::int_(t.field_revision);
    return d;
}

bool same_token(const TurbidFieldToken& a, const TurbidFieldToken& b) {
    return a.field_id == b.field_id && a.domain_id == b.domain_id && a.field_revision == b.field_revision &&
           a.state_token == b.state_token;
}

}  // namespace

TEST(TurbidFieldCodec, TokenDictionaryReadsBack) {
    turbid_python::ensure_interpreter();
    const TurbidFieldToken t = sample_field_token();
    EXPECT_TRUE(same_token(turbid_field_token_from_dict(field_token_dict(t)), t));
    // Zero field identifiers are read; refusing them is the resolve's job.
    py::dict zero = field_token_dict(t);
    zero["field_id"] = 0;
    EXPECT_EQ(turbid_field_token_from_dict(zero).field_id, 0u);

    struct Case {
        const char* statement;
        Failure failure;
    };
    // The KeyError texts carry quotes because Python prints a KeyError as the repr of its key. A
    // negative integer is refused with the same wording as a wrong type, hence "not int" for -3. A
    // zero domain id is reported by the state token's check.
    const std::vector<Case> cases = {
        {"del d['field_revision']", {"KeyError", "'field_revision'"}},
        {"del d['sampling_revision']", {"KeyError", "'sampling_revision'"}},
        {"d['field_id'] = 1.0", {"RuntimeError", "field_id must be an unsigned 64-bit integer, not float"}},
        {"d['field_revision'] = -3", {"RuntimeError", "field_revision must be an unsigned 64-bit integer, not int"}},
        {"d['stage'] = 'Radiation'", {"ValueError", "reserved Turbid workflow stage"}},
        {"d['state_id'] = 0", {"ValueError", "state token id must be non-zero"}},
        {"d['domain_id'] = 0", {"ValueError", "state token domain id must be non-zero"}},
    };
    for (const Case& c : cases) {
        // The statements alter the dictionary in place, so each row gets a fresh one; otherwise a
        // deleted key would spoil the rows after it.
        py::dict scope;
        scope["d"] = field_token_dict(t);
        py::exec(c.statement, py::globals(), scope);
        const py::dict d = scope["d"];
        EXPECT_EQ(python_failure([&] { turbid_field_token_from_dict(d); }), c.failure) << c.statement;
    }
}

TEST(TurbidFieldCodec, Channels) {
    turbid_python::ensure_interpreter();
    // Names may be str or bytes, the order of the keys does not matter, and a key outside the
    // three is ignored, even with a value of another type.
    const TurbidFieldChannels c =
        parse_turbid_field_channels(eval("{'diffuse': 'apar', 'source': 'temperature', 'direct': b'an', 'x': 1}"));
    EXPECT_EQ(c.source, TurbidStateField::temperature);
    EXPECT_EQ(c.direct, TurbidStateField::an);
    EXPECT_EQ(c.diffuse, TurbidStateField::apar);
    const TurbidFieldChannels same = parse_turbid_field_channels(
        eval("{'source': 'temperature', 'direct': 'temperature', 'diffuse': 'temperature'}"));
    EXPECT_TRUE(same.source == TurbidStateField::temperature && same.direct == same.source &&
                same.diffuse == same.source);

    // The first row also holds the unknown name 'nothing', yet the missing key is reported, so
    // presence is checked before names are looked up. In the third row 'Apar' fails because names
    // are case-sensitive, and it is reported ahead of the bad diffuse name.
    const std::vector<std::pair<const char*, Failure>> cases = {
        {"{'source': 'nothing', 'direct': 'apar'}", {"ValueError", "Turbid field channels are missing diffuse"}},
        {"{'direct': 'apar', 'diffuse': 'apar'}", {"ValueError", "Turbid field channels are missing source"}},
        {"{'source': 'apar', 'direct': 'Apar', 'diffuse': 'nothing'}", {"ValueError", "unknown Turbid state field: Apar"}},
        {"{'source': 3, 'direct': 'apar', 'diffuse': 'apar'}", {"RuntimeError", ""}},
    };
    for (const auto& [channels, failure] : cases) {
        const py::dict d = eval(channels);
        Failure got = python_failure([&] { parse_turbid_field_channels(d); });
        // A row without message text compares the exception type alone.
        if (failure.second.empty()) got.second.clear();
        EXPECT_EQ(got, failure) << channels;
    }
}

// A field's token dictionary, handed back as a token, names the same stored field.
TEST(TurbidFieldCodec, TokenDictionaryResolvesToItsField) {
    turbid_python::ensure_interpreter();
    using namespace turbid_state_fixtures;
    TurbidDomainStorage domains;
    TurbidStateStorage states;
    qaro::backend::TurbidFieldStorage fields;
    const TurbidDomainStorage::Resident& r = domains.resident(add_resident(domains, 7));
    TurbidFieldToken t;
    t.field_id = allocate_turbid_id(turbid_field_id_counter);
    t.domain_id = r.domain_id;
    t.field_revision = 1;
    // The state is stored before the field, since its token becomes part of the field token and
    // resolve is given the state table too.
    t.state_token = states.upsert_host_state(r, state_values(r.sample_pool.samples.size()));
    qaro::backend::OwnedTurbidField field;
    field.token = t;
    fields.fields.emplace(t.field_id, field);
    // The field is entered twice: under its own id, and under its domain as that domain's current
    // field.
    fields.by_domain[t.domain_id] = t.field_id;

    const TurbidFieldToken read = turbid_field_token_from_dict(field_token_dict(t));
    // Comparing addresses proves that resolve returns the stored field itself and not a copy with
    // equal values.
    EXPECT_EQ(&fields.resolve(read, domains, states), &fields.fields.at(t.field_id));
}
