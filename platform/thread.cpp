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
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void TThread::Start() {
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] { Run(); });
}

void TThread::WaitFor() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool TThread::IsCurrentThread() const noexcept {
    return own_id_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void TThread::Run() noexcept {
    own_id_.store(std::this_thread::get_id(), std::memory_order_release);
    if (const ThreadStartHook hook = StartHook.load(std::memory_order_acquire)) hook(*this);
    try {
        Execute();
    } catch (...) {
        // A thread body's escaping exception ends the thread, nothing more.
    }
    // The object may be gone by now (destroyed by its own body): touch nothing.
}

}  // namespace kvtq::platform
