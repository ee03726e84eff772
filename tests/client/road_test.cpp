// The whole main road through the shared object, in processes of their own:
// the example host signs in against the scripted service, which hands out a
// real broker, and answers a peer's request; the library unloads with its
// connection up, through dlclose and through process exit. And, through this
// program's own exports, a host that starts the connection again from inside
// its handler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KvTQ.h"
#include "client/KvMqttClass.h"
#include "platform/codepage.h"
#include "tests/support/client_access.h"
#include "tests/support/http_server.h"
#include "tests/support/mosquitto_broker.h"

extern char** environ;

using namespace std::chrono_literals;
using kvtq::client::TKVMQTTTestAccess;
using kvtq::testing::MosquittoBroker;
using kvtq::testing::MqttProbe;
using kvtq::testing::ScriptedHttpServer;
using kvtq::testing::TempDir;
using kvtq::testing::WaitUntil;

namespace {

// A child process with its output in a file; killed and reaped when the
// object goes.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::string& output_file)
        : OutputPath(output_file) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&Pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) Pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (Pid > 0) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, nullptr, 0);
        }
    }
    // The exit status, or -1 when it did not end in time (it is then killed).
    int Wait(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (Pid > 0) {
            int status = 0;
            const pid_t r = ::waitpid(Pid, &status, WNOHANG);
            if (r == Pid) {
                Pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    std::string Output() const {
        std::ifstream in(OutputPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    pid_t Pid = -1;
    std::string OutputPath;
};

std::string SignInAnswer(std::uint16_t broker_port) {
    return R"({"code":"0","result":{"access_token":"tok","msgserverhost":"127.0.0.1","msgserverport":")" +
           std::to_string(broker_port) +
           R"(","msgserveruser":"station","msgserverpswd":"s3cret","info":{"id":"1","cid":"corp-01","cuname":"C","cuid":"unit-0001","ctype":"1"}}})";
}

class RoadTest : public ::testing::Test {
protected:
    RoadTest() : Broker({.users = {{"station", "s3cret"}}}) {
        Web.AnswerPath("/login", kvtq::testing::HttpAnswer::Ok(SignInAnswer(Broker.port())));
    }
    // The example host against this fixture's service and broker, answering
    // one request; true once it waits for requests.
    bool StartExampleHost() {
        Host.emplace(std::vector<std::string>{KVTQ_EXAMPLE_HOST, Web.Url(), "demo", "pw",
                                              Dir.file("topic.bmp"), "0"},
                     Dir.file("host.out"));
        return WaitUntil(
            [&] { return Host->Output().find("waiting for requests") != std::string::npos; }, 15s);
    }

    MosquittoBroker Broker;
    ScriptedHttpServer Web;
    TempDir Dir;
    std::optional<Child> Host;
};

TEST_F(RoadTest, ExampleHostSignsInAndAnswersARequest) {
    ASSERT_TRUE(StartExampleHost()) << Host->Output();
    Child& host = *Host;

    MqttProbe peer(Broker.port(), "station", "s3cret");
    peer.Subscribe("peer/answers", 1);
    peer.Publish(
        "corp-01/unit-0001",
        R"({"sourcetopic":"peer/answers","destinationtopic":"corp-01/unit-0001","op":"x"})", 1);
    auto answer = peer.WaitMessage(10s);
    ASSERT_TRUE(answer) << host.Output();
    EXPECT_EQ(answer->payload.rfind("{\"code\":\"0\"", 0), 0u) << answer->payload;
    EXPECT_EQ(host.Wait(10s), 0) << host.Output();
    EXPECT_NE(host.Output().find("topic: corp-01/unit-0001"), std::string::npos);
    std::ifstream bmp(Dir.file("topic.bmp"), std::ios::binary);
    char magic[2] = {};
    bmp.read(magic, 2);
    EXPECT_EQ(std::string(magic, 2), "BM");
}

TEST_F(RoadTest, UnloadWithTheConnectionUpEndsPromptlyAndCleanly) {
    for (const std::string mode : {"dlclose", "exit"}) {
        SCOPED_TRACE(mode);
        Child probe({KVTQ_UNLOAD_PROBE, KVTQ_LIBRARY_PATH, Web.Url(), mode},
                    Dir.file("probe-" + mode + ".out"));
        ASSERT_TRUE(
            WaitUntil([&] { return probe.Output().find("up\n") != std::string::npos; }, 15s))
            << probe.Output();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(probe.Wait(15s), 0) << probe.Output();
        // The release waits out the disconnect handler's second.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        if (mode == "dlclose") {
            EXPECT_NE(probe.Output().find("clean\n"), std::string::npos);
        }
    }
    // Both said goodbye to the broker rather than dropping the socket.
    EXPECT_TRUE(WaitUntil([&] {
        const std::string log = Broker.Log();
        std::size_t n = 0;
        for (std::size_t p = log.find(" disconnected."); p != std::string::npos;
             p = log.find(" disconnected.", p + 1))
            ++n;
        return n >= 2;
    })) << Broker.Log();
}

