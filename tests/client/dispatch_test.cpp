// The message connection and the bridge to the host's handler, against a
// real mosquitto broker and a bare libmosquitto peer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/KvMqttClass.h"
#include "platform/codepage.h"
#include "tests/support/client_access.h"
#include "tests/support/mosquitto_broker.h"

using namespace std::chrono_literals;
using kvtq::client::TKVMQTT;
using kvtq::client::TKVMQTTTestAccess;
using kvtq::testing::MosquittoBroker;
using kvtq::testing::MqttProbe;
using kvtq::testing::WaitUntil;

namespace {

constexpr const char* kUser = "station";
constexpr const char* kPassword = "s3cret";
constexpr const char* kTopic = "corp-01/unit-0001";  // 17 bytes
constexpr const char* kReply = "peer/replies";

// What the handler saw and how it answers; one per test.
struct HostSide {
    std::mutex lock;
    std::vector<std::string> requests;
    std::vector<void*> contexts;
    std::string answer = "{\"ok\":1}";
    bool result = true;
    // Writes exactly `raw_length` bytes of `raw_fill` and no NUL when set.
    std::size_t raw_length = 0;

    std::size_t Count() {
        std::lock_guard<std::mutex> g(lock);
        return requests.size();
    }
};

KvBool Handler(void* context, const char* request, char* answer) {
    auto* host = static_cast<HostSide*>(context);
    std::lock_guard<std::mutex> g(host->lock);
    host->requests.emplace_back(request);
    host->contexts.push_back(context);
    if (host->raw_length) {
        std::memset(answer, 'z', host->raw_length);
        if (host->raw_length < KVTQ_ANSWER_BUFFER_SIZE) answer[host->raw_length] = '\0';
    } else {
        std::memcpy(answer, host->answer.c_str(), host->answer.size() + 1);
    }
    return host->result ? 1 : 0;
}

std::string Request(const std::string& source, const std::string& destination,
                    const std::string& extra = "") {
    return "{\"sourcetopic\":\"" + source + "\",\"destinationtopic\":\"" + destination + "\"" +
           extra + "}";
}

class DispatchTest : public ::testing::Test {
protected:
    DispatchTest() : Broker({.users = {{kUser, kPassword}}}) {}

    // A client signed in to the test broker (as sign-in would leave it).
    std::unique_ptr<TKVMQTT> MakeClient(const std::string& topic = kTopic, std::uint16_t port = 0) {
        auto client = std::make_unique<TKVMQTT>();
        auto& para = TKVMQTTTestAccess::ClientPara(*client);
        para.Host = MosquittoBroker::kHost;
        para.Port = port ? port : Broker.port();
        para.User = kUser;
        para.Password = kPassword;
        para.OwnTopic = topic;
        client->SetMsgHandler(&Handler, &HostState);
        return client;
    }

    std::unique_ptr<TKVMQTT> StartedClient(const std::string& topic = kTopic) {
        auto client = MakeClient(topic);
        std::string text;
        EXPECT_TRUE(client->Init(text)) << text;
        EXPECT_EQ(text, "");
        return client;
    }

    std::unique_ptr<MqttProbe> Peer() {
        auto peer = std::make_unique<MqttProbe>(Broker.port(), kUser, kPassword);
        peer->Subscribe(kReply, 1);
        peer->Subscribe("peer/#", 1);
        return peer;
    }

    MosquittoBroker Broker;
    HostSide HostState;
};

TEST_F(DispatchTest, AnswersOnTheSourceTopicAtQos1WithoutRetain) {
    auto client = StartedClient();
    auto peer = std::make_unique<MqttProbe>(Broker.port(), kUser, kPassword);
    peer->Subscribe(kReply, 1);

    const std::string request = Request(kReply, kTopic, ",\"op\":\"ping\"");
    peer->Publish(kTopic, request, 1);
    auto answer = peer->WaitMessage();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->topic, kReply);
    EXPECT_EQ(answer->payload, "{\"ok\":1}");
    EXPECT_EQ(answer->qos, 1);
    EXPECT_FALSE(answer->retain);
    std::lock_guard<std::mutex> g(HostState.lock);
    ASSERT_EQ(HostState.requests.size(), 1u);
    EXPECT_EQ(HostState.requests[0], request);
    EXPECT_EQ(HostState.contexts[0], &HostState);
}

