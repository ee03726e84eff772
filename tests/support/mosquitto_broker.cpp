/*
 * Runs a real mosquitto process for tests and gives them a small MQTT client to talk to it. The
 * broker side prepares a password file and certificates with command-line tools, writes a
 * configuration, forks the program and polls its ports until they accept. Pid carries the state:
 * it is positive while there is a child to signal or reap, and -1 once that child is gone. On the
 * client side libmosquitto's network thread delivers callbacks, which store their results under
 * Lock and notify Changed, while the public calls wait on it with a deadline.
 */
#include "tests/support/mosquitto_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kvtq::testing {

namespace {

using namespace std::chrono_literals;

// The argument vector of a program, made before fork (nothing may allocate
// in the child of a threaded process).
std::vector<char*> ArgvOf(const std::vector<std::string>& args) {
    // The pointers refer to the strings in `args`, which must therefore stay alive and unchanged
    // until the exec. The closing null is how execvp finds the end.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// In a forked child: stdin from /dev/null, stdout and stderr appended to
// log_path, then the program. Never returns.
[[noreturn]] void ExecLogged(char* const* argv, const char* log_path) {
    // Appending keeps the output of earlier runs, so the log still shows what happened before a
    // restart.
    int out = ::open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    // If the program cannot be started, the child leaves with status 127 through _exit, which
    // skips the exit handlers and stdio buffers it inherited from the test program.
    if (in >= 0) ::dup2(in, 0);
    ::execvp(argv[0], argv);
    ::_exit(127);
}

// Runs a program to its end with its output in log_path; true when it exits 0.
bool RunTool(const std::vector<std::string>& args, const std::string& log_path) {
    const std::vector<char*> argv = ArgvOf(args);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) ExecLogged(argv.data(), log_path.c_str());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as failure, and so does 127, the status of a tool that could not be
    // started.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void MustRun(const std::vector<std::string>& args, const std::string& log_path) {
    if (!RunTool(args, log_path)) {
        // The tools append to a shared log, so the message may also show the output of those that
        // ran before the failing one.
        std::ifstream in(log_path);
        std::stringstream text;
        text << in.rdbuf();
        throw std::runtime_error("test fixture: '" + args[0] + "' failed:\n" + text.str());
    }
}

// Makes a full TCP connection and drops it again: success proves that something listens on the
// port, not that it speaks MQTT.
bool Accepting(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Started as root, mosquitto switches to the user named in its configuration; naming the current
// one keeps the fixture's files readable to it. An id without a passwd entry falls back to "root".
std::string UserName() {
    passwd* pw = ::getpwuid(::geteuid());
    return pw && pw->pw_name ? pw->pw_name : "root";
}

// Waits for a child with a deadline; true when it has been reaped.
bool Reap(pid_t pid, std::chrono::milliseconds timeout) {
    // waitpid has no time limit of its own, so the child is polled every 2 ms. It is checked at
    // least once, even with a timeout of zero.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // An error other than EINTR, such as ECHILD, means there is no such child left to wait
        // for, so it counts as reaped.
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(2ms);
    }
}

}  // namespace

