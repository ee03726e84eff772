#include "broker/mqttclass.h"

#include <langinfo.h>
#include <locale.h>
#include <mosquitto.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/clock.h"

namespace kvtq::broker {

namespace {

using namespace std::chrono_literals;

// The decimal separator of the station's regional settings, read once at
// library start (the environment's LC_NUMERIC), a full stop without one.
// A plain array: nothing to destroy at unload.
char DecimalSeparator[8] = ".";

void ReadDecimalSeparator() {
    std::strcpy(DecimalSeparator, ".");
    locale_t loc = ::newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
    if (!loc) return;
    const char* radix = ::nl_langinfo_l(RADIXCHAR, loc);
    if (radix && *radix && std::strlen(radix) < sizeof DecimalSeparator)
        std::strcpy(DecimalSeparator, radix);
    ::freelocale(loc);
}

// Milliseconds as seconds in the shortest general form (0.2, 12.8, 60),
// independent of the process's C locale.
std::string Seconds(std::int32_t ms) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<double>(ms) / 1000.0,
                                   std::chars_format::general, 15);
    std::string text(buf, res.ptr);
    const auto dot = text.find('.');
    if (dot != std::string::npos) text.replace(dot, 1, DecimalSeparator);
    return text;
}

bool Passes(std::int32_t level, std::int32_t mask) { return (level & mask) > 0; }

void Sink(const std::string& text) {
    TLogProc proc = MQTTLogProc.load(std::memory_order_acquire);
    if (proc) proc(text);
}

// A live connection that the worker is to end at teardown gets this long to
// report its end before the worker leaves without it.
constexpr std::uint32_t kTeardownGraceMs = 5000;

// The Core whose worker loop runs on this thread, if any. A plain pointer:
// nothing to destroy when a thread ends or the library unloads.
thread_local const void* CurrentWorker = nullptr;

}  // namespace

void NullLogProc(const std::string&) {}

std::atomic<TLogProc> MQTTLogProc{&NullLogProc};
bool MosquittoLibReady = false;

void InitializeBrokerLibrary() {
    MosquittoLibReady = mosquitto_lib_init() == MOSQ_ERR_SUCCESS;
    MQTTLogProc.store(&NullLogProc, std::memory_order_release);
    ReadDecimalSeparator();
}

void FinalizeBrokerLibrary() {
    if (MosquittoLibReady) mosquitto_lib_cleanup();
}

// ---------------------------------------------------------------------------
// The core: what the worker and the callbacks use

struct TMQTTConnection::Core {
    // The connection whose events are raised. Cleared when the connection is
    // destroyed from one of its own handlers: its events went with it.
    std::atomic<TMQTTConnection*> Owner{nullptr};
    std::shared_ptr<const std::atomic<bool>> TerminationFlag;
    mosquitto* MosqHandle = nullptr;  // owned
    TMQTTConfig Config;
    std::int32_t LogMask = 0;
    std::int32_t MosqLogMask = 0;
    bool AutoReconnect = true;
    std::int64_t LastReconnect = 0;  // local wall clock, ms; the worker's after start
    // The worker's after start; atomic only so that owners and tests may look.
    std::atomic<std::int32_t> ReconnectPeriod{100};
    std::int32_t MaxReconnectPeriod = 60000;
    bool Backoff = false;
    TMQTTConnectionState ConnectionState = mqttNone;
    // Re-entrant like the critical section it stands for: SetState calls the
    // log sink while holding it, and a sink may read the state.
    std::recursive_mutex StateLock;
    // An exception raised by an event handler inside a libmosquitto callback
    // on the worker, kept there and raised again once the library call has
    // returned. Only the worker touches it.
    std::exception_ptr PendingError;
    // libmosquitto raises some callbacks while holding its packet locks (the
    // end of a connection, a QoS 0 publication written); a connect or
    // reconnect from inside would take them again and deadlock for good. A
    // call from any handler of a network-loop pass is therefore carried out
    // once the pass has returned. The worker's own.
    bool InNetworkPass = false;
    enum class Deferred { kNone, kReconnect, kConnect };
    Deferred DeferredCall = Deferred::kNone;

    Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() {
        if (MosqHandle) mosquitto_destroy(MosqHandle);
    }

    bool Terminated() const noexcept { return TerminationFlag->load(std::memory_order_acquire); }
    bool OnItsWorker() const noexcept { return CurrentWorker == this; }