// Requests are handled one after another in arrival order, so once the last
// (valid) request is answered every earlier one has been looked at.
TEST_F(DispatchTest, DropsWhatIsNotARequestForThisStation) {
    auto peer = Peer();
    // Delivered with the retain flag once the station subscribes.
    peer->Publish(kTopic, Request("peer/retained", kTopic), 1, true);
    auto client = StartedClient();

    const std::string nul_inside = Request("peer/nul", kTopic) + std::string("\0{junk", 6);
    const std::string trailing = Request("peer/trailing", kTopic) + " and more text";
    struct Case {
        std::string payload;
        bool answered;
    } cases[] = {
        {"", false},
        {"not json at all", false},
        {"<html>{\"sourcetopic\":\"peer/x\"}</html>", false},
        {"{\"sourcetopic\":\"peer/cut\",\"destinationtopic\":", false},
        {"[\"peer/array\"]", false},
        {"42", false},
        {"\"a string\"", false},
        {std::string("\0", 1) + Request("peer/behind-nul", kTopic), false},
        {Request("", kTopic), false},
        {"{\"sourcetopic\":null,\"destinationtopic\":\"" + std::string(kTopic) + "\"}", false},
        {"{\"destinationtopic\":\"" + std::string(kTopic) + "\"}", false},
        {Request("peer/case", "CORP-01/unit-0001"), false},
        {Request("peer/blank", std::string(" ") + kTopic), false},
        {Request("peer/blank2", std::string(kTopic) + " "), false},
        {Request("peer/other", "corp-01/unit-0002"), false},
        {nul_inside, true},
        {trailing, true},
        {Request("peer/escaped", "corp-01\\/unit-0001"), true},
    };
    for (const auto& c : cases) peer->Publish(kTopic, c.payload, 1);
    peer->Publish(kTopic, Request("peer/last", kTopic), 1);

    std::vector<std::string> answered_topics;
    for (;;) {
        auto m = peer->WaitMessage();
        ASSERT_TRUE(m) << "no answer to the last request";
        answered_topics.push_back(m->topic);
        if (m->topic == "peer/last") break;
    }
    EXPECT_EQ(answered_topics,
              (std::vector<std::string>{"peer/nul", "peer/trailing", "peer/escaped", "peer/last"}));
    std::lock_guard<std::mutex> g(HostState.lock);
    ASSERT_EQ(HostState.requests.size(), 4u);
    EXPECT_EQ(HostState.requests[0], Request("peer/nul", kTopic));  // ends at the NUL
    EXPECT_EQ(HostState.requests[1], trailing);                     // the whole payload
}

TEST_F(DispatchTest, NoHandlerFalseEmptyAndUnterminatedAnswers) {
    auto client = StartedClient();
    auto peer = Peer();

    {
        std::lock_guard<std::mutex> g(HostState.lock);
        HostState.result = false;
    }
    peer->Publish(kTopic, Request("peer/false", kTopic), 1);
    ASSERT_TRUE(WaitUntil([&] { return HostState.Count() == 1; }));
    {
        std::lock_guard<std::mutex> g(HostState.lock);
        HostState.result = true;
        HostState.answer = "";
    }
    peer->Publish(kTopic, Request("peer/empty", kTopic), 1);
    auto m = peer->WaitMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic, "peer/empty");
    EXPECT_EQ(m->payload, "");

    // A handler that fills the whole buffer without a NUL: nothing beyond the
    // buffer is read and the answer is dropped.
    {
        std::lock_guard<std::mutex> g(HostState.lock);
        HostState.raw_length = KVTQ_ANSWER_BUFFER_SIZE;
    }
    peer->Publish(kTopic, Request("peer/unterminated", kTopic), 1);
    ASSERT_TRUE(WaitUntil([&] { return HostState.Count() == 3; }));
    {
        std::lock_guard<std::mutex> g(HostState.lock);
        HostState.raw_length = 0;
        HostState.answer = "after";
    }
    peer->Publish(kTopic, Request("peer/after", kTopic), 1);
    m = peer->WaitMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic, "peer/after");

    // Last, so that no later registration can race the dropped request.
    client->SetMsgHandler(nullptr, &HostState);
    peer->Publish(kTopic, Request("peer/none", kTopic), 1);
    EXPECT_FALSE(peer->WaitMessage(800ms));
    EXPECT_EQ(HostState.Count(), 4u);
}

TEST_F(DispatchTest, LongestAnswerFillsTheBufferButItsLastByte) {
    auto client = StartedClient();
    auto peer = Peer();
    {
        std::lock_guard<std::mutex> g(HostState.lock);
        HostState.raw_length = KVTQ_ANSWER_BUFFER_SIZE - 1;
    }
    peer->Publish(kTopic, Request(kReply, kTopic), 1);
    auto m = peer->WaitMessage(20s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload.size(), 10485759u);
    EXPECT_EQ(m->payload.find_first_not_of('z'), std::string::npos);
}

