/*
 * Turns the Python dictionaries for channels and field tokens into backend structs, leaving the
 * text and integer conversions to the state codec.
 */
#include "module/turbid_field_codec.hpp"

#include <string>

#include "module/turbid_state_codec.hpp"

namespace qaro::module {

backend::TurbidFieldChannels parse_turbid_field_channels(const py::dict& d) {
    // Every key must be present before any value is read.
    for (const char* key : {"source", "direct", "diffuse"})
        if (!d.contains(key)) throw py::value_error(std::string("Turbid field channels are missing ") + key);
    // The cast throws if the value is not a string; the text is then mapped to a state field by
    // the state codec.
    const auto channel = [&d](const char* key) {
        return turbid_state_field_from_text(py::object(d[key]).cast<std::string>());
    };
    backend::TurbidFieldChannels channels;
    channels.source = channel("source");
    channels.direct = channel("direct");
    channels.diffuse = channel("diffuse");
    return channels;
}

// A missing key surfaces as a Python KeyError from the subscript.
backend::TurbidFieldToken turbid_field_token_from_dict(const py::dict& d) {
    backend::TurbidFieldToken token;
    token.field_id = turbid_u64_from_python(py::object(d["field_id"]), "field_id");
    token.domain_id = turbid_u64_from_python(py::object(d["domain_id"]), "domain_id");
    token.field_revision = turbid_u64_from_python(py::object(d["field_revision"]), "field_revision");
    // The state keys are copied into a fresh dictionary so that the state parser, which does the
    // validation, sees just its own keys and none of the field's.
    py::dict state;
    for (const char* key : kTurbidStateTokenKeys) state[key] = d[key];
    token.state_token = turbid_state_token_from_dict(state);
    return token;
}

}  // namespace qaro::module
