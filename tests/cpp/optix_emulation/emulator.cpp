/*
 * Runs OptiX device programs on CPU threads. A launch checks the pipeline, the parameter size and
 * the ray-generation record, copies the launch parameters into the programs' variable and has the
 * threads call the ray-generation function for each grid index. optixTrace reaches Emulator::trace
 * through the thread's worker; it finds the hit with Embree, pushes a frame with the ray, the hit
 * and the payload pointers, and calls the closest-hit or miss function. The query functions at the
 * end read the top frame of the calling thread. Embree scenes are built at the first trace of a
 * handle and kept until the number of recorded builds changes.
 */
#include "optix_emulation/emulator.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/transform.hpp"
#include "embree/embree_tracer.hpp"
#include "embree/watertight_scene.hpp"
#include "optix/sbt_records.hpp"
#include "optix_emulation/device_api_host.hpp"

namespace qaro::optix::emulation {

// One geometry acceleration structure as recorded at its build, as an Embree
// scene and again in Embree's robust mode, whose triangle test is watertight
// along the edges neighbours share, as the device's is.
struct EmulatedGas {
    std::vector<float3> vertices;
    std::vector<uint32_t> indices;  // three per triangle
    // This struct has no destructor; the EmulatedScene that holds it releases both scenes.
    RTCScene scene = nullptr;
    RTCScene robust = nullptr;
};

// One instance acceleration structure: its instance records and an Embree
// scene with one instance geometry per record, of geometry id the record's
// index; `robust_top` the same over the robust scenes of the geometry.
struct EmulatedScene {
    RTCScene top = nullptr;
    RTCScene robust_top = nullptr;
    float window = 0.0f;  // some float steps of the largest coordinate of its bounds
    std::vector<OptixInstance> instances;
    std::vector<const EmulatedGas*> gas_of_instance;  // null for an instance without geometry
    // One entry per distinct geometry handle, so instances of one mesh share its Embree scenes.
    // The pointers in gas_of_instance lead here and stay valid because the map holds the objects
    // by unique_ptr.
    std::map<uint64_t, std::unique_ptr<EmulatedGas>> gases;
    std::set<uint32_t> visibility_masks;

