// The connection against a real mosquitto broker on loopback: round trips,
// credentials, the broker going away and coming back, teardown in every
// state, failing handlers and TLS.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/mqttclass.h"
#include "tests/broker/broker_test_support.h"
#include "tests/support/mosquitto_broker.h"

namespace {

using kvtq::testing::LogRecorder;
using kvtq::testing::LoopbackConfig;
using kvtq::testing::ManualClock;
using kvtq::testing::MosquittoBroker;
using kvtq::testing::MosquittoBrokerOptions;
using kvtq::testing::MqttProbe;
using kvtq::testing::ThreadCount;
using kvtq::testing::WaitUntil;
using namespace kvtq::broker;
using namespace std::chrono_literals;

// What the event handlers saw, filled on the worker thread.
struct Events {
    std::mutex lock;
    TMQTTConnection* conn = nullptr;
    std::vector<std::pair<int, TMQTTConnectionState>> connects, disconnects;
    std::vector<MqttProbe::Message> messages;
    std::vector<int> published, subscribed;

    void Hook(TMQTTConnection& c) {
        conn = &c;
        c.OnConnect.Set(
            [](void* ctx, int rc) {
                auto* e = static_cast<Events*>(ctx);
                std::lock_guard<std::mutex> l(e->lock);
                e->connects.emplace_back(rc, e->conn->GetState());
            },
            this);
        c.OnDisconnect.Set(
            [](void* ctx, int rc) {
                auto* e = static_cast<Events*>(ctx);
                std::lock_guard<std::mutex> l(e->lock);
                e->disconnects.emplace_back(rc, e->conn->GetState());
            },
            this);
        c.OnMessage.Set(
            [](void* ctx, const mosquitto_message* m) {
                auto* e = static_cast<Events*>(ctx);
                MqttProbe::Message copy;
                copy.topic = m->topic;
                copy.payload.assign(static_cast<const char*>(m->payload),
                                    static_cast<std::size_t>(m->payloadlen));
                copy.qos = m->qos;
                copy.retain = m->retain;
                std::lock_guard<std::mutex> l(e->lock);
                e->messages.push_back(std::move(copy));
            },
            this);
        c.OnPublish.Set(
            [](void* ctx, int mid) {
                auto* e = static_cast<Events*>(ctx);
                std::lock_guard<std::mutex> l(e->lock);
                e->published.push_back(mid);
            },
            this);
        c.OnSubscribe.Set(
            [](void* ctx, int mid, int, const int*) {
                auto* e = static_cast<Events*>(ctx);
                std::lock_guard<std::mutex> l(e->lock);
                e->subscribed.push_back(mid);
            },
            this);
    }
    template <typename F>
    auto With(F&& f) {
        std::lock_guard<std::mutex> l(lock);
        return f(*this);
    }
    std::size_t MessageCount() {
        return With([](Events& e) { return e.messages.size(); });
    }
    std::size_t ConnectCount() {
        return With([](Events& e) { return e.connects.size(); });
    }
    std::size_t DisconnectCount() {
        return With([](Events& e) { return e.disconnects.size(); });
    }
};

bool Connected(TMQTTConnection& c) {
    return WaitUntil([&] { return c.GetState() == mqttConnected; }, 10s);
}

// A TCP listener that completes the handshake and never says a word: a
// connect to it stays mqttConnecting.
class SilentListener {
public:
    SilentListener() {
        Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(Fd, 4) != 0 ||
            ::getsockname(Fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("listener failed");
        Port = ntohs(addr.sin_port);
    }
    ~SilentListener() {
        if (Client >= 0) ::close(Client);
        ::close(Fd);
    }
    std::uint16_t port() const { return Port; }

    struct ConnectPacket {
        std::optional<std::string> user, password;
    };
    // Takes the first client and reads its CONNECT packet (MQTT 3.1/3.1.1).
    std::optional<ConnectPacket> ReadConnect() {
        pollfd p{Fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return std::nullopt;
        Client = ::accept(Fd, nullptr, nullptr);
        std::string data;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            if (auto packet = Parse(data)) return packet;
            pollfd c{Client, POLLIN, 0};
            if (::poll(&c, 1, 100) != 1) continue;
            char buf[512];
            const ssize_t n = ::read(Client, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
        return Parse(data);
    }
    // Writes to the client taken by ReadConnect (a CONNACK, say); never reads
    // again.
    void Send(const std::string& bytes) {
        if (Client < 0 ||
            ::write(Client, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("listener: write failed");
    }

private:
    static std::optional<ConnectPacket> Parse(const std::string& d) {
        std::size_t pos = 1, length = 0;
        for (int shift = 0; pos < d.size(); shift += 7) {
            const auto b = static_cast<unsigned char>(d[pos++]);
            length |= static_cast<std::size_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) break;
        }
        if (d.empty() || static_cast<unsigned char>(d[0]) != 0x10 || d.size() < pos + length)
            return std::nullopt;
        auto text = [&](std::size_t& at) {
            const std::size_t n =
                static_cast<unsigned char>(d[at]) << 8 | static_cast<unsigned char>(d[at + 1]);
            std::string t = d.substr(at + 2, n);
            at += 2 + n;
            return t;
        };
        std::size_t at = pos;
        text(at);  // protocol name
        ++at;      // level
        const auto flags = static_cast<unsigned char>(d[at++]);
        at += 2;   // keep-alive
        text(at);  // client id
        if (flags & 0x04) {
            text(at);  // will topic
            text(at);  // will message
        }
        ConnectPacket packet;
        if (flags & 0x80) packet.user = text(at);
        if (flags & 0x40) packet.password = text(at);
        return packet;
    }

    int Fd = -1;
    int Client = -1;
    std::uint16_t Port = 0;
};

TEST(BrokerRoundTrip, SubscribePublishAndReceive) {
    MosquittoBroker broker;
    MqttProbe probe(broker.port());
    probe.Subscribe("kvtq/out/#", 1);
    LogRecorder log;
    Events events;
    auto config = LoopbackConfig(broker.port());
    config.ReconnectDelay = 60;
    auto conn = std::make_unique<TMQTTConnection>("test", config);
    events.Hook(*conn);

    EXPECT_EQ(conn->Connect(), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(Connected(*conn)) << broker.Log();
    EXPECT_TRUE(
        log.Has("Connecting to [127.0.0.1:" + std::to_string(broker.port()) + "] - SSL:False"));
    EXPECT_TRUE(log.Has("Broker connection: No error."));
    EXPECT_EQ(events.With([](Events& e) { return e.connects; }),
              (std::vector<std::pair<int, TMQTTConnectionState>>{{0, mqttConnected}}));

    EXPECT_EQ(conn->Subscribe("kvtq/in", 1), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(
        WaitUntil([&] { return events.With([](Events& e) { return !e.subscribed.empty(); }); }));

    const std::string binary("a\0b\xff", 4);
    probe.Publish("kvtq/in", "request", 1);
    probe.Publish("kvtq/in", "", 0);
    probe.Publish("kvtq/in", binary, 1);
    ASSERT_TRUE(WaitUntil([&] { return events.MessageCount() == 3; }));
    events.With([&](Events& e) {
        EXPECT_EQ(e.messages[0].topic, "kvtq/in");
        EXPECT_EQ(e.messages[0].payload, "request");
        EXPECT_EQ(e.messages[0].qos, 1);
        EXPECT_EQ(e.messages[1].payload, "");
        EXPECT_EQ(e.messages[2].payload, binary);
        return 0;
    });

    EXPECT_EQ(conn->Publish("kvtq/out/a", std::string("answer"), 1, false), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(conn->Publish("kvtq/out/b", std::string(), 0, false), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(conn->Publish("kvtq/out/c", binary.data(), binary.size(), 0, false),
              MOSQ_ERR_SUCCESS);
    std::vector<MqttProbe::Message> got;
    for (int i = 0; i < 3; ++i) {
        auto m = probe.WaitMessage();
        ASSERT_TRUE(m);
        got.push_back(*m);
    }
    EXPECT_EQ(got[0].topic, "kvtq/out/a");
    EXPECT_EQ(got[0].payload, "answer");
    EXPECT_EQ(got[1].payload, "");
    EXPECT_EQ(got[2].payload, binary);
    // QoS 1 completes with its message id, logged; the state never moved.
    ASSERT_TRUE(
        WaitUntil([&] { return events.With([](Events& e) { return !e.published.empty(); }); }));
    const int mid = events.With([](Events& e) { return e.published.front(); });
    EXPECT_TRUE(log.Has("Publish ID: " + std::to_string(mid)));
    EXPECT_EQ(conn->GetState(), mqttConnected);

    // Teardown of a live connection: the disconnect asked for here comes
    // back as a normal termination; the worker's last line is its exit.
    static std::atomic<TMQTTConnection*> watched{nullptr};
    static std::atomic<int> state_at_exit{-1};
    state_at_exit = -1;
    watched = conn.get();
    log.SetHook([](const std::string& text) {
        if (text == "Exiting subthread.") state_at_exit = watched.load()->GetState();
    });
    conn.reset();
    log.SetHook(nullptr);
    EXPECT_EQ(events.With([](Events& e) { return e.disconnects; }),
              (std::vector<std::pair<int, TMQTTConnectionState>>{{0, mqttDisconnected}}));
    EXPECT_TRUE(log.Has("Broker disconnected: Normal termination"));
    EXPECT_EQ(log.TextLines().back(), "Exiting subthread.");
    EXPECT_EQ(state_at_exit.load(), mqttNone);
    EXPECT_FALSE(log.Has("Next reconnection attempt in 60 seconds."));
}

// The owner's way of using it: handlers on the worker subscribe on every
// connect, answer each message, and reconnect after a disconnect.
TEST(BrokerRoundTrip, HandlersSubscribePublishAndReconnectFromTheWorker) {
    MosquittoBroker broker;
    auto probe = std::make_unique<MqttProbe>(broker.port());
    probe->Subscribe("kvtq/answer", 1);
    LogRecorder log;
    struct Owner {
        TMQTTConnection* conn = nullptr;
        std::atomic<int> connects{0}, reconnects_left{1};
    } owner;
    TMQTTConnection conn("test", LoopbackConfig(broker.port()));
    owner.conn = &conn;
    conn.OnConnect.Set(
        [](void* ctx, int rc) {
            auto* o = static_cast<Owner*>(ctx);
            if (rc == 0) o->conn->Subscribe("kvtq/request", 1);
            ++o->connects;
        },
        &owner);
    conn.OnMessage.Set(
        [](void* ctx, const mosquitto_message* m) {
            auto* o = static_cast<Owner*>(ctx);
            const std::string request(static_cast<const char*>(m->payload),
                                      static_cast<std::size_t>(m->payloadlen));
            o->conn->Publish("kvtq/answer", "re: " + request, 1, false);
        },
        &owner);
    conn.OnDisconnect.Set(
        [](void* ctx, int rc) {
            auto* o = static_cast<Owner*>(ctx);
            if (rc != 0) std::this_thread::sleep_for(20ms);  // the broker is away
            if (o->reconnects_left-- > 0) o->conn->Reconnect();
        },
        &owner);
    conn.Connect();
    ASSERT_TRUE(Connected(conn));

    const auto ask = [&](const std::string& text) -> std::string {
        // The handler's subscription may still be on its way: ask again.
        for (int i = 0; i < 50; ++i) {
            probe->Publish("kvtq/request", text, 1);
            if (auto m = probe->WaitMessage(200ms)) {
                while (probe->WaitMessage(100ms)) {
                }
                return m->payload;
            }
        }
        return "no answer";
    };
    EXPECT_EQ(ask("one"), "re: one");

    conn.Disconnect();
    ASSERT_TRUE(WaitUntil([&] { return owner.connects.load() == 2; }));
    EXPECT_TRUE(log.Has("Broker disconnected: Normal termination"));
    EXPECT_EQ(
        log.Count("Reconnecting to [127.0.0.1:" + std::to_string(broker.port()) + "] - SSL:False"),
        1u);
    EXPECT_EQ(ask("two"), "re: two");
    EXPECT_EQ(conn.GetState(), mqttConnected);

    // Lost this time: the handler's reconnect waits for the broker to return.
    probe.reset();
    broker.Stop();
    owner.reconnects_left = 1000;
    ASSERT_TRUE(log.WaitFor("Broker disconnected: Connection lost"));
    broker.Start();
    probe = std::make_unique<MqttProbe>(broker.port());
    probe->Subscribe("kvtq/answer", 1);
    ASSERT_TRUE(WaitUntil([&] { return owner.connects.load() == 3; }, 10s)) << broker.Log();
    EXPECT_EQ(ask("three"), "re: three");
    owner.reconnects_left = 0;
}

// Handlers of a network-loop pass connect again. libmosquitto raises some
// of them while holding locks that a connect takes (the end of a requested
// disconnect, a QoS 0 publication written), so the call is carried out once
// the pass has returned; it returns 0 meanwhile.
TEST(BrokerRoundTrip, ConnectFromAHandlerRunsAfterThePass) {
    MosquittoBroker broker;
    enum Where { kOnConnect, kOnPublish, kOnMessage, kOnDisconnect };
    for (const Where where : {kOnConnect, kOnPublish, kOnMessage, kOnDisconnect}) {
        for (const bool use_connect : {true, false}) {
            SCOPED_TRACE(std::to_string(where) + (use_connect ? " Connect" : " Reconnect"));
            LogRecorder log;
            static std::atomic<TMQTTConnection*> target{nullptr};
            static std::atomic<int> call_in{-1}, connects{0}, calls_left{0}, result{-1};
            static std::atomic<bool> connect{false};
            call_in = where;
            connect = use_connect;
            connects = 0;
            calls_left = 1;
            result = -1;
            auto conn = std::make_unique<TMQTTConnection>("test", LoopbackConfig(broker.port()));
            target = conn.get();
            // Connects again here, or leads on to the next event: subscribe,
            // publish to itself at QoS 0, receive, disconnect.
            static const auto step = [](Where here, auto&& next) {
                if (call_in == here && calls_left-- > 0)
                    result = connect ? target.load()->Connect() : target.load()->Reconnect();
                else if (connects == 1)
                    next(target.load());
            };
            conn->OnConnect.Set(
                [](void*, int) {
                    ++connects;
                    step(kOnConnect, [](TMQTTConnection* c) { c->Subscribe("kvtq/self", 0); });
                },
                nullptr);
            conn->OnSubscribe.Set(
                [](void*, int, int, const int*) {
                    target.load()->Publish("kvtq/self", std::string("me"), 0, false);
                },
                nullptr);
            conn->OnPublish.Set([](void*, int) { step(kOnPublish, [](TMQTTConnection*) {}); },
                                nullptr);
            conn->OnMessage.Set(
                [](void*, const mosquitto_message*) {
                    step(kOnMessage, [](TMQTTConnection* c) { c->Disconnect(); });
                },
                nullptr);
            conn->OnDisconnect.Set([](void*, int) { step(kOnDisconnect, [](TMQTTConnection*) {}); },
                                   nullptr);
            conn->Connect();
            if (!WaitUntil([] { return connects.load() == 2; }, 10s)) {
                conn.release();  // its worker is stuck for good and cannot be ended
                ADD_FAILURE() << "no second connect";
                continue;
            }
            EXPECT_EQ(result.load(), MOSQ_ERR_SUCCESS);
            const std::string at = "[127.0.0.1:" + std::to_string(broker.port()) + "] - SSL:False";
            EXPECT_EQ(log.Count("Connecting to " + at), use_connect ? 2u : 1u);
            EXPECT_EQ(log.Count("Reconnecting to " + at), use_connect ? 0u : 1u);
            EXPECT_TRUE(WaitUntil([&] { return conn->GetState() == mqttConnected; }));
        }
    }
}

// A refusal still passes through mqttConnected (OnConnect with the broker's
// code), then the library ends the connection.
TEST(BrokerCredentials, GoodCredentialsConnectAndBadOnesAreRefused) {
    MosquittoBroker broker(MosquittoBrokerOptions().WithUser("station", "s3cret"));
    struct Case {
        const char* user;
        const char* password;
        bool accepted;
    } cases[] = {{"station", "s3cret", true},
                 {"station", "wrong", false},
                 {"station", "", false},
                 {"nobody", "x", false},
                 {"", "s3cret", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        LogRecorder log;
        Events events;
        auto config = LoopbackConfig(broker.port());
        config.User = c.user;
        config.Password = c.password;
        auto conn = std::make_unique<TMQTTConnection>("test", config);
        events.Hook(*conn);
        conn->Connect();
        ASSERT_TRUE(WaitUntil([&] { return events.ConnectCount() == 1; })) << broker.Log();
        const auto connect = events.With([](Events& e) { return e.connects.front(); });
        EXPECT_EQ(connect.second, mqttConnected);
        if (c.accepted) {
            EXPECT_EQ(connect.first, 0);
            EXPECT_EQ(conn->GetState(), mqttConnected);
        } else {
            EXPECT_NE(connect.first, 0);
            EXPECT_TRUE(
                log.Has(std::string("Broker connection: ") + mosquitto_strerror(connect.first)));
            ASSERT_TRUE(WaitUntil([&] { return events.DisconnectCount() == 1; }));
            EXPECT_EQ(events.With([](Events& e) { return e.disconnects.front().second; }),
                      mqttDisconnected);
            // Without automatic reconnection it goes standby.
            ASSERT_TRUE(log.WaitFor("Automatic reconnection disabled, going standby."));
            EXPECT_TRUE(WaitUntil([&] { return conn->GetState() == mqttNone; }));
        }
    }
}

// What goes on the wire: the CONNECT packet's user and password, read by a
// listener that takes the packet and answers nothing.
TEST(BrokerCredentials, OnlyAUserBringsCredentialsAndAnEmptyPasswordIsSent) {
    struct Case {
        const char* user;
        const char* password;
        std::optional<std::string> wire_user, wire_password;
    } cases[] = {{"", "ignored", std::nullopt, std::nullopt},
                 {"station", "", "station", ""},
                 {"station", "pw", "station", "pw"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        SilentListener listener;
        auto config = LoopbackConfig(listener.port());
        config.User = c.user;
        config.Password = c.password;
        TMQTTConnection conn("test", config);
        conn.Connect();
        const auto packet = listener.ReadConnect();
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->user, c.wire_user);
        EXPECT_EQ(packet->password, c.wire_password);
    }
}

// The broker goes away: "Connection lost", a schedule, and with the clock
// moved past it a reconnect to the broker that is back.
TEST(BrokerRestart, LostConnectionIsScheduledAndReconnected) {
    MosquittoBroker broker;
    ManualClock clock;
    LogRecorder log;
    Events events;
    auto config = LoopbackConfig(broker.port());
    config.ReconnectDelay = 60;
    config.Backoff = true;
    auto conn = std::make_unique<TMQTTConnection>("test", config);
    events.Hook(*conn);
    conn->Connect();
    ASSERT_TRUE(Connected(*conn));

    broker.Stop();
    ASSERT_TRUE(log.WaitFor("Broker disconnected: Connection lost"));
    ASSERT_TRUE(log.WaitFor("Next reconnection attempt in 0.2 seconds."));
    EXPECT_TRUE(WaitUntil([&] { return conn->GetState() == mqttReconnecting; }));
    const auto lost = events.With([](Events& e) { return e.disconnects; });
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NE(lost[0].first, 0);
    EXPECT_EQ(lost[0].second, mqttDisconnected);

    // Not due while the clock stands still.
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(conn->GetState(), mqttReconnecting);
    EXPECT_EQ(
        log.Count("Reconnecting to [127.0.0.1:" + std::to_string(broker.port()) + "] - SSL:False"),
        0u);

    broker.Start();
    clock.Advance(201);
    ASSERT_TRUE(Connected(*conn)) << broker.Log();
    EXPECT_EQ(
        log.Count("Reconnecting to [127.0.0.1:" + std::to_string(broker.port()) + "] - SSL:False"),
        1u);
    EXPECT_EQ(events.ConnectCount(), 2u);

    // Still a working connection.
    MqttProbe probe(broker.port());
    probe.Subscribe("kvtq/back");
    conn->Publish("kvtq/back", std::string("again"), 0, false);
    auto m = probe.WaitMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "again");
}

// A lost connection: the schedule is made, and logged, while the state is
// still mqttDisconnected; whoever sees mqttReconnecting finds it in place.
TEST(BrokerRestart, LostConnectionIsScheduledBeforeTheStateMoves) {
    MosquittoBroker broker;
    ManualClock clock;
    LogRecorder log;
    auto config = LoopbackConfig(broker.port());
    config.ReconnectDelay = 60;
    config.Backoff = true;
    auto conn = std::make_unique<TMQTTConnection>("test", config);
    conn->Connect();
    ASSERT_TRUE(Connected(*conn));

    static std::atomic<TMQTTConnection*> watched{nullptr};
    static std::atomic<int> state_at_schedule{-1};
    state_at_schedule = -1;
    watched = conn.get();
    log.SetHook([](const std::string& text) {
        if (text.rfind("Next reconnection attempt in ", 0) == 0)
            state_at_schedule = watched.load()->GetState();
    });
    broker.Stop();
    ASSERT_TRUE(log.WaitFor("Next reconnection attempt in 0.2 seconds."));
    ASSERT_TRUE(WaitUntil([&] { return conn->GetState() == mqttReconnecting; }));
    log.SetHook(nullptr);
    EXPECT_EQ(state_at_schedule.load(), mqttDisconnected);
    // The report with its state change, the schedule, then the next change.
    const auto lines = log.Lines();
    const auto lost = std::find(lines.begin(), lines.end(), "Broker disconnected: Connection lost");
    ASSERT_LE(std::distance(lost, lines.end()), 4);
    EXPECT_EQ(std::vector<std::string>(lost, lost + 4),
              (std::vector<std::string>{"Broker disconnected: Connection lost", "",
                                        "Next reconnection attempt in 0.2 seconds.", ""}));
}

// Reconnects that fail keep backing off, each failure a new schedule.
TEST(BrokerRestart, FailedReconnectsBackOff) {
    MosquittoBroker broker;
    const std::uint16_t port = broker.port();
    broker.Stop();
    ManualClock clock;
    LogRecorder log;
    auto config = LoopbackConfig(port);
    config.ReconnectDelay = 1;
    config.Backoff = true;
    TMQTTConnection conn("test", config);
    conn.Connect();
    const auto schedules = [&] {
        std::vector<std::string> out;
        for (const auto& l : log.Lines())
            if (l.rfind("Next reconnection attempt in ", 0) == 0) out.push_back(l);
        return out;
    };
    std::vector<std::string> expected;
    for (const char* s : {"0.2", "0.4", "0.8", "1", "1"}) {
        expected.push_back(std::string("Next reconnection attempt in ") + s + " seconds.");
        ASSERT_TRUE(WaitUntil([&] { return schedules().size() >= expected.size(); })) << s;
        ASSERT_TRUE(WaitUntil([&] { return conn.GetState() == mqttReconnecting; }));
        EXPECT_EQ(schedules(), expected);
        clock.Advance(1001);
    }
    EXPECT_GE(log.Count("Reconnecting to [127.0.0.1:" + std::to_string(port) + "] - SSL:False"),
              4u);
}

TEST(BrokerRestart, LostConnectionWithoutAutoReconnectGoesStandby) {
    MosquittoBroker broker;
    LogRecorder log;
    Events events;
    TMQTTConnection conn("test", LoopbackConfig(broker.port()));
    events.Hook(conn);
    conn.Connect();
    ASSERT_TRUE(Connected(conn));
    broker.Stop();
    ASSERT_TRUE(log.WaitFor("Automatic reconnection disabled, going standby."));
    EXPECT_TRUE(log.Has("Broker disconnected: Connection lost"));
    EXPECT_TRUE(WaitUntil([&] { return conn.GetState() == mqttNone; }));
    EXPECT_EQ(events.DisconnectCount(), 1u);
    // Standby: nothing more happens, also with the broker back.
    broker.Start();
    const auto lines = log.Lines().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.Lines().size(), lines);
    EXPECT_EQ(conn.GetState(), mqttNone);
}

// Teardown ends in every state, without another reconnect attempt, and in
// bounded time; the worker's last line is its exit.
TEST(BrokerTeardown, EndsInEveryState) {
    MosquittoBroker broker;
    SilentListener silent;
    const std::uint16_t dead_port = kvtq::testing::FreeLoopbackPort();
    enum Setup { kNone, kConnecting, kConnected, kReconnecting, kStandby };
    for (const Setup setup : {kNone, kConnecting, kConnected, kReconnecting, kStandby}) {
        SCOPED_TRACE(static_cast<int>(setup));
        ManualClock clock;
        LogRecorder log;
        auto config = LoopbackConfig(setup == kConnecting     ? silent.port()
                                     : setup == kReconnecting ? dead_port
                                                              : broker.port());
        config.ReconnectDelay = setup == kReconnecting ? 60 : 0;
        auto conn = std::make_unique<TMQTTConnection>("test", config);
        TMQTTConnectionState expected = mqttNone;
        switch (setup) {
            case kNone:
                break;
            case kConnecting:
                expected = mqttConnecting;
                break;
            case kConnected:
                expected = mqttConnected;
                break;
            case kReconnecting:
                expected = mqttReconnecting;
                break;
            case kStandby:
                expected = mqttNone;
                break;
        }
        if (setup != kNone) conn->Connect();
        if (setup == kStandby) {
            ASSERT_TRUE(Connected(*conn));
            conn->Disconnect();
            ASSERT_TRUE(log.WaitFor("Automatic reconnection disabled, going standby."));
        }
        if (setup == kConnecting) std::this_thread::sleep_for(200ms);  // it stays there
        ASSERT_TRUE(WaitUntil([&] { return conn->GetState() == expected; }, 10s));
        const std::size_t reconnects =
            log.Count("Reconnecting to [127.0.0.1:" + std::to_string(dead_port) + "] - SSL:False");
        const auto start = std::chrono::steady_clock::now();
        conn.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        const auto lines = log.TextLines();
        // Destroyed before its worker ran, an idle connection writes nothing.
        if (setup != kNone || !lines.empty()) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "Exiting subthread.");
        }
        EXPECT_EQ(
            log.Count("Reconnecting to [127.0.0.1:" + std::to_string(dead_port) + "] - SSL:False"),
            reconnects);
        if (setup == kConnecting || setup == kConnected) {
            EXPECT_TRUE(log.Has("Broker disconnected: Normal termination"));
        }
    }
}

// The worker starts a reconnect of its own while the connection is being
// freed: the owner's disconnect request finds no connection, the reconnect
// then brings one up. The worker still ends the connection and itself.
TEST(BrokerTeardown, ReconnectRacingTheDestructorStillEnds) {
    MosquittoBroker broker;
    ManualClock clock;
    LogRecorder log;
    auto config = LoopbackConfig(broker.port());
    config.ReconnectDelay = 1;
    auto conn = std::make_unique<TMQTTConnection>("test", config);
    conn->Connect();
    ASSERT_TRUE(Connected(*conn));
    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return conn->GetState() == mqttReconnecting; }));
    broker.Start();

    // Hold the worker inside its reconnect (at Reconnect's first line) until
    // the destructor has asked for the disconnect and set the flag.
    static std::atomic<TMQTTConnection*> racing{nullptr};
    static std::atomic<bool> in_reconnect{false};
    in_reconnect = false;
    racing = conn.get();
    const std::string reconnect_line =
        "Reconnecting to [127.0.0.1:" + std::to_string(broker.port()) + "] - SSL:False";
    static std::string line;
    line = reconnect_line;
    log.SetHook([](const std::string& text) {
        if (text != line) return;
        in_reconnect = true;
        WaitUntil([] { return racing.load()->Terminated(); }, 10s);
    });
    clock.Advance(1001);
    ASSERT_TRUE(WaitUntil([] { return in_reconnect.load(); }));

    const auto start = std::chrono::steady_clock::now();
    conn.reset();
    log.SetHook(nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    // The reconnect was accepted by libmosquitto and then ended from here.
    const auto lines = log.TextLines();
    EXPECT_EQ(lines.back(), "Exiting subthread.");
    EXPECT_EQ(log.Count(reconnect_line), 1u);
    EXPECT_TRUE(log.Has("Broker disconnected: Normal termination"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.rfind("Reconnection failed with: ", 0) == 0;
                            }),
              0);
}

// The connection's end deferred past termination: a handler of the
// disconnect that teardown reports asks for a connect or a reconnect. Asked
// for inside the report, it would run after the network-loop pass; by then
// the connection is being freed, so it does not run at all.
TEST(BrokerTeardown, ConnectFromTheLastDisconnectHandlerIsDropped) {
    MosquittoBroker broker;
    for (const bool use_connect : {false, true}) {
        SCOPED_TRACE(use_connect ? "Connect" : "Reconnect");
        LogRecorder log;
        static std::atomic<TMQTTConnection*> target{nullptr};
        static std::atomic<bool> connect{false};
        static std::atomic<int> disconnects{0};
        connect = use_connect;
        disconnects = 0;
        auto conn = std::make_unique<TMQTTConnection>("test", LoopbackConfig(broker.port()));
        target = conn.get();
        conn->OnDisconnect.Set(
            [](void*, int) {
                ++disconnects;
                // Past the owner's disconnect request, the flag is set.
                WaitUntil([] { return target.load()->Terminated(); }, 5s);
                if (connect)
                    target.load()->Connect();
                else
                    target.load()->Reconnect();
            },
            nullptr);
        conn->Connect();
        ASSERT_TRUE(Connected(*conn));
        conn.reset();
        const std::string where = "[127.0.0.1:" + std::to_string(broker.port()) + "] - SSL:False";
        EXPECT_EQ(disconnects.load(), 1);
        EXPECT_EQ(log.Count("Connecting to " + where), 1u);
        EXPECT_EQ(log.Count("Reconnecting to " + where), 0u);
        EXPECT_EQ(log.TextLines().back(), "Exiting subthread.");
    }
}

// The DISCONNECT cannot go out: the peer took the connection and stopped
// reading, and a large publication fills the socket ahead of it. Teardown
// gives the library its grace period to report the end, then leaves without
// that report instead of waiting for the keep-alive (60 s) to give up.
TEST(BrokerTeardown, UndeliverableDisconnectEndsAfterTheGracePeriod) {
    SilentListener peer;
    LogRecorder log;
    auto conn = std::make_unique<TMQTTConnection>("test", LoopbackConfig(peer.port()));
    conn->Connect();
    ASSERT_TRUE(peer.ReadConnect());
    peer.Send(std::string("\x20\x02\x00\x00", 4));  // CONNACK: accepted
    ASSERT_TRUE(Connected(*conn));
    // Far more than the loopback socket's buffers hold.
    ASSERT_EQ(conn->Publish("kvtq/big", std::string(64u << 20, 'x'), 0, false), MOSQ_ERR_SUCCESS);

    const auto start = std::chrono::steady_clock::now();
    conn.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 4s);  // it did wait for the report first
    EXPECT_LT(took, 20s);
    EXPECT_FALSE(log.Has("Broker disconnected: Normal termination"));
    EXPECT_EQ(log.TextLines().back(), "Exiting subthread.");
}

// The owner lets go of the connection from one of its handlers, on the
// worker. The destructor cannot wait for the thread it runs on: the worker
// ends the connection by itself once the handler has returned, raises
// nothing more, frees what its loop used and ends.
TEST(BrokerTeardown, DestroyedFromItsOwnHandler) {
    MosquittoBroker broker;
    // Whatever threads the process starts along with the first worker.
    { TMQTTConnection("warm-up", LoopbackConfig(broker.port())).Connect(); }
    enum Where { kOnConnect, kOnSubscribe, kOnPublish, kOnMessage, kOnDisconnect };
    for (const Where where : {kOnConnect, kOnSubscribe, kOnPublish, kOnMessage, kOnDisconnect}) {
        SCOPED_TRACE(static_cast<int>(where));
        LogRecorder log;
        static std::atomic<TMQTTConnection*> conn{nullptr};
        static std::atomic<int> destroy_in{-1};
        static std::atomic<bool> destroyed{false};
        static std::atomic<int> raised_after{0};
        destroy_in = where;
        destroyed = false;
        raised_after = 0;
        const int threads_before = ThreadCount();
        conn = std::make_unique<TMQTTConnection>("test", LoopbackConfig(broker.port())).release();
        // Each handler either destroys the connection or leads to the next
        // event: subscribe, publish to itself, receive, disconnect.
        static const auto step = [](Where here, auto&& next) {
            if (destroyed) ++raised_after;
            if (destroy_in == here) {
                destroyed = true;
                delete conn.exchange(nullptr);
            } else {
                next(conn.load());
            }
        };
        conn.load()->OnConnect.Set(
            [](void*, int) {
                step(kOnConnect, [](TMQTTConnection* c) { c->Subscribe("kvtq/self", 1); });
            },
            nullptr);
        conn.load()->OnSubscribe.Set(
            [](void*, int, int, const int*) {
                // QoS 0: OnPublish comes from inside the library's write.
                step(kOnSubscribe, [](TMQTTConnection* c) {
                    c->Publish("kvtq/self", std::string("me"), 0, false);
                });
            },
            nullptr);
        conn.load()->OnPublish.Set([](void*, int) { step(kOnPublish, [](TMQTTConnection*) {}); },
                                   nullptr);
        conn.load()->OnMessage.Set(
            [](void*, const mosquitto_message*) {
                step(kOnMessage, [](TMQTTConnection* c) {
                    // The broker may send the copy before its acknowledgement.
                    if (destroy_in == kOnDisconnect) c->Disconnect();
                });
            },
            nullptr);
        conn.load()->OnDisconnect.Set(
            [](void*, int) { step(kOnDisconnect, [](TMQTTConnection*) {}); }, nullptr);
        conn.load()->Connect();

        EXPECT_TRUE(log.WaitFor("Exiting subthread.")) << broker.Log();
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads_before; }));
        EXPECT_TRUE(destroyed.load());
        EXPECT_EQ(raised_after.load(), 0);
        EXPECT_EQ(log.Count("Broker disconnected: Normal termination"), 1u);
        EXPECT_EQ(log.TextLines().back(), "Exiting subthread.");
        delete conn.exchange(nullptr);  // only should it never have got there
    }
}