    // Raises one of the owner's events, while there is an owner.
    template <typename Event, typename... Args>
    void Raise(Event TMQTTConnection::*event, Args&&... args) {
        if (TMQTTConnection* owner = Owner.load(std::memory_order_acquire))
            (owner->*event).Raise(std::forward<Args>(args)...);
    }

    void Log(std::int32_t level, const std::string& text) {
        if (Passes(level, LogMask)) Sink(text);
    }
    TMQTTConnectionState GetState() {
        std::lock_guard<std::recursive_mutex> lock(StateLock);
        return ConnectionState;
    }
    void SetState(TMQTTConnectionState state) {
        std::lock_guard<std::recursive_mutex> lock(StateLock);
        if (state != ConnectionState) {
            Log(kLogDebug, std::string());
            ConnectionState = state;
        }
    }

    int Connect(bool reconnect);
    std::int64_t MsSinceLastReconnect() const;
    void ScheduleReconnect();
    bool ReconnectDue();
    void RaisePending();
    void RunWorkerLoop();
    // The end of the connection: its line, mqttDisconnected, OnDisconnect.
    void ConnectionEnded(int rc);
    // Runs a callback's work so that nothing it raises unwinds into the
    // library; on the worker the exception is kept for RaisePending.
    template <typename Work>
    void RunCallback(Work&& work) noexcept;
};

int TMQTTConnection::Core::Connect(bool reconnect) {
    if (OnItsWorker() && InNetworkPass) {
        if (reconnect) {
            if (DeferredCall == Deferred::kNone) DeferredCall = Deferred::kReconnect;
        } else {
            DeferredCall = Deferred::kConnect;
        }
        return MOSQ_ERR_SUCCESS;
    }
    Log(kLogInfo, std::string(reconnect ? "Reconnecting to [" : "Connecting to [") + Config.Host +
                      ":" + std::to_string(Config.Port) +
                      "] - SSL:" + (Config.UseTLS ? "True" : "False"));
    const int rc = reconnect ? mosquitto_reconnect_async(MosqHandle)
                             : mosquitto_connect_async(MosqHandle, Config.Host.c_str(), Config.Port,
                                                       Config.KeepAlive);
    if (rc == MOSQ_ERR_SUCCESS) {
        SetState(mqttConnecting);
    } else {
        SetState(mqttDisconnected);
        Log(kLogError,
            std::string(reconnect ? "Reconnection failed with: " : "Connection failed with: ") +
                mosquitto_strerror(rc));
    }
    return rc;
}

// ---------------------------------------------------------------------------
// Construction and teardown

TMQTTConnection::TMQTTConnection(const std::string& name, const TMQTTConfig& config)
    : TMQTTConnection(name, config, 65535) {}

