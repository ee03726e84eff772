// One MQTT connection over libmosquitto, with its own worker thread that
// drives the network loop, tracks the connection state, reconnects on a
// fixed or doubling schedule and turns libmosquitto's callbacks into events
// and log lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "platform/thread.h"

struct mosquitto;
struct mosquitto_message;

namespace kvtq::broker {

struct TMQTTConfig {
    bool UseTLS = false;
    std::string CAFile;
    std::string Host;
    std::uint16_t Port = 0;
    std::string User;
    std::string Password;
    std::int32_t KeepAlive = 0;       // seconds
    std::int32_t ReconnectDelay = 0;  // seconds; 0 = no automatic reconnection
    bool Backoff = false;
};

enum TMQTTConnectionState : std::uint8_t {
    mqttNone,
    mqttConnecting,
    mqttConnected,
    mqttReconnecting,
    mqttDisconnected,
};

// Log levels (libmosquitto's bits).
constexpr std::int32_t kLogInfo = 1;
constexpr std::int32_t kLogWarning = 4;
constexpr std::int32_t kLogError = 8;
constexpr std::int32_t kLogDebug = 16;

// The log sink: receives the text of every line that passes a mask.
using TLogProc = void (*)(const std::string& text);
void NullLogProc(const std::string& text);
extern std::atomic<TLogProc> MQTTLogProc;
extern bool MosquittoLibReady;

// Library start-up and shut-down around libmosquitto (load and unload order).
void InitializeBrokerLibrary();
void FinalizeBrokerLibrary();

// An event: an entry and its context value. A null entry is not raised.
template <typename... Args>
struct TEvent {
    using Entry = void (*)(void* context, Args...);
    std::atomic<Entry> entry{nullptr};
    std::atomic<void*> context{nullptr};
    void Set(Entry e, void* ctx) noexcept {
        context.store(ctx, std::memory_order_relaxed);
        entry.store(e, std::memory_order_release);
    }
    // Returns false when no entry is set.
    bool Raise(Args... args) const {
        Entry e = entry.load(std::memory_order_acquire);
        if (!e) return false;
        e(context.load(std::memory_order_relaxed), args...);
        return true;
    }
};

class TMQTTConnection : public kvtq::platform::TThread {
public:
    // Throws std::runtime_error with "mosquitto instance creation failure" or
    // "TLS Setup: <libmosquitto's text>"; nothing is left allocated then.
    TMQTTConnection(const std::string& name, const TMQTTConfig& config);  // mask 65535
    TMQTTConnection(const std::string& name, const TMQTTConfig& config, std::int32_t log_mask);
    ~TMQTTConnection() override;

    int Connect();
    int Reconnect();
    int Disconnect();
    int Subscribe(const std::string& topic, int qos);
    int Publish(const std::string& topic, const std::string& payload, int qos, bool retain);
    int Publish(const std::string& topic, const char* payload, std::size_t length, int qos,
                bool retain);
    void Log(std::int32_t level, const std::string& text);
    TMQTTConnectionState GetState();
    void SetState(TMQTTConnectionState state);

    TEvent<const mosquitto_message*> OnMessage;
    TEvent<int> OnPublish;
    TEvent<int, int, const int*> OnSubscribe;
    TEvent<int> OnUnsubscribe;
    TEvent<int> OnConnect;
    TEvent<int> OnDisconnect;
    TEvent<int, const std::string&> OnLog;

    // Read-only views for tests and owners.
    const TMQTTConfig& Config() const noexcept { return Config_; }
    bool AutoReconnect() const noexcept { return AutoReconnect_; }
    std::int32_t ReconnectPeriod() const noexcept {
        return ReconnectPeriod_.load(std::memory_order_relaxed);
    }
    std::int32_t MaxReconnectPeriod() const noexcept { return MaxReconnectPeriod_; }
    std::int32_t LogMask() const noexcept { return LogMask_; }

protected:
    void Execute() override;  // RunWorkerLoop

private:
    friend class TMQTTConnectionTestAccess;  // drives the callbacks and the schedule directly

    void RunWorkerLoop();
    void ScheduleReconnect();
    bool ReconnectDue();
    std::int64_t MsSinceLastReconnect() const;
    // The end of the connection: its line, mqttDisconnected, OnDisconnect.
    void ConnectionEnded(int rc);
    // Runs a callback's work so that nothing it raises unwinds into the
    // library; on the worker the exception is kept for RaisePending.
    template <typename Work>
    void RunCallback(Work&& work) noexcept;
    void RaisePending();

    // libmosquitto's callbacks (user data = this connection).
    static void LogCallback(mosquitto*, void* obj, int level, const char* text);
    static void MessageCallback(mosquitto*, void* obj, const mosquitto_message* msg);
    static void PublishCallback(mosquitto*, void* obj, int mid);
    static void SubscribeCallback(mosquitto*, void* obj, int mid, int count, const int* granted);
    static void UnsubscribeCallback(mosquitto*, void* obj, int mid);
    static void ConnectCallback(mosquitto*, void* obj, int rc);
    static void DisconnectCallback(mosquitto*, void* obj, int rc);

    std::string ConnectionName;
    mosquitto* MosqHandle = nullptr;
    TMQTTConfig Config_;
    std::int32_t LogMask_ = 0;
    std::int32_t MosqLogMask_ = 0;
    bool AutoReconnect_ = true;
    std::int64_t LastReconnect_ = 0;  // local wall clock, ms; the worker's after start
    // The worker's after start; atomic only so that owners and tests may look.
    std::atomic<std::int32_t> ReconnectPeriod_{100};
    std::int32_t MaxReconnectPeriod_ = 60000;
    bool Backoff_ = false;
    TMQTTConnectionState ConnectionState = mqttNone;
    // Re-entrant like the critical section it stands for: SetState calls the
    // log sink while holding it, and a sink may read the state.
    std::recursive_mutex StateLock;
    // An exception raised by an event handler inside a libmosquitto callback
    // on the worker, kept there and raised again once the library call has
    // returned. Only the worker touches it.
    std::exception_ptr PendingError_;
    // libmosquitto reports the end of a connection while holding its packet
    // locks; a reconnect from inside that report would take them again (a
    // requested disconnect deadlocks outright). Such a Reconnect is carried
    // out once the network-loop pass has returned. The worker's own.
    bool InDisconnectCallback_ = false;
    bool ReconnectDeferred_ = false;
};

}  // namespace kvtq::broker
