// Peak memory of reading one large text, per shape, each in a process of its
// own: the growth of the process's peak resident memory (VmHWM) while it
// handles the text, against the bound for its road, as growth / N (N the
// text's length) and growth / bound.
//
// - request road (bound 3 N + 16 MiB, the handler's 10 MiB answer buffer
//   included): a station (TKVMQTT started with Init on a local broker,
//   answering every request) receives the payload on its topic, then a plain
//   request, which it answers. libmosquitto's own copies of the payload count
//   too: the whole process is measured.
// - sign-in and registration (bound 12 N + 16 MiB): Login and GetRegistration
//   against a loopback web service whose answer is the text, after one small
//   sign-in that sets up the HTTP client.
//
//   kvtq_bench_parse_memory [MB per text (default 20)]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KvTQ.h"
#include "client/KvMqttClass.h"
#include "tests/support/client_access.h"
#include "tests/support/http_server.h"
#include "tests/support/mosquitto_broker.h"

// POSIX leaves the declaration of environ to the program; it is handed to posix_spawn so that a
// child runs in the parent's environment.
extern char** environ;

namespace {

using kvtq::client::RMqttClientPara;
using kvtq::client::TKVMQTT;
using kvtq::testing::HttpAnswer;
using kvtq::testing::MosquittoBroker;
using kvtq::testing::MqttProbe;
using kvtq::testing::ScriptedHttpServer;

constexpr const char* kTopic = "corp-01/unit-0001";
constexpr std::size_t kMiB = 1 << 20;

// The answer to the warm-up sign-in, which must succeed: RunWebCall gives up when it does not.
constexpr const char* kSmallSignIn =
    R"({"code":"0","result":{"access_token":"t","msgserverhost":"127.0.0.1",)"
    R"("msgserverport":"1883","info":{"cid":"corp-01","cuid":"unit-0001"}}})";

// Peak resident memory of this process, in bytes.
std::size_t PeakResident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The kernel gives the figure in kB: for "VmHWM:    5120 kB", stoul skips the blanks after the
    // label and stops at the unit, giving 5120 * 1024 = 5242880.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    throw std::runtime_error("no VmHWM in /proc/self/status");
}

// --- the texts ------------------------------------------------------------

std::string Repeat(const std::string& piece, std::size_t size) {
    std::string out;
    // Whole pieces only, so the result may pass size by up to one piece less a byte: "7," for size
    // 5 gives 6 bytes. The reserve covers that excess.
    out.reserve(size + piece.size());
    while (out.size() < size) out += piece;
    return out;
}

// open + middle + close, built by appending (which GCC 12 does not misread).
std::string Wrap(const char* open, const std::string& middle, const char* close) {
    std::string out(open);
    out += middle;
    out += close;
    return out;
}

// An odd size loses one byte, which keeps the brackets balanced.
std::string Nested(std::size_t size) {
    return std::string(size / 2, '[') + std::string(size / 2, ']');
}

std::string Chain(std::size_t size) {
    // Each level costs six bytes, five to open and one to close. Size 20 gives n = 3: 15 bytes of
    // openings, the 1 and three closings, 19 in all. n * 5 is a multiple of the piece's length, so
    // Repeat does not overshoot and the braces match.
    const std::size_t n = size / 6;
    return Repeat("{\"a\":", n * 5) + "1" + std::string(n, '}');
}

// Every member written by the loop ends in a comma, so last has to be a complete member without
// one. Names start again at m0 after m999, so a large text holds many duplicates.
std::string Members(std::size_t size, const std::string& last) {
    std::string out = "{";
    for (std::size_t i = 0; out.size() < size; ++i)
        out += "\"m" + std::to_string(i % 1000) + "\":1,";
    return out + last + "}";
}

// make takes the wanted length, but its text may come out a little shorter or longer; the reports
// therefore use the length of the finished text.
struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;
};

// Both arguments are raw JSON, so a string must bring its own quotes. The destination stands last:
// a reader going from front to back meets it only after all of x.
std::string RoadRequest(const std::string& source, const std::string& x) {
    return "{\"sourcetopic\":" + source + ",\"x\":" + x + ",\"destinationtopic\":\"" + kTopic +
           "\"}";
}