MosquittoBroker::MosquittoBroker(MosquittoBrokerOptions options)
    : Options(std::move(options)), Dir(std::make_unique<TempDir>()) {
    ConfigFile = Dir->file("mosquitto.conf");
    LogFile = Dir->file("mosquitto.log");
    // Kept apart from the broker's log, so that Log() returns the broker's output alone.
    const std::string tool_log = Dir->file("tools.log");

    if (!Options.users.empty()) {
        bool first = true;
        for (const auto& u : Options.users) {
            std::vector<std::string> args{"mosquitto_passwd"};
            // "-c" creates the file afresh; passing it for later users too would leave just the
            // last one in it.
            if (first) args.push_back("-c");
            args.insert(args.end(), {"-b", Dir->file("passwd"), u.name, u.password});
            MustRun(args, tool_log);
            first = false;
        }
    }
    if (Options.tls) {
        // A throwaway CA and a server certificate for 127.0.0.1 signed by it;
        // libmosquitto checks the broker's address against the certificate.
        CaFile = Dir->file("ca.crt");
        // "-nodes" leaves the key unencrypted, since nobody could type a passphrase: the tools
        // read /dev/null as their input.
        MustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", Dir->file("ca.key"), "-out",
                 CaFile, "-days", "2", "-subj", "/CN=KvTQ test CA"},
                tool_log);
        MustRun({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", Dir->file("server.key"),
                 "-out", Dir->file("server.csr"), "-subj", "/CN=127.0.0.1"},
                tool_log);
        {
            // The block closes the stream, and so flushes it, before openssl reads the file.
            std::ofstream ext(Dir->file("server.ext"));
            ext << "subjectAltName=IP:127.0.0.1\n";
        }
        // The address has to come from the extension file, because the signing request made above
        // does not contain it.
        MustRun({"openssl", "x509", "-req", "-in", Dir->file("server.csr"), "-CA", CaFile, "-CAkey",
                 Dir->file("ca.key"), "-CAcreateserial", "-out", Dir->file("server.crt"), "-days",
                 "2", "-extfile", Dir->file("server.ext")},
                tool_log);
    }

    // A port taken between choosing and binding it makes the broker exit:
    // choose again a few times.
    for (int attempt = 0;; ++attempt) {
        Reserved = std::make_unique<PortReservation>();
        Port = Reserved->port();
        TlsPort = 0;
        if (Options.tls) {
            ReservedTls = std::make_unique<PortReservation>();
            TlsPort = ReservedTls->port();
        }
        // Written again on each attempt because the ports have changed.
        WriteConfig();
        Launch();
        if (WaitAccepting()) return;
        Kill();
        // Attempts count from 0, so the fifth failure throws. No child is left behind then,
        // although the destructor does not run for an object whose constructor throws: Kill() has
        // already ended it.
        if (attempt == 4)
            throw std::runtime_error("test fixture: mosquitto did not start:\n" + Log());
    }
}

MosquittoBroker::~MosquittoBroker() { Kill(); }

void MosquittoBroker::WriteConfig() {
    std::ofstream conf(ConfigFile, std::ios::trunc);
    // With per_listener_settings false, the access rules below hold for both the plain and the TLS
    // listener. What goes to stderr ends up in LogFile, through the redirection in ExecLogged().
    conf << "per_listener_settings false\n"
         << "persistence false\n"
         << "user " << UserName() << "\n"
         << "log_dest stderr\n"
         << "log_type all\n"
         << "connection_messages true\n"
         << "listener " << Port << " " << kHost << "\n";
    if (Options.tcp_nodelay) conf << "set_tcp_nodelay true\n";
    if (Options.users.empty()) {
        conf << "allow_anonymous true\n";
    } else {
        conf << "allow_anonymous false\n"
             << "password_file " << Dir->file("passwd") << "\n";
    }
    if (Options.tls) {
        conf << "listener " << TlsPort << " " << kHost << "\n"
             << "cafile " << CaFile << "\n"
             << "certfile " << Dir->file("server.crt") << "\n"
             << "keyfile " << Dir->file("server.key") << "\n";
    }
    // A failed open leaves the stream in a failed state and turns the writes into no-ops, so one
    // test at the end covers it.
    if (!conf) throw std::runtime_error("test fixture: cannot write " + ConfigFile);
}

void MosquittoBroker::Launch() {
    const std::vector<std::string> args{"mosquitto", "-c", ConfigFile};
    const std::vector<char*> argv = ArgvOf(args);
    // Taken before the fork, for the child to compare with.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("test fixture: fork failed");
    if (pid == 0) {
        // Never outlive the test program, even when it crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the signal would never come; a changed
        // parent id gives that away. On Linux the signal is tied to the thread that forked, so
        // launch the broker from a thread that outlives it.
        if (::getppid() != parent) ::_exit(1);
        ExecLogged(argv.data(), LogFile.c_str());
    }
    Pid = pid;
}

