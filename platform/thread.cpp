#include "platform/thread.h"

namespace kvtq::platform {

namespace {
std::atomic<ThreadStartHook> StartHook{nullptr};
}  // namespace

void SetThreadStartHookForTesting(ThreadStartHook hook) {
    StartHook.store(hook, std::memory_order_release);
}

TThread::~TThread() {
    // Last resort: a derived destructor should already have waited.
    if (Thread.joinable()) {
        if (Thread.get_id() == std::this_thread::get_id())
            Thread.detach();
        else
            Thread.join();
    }
}

void TThread::Start() {
    if (StartCalled) return;
    StartCalled = true;
    Thread = std::thread([this] { Run(); });
}

void TThread::WaitFor() {
    if (Thread.joinable() && Thread.get_id() != std::this_thread::get_id()) Thread.join();
}

bool TThread::IsCurrentThread() const noexcept {
    return OwnId.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void TThread::Run() noexcept {
    OwnId.store(std::this_thread::get_id(), std::memory_order_release);
    if (const ThreadStartHook hook = StartHook.load(std::memory_order_acquire)) hook(*this);
    try {
        Execute();
    } catch (...) {
        // A thread body's escaping exception ends the thread, nothing more.
    }
    // The object may be gone by now (destroyed by its own body): touch nothing.
}

}  // namespace kvtq::platform
