#pragma once
// Python request dictionaries of the Turbid processes to owned, validated
// requests. Every key is required (a missing one raises KeyError); integers
// convert strictly, float arrays through numpy to one-dimensional float32.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "turbid/turbid_domain_storage.hpp"
#include "turbid/turbid_process_requests.hpp"

namespace qaro::module {

namespace py = pybind11;

// One-dimensional float32 copy of `value`; ValueError "<item> must be a
// one-dimensional float array" when it does not convert, is not one-dimensional,
// is empty or (with `expected_length` non-zero) has another length.
std::vector<float> float_array_from_object(const py::handle& value, const char* item, uint64_t expected_length);

backend::OwnedTurbidRadiationRequest parse_turbid_radiation_request(const py::dict& request,
                                                                    const backend::TurbidDomainStorage::Resident& domain);
backend::OwnedTurbidStaticPhysiologyRequest parse_turbid_static_physiology_request(
    const py::dict& request, const backend::TurbidDomainStorage::Resident& domain);
backend::OwnedTurbidEnergyBalanceRequest parse_turbid_energy_balance_request(
    const py::dict& request, const backend::TurbidDomainStorage::Resident& domain);

}  // namespace qaro::module
