#pragma once
// Python forms of Turbid fields: the field token dictionary (which embeds the
// state token's keys and shares "domain_id") and the channel selection.
#include <pybind11/pybind11.h>

#include "turbid/turbid_field_storage.hpp"

namespace qaro::module {

namespace py = pybind11;

backend::TurbidFieldChannels parse_turbid_field_channels(const py::dict& d);
// Reads the field keys and the embedded state token (validated); the field
// identifiers are checked for zero by the resolve, not here.
backend::TurbidFieldToken turbid_field_token_from_dict(const py::dict& d);

}  // namespace qaro::module
