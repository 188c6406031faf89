#pragma once
// An OptiX scene with two instances of a unit cube, two optical turbid media and
// the process build's lookup tables, on the stand-in runtime, with a simulator
// whose transports are stand-in device programs of known output: every leaf-RRT
// sample receives 150 W m-2 on each face (its total and, in shortwave runs, half
// of it as the direct beam, sunlit probability 0.5), every primitive 300 W m-2
// on top and 50 below.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "optix/turbid_process_staging.hpp"
#include "optix_simulator_fixture.hpp"
#include "turbid/turbid_domain_build.hpp"
#include "turbid_state_fixtures.hpp"

namespace qaro::optix {

using namespace qaro::backend;

constexpr float kLeafFaceIrradiance = 150.0f;
constexpr float kPrimitiveTop = 300.0f, kPrimitiveBottom = 50.0f;

inline void stand_in_transports(const fake::LaunchCall& c) {
    const LaunchParams p = fake::launch_record(c);
    const auto out = [](uint64_t address) { return static_cast<float*>(fake::host(address)); };
    if (p.tvl_n_samples > 0) {
        const size_t values = size_t(p.tvl_n_samples) * p.tvl_n_bands;
        for (size_t k = 0; k < values; ++k) {
            out(p.tvl_top)[k] = out(p.tvl_bottom)[k] = kLeafFaceIrradiance;
            out(p.tvl_direct_top)[k] = out(p.tvl_direct_bottom)[k] = 0.5f * kLeafFaceIrradiance;
        }
        for (int i = 0; i < p.tvl_n_samples; ++i) out(p.tvl_sunlit_probability)[i] = 0.5f;
    } else if (p.eb_top != 0) {
        const size_t primitives = fake::state().live.at(p.eb_top) / 4;
        for (size_t k = 0; k < primitives; ++k) {
            out(p.eb_top)[k] = kPrimitiveTop;
            if (p.eb_bottom != 0) out(p.eb_bottom)[k] = kPrimitiveBottom;
        }
    }
}

struct OptixTurbidProcessTest : SimulatorTest {
    void SetUp() override {
        SimulatorTest::SetUp();
        fake::pipeline_state().device_program = stand_in_transports;
    }

    void build_process_scene(bool lookup_tables = true) {
        add(unit_cube());
        scene->set_optical_turbid_media({0.5f, 1.5f}, {0, 1}, {1, 1}, {0.1f, 0.1f}, {});
        scene->set_populate_primitive_soa(lookup_tables);
        scene->add_instance(0, 0, 0, 0, 1);
        scene->add_instance(0, 2, 0, 0, 1);
        scene->build();
    }

    // A resident domain of `owners` tetrahedra with `budget` samples each.
    uint64_t add_domain(uint64_t key = 7, size_t owners = 2, uint32_t budget = 3) {
        TurbidDomainStorage copy = scene->turbid_domains;
        const uint64_t id = turbid_state_fixtures::add_resident(copy, key, owners, budget);
        const std::vector<uint64_t> ids = sorted_turbid_domain_ids(copy);
        scene->commit_turbid_domains(std::move(copy), ids);
        return id;
    }

    const TurbidDomainStorage::Resident& resident(uint64_t id) const { return scene->turbid_domains.resident(id); }

    size_t count_launches(bool leaf) const {
        size_t k = 0;
        for (const fake::LaunchCall& c : fake::pipeline_state().launches)
            k += (fake::launch_record(c).tvl_n_samples > 0) == leaf ? 1 : 0;
        return k;
    }
    size_t count_kernels(const char* name) const {
        size_t k = 0;
        for (const std::string& l : fake::turbid_kernel_state().launches) k += l == name ? 1 : 0;
        return k;
    }
    bool live(DevicePtr p) const { return fake::state().live.count(p) != 0; }
};

}  // namespace qaro::optix
