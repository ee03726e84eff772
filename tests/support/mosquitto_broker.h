// A real mosquitto broker on 127.0.0.1 for tests, and a bare libmosquitto
// client to talk to it from the test's side.
//
//   using kvtq::testing::MosquittoBroker, kvtq::testing::MosquittoBrokerOptions;
//   MosquittoBroker broker;                                  // anonymous, plain
//   MosquittoBroker secured(MosquittoBrokerOptions().WithUser("station", "s3cret"));
//   MosquittoBroker tls(MosquittoBrokerOptions().WithTls()); // plus a TLS listener
//
//   broker.port()        plain listener (always present)
//   broker.tls_port()    TLS listener, 0 without .tls
//   broker.ca_file()     CA certificate that signed the broker's certificate
//   broker.Stop();       the broker goes away (clients see the connection lost)
//   broker.Start();      back again on the same port(s)
//
// Every broker runs its own config in its own temporary folder (made with
// mosquitto_passwd and the openssl tool as needed) and is killed and waited
// for by the destructor, also when a test fails. The process is tied to the
// thread that started it (it gets SIGKILL should that thread die), so create
// and restart brokers from the test's own thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/ports.h"

struct mosquitto;
struct mosquitto_message;

namespace kvtq::testing {

struct BrokerUser {
    std::string name;
    std::string password;
};

struct MosquittoBrokerOptions {
    // Accounts written to a password file with mosquitto_passwd. When any is
    // given, anonymous clients are refused (a bad or missing password gets
    // "not authorised").
    std::vector<BrokerUser> users;
    // Also open a TLS listener with a server certificate for 127.0.0.1,
    // signed by a CA made at test time (see ca_file()).
    bool tls = false;
    // The broker sends every packet at once (set_tcp_nodelay): without it,
    // Nagle's delay adds some 40 ms to many small exchanges, which hides what
    // a benchmark measures.
    bool tcp_nodelay = false;

    MosquittoBrokerOptions& WithUser(std::string name, std::string password) {
        users.push_back({std::move(name), std::move(password)});
        return *this;
    }
    MosquittoBrokerOptions& WithTls() {
        tls = true;
        return *this;
    }
    MosquittoBrokerOptions& WithTcpNoDelay() {
        tcp_nodelay = true;
        return *this;
    }
};

class MosquittoBroker {
public:
    static constexpr const char* kHost = "127.0.0.1";

    // Starts the broker and returns once it accepts connections on every
    // listener. Throws std::runtime_error (with the broker's log) otherwise.
    explicit MosquittoBroker(MosquittoBrokerOptions options = {});
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Ends the broker (SIGTERM, SIGKILL after 5 s) and waits for it. Clients
    // see their connection closed. Does nothing when it is not running.
    void Stop();
    // Ends the broker at once with SIGKILL and waits for it.
    void Kill();
    // Starts it again with the same config and ports; waits until it accepts
    // connections. Does nothing when it is running.
    void Start();
    bool Running() const { return Pid > 0; }

    std::uint16_t port() const { return Port; }
    std::uint16_t tls_port() const { return TlsPort; }
    const std::string& ca_file() const { return CaFile; }
    // A folder that lives as long as the broker, for a test's own files.
    const TempDir& dir() const { return *Dir; }
    // What the broker has logged so far (all its runs), for failure messages.
    std::string Log() const;

private:
    void WriteConfig();
    void Launch();
    bool WaitAccepting();

    MosquittoBrokerOptions Options;
    std::unique_ptr<TempDir> Dir;
    std::string ConfigFile;
    std::string LogFile;
    std::string CaFile;
    std::uint16_t Port = 0;
    std::uint16_t TlsPort = 0;
    pid_t Pid = -1;
    // Held while the broker object lives, so that no other test's server
    // takes the ports while this broker is stopped.
    std::unique_ptr<PortReservation> Reserved, ReservedTls;
};

// A bare libmosquitto client with its own network thread
// (mosquitto_loop_start). libmosquitto must already be initialised
// (mosquitto_lib_init: the test program's environment or the library's load).
class MqttProbe {
public:
    struct Message {
        std::string topic;
        std::string payload;
        int qos = 0;
        bool retain = false;
    };

    // Connects to 127.0.0.1:port and waits (up to 5 s) for the broker's
    // answer. Throws std::runtime_error when it does not accept.
    explicit MqttProbe(std::uint16_t port, const std::string& user = {},
                       const std::string& password = {});
    ~MqttProbe();
    MqttProbe(const MqttProbe&) = delete;
    MqttProbe& operator=(const MqttProbe&) = delete;

    // Subscribes and waits for the broker's acknowledgement; throws on failure.
    void Subscribe(const std::string& topic, int qos = 0);
    // Publishes; with QoS > 0 waits until the broker has acknowledged it.
    void Publish(const std::string& topic, const std::string& payload, int qos = 0,
                 bool retain = false);
    // The next message received (in arrival order), or nothing after timeout.
    std::optional<Message> WaitMessage(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Every message received and not yet taken.
    std::vector<Message> TakeMessages();
    // The raw handle, for what the helpers do not cover.
    mosquitto* handle() const { return Mosq; }

private:
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg);
    static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void OnPublish(mosquitto*, void* self, int mid);

    mosquitto* Mosq = nullptr;
    std::mutex Lock;
    std::condition_variable Changed;
    int ConnectRc = -1;      // -1 until the broker answered
    std::vector<int> Acked;  // subscribe and publish message ids acknowledged
    std::deque<Message> Messages;
};

// Polls pred every few milliseconds until it holds or timeout passes; returns
// its last value. For waiting on another thread's effect without a fixed sleep.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kvtq::testing
