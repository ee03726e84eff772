// The connection object without a broker: settings, log masks, TLS set-up,
// refused connects, the state accessors and teardown of an idle connection.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "broker/mqttclass.h"
#include "platform/thread.h"
#include "tests/broker/broker_test_support.h"
#include "tests/support/mosquitto_broker.h"

namespace {

using kvtq::broker::TMQTTConfig;
using kvtq::broker::TMQTTConnection;
using kvtq::broker::TMQTTConnectionTestAccess;
using kvtq::testing::LogRecorder;
using kvtq::testing::LoopbackConfig;
using kvtq::testing::ManualClock;
using kvtq::testing::ThreadCount;
using kvtq::testing::WaitUntil;
using namespace kvtq::broker;
using namespace std::chrono_literals;

// libmosquitto refuses a keep-alive below 5 s before touching the network:
// a connect that fails at once, on any port.
constexpr std::int32_t kRefusedKeepAlive = 1;

// While it lives, the process can open no descriptor: the lowest free number
// becomes the limit.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &Saved);
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit lowered = Saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        if (lowest_free < 0 || ::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            throw std::runtime_error("cannot lower the descriptor limit");
    }
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &Saved); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

private:
    rlimit Saved{};
};

TEST(BrokerConnection, ReconnectSettingsFollowTheDelay) {
    struct Case {
        std::int32_t delay;
        bool auto_reconnect;
        std::int32_t cap;
    } cases[] = {{0, false, 60000},
                 {5, true, 5000},
                 {60, true, 60000},
                 {2147483, true, 2147483000},
                 // Outside the range the delay is clamped to it: no cap wraps
                 // to a negative period that would be due at every pass.
                 {2147484, true, 2147483000},
                 {INT_MAX, true, 2147483000},
                 {-1, false, 60000},
                 {INT_MIN, false, 60000}};
    for (const auto& c : cases) {
        TMQTTConfig config = LoopbackConfig(1883);
        config.ReconnectDelay = c.delay;
        config.Backoff = true;
        TMQTTConnection conn("test", config);
        EXPECT_EQ(TMQTTConnectionTestAccess::AutoReconnect(conn), c.auto_reconnect) << c.delay;
        EXPECT_EQ(TMQTTConnectionTestAccess::MaxReconnectPeriod(conn), c.cap) << c.delay;
        EXPECT_EQ(TMQTTConnectionTestAccess::ReconnectPeriod(conn), 100) << c.delay;
        EXPECT_EQ(TMQTTConnectionTestAccess::LogMask(conn), 65535);
        EXPECT_EQ(conn.GetState(), mqttNone);
    }
}

TEST(BrokerConnection, KeepsItsOwnCopyOfTheSettings) {
    TMQTTConfig config = LoopbackConfig(1883);
    config.User = "station";
    auto conn = std::make_unique<TMQTTConnection>("test", config);
    config.Host = "changed";
    config.User.assign(1000, 'x');
    EXPECT_EQ(TMQTTConnectionTestAccess::Config(*conn).Host, "127.0.0.1");
    EXPECT_EQ(TMQTTConnectionTestAccess::Config(*conn).User, "station");
}

// Every kind of own line in one run: the TLS warning (4), Connect's line (1),
// the state change (16), the refusal (8), the worker's standby line (1) and
// its entry and exit lines (16). Each mask lets exactly its levels through.
TEST(BrokerConnection, LogMaskSelectsTheConnectionsOwnLines) {
    struct Line {
        int level;
        std::string text;
    };
    const std::vector<Line> all = {
        {4, "SSL enabled, but no CERT file specified. Skipping TLS setup..."},
        {16, "Entering subthread..."},
        {1, "Connecting to [127.0.0.1:1883] - SSL:True"},
        {16, ""},  // to mqttDisconnected
        {8, "Connection failed with: Invalid function arguments provided."},
        {1, "Automatic reconnection disabled, going standby."},
        {16, ""},  // to mqttNone
        {16, "Exiting subthread."},
    };
    for (const std::int32_t mask : {65535, 0, 8, 4, 1, 16, 1 | 8, INT_MIN | 8}) {
        LogRecorder log;
        {
            TMQTTConfig config = LoopbackConfig(1883);
            config.UseTLS = true;
            config.KeepAlive = kRefusedKeepAlive;
            TMQTTConnection conn("test", config, mask);
            EXPECT_NE(conn.Connect(), 0);
            ASSERT_TRUE(WaitUntil([&] { return conn.GetState() == mqttNone; }));
        }
        std::vector<std::string> expected;
        for (const auto& l : all)
            if ((l.level & mask) > 0) expected.push_back(l.text);
        auto got = log.Lines();
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << "mask " << mask;
    }
}

