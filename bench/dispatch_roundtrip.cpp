// Request dispatch through the library against a bare libmosquitto echo
// client on the same local broker, in the same run.
//
// The station is a TKVMQTT started with Init, its handler echoing each
// request as the answer. The baseline is a bare libmosquitto client (its own
// network thread) that reads "sourcetopic" with RapidJSON and publishes the
// payload back there, at QoS 1 like the station; once with libmosquitto's
// defaults (as the station's connection is set up) and once with
// TCP_NODELAY. With Nagle's algorithm on, an answer written right after the
// PUBACK of its request waits for the broker's delayed ACK, some 40 ms, so
// the two baselines show what that costs. The broker and the requester send
// without that delay, so that only the answering side's shows.
//
// One requester client measures every side: round-trip latency one request
// at a time (p50, p99) and requests answered per second with a bounded number
// in flight (best round). Sides alternate in every round so that drift hits
// them alike; each run stops early when its time budget is spent. Also prints
// the CPU time that Init costs over its 3 s wait (target: under 60 ms).
//
//   kvtq_bench_dispatch_roundtrip [scale (1 = default counts)] [rounds] [100B|10KB|1MB]
#include <mosquitto.h>
#include <rapidjson/document.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/KvMqttClass.h"
#include "tests/support/client_access.h"
#include "tests/support/mosquitto_broker.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvtq::client::TKVMQTT;
using kvtq::client::TKVMQTTTestAccess;
using kvtq::testing::MosquittoBroker;

constexpr const char* kStationTopic = "corp-01/unit-0001";
// The baselines' topics are as long as the station's, so requests are too.
constexpr const char* kBareTopic = "bench/bare-echo01";
constexpr const char* kBareNoDelayTopic = "bench/bare-echo02";
constexpr const char* kAnswerTopic = "bench/requester/answers";
constexpr int kQos = 1;  // the station's level for its subscription and answers
constexpr auto kAnswerTimeout = std::chrono::seconds(20);

// --- bare libmosquitto clients -------------------------------------------

// A connected client with its own network thread, subscribed to one topic.
class BareClient {
public:
    using OnMessage = void (*)(mosquitto*, void*, const mosquitto_message*);

    BareClient(std::uint16_t port, const char* topic, bool no_delay, OnMessage on_message,
               void* context)
        : Context(context), MessageEntry(on_message) {
        Mosq = mosquitto_new(nullptr, true, this);
        if (!Mosq) throw std::runtime_error("mosquitto_new failed");
        if (no_delay) mosquitto_int_option(Mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(Mosq, [](mosquitto*, void* self, int rc) {
            static_cast<BareClient*>(self)->Flag(rc == 0 ? &BareClient::Connected : nullptr);
        });
        mosquitto_subscribe_callback_set(Mosq, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<BareClient*>(self)->Flag(&BareClient::Subscribed);
        });
        mosquitto_message_callback_set(Mosq,
                                       [](mosquitto* m, void* self, const mosquitto_message* msg) {
                                           auto* client = static_cast<BareClient*>(self);
                                           client->MessageEntry(m, client->Context, msg);
                                       });
        if (mosquitto_connect(Mosq, MosquittoBroker::kHost, port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(Mosq) != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(Mosq);
            throw std::runtime_error("bare client: cannot connect");
        }
        try {
            Wait(&BareClient::Connected);
            if (mosquitto_subscribe(Mosq, nullptr, topic, kQos) != MOSQ_ERR_SUCCESS)
                throw std::runtime_error("bare client: cannot subscribe");
            Wait(&BareClient::Subscribed);
        } catch (...) {
            Close();
            throw;
        }
    }
    ~BareClient() { Close(); }
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;

    mosquitto* handle() const { return Mosq; }

private:
    void Flag(bool BareClient::*what) {
        {
            std::lock_guard<std::mutex> l(Lock);
            if (what) this->*what = true;
        }
        Changed.notify_all();
    }
    void Wait(bool BareClient::*what) {
        std::unique_lock<std::mutex> l(Lock);
        if (!Changed.wait_for(l, std::chrono::seconds(10), [&] { return this->*what; }))
            throw std::runtime_error("bare client: no answer from the broker");
    }
    void Close() {
        if (!Mosq) return;
        mosquitto_disconnect(Mosq);
        mosquitto_loop_stop(Mosq, false);
        mosquitto_destroy(Mosq);
        Mosq = nullptr;
    }

    mosquitto* Mosq = nullptr;
    void* Context;
    OnMessage MessageEntry;
    std::mutex Lock;
    std::condition_variable Changed;
    bool Connected = false;
    bool Subscribed = false;
};

// The baseline echo: the least a client must do to answer a request.
void BareEcho(mosquitto* mosq, void*, const mosquitto_message* msg) {
    if (!msg->payload || msg->payloadlen <= 0) return;
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseStopWhenDoneFlag>(static_cast<const char*>(msg->payload),
                                                 static_cast<std::size_t>(msg->payloadlen));
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("sourcetopic")) return;
    const rapidjson::Value& source = doc["sourcetopic"];
    if (!source.IsString()) return;
    mosquitto_publish(mosq, nullptr, source.GetString(), msg->payloadlen, msg->payload, kQos,
                      false);
}