    // Drops the references taken at the build. It has to run while the Embree device still exists,
    // which the Emulator's destructor sees to.
    ~EmulatedScene() {
        if (top != nullptr) rtcReleaseScene(top);
        if (robust_top != nullptr) rtcReleaseScene(robust_top);
        for (auto& [handle, gas] : gases) {
            if (gas->scene != nullptr) rtcReleaseScene(gas->scene);
            if (gas->robust != nullptr) rtcReleaseScene(gas->robust);
        }
    }
};

namespace {

// Single bits, so that frame_for can test against a set: kClosestHit | kMiss is 6, and a
// ray-generation frame, 1, is not in it.
enum ProgramKind : unsigned { kRaygen = 1, kClosestHit = 2, kMiss = 4 };

// One running program: ray generation, or the closest-hit or miss program of a trace.
struct Frame {
    ProgramKind kind = kRaygen;
    const uint8_t* record = nullptr;
    TraceRequest ray{};
    // Points at the variables given to optixTrace, so a write through it changes them in the
    // tracing program directly.
    unsigned int* const* payload = nullptr;
    unsigned int payload_count = 0;
    // From here on the fields are filled for a closest hit only; a miss leaves them at zero and
    // null.
    float t = 0.0f;
    uint32_t instance_id = 0, instance_index = 0, primitive = 0, hit_kind = 0;
    float u = 0.0f, v = 0.0f;
    const float* transform = nullptr;  // the hit instance's object-to-world
};

// Room for the ray-generation frame and seven nested traces; trace refuses to go deeper even if
// the pipeline's own limit is higher.
constexpr int kMaxFrames = 8;

// The state of one launch thread. The frames form a stack whose top is `depth`, with -1 meaning
// that no program runs. The cached scene belongs to the emulator, so run resets the worker at the
// start and end of a launch to keep the pointer from outliving it.
struct Worker {
    Emulator* emulator = nullptr;
    uint3 index{0, 0, 0}, dims{0, 0, 0};
    Frame frames[kMaxFrames];
    int depth = -1;
    uint64_t cached_handle = 0;
    const EmulatedScene* cached_scene = nullptr;
};

// The device functions take no context argument; this is how they find the launch and program they
// are called from.
thread_local Worker worker;

// Throws std::logic_error, the type that resolve_table catches in order to put off the report of a
// bad record.
[[noreturn]] void refuse(const std::string& what) { throw std::logic_error("OptiX emulation: " + what); }

// Returns the calling thread's top frame if its program kind is in the mask `kinds`. Some callers
// discard the result and want only the checks.
const Frame& frame_for(const char* call, unsigned kinds) {
    const Worker& w = worker;
    if (w.emulator == nullptr || w.depth < 0) refuse(std::string(call) + " outside a launch");
    const Frame& f = w.frames[w.depth];
    if ((f.kind & kinds) == 0) refuse(std::string(call) + " is not available in this program");
    return f;
}

// Returns a reference to the tracing program's variable, so one function serves both reading and
// writing. After a trace with one payload value, slot 1 is refused instead of reaching past the
// pointers.
unsigned int& payload_value(const char* call, unsigned int slot) {
    const Frame& f = frame_for(call, kClosestHit | kMiss);
    if (slot >= f.payload_count) refuse(std::string(call) + ": optixTrace passed fewer payload values");
    return *f.payload[slot];
}

bool finite(float3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The stand-in allocation at `ptr` must still hold `bytes`.
void require_live(DevicePtr ptr, size_t bytes, const char* what) {
    // Looks up the exact start of an allocation; an address inside one is not found and is
    // refused.
    const auto it = fake::state().live.find(ptr);
    if (it == fake::state().live.end() || it->second < bytes)
        refuse(std::string("the ") + what + " of an acceleration structure is no longer allocated");
}

std::unique_ptr<EmulatedGas> build_gas(RTCDevice device, const fake::AccelBuildCall& b) {
    if (b.vertex_format != kVertexFormatFloat3 || b.index_format != kIndicesFormatUnsignedInt3)
        refuse("only float3 vertices and unsigned int3 indices are emulated");
    // A stride of 0 means tightly packed, as in OptiX: 12 bytes for three floats or three indices.
    const uint32_t vertex_stride = b.vertex_stride != 0 ? b.vertex_stride : 12;
    const uint32_t index_stride = b.index_stride != 0 ? b.index_stride : 12;
    // The counts are widened before the product, which could overflow 32 bits for large buffers.
    require_live(b.vertex_buffer, size_t(b.num_vertices) * vertex_stride, "vertex buffer");
    require_live(b.index_buffer, size_t(b.num_triangles) * index_stride, "index buffer");
    auto gas = std::make_unique<EmulatedGas>();
    const auto* vertex_bytes = static_cast<const uint8_t*>(fake::host(b.vertex_buffer));
    const auto* index_bytes = static_cast<const uint8_t*>(fake::host(b.index_buffer));
    gas->vertices.resize(b.num_vertices);
    for (uint32_t i = 0; i < b.num_vertices; ++i)
        std::memcpy(&gas->vertices[i], vertex_bytes + size_t(i) * vertex_stride, sizeof(float3));
    gas->indices.resize(size_t(b.num_triangles) * 3);
    for (uint32_t i = 0; i < b.num_triangles; ++i)
        std::memcpy(&gas->indices[3 * size_t(i)], index_bytes + size_t(i) * index_stride, 12);
    // Embree's mesh takes signed triples, while the unsigned indices stay in the structure for
    // hit_kind.
    embree::EmbreeMesh mesh;
    mesh.vertices = gas->vertices;
    for (uint32_t i = 0; i < b.num_triangles; ++i) {
        const uint32_t* t = &gas->indices[3 * size_t(i)];
        mesh.triangles.push_back({static_cast<int>(t[0]), static_cast<int>(t[1]), static_cast<int>(t[2])});
    }
    // Culling filters candidates.
    gas->scene = embree::build_mesh_scene(device, mesh, embree::kFilterSceneFlag);
    gas->robust = embree::build_mesh_scene(
        device, mesh, static_cast<RTCSceneFlags>(embree::kFilterSceneFlag | RTC_SCENE_FLAG_ROBUST));
    return gas;
}

// An instance geometry of `gas` under the record's transform, attached to `top` as geometry `id`.
void attach_instance(RTCDevice device, RTCScene top, RTCScene gas, const OptixInstance& r, unsigned id) {
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
    rtcSetGeometryInstancedScene(g, gas);
    float m[16];
    // The record holds a row-major 3 x 4 matrix, whereas the Embree format used here is a
    // column-major 4 x 4.
    to_column_major_4x4(r.transform, m);
    rtcSetGeometryTransform(g, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, m);
    rtcCommitGeometry(g);
    // The explicit id keeps Embree's instance ids equal to record indices when records without
    // geometry are skipped: if record 1 of three is empty, the attached ids are 0 and 2.
    rtcAttachGeometryByID(top, g, id);
    // The scene holds its own reference since the attachment, so this one can go.
    rtcReleaseGeometry(g);
}

// Some float steps of the largest coordinate of a committed scene's bounds.
float scene_window(RTCScene top) {
    RTCBounds b;
    rtcGetSceneBounds(top, &b);
    const float v[6] = {b.lower_x, b.lower_y, b.lower_z, b.upper_x, b.upper_y, b.upper_z};
    float scale = 0.0f;
    // The scale is a magnitude: bounds from -12 to 5 give 12. Infinite bounds are passed over, so
    // a scene without any finite one gives 0.
    for (float c : v)
        if (std::isfinite(c)) scale = std::max(scale, std::fabs(c));
    return shared::surface_window(scale);
}

// The latest build of `type` whose output the handle names.
const fake::AccelBuildCall* latest_build(uint64_t handle, uint32_t type) {
    const std::vector<fake::AccelBuildCall>& builds = fake::state().builds;
    // Goes from the newest build back, since a rebuild into the same output leaves the older call
    // in the list. A handle is the output address plus one: output 4096 has handle 4097.
    for (auto it = builds.rbegin(); it != builds.rend(); ++it)
        if (it->input_type == type && it->output + 1 == handle) return &*it;
    return nullptr;
}

// Front or back face, decided in the instance's own frame as OptiX does:
// the winding normal (v1 - v0) x (v2 - v0) facing the ray is the front.
uint32_t hit_kind(const EmulatedGas& gas, const OptixInstance& instance, uint32_t primitive, float3 direction) {
    const uint32_t* tri = &gas.indices[3 * size_t(primitive)];
    const float3 a = gas.vertices[tri[0]], b = gas.vertices[tri[1]], c = gas.vertices[tri[2]];
    const float3 n = transform_normal(instance.transform, cross(b - a, c - a));
    // Under the identity, the triangle (0,0,0), (1,0,0), (0,1,0) has normal +z: a ray going down
    // has a negative product and meets the front, one going up meets the back. A product of
    // exactly 0 counts as front.
    return dot(direction, n) > 0.0f ? OPTIX_HIT_KIND_TRIANGLE_BACK_FACE : OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE;
}

// No any-hit program is ever run here, so flags that force one or cull by it are refused.
// OPTIX_RAY_FLAG_DISABLE_ANYHIT has nothing to switch off and passes;
// OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT passes too and still yields the closest hit.
constexpr unsigned int kUnsupportedFlags =
    OPTIX_RAY_FLAG_ENFORCE_ANYHIT | OPTIX_RAY_FLAG_CULL_DISABLED_ANYHIT | OPTIX_RAY_FLAG_CULL_ENFORCED_ANYHIT;
constexpr unsigned int kCullFlags =
    OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES | OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES;

// The query context of a ray: the facing it culls, and its interval's start,
// before which OptiX reports no hit (Embree's instanced triangles may report
// one a float step short of it).
struct CullingContext {
    // Must stay the first member: Embree hands the filter a pointer to this base, and the filter
    // casts it back to the whole CullingContext.
    embree::QueryContext base;
    const EmulatedScene* scene;
    float3 direction;
    unsigned int flags;
    float tmin;
};

// Called by Embree for candidate hits. Clearing valid[k] rejects a candidate, and the search goes
// on behind it.
void culling_filter(const RTCFilterFunctionNArguments* args) {
    const auto* c = reinterpret_cast<const CullingContext*>(args->context);
    for (unsigned k = 0; k < args->N; ++k) {
        if (args->valid[k] == 0) continue;
        // Inside a filter the ray's tfar is the distance of the candidate, not the end of the
        // interval.
        if (RTCRayN_tfar(args->ray, args->N, k) < c->tmin) {
            args->valid[k] = 0;
            continue;
        }
        // The instance id is the record's index, as set by attach_instance, so it indexes both
        // vectors directly.
        const unsigned i = RTCHitN_instID(args->hit, args->N, k, 0);
        const uint32_t kind = hit_kind(*c->scene->gas_of_instance[i], c->scene->instances[i],
                                       RTCHitN_primID(args->hit, args->N, k), c->direction);
        const bool back = kind == OPTIX_HIT_KIND_TRIANGLE_BACK_FACE;
        // With neither culling flag set nothing is rejected here, and the filter serves for the
        // interval test alone.
        if ((back && (c->flags & OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES) != 0) ||
            (!back && (c->flags & OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES) != 0))
            args->valid[k] = 0;
    }
}

// The result points into `c`, which therefore has to live until the query returns.
embree::QueryContext* culling_context(CullingContext& c) {
    embree::init_query_context(c.base);
    return &c.base;
}

// Embree's ray of the request, up to t_max.
RTCRayHit request_ray(const TraceRequest& r, float t_max) {
    // The end of the interval is a separate argument because the occlusion test in trace may stop
    // short of the request's own tmax.
    backend::Ray ray;
    ray.origin = r.origin;
    ray.direction = r.direction;
    ray.t_min = r.tmin;
    ray.t_max = t_max;
    return embree::embree_ray_hit(ray);
}

// The closest hit of the request in `top` (the scene's or its robust twin) up to t_max, with its culling.
RTCRayHit closest_hit(const EmulatedScene& scene, RTCScene top, const TraceRequest& r, float t_max) {
    RTCRayHit rh = request_ray(r, t_max);
    if ((r.flags & kCullFlags) == 0) embree::rtc_intersect1(top, rh);
    if ((r.flags & kCullFlags) != 0 || (rh.hit.geomID != RTC_INVALID_GEOMETRY_ID && rh.ray.tfar < r.tmin)) {
        // The plain query is enough unless the ray culls or the hit lies short of tmin, such as
        // 0.9999999 for a tmin of 1. The ray is then made afresh, because the first query has
        // overwritten its tfar and hit, and the filter lets a surface further on be found.
        rh = request_ray(r, t_max);
        CullingContext context{{}, &scene, r.direction, r.flags, r.tmin};
        embree::rtc_intersect1_filtered(top, rh, *culling_context(context), culling_filter);
    }
    return rh;
}

// Whether `top` holds a surface the request meets before t_max.
bool occluded(const EmulatedScene& scene, RTCScene top, const TraceRequest& r, float t_max) {
    RTCRayHit rh = request_ray(r, t_max);
    CullingContext context{{}, &scene, r.direction, r.flags, r.tmin};
    embree::rtc_occluded1_filtered(top, rh.ray, *culling_context(context), culling_filter);
    // Embree reports an occluded ray by setting tfar to minus infinity. The caller passes only a
    // positive t_max, so a negative value can come from nothing else.
    return rh.ray.tfar < 0.0f;
}

}  // namespace

Emulator::Emulator(ProgramTable programs, unsigned threads)
    : programs_(std::move(programs)), threads_(std::max(1u, threads)) {
    device_ = rtcNewDevice(nullptr);
    if (device_ == nullptr) refuse("no Embree device");
    previous_program_ = fake::pipeline_state().device_program;
    fake::pipeline_state().device_program = [this](const fake::LaunchCall& call) { run(call); };
}

Emulator::~Emulator() {
    fake::pipeline_state().device_program = previous_program_;
    // Has to precede the release of the device: as a member, the map would otherwise be destroyed
    // only after this body, and its scenes belong to that device.
    scenes_.clear();
    rtcReleaseDevice(device_);
}

// Goes from a record to a host function in two lookups: the header gives the program group, the
// group its entry name, and the name the function in programs_. Record 2 of a table with stride 64
// is read at byte 128.
Emulator::ProgramRecord Emulator::program_record(DevicePtr table, uint32_t stride, uint32_t count, uint32_t index,
                                                 const char* kind) const {
    if (table == 0 || index >= count)
        refuse(std::string("no ") + kind + " record " + std::to_string(index) + " in a table of " +
               std::to_string(count));
    const uint8_t* record = static_cast<const uint8_t*>(fake::host(table)) + size_t(index) * stride;
    uintptr_t group = 0;
    std::memcpy(&group, record, sizeof group);  // the stand-in's header names its program group
    const auto entry = fake::pipeline_state().entry_of_group.find(group);
    if (entry == fake::pipeline_state().entry_of_group.end())
        refuse(std::string("a ") + kind + " record of no known program group");
    const auto program = programs_.entries.find(entry->second);
    if (program == programs_.entries.end()) refuse("no host build of the program " + entry->second);
    return {program->second, record, entry->second};
}

// Resolves a whole table before the launch and keeps each failure as text instead of throwing. A
// table may thus hold records without a host program as long as no ray selects them.
std::vector<Emulator::ResolvedRecord> Emulator::resolve_table(DevicePtr table, uint32_t stride, uint32_t count,
                                                             const char* kind) const {
    std::vector<ResolvedRecord> records(count);
    for (uint32_t i = 0; i < count; ++i) {
        try {
            records[i].program = program_record(table, stride, count, i, kind);
        } catch (const std::logic_error& e) {
            records[i].error = e.what();
        }
    }
    return records;
}

const Emulator::ProgramRecord& Emulator::pick(const std::vector<ResolvedRecord>& table, uint32_t index,
                                              const char* kind) {
    if (index >= table.size())
        refuse(std::string("no ") + kind + " record " + std::to_string(index) + " in a table of " +
               std::to_string(table.size()));
    // Raises the failure stored by resolve_table, now that a ray needs this record.
    if (!table[index].error.empty()) throw std::logic_error(table[index].error);
    return table[index].program;
}

// Launches on one emulator must not overlap: the record tables, the depth limit and the parameter
// variable are written here without a lock, before the threads start, and are only read by the
// emulator while they run.
void Emulator::run(const fake::LaunchCall& call) {
    const auto depth = fake::pipeline_state().trace_depth_of_pipeline.find(reinterpret_cast<uintptr_t>(call.pipeline));
    if (depth == fake::pipeline_state().trace_depth_of_pipeline.end()) refuse("a launch of no known pipeline");
    // The single ray-generation record is treated as a table of one. Every launch needs it, so
    // unlike miss and hit records it is refused at once if it cannot be resolved.
    const ProgramRecord raygen = program_record(call.sbt.raygen_record, 0, 1, 0, "ray-generation");
    ParamsVariable params{programs_.params, programs_.params_bytes};
    // A ray-generation program listed with a parameter variable of its own gets the launch record
    // there instead of in the common one.
    const auto own = programs_.raygen_params.find(raygen.entry);
    if (own != programs_.raygen_params.end()) params = own->second;
    if (call.params.size() != params.bytes)
        refuse("a launch record of " + std::to_string(call.params.size()) + " bytes for programs reading " +
               std::to_string(params.bytes));
    misses_ = resolve_table(call.sbt.miss_record_base, call.sbt.miss_record_stride, call.sbt.miss_record_count, "miss");
    hits_ = resolve_table(call.sbt.hitgroup_record_base, call.sbt.hitgroup_record_stride,
                          call.sbt.hitgroup_record_count, "hit-group");
    std::memcpy(params.address, call.params.data(), call.params.size());
    if (fake::state().builds.size() != builds_seen_) {  // the scene was built again since
        scenes_.clear();
        builds_seen_ = fake::state().builds.size();
    }
    max_trace_depth_ = depth->second;

    const uint3 dims{call.width, call.height, call.depth};
    const uint64_t total = uint64_t(dims.x) * dims.y * dims.z;
    constexpr uint64_t kChunk = 64;
    std::atomic<uint64_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto work = [&] {
        worker = Worker{};
        worker.emulator = this;
        worker.dims = dims;
        try {
            // Each draw from the counter gives one thread 64 consecutive indices. A grid of 150 is
            // handed out from 0, 64 and 128, the last chunk ending at 150; a draw of 192 ends the
            // loop.
            for (uint64_t first = next.fetch_add(kChunk); first < total && !stop; first = next.fetch_add(kChunk)) {
                for (uint64_t i = first; i < std::min(first + kChunk, total); ++i) {
                    // x runs fastest, then y, then z: in a 4 x 3 x 2 grid, index 17 becomes (1, 1,
                    // 1).
                    worker.index = {static_cast<unsigned>(i % dims.x), static_cast<unsigned>(i / dims.x % dims.y),
                                    static_cast<unsigned>(i / (uint64_t(dims.x) * dims.y))};
                    worker.depth = 0;
                    // A fresh frame is of kind kRaygen, so hit and payload queries made from ray
                    // generation are refused.
                    worker.frames[0] = Frame{};
                    worker.frames[0].record = raygen.record;
                    raygen.function();
                }
            }
        } catch (...) {
            // An exception leaving a thread's function would end the process, so it is stored
            // here. The first one is kept, and `stop` keeps the other threads from starting
            // further chunks, though they finish the one in hand.
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            stop = true;
        }
        // The calling thread lives on after the launch; without this reset it would keep a pointer
        // to a scene that a later launch may drop, and device calls outside a launch would not be
        // refused.
        worker = Worker{};
    };
    // There are no more threads than chunks: 150 indices make 3 chunks, so 8 threads shrink to 3.
    // An empty grid gives 0, and the call below then finds no work.
    const unsigned n = static_cast<unsigned>(std::min<uint64_t>(threads_, (total + kChunk - 1) / kChunk));
    std::vector<std::thread> helpers;
    for (unsigned k = 1; k < n; ++k) helpers.emplace_back(work);
    // The calling thread is one of the workers, hence the helper count of n - 1.
    work();
    for (std::thread& t : helpers) t.join();
    // Passed on only after the joins, since the helpers use this function's local variables.
    if (failure) std::rethrow_exception(failure);
}

std::unique_ptr<EmulatedScene> Emulator::build_scene(uint64_t handle) const {
    const fake::AccelBuildCall* ias = latest_build(handle, kBuildInputInstances);
    if (ias == nullptr) refuse("a traversable handle that no instance acceleration structure build made");
    auto scene = std::make_unique<EmulatedScene>();
    scene->top = rtcNewScene(device_);
    rtcSetSceneFlags(scene->top, embree::kFilterSceneFlag);
    scene->robust_top = rtcNewScene(device_);
    rtcSetSceneFlags(scene->robust_top, embree::kFilterSceneFlag);
    scene->instances = ias->instance_records;
    for (size_t i = 0; i < scene->instances.size(); ++i) {
        const OptixInstance& r = scene->instances[i];
        // Collected once here so that trace need not walk all instances for each ray.
        scene->visibility_masks.insert(r.visibility_mask);
        const EmulatedGas* gas = nullptr;
        if (r.traversable_handle != 0) {
            // A reference into the map: the first instance of a geometry fills the slot, and later
            // ones reuse it.
            auto& slot = scene->gases[r.traversable_handle];
            if (!slot) {
                const fake::AccelBuildCall* b = latest_build(r.traversable_handle, kBuildInputTriangles);
                if (b == nullptr) refuse("an instance of no geometry acceleration structure build");
                slot = build_gas(device_, *b);
            }
            gas = slot.get();
        }
        // Also pushed when null, so that positions keep matching the instance records.
        scene->gas_of_instance.push_back(gas);
        if (gas == nullptr) continue;
        attach_instance(device_, scene->top, gas->scene, r, static_cast<unsigned>(i));
        attach_instance(device_, scene->robust_top, gas->robust, r, static_cast<unsigned>(i));
    }
    rtcCommitScene(scene->top);
    rtcCommitScene(scene->robust_top);
    // Needs the committed scene, as the bounds are known only after the commit.
    scene->window = scene_window(scene->top);
    return scene;
}

// Repeated traces of one handle are answered from the worker's cache without the lock. On a new
// handle the lock is held through the build, so two threads cannot both build it; the scene keeps
// its address when the map grows.
const EmulatedScene& Emulator::scene_for(uint64_t handle) {
    if (worker.cached_scene != nullptr && worker.cached_handle == handle) return *worker.cached_scene;
    std::lock_guard<std::mutex> lock(scenes_mutex_);
    auto it = scenes_.find(handle);
    if (it == scenes_.end()) it = scenes_.emplace(handle, build_scene(handle)).first;
    worker.cached_handle = handle;
    worker.cached_scene = it->second.get();
    return *it->second;
}

void Emulator::trace(const TraceRequest& r, unsigned int* const* payload, unsigned int count) {
    Worker& w = worker;
    // depth + 1 is the nesting level of the program to be called. With a maximum of 1, ray
    // generation at depth 0 may trace, but a closest-hit program at depth 1 may not.
    if (w.depth + 1 > static_cast<int>(max_trace_depth_) || w.depth + 1 >= kMaxFrames)
        refuse("optixTrace beyond the pipeline's maximum trace depth " + std::to_string(max_trace_depth_));
    // The negated comparison also catches a NaN tmin. An infinite tmax is allowed.
    if (!finite(r.origin) || !finite(r.direction) || !(r.tmin >= 0.0f) || std::isnan(r.tmax))
        refuse("optixTrace of a ray with a non-finite origin or direction or a bad interval");
    if ((r.flags & kUnsupportedFlags) != 0) refuse("any-hit ray flags are not emulated");
    const EmulatedScene& scene = scene_for(r.handle);
    // The mask is not passed on to Embree, so one that would hide an instance is refused instead
    // of giving a wrong hit: instance mask 1 goes with ray mask 255 but not with 2.
    for (uint32_t m : scene.visibility_masks)
        if (m != 0 && (m & r.mask) == 0) refuse("visibility masks that hide instances are not emulated");
    traces_.fetch_add(1, std::memory_order_relaxed);

    RTCRayHit rh = closest_hit(scene, scene.top, r, r.tmax);
    // The device's test is watertight: where the fast one let the ray through
    // an edge, a surface lies before its hit in the robust scene.
    const float o = std::max({std::fabs(r.origin.x), std::fabs(r.origin.y), std::fabs(r.origin.z)});
    const bool hit = rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    // After a fast hit only the stretch in front of it is tested, after a miss the whole interval.
    // If the robust scene has nothing there, the fast result stands unchanged.
    const float before = hit ? embree::before_fast_hit(rh.ray.tfar, o, scene.window) : r.tmax;
    if (before > r.tmin && occluded(scene, scene.robust_top, r, before))
        rh = closest_hit(scene, scene.robust_top, r, r.tmax);

    Frame f;
    f.ray = r;
    f.payload = payload;
    f.payload_count = count;
    const ProgramRecord* program = nullptr;
    // The hit record lies at the sum of the instance's and the ray's offsets, for example 4 + 1 =
    // 5. The ray's stride has no part in it, as it would be multiplied by an SBT index of 0.
    if (rh.hit.geomID != RTC_INVALID_GEOMETRY_ID) {
        const uint32_t i = embree::hit_instance_id(rh);
        const OptixInstance& instance = scene.instances[i];
        f.kind = kClosestHit;
        f.t = rh.ray.tfar;
        f.instance_index = i;
        f.instance_id = instance.instance_id;
        f.primitive = rh.hit.primID;
        f.u = rh.hit.u;
        f.v = rh.hit.v;
        f.hit_kind = hit_kind(*scene.gas_of_instance[i], instance, f.primitive, r.direction);
        f.transform = instance.transform;
        // A hit then ends the trace with the payload as it was. Leaving before the record is
        // picked means that an unresolved hit record does no harm here.
        if ((r.flags & OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT) != 0) return;
        // One build input per geometry acceleration structure: its SBT index is 0.
        program = &pick(hits_, instance.sbt_offset + r.sbt_offset, "hit-group");
    } else {
        f.kind = kMiss;
        program = &pick(misses_, r.miss_index, "miss");
    }
    f.record = program->record;
    // Pushed only when complete, so that a refusal above leaves the depth as it was.
    w.frames[++w.depth] = f;
    // Restores the tracing program's frame as the top one, also when the called program throws.
    struct Pop {
        Worker& w;
        ~Pop() { --w.depth; }
    } pop{w};
    program->function();
}

// The optixTrace template ends up here and is passed on to the emulator of the calling thread.
void trace(const TraceRequest& request, unsigned int* const* payload, unsigned int count) {
    if (worker.emulator == nullptr || worker.depth < 0) refuse("optixTrace outside a launch");
    worker.emulator->trace(request, payload, count);
}

}  // namespace qaro::optix::emulation

using qaro::optix::emulation::frame_for;
using qaro::optix::emulation::kClosestHit;
using qaro::optix::emulation::kMiss;
using qaro::optix::emulation::kRaygen;
using qaro::optix::emulation::payload_value;
using qaro::optix::emulation::worker;

uint3 optixGetLaunchIndex() {
    // Called for its check alone; the index is the same for all programs nested under one ray
    // generation.
    frame_for("optixGetLaunchIndex", kRaygen | kClosestHit | kMiss);
    return worker.index;
}

uint3 optixGetLaunchDimensions() {
    frame_for("optixGetLaunchDimensions", kRaygen | kClosestHit | kMiss);
    return worker.dims;
}

float3 optixGetWorldRayOrigin() { return frame_for("optixGetWorldRayOrigin", kClosestHit | kMiss).ray.origin; }

float3 optixGetWorldRayDirection() {
    return frame_for("optixGetWorldRayDirection", kClosestHit | kMiss).ray.direction;
}

float optixGetRayTmin() { return frame_for("optixGetRayTmin", kClosestHit | kMiss).ray.tmin; }

float optixGetRayTmax() {
    const auto& f = frame_for("optixGetRayTmax", kClosestHit | kMiss);
    return f.kind == kClosestHit ? f.t : f.ray.tmax;
}

float optixGetRayTime() { return frame_for("optixGetRayTime", kClosestHit | kMiss).ray.time; }

unsigned int optixGetRayFlags() { return frame_for("optixGetRayFlags", kClosestHit | kMiss).ray.flags; }

unsigned int optixGetRayVisibilityMask() {
    return frame_for("optixGetRayVisibilityMask", kClosestHit | kMiss).ray.mask;
}

unsigned int optixGetPrimitiveIndex() { return frame_for("optixGetPrimitiveIndex", kClosestHit).primitive; }

// The id written in the instance record, which may differ from the record's position, the value of
// optixGetInstanceIndex.
unsigned int optixGetInstanceId() { return frame_for("optixGetInstanceId", kClosestHit).instance_id; }

unsigned int optixGetInstanceIndex() { return frame_for("optixGetInstanceIndex", kClosestHit).instance_index; }

// One build input per geometry acceleration structure.
unsigned int optixGetSbtGASIndex() {
    frame_for("optixGetSbtGASIndex", kClosestHit);
    return 0;
}

float2 optixGetTriangleBarycentrics() {
    const auto& f = frame_for("optixGetTriangleBarycentrics", kClosestHit);
    // Embree and OptiX agree on the meaning, u weighing the second vertex and v the third, so no
    // conversion is needed.
    return {f.u, f.v};
}

unsigned int optixGetHitKind() { return frame_for("optixGetHitKind", kClosestHit).hit_kind; }

// The two overloads with an argument only compare values and work anywhere; those without one ask
// the running closest-hit program.
bool optixIsBackFaceHit(unsigned int hit_kind) { return hit_kind == OPTIX_HIT_KIND_TRIANGLE_BACK_FACE; }

bool optixIsFrontFaceHit(unsigned int hit_kind) { return hit_kind == OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE; }

bool optixIsFrontFaceHit() { return optixIsFrontFaceHit(optixGetHitKind()); }

bool optixIsBackFaceHit() { return optixIsBackFaceHit(optixGetHitKind()); }

bool optixIsTriangleHit() {
    frame_for("optixIsTriangleHit", kClosestHit);
    // The emulator builds nothing but triangle geometry, so this holds for every hit.
    return true;
}

bool optixIsTriangleFrontFaceHit() { return optixIsFrontFaceHit(); }

bool optixIsTriangleBackFaceHit() { return optixIsBackFaceHit(); }

// The device's inverse transpose times the determinant's magnitude: the same
// direction, as the same floats the CPU forms, so that programs normalising it
// match the CPU's hits exactly (the length of a transformed normal is no
// program's business).
float3 optixTransformNormalFromObjectToWorldSpace(float3 normal) {
    // Only closest-hit frames carry a transform, so the kind check also keeps a null pointer out
    // of the call.
    return qaro::transform_normal(frame_for("optixTransformNormalFromObjectToWorldSpace", kClosestHit).transform,
                                  normal);
}

// Triangles report their barycentrics as the two attribute values.
unsigned int optixGetAttribute_0() { return __float_as_uint(optixGetTriangleBarycentrics().x); }

// Bits, not a rounded number: a v of 0.25 is returned as 0x3E800000, and __uint_as_float turns it
// back.
unsigned int optixGetAttribute_1() { return __float_as_uint(optixGetTriangleBarycentrics().y); }

CUdeviceptr optixGetSbtDataPointer() {
    const auto& f = frame_for("optixGetSbtDataPointer", kRaygen | kClosestHit | kMiss);
    // The data starts behind the header from which program_record reads the program group.
    return reinterpret_cast<CUdeviceptr>(f.record + qaro::optix::kSbtHeaderBytes);
}

unsigned int optixGetPayload_0() { return payload_value("optixGetPayload_0", 0); }

unsigned int optixGetPayload_1() { return payload_value("optixGetPayload_1", 1); }

// The value is stored at once, so a following optixGetPayload_0 in the same program reads it.
void optixSetPayload_0(unsigned int p) { payload_value("optixSetPayload_0", 0) = p; }

void optixSetPayload_1(unsigned int p) { payload_value("optixSetPayload_1", 1) = p; }
