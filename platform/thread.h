// A thread object in the manner the broker connection expects: created
// suspended, started explicitly, with a termination flag that the owner sets
// and the body reads, and a wait until the body has returned.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace kvtq::platform {

class TThread {
public:
    TThread() = default;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;
    // A thread that was never started ends without running its body. A
    // started thread must have been waited for by the derived class's
    // destructor (its body uses the derived object); as a last resort the
    // base waits here. Destroyed on its own thread, it lets the thread go on
    // (detached): the body must then use nothing of the object any more.
    virtual ~TThread();

    // Starts the body on a new thread. At most once.
    void Start();
    // Sets the termination flag; the body reads it with Terminated().
    void Terminate() noexcept { TerminationRequested->store(true, std::memory_order_release); }
    bool Terminated() const noexcept {
        return TerminationRequested->load(std::memory_order_acquire);
    }
    bool Started() const noexcept { return StartCalled; }
    // Waits until the body has returned (returns at once if never started).
    // Must not be called from the thread itself.
    void WaitFor();
    // True when called on this object's own thread.
    bool IsCurrentThread() const noexcept;

protected:
    // The thread body. Exceptions escaping it are swallowed by the base.
    virtual void Execute() = 0;
    // The termination flag itself, for a body that goes on after its object
    // has been destroyed on the thread.
    std::shared_ptr<const std::atomic<bool>> TerminationFlag() const noexcept {
        return TerminationRequested;
    }

private:
    void Run() noexcept;

    std::thread Thread;
    // Set by the thread itself before its body runs, so the body may ask at
    // once, while the starting thread may still be storing Thread.
    std::atomic<std::thread::id> OwnId{};
    std::shared_ptr<std::atomic<bool>> TerminationRequested =
        std::make_shared<std::atomic<bool>>(false);
    bool StartCalled = false;
};

// Test hook: called on every new thread before its body, with its object (a
// test holds a thread back there). Null removes it.
using ThreadStartHook = void (*)(const TThread& thread);
void SetThreadStartHookForTesting(ThreadStartHook hook);

}  // namespace kvtq::platform