TMQTTConnection::TMQTTConnection(const std::string& name, const TMQTTConfig& config,
                                 std::int32_t log_mask)
    : ConnectionName(name), SharedCore(std::make_shared<Core>()) {
    Core& c = *SharedCore;
    c.Owner.store(this, std::memory_order_release);
    c.TerminationFlag = TerminationFlag();
    // Should construction fail from here on, the core frees the handle.
    c.MosqHandle = mosquitto_new(nullptr, true, &c);
    if (!c.MosqHandle) throw std::runtime_error("mosquitto instance creation failure");
    c.Config = config;
    c.AutoReconnect = true;
    c.SetState(mqttNone);
    c.LogMask = log_mask;
    c.MosqLogMask = log_mask;
    c.LastReconnect = platform::LocalClockMs();
    c.ReconnectPeriod.store(100, std::memory_order_relaxed);
    c.MaxReconnectPeriod = 60000;
    // Beyond the range the cap would wrap to a negative period, due at every
    // pass: the worker would spin on its reconnects.
    const std::int32_t delay = std::clamp(c.Config.ReconnectDelay, 0, kMaxReconnectDelaySeconds);
    if (delay != 0)
        c.MaxReconnectPeriod = delay * 1000;
    else
        c.AutoReconnect = false;
    c.Backoff = c.Config.Backoff;

    mosquitto_threaded_set(c.MosqHandle, true);
    mosquitto_int_option(c.MosqHandle, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_log_callback_set(c.MosqHandle, &TMQTTConnection::LogCallback);
    mosquitto_message_callback_set(c.MosqHandle, &TMQTTConnection::MessageCallback);
    mosquitto_publish_callback_set(c.MosqHandle, &TMQTTConnection::PublishCallback);
    mosquitto_subscribe_callback_set(c.MosqHandle, &TMQTTConnection::SubscribeCallback);
    mosquitto_unsubscribe_callback_set(c.MosqHandle, &TMQTTConnection::UnsubscribeCallback);
    mosquitto_connect_callback_set(c.MosqHandle, &TMQTTConnection::ConnectCallback);
    mosquitto_disconnect_callback_set(c.MosqHandle, &TMQTTConnection::DisconnectCallback);

    if (c.Config.UseTLS) {
        if (!c.Config.CAFile.empty()) {
            c.Log(kLogInfo, "TLS CERT: " + c.Config.CAFile);
            const int rc = mosquitto_tls_set(c.MosqHandle, c.Config.CAFile.c_str(), nullptr,
                                             nullptr, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                const std::string text = std::string("TLS Setup: ") + mosquitto_strerror(rc);
                c.Log(kLogError, text);
                throw std::runtime_error(text);
            }
        } else {
            c.Log(kLogWarning, "SSL enabled, but no CERT file specified. Skipping TLS setup...");
        }
    }
    if (!c.Config.User.empty())
        mosquitto_username_pw_set(c.MosqHandle, c.Config.User.c_str(), c.Config.Password.c_str());
    Start();
}

TMQTTConnection::~TMQTTConnection() {
    Core& c = *SharedCore;
    mosquitto_disconnect(c.MosqHandle);
    if (Started()) {
        Terminate();
        if (c.OnItsWorker()) {
            // Destroyed from one of its own handlers: the loop goes on on
            // this very thread once the handler returns, inside libmosquitto
            // and then in the worker loop. It keeps the core (with the
            // handle) and ends the connection as at any teardown; no event
            // is raised any more, and the thread is let go.
            c.Owner.store(nullptr, std::memory_order_release);
            return;
        }
        WaitFor();
    }
    mosquitto_destroy(c.MosqHandle);
    c.MosqHandle = nullptr;
}

// ---------------------------------------------------------------------------
// Operations

int TMQTTConnection::Connect() { return SharedCore->Connect(false); }

int TMQTTConnection::Reconnect() { return SharedCore->Connect(true); }

int TMQTTConnection::Disconnect() { return mosquitto_disconnect(SharedCore->MosqHandle); }

int TMQTTConnection::Subscribe(const std::string& topic, int qos) {
    return mosquitto_subscribe(SharedCore->MosqHandle, nullptr, topic.c_str(), qos);
}

int TMQTTConnection::Publish(const std::string& topic, const std::string& payload, int qos,
                             bool retain) {
    return Publish(topic, payload.data(), payload.size(), qos, retain);
}

int TMQTTConnection::Publish(const std::string& topic, const char* payload, std::size_t length,
                             int qos, bool retain) {
    // The library counts in int: refuse what it cannot count instead of
    // sending a truncated message.
    if (length > static_cast<std::size_t>(INT_MAX)) return MOSQ_ERR_PAYLOAD_SIZE;
    return mosquitto_publish(SharedCore->MosqHandle, nullptr, topic.c_str(),
                             static_cast<int>(length), length ? payload : "", qos, retain);
}

void TMQTTConnection::Log(std::int32_t level, const std::string& text) {
    SharedCore->Log(level, text);
}

TMQTTConnectionState TMQTTConnection::GetState() { return SharedCore->GetState(); }

void TMQTTConnection::SetState(TMQTTConnectionState state) { SharedCore->SetState(state); }

bool TMQTTConnection::OnWorkerThread() noexcept { return CurrentWorker != nullptr; }

const TMQTTConfig& TMQTTConnection::Config() const noexcept { return SharedCore->Config; }

bool TMQTTConnection::AutoReconnect() const noexcept { return SharedCore->AutoReconnect; }

std::int32_t TMQTTConnection::ReconnectPeriod() const noexcept {
    return SharedCore->ReconnectPeriod.load(std::memory_order_relaxed);
}

std::int32_t TMQTTConnection::MaxReconnectPeriod() const noexcept {
    return SharedCore->MaxReconnectPeriod;
}

std::int32_t TMQTTConnection::LogMask() const noexcept { return SharedCore->LogMask; }

void TMQTTConnection::ScheduleReconnect() { SharedCore->ScheduleReconnect(); }

bool TMQTTConnection::ReconnectDue() { return SharedCore->ReconnectDue(); }

// ---------------------------------------------------------------------------
// The worker

void TMQTTConnection::Execute() {
    // Held for the whole loop: a handler may destroy the connection meanwhile.
    const std::shared_ptr<Core> core = SharedCore;
    // Destroyed before it ever ran: no line, no state change.
    if (core->Terminated()) return;
    CurrentWorker = core.get();
    core->RunWorkerLoop();
    CurrentWorker = nullptr;
    // From here on the connection may be gone; the core goes with `core`.
}

std::int64_t TMQTTConnection::Core::MsSinceLastReconnect() const {
    const std::int64_t d = platform::LocalClockMs() - LastReconnect;
    return d < 0 ? -d : d;
}

void TMQTTConnection::Core::ScheduleReconnect() {
    // Twice the cap and the doubled period in 64 bits: in 32 bits a cap above
    // about 12 days would wrap and reset the period to 100 ms at every attempt.
    std::int64_t period = ReconnectPeriod.load(std::memory_order_relaxed);
    if (Backoff) {
        if (MsSinceLastReconnect() > 2 * static_cast<std::int64_t>(MaxReconnectPeriod))
            period = 100;
        else
            period *= 2;
    } else {
        period = MaxReconnectPeriod;
    }
    if (period > MaxReconnectPeriod) period = MaxReconnectPeriod;
    ReconnectPeriod.store(static_cast<std::int32_t>(period), std::memory_order_relaxed);
    LastReconnect = platform::LocalClockMs();
    Log(kLogInfo,
        "Next reconnection attempt in " + Seconds(static_cast<std::int32_t>(period)) + " seconds.");
}

bool TMQTTConnection::Core::ReconnectDue() {
    return MsSinceLastReconnect() >
           static_cast<std::int64_t>(ReconnectPeriod.load(std::memory_order_relaxed));
}

void TMQTTConnection::Core::RaisePending() {
    if (PendingError) {
        std::exception_ptr error = PendingError;
        PendingError = nullptr;
        std::rethrow_exception(error);
    }
}

void TMQTTConnection::Core::RunWorkerLoop() {
    // Teardown of a live connection: see the termination test below.
    bool ending = false;
    std::uint32_t ending_since = 0;
    int last_loop_rc = MOSQ_ERR_SUCCESS;
    try {
        Log(kLogDebug, "Entering subthread...");
        for (;;) {
            if (Terminated()) {
                const TMQTTConnectionState state = GetState();
                if (state == mqttNone || state == mqttReconnecting || state == mqttDisconnected)
                    break;
                // Still connecting or connected after the termination request:
                // a reconnect of this worker may have begun after the owner's
                // disconnect request and undone it. End the connection from
                // here, and do not wait on the library for ever.
                if (!ending) {
                    ending = true;
                    ending_since = platform::TickCount();
                    if (mosquitto_disconnect(MosqHandle) == MOSQ_ERR_NO_CONN) break;
                } else if (platform::TickCount() - ending_since > kTeardownGraceMs) {
                    break;
                }
            }
            switch (GetState()) {
                case mqttNone:
                    std::this_thread::sleep_for(100ms);
                    break;
                case mqttConnecting:
                case mqttConnected: {
                    InNetworkPass = true;
                    const int rc = mosquitto_loop(MosqHandle, 100, 1);
                    InNetworkPass = false;
                    RaisePending();
                    if (DeferredCall != Deferred::kNone) {
                        const Deferred call = DeferredCall;
                        DeferredCall = Deferred::kNone;
                        // Not for a connection that is being freed.
                        if (!Terminated()) {
                            Connect(call == Deferred::kReconnect);
                            RaisePending();
                        }
                        break;
                    }
                    // No connection left, yet no end reported: libmosquitto
                    // drops a failed TLS handshake that way. Without this the
                    // pass would return at once for ever, and never reconnect.
                    if (rc == MOSQ_ERR_NO_CONN) {
                        const TMQTTConnectionState now = GetState();
                        if (now == mqttConnecting || now == mqttConnected)
                            ConnectionEnded(last_loop_rc != MOSQ_ERR_SUCCESS ? last_loop_rc : rc);
                    }
                    last_loop_rc = rc;
                    break;
                }
                case mqttReconnecting:
                    if (ReconnectDue()) {
                        Connect(true);
                        RaisePending();
                    } else {
                        std::this_thread::sleep_for(100ms);
                    }
                    break;
                case mqttDisconnected:
                    if (AutoReconnect) {
                        ScheduleReconnect();
                        SetState(mqttReconnecting);
                    } else {
                        Log(kLogInfo, "Automatic reconnection disabled, going standby.");
                        SetState(mqttNone);
                    }
                    break;
            }
        }
        SetState(mqttNone);
    } catch (...) {
        PendingError = nullptr;
        try {
            Log(kLogError, "Exception in subthread, leaving...");
        } catch (...) {
        }
    }
    try {
        Log(kLogDebug, "Exiting subthread.");
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// libmosquitto's callbacks

template <typename Work>
void TMQTTConnection::Core::RunCallback(Work&& work) noexcept {
    if (OnItsWorker()) {
        // An earlier handler of this library call failed: the worker is
        // leaving, so nothing more happens before it does.
        if (PendingError) return;
        try {
            work();
        } catch (...) {
            PendingError = std::current_exception();
        }
    } else {
        // On the owner's thread (a log line from Connect, Disconnect or the
        // destructor): there is no loop to end, and nothing may unwind into
        // the library.
        try {
            work();
        } catch (...) {
        }
    }
}

void TMQTTConnection::LogCallback(mosquitto*, void* obj, int level, const char* text) {
    auto* self = static_cast<Core*>(obj);
    const char* line = text ? text : "";
    if (!self) {
        try {
            Sink(line);
        } catch (...) {
        }
        return;
    }
    // libmosquitto writes a line per packet: with the null sink and no
    // OnLog handler (the usual case) the copy would be made for nothing.
    const TLogProc sink = MQTTLogProc.load(std::memory_order_acquire);
    const bool to_sink = Passes(level, self->MosqLogMask) && sink && sink != &NullLogProc;
    TMQTTConnection* owner = self->Owner.load(std::memory_order_acquire);
    if (!to_sink && !(owner && owner->OnLog.entry.load(std::memory_order_acquire))) return;
    self->RunCallback([&] {
        const std::string copy(line);
        if (to_sink) sink(copy);
        self->Raise(&TMQTTConnection::OnLog, level, copy);
    });
}

void TMQTTConnection::MessageCallback(mosquitto*, void* obj, const mosquitto_message* msg) {
    auto* self = static_cast<Core*>(obj);
    if (!self) return;
    self->RunCallback([&] { self->Raise(&TMQTTConnection::OnMessage, msg); });
}

void TMQTTConnection::PublishCallback(mosquitto*, void* obj, int mid) {
    auto* self = static_cast<Core*>(obj);
    if (!self) return;
    self->RunCallback([&] {
        self->Log(kLogDebug, "Publish ID: " + std::to_string(mid));
        self->Raise(&TMQTTConnection::OnPublish, mid);
    });
}

void TMQTTConnection::SubscribeCallback(mosquitto*, void* obj, int mid, int count,
                                        const int* granted) {
    auto* self = static_cast<Core*>(obj);
    if (!self) return;
    self->RunCallback([&] { self->Raise(&TMQTTConnection::OnSubscribe, mid, count, granted); });
}

void TMQTTConnection::UnsubscribeCallback(mosquitto*, void* obj, int mid) {
    auto* self = static_cast<Core*>(obj);
    if (!self) return;
    self->RunCallback([&] { self->Raise(&TMQTTConnection::OnUnsubscribe, mid); });
}

void TMQTTConnection::ConnectCallback(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<Core*>(obj);
    if (!self) return;
    self->RunCallback([&] {
        self->Log(kLogInfo, std::string("Broker connection: ") + mosquitto_strerror(rc));
        self->SetState(mqttConnected);
        self->Raise(&TMQTTConnection::OnConnect, rc);
    });
}

void TMQTTConnection::Core::ConnectionEnded(int rc) {
    Log(kLogInfo, std::string("Broker disconnected: ") +
                      (rc == 0 ? "Normal termination" : "Connection lost"));
    SetState(mqttDisconnected);
    Raise(&TMQTTConnection::OnDisconnect, rc);
}

void TMQTTConnection::DisconnectCallback(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<Core*>(obj);
    if (!self) return;
    self->RunCallback([&] { self->ConnectionEnded(rc); });
}

}  // namespace kvtq::broker