// A handler's exception ends the worker with its two lines; the state stays
// as it was and nothing more is received.
TEST(BrokerHandlerFailure, ThrowingHandlerEndsTheWorker) {
    MosquittoBroker broker;
    MqttProbe probe(broker.port());
    for (const bool in_connect : {false, true}) {
        SCOPED_TRACE(in_connect ? "OnConnect" : "OnMessage");
        LogRecorder log;
        static std::atomic<int> calls{0};
        static std::atomic<bool> subscribed{false};
        calls = 0;
        subscribed = false;
        auto conn = std::make_unique<TMQTTConnection>("test", LoopbackConfig(broker.port()));
        auto thrower = [](void*, const mosquitto_message*) {
            ++calls;
            throw std::runtime_error("handler failed");
        };
        if (in_connect) {
            conn->OnConnect.Set(
                [](void*, int) {
                    ++calls;
                    throw 42;  // not even a std::exception
                },
                nullptr);
        } else {
            conn->OnMessage.Set(thrower, nullptr);
            conn->OnSubscribe.Set([](void*, int, int, const int*) { subscribed = true; }, nullptr);
        }
        conn->Connect();
        ASSERT_TRUE(Connected(*conn));
        if (!in_connect) {
            conn->Subscribe("kvtq/fail", 0);
            ASSERT_TRUE(WaitUntil([] { return subscribed.load(); }));
            probe.Publish("kvtq/fail", "boom");
            probe.Publish("kvtq/fail", "and more");
        }
        ASSERT_TRUE(log.WaitFor("Exiting subthread."));
        const auto lines = log.TextLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "Exception in subthread, leaving...");
        EXPECT_EQ(lines.back(), "Exiting subthread.");
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(conn->GetState(), mqttConnected);
        if (!in_connect) {
            probe.Publish("kvtq/fail", "more");
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(calls.load(), 1);
        }
        const auto start = std::chrono::steady_clock::now();
        conn.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
}