// The station's handler: the request is the answer.
std::atomic<long> g_handled{0};
KvBool StationEcho(void*, const char* request, char* answer) {
    std::memcpy(answer, request, std::strlen(request) + 1);
    g_handled.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

// --- the requester -------------------------------------------------------

class Requester {
public:
    // Without Nagle's delay: the instrument must not hold back either side's
    // requests.
    explicit Requester(std::uint16_t port)
        : Client(port, kAnswerTopic, true, &Requester::OnAnswer, this) {}

    // One request at a time, n of them or as many as `budget` allows;
    // returns each round trip in microseconds.
    std::vector<double> Latencies(const std::string& topic, const std::string& request, int n,
                                  Clock::duration budget) {
        Arm(request);
        std::vector<double> micros;
        micros.reserve(static_cast<std::size_t>(n));
        const auto end = Clock::now() + budget;
        for (int i = 0; i < n && (i == 0 || Clock::now() < end); ++i) {
            const long before = Received();
            const auto start = Clock::now();
            Publish(topic, request);
            std::unique_lock<std::mutex> l(Lock);
            if (!Changed.wait_for(l, kAnswerTimeout, [&] { return ReceivedCount > before; }))
                throw std::runtime_error("requester: an answer did not come");
            micros.push_back(std::chrono::duration<double, std::micro>(Last - start).count());
        }
        Check();
        return micros;
    }

    // Up to n requests (fewer when `budget` runs out) with at most `window`
    // unanswered; returns answers per second.
    double Throughput(const std::string& topic, const std::string& request, long n, int window,
                      Clock::duration budget) {
        Arm(request);
        const auto start = Clock::now();
        const auto end = start + budget;
        long sent = 0;
        for (; sent < n && (sent < window || Clock::now() < end); ++sent) {
            {
                std::unique_lock<std::mutex> l(Lock);
                if (!Changed.wait_for(l, kAnswerTimeout,
                                      [&] { return sent - ReceivedCount < window; }))
                    throw std::runtime_error("requester: answers stopped coming");
            }
            Publish(topic, request);
        }
        std::unique_lock<std::mutex> l(Lock);
        if (!Changed.wait_for(l, kAnswerTimeout, [&] { return ReceivedCount >= sent; }))
            throw std::runtime_error("requester: answers lost");
        const double secs = std::chrono::duration<double>(Last - start).count();
        l.unlock();
        Check();
        return static_cast<double>(sent) / secs;
    }

private:
    static void OnAnswer(mosquitto*, void* self, const mosquitto_message* msg) {
        auto* r = static_cast<Requester*>(self);
        const auto now = Clock::now();
        {
            std::lock_guard<std::mutex> l(r->Lock);
            ++r->ReceivedCount;
            r->Last = now;
            const auto length = static_cast<std::size_t>(std::max(msg->payloadlen, 0));
            if (length != r->Expected->size())
                r->Wrong = true;
            else if (r->CompareNext) {
                r->CompareNext = false;
                r->Wrong = r->Wrong || std::memcmp(msg->payload, r->Expected->data(), length);
            }
        }
        r->Changed.notify_all();
    }

    void Arm(const std::string& request) {
        std::lock_guard<std::mutex> l(Lock);
        ReceivedCount = 0;
        Expected = &request;
        CompareNext = true;
        Wrong = false;
    }
    long Received() {
        std::lock_guard<std::mutex> l(Lock);
        return ReceivedCount;
    }
    void Check() {
        std::lock_guard<std::mutex> l(Lock);
        if (Wrong) throw std::runtime_error("requester: an answer was not the echo");
    }
    void Publish(const std::string& topic, const std::string& payload) {
        const int rc =
            mosquitto_publish(Client.handle(), nullptr, topic.c_str(),
                              static_cast<int>(payload.size()), payload.data(), kQos, false);
        if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(mosquitto_strerror(rc));
    }

    std::mutex Lock;
    std::condition_variable Changed;
    long ReceivedCount = 0;
    Clock::time_point Last{};
    const std::string* Expected = nullptr;
    bool CompareNext = false;
    bool Wrong = false;
    BareClient Client;  // last: its network thread must stop before the fields go
};

// --- helpers -------------------------------------------------------------

std::string RequestOf(const std::string& destination, std::size_t total) {
    const std::string head = R"({"sourcetopic":")" + std::string(kAnswerTopic) +
                             R"(","destinationtopic":")" + destination + R"(","data":")";
    const std::string tail = "\"}";
    const std::size_t pad =
        total > head.size() + tail.size() ? total - head.size() - tail.size() : 0;
    return head + std::string(pad, 'x') + tail;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

double ProcessCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
            static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3);
}

