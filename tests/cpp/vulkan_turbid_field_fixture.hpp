#pragma once
// A Vulkan scene holding the domain and host state of a FieldScene (samples
// placed by the test), for the device field tests: a field committed on the
// device next to the same field built on the host from the same tables.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "turbid/turbid_field_spectra.hpp"
#include "turbid_field_fixtures.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan_fixture.hpp"

namespace vulkan_field_fixtures {

using namespace qaro::backend;
using turbid_field_fixtures::FieldScene;

inline std::string trace_shader() { return std::string(QARO_TEST_SHADER_DIR) + "/trace.spv"; }

struct VulkanFieldScene {
    FieldScene tables;
    qaro::vulkan::VulkanSceneManager scene;

    // `leaf_cap` samples per leaf at most; `bounds` (when given) replace the
    // owners' authoritative part bounds, which the field quantises against.
    VulkanFieldScene(size_t owners, uint32_t per_owner,
                     const std::function<void(size_t, qaro::turbid::TurbidLeafAreaSample&)>& place,
                     uint32_t leaf_cap = 64, const TurbidFieldOwnerBounds* bounds = nullptr)
        : tables(owners, per_owner, place), scene(qaro::test::vulkan_test_context(), trace_shader()) {
        tables.domains.resident(tables.domain_id).sample_pool.config.max_samples_per_leaf_cell = leaf_cap;
        if (bounds != nullptr)
            for (TurbidScenePart& part : tables.domains.relations.parts)
                for (int a = 0; a < 3; ++a) {
                    part.bounds_min[a] = (&bounds->bounds_min.x)[a];
                    part.bounds_max[a] = (&bounds->bounds_max.x)[a];
                }
        make_resident();
    }

    // The tables' domains and states committed to the Vulkan scene (host states packed).
    void make_resident() {
        std::vector<uint64_t> ids;
        for (const auto& [id, key] : tables.domains.key_by_domain_id) ids.push_back(id);
        scene.commit_turbid_domains(TurbidDomainStorage(tables.domains), ids);
        scene.commit_turbid_states(TurbidStateStorage(tables.states));
    }

    // The host state's radiation spectra as the state's device spectra (what a
    // device radiation run leaves for SIF).
    void upload_state_spectra(const qaro::turbid::TurbidStateToken& token) {
        const OwnedTurbidState& held = tables.states.resolve(token, tables.domains);
        qaro::vulkan::TurbidStateBuffers& b = scene.turbid_state_buffers.at(token.state_id);
        const auto device = [&](const std::vector<float>& values) {
            auto buffer = std::make_shared<qaro::vulkan::Buffer>(scene.context, 4 * values.size(),
                                                                 VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                                 qaro::vulkan::kHostVisibleCoherent);
            buffer->upload(values.data(), 4 * values.size());
            return buffer;
        };
        b.direct_spectrum = device(held.spectrum.direct_spectrum);
        b.diffuse_spectrum = device(held.spectrum.diffuse_spectrum);
        b.spectral_band_count = static_cast<uint32_t>(held.spectrum.wavelengths.size());
    }

    // A field of `state` built for device topology on a copy of the scene's table
    // and committed.
    TurbidFieldToken commit_field(uint64_t budget, const TurbidFieldChannels& channels,
                                  const TurbidSpectralInputs& spectral = {}) {
        return commit_field_of(tables.state, budget, channels, spectral);
    }

    TurbidFieldToken commit_field_of(const qaro::turbid::TurbidStateToken& state, uint64_t budget,
                                     const TurbidFieldChannels& channels, const TurbidSpectralInputs& spectral = {}) {
        TurbidFieldStorage staged = scene.turbid_fields;
        const TurbidFieldToken token =
            staged.build(scene.turbid_domains, scene.turbid_states, state, channels, budget, true, spectral);
        set_spectral_inputs(staged.fields.at(token.field_id), TurbidSpectralInputs(spectral));
        scene.commit_turbid_fields(std::move(staged));
        return token;
    }

    // The same field built on the host, its spectra from the host state.
    const OwnedTurbidField& host_field(uint64_t budget, const TurbidFieldChannels& channels,
                                       const TurbidSpectralInputs& spectral = {}) {
        const TurbidFieldToken token = tables.build(budget, channels, spectral);
        OwnedTurbidField& field = tables.fields.fields.at(token.field_id);
        set_spectral_inputs(field, TurbidSpectralInputs(spectral));
        if (spectral.kind == TurbidObservationSourceKind::thermal_emission)
            build_turbid_thermal_spectral_field(field, tables.resident(), tables.host_state());
        if (spectral.kind == TurbidObservationSourceKind::sif_emission)
            build_turbid_sif_spectral_field(field, tables.resident(), tables.host_state(),
                                            spectral.excitation_wavelengths.size());
        return field;
    }

    const OwnedTurbidField& device_field(const TurbidFieldToken& token) const {
        return scene.turbid_fields.fields.at(token.field_id);
    }
    const qaro::vulkan::TurbidFieldBuffers& buffers(const TurbidFieldToken& token) const {
        return scene.turbid_field_buffers.at(token.field_id);
    }
};

}  // namespace vulkan_field_fixtures