TEST(BrokerTls, ConnectsOverTlsWithTheBrokersCa) {
    MosquittoBroker broker(MosquittoBrokerOptions().WithTls());
    MqttProbe probe(broker.port());
    probe.Subscribe("kvtq/tls");
    LogRecorder log;
    auto config = LoopbackConfig(broker.tls_port());
    config.UseTLS = true;
    config.CAFile = broker.ca_file();
    TMQTTConnection conn("test", config);
    EXPECT_TRUE(log.Has("TLS CERT: " + broker.ca_file()));
    conn.Connect();
    ASSERT_TRUE(Connected(conn)) << broker.Log();
    EXPECT_TRUE(
        log.Has("Connecting to [127.0.0.1:" + std::to_string(broker.tls_port()) + "] - SSL:True"));
    conn.Publish("kvtq/tls", std::string("secret"), 1, false);
    auto m = probe.WaitMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "secret");
}

TEST(BrokerTls, CertificateFromAnotherCaIsNotTrusted) {
    MosquittoBroker broker(MosquittoBrokerOptions().WithTls());
    MosquittoBroker other(MosquittoBrokerOptions().WithTls());
    LogRecorder log;
    Events events;
    auto config = LoopbackConfig(broker.tls_port());
    config.UseTLS = true;
    config.CAFile = other.ca_file();
    TMQTTConnection conn("test", config);
    events.Hook(conn);
    conn.Connect();
    // libmosquitto closes the socket without reporting it; the connection
    // still takes it as lost.
    ASSERT_TRUE(log.WaitFor("Broker disconnected: Connection lost"));
    ASSERT_TRUE(log.WaitFor("Automatic reconnection disabled, going standby."));
    EXPECT_EQ(events.ConnectCount(), 0u);
    EXPECT_EQ(events.DisconnectCount(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return conn.GetState() == mqttNone; }));
}

// TLS asked for without a CA file: plain MQTT, though every line says True.
TEST(BrokerTls, WithoutCaFileTheConnectionIsPlain) {
    MosquittoBroker broker;
    LogRecorder log;
    auto config = LoopbackConfig(broker.port());
    config.UseTLS = true;
    TMQTTConnection conn("test", config);
    conn.Connect();
    ASSERT_TRUE(Connected(conn));
    EXPECT_TRUE(
        log.Has("Connecting to [127.0.0.1:" + std::to_string(broker.port()) + "] - SSL:True"));
}

}  // namespace
