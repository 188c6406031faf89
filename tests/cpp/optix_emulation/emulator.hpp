#pragma once
// Runs OptiX programs on the CPU when the stand-in pipeline launches
// (optix_fake_pipelines.hpp): the ray-generation program of the launch's SBT
// runs once per launch index, on a few worker threads; optixTrace is answered
// by Embree over the geometry the stand-in recorded at the acceleration
// structure builds (device buffers are host memory there) and calls the
// closest-hit or miss program of the SBT record OptiX would pick. A test
// double for running the device programs in CI, not a backend.
//
// It refuses, with std::logic_error, what the pipelines do not allow or it
// does not emulate: a trace deeper than the pipeline's maximum trace depth,
// more than two payload values, any-hit flags, visibility masks
// that hide an instance, an SBT record of no known program, a freed vertex
// buffer.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "embree/embree_api.hpp"
#include "optix_fake_pipelines.hpp"

namespace qaro::optix::emulation {

using ProgramFunction = void (*)();

// Where a pipeline's programs read their launch record.
struct ParamsVariable {
    void* address = nullptr;
    size_t bytes = 0;
};

// The programs a launch may run, by entry name, and the variable that holds
// their launch record ("params"). On the device each module has its own
// "params"; here the programs of a pipeline whose record differs read a
// variable of their own, named for their ray generation in `raygen_params`.
struct ProgramTable {
    std::map<std::string, ProgramFunction> entries;
    void* params = nullptr;
    size_t params_bytes = 0;
    std::map<std::string, ParamsVariable> raygen_params;
};

// This project's programs (src/qaro/optix/programs) built for the host, over
// their LaunchParams record.
ProgramTable project_programs();

struct EmulatedScene;
struct TraceRequest;

class Emulator {
public:
    // Answers every launch of the stand-in pipeline while it lives.
    explicit Emulator(ProgramTable programs, unsigned threads = 2);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // One launch: the record is copied into the programs' params, then the
    // ray-generation program runs once for every index of the launch grid.
    // The first exception a program throws ends the launch and is rethrown.
    void run(const fake::LaunchCall& call);

    uint64_t traces() const { return traces_.load(); }

    // The running launch's answer to optixTrace (device_api_host.hpp).
    void trace(const TraceRequest& request, unsigned int* const* payload, unsigned int count);

private:
    struct ProgramRecord {
        ProgramFunction function = nullptr;
        const uint8_t* record = nullptr;
        std::string entry;
    };
    ProgramRecord program_record(DevicePtr table, uint32_t stride, uint32_t count, uint32_t index,
                                 const char* kind) const;
    // The records of an SBT table with their programs, resolved once per
    // launch; a record that does not resolve keeps the reason, given when a
    // trace picks it.
    struct ResolvedRecord {
        ProgramRecord program;
        std::string error;
    };
    std::vector<ResolvedRecord> resolve_table(DevicePtr table, uint32_t stride, uint32_t count,
                                              const char* kind) const;
    static const ProgramRecord& pick(const std::vector<ResolvedRecord>& table, uint32_t index, const char* kind);
    const EmulatedScene& scene_for(uint64_t handle);
    std::unique_ptr<EmulatedScene> build_scene(uint64_t handle) const;

    ProgramTable programs_;
    unsigned threads_;
    std::function<void(const fake::LaunchCall&)> previous_program_;
    RTCDevice device_ = nullptr;
    std::mutex scenes_mutex_;
    std::map<uint64_t, std::unique_ptr<EmulatedScene>> scenes_;
    size_t builds_seen_ = 0;
    std::vector<ResolvedRecord> misses_, hits_;
    uint32_t max_trace_depth_ = 0;
    std::atomic<uint64_t> traces_{0};
};

}  // namespace qaro::optix::emulation