TEST(BrokerConnection, ConnectLineShowsHostPortAndTlsSetting) {
    struct Case {
        std::string host;
        std::uint16_t port;
        bool tls;
        std::string line;
    } cases[] = {
        {"127.0.0.1", 65535, false, "Connecting to [127.0.0.1:65535] - SSL:False"},
        {"127.0.0.1", 0, false, "Connecting to [127.0.0.1:0] - SSL:False"},
        {"127.0.0.1", 8883, true, "Connecting to [127.0.0.1:8883] - SSL:True"},
        {"", 1883, false, "Connecting to [:1883] - SSL:False"},
    };
    for (const auto& c : cases) {
        LogRecorder log;
        TMQTTConfig config = LoopbackConfig(c.port);
        config.Host = c.host;
        config.UseTLS = c.tls;
        config.KeepAlive = kRefusedKeepAlive;
        TMQTTConnection conn("test", config);
        conn.Connect();
        EXPECT_TRUE(log.Has(c.line)) << c.line;
    }
}

// A refused connect: the code comes back, the state is mqttDisconnected and
// the error line follows the state change; nothing is raised.
TEST(BrokerConnection, RefusedConnectReturnsTheCodeAndLeavesDisconnected) {
    LogRecorder log;
    ManualClock clock;  // keeps the worker from reconnecting
    TMQTTConfig config = LoopbackConfig(1883);
    config.KeepAlive = kRefusedKeepAlive;
    config.ReconnectDelay = 5;
    TMQTTConnection conn("test", config);
    int connects = 0;
    conn.OnConnect.Set([](void* ctx, int) { ++*static_cast<int*>(ctx); }, &connects);

    EXPECT_EQ(conn.Connect(), MOSQ_ERR_INVAL);
    const auto lines = log.Lines();
    const auto connecting =
        std::find(lines.begin(), lines.end(), "Connecting to [127.0.0.1:1883] - SSL:False");
    ASSERT_NE(connecting, lines.end());
    const auto change = std::find(connecting, lines.end(), "");
    const auto failed = std::find(connecting, lines.end(),
                                  "Connection failed with: Invalid function arguments provided.");
    EXPECT_LT(change, failed);
    ASSERT_NE(failed, lines.end());

    // The worker takes it as a lost connection: one schedule at the cap.
    ASSERT_TRUE(log.WaitFor("Next reconnection attempt in 5 seconds."));
    EXPECT_TRUE(WaitUntil([&] { return conn.GetState() == mqttReconnecting; }));
    EXPECT_EQ(connects, 0);
}

// A reconnect that libmosquitto refuses at once leaves mqttDisconnected, so
// the worker makes a new schedule and waits for it: with the clock held,
// exactly one attempt per step of the clock, however long the wait.
TEST(BrokerConnection, RefusedReconnectsWaitForTheirSchedule) {
    enum Refusal { kNoAddress, kPortZero, kNoDescriptors };
    for (const Refusal refusal : {kNoAddress, kPortZero, kNoDescriptors}) {
        SCOPED_TRACE(static_cast<int>(refusal));
        ManualClock clock;
        LogRecorder log;
        TMQTTConfig config = LoopbackConfig(refusal == kPortZero ? 0 : 1883);
        if (refusal == kNoAddress) config.Host.clear();  // as before any sign-in
        config.ReconnectDelay = 1;
        config.Backoff = true;
        auto conn = std::make_unique<TMQTTConnection>("test", config);
        ASSERT_TRUE(log.WaitFor("Entering subthread..."));

        std::optional<NoFreeDescriptors> no_descriptors;
        if (refusal == kNoDescriptors) no_descriptors.emplace();
        const auto attempts = [&] {
            return log.Count("Reconnecting to [" + config.Host + ":" + std::to_string(config.Port) +
                             "] - SSL:False");
        };
        const auto schedules = [&] {
            std::size_t n = 0;
            for (const auto& l : log.Lines()) n += l.rfind("Next reconnection attempt in ", 0) == 0;
            return n;
        };
        EXPECT_NE(conn->Connect(), MOSQ_ERR_SUCCESS);
        for (std::size_t step = 0; step < 4; ++step) {
            ASSERT_TRUE(WaitUntil([&] { return schedules() == step + 1; })) << step;
            ASSERT_TRUE(WaitUntil([&] { return conn->GetState() == mqttReconnecting; })) << step;
            std::this_thread::sleep_for(300ms);  // about three passes of the worker
            EXPECT_EQ(attempts(), step) << step;
            EXPECT_EQ(schedules(), step + 1) << step;
            clock.Advance(1001);
        }
        ASSERT_TRUE(WaitUntil([&] { return schedules() == 5; }));
        EXPECT_EQ(log.Count("Next reconnection attempt in 1 seconds."), 2u);
        std::size_t refused = 0;
        for (const auto& l : log.Lines()) refused += l.rfind("Reconnection failed with: ", 0) == 0;
        EXPECT_EQ(refused, 4u);
    }
}

