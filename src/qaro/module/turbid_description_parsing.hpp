#pragma once
// Turbid scene descriptions: the Python dictionary of placed components, their
// boundary geometry, offsets, overlaps and revisions, parsed into a record that
// owns or keeps alive everything its request view points into.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "turbid/turbid_description.hpp"

namespace qaro::module {

namespace py = pybind11;

// Hidden like the pybind11 types it holds.
struct __attribute__((visibility("hidden"))) ParsedTurbidSceneDescription {
    std::vector<backend::TurbidPlacedComponent> components;
    std::vector<uint64_t> overlap_offsets;
    std::vector<uint64_t> overlap_medium_ids;
    py::array_t<float, py::array::c_style | py::array::forcecast> vertices;
    py::array_t<uint32_t, py::array::c_style | py::array::forcecast> triangles;
    py::array_t<uint64_t, py::array::c_style | py::array::forcecast> component_vertex_offsets;
    py::array_t<uint64_t, py::array::c_style | py::array::forcecast> component_triangle_offsets;
    py::array_t<uint64_t, py::array::c_style | py::array::forcecast> component_part_offsets;
    py::array_t<uint64_t, py::array::c_style | py::array::forcecast> part_vertex_offsets;
    py::array_t<uint64_t, py::array::c_style | py::array::forcecast> part_triangle_offsets;
    backend::TurbidSamplingDebugRequest request;  // spans into the members above

    ParsedTurbidSceneDescription() = default;
    // Moving keeps the vectors' storage and the arrays, so the spans stay valid.
    ParsedTurbidSceneDescription(ParsedTurbidSceneDescription&&) = default;
    ParsedTurbidSceneDescription& operator=(ParsedTurbidSceneDescription&&) = default;
    ParsedTurbidSceneDescription(const ParsedTurbidSceneDescription&) = delete;
    ParsedTurbidSceneDescription& operator=(const ParsedTurbidSceneDescription&) = delete;
    // The arrays are released in reverse order; runs with the interpreter lock held.
    ~ParsedTurbidSceneDescription() = default;
};

// Converts and checks types and shapes only; values are validated later by the
// descriptor check and the sampler's request preparation.
ParsedTurbidSceneDescription parse_turbid_scene_description(const py::dict& description, const std::string& quality,
                                                            uint64_t seed, uint32_t sample_budget,
                                                            uint64_t max_candidates);

}  // namespace qaro::module