// Not every shape is a request the station can answer: the unclosed brackets, the chain and the
// many members name no source topic. The measurement therefore waits for the plain request sent
// afterwards. The lambdas copy source because they outlive this function.
std::vector<Shape> RoadShapes() {
    const std::string source = "\"peer/answers\"";
    return {
        {"'[' repeated, never closed", [](std::size_t n) { return std::string(n, '['); }},
        {"request, x = nested arrays",
         [=](std::size_t n) { return RoadRequest(source, Nested(n)); }},
        {"'{\"a\":' repeated, then 1 and '}'s", [](std::size_t n) { return Chain(n); }},
        {"request, x = flat array of numbers",
         [=](std::size_t n) { return RoadRequest(source, Wrap("[", Repeat("7,", n), "7]")); }},
        {"object of many members", [](std::size_t n) { return Members(n, "\"e\":0"); }},
        {"request, x = one long string",
         [=](std::size_t n) { return RoadRequest(source, Wrap("\"", std::string(n, 'x'), "\"")); }},
        {"request, x = string of 0x80 (euro signs)",
         [=](std::size_t n) {
             // A euro sign is one byte here but three in UTF-8, so a UTF-8 copy of 20,000,000 such
             // bytes takes 60,000,000.
             return RoadRequest(source, Wrap("\"", std::string(n, '\x80'), "\""));
         }},
        {"request, sourcetopic = long string",
         [](std::size_t n) { return RoadRequest(Wrap("\"", std::string(n, 's'), "\""), "0"); }},
        {"request, sourcetopic = string of 0x80",
         [](std::size_t n) { return RoadRequest(Wrap("\"", std::string(n, '\x80'), "\""), "0"); }},
        {"request, destinationtopic = long string",
         [](std::size_t n) {
             // This destination is not the station's own topic, so the long string sits in the
             // very member that is compared.
             return "{\"sourcetopic\":\"peer/answers\",\"destinationtopic\":\"" +
                    std::string(n, 'd') + "\"}";
         }},
    };
}

std::vector<Shape> AnswerShapes() {
    return {
        {"'[' repeated, never closed", [](std::size_t n) { return std::string(n, '['); }},
        {"result = nested arrays",
         [](std::size_t n) { return "{\"code\":\"0\",\"result\":" + Nested(n) + "}"; }},
        {"'{\"a\":' repeated, then 1 and '}'s", [](std::size_t n) { return Chain(n); }},
        {"result = flat array of numbers",
         [](std::size_t n) { return "{\"code\":0,\"result\":[" + Repeat("7,", n) + "7]}"; }},
        {"object of many members", [](std::size_t n) { return Members(n, "\"code\":\"0\""); }},
        {"msg = one long string",
         [](std::size_t n) { return "{\"code\":\"1\",\"msg\":\"" + std::string(n, 'x') + "\"}"; }},
        {"msg = string of 0x80",
         [](std::size_t n) {
             return "{\"code\":\"1\",\"msg\":\"" + std::string(n, '\x80') + "\"}";
         }},
        {"info.cid = string of 0x80",
         [](std::size_t n) {
             return "{\"code\":\"0\",\"result\":{\"info\":{\"cid\":\"" + std::string(n, '\x80') +
                    "\"}}}";
         }},
        {"result = JSON text in a string",
         [](std::size_t n) {
             // Once the outer string is unescaped, its content is a JSON object of its own, with
             // the long cid inside.
             return "{\"code\":\"0\",\"result\":\"{\\\"info\\\":{\\\"cid\\\":\\\"" +
                    std::string(n, 'c') + "\\\"}}\"}";
         }},
        {"msg = \\u escapes",
         [](std::size_t n) { return "{\"code\":\"1\",\"msg\":\"" + Repeat("\\u4e2d", n) + "\"}"; }},
    };
}

// --- the measured side (a child process) ------------------------------------

KvBool Answer(void*, const char*, char* answer) {
    // A tiny answer, so that the peak comes from reading the payload and not from replying to it.
    std::strcpy(answer, "{\"ok\":1}");
    return 1;
}

