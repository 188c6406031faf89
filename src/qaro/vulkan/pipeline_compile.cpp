/*
 * Creates a compute pipeline while letting the caller be interrupted during the driver's compile.
 * The creation runs on a worker thread, then a dispatch of zero workgroups makes a device that
 * compiles late do so now; both waits wake at a fixed interval to poll for an interrupt. On an
 * interrupt, ownership of the handles still in use passes to a background thread and the exception
 * travels on to the caller. A process-wide registry counts this abandoned work per device, so that
 * later work, device teardown and program exit can wait for it.
 */
#include "vulkan/pipeline_compile.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/run_interrupt.hpp"
#include "vulkan/acceleration_structure.hpp"
#include "vulkan/buffer.hpp"
#include "vulkan/pipelines.hpp"
#include "vulkan/vk_check.hpp"
#include "vulkan/vulkan_context.hpp"

namespace qaro::vulkan {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(kInterruptPollMilliseconds);
// The same interval for fence waits, which take nanoseconds. It is widened before the
// multiplication because 5000 ms, for instance, is 5,000,000,000 ns and does not fit in 32 bits.
constexpr uint64_t kPollNanoseconds = uint64_t{kInterruptPollMilliseconds} * 1000000;
// Bound to every storage binding of a warm-up; large enough for any fixed block.
constexpr uint64_t kWarmUpBufferBytes = 1 << 16;

// What interrupted calls left running on each device, and the objects the
// warm-ups of a device bind. Never destroyed: a compile may end while the
// program exits (which waits for it).
class LeftCompiles {
public:
    // The object is deliberately reachable for as long as the process runs: detached threads call
    // ended() on it even while static objects are being destroyed.
    static LeftCompiles& of_process() {
        static LeftCompiles* compiles = new LeftCompiles;
        return *compiles;
    }

    // `queued`: a warm-up dispatch on the device's queue, else a pipeline creation.
    void left(VkDevice device, bool queued) {
        // Registered once, at the first abandoned compile, so a program that never abandons one
        // has no exit handler here.
        std::call_once(exit_wait_, [] { std::atexit([] { of_process().wait_for_all(); }); });
        const std::lock_guard<std::mutex> lock(mutex_);
        // Indexing creates the device's entry with zero counts if it is new. The call must come
        // before the background thread can reach ended(), or the count would drop below zero.
        ++(queued ? devices_[device].queued : devices_[device].creating);
    }

    // Counterpart of left(), called by the background thread with the same `queued` value. Once
    // the count is zero, finish() may return and the device may be destroyed, so the thread must
    // not use the device after this.
    void ended(VkDevice device, bool queued) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            --(queued ? devices_[device].queued : devices_[device].creating);
        }
        changed_.notify_all();
    }

    // Waits for abandoned warm-ups only, since pipeline creations still running do not occupy the
    // queue. An interrupt ends the wait with an exception and leaves the counts as they are.
    void await_queued(VkDevice device) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (devices_[device].queued > 0) {
            if (changed_.wait_for(lock, kPoll, [&] { return devices_[device].queued == 0; })) return;
            // The poll may throw or take time, so it runs unlocked; ended() needs this mutex to
            // bring the count down.
            lock.unlock();
            poll_run_interrupt();
            lock.lock();
        }
    }

    // Waits for both kinds of work without polling for interrupts, then releases the device's
    // dummy objects. It has to run while the device still exists.
    void finish(VkDevice device) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return devices_[device].queued == 0 && devices_[device].creating == 0; });
        // The predicate above indexed the map, so the entry exists even for a device that never
        // compiled anything.
        const auto held = devices_.find(device);
        // Moved out of the map so that the Vulkan objects are destroyed at the end of the scope,
        // after the mutex has been released.
        Device released = std::move(held->second);
        devices_.erase(held);
        lock.unlock();
    }

    // The dummy storage buffer and, when `top_level`, an empty top-level
    // structure of the device, made on first use.
    std::pair<const Buffer*, VkAccelerationStructureKHR> bound_objects(VulkanContext& context, bool top_level) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The reference stays valid after unlocking: inserting other devices into an unordered_map
        // may rehash it but does not move its elements. Only finish() erases the entry.
        Device& d = devices_[context.device];
        lock.unlock();  // only the calling thread makes or reads them
        if (!d.buffer)
            d.buffer = std::make_unique<Buffer>(context, kWarmUpBufferBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        if (top_level && !d.top_level) {
            // The structure is built from 0 instances, but Vulkan has no zero-byte buffers, so the
            // input buffer has room for one.
            auto instances = std::make_unique<Buffer>(context, sizeof(VkAccelerationStructureInstanceKHR),
                                                      kBuildInputUsage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
            d.top_level = build_top_level(context, *instances, 0);
            // Stored only after the build succeeded. If the build throws, top_level stays null and
            // the next call tries again.
            d.instances = std::move(instances);
        }
        return {d.buffer.get(), top_level ? d.top_level->handle : VK_NULL_HANDLE};
    }

private:
    // The two counts are shared between threads and guarded by mutex_. Members are destroyed in
    // reverse order, so the top-level structure goes before the instance buffer it was built from.
    struct Device {
        int creating = 0;
        int queued = 0;
        std::unique_ptr<Buffer> buffer;
        std::unique_ptr<Buffer> instances;
        std::unique_ptr<AccelerationStructure> top_level;
    };

    // Blocks program exit until no device has abandoned work. It does not poll for interrupts and
    // releases nothing.
    void wait_for_all() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
            for (const auto& [device, d] : devices_)
                if (d.queued > 0 || d.creating > 0) return false;
            return true;
        });
    }

    std::once_flag exit_wait_;
    std::mutex mutex_;
    // Signalled by ended(); the waiters recheck their own device's counts, or those of all devices
    // at exit.
    std::condition_variable changed_;
    std::unordered_map<VkDevice, Device> devices_;
};

