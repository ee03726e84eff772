// libmosquitto's seven callbacks driven directly: their lines, state changes
// and events, the library's log mask, and calls without user data.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "broker/mqttclass.h"
#include "tests/broker/broker_test_support.h"
#include "tests/support/mosquitto_broker.h"

namespace {

using kvtq::broker::TMQTTConnectionTestAccess;
using kvtq::testing::LogRecorder;
using kvtq::testing::LoopbackConfig;
using kvtq::testing::ManualClock;
using namespace kvtq::broker;

// What the handlers write down for the test to compare afterwards. Codes and states grow together,
// so entry i of each belongs to the same event. The -1 defaults differ from every value the tests
// expect, so a handler that never ran cannot pass for one that did.
struct Seen {
    TMQTTConnection* conn = nullptr;
    std::vector<int> codes;
    std::vector<TMQTTConnectionState> states;  // state when the event came
    std::vector<std::pair<int, std::string>> logs;
    const void* pointer = nullptr;
    int mid = -1, count = -1;
};

// The default mask has the low 16 bits set, which lets the library's debug lines through to the
// sink; the mask test passes its own.
std::unique_ptr<TMQTTConnection> NewConnection(std::int32_t mask = 65535) {
    auto config = LoopbackConfig(1883);
    config.ReconnectDelay = 5;  // with the clock held, the worker never reconnects
    return std::make_unique<TMQTTConnection>("test", config, mask);
}

TEST(BrokerCallbacks, DisconnectLogsTheReasonAndRaisesAfterTheStateChange) {
    // Only 0 reads as a normal end. Every other code, negative ones included, gives the
    // "Connection lost" line, while the handler still receives the raw number.
    struct Case {
        int code;
        const char* line;
    } cases[] = {{0, "Broker disconnected: Normal termination"},
                 {MOSQ_ERR_CONN_LOST, "Broker disconnected: Connection lost"},
                 {1, "Broker disconnected: Connection lost"},
                 {-1, "Broker disconnected: Connection lost"},
                 {INT_MIN, "Broker disconnected: Connection lost"}};
    // Outlives every connection made in the loop, so local time stands still from before the first
    // disconnect until the last connection is gone.
    ManualClock clock;
    for (const auto& c : cases) {
        // Made before the connection and so destroyed after it: what the connection writes during
        // its teardown still finds a recorder. A new one for each case keeps the counts apart;
        // with a shared one the third row would find its line twice.
        LogRecorder log;
        auto conn = NewConnection();
        Seen seen;
        seen.conn = conn.get();
        conn->OnDisconnect.Set(
            [](void* ctx, int rc) {
                auto* s = static_cast<Seen*>(ctx);
                s->codes.push_back(rc);
                // The state has to be read inside the handler. Read after the callback returned,
                // it would be the same whether the change came before or after the event.
                s->states.push_back(s->conn->GetState());
            },
            &seen);
        TMQTTConnectionTestAccess::Disconnect(conn.get(), c.code);
        EXPECT_EQ(log.Count(c.line), 1u) << c.code;
        EXPECT_EQ(seen.codes, std::vector<int>{c.code});
        EXPECT_EQ(seen.states, std::vector<TMQTTConnectionState>{mqttDisconnected});
    }
}

TEST(BrokerCallbacks, ConnectSetsConnectedWhateverTheCode) {
    // Non-zero codes must also end in mqttConnected, so a handler has to look at the code it is
    // given to tell a refusal from a success.
    for (const int code : {0, 5, 135}) {
        LogRecorder log;
        auto conn = NewConnection();
        Seen seen;
        seen.conn = conn.get();
        conn->OnConnect.Set(
            [](void* ctx, int rc) {
                auto* s = static_cast<Seen*>(ctx);
                s->codes.push_back(rc);
                s->states.push_back(s->conn->GetState());
            },
            &seen);
        TMQTTConnectionTestAccess::Connect(conn.get(), code);
        EXPECT_TRUE(log.Has(std::string("Broker connection: ") + mosquitto_strerror(code))) << code;
        EXPECT_EQ(seen.codes, std::vector<int>{code});
        EXPECT_EQ(seen.states, std::vector<TMQTTConnectionState>{mqttConnected});
    }
}

TEST(BrokerCallbacks, PublishLogsTheMessageIdEvenWithoutAHandler) {
    LogRecorder log;
    auto conn = NewConnection();
    TMQTTConnectionTestAccess::Publish(conn.get(), 7);
    EXPECT_EQ(log.Count("Publish ID: 7"), 1u);

    Seen seen;
    conn->OnPublish.Set([](void* ctx, int mid) { static_cast<Seen*>(ctx)->mid = mid; }, &seen);
    // 65535 is the largest packet identifier MQTT allows, so the id must arrive whole in both the
    // line and the event.
    TMQTTConnectionTestAccess::Publish(conn.get(), 65535);
    EXPECT_EQ(log.Count("Publish ID: 65535"), 1u);
    EXPECT_EQ(seen.mid, 65535);
}

TEST(BrokerCallbacks, MessageSubscribeAndUnsubscribePassTheLibrarysValuesOn) {
    LogRecorder log;
    auto conn = NewConnection();
    Seen seen;
    // Keeps the address only, to show that the handler gets the library's own message and not a
    // copy.
    conn->OnMessage.Set(
        [](void* ctx, const mosquitto_message* m) { static_cast<Seen*>(ctx)->pointer = m; }, &seen);
    conn->OnSubscribe.Set(
        [](void* ctx, int mid, int count, const int* granted) {
            auto* s = static_cast<Seen*>(ctx);
            s->mid = mid;
            s->count = count;
            s->pointer = granted;
        },
        &seen);
    conn->OnUnsubscribe.Set([](void* ctx, int mid) { static_cast<Seen*>(ctx)->mid = mid; }, &seen);

    mosquitto_message message{};
    TMQTTConnectionTestAccess::Message(conn.get(), &message);
    EXPECT_EQ(seen.pointer, &message);

    // 128 is how a SUBACK reports a refused filter; it is handed on with the granted levels, not
    // filtered out or turned into an error.
    const int granted[] = {1, 0, 128};
    TMQTTConnectionTestAccess::Subscribe(conn.get(), 42, 3, granted);
    EXPECT_EQ(seen.mid, 42);
    EXPECT_EQ(seen.count, 3);
    EXPECT_EQ(seen.pointer, granted);

    // The id differs from the 42 above because both handlers write to the same field; a repeated
    // 42 would hide an unsubscribe event that never came.
    TMQTTConnectionTestAccess::Unsubscribe(conn.get(), 43);
    EXPECT_EQ(seen.mid, 43);
    // None of these three callbacks may touch the connection state.
    EXPECT_EQ(conn->GetState(), mqttNone);
    EXPECT_TRUE(log.TextLines().size() <= 1u);  // at most "Entering subthread..."
}

// The library's lines pass MosqLogMask to reach the sink; OnLog gets every
// one of them, level and text, whether the mask let it through or not.
TEST(BrokerCallbacks, LibraryLinesPassTheirMaskAndAlwaysRaiseOnLog) {
    // A line passes when level and mask share a bit and the result is positive. MOSQ_LOG_ERR
    // against MOSQ_LOG_INFO shares none, so it is held back. With mask -1, INT_MIN | 1 keeps all
    // its bits but is negative, so it must be held back too; a plain non-zero check would fail
    // that row. Level 0 matches no mask at all.
    struct Case {
        std::int32_t mask;
        int level;
        bool to_sink;
    } cases[] = {{65535, MOSQ_LOG_DEBUG, true},      {0, MOSQ_LOG_ERR, false},
                 {MOSQ_LOG_ERR, MOSQ_LOG_ERR, true}, {MOSQ_LOG_ERR, MOSQ_LOG_INFO, false},
                 {-1, INT_MIN | 1, false},           {-1, 0, false}};
    for (const auto& c : cases) {
        LogRecorder log;
        auto conn = NewConnection(c.mask);
        Seen seen;
        conn->OnLog.Set(
            [](void* ctx, int level, const std::string& text) {
                static_cast<Seen*>(ctx)->logs.emplace_back(level, text);
            },
            &seen);
        TMQTTConnectionTestAccess::Log(conn.get(), c.level, "library says hello");
        EXPECT_EQ(log.Has("library says hello"), c.to_sink) << c.mask << " " << c.level;
        // Stops the test here if the event is missing, since the next line reads the first entry.
        ASSERT_EQ(seen.logs.size(), 1u);
        EXPECT_EQ(seen.logs[0], (std::pair<int, std::string>{c.level, "library says hello"}));
    }
}

TEST(BrokerCallbacks, WithoutUserDataOnlyTheLogLineGoesOnUnfiltered) {
    LogRecorder log;
    mosquitto_message message{};
    const int granted[] = {0};
    TMQTTConnectionTestAccess::Message(nullptr, &message);
    TMQTTConnectionTestAccess::Publish(nullptr, 7);
    TMQTTConnectionTestAccess::Subscribe(nullptr, 1, 1, granted);
    TMQTTConnectionTestAccess::Unsubscribe(nullptr, 1);
    TMQTTConnectionTestAccess::Connect(nullptr, 0);
    TMQTTConnectionTestAccess::Disconnect(nullptr, 0);
    // Looks at all lines, not just those with text, so the empty line of a state change would show
    // up too. The exact comparison works because no connection, and so no worker, exists here.
    EXPECT_TRUE(log.Lines().empty());
    // Level 0 gets through no mask, as the cases above show, so its arrival proves that no mask is
    // applied without an owner.
    TMQTTConnectionTestAccess::Log(nullptr, 0, "no owner");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"no owner"});
}

// A handler that fails on the owner's thread (here: the test's) must not
// unwind into libmosquitto's frames; the call simply returns.
TEST(BrokerCallbacks, HandlerErrorOffTheWorkerStaysInTheCallback) {
    LogRecorder log;
    auto conn = NewConnection();
    conn->OnLog.Set(
        [](void*, int, const std::string&) { throw std::runtime_error("handler failed"); },
        nullptr);
    EXPECT_NO_THROW(TMQTTConnectionTestAccess::Log(conn.get(), MOSQ_LOG_INFO, "line"));
    // The throwing handler must not cost the sink its line.
    EXPECT_TRUE(log.Has("line"));
}

}  // namespace