bool MosquittoBroker::WaitAccepting() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        // A broker that cannot bind its port exits, and is noticed here without waiting for the
        // deadline. It is reaped by this call, so Pid is cleared to keep Kill() from signalling a
        // process id that may be in use again.
        if (::waitpid(Pid, &status, WNOHANG) == Pid) {
            Pid = -1;
            return false;
        }
        // With TLS both listeners must answer, as one may be up before the other.
        if (Accepting(Port) && (!Options.tls || Accepting(TlsPort))) return true;
        std::this_thread::sleep_for(5ms);
    }
    // The process may still be running at this point and Pid stays set, so the caller has to end
    // it with Kill().
    return false;
}

// SIGTERM lets the broker shut down in order; one that has not ended after 5 s is killed. Does
// nothing when no child is running.
void MosquittoBroker::Stop() {
    if (Pid <= 0) return;
    ::kill(Pid, SIGTERM);
    if (!Reap(Pid, 5s)) {
        ::kill(Pid, SIGKILL);
        Reap(Pid, 60s);
    }
    Pid = -1;
}

// Ends the broker as a crash would, with no chance to take leave of its clients. Reaping it here
// means that its sockets are closed by the time Start() launches the next one.
void MosquittoBroker::Kill() {
    if (Pid <= 0) return;
    ::kill(Pid, SIGKILL);
    Reap(Pid, 60s);
    Pid = -1;
}

