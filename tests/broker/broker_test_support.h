// Shared pieces of the broker connection's tests: a recording log sink, a
// wall clock the test moves by hand, and a door to the connection's
// callbacks and reconnect schedule.
#pragma once

#include <dirent.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "broker/mqttclass.h"
#include "platform/clock.h"

namespace kvtq::broker {

// The seven callbacks and the schedule, called as libmosquitto and the
// worker would call them.
class TMQTTConnectionTestAccess {
public:
    static void Log(TMQTTConnection* c, int level, const char* text) {
        TMQTTConnection::LogCallback(nullptr, UserData(c), level, text);
    }
    static void Message(TMQTTConnection* c, const mosquitto_message* m) {
        TMQTTConnection::MessageCallback(nullptr, UserData(c), m);
    }
    static void Publish(TMQTTConnection* c, int mid) {
        TMQTTConnection::PublishCallback(nullptr, UserData(c), mid);
    }
    static void Subscribe(TMQTTConnection* c, int mid, int n, const int* g) {
        TMQTTConnection::SubscribeCallback(nullptr, UserData(c), mid, n, g);
    }
    static void Unsubscribe(TMQTTConnection* c, int mid) {
        TMQTTConnection::UnsubscribeCallback(nullptr, UserData(c), mid);
    }
    static void Connect(TMQTTConnection* c, int rc) {
        TMQTTConnection::ConnectCallback(nullptr, UserData(c), rc);
    }
    static void Disconnect(TMQTTConnection* c, int rc) {
        TMQTTConnection::DisconnectCallback(nullptr, UserData(c), rc);
    }
    static void ScheduleReconnect(TMQTTConnection& c) { c.ScheduleReconnect(); }
    static bool ReconnectDue(TMQTTConnection& c) { return c.ReconnectDue(); }

private:
    // What libmosquitto hands the callbacks for this connection.
    static void* UserData(TMQTTConnection* c) { return c ? c->Core_.get() : nullptr; }
};

}  // namespace kvtq::broker

namespace kvtq::testing {

// Records every line that reaches the log sink. One per test (the sink is
// process-wide); restores the null sink when it goes.
class LogRecorder {
public:
    LogRecorder() {
        Current().store(this);
        broker::MQTTLogProc.store(&LogRecorder::Sink);
    }
    ~LogRecorder() {
        broker::MQTTLogProc.store(&broker::NullLogProc);
        Current().store(nullptr);
    }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(lock_);
        return lines_;
    }
    // Non-empty lines only: the state changes write empty debug lines.
    std::vector<std::string> TextLines() {
        std::vector<std::string> out;
        for (auto& l : Lines())
            if (!l.empty()) out.push_back(l);
        return out;
    }
    std::size_t Count(const std::string& text) {
        std::lock_guard<std::mutex> lock(lock_);
        return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), text));
    }
    bool Has(const std::string& text) { return Count(text) > 0; }
    // Waits until the line has been written `times` times in all.
    bool WaitFor(const std::string& text, std::size_t times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), text)) >=
                   times;
        });
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(lock_);
        lines_.clear();
    }
    // Called on the writing thread with each line, after it is recorded.
    void SetHook(void (*hook)(const std::string&)) { hook_.store(hook); }

private:
    static std::atomic<LogRecorder*>& Current() {
        static std::atomic<LogRecorder*> current{nullptr};
        return current;
    }
    // Touches the recorder only under its lock: a worker that cannot be
    // waited for (let go by a handler) may still be here when a test that
    // has read the line it waited for destroys the recorder.
    static void Sink(const std::string& text) {
        LogRecorder* self = Current().load();
        if (!self) return;
        void (*hook)(const std::string&) = nullptr;
        {
            std::lock_guard<std::mutex> lock(self->lock_);
            self->lines_.push_back(text);
            self->changed_.notify_all();
            hook = self->hook_.load();
        }
        if (hook) hook(text);
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::atomic<void (*)(const std::string&)> hook_{nullptr};
};

// The local wall clock under the test's hand: it stands still unless moved.
class ManualClock {
public:
    explicit ManualClock(std::int64_t start_ms = 1'700'000'000'000) {
        Now().store(start_ms);
        platform::SetLocalClockForTesting([] { return Now().load(); });
    }
    ~ManualClock() { platform::SetLocalClockForTesting(nullptr); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;
    void Advance(std::int64_t ms) { Now() += ms; }
    void Set(std::int64_t ms) { Now().store(ms); }
    std::int64_t Get() const { return Now().load(); }

private:
    static std::atomic<std::int64_t>& Now() {
        static std::atomic<std::int64_t> now{0};
        return now;
    }
};

// Threads of this process just now.
inline int ThreadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

inline broker::TMQTTConfig LoopbackConfig(std::uint16_t port) {
    broker::TMQTTConfig c;
    c.Host = "127.0.0.1";
    c.Port = port;
    c.KeepAlive = 60;
    return c;
}

}  // namespace kvtq::testing