// One pipeline creation with copies of what it reads, shared by the caller and the worker.
struct Creation {
    // The fields down to `data` are filled before the worker starts and not changed afterwards, so
    // both threads may read them without the mutex.
    VkDevice device = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    std::string entry;
    bool specialised = false;
    std::vector<VkSpecializationMapEntry> map_entries;
    std::vector<uint8_t> data;

    // Guards done, left, result and pipeline. Between them, done and left decide which thread
    // cleans up: whichever is set first under this mutex settles it.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool left = false;  // the caller has gone: the creation owns module and layout
    VkResult result = VK_ERROR_INITIALIZATION_FAILED;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

std::shared_ptr<Creation> creation_of(VkDevice device, VkShaderModule module, VkPipelineLayout layout,
                                      const char* entry, const VkSpecializationInfo* specialization) {
    auto c = std::make_shared<Creation>();
    c->device = device;
    c->module = module;
    c->layout = layout;
    // Entry name and specialization data are copied because the caller's originals may be gone by
    // the time an abandoned worker reads them.
    c->entry = entry;
    if (specialization != nullptr) {
        c->specialised = true;
        c->map_entries.assign(specialization->pMapEntries, specialization->pMapEntries + specialization->mapEntryCount);
        const auto* bytes = static_cast<const uint8_t*>(specialization->pData);
        c->data.assign(bytes, bytes + specialization->dataSize);
    }
    return c;
}

// Runs on the worker, or on the calling thread when no worker could be started. It reports through
// the shared state and does not throw on a failed creation.
void create(const std::shared_ptr<Creation>& c) {
    const VkSpecializationInfo specialization{static_cast<uint32_t>(c->map_entries.size()), c->map_entries.data(),
                                              c->data.size(), c->data.data()};
    auto info = vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = c->module;
    info.stage.pName = c->entry.c_str();
    // A null pointer when the caller gave no specialization, rather than a pointer to an empty
    // one.
    info.stage.pSpecializationInfo = c->specialised ? &specialization : nullptr;
    info.layout = c->layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult result = vkCreateComputePipelines(c->device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    bool left = false;
    {
        const std::lock_guard<std::mutex> lock(c->mutex);
        c->result = result;
        // Forced to null on failure, so the cleanup paths need only test the handle.
        c->pipeline = result == VK_SUCCESS ? pipeline : VK_NULL_HANDLE;
        c->done = true;
        // Read under the same lock that sets done. Either the caller sees done and keeps
        // ownership, or this thread sees left and cleans up; both cannot happen.
        left = c->left;
    }
    c->finished.notify_all();
    if (!left) return;
    // The caller has gone, so the module and layout are destroyed here even if the creation
    // failed. ended() comes last because the device may be destroyed once the count drops.
    if (c->pipeline != VK_NULL_HANDLE) vkDestroyPipeline(c->device, c->pipeline, nullptr);
    vkDestroyShaderModule(c->device, c->module, nullptr);
    vkDestroyPipelineLayout(c->device, c->layout, nullptr);
    LeftCompiles::of_process().ended(c->device, false);
}

// The creation on a worker thread; an interrupt leaves it running unless it
// has just finished, and either way the caller keeps no pipeline.
void create_on_worker(const std::shared_ptr<Creation>& c, VkShaderModule& module, VkPipelineLayout& layout) {
    std::thread worker;
    try {
        // The thread gets its own shared_ptr, which keeps the creation alive after the caller has
        // unwound.
        worker = std::thread(create, c);
    } catch (const std::system_error&) {
        create(c);  // no thread to be had: created here, not interruptibly
        return;
    }
    std::unique_lock<std::mutex> lock(c->mutex);
    while (!c->finished.wait_for(lock, kPoll, [&] { return c->done; })) {
        // Unlocked during the poll so that the worker can store its result meanwhile.
        lock.unlock();
        try {
            poll_run_interrupt();
        } catch (...) {
            lock.lock();
            // The worker may have finished between the timed-out wait and this lock, so done is
            // tested again before ownership is given away.
            if (!c->done) {
                c->left = true;
                // Counted while the creation's mutex is still held. The worker cannot see left,
                // and so cannot call ended(), until this has happened.
                LeftCompiles::of_process().left(c->device, false);
                lock.unlock();
                worker.detach();
                // Cleared through the references, so the caller no longer holds handles that the
                // worker will destroy.
                module = VK_NULL_HANDLE;
                layout = VK_NULL_HANDLE;
                throw;
            }
            // The creation finished in time: the module and layout stay with the caller, and only
            // the unwanted pipeline is destroyed.
            lock.unlock();
            worker.join();
            if (c->pipeline != VK_NULL_HANDLE) vkDestroyPipeline(c->device, c->pipeline, nullptr);
            throw;
        }
        lock.lock();
    }
    lock.unlock();
    // After the join the caller can read result and pipeline without the lock.
    worker.join();
}

// A dispatch of no workgroups of a new pipeline, which a software device
// compiles, on a command buffer, descriptor set and layouts of its own (the
// layouts identical to the pipeline's, so compatible with it).
class WarmUp {
public:
    WarmUp(VulkanContext& context, const PipelineDescription& shape) : device_(context.device) {
        create_pipeline_layouts(device_, shape, layouts_);
        set_ = std::make_unique<SingleSetPool>(device_, shape, layouts_.set_layout);
        const auto [buffer, top_level] = LeftCompiles::of_process().bound_objects(context, shape.acceleration_structure);
        // One shared buffer stands behind all storage bindings: a shape with 29 of them gets a
        // vector of 29 equal pointers. With no workgroups to run, nothing reads or writes it.
        write_descriptor_set(device_, set_->set, top_level, std::vector<const Buffer*>(shape.storage_buffers, buffer));
        auto pool_info = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
        pool_info.queueFamilyIndex = context.queue_family_index;
        vk_check(vkCreateCommandPool(device_, &pool_info, nullptr, &pool_), "vkCreateCommandPool(warm-up)");
        auto alloc = vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
        alloc.commandPool = pool_;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        vk_check(vkAllocateCommandBuffers(device_, &alloc, &command_buffer_), "vkAllocateCommandBuffers(warm-up)");
        auto fence_info = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
        vk_check(vkCreateFence(device_, &fence_info, nullptr, &fence_), "vkCreateFence(warm-up)");
        push_.assign(shape.push_bytes, 0);
    }

    // Vulkan forbids destroying these objects while the queue uses them, so the last reference to
    // a submitted warm-up may go only once its fence has signalled. Destroying the pool also frees
    // the command buffer.
    ~WarmUp() {
        if (fence_ != VK_NULL_HANDLE) vkDestroyFence(device_, fence_, nullptr);
        if (pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device_, pool_, nullptr);
        set_.reset();
        destroy_pipeline_group(device_, layouts_);  // with the pipeline once it was taken over
    }
    WarmUp(const WarmUp&) = delete;
    WarmUp& operator=(const WarmUp&) = delete;

    // Called once per object, as the command buffer is recorded for a single submission and the
    // fence is not reset. The queue needs external synchronization, so submission stays on the
    // calling thread; the background thread only waits on the fence.
    void submit(VulkanContext& context, VkPipeline pipeline) {
        auto begin = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vk_check(vkBeginCommandBuffer(command_buffer_, &begin), "vkBeginCommandBuffer(warm-up)");
        vkCmdBindPipeline(command_buffer_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vkCmdBindDescriptorSets(command_buffer_, VK_PIPELINE_BIND_POINT_COMPUTE, layouts_.layout, 0, 1, &set_->set, 0,
                                nullptr);
        // Vulkan does not accept a push of zero bytes, so a shape without push constants skips the
        // call.
        if (!push_.empty())
            vkCmdPushConstants(command_buffer_, layouts_.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                               static_cast<uint32_t>(push_.size()), push_.data());
        vkCmdDispatch(command_buffer_, 0, 0, 0);
        vk_check(vkEndCommandBuffer(command_buffer_), "vkEndCommandBuffer(warm-up)");
        auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &command_buffer_;
        vk_check(vkQueueSubmit(context.queue, 1, &submit, fence_), "vkQueueSubmit(warm-up)");
    }

    // Whether the dispatch has finished within one poll interval.
    bool finished_within_a_poll() const {
        const VkResult r = vkWaitForFences(device_, 1, &fence_, VK_TRUE, kPollNanoseconds);
        // Tested first because a timeout is an expected answer here, not a failure to be passed to
        // vk_check.
        if (r == VK_TIMEOUT) return false;
        vk_check(r, "vkWaitForFences(warm-up)");
        return true;
    }

    // Used on the background thread, with no time limit and no interrupt poll. The result is not
    // turned into an exception, which would end the program if it left a detached thread.
    void wait() const { vkWaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX); }

    // From here on the destructor destroys the pipeline along with the layouts, so the caller must
    // give up its own handle.
    void take_over(VkPipeline pipeline) { layouts_.pipeline = pipeline; }

private:
    VkDevice device_;
    PipelineGroup layouts_;
    std::unique_ptr<SingleSetPool> set_;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    std::vector<uint8_t> push_;
};

// Waits for the warm-up, looking for an interrupt; on one, the warm-up takes
// the pipeline over and is left to end on a thread of its own.
void await_warm_up(const std::shared_ptr<WarmUp>& warm_up, VkDevice device, VkPipeline& pipeline) {
    while (!warm_up->finished_within_a_poll()) {
        try {
            poll_run_interrupt();
        } catch (...) {
            warm_up->take_over(pipeline);
            // Clears the caller's handle, so its own cleanup does not destroy a pipeline that the
            // queued dispatch still uses.
            pipeline = VK_NULL_HANDLE;
            // Counted before the thread starts, so that ended() cannot run first.
            LeftCompiles::of_process().left(device, true);
            auto finish = [device](std::shared_ptr<WarmUp> w) {
                w->wait();
                w.reset();
                LeftCompiles::of_process().ended(device, true);
            };
            try {
                std::thread(finish, warm_up).detach();
            } catch (const std::system_error&) {
                finish(warm_up);  // no thread to be had: waited for here
            }
            // The handler for a failed thread start has already ended, so this rethrows the
            // interrupt and not the system_error.
            throw;
        }
    }
}

}  // namespace

// A failed creation comes back as its VkResult, while interrupts and warm-up failures are thrown.
// `pipeline` is written only on success. After an interrupt during the creation, module and layout
// may be null because the worker has taken them.
VkResult create_compute_pipeline_interruptibly(VulkanContext& context, const PipelineDescription& shape,
                                               VkShaderModule& module, VkPipelineLayout& layout, const char* entry,
                                               const VkSpecializationInfo* specialization, VkPipeline& pipeline) {
    const std::shared_ptr<Creation> c = creation_of(context.device, module, layout, entry, specialization);
    create_on_worker(c, module, layout);
    if (c->result != VK_SUCCESS) return c->result;
    // Held in a local until the warm-up is done; await_warm_up() nulls it when the warm-up takes
    // the pipeline over.
    VkPipeline made = c->pipeline;
    try {
        const auto warm_up = std::make_shared<WarmUp>(context, shape);
        warm_up->submit(context, made);
        await_warm_up(warm_up, context.device, made);
    } catch (...) {
        // Skipped when the handle was given away; destroying it here too would be a second
        // destruction.
        if (made != VK_NULL_HANDLE) vkDestroyPipeline(context.device, made, nullptr);
        throw;
    }
    pipeline = made;
    return VK_SUCCESS;
}

// Can be interrupted, and does not wait for creations that are still running.
void await_abandoned_pipeline_warm_ups(VkDevice device) { LeftCompiles::of_process().await_queued(device); }

// Cannot be interrupted. It waits for creations and warm-ups alike and also frees the objects the
// warm-ups bind.
void finish_pipeline_compiles(VkDevice device) { LeftCompiles::of_process().finish(device); }

}  // namespace qaro::vulkan