// Reuses the configuration and ports chosen by the constructor, so clients can reconnect to the
// same address after Stop() or Kill().
void MosquittoBroker::Start() {
    if (Pid > 0) return;
    // The old listening socket may linger for a moment; mosquitto binds with
    // SO_REUSEADDR, so a few tries suffice.
    for (int attempt = 0; attempt < 20; ++attempt) {
        Launch();
        if (WaitAccepting()) return;
        Kill();
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("test fixture: mosquitto did not restart:\n" + Log());
}

std::string MosquittoBroker::Log() const {
    std::ifstream in(LogFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---------------------------------------------------------------------------

MqttProbe::MqttProbe(std::uint16_t port, const std::string& user, const std::string& password) {
    // With a null id and a clean session the library makes up a client id, so several probes can
    // be connected at once. `this` comes back as `self` in the callbacks, so the probe must stay
    // at its address.
    Mosq = mosquitto_new(nullptr, true, this);
    if (!Mosq) throw std::runtime_error("test probe: mosquitto_new failed");
    // The callbacks are set before the network thread starts, as the broker's answer may arrive as
    // soon as it runs.
    mosquitto_connect_callback_set(Mosq, &MqttProbe::OnConnect);
    mosquitto_message_callback_set(Mosq, &MqttProbe::OnMessage);
    mosquitto_subscribe_callback_set(Mosq, &MqttProbe::OnSubscribe);
    mosquitto_publish_callback_set(Mosq, &MqttProbe::OnPublish);
    if (!user.empty()) mosquitto_username_pw_set(Mosq, user.c_str(), password.c_str());
    int rc = mosquitto_connect(Mosq, MosquittoBroker::kHost, port, 30);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(Mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        // The destructor does not run when a constructor throws, so the failure paths free the
        // client themselves.
        mosquitto_destroy(Mosq);
        throw std::runtime_error(std::string("test probe: connect failed: ") +
                                 mosquitto_strerror(rc));
    }
    std::unique_lock<std::mutex> lock(Lock);
    // A successful connect call does not yet mean that the broker has accepted the client.
    // OnConnect() stores its reply code, where 0 is acceptance and a positive one a refusal.
    const bool answered = Changed.wait_for(lock, 5s, [&] { return ConnectRc >= 0; });
    const int answer = ConnectRc;
    // Released before the network thread is stopped: that thread may be in a callback waiting for
    // Lock, and joining it would then never end.
    lock.unlock();
    if (!answered || answer != 0) {
        mosquitto_disconnect(Mosq);
        mosquitto_loop_stop(Mosq, true);
        mosquitto_destroy(Mosq);
        throw std::runtime_error(answered ? std::string("test probe: refused: ") +
                                                mosquitto_connack_string(answer)
                                          : std::string("test probe: no answer from the broker"));
    }
}

MqttProbe::~MqttProbe() {
    // The order matters: the network thread uses both Mosq and this object, so it has to end
    // before either is destroyed.
    mosquitto_disconnect(Mosq);
    mosquitto_loop_stop(Mosq, true);
    mosquitto_destroy(Mosq);
}

void MqttProbe::Subscribe(const std::string& topic, int qos) {
    int mid = 0;
    const int rc = mosquitto_subscribe(Mosq, &mid, topic.c_str(), qos);
    if (rc != MOSQ_ERR_SUCCESS)
        throw std::runtime_error(std::string("test probe: subscribe failed: ") +
                                 mosquitto_strerror(rc));
    // Waiting for the acknowledgement makes sure that a message published right after this call is
    // not missed. One that came before the wait began still counts, because Acked keeps the ids.
    std::unique_lock<std::mutex> lock(Lock);
    if (!Changed.wait_for(
            lock, 5s, [&] { return std::find(Acked.begin(), Acked.end(), mid) != Acked.end(); }))
        throw std::runtime_error("test probe: no subscription acknowledgement");
}

void MqttProbe::Publish(const std::string& topic, const std::string& payload, int qos,
                        bool retain) {
    int mid = 0;
    const int rc = mosquitto_publish(Mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        throw std::runtime_error(std::string("test probe: publish failed: ") +
                                 mosquitto_strerror(rc));
    // QoS 0 has no acknowledgement from the broker, so there is nothing to wait for; for QoS 1 and
    // 2 the call returns when the handshake is complete.
    if (qos == 0) return;
    std::unique_lock<std::mutex> lock(Lock);
    if (!Changed.wait_for(
            lock, 5s, [&] { return std::find(Acked.begin(), Acked.end(), mid) != Acked.end(); }))
        throw std::runtime_error("test probe: no publish acknowledgement");
}

std::optional<MqttProbe::Message> MqttProbe::WaitMessage(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(Lock);
    // Hands out the oldest message and removes it, so repeated calls walk through them in order of
    // arrival. A timeout of zero just looks at what is already there.
    if (!Changed.wait_for(lock, timeout, [&] { return !Messages.empty(); })) return std::nullopt;
    Message m = std::move(Messages.front());
    Messages.pop_front();
    return m;
}

std::vector<MqttProbe::Message> MqttProbe::TakeMessages() {
    std::lock_guard<std::mutex> lock(Lock);
    std::vector<Message> all(std::make_move_iterator(Messages.begin()),
                             std::make_move_iterator(Messages.end()));
    // Moving the elements out leaves empty shells in the queue, which have to be removed as well.
    Messages.clear();
    return all;
}

// Like the other callbacks, runs on libmosquitto's network thread, hence the Lock.
void MqttProbe::OnConnect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<MqttProbe*>(self);
    std::lock_guard<std::mutex> lock(p->Lock);
    p->ConnectRc = rc;
    p->Changed.notify_all();
}

void MqttProbe::OnMessage(mosquitto*, void* self, const mosquitto_message* msg) {
    auto* p = static_cast<MqttProbe*>(self);
    // The library frees `msg` after the callback, so its contents are copied. The payload is taken
    // by length and may hold zero bytes; an empty one may come as a null pointer and gives an
    // empty string.
    Message m;
    m.topic = msg->topic ? msg->topic : "";
    if (msg->payload && msg->payloadlen > 0)
        m.payload.assign(static_cast<const char*>(msg->payload),
                         static_cast<std::size_t>(msg->payloadlen));
    m.qos = msg->qos;
    m.retain = msg->retain;
    std::lock_guard<std::mutex> lock(p->Lock);
    p->Messages.push_back(std::move(m));
    p->Changed.notify_all();
}

void MqttProbe::OnSubscribe(mosquitto*, void* self, int mid, int, const int*) {
    auto* p = static_cast<MqttProbe*>(self);
    std::lock_guard<std::mutex> lock(p->Lock);
    p->Acked.push_back(mid);
    p->Changed.notify_all();
}

// Shares Acked with OnSubscribe(): libmosquitto numbers both kinds of request from one counter, so
// one list serves both waits.
void MqttProbe::OnPublish(mosquitto*, void* self, int mid) {
    auto* p = static_cast<MqttProbe*>(self);
    std::lock_guard<std::mutex> lock(p->Lock);
    p->Acked.push_back(mid);
    p->Changed.notify_all();
}

}  // namespace kvtq::testing
