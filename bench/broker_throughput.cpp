// Publish/receive throughput through TMQTTConnection against a bare
// libmosquitto client (its own network thread, mosquitto_loop_start) on the
// same local broker, in the same run. Each side publishes to a topic it is
// subscribed to and receives its own messages back, with a bounded number in
// flight so the broker never drops any. Prints messages per second of both
// and their ratio (target: >= 0.95).
//
//   kvtq_bench_broker_throughput [messages] [payload bytes] [rounds]
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "broker/mqttclass.h"
#include "tests/support/mosquitto_broker.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvtq::broker::TMQTTConnection;

constexpr int kWindow = 256;  // messages in flight at most
constexpr const char* kTopic = "kvtq/bench/echo";

// Counts the messages that came back and wakes the publisher.
struct Counter {
    std::mutex lock;
    std::condition_variable changed;
    long received = 0;
    bool connected = false;
    bool subscribed = false;

    void Add() {
        {
            std::lock_guard<std::mutex> l(lock);
            ++received;
        }
        changed.notify_one();
    }
    void Flag(bool Counter::*what) {
        {
            std::lock_guard<std::mutex> l(lock);
            this->*what = true;
        }
        changed.notify_all();
    }
    void WaitFlag(bool Counter::*what) {
        std::unique_lock<std::mutex> l(lock);
        if (!changed.wait_for(l, std::chrono::seconds(10), [&] { return this->*what; }))
            throw std::runtime_error("benchmark: no answer from the broker");
    }
    // Publishes n messages through publish(), keeping at most kWindow unanswered.
    template <typename Publish>
    double Run(long n, Publish&& publish) {
        const auto start = Clock::now();
        for (long sent = 0; sent < n; ++sent) {
            {
                std::unique_lock<std::mutex> l(lock);
                changed.wait(l, [&] { return sent - received < kWindow; });
            }
            publish();
        }
        std::unique_lock<std::mutex> l(lock);
        if (!changed.wait_for(l, std::chrono::seconds(60), [&] { return received >= n; }))
            throw std::runtime_error("benchmark: messages lost");
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        received = 0;
        return static_cast<double>(n) / secs;
    }
};

double BareRun(std::uint16_t port, long n, const std::string& payload) {
    Counter counter;
    mosquitto* m = mosquitto_new(nullptr, true, &counter);
    if (!m) throw std::runtime_error("benchmark: mosquitto_new failed");
    mosquitto_connect_callback_set(
        m, [](mosquitto*, void* c, int) { static_cast<Counter*>(c)->Flag(&Counter::connected); });
    mosquitto_subscribe_callback_set(m, [](mosquitto*, void* c, int, int, const int*) {
        static_cast<Counter*>(c)->Flag(&Counter::subscribed);
    });
    mosquitto_message_callback_set(
        m, [](mosquitto*, void* c, const mosquitto_message*) { static_cast<Counter*>(c)->Add(); });
    mosquitto_connect(m, kvtq::testing::MosquittoBroker::kHost, port, 60);
    mosquitto_loop_start(m);
    counter.WaitFlag(&Counter::connected);
    mosquitto_subscribe(m, nullptr, kTopic, 0);
    counter.WaitFlag(&Counter::subscribed);
    const double rate = counter.Run(n, [&] {
        mosquitto_publish(m, nullptr, kTopic, static_cast<int>(payload.size()), payload.data(), 0,
                          false);
    });
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    return rate;
}

double ConnectionRun(std::uint16_t port, long n, const std::string& payload) {
    Counter counter;
    kvtq::broker::TMQTTConfig config;
    config.Host = kvtq::testing::MosquittoBroker::kHost;
    config.Port = port;
    config.KeepAlive = 60;
    auto conn = std::make_unique<TMQTTConnection>("bench", config);
    conn->OnConnect.Set([](void* c, int) { static_cast<Counter*>(c)->Flag(&Counter::connected); },
                        &counter);
    conn->OnSubscribe.Set(
        [](void* c, int, int, const int*) { static_cast<Counter*>(c)->Flag(&Counter::subscribed); },
        &counter);
    conn->OnMessage.Set([](void* c, const mosquitto_message*) { static_cast<Counter*>(c)->Add(); },
                        &counter);
    conn->Connect();
    counter.WaitFlag(&Counter::connected);
    conn->Subscribe(kTopic, 0);
    counter.WaitFlag(&Counter::subscribed);
    const double rate = counter.Run(n, [&] { conn->Publish(kTopic, payload, 0, false); });
    conn.reset();
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const long messages = argc > 1 ? std::atol(argv[1]) : 100000;
    const std::size_t bytes = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 64;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    try {
        kvtq::broker::InitializeBrokerLibrary();
        kvtq::testing::MosquittoBroker broker;
        const std::string payload(bytes, 'x');
        // Warm the broker up, then alternate so that drift hits both alike;
        // the best round of each counts.
        BareRun(broker.port(), messages / 10 + 1, payload);
        double bare = 0, ours = 0;
        for (int r = 0; r < rounds; ++r) {
            const double b = BareRun(broker.port(), messages, payload);
            const double o = ConnectionRun(broker.port(), messages, payload);
            std::printf("round %d: bare %.0f msg/s, TMQTTConnection %.0f msg/s\n", r + 1, b, o);
            bare = std::max(bare, b);
            ours = std::max(ours, o);
        }
        std::printf("messages %ld x %zu bytes, window %d\n", messages, bytes, kWindow);
        std::printf("bare libmosquitto:  %.0f msg/s\n", bare);
        std::printf("TMQTTConnection:    %.0f msg/s\n", ours);
        std::printf("ratio:              %.3f (target >= 0.95)\n", ours / bare);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        kvtq::broker::FinalizeBrokerLibrary();
        return 1;
    }
    kvtq::broker::FinalizeBrokerLibrary();
    return 0;
}