// The answer goes out without the retain flag: a subscriber that joins after
// it finds nothing kept on its topic, while a message that was retained on a
// neighbouring topic does reach it.
TEST_F(RoadTest, AnswerIsNotKeptForALateSubscriber) {
    ASSERT_TRUE(StartExampleHost()) << Host->Output();
    Child& host = *Host;

    MqttProbe peer(Broker.port(), "station", "s3cret");
    peer.Subscribe("peer/answers", 1);
    peer.Publish("peer/kept", "kept", 1, true);
    peer.Publish("corp-01/unit-0001",
                 R"({"sourcetopic":"peer/answers","destinationtopic":"corp-01/unit-0001"})", 1);
    ASSERT_TRUE(peer.WaitMessage(10s)) << host.Output();

    MqttProbe late(Broker.port(), "station", "s3cret");
    late.Subscribe("peer/#", 1);
    std::vector<std::pair<std::string, bool>> kept;  // topic, retain flag
    while (auto m = late.WaitMessage(1s)) kept.emplace_back(m->topic, m->retain);
    EXPECT_EQ(kept, (std::vector<std::pair<std::string, bool>>{{"peer/kept", true}}));
    EXPECT_EQ(host.Wait(10s), 0) << host.Output();
}

// While it lives, this program's exports act on a client object of its own
// (the program's comes back afterwards), so that its connection ends with it.
class OwnClientObject {
public:
    OwnClientObject() : Saved(kvtq::client::ClientInstance) {
        kvtq::client::ClientInstance = &Client;
    }
    ~OwnClientObject() { kvtq::client::ClientInstance = Saved; }
    OwnClientObject(const OwnClientObject&) = delete;
    OwnClientObject& operator=(const OwnClientObject&) = delete;
    kvtq::client::TKVMQTT& client() { return Client; }

private:
    kvtq::client::TKVMQTT Client;
    kvtq::client::TKVMQTT* Saved;
};

// A host that starts the message connection again from inside its handler,
// on the connection's worker: TQInit fails at once with its failure text and
// leaves the running connection as it was, answering on.
TEST_F(RoadTest, TQInitFromTheMessageHandlerFailsAndChangesNothing) {
    OwnClientObject own;
    struct Seen {
        std::atomic<int> calls{0};
        std::atomic<int> result{-1};
        std::atomic<long long> took_ms{-1};
        char text[64] = {};
    };
    static Seen seen;
    seen.calls = 0;
    SetRegUrl(Web.Url().c_str());
    char text[1024];
    ASSERT_EQ(TQLogin("demo", "pw", text), 1) << text;
    SetMsgInFun(
        [](void*, const char*, char* answer) -> KvBool {
            char out[64];
            std::memset(out, 'x', sizeof out);
            const auto start = std::chrono::steady_clock::now();
            const KvBool result = TQInit(out);
            seen.took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
            seen.result = result;
            std::memcpy(seen.text, out, sizeof out);
            ++seen.calls;
            std::strcpy(answer, "answered");
            return 1;
        },
        nullptr);
    ASSERT_EQ(TQInit(text), 1) << text;
    const auto* connection = TKVMQTTTestAccess::BrokerConnection(own.client());

    MqttProbe peer(Broker.port(), "station", "s3cret");
    peer.Subscribe("peer/answers", 1);
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        peer.Publish("corp-01/unit-0001",
                     R"({"sourcetopic":"peer/answers","destinationtopic":"corp-01/unit-0001"})", 1);
        auto answer = peer.WaitMessage(10s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->payload, "answered");
        EXPECT_EQ(seen.calls.load(), n);
        EXPECT_EQ(seen.result.load(), 0);
        // TQ启动失败:消息处理中不能启动
        EXPECT_STREQ(seen.text,
                     "TQ\xC6\xF4\xB6\xAF\xCA\xA7\xB0\xDC:\xCF\xFB\xCF\xA2\xB4\xA6\xC0\xED"
                     "\xD6\xD0\xB2\xBB\xC4\xDC\xC6\xF4\xB6\xAF");
        EXPECT_LE(std::strlen(seen.text), 32u);
        EXPECT_LT(seen.took_ms.load(), 1000);  // no 3 s wait
        EXPECT_EQ(TKVMQTTTestAccess::BrokerConnection(own.client()), connection);
    }
    SetMsgInFun(nullptr, nullptr);
}

}  // namespace
