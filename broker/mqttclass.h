// One MQTT connection over libmosquitto, with its own worker thread that
// drives the network loop, tracks the connection state, reconnects on a
// fixed or doubling schedule and turns libmosquitto's callbacks into events
// and log lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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

// Callers give ReconnectDelay in 0..this; beyond it the cap in milliseconds
// would not fit in 32 bits. Values outside are clamped to the range.
constexpr std::int32_t kMaxReconnectDelaySeconds = 2147483;

class TMQTTConnection : public kvtq::platform::TThread {
public:
    // Throws std::runtime_error with "mosquitto instance creation failure" or
    // "TLS Setup: <libmosquitto's text>"; nothing is left allocated then.
    TMQTTConnection(const std::string& name, const TMQTTConfig& config);  // mask 65535
    TMQTTConnection(const std::string& name, const TMQTTConfig& config, std::int32_t log_mask);
    // Disconnects, ends the worker and frees the handle. Run from one of the
    // connection's own event handlers (on its worker), it cannot wait for the
    // worker: it raises no event any more and leaves the worker to end the
    // connection and free what the loop uses once the handler has returned.
    ~TMQTTConnection() override;

    // Called from an event handler of a network-loop pass (on the worker),
    // Connect and Reconnect are carried out once the pass has returned (and
    // not at all when termination is asked for by then); they return 0
    // meanwhile.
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

    // True on the worker thread of any connection, that is inside its event
    // handlers.
    static bool OnWorkerThread() noexcept;

    TEvent<const mosquitto_message*> OnMessage;
    TEvent<int> OnPublish;
    TEvent<int, int, const int*> OnSubscribe;
    TEvent<int> OnUnsubscribe;
    TEvent<int> OnConnect;
    TEvent<int> OnDisconnect;
    TEvent<int, const std::string&> OnLog;

protected:
    void Execute() override;  // RunWorkerLoop

private:
    friend class TMQTTConnectionTestAccess;  // drives the callbacks and the schedule directly
    // Everything the worker loop and libmosquitto's callbacks use: the
    // handle, the settings, the state with its lock, the reconnect schedule.
    // Shared with the worker, so that it outlives a connection destroyed
    // from its own handler for as long as the loop still runs.
    struct Core;

    void ScheduleReconnect();
    bool ReconnectDue();

    // Read-only views of the core's settings and schedule, for the tests.
    const TMQTTConfig& Config() const noexcept;
    bool AutoReconnect() const noexcept;
    std::int32_t ReconnectPeriod() const noexcept;
    std::int32_t MaxReconnectPeriod() const noexcept;
    std::int32_t LogMask() const noexcept;

    // libmosquitto's callbacks; the user data is the connection's Core.
    static void LogCallback(mosquitto*, void* obj, int level, const char* text);
    static void MessageCallback(mosquitto*, void* obj, const mosquitto_message* msg);
    static void PublishCallback(mosquitto*, void* obj, int mid);
    static void SubscribeCallback(mosquitto*, void* obj, int mid, int count, const int* granted);
    static void UnsubscribeCallback(mosquitto*, void* obj, int mid);
    static void ConnectCallback(mosquitto*, void* obj, int rc);
    static void DisconnectCallback(mosquitto*, void* obj, int rc);

    std::string ConnectionName;
    std::shared_ptr<Core> SharedCore;
};

}  // namespace kvtq::broker