double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Load {
    const char* name;
    std::size_t bytes;
    int latency_samples;
    long throughput_requests;
    int window;
};

struct Side {
    Side(const char* n, const char* t, std::size_t bytes)
        : name(n), topic(t), request(RequestOf(t, bytes)) {}
    const char* name;
    const char* topic;
    std::string request;
    std::vector<double> latencies;
    double best_rate = 0;
    double P50() const { return Percentile(latencies, 0.50); }
    double P99() const { return Percentile(latencies, 0.99); }
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double scale = argc > 1 ? std::max(0.01, std::atof(argv[1])) : 1.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const char* only = argc > 3 ? argv[3] : nullptr;  // one load by its name: "100B", "10KB", "1MB"
    // Per run: a side that stalls is cut short rather than stretching the
    // whole benchmark.
    const auto budget = std::chrono::milliseconds(static_cast<long>(2000 * scale));
    auto scaled = [&](double n) { return std::max(1L, static_cast<long>(n * scale)); };
    try {
        MosquittoBroker broker(kvtq::testing::MosquittoBrokerOptions().WithTcpNoDelay());

        // The station, as sign-in leaves it; Init's cost over its wait.
        TKVMQTT station;
        auto& para = TKVMQTTTestAccess::ClientPara(station);
        para.Host = MosquittoBroker::kHost;
        para.Port = broker.port();
        para.OwnTopic = kStationTopic;
        station.SetMsgHandler(&StationEcho, nullptr);
        std::string text;
        const double cpu0 = ProcessCpuMs(), thread0 = ThreadCpuMs();
        const auto wall0 = Clock::now();
        const bool started = station.Init(text);
        const double wall_ms =
            std::chrono::duration<double, std::milli>(Clock::now() - wall0).count();
        const double init_cpu = ProcessCpuMs() - cpu0, init_thread = ThreadCpuMs() - thread0;
        if (!started) throw std::runtime_error("Init failed");
        std::printf(
            "TQInit/Init: wall %.0f ms, CPU %.2f ms (calling thread %.2f ms, worker and "
            "others %.2f ms)  (target < 60 ms)  %s\n",
            wall_ms, init_cpu, init_thread, init_cpu - init_thread,
            init_cpu < 60 ? "met" : "MISSED");

        // Two baselines: libmosquitto's defaults, as the station uses them,
        // and the same client without Nagle's delay.
        BareClient bare(broker.port(), kBareTopic, false, &BareEcho, nullptr);
        BareClient bare_nodelay(broker.port(), kBareNoDelayTopic, true, &BareEcho, nullptr);
        Requester requester(broker.port());

        const Load loads[] = {
            {"100B", 100, static_cast<int>(scaled(3000)), scaled(20000), 16},
            {"10KB", 10 * 1024, static_cast<int>(scaled(2000)), scaled(10000), 16},
            {"1MB", 1024 * 1024, static_cast<int>(scaled(100)), scaled(600), 4},
        };
        // Targets against each baseline: libmosquitto's defaults, TCP_NODELAY.
        bool all_met[2] = {started && init_cpu < 60, started && init_cpu < 60};
        for (const Load& load : loads) {
            if (only && std::strcmp(only, load.name) != 0) continue;
            Side sides[] = {
                {"bare echo", kBareTopic, load.bytes},
                {"bare echo, TCP_NODELAY", kBareNoDelayTopic, load.bytes},
                {"library", kStationTopic, load.bytes},
            };
            for (Side& side : sides)  // warm-up
                requester.Latencies(side.topic, side.request, 5, budget);
            for (int r = 0; r < rounds; ++r) {
                for (int k = 0; k < 3; ++k) {
                    Side& side = sides[r % 2 == 0 ? k : 2 - k];
                    auto lat =
                        requester.Latencies(side.topic, side.request, load.latency_samples, budget);
                    side.latencies.insert(side.latencies.end(), lat.begin(), lat.end());
                    side.best_rate =
                        std::max(side.best_rate, requester.Throughput(side.topic, side.request,
                                                                      load.throughput_requests,
                                                                      load.window, budget));
                }
            }
            std::printf("\n%s requests (window %d):\n", load.name, load.window);
            std::printf("  %-24s %12s %10s %10s %8s\n", "side", "answers/s", "p50 us", "p99 us",
                        "samples");
            for (const Side& side : sides)
                std::printf("  %-24s %12.0f %10.1f %10.1f %8zu\n", side.name, side.best_rate,
                            side.P50(), side.P99(), side.latencies.size());
            const Side& ours = sides[2];
            for (int b = 0; b < 2; ++b) {
                const Side& base = sides[b];
                const double rate_ratio = ours.best_rate / base.best_rate;
                const double p50_ratio = ours.P50() / base.P50();
                const bool met = rate_ratio >= 0.9 && p50_ratio <= 1.1;
                all_met[b] = all_met[b] && met;
                std::printf(
                    "  library / %-22s throughput %.3f (>= 0.9), p50 %.3f (<= 1.1), "
                    "p99 %.3f  %s\n",
                    base.name, rate_ratio, p50_ratio, ours.P99() / base.P99(),
                    met ? "met" : "MISSED");
            }
        }
        std::printf("\nrounds %d, at most %ld ms per run; %ld requests handled by the station\n",
                    rounds, static_cast<long>(budget.count()), g_handled.load());
        for (int b = 0; b < 2; ++b)
            std::printf(
                "targets against the %s: %s\n",
                b == 0 ? "bare echo with libmosquitto's defaults" : "bare echo with TCP_NODELAY",
                all_met[b] ? "all met" : "NOT all met");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
