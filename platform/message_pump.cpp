#include "platform/message_pump.h"

#include <cxxabi.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/clock.h"

namespace kvtq::platform {

namespace {

struct Queue {
    std::deque<Task> tasks;
    std::condition_variable cv;
    WakeHook hook;
    int waiting = 0;  // threads blocked on cv (only ever the owner)
};

using QueueMap = std::map<std::thread::id, std::unique_ptr<Queue>>;

// One lock for the whole registry: posts are rare next to everything else,
// and it makes the wake hook's life simple (see SetWakeHook).
struct Registry {
    std::mutex lock;
    QueueMap* queues = nullptr;  // made on first use, freed by ReleaseAllQueues
};

// Trivially destructible, so nothing of it runs at dlclose.
constinit Registry registry;
static_assert(std::is_trivially_destructible_v<Registry>);

Queue* Find(std::thread::id id) {
    if (!registry.queues) return nullptr;
    auto it = registry.queues->find(id);
    return it == registry.queues->end() ? nullptr : it->second.get();
}

Queue& FindOrCreate(std::thread::id id) {
    if (!registry.queues) registry.queues = std::make_unique<QueueMap>().release();
    auto& slot = (*registry.queues)[id];
    if (!slot) slot = std::make_unique<Queue>();
    return *slot;
}

// An entry that holds nothing is dropped, so threads that have ended leave
// nothing behind (unless tasks were posted to them that they never ran).
// Called with the lock held; the entry's contents die outside it.
std::unique_ptr<Queue> TakeIfIdle(std::thread::id id) {
    if (!registry.queues) return nullptr;
    auto it = registry.queues->find(id);
    if (it == registry.queues->end()) return nullptr;
    Queue& q = *it->second;
    if (!q.tasks.empty() || q.hook || q.waiting > 0) return nullptr;
    std::unique_ptr<Queue> gone = std::move(it->second);
    registry.queues->erase(it);
    return gone;
}

}  // namespace

void PostTask(std::thread::id target, Task task) {
    std::lock_guard<std::mutex> g(registry.lock);
    Queue& q = FindOrCreate(target);
    q.tasks.push_back(std::move(task));
    if (q.waiting > 0) q.cv.notify_all();
    if (q.hook) {
        try {
            q.hook();
        } catch (...) {
            // A wake that fails only delays the task to the waiter's next look.
        }
    }
}

std::size_t ProcessMessages() {
    const std::thread::id self = std::this_thread::get_id();
    std::size_t count = 0;
    for (;;) {
        Task task;
        {
            std::unique_ptr<Queue> gone;
            std::lock_guard<std::mutex> g(registry.lock);
            Queue* q = Find(self);
            if (!q || q->tasks.empty()) {
                gone = TakeIfIdle(self);
                return count;
            }
            task = std::move(q->tasks.front());
            q->tasks.pop_front();
        }
        try {
            if (task) task();
        } catch (abi::__forced_unwind&) {
            throw;  // thread cancellation must go on unwinding
        } catch (...) {
            // A task's failure is its own; the pump goes on.
        }
        ++count;
    }
}

bool WaitForMessage(std::uint32_t ms) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_ptr<Queue> gone;
    std::unique_lock<std::mutex> g(registry.lock);
    Queue& q = FindOrCreate(self);
    ++q.waiting;
    const bool waiting =
        q.cv.wait_for(g, std::chrono::milliseconds(ms), [&q] { return !q.tasks.empty(); });
    --q.waiting;
    if (!waiting) gone = TakeIfIdle(self);
    return waiting;
}

void WaitPumping(std::int32_t ms) {
    const std::uint32_t start = TickCount();
    ProcessMessages();
    for (;;) {
        // Signed difference of the wrapping counter: right across its wrap.
        const auto elapsed = static_cast<std::int32_t>(TickCount() - start);
        if (elapsed >= ms) return;
        WaitForMessage(static_cast<std::uint32_t>(ms - elapsed));
        ProcessMessages();
    }
}

void SetWakeHook(WakeHook hook) { ExchangeWakeHook(std::move(hook)); }

WakeHook ExchangeWakeHook(WakeHook hook) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_ptr<Queue> gone;
    std::lock_guard<std::mutex> g(registry.lock);
    if (!hook && !Find(self)) return {};
    Queue& q = FindOrCreate(self);
    WakeHook previous = std::exchange(q.hook, std::move(hook));
    gone = TakeIfIdle(self);
    return previous;
}

void ReleaseAllQueues() {
    QueueMap freed;
    std::lock_guard<std::mutex> g(registry.lock);
    if (!registry.queues) return;
    for (auto it = registry.queues->begin(); it != registry.queues->end();) {
        if (it->second->waiting > 0) {
            ++it;
        } else {
            freed.insert(registry.queues->extract(it++));
        }
    }
    if (registry.queues->empty()) {
        delete registry.queues;
        registry.queues = nullptr;
    }
}

}  // namespace kvtq::platform
