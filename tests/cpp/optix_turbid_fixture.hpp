#pragma once
// The OptiX scene of the scene tests (stand-in CUDA runtime, Turbid kernels run
// on the host) with helpers that commit Turbid domains, host states and fields
// to it the way the Python entries do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "optix_scene_fixture.hpp"
#include "turbid/turbid_domain_build.hpp"
#include "turbid/turbid_relations_install.hpp"
#include "turbid_field_fixtures.hpp"
#include "turbid_state_fixtures.hpp"

namespace qaro::optix {

using namespace qaro::backend;

// `count` domains of two tetrahedral owners with `per_owner` samples spread as in
// the field scene, their synthesized relations and a host state each.
struct FieldDomains {
    TurbidDomainStorage domains;
    TurbidStateStorage states;
    std::vector<turbid::TurbidStateToken> tokens;

    FieldDomains(size_t count, uint32_t per_owner) {
        std::vector<uint64_t> ids;
        for (size_t d = 0; d < count; ++d) {  // each domain with instances and media of its own
            OwnedTurbidDomain domain = turbid_fixtures::tetra_domain(2, 42 + d);
            for (TurbidPlacedComponent& c : domain.components) c.instance_id += 10 * d, c.medium_id += 10 * d;
            domain.rebind_view();
            const uint64_t id = turbid_fixtures::add_resident(domains, std::move(domain), per_owner);
            TurbidDomainStorage::Resident& r = domains.resident(id);
            turbid_state_fixtures::copy_property_ids(r.domain, r.sample_pool);
            ids.push_back(id);
        }
        for (uint64_t id : ids) {
            auto& samples = domains.resident(id).sample_pool.samples;
            for (size_t i = 0; i < samples.size(); ++i) {
                const float f = static_cast<float>(i % per_owner) / static_cast<float>(per_owner);
                samples[i].position[0] = 0.05f + 0.3f * f, samples[i].position[1] = 0.1f + 0.2f * f;
                samples[i].position[2] = 0.1f;
            }
        }
        synthesize_turbid_relations(domains);
        for (uint64_t id : ids) {
            const TurbidDomainStorage::Resident& r = domains.resident(id);
            tokens.push_back(states.upsert_host_state(r, turbid_field_fixtures::FieldScene::values(r.sample_pool.samples.size())));
        }
    }
};

struct OptixTurbidTest : OptixSceneTest {
    void TearDown() override {
        for (DevicePtr p : owned) fake::device_free(p);
        OptixSceneTest::TearDown();
    }

    // Commits `table` as the scene's domains, with every domain id it holds.
    void commit_domains(TurbidDomainStorage table) {
        const std::vector<uint64_t> ids = sorted_turbid_domain_ids(table);
        scene->commit_turbid_domains(std::move(table), ids);
    }

    // Adds a domain of `owners` tetrahedra with `budget` samples each to a copy of
    // the scene's table and commits it; returns its id.
    uint64_t add_domain(uint64_t key, size_t owners = 2, uint32_t budget = 3) {
        TurbidDomainStorage copy = scene->turbid_domains;
        const uint64_t id = turbid_state_fixtures::add_resident(copy, key, owners, budget);
        commit_domains(std::move(copy));
        return id;
    }

    // Stores host values as the domain's state and commits the state table.
    turbid::TurbidStateToken commit_state(uint64_t domain_id, float seed = 1.0f) {
        TurbidStateStorage copy = scene->turbid_states;
        const TurbidDomainStorage::Resident& r = scene->turbid_domains.resident(domain_id);
        const turbid::TurbidStateToken token =
            copy.upsert_host_state(r, turbid_state_fixtures::state_values(r.sample_pool.samples.size(), seed));
        scene->commit_turbid_states(std::move(copy));
        return token;
    }

    // Builds the field of `state` in `staged` with the scene's tables, as the field
    // and source entries do, with the spectral block set.
    TurbidFieldToken build_field(TurbidFieldStorage& staged, const turbid::TurbidStateToken& state,
                                 uint64_t budget = 1u << 24, const TurbidSpectralInputs& spectral = {},
                                 TurbidFieldChannels channels = turbid_field_fixtures::FieldScene::plain_channels()) {
        const TurbidFieldToken token =
            staged.build(scene->turbid_domains, scene->turbid_states, state, channels, budget, false, spectral);
        if (spectral.kind != TurbidObservationSourceKind::none)
            set_spectral_inputs(staged.fields.at(token.field_id), TurbidSpectralInputs(spectral));
        return token;
    }

    // Builds the field of `state` on a copy of the scene's field table and commits it.
    TurbidFieldToken commit_field(const turbid::TurbidStateToken& state, uint64_t budget = 1u << 24,
                                  const TurbidSpectralInputs& spectral = {},
                                  TurbidFieldChannels channels = turbid_field_fixtures::FieldScene::plain_channels()) {
        TurbidFieldStorage staged = scene->turbid_fields;
        const TurbidFieldToken token = build_field(staged, state, budget, spectral, channels);
        scene->commit_turbid_fields(std::move(staged));
        return token;
    }

    // A domain, its host state and relations of a field scene moved into the OptiX scene.
    turbid::TurbidStateToken adopt(const turbid_field_fixtures::FieldScene& fs) {
        commit_domains(fs.domains);
        scene->commit_turbid_states(TurbidStateStorage(fs.states));
        return fs.state;
    }

    // Adds `count` instances of a unit triangle, so the scene has an instance list.
    void add_instances(int count) {
        const std::vector<float3> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        const uint32_t mesh = scene->add_mesh(v, {}, {{0, 1, 2}}, 0);
        for (int i = 0; i < count; ++i) scene->add_instance(static_cast<int>(mesh), 0, 0, 0, 1);
    }

    size_t live_buffers() const { return fake::state().live.size(); }

    // Device memory the test itself fills and reads, freed at teardown.
    std::vector<DevicePtr> owned;
    DevicePtr put(const void* data, size_t bytes) {
        DevicePtr p = 0;
        fake::device_malloc(&p, bytes);
        if (data != nullptr && bytes != 0) std::memcpy(fake::host(p), data, bytes);
        owned.push_back(p);
        return p;
    }
    template <typename T>
    DevicePtr put(const std::vector<T>& values) {
        return put(values.data(), values.size() * sizeof(T));
    }
    DevicePtr zeros(size_t bytes) {
        const DevicePtr p = put(nullptr, bytes);
        std::memset(fake::host(p), 0, bytes);
        return p;
    }
};

}  // namespace qaro::optix