// Standard output carries only the two numbers the parent reads; failures go to standard error,
// which the parent does not redirect.
int RunStation(std::uint16_t port) {
    TKVMQTT station;
    RMqttClientPara& para = kvtq::client::TKVMQTTTestAccess::ClientPara(station);
    para.Host = MosquittoBroker::kHost;
    para.Port = port;
    para.OwnTopic = kTopic;
    // Set before Init, so that the handler is in place before a first message can arrive.
    station.SetMsgHandler(&Answer, nullptr);
    std::string text;
    if (!station.Init(text)) {
        std::fprintf(stderr, "station did not start: %s\n", text.c_str());
        return 1;
    }
    std::printf("ready %zu\n", PeakResident());
    // Standard output is a pipe here and so fully buffered; without the flush the parent would
    // wait for this line while the station waits for the parent.
    std::fflush(stdout);
    char line[16];
    // Blocks until the parent writes its line. If the parent closes the pipe instead, fgets
    // returns null and the station ends rather than lingering.
    if (!std::fgets(line, sizeof line, stdin)) return 1;  // the parent saw the answer
    // The high-water mark stays up after memory is freed, so reading it this late still shows the
    // peak reached during parsing.
    std::printf("%zu\n", PeakResident());
    std::fflush(stdout);
    return 0;
}

int RunWebCall(const std::string& mode, const std::string& url) {
    TKVMQTT client;
    client.SetBaseUrl(url);
    std::string out;
    // Uses up the first queued answer, so the large text is left for the measured call.
    if (!client.Login("u", "p", out)) {
        std::fprintf(stderr, "warm-up sign-in failed: %s\n", out.c_str());
        return 1;
    }
    const std::size_t before = PeakResident();
    bool ok;
    if (mode == "--signin")
        ok = client.Login("u", "p", out);
    else
        ok = client.GetRegistration("a", "b", "c", out);
    // The call has already returned, so both numbers go out together without a signal from the
    // parent. The normal return through main flushes them.
    std::printf("ready %zu\n%zu\n", before, PeakResident());
    // A refused answer is no failure of the run: some shapes are malformed or carry an error code,
    // and their memory counts all the same.
    std::fprintf(stderr, "result %d, text of %zu bytes\n", ok ? 1 : 0, out.size());
    return 0;
}

// --- the measuring side ---------------------------------------------------

class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions run in the child in this order: its ends become standard input and output,
        // then the parent's ends are closed. If the child kept the write end of its own input, it
        // would never see that input end.
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // /proc/self/exe starts this same program whatever argv[0] says; the arguments select the
        // child's role.
        const int rc = posix_spawn(&Pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
        // The parent next closes its copies of the child's ends. While it held the write end of
        // the output pipe, ReadNumber would block on a dead child instead of seeing the end of the
        // stream.
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        if (rc != 0) throw std::runtime_error("posix_spawn failed");
        In = ::fdopen(to_child[1], "w");
        Out = ::fdopen(from_child[0], "r");
    }
    ~Child() {
        // Closing the input comes before the wait: a station still blocked in fgets then ends,
        // where waiting first would hang. The wait also keeps the processes of successive shapes
        // from overlapping.
        if (In) std::fclose(In);
        if (Out) std::fclose(Out);
        int status = 0;
        ::waitpid(Pid, &status, 0);
    }
    std::size_t ReadNumber(const char* prefix) {
        char line[64];
        if (!std::fgets(line, sizeof line, Out)) throw std::runtime_error("child ended early");
        const std::size_t skip = std::strlen(prefix);
        // With prefix "ready ", the line "ready 5242880" yields 5242880. An empty prefix compares
        // zero characters and so accepts any line.
        if (std::strncmp(line, prefix, skip) != 0)
            throw std::runtime_error("child said " + std::string(line));
        return std::strtoull(line + skip, nullptr, 10);
    }
    void Go() {
        std::fputs("go\n", In);
        std::fflush(In);
    }

private:
    pid_t Pid = -1;
    FILE* In = nullptr;
    FILE* Out = nullptr;
};

