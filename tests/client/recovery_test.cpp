// A station recovers by itself when its broker goes away and comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "broker/mqttclass.h"
#include "client/KvMqttClass.h"
#include "tests/support/client_access.h"
#include "tests/support/mosquitto_broker.h"

using namespace std::chrono_literals;
using kvtq::client::TKVMQTT;
using kvtq::client::TKVMQTTTestAccess;
using kvtq::testing::MosquittoBroker;
using kvtq::testing::MqttProbe;

namespace {

constexpr const char* kTopic = "corp-01/unit-0001";

KvBool Echo(void*, const char* request, char* answer) {
    std::strcpy(answer, request);
    return 1;
}

std::string Request(int n) {
    return "{\"sourcetopic\":\"peer/r\",\"destinationtopic\":\"" + std::string(kTopic) +
           "\",\"n\":" + std::to_string(n) + "}";
}

std::unique_ptr<TKVMQTT> Client(std::uint16_t port) {
    auto client = std::make_unique<TKVMQTT>();
    auto& para = TKVMQTTTestAccess::ClientPara(*client);
    para.Host = MosquittoBroker::kHost;
    para.Port = port;
    para.OwnTopic = kTopic;
    client->SetMsgHandler(&Echo, nullptr);
    return client;
}

// Sends requests every 100 ms from the broker's return on; returns the time
// until the first answer, and checks that the following ones are answered too.
std::chrono::milliseconds TimeToAnswer(MosquittoBroker& broker) {
    const auto back = std::chrono::steady_clock::now();
    MqttProbe peer(broker.port());
    peer.Subscribe("peer/r", 1);
    for (int n = 0; n < 100; ++n) {
        peer.Publish(kTopic, Request(n), 1);
        if (auto m = peer.WaitMessage(100ms)) {
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - back);
            for (int k = 0; k < 3; ++k) {
                peer.TakeMessages();
                peer.Publish(kTopic, Request(1000 + k), 1);
                auto again = peer.WaitMessage(2s);
                EXPECT_TRUE(again && again->payload == Request(1000 + k));
            }
            return took;
        }
    }
    return 10000ms;
}

TEST(RecoveryTest, BrokerStoppedWhileConnectedAndBackFiveSecondsLater) {
    MosquittoBroker broker;
    auto client = Client(broker.port());
    std::string text;
    ASSERT_TRUE(client->Init(text)) << text;
    broker.Stop();
    std::this_thread::sleep_for(5s);
    broker.Start();
    EXPECT_LT(TimeToAnswer(broker), 2000ms);
}

TEST(RecoveryTest, BrokerAbsentAtInitAndStartedFiveSecondsLater) {
    MosquittoBroker broker;
    broker.Stop();
    auto client = Client(broker.port());
    std::string text;
    EXPECT_FALSE(client->Init(text));  // 3 s of the 5
    std::this_thread::sleep_for(2s);
    broker.Start();
    EXPECT_LT(TimeToAnswer(broker), 2000ms);
}

// Counts the broker connection's reconnect attempts (its log lines) while it
// lives.
class AttemptCounter {
public:
    AttemptCounter() {
        Count() = 0;
        kvtq::broker::MQTTLogProc.store(&Sink);
    }
    ~AttemptCounter() { kvtq::broker::MQTTLogProc.store(&kvtq::broker::NullLogProc); }
    AttemptCounter(const AttemptCounter&) = delete;
    AttemptCounter& operator=(const AttemptCounter&) = delete;
    int Attempts() const { return Count().load(); }

private:
    static std::atomic<int>& Count() {
        static std::atomic<int> n{0};
        return n;
    }
    static void Sink(const std::string& text) {
        if (text.rfind("Reconnecting to [", 0) == 0) ++Count();
    }
};

// A connection that cannot even be started (no address before sign-in, port
// 0): nothing reports an end, so only the connection's own schedule retries,
// 0.2, 0.4, 0.8, 1.6 s apart; never in a loop.
TEST(RecoveryTest, RefusedConnectsRetryOnTheScheduleWithoutSpinning) {
    struct Case {
        const char* host;
        std::int32_t port;
    } cases[] = {{"", 0}, {MosquittoBroker::kHost, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        AttemptCounter counter;
        TKVMQTT client;
        auto& para = TKVMQTTTestAccess::ClientPara(client);
        para.Host = c.host;
        para.Port = c.port;
        std::string text;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.Init(text));  // its full 3 s
        std::this_thread::sleep_until(start + 4s);
        EXPECT_GE(counter.Attempts(), 2);
        EXPECT_LE(counter.Attempts(), 6);
    }
}

}  // namespace