TEST_F(DispatchTest, SubscribesOnlyToTopicsLongerThanNineBytesTrimmed) {
    struct Case {
        std::string topic;
        bool subscribed;
    } cases[] = {
        {"abcd/efgh", false},     // 9 bytes
        {"abcd/efghi", true},     // 10 bytes
        {" abcd/efgh  ", false},  // 9 once trimmed
        {" abcd/efghi", true},    // subscribed untrimmed, matched untrimmed
    };
    auto peer = Peer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        auto client = StartedClient(c.topic);
        peer->Publish(c.topic, Request(kReply, c.topic), 1);
        auto m = peer->WaitMessage(c.subscribed ? 5000ms : 800ms);
        EXPECT_EQ(static_cast<bool>(m), c.subscribed);
    }
}

TEST_F(DispatchTest, InitFailuresNameTheState) {
    // Nothing listens on the port: the connect fails and the wait runs out.
    auto client = MakeClient(kTopic, kvtq::testing::FreeLoopbackPort());
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->Init(text));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
    const std::string prefix = "TQ\xC6\xF4\xB6\xAF\xCA\xA7\xB0\xDC";  // TQ启动失败
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    const std::string word = text.substr(prefix.size());
    EXPECT_TRUE(word == "Disconnected" || word == "Reconnecting" || word == "mqttNone" ||
                word == "Connecting")
        << word;
    EXPECT_LE(text.size(), 32u);

    // Before any sign-in: no address, port 0.
    TKVMQTT fresh;
    EXPECT_FALSE(fresh.Init(text));
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
}

TEST_F(DispatchTest, StationLockRefusesAndLeavesARunningConnection) {
    auto client = StartedClient();
    auto peer = Peer();
    client->SetStationLocked(true);
    std::string text;
    EXPECT_FALSE(client->Init(text));
    // 其他点已启动本服务，本机不再启动
    EXPECT_EQ(text,
              "\xC6\xE4\xCB\xFB\xB5\xE3\xD2\xD1\xC6\xF4\xB6\xAF\xB1\xBE\xB7\xFE\xCE\xF1"
              "\xA3\xAC\xB1\xBE\xBB\xFA\xB2\xBB\xD4\xD9\xC6\xF4\xB6\xAF");
    EXPECT_EQ(text.size(), 32u);
    peer->Publish(kTopic, Request(kReply, kTopic), 1);
    EXPECT_TRUE(peer->WaitMessage());
}

TEST_F(DispatchTest, SecondInitReplacesTheFirstConnection) {
    auto client = StartedClient();
    auto* first = TKVMQTTTestAccess::BrokerConnection(*client);
    std::string text;
    ASSERT_TRUE(client->Init(text)) << text;
    EXPECT_NE(TKVMQTTTestAccess::BrokerConnection(*client), nullptr);
    (void)first;  // freed by now; only the new one answers, once
    auto peer = Peer();
    peer->Publish(kTopic, Request(kReply, kTopic), 1);
    ASSERT_TRUE(peer->WaitMessage());
    EXPECT_FALSE(peer->WaitMessage(500ms));
    EXPECT_EQ(HostState.Count(), 1u);
}

// The answer is ready while the connection is being released: it is dropped,
// and the release still ends.
TEST_F(DispatchTest, ReleaseDuringAHandlerCallEnds) {
    struct Slow {
        static KvBool Handle(void* context, const char*, char* answer) {
            auto* started = static_cast<std::atomic<bool>*>(context);
            started->store(true);
            std::this_thread::sleep_for(300ms);
            std::strcpy(answer, "late");
            return 1;
        }
    };
    std::atomic<bool> started{false};
    auto client = StartedClient();
    client->SetMsgHandler(&Slow::Handle, &started);
    auto peer = Peer();
    peer->Publish(kTopic, Request(kReply, kTopic), 1);
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(peer->WaitMessage(300ms));
}