// A connection destroyed before its worker ever ran: the worker, once it
// runs, finds the termination flag set and leaves without a line.
TEST(BrokerConnection, DestroyedBeforeItsWorkerRanWritesNothing) {
    LogRecorder log;
    kvtq::platform::SetThreadStartHookForTesting([](const kvtq::platform::TThread& thread) {
        WaitUntil([&] { return thread.Terminated(); }, 10s);
    });
    const auto start = std::chrono::steady_clock::now();
    { TMQTTConnection conn("test", LoopbackConfig(1883)); }
    kvtq::platform::SetThreadStartHookForTesting(nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not held for the full 10 s
    EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

TEST(BrokerConnection, TlsWithoutCaFileWarnsAndGoesOnWithoutTls) {
    LogRecorder log;
    TMQTTConfig config = LoopbackConfig(1883);
    config.UseTLS = true;
    TMQTTConnection conn("test", config);
    EXPECT_EQ(log.Count("SSL enabled, but no CERT file specified. Skipping TLS setup..."), 1u);
    for (const auto& l : log.Lines()) EXPECT_EQ(l.rfind("TLS CERT: ", 0), std::string::npos) << l;
}

TEST(BrokerConnection, TlsWithMissingCaFileFailsConstructionAndLeavesNothing) {
    LogRecorder log;
    kvtq::testing::TempDir dir;
    const std::string missing = dir.file("no-such-ca.crt");
    TMQTTConfig config = LoopbackConfig(1883);
    config.UseTLS = true;
    config.CAFile = missing;
    const int threads_before = ThreadCount();
    try {
        TMQTTConnection conn("test", config);
        FAIL() << "construction succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TLS Setup: Invalid function arguments provided.");
    }
    EXPECT_EQ(ThreadCount(), threads_before);
    EXPECT_TRUE(log.Has("TLS CERT: " + missing));
    EXPECT_TRUE(log.Has("TLS Setup: Invalid function arguments provided."));
    // The worker never ran.
    EXPECT_FALSE(log.Has("Entering subthread..."));
    EXPECT_FALSE(log.Has("Exiting subthread."));
}

// Each real change writes one empty debug line while the old state is still
// in place; setting the current state again writes nothing.
TEST(BrokerConnection, SetStateWritesOneLinePerRealChange) {
    LogRecorder log;
    ManualClock clock;  // mqttReconnecting then never comes due
    TMQTTConfig config = LoopbackConfig(1883);
    config.ReconnectDelay = 5;
    TMQTTConnection conn("test", config);
    ASSERT_TRUE(log.WaitFor("Entering subthread..."));

    static std::atomic<TMQTTConnection*> watched{nullptr};
    static std::atomic<int> seen_state{-1};
    seen_state = -1;
    watched = &conn;
    log.SetHook([](const std::string& text) {
        if (text.empty()) seen_state = watched.load()->GetState();
    });

    conn.SetState(mqttReconnecting);
    EXPECT_EQ(log.Count(""), 1u);
    EXPECT_EQ(seen_state.load(), mqttNone);
    conn.SetState(mqttReconnecting);
    EXPECT_EQ(log.Count(""), 1u);
    EXPECT_EQ(conn.GetState(), mqttReconnecting);
    conn.SetState(mqttNone);
    EXPECT_EQ(log.Count(""), 2u);
    EXPECT_EQ(seen_state.load(), mqttReconnecting);
    log.SetHook(nullptr);
}

// Teardown of an idle connection needs no broker: it ends at the worker's
// next check. Destroyed before its worker ran, it writes nothing at all.
TEST(BrokerConnection, IdleConnectionEndsPromptly) {
    for (int i = 0; i < 5; ++i) {
        LogRecorder log;
        const auto start = std::chrono::steady_clock::now();
        { TMQTTConnection conn("test", LoopbackConfig(1883)); }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        const auto lines = log.Lines();
        if (lines.empty()) continue;
        EXPECT_EQ(lines, (std::vector<std::string>{"Entering subthread...", "Exiting subthread."}));
    }
}

TEST(BrokerConnection, SubscribeAndPublishWithoutConnectionLeaveTheState) {
    LogRecorder log;
    TMQTTConnection conn("test", LoopbackConfig(1883));
    EXPECT_NE(conn.Subscribe("kvtq/topic", 1), MOSQ_ERR_SUCCESS);
    conn.Publish("kvtq/topic", std::string("x"), 1, false);
    EXPECT_EQ(conn.GetState(), mqttNone);
    EXPECT_EQ(log.Count(""), 0u);
}

}  // namespace
