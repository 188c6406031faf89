#pragma once
// The dictionaries of the Turbid domain functions: sampling configurations,
// domain requests, scene relations and the lifecycle summary of a domain.
#include <pybind11/pybind11.h>

#include "module/turbid_description_parsing.hpp"
#include "turbid/turbid_domain_storage.hpp"

namespace qaro::module {

namespace py = pybind11;

// The provenance tags every domain function of one backend reports.
struct TurbidDomainTags {
    const char* backend;
    const char* executor;
    const char* residency;
};

constexpr TurbidDomainTags kEmbreeTurbidDomainTags{"embree", "embree.cpp.turbid_domain", "embree.cpp.host"};
constexpr TurbidDomainTags kOptixTurbidDomainTags{"optix", "optix.cuda.turbid_domain", "optix.cuda.device"};
constexpr TurbidDomainTags kVulkanTurbidDomainTags{"vulkan", "vulkan.slang.turbid_domain",
                                                   "vulkan.buffer.device_resident"};

// Reads "quality", "sample_budget" (0: the quality's default), "seed", the two
// orientation bin counts and "max_samples_per_leaf_cell", in this order, and
// validates the result.
backend::TurbidSamplingConfig turbid_sampling_config_from_dict(const py::dict& config);

// The description parsed with the dictionary's sampling configuration and a
// non-zero domain key (derived from the component and geometry ids when the
// description names none).
ParsedTurbidSceneDescription turbid_domain_request_from_dict(const py::dict& description, const py::dict& config);

// The private domain key of a description without one.
uint64_t derived_turbid_domain_key(const backend::TurbidDomainDescriptor& descriptor);

backend::TurbidSceneRelations turbid_scene_relations_from_dict(const py::handle& relations);
py::dict turbid_scene_relations_to_dict(const backend::TurbidSceneRelations& relations);

py::dict turbid_domain_lifecycle_to_dict(const backend::TurbidDomainLifecycle& lifecycle, const char* backend,
                                         const char* executor, const char* residency);

}  // namespace qaro::module