// The worker's test-and-reconnect after a drop against a release begun on
// the host's thread at about the same moment: every release ends.
TEST_F(DispatchTest, ReleaseRacingTheReconnectAfterADropEnds) {
    for (int offset_ms : {900, 980, 1000, 1010, 1030, 1100}) {
        SCOPED_TRACE(offset_ms);
        if (!Broker.Running()) Broker.Start();
        auto client = StartedClient();
        Broker.Kill();
        ASSERT_TRUE(WaitUntil([&] {
            return TKVMQTTTestAccess::BrokerConnection(*client)->GetState() !=
                   kvtq::broker::mqttConnected;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(offset_ms));
        Broker.Start();
        const auto start = std::chrono::steady_clock::now();
        client.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
}

// Payloads of a few MB in the shapes that cost a reader the most: deep
// nesting (open or closed), long chains of objects, long flat arrays, many
// members, one long string. Each is dropped or answered as its members say,
// and the plain request behind each is answered.
TEST_F(DispatchTest, LargePayloadsOfEveryShapeAreReadAndTheStationGoesOn) {
    auto client = StartedClient();
    auto peer = Peer();
    constexpr std::size_t kSize = 3 << 20;
    const std::string tail = ",\"destinationtopic\":\"" + std::string(kTopic) + "\"}";
    auto request_with = [&](const std::string& source, const std::string& x) {
        return "{\"sourcetopic\":\"" + source + "\",\"x\":" + x + tail;
    };
    std::string chain;
    for (std::size_t i = 0; i < kSize / 10; ++i) chain += "{\"a\":";
    chain += "1" + std::string(kSize / 10, '}');
    std::string numbers = "[";
    for (std::size_t i = 0; numbers.size() < kSize; ++i) numbers += i ? ",12345" : "0";
    numbers += "]";
    std::string members = "{";
    for (std::size_t i = 0; members.size() < kSize; ++i)
        members += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    members += "\"sourcetopic\":\"peer/members\"" + tail;

    const struct {
        std::string payload;
        std::string answered_on;  // empty: dropped
    } shapes[] = {
        {std::string(kSize, '['), ""},
        {std::string(kSize / 2, '[') + std::string(kSize / 2, ']'), ""},
        {request_with("peer/nested", std::string(kSize / 2, '[') + std::string(kSize / 2, ']')),
         "peer/nested"},
        {chain, ""},
        {request_with("peer/numbers", numbers), "peer/numbers"},
        {members, "peer/members"},
        {request_with("peer/string", "\"" + std::string(kSize, 'x') + "\""), "peer/string"},
        // Each 0x80 is a euro sign, three bytes of UTF-8.
        {request_with("peer/euros", "\"" + std::string(kSize, '\x80') + "\""), "peer/euros"},
        {"{\"sourcetopic\":\"" + std::string(kSize, 'y'), ""},
    };
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
        SCOPED_TRACE(i);
        peer->Publish(kTopic, shapes[i].payload, 1);
        const std::string plain = "peer/plain-" + std::to_string(i);
        peer->Publish(kTopic, Request(plain, kTopic), 1);
        std::vector<std::string> topics;
        for (;;) {
            auto m = peer->WaitMessage(30s);
            ASSERT_TRUE(m) << "no answer to the plain request";
            topics.push_back(m->topic);
            if (m->topic == plain) break;
        }
        std::vector<std::string> want;
        if (!shapes[i].answered_on.empty()) want.push_back(shapes[i].answered_on);
        want.push_back(plain);
        EXPECT_EQ(topics, want);
    }
}

TEST_F(DispatchTest, HostilePayloadsLeaveTheStationAnswering) {
    auto client = StartedClient();
    auto peer = Peer();
    std::mt19937 rng(20270101);
    auto random_bytes = [&](std::size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
        return s;
    };
    std::vector<std::string> shapes = {
        std::string(100000, '['),
        std::string(100000, '{'),
        "{\"sourcetopic\":" + std::string(50000, '['),
        "{\"sourcetopic\":\"" + std::string(1 << 20, 'x') + "\"}",
        "{\"sourcetopic\":\"\xff\xfe\x80\",\"destinationtopic\":\"" + std::string(kTopic) +
            "\x81\"}",
        "{\"sourcetopic\":\"peer/\\ud800\",\"destinationtopic\":\"x\"}",
        "{\"sourcetopic\":1e999999,\"destinationtopic\":-0.0e-99999}",
    };
    // In rounds, each closed by a real request that must be answered: the
    // station keeps answering throughout, and the broker is never flooded
    // faster than a station can be fed.
    for (int round = 0; round < 20; ++round) {
        for (int k = 0; k < 500; ++k) {
            const int i = round * 500 + k;
            std::string payload = i % 10 == 0
                                      ? shapes[static_cast<std::size_t>(i / 10) % shapes.size()]
                                      : random_bytes(rng() % 300);
            if (i % 7 == 0) payload = "{" + payload;
            peer->Publish(kTopic, payload, 0);
        }
        const std::string source = "peer/round-" + std::to_string(round);
        peer->Publish(kTopic, Request(source, kTopic), 1);
        std::optional<MqttProbe::Message> m;
        do {
            m = peer->WaitMessage(30s);
            ASSERT_TRUE(m) << "round " << round;
        } while (m->topic != source);
        EXPECT_EQ(m->payload, "{\"ok\":1}");
    }
    EXPECT_EQ(HostState.Count(), 20u);
}

}  // namespace
