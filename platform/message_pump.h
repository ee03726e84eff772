// Per-thread message queues: the analogue of a thread's window messages.
//
// Any thread may post a task to any thread (by its std::thread::id). A thread
// dispatches what is waiting for it with ProcessMessages(); timed waits of the
// library dispatch throughout but block while nothing is waiting, so a long
// wait costs next to no CPU.
//
// The queues live in one process-wide registry, not in thread_local storage
// with destructors: such storage would keep the library from unloading with
// dlclose while the host thread lives.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

namespace kvtq::platform {

using Task = std::function<void()>;

// Queues a task for the thread `target`; it runs when that thread next
// dispatches its messages. Wakes the thread if it is blocked in a wait.
void PostTask(std::thread::id target, Task task);

// Dispatches every task waiting for the calling thread (also tasks posted
// while dispatching, up to the queue being empty). Returns the count run.
// A task's exception is caught and dropped.
std::size_t ProcessMessages();

// Blocks the calling thread until a task is waiting for it or `ms`
// milliseconds have passed. Does not dispatch. Returns true when a task is
// waiting.
bool WaitForMessage(std::uint32_t ms);

// The pump-while-waiting loop of the library: dispatches the calling
// thread's messages at least once, then repeatedly, until `ms` milliseconds
// have passed by the 32-bit tick counter (signed 32-bit difference, so the
// counter's wrap does not change the length). Blocks between dispatches.
void WaitPumping(std::int32_t ms);

// Optional observer of the calling thread's queue: called (on the posting
// thread) each time a task is posted to it. The HTTP client uses it to wake
// its libcurl poll while it waits. Set to null to remove. The hook runs under
// the registry's lock, so once SetWakeHook returns, the previous hook is no
// longer running anywhere; it must be quick and must not post or wait.
using WakeHook = std::function<void()>;
void SetWakeHook(WakeHook hook);
// The same, returning the hook it replaces (so that nested users restore it).
WakeHook ExchangeWakeHook(WakeHook hook);

// Frees the registry's entries, with any tasks still waiting in them (called
// at unload, when no thread of the library waits any more; an entry that a
// thread is waiting on is kept).
void ReleaseAllQueues();

}  // namespace kvtq::platform
