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
// worker would call them, and what the connection keeps of its settings.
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
    static const TMQTTConfig& Config(const TMQTTConnection& c) { return c.Config(); }
    static bool AutoReconnect(const TMQTTConnection& c) { return c.AutoReconnect(); }
    static std::int32_t ReconnectPeriod(const TMQTTConnection& c) { return c.ReconnectPeriod(); }
    static std::int32_t MaxReconnectPeriod(const TMQTTConnection& c) {
        return c.MaxReconnectPeriod();
    }
    static std::int32_t LogMask(const TMQTTConnection& c) { return c.LogMask(); }

private:
    // What libmosquitto hands the callbacks for this connection.
    static void* UserData(TMQTTConnection* c) { return c ? c->SharedCore.get() : nullptr; }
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
        std::lock_guard<std::mutex> lock(Lock);
        return Recorded;
    }
    // Non-empty lines only: the state changes write empty debug lines.
    std::vector<std::string> TextLines() {
        std::vector<std::string> out;
        for (auto& l : Lines())
            if (!l.empty()) out.push_back(l);
        return out;
    }
    std::size_t Count(const std::string& text) {
        std::lock_guard<std::mutex> lock(Lock);
        return static_cast<std::size_t>(std::count(Recorded.begin(), Recorded.end(), text));
    }
    bool Has(const std::string& text) { return Count(text) > 0; }
    // Waits until the line has been written `times` times in all.
    bool WaitFor(const std::string& text, std::size_t times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(Lock);
        return Changed.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::count(Recorded.begin(), Recorded.end(), text)) >=
                   times;
        });
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(Lock);
        Recorded.clear();
    }
    // Called on the writing thread with each line, after it is recorded.
    void SetHook(void (*hook)(const std::string&)) { Hook.store(hook); }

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
            std::lock_guard<std::mutex> lock(self->Lock);
            self->Recorded.push_back(text);
            self->Changed.notify_all();
            hook = self->Hook.load();
        }
        if (hook) hook(text);
    }

    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::string> Recorded;
    std::atomic<void (*)(const std::string&)> Hook{nullptr};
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
