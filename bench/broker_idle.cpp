// CPU time of a connected but idle TMQTTConnection over a stretch of wall
// time, next to a bare libmosquitto client (mosquitto_loop_start) idling on
// the same local broker in the same run; then the same two while the broker
// is down, each retrying once a second (the connection on its own schedule,
// the bare client with mosquitto_reconnect_delay_set), once with the
// system refusing each attempt and once with libmosquitto refusing it at the
// call. The process does
// nothing else meanwhile, so its CPU time is the worker's. Prints each as a
// share of one core (target for the connection: < 1%).
//
//   kvtq_bench_broker_idle [seconds]
#include <mosquitto.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "broker/mqttclass.h"
#include "tests/support/mosquitto_broker.h"

namespace {

double ProcessCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU share of one core while `seconds` of wall time pass.
double IdleShare(double seconds) {
    const double cpu = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return (ProcessCpuSeconds() - cpu) / wall;
}

bool WaitConnected(const std::function<bool()>& connected) {
    return kvtq::testing::WaitUntil(connected, std::chrono::seconds(10));
}

// A bare client retrying once a second against a port where no broker
// answers, with its own network thread.
double BareRetrying(std::uint16_t port, double seconds) {
    mosquitto* m = mosquitto_new(nullptr, true, nullptr);
    if (!m) throw std::runtime_error("benchmark: mosquitto_new failed");
    mosquitto_reconnect_delay_set(m, 1, 1, false);
    mosquitto_connect_async(m, kvtq::testing::MosquittoBroker::kHost, port, 60);
    mosquitto_loop_start(m);
    const double share = IdleShare(seconds);
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
    return share;
}

// The connection on its own schedule, an attempt a second.
double OursRetrying(std::uint16_t port, double seconds) {
    kvtq::broker::TMQTTConfig config;
    config.Host = kvtq::testing::MosquittoBroker::kHost;
    config.Port = port;
    config.KeepAlive = 60;
    config.ReconnectDelay = 1;
    auto conn = std::make_unique<kvtq::broker::TMQTTConnection>("bench", config);
    conn->Connect();
    return IdleShare(seconds);
}

void PrintRows(const char* title, double seconds, double bare, double ours) {
    std::printf("%s over %.1f s, share of one core\n", title, seconds);
    std::printf("bare libmosquitto:  %.4f%%\n", bare * 100);
    std::printf("TMQTTConnection:    %.4f%% (target < 1%%)\n", ours * 100);
    if (bare > 0) std::printf("ratio:              %.2f\n", ours / bare);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    double bare = 0, ours = 0, bare_down = 0, ours_down = 0, bare_refused = 0, ours_refused = 0;
    try {
        kvtq::broker::InitializeBrokerLibrary();
        kvtq::testing::MosquittoBroker broker;

        {
            std::atomic<bool> up{false};
            mosquitto* m = mosquitto_new(nullptr, true, &up);
            if (!m) throw std::runtime_error("benchmark: mosquitto_new failed");
            mosquitto_connect_callback_set(m, [](mosquitto*, void* u, int rc) {
                static_cast<std::atomic<bool>*>(u)->store(rc == 0);
            });
            mosquitto_connect(m, kvtq::testing::MosquittoBroker::kHost, broker.port(), 60);
            mosquitto_loop_start(m);
            if (!WaitConnected([&] { return up.load(); }))
                throw std::runtime_error("benchmark: bare client did not connect");
            bare = IdleShare(seconds);
            mosquitto_disconnect(m);
            mosquitto_loop_stop(m, false);
            mosquitto_destroy(m);
        }
        {
            kvtq::broker::TMQTTConfig config;
            config.Host = kvtq::testing::MosquittoBroker::kHost;
            config.Port = broker.port();
            config.KeepAlive = 60;
            auto conn = std::make_unique<kvtq::broker::TMQTTConnection>("bench", config);
            conn->Connect();
            if (!WaitConnected([&] { return conn->GetState() == kvtq::broker::mqttConnected; }))
                throw std::runtime_error("benchmark: connection did not connect");
            ours = IdleShare(seconds);
        }

        // The broker goes away; its port stays held, so every attempt is
        // refused by the system. Then a port that libmosquitto cannot even
        // start a connect to (refused at the call, like an address that does
        // not resolve or a process out of descriptors).
        broker.Stop();
        bare_down = BareRetrying(broker.port(), seconds);
        ours_down = OursRetrying(broker.port(), seconds);
        bare_refused = BareRetrying(0, seconds);
        ours_refused = OursRetrying(0, seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        kvtq::broker::FinalizeBrokerLibrary();
        return 1;
    }
    kvtq::broker::FinalizeBrokerLibrary();
    PrintRows("idle", seconds, bare, ours);
    PrintRows("broker down, an attempt a second,", seconds, bare_down, ours_down);
    PrintRows("connect refused at the call, an attempt a second,", seconds, bare_refused,
              ours_refused);
    return 0;
}