void Report(const char* name, std::size_t n, std::size_t before, std::size_t after, double factor) {
    // The sizes are unsigned, so a plain subtraction would wrap if after were the smaller.
    const double growth = after > before ? static_cast<double>(after - before) : 0.0;
    // For N = 20,000,000 and factor 3 the bound is 60,000,000 + 16,777,216 = 76,777,216 bytes; a
    // growth of 38,388,608 prints as growth/N 1.92 and growth/bound 0.50.
    const double bound = factor * static_cast<double>(n) + 16.0 * kMiB;
    std::printf("  %-42s N %6.1f MB  growth %7.1f MB  growth/N %5.2f  growth/bound %.2f %s\n", name,
                static_cast<double>(n) / 1e6, growth / 1e6, growth / static_cast<double>(n),
                growth / bound, growth <= bound ? "" : "OVER");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // The child roles come first: the parent starts this program again with a mode and one
        // argument.
        if (argc == 3 && std::strcmp(argv[1], "--road") == 0)
            return RunStation(static_cast<std::uint16_t>(std::atoi(argv[2])));
        if (argc == 3 &&
            (std::strcmp(argv[1], "--signin") == 0 || std::strcmp(argv[1], "--register") == 0))
            return RunWebCall(argv[1], argv[2]);

        // Megabytes are decimal here. Text that is not a number counts as 0 and is raised to 1.
        // The cast comes before the multiplication, which would overflow an int from 2148 MB on.
        const std::size_t size =
            static_cast<std::size_t>(argc > 1 ? std::max(1, std::atoi(argv[1])) : 20) * 1000000;

        std::printf("request road (bound 3 N + 16 MiB), one station process per shape:\n");
        {
            MosquittoBroker broker;
            MqttProbe peer(broker.port());
            peer.Subscribe("peer/#", 1);
            for (const Shape& shape : RoadShapes()) {
                const std::string payload = shape.make(size);
                Child station({argv[0], "--road", std::to_string(broker.port())});
                // Waits until the station's Init has returned, so the baseline is taken before the
                // payload is sent.
                const std::size_t before = station.ReadNumber("ready ");
                peer.Publish(kTopic, payload, 1);
                // Same sender, topic and QoS, so MQTT delivers this request after the large one;
                // its answer shows that the station has got past the payload.
                peer.Publish(kTopic,
                             "{\"sourcetopic\":\"peer/plain\",\"destinationtopic\":\"" +
                                 std::string(kTopic) + "\"}",
                             1);
                for (;;) {
                    auto m = peer.WaitMessage(std::chrono::seconds(120));
                    if (!m) throw std::runtime_error("the plain request was not answered");
                    // Answers to the large request go to other topics under peer/ and are skipped.
                    // The time limit applies to each wait, not to the whole loop.
                    if (m->topic == "peer/plain") break;
                }
                // The station prints its second number only after this line, so the read below
                // would block without it.
                station.Go();
                Report(shape.name, payload.size(), before, station.ReadNumber(""), 3);
            }
        }

        for (const char* mode : {"--signin", "--register"}) {
            std::printf("%s answer (bound 12 N + 16 MiB), one process per shape:\n",
                        std::strcmp(mode, "--signin") == 0 ? "sign-in" : "registration");
            for (const Shape& shape : AnswerShapes()) {
                // A new server for each shape starts with an empty queue; the small answer must be
                // queued before the large one, as the child makes its calls in that order.
                ScriptedHttpServer server;
                const std::string body = shape.make(size);
                server.Enqueue(HttpAnswer::Ok(kSmallSignIn));
                server.Enqueue(HttpAnswer::Ok(body));
                Child caller({argv[0], mode, server.Url()});
                const std::size_t before = caller.ReadNumber("ready ");
                Report(shape.name, body.size(), before, caller.ReadNumber(""), 12);
            }
        }
    } catch (const std::exception& e) {
        // Also catches what a child role throws: its output then ends without a number, and the
        // parent reports that the child ended early.
        std::fprintf(stderr, "kvtq_bench_parse_memory: %s\n", e.what());
        return 1;
    }
    // A shape over its bound is only marked in the output; the exit status stays 0.
    return 0;
}
