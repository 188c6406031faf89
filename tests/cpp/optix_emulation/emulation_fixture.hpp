#pragma once
// Scenes and shader binding tables for running OptiX programs on the
// emulation: one scene built twice, on the stand-in OptiX platform and on the
// CPU, and a hand-made main-pipeline table for test programs.
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "embree/embree_scene_manager.hpp"
#include "optix/sbt_records.hpp"
#include "optix_emulation/emulator.hpp"
#include "optix_fake_pipelines.hpp"
#include "optix_scene_fixture.hpp"

namespace qaro::optix {

// A row-major 3 x 4 transform.
using Transform = std::array<float, 12>;

// The same meshes and instances on the stand-in OptiX scene and the CPU scene.
struct TwinScene {
    SceneManager& gpu;
    embree::EmbreeSceneManager cpu;

    explicit TwinScene(SceneManager& scene) : gpu(scene) {}

    int add(const MeshData& m, int material) {
        gpu.add_mesh(m.vertices, m.normals, m.indices, material);
        return cpu.add_mesh(m.vertices, m.normals, m.indices, material);
    }

    void place(int mesh, const Transform& t) {
        gpu.add_instance(mesh, t.data());
        cpu.add_instance(mesh, t.data());
    }

    void build() {
        gpu.build();
        cpu.build();
    }
};

// Applies `f` to the OptiX scene and to the CPU scene alike.
template <typename F>
void on_both(TwinScene& twin, F&& f) {
    f(twin.gpu);
    f(twin.cpu);
}

inline Transform translation(float x, float y, float z) { return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z}; }

// A main-pipeline table made by hand: a ray-generation record, miss records in
// ray-type order and two hit records per mesh (radiance, shadow) carrying the
// scene's hit-group data, over a pipeline of the given maximum trace depth.
// Records live in host memory, as the stand-in's device memory does.
struct HandMadeTable {
    std::vector<OptixProgramGroup> groups;
    OptixPipeline pipeline = nullptr;
    std::array<uint8_t, kRaygenRecordBytes> raygen{};
    std::vector<uint8_t> misses, hits;
    ShaderBindingTable sbt{};

    HandMadeTable(const SceneManager& scene, const std::string& raygen_entry, const std::vector<std::string>& miss_entries,
                  const std::string& radiance_hit, const std::string& shadow_hit, uint32_t max_trace_depth) {
        raygen = header_only_record(&fake::pack_header, group(ProgramKind::raygen, raygen_entry), "rg");
        for (const std::string& entry : miss_entries) {
            const auto record = header_only_record(&fake::pack_header, group(ProgramKind::miss, entry), "miss");
            misses.insert(misses.end(), record.begin(), record.end());
        }
        const OptixProgramGroup radiance = group(ProgramKind::hit, radiance_hit);
        const OptixProgramGroup shadow = group(ProgramKind::hit, shadow_hit);
        hits = main_hit_records(&fake::pack_header, radiance, shadow, scene.get_hitgroup_data(), "hg");
        fake::create_pipeline(nullptr, groups.data(), static_cast<uint32_t>(groups.size()), max_trace_depth, &pipeline);
        sbt.raygen_record = address(raygen.data());
        sbt.miss_record_base = address(misses.data());
        sbt.miss_record_stride = kMissRecordBytes;
        sbt.miss_record_count = static_cast<uint32_t>(miss_entries.size());
        sbt.hitgroup_record_base = address(hits.data());
        sbt.hitgroup_record_stride = kHitRecordBytes;
        sbt.hitgroup_record_count = static_cast<uint32_t>(hits.size() / kHitRecordBytes);
    }

    ~HandMadeTable() {
        fake::destroy_pipeline(pipeline);
        for (OptixProgramGroup g : groups) fake::destroy_group(g);
    }

    // One launch of the table's ray generation over a w x h x d grid, with
    // `params` as the launch record.
    template <typename Params>
    void launch(emulation::Emulator& emulator, const Params& params, uint32_t w, uint32_t h, uint32_t d = 1) const {
        fake::LaunchCall call{pipeline, sbt, w, h, d, {}};
        const auto* bytes = reinterpret_cast<const uint8_t*>(&params);
        call.params.assign(bytes, bytes + sizeof(Params));
        emulator.run(call);
    }

    static DevicePtr address(const void* p) { return reinterpret_cast<DevicePtr>(p); }

private:
    OptixProgramGroup group(ProgramKind kind, const std::string& entry) {
        OptixProgramGroup g = nullptr;
        fake::create_group(nullptr, {kind, nullptr, entry.c_str()}, &g);
        groups.push_back(g);
        return g;
    }
};

// Runs a test ray-generation program (`entry`, reading its record from
// `variable`) once per index of an n x 1 grid over the scene, with the
// project's miss and closest-hit programs and `params` as the launch record.
template <typename Params>
void run_test_raygen(const SceneManager& scene, const char* entry, emulation::ProgramFunction program,
                     Params& variable, const Params& params, uint32_t n) {
    emulation::ProgramTable table = emulation::project_programs();
    table.entries[entry] = program;
    table.params = &variable;
    table.params_bytes = sizeof variable;
    emulation::Emulator emulator(table, 3);
    HandMadeTable sbt(scene, entry, {"__miss__radiance", "__miss__shadow"}, "__closesthit__radiance",
                      "__closesthit__shadow", 2);
    sbt.launch(emulator, params, n, 1);
}

}  // namespace qaro::optix
