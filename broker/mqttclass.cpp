#include "broker/mqttclass.h"

#include <langinfo.h>
#include <locale.h>
#include <mosquitto.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>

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
// Construction and teardown

TMQTTConnection::TMQTTConnection(const std::string& name, const TMQTTConfig& config)
    : TMQTTConnection(name, config, 65535) {}

TMQTTConnection::TMQTTConnection(const std::string& name, const TMQTTConfig& config,
                                 std::int32_t log_mask)
    : ConnectionName(name) {
    MosqHandle = mosquitto_new(nullptr, true, this);
    if (!MosqHandle) throw std::runtime_error("mosquitto instance creation failure");
    try {
        Config_ = config;
        AutoReconnect_ = true;
        SetState(mqttNone);
        LogMask_ = log_mask;
        MosqLogMask_ = log_mask;
        LastReconnect_ = platform::LocalClockMs();
        ReconnectPeriod_.store(100, std::memory_order_relaxed);
        MaxReconnectPeriod_ = 60000;
        if (Config_.ReconnectDelay != 0) {
            // 32-bit arithmetic, as the setting's range is defined; wrap rather
            // than overflow for values outside it.
            MaxReconnectPeriod_ = static_cast<std::int32_t>(
                static_cast<std::uint32_t>(Config_.ReconnectDelay) * 1000u);
        } else {
            AutoReconnect_ = false;
        }
        Backoff_ = Config_.Backoff;

        mosquitto_threaded_set(MosqHandle, true);
        mosquitto_int_option(MosqHandle, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_log_callback_set(MosqHandle, &TMQTTConnection::LogCallback);
        mosquitto_message_callback_set(MosqHandle, &TMQTTConnection::MessageCallback);
        mosquitto_publish_callback_set(MosqHandle, &TMQTTConnection::PublishCallback);
        mosquitto_subscribe_callback_set(MosqHandle, &TMQTTConnection::SubscribeCallback);
        mosquitto_unsubscribe_callback_set(MosqHandle, &TMQTTConnection::UnsubscribeCallback);
        mosquitto_connect_callback_set(MosqHandle, &TMQTTConnection::ConnectCallback);
        mosquitto_disconnect_callback_set(MosqHandle, &TMQTTConnection::DisconnectCallback);

        if (Config_.UseTLS) {
            if (!Config_.CAFile.empty()) {
                Log(kLogInfo, "TLS CERT: " + Config_.CAFile);
                const int rc = mosquitto_tls_set(MosqHandle, Config_.CAFile.c_str(), nullptr,
                                                 nullptr, nullptr, nullptr);
                if (rc != MOSQ_ERR_SUCCESS) {
                    const std::string text = std::string("TLS Setup: ") + mosquitto_strerror(rc);
                    Log(kLogError, text);
                    throw std::runtime_error(text);
                }
            } else {
                Log(kLogWarning, "SSL enabled, but no CERT file specified. Skipping TLS setup...");
            }
        }
        if (!Config_.User.empty())
            mosquitto_username_pw_set(MosqHandle, Config_.User.c_str(), Config_.Password.c_str());
        Start();
    } catch (...) {
        // The worker never ran; release the handle before the error leaves.
        mosquitto_destroy(MosqHandle);
        MosqHandle = nullptr;
        throw;
    }
}

TMQTTConnection::~TMQTTConnection() {
    mosquitto_disconnect(MosqHandle);
    if (Started()) {
        Terminate();
        WaitFor();
    }
    mosquitto_destroy(MosqHandle);
    MosqHandle = nullptr;
}

// ---------------------------------------------------------------------------
// Operations

int TMQTTConnection::Connect() {
    Log(kLogInfo, "Connecting to [" + Config_.Host + ":" + std::to_string(Config_.Port) +
                      "] - SSL:" + (Config_.UseTLS ? "True" : "False"));
    const int rc =
        mosquitto_connect_async(MosqHandle, Config_.Host.c_str(), Config_.Port, Config_.KeepAlive);
    if (rc == MOSQ_ERR_SUCCESS) {
        SetState(mqttConnecting);
    } else {
        SetState(mqttDisconnected);
        Log(kLogError, std::string("Connection failed with: ") + mosquitto_strerror(rc));
    }
    return rc;
}

int TMQTTConnection::Reconnect() {
    if (IsCurrentThread() && InDisconnectCallback_) {
        ReconnectDeferred_ = true;
        return MOSQ_ERR_SUCCESS;
    }
    Log(kLogInfo, "Reconnecting to [" + Config_.Host + ":" + std::to_string(Config_.Port) +
                      "] - SSL:" + (Config_.UseTLS ? "True" : "False"));
    const int rc = mosquitto_reconnect_async(MosqHandle);
    if (rc == MOSQ_ERR_SUCCESS) {
        SetState(mqttConnecting);
    } else {
        SetState(mqttDisconnected);
        Log(kLogError, std::string("Reconnection failed with: ") + mosquitto_strerror(rc));
    }
    return rc;
}

int TMQTTConnection::Disconnect() { return mosquitto_disconnect(MosqHandle); }

int TMQTTConnection::Subscribe(const std::string& topic, int qos) {
    return mosquitto_subscribe(MosqHandle, nullptr, topic.c_str(), qos);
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
    return mosquitto_publish(MosqHandle, nullptr, topic.c_str(), static_cast<int>(length),
                             length ? payload : "", qos, retain);
}

void TMQTTConnection::Log(std::int32_t level, const std::string& text) {
    if (Passes(level, LogMask_)) Sink(text);
}

TMQTTConnectionState TMQTTConnection::GetState() {
    std::lock_guard<std::recursive_mutex> lock(StateLock);
    return ConnectionState;
}

void TMQTTConnection::SetState(TMQTTConnectionState state) {
    std::lock_guard<std::recursive_mutex> lock(StateLock);
    if (state != ConnectionState) {
        Log(kLogDebug, std::string());
        ConnectionState = state;
    }
}

// ---------------------------------------------------------------------------
// The worker

void TMQTTConnection::Execute() {
    // Destroyed before it ever ran: no line, no state change.
    if (Terminated()) return;
    RunWorkerLoop();
}

std::int64_t TMQTTConnection::MsSinceLastReconnect() const {
    const std::int64_t d = platform::LocalClockMs() - LastReconnect_;
    return d < 0 ? -d : d;
}

void TMQTTConnection::ScheduleReconnect() {
    // Twice the cap and the doubled period in 64 bits: in 32 bits a cap above
    // about 12 days would wrap and reset the period to 100 ms at every attempt.
    std::int64_t period = ReconnectPeriod_.load(std::memory_order_relaxed);
    if (Backoff_) {
        if (MsSinceLastReconnect() > 2 * static_cast<std::int64_t>(MaxReconnectPeriod_))
            period = 100;
        else
            period *= 2;
    } else {
        period = MaxReconnectPeriod_;
    }
    if (period > MaxReconnectPeriod_) period = MaxReconnectPeriod_;
    ReconnectPeriod_.store(static_cast<std::int32_t>(period), std::memory_order_relaxed);
    LastReconnect_ = platform::LocalClockMs();
    Log(kLogInfo,
        "Next reconnection attempt in " + Seconds(static_cast<std::int32_t>(period)) + " seconds.");
}

bool TMQTTConnection::ReconnectDue() {
    return MsSinceLastReconnect() >
           static_cast<std::int64_t>(ReconnectPeriod_.load(std::memory_order_relaxed));
}

void TMQTTConnection::RaisePending() {
    if (PendingError_) {
        std::exception_ptr error = PendingError_;
        PendingError_ = nullptr;
        std::rethrow_exception(error);
    }
}

void TMQTTConnection::RunWorkerLoop() {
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
                    const int rc = mosquitto_loop(MosqHandle, 100, 1);
                    RaisePending();
                    if (ReconnectDeferred_) {
                        ReconnectDeferred_ = false;
                        // Not for a connection that is being freed.
                        if (!Terminated()) {
                            Reconnect();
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
                        Reconnect();
                        RaisePending();
                    } else {
                        std::this_thread::sleep_for(100ms);
                    }
                    break;
                case mqttDisconnected:
                    if (AutoReconnect_) {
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
        PendingError_ = nullptr;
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
void TMQTTConnection::RunCallback(Work&& work) noexcept {
    if (IsCurrentThread()) {
        // An earlier handler of this library call failed: the worker is
        // leaving, so nothing more happens before it does.
        if (PendingError_) return;
        try {
            work();
        } catch (...) {
            PendingError_ = std::current_exception();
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
    auto* self = static_cast<TMQTTConnection*>(obj);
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
    const bool to_sink = Passes(level, self->MosqLogMask_) && sink && sink != &NullLogProc;
    if (!to_sink && !self->OnLog.entry.load(std::memory_order_acquire)) return;
    self->RunCallback([&] {
        const std::string copy(line);
        if (to_sink) sink(copy);
        self->OnLog.Raise(level, copy);
    });
}

void TMQTTConnection::MessageCallback(mosquitto*, void* obj, const mosquitto_message* msg) {
    auto* self = static_cast<TMQTTConnection*>(obj);
    if (!self) return;
    self->RunCallback([&] { self->OnMessage.Raise(msg); });
}

void TMQTTConnection::PublishCallback(mosquitto*, void* obj, int mid) {
    auto* self = static_cast<TMQTTConnection*>(obj);
    if (!self) return;
    self->RunCallback([&] {
        self->Log(kLogDebug, "Publish ID: " + std::to_string(mid));
        self->OnPublish.Raise(mid);
    });
}

void TMQTTConnection::SubscribeCallback(mosquitto*, void* obj, int mid, int count,
                                        const int* granted) {
    auto* self = static_cast<TMQTTConnection*>(obj);
    if (!self) return;
    self->RunCallback([&] { self->OnSubscribe.Raise(mid, count, granted); });
}

void TMQTTConnection::UnsubscribeCallback(mosquitto*, void* obj, int mid) {
    auto* self = static_cast<TMQTTConnection*>(obj);
    if (!self) return;
    self->RunCallback([&] { self->OnUnsubscribe.Raise(mid); });
}

void TMQTTConnection::ConnectCallback(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<TMQTTConnection*>(obj);
    if (!self) return;
    self->RunCallback([&] {
        self->Log(kLogInfo, std::string("Broker connection: ") + mosquitto_strerror(rc));
        self->SetState(mqttConnected);
        self->OnConnect.Raise(rc);
    });
}

void TMQTTConnection::ConnectionEnded(int rc) {
    Log(kLogInfo, std::string("Broker disconnected: ") +
                      (rc == 0 ? "Normal termination" : "Connection lost"));
    SetState(mqttDisconnected);
    OnDisconnect.Raise(rc);
}

void TMQTTConnection::DisconnectCallback(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<TMQTTConnection*>(obj);
    if (!self) return;
    self->RunCallback([&] {
        if (self->IsCurrentThread()) self->InDisconnectCallback_ = true;
        try {
            self->ConnectionEnded(rc);
        } catch (...) {
            self->InDisconnectCallback_ = false;
            throw;
        }
        self->InDisconnectCallback_ = false;
    });
}

}  // namespace kvtq::broker
