// The message connection: starting it, and the bridge from the requests
// that arrive for the station to the host's handler and back.
#include <mosquitto.h>

#include <cstring>

#include "client/KvMqttClass.h"
#include "platform/codepage.h"
#include "platform/message_pump.h"

namespace kvtq::client {

namespace {

constexpr const char* kConnectionName = "KvTqV2";
constexpr std::int32_t kKeepAliveSeconds = 10;
// The station must always recover by itself: besides the reconnect that
// follows every reported drop, the connection keeps its own schedule,
// doubling from 100 ms up to 10 s.
constexpr std::int32_t kReconnectCapSeconds = 10;
constexpr std::int32_t kStartWaitMs = 3000;
constexpr std::int32_t kReconnectWaitMs = 1000;
constexpr std::size_t kTopicSubscribeMinLength = 10;

const char* StateWord(broker::TMQTTConnectionState state) {
    switch (state) {
        case broker::mqttNone:
            return "mqttNone";
        case broker::mqttConnecting:
            return "Connecting";
        case broker::mqttConnected:
            return "Connected";
        case broker::mqttReconnecting:
            return "Reconnecting";
        case broker::mqttDisconnected:
            return "Disconnected";
    }
    return "mqttNone";
}

}  // namespace

void TKVMQTT::SetMsgHandler(TMsgInFun entry, void* context) {
    std::lock_guard<std::mutex> lock(HandlerGuard);
    MsgHandler.Entry = entry;
    MsgHandler.Context = context;
}

bool TKVMQTT::Init(std::string& out) {
    out.clear();
    if (StationLocked.load()) {
        out = texts::StationLockedText();
        return false;
    }
    // From a handler on a connection's worker: releasing that connection
    // would pull its loop from under its own feet, and any wait here stalls
    // the requests. Refused; nothing changes.
    if (broker::TMQTTConnection::OnWorkerThread()) {
        out = texts::InitOnWorker();
        return false;
    }
    try {
        StartConnection();
    } catch (const std::exception&) {
        out = texts::InitCreateFailed();
        return false;
    }
    // The wait may have let a host task replace or drop the connection: read
    // whichever one the client holds now.
    broker::TMQTTConnectionState state = broker::mqttNone;
    {
        std::lock_guard<std::mutex> lock(ConnectionGuard);
        if (BrokerConnection) state = BrokerConnection->GetState();
    }
    if (state == broker::mqttConnected) return true;
    out = texts::InitFailedPrefix() + StateWord(state);
    return false;
}

void TKVMQTT::StartConnection() {
    broker::TMQTTConfig config;
    {
        std::lock_guard<std::mutex> lock(ParaGuard);
        config.Host = ClientPara.Host;
        config.Port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(ClientPara.Port));
        config.User = ClientPara.User;
        config.Password = ClientPara.Password;
    }
    config.UseTLS = false;
    config.KeepAlive = kKeepAliveSeconds;
    config.ReconnectDelay = kReconnectCapSeconds;
    config.Backoff = true;

    // Out of the field first: the old connection's handlers, still running
    // until its worker ends, must find nothing to reconnect or publish on.
    std::unique_ptr<broker::TMQTTConnection> old = TakeConnection();
    if (old) {
        if (old->GetState() == broker::mqttConnected) old->Disconnect();
        old.reset();
    }

    auto connection = std::make_unique<broker::TMQTTConnection>(kConnectionName, config);
    connection->OnMessage.Set(&TKVMQTT::HandleMessage, this);
    connection->OnConnect.Set(&TKVMQTT::HandleConnect, this);
    connection->OnDisconnect.Set(&TKVMQTT::HandleDisconnect, this);
    broker::TMQTTConnection* started = connection.get();
    {
        std::lock_guard<std::mutex> lock(ConnectionGuard);
        BrokerConnection = std::move(connection);
    }
    started->Connect();
    if (started->GetState() != broker::mqttConnected) platform::WaitPumping(kStartWaitMs);
}

void TKVMQTT::HandleMessage(void* self_ptr, const mosquitto_message* message) {
    auto* self = static_cast<TKVMQTT*>(self_ptr);
    if (!message || message->retain) return;

    // The payload as the host sees it: its bytes, then a NUL, which
    // libmosquitto always places behind them. It is read in place, without
    // a copy or a conversion of the whole.
    const char* request = static_cast<const char*>(message->payload);
    std::size_t length = static_cast<std::size_t>(message->payloadlen);
    if (!request || message->payloadlen <= 0) {
        request = "";
        length = 0;
    }

    std::string source;
    bool for_this_station = false;
    const std::string own_topic = platform::AnsiToUtf8(self->CurrentOwnTopic());
    const platform::JsonMemberRead reads[] = {
        {.name = "sourcetopic", .text = &source},
        {.name = "destinationtopic", .equals = own_topic, .equal = &for_this_station},
    };
    if (!platform::ReadAnsiMembers(std::string_view(request, length), reads)) return;
    if (source.empty()) return;
    if (!for_this_station) return;

    TMsgInFunEntry handler;
    {
        std::lock_guard<std::mutex> lock(self->HandlerGuard);
        handler = self->MsgHandler;
    }
    if (!handler.Entry) return;

    // Fresh and not cleared: the handler owns its contents for the call.
    auto answer = std::make_unique_for_overwrite<char[]>(KVTQ_ANSWER_BUFFER_SIZE);
    if (!handler.Entry(handler.Context, request, answer.get())) return;

    // A handler that wrote no NUL broke the contract: nothing beyond the
    // buffer is read, and the unterminated answer is dropped.
    const void* end = std::memchr(answer.get(), 0, KVTQ_ANSWER_BUFFER_SIZE);
    if (!end) return;
    const std::size_t answer_length =
        static_cast<std::size_t>(static_cast<const char*>(end) - answer.get());

    // MQTT topics are UTF-8: a source that does not read as UTF-8 is the
    // peer's text in the code page. One longer than MQTT's 65,535 bytes is
    // refused by the publish whatever its form, so it is not converted (its
    // UTF-8 form could be three times the payload).
    constexpr std::size_t kLongestTopic = 65535;
    if (source.size() <= kLongestTopic && !platform::IsUtf8(source))
        source = platform::AnsiToUtf8(source);
    std::lock_guard<std::mutex> lock(self->ConnectionGuard);
    if (self->BrokerConnection)
        self->BrokerConnection->Publish(source, answer.get(), answer_length, self->QoS, false);
}

void TKVMQTT::HandleConnect(void* self_ptr, int /*rc*/) {
    auto* self = static_cast<TKVMQTT*>(self_ptr);
    const std::string topic = self->CurrentOwnTopic();
    std::lock_guard<std::mutex> lock(self->ConnectionGuard);
    if (!self->BrokerConnection) return;
    // The length is that of the ANSI text; the broker gets the topic in the
    // UTF-8 form that MQTT requires.
    if (Trimmed(topic).size() >= kTopicSubscribeMinLength)
        self->BrokerConnection->Subscribe(platform::AnsiToUtf8(topic), self->QoS);
}

void TKVMQTT::HandleDisconnect(void* self_ptr, int /*rc*/) {
    auto* self = static_cast<TKVMQTT*>(self_ptr);
    platform::WaitPumping(kReconnectWaitMs);
    // One guard for the test and the reconnect: a release begun on the host's
    // thread either empties the field first (nothing is reconnected) or waits
    // until the reconnect has been started, which the release then ends.
    std::lock_guard<std::mutex> lock(self->ConnectionGuard);
    if (self->BrokerConnection) self->BrokerConnection->Reconnect();
}

}  // namespace kvtq::client
