// A scripted HTTP/1.x server on 127.0.0.1 for tests: it records every request
// byte for byte and answers each one as the test has scripted it.
//
//   kvtq::testing::ScriptedHttpServer srv;             // listens at once, port 0 -> real port
//   srv.Answer(200, "OK", R"({"code":"0"})");          // standing answer for every request
//   srv.AnswerPath("/login", HttpAnswer::Ok(login));    // standing answer for one path
//   srv.Enqueue(HttpAnswer::Redirect(302, "/next"));    // one-shot answers, used up in order
//   srv.EnqueueFor("/pc/register", HttpAnswer::Silent());
//   client.URL = srv.Url() + "/login";                  // "http://127.0.0.1:<port>/login"
//   ... run the request ...
//   srv.Requests()[0].raw                               // every byte the client sent
//   srv.Requests()[0].Header("Host")                    // "127.0.0.1:<port>"
//
// Choosing the answer for a request, first match wins:
//   1. the oldest queued one-shot answer for its path (EnqueueFor), else the
//      oldest queued one-shot answer for any path (Enqueue);
//   2. the standing answer for its path (AnswerPath);
//   3. the handler (SetHandler), called on a server thread;
//   4. the standing answer (Answer); at first 200 "OK" with an empty body.
// A path is matched against the request target without its query ("?...").
//
// What an answer can do (HttpAnswer): any status line (code and reason
// phrase exactly as given), extra header lines (Location, ...), a body; wait
// before the first byte (delay); send its bytes one at a time with a pause
// before each (drip); hold the connection and never answer (Silent); close
// the connection without a byte (Close); or send raw bytes as they are.
// Content-Length is added unless the answer has one or says not to (then the
// body ends when the connection closes).
//
// Connections: each runs on a thread of its own. After an answer to an
// HTTP/1.0 request (or one with "Connection: close") the server closes the
// connection; an HTTP/1.1 client may send its next request on it.
//
// Every request is recorded as it completes (its header block and as many body
// bytes as Content-Length says), before its answer is chosen and sent; one
// that the client abandons midway is recorded too, with complete == false.
//
// TLS: pass a TestCertificates' certificate and key and the server speaks
// https (Url() then begins with "https://"). TestCertificates makes a CA and a
// server certificate for the given names at test time, in a temporary folder.
//
// The destructor stops the server: pending delays, drips and silences end at
// once, every connection is closed and every server thread joined. All
// methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/ports.h"

namespace kvtq::testing {

// One request as the server received it.
struct HttpRequest {
    std::string raw;                        // every byte received for it, header block and body
    std::string request_line;               // "POST /login HTTP/1.0"
    std::string method;                     // "POST"
    std::string target;                     // "/login?x=1" (as sent)
    std::string path;                       // "/login" (target without its query)
    std::string version;                    // "HTTP/1.0"
    std::vector<std::string> header_lines;  // each header line without its CR LF, in order
    std::string body;
    bool complete = false;  // false when the connection ended before the request did

    // Value of the first header line with this name (any letter case), with
    // the blanks around it removed; empty when there is none.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

// How the server answers one request.
struct HttpAnswer {
    enum class Kind {
        kAnswer,  // status line, headers, body
        kRaw,     // `raw` as it is, nothing added
        kSilent,  // never answer; hold the connection until the client or the server ends it
        kClose,   // close the connection at once, without a byte
    };
    Kind kind = Kind::kAnswer;
    int status = 200;
    std::string reason = "OK";
    std::string version = "HTTP/1.1";                          // of the status line
    std::vector<std::pair<std::string, std::string>> headers;  // sent as "Name: value"
    std::string body;
    std::string raw;                     // Kind::kRaw only
    bool add_content_length = true;      // unless `headers` already has one
    std::chrono::milliseconds delay{0};  // before the first byte
    // When > 0: the body is sent one byte at a time, each after this pause
    // (with drip_head also the status line and headers; else they go at once;
    // a raw answer drips all of its bytes).
    std::chrono::milliseconds drip{0};
    bool drip_head = false;
    // Close the connection after this answer even for a keep-alive client.
    bool close_after = false;

    static HttpAnswer Ok(std::string body);
    static HttpAnswer Status(int status, std::string reason, std::string body = {});
    static HttpAnswer Redirect(int status, std::string location);
    static HttpAnswer Raw(std::string bytes);
    static HttpAnswer Silent();
    static HttpAnswer Close();

    HttpAnswer& WithHeader(std::string name, std::string value);
    HttpAnswer& WithDelay(std::chrono::milliseconds d);
    HttpAnswer& WithDrip(std::chrono::milliseconds every, bool head_too = false);
};

// A throw-away CA and a server certificate it signed, as PEM files (made with
// libcrypto: EC P-256 keys, valid from a day ago for a year).
class TestCertificates {
public:
    // `alt_names`: the server certificate's subjectAltName entries, e.g.
    // {"IP:127.0.0.1", "DNS:localhost"} (good for Url()) or
    // {"DNS:wrong.example"} (a certificate for another host).
    explicit TestCertificates(std::vector<std::string> alt_names = {"IP:127.0.0.1",
                                                                    "DNS:localhost"});
    const std::string& CaFile() const { return CaPath; }      // trust this to verify
    const std::string& CertFile() const { return CertPath; }  // the server's certificate
    const std::string& KeyFile() const { return KeyPath; }    // its private key

private:
    TempDir Dir;
    std::string CaPath, CertPath, KeyPath;
};

struct HttpServerTls {
    std::string cert_file;
    std::string key_file;
};

class ScriptedHttpServer {
public:
    static constexpr const char* kHost = "127.0.0.1";
    using Handler = std::function<HttpAnswer(const HttpRequest&)>;

    ScriptedHttpServer();                                   // plain http
    explicit ScriptedHttpServer(const HttpServerTls& tls);  // https
    explicit ScriptedHttpServer(const TestCertificates& certs)
        : ScriptedHttpServer(HttpServerTls{certs.CertFile(), certs.KeyFile()}) {}
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t Port() const { return BoundPort; }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", no trailing slash.
    std::string Url() const;

    // Scripting (see the top of this file for the order of choice).
    void Answer(HttpAnswer answer);
    void Answer(int status, std::string reason, std::string body);
    void AnswerPath(const std::string& path, HttpAnswer answer);
    void Enqueue(HttpAnswer answer);
    void EnqueueFor(const std::string& path, HttpAnswer answer);
    void SetHandler(Handler handler);

    // What was received, oldest first.
    std::vector<HttpRequest> Requests() const;
    std::size_t RequestCount() const;
    // Waits until at least `n` requests are recorded; false on time-out.
    bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
    void ClearRequests();
    // Connections accepted so far (also ones that never sent a byte).
    std::size_t ConnectionCount() const;

    // Stops at once, as the destructor does (idempotent).
    void Stop();

private:
    struct Connection;
    struct TlsContext;

    void Start();
    void AcceptLoop();
    void Serve(Connection& conn);
    HttpAnswer Choose(const HttpRequest& request);
    void Record(HttpRequest request);
    // Sleeps up to `d`; false when the server is stopping.
    bool Pause(std::chrono::milliseconds d);
    bool SendAnswer(Connection& conn, const HttpAnswer& answer, bool keep_alive);

    std::unique_ptr<TlsContext> Tls;
    int ListenFd = -1;
    int WakeFd = -1;  // eventfd that tells the accept thread to stop
    std::uint16_t BoundPort = 0;
    std::thread Acceptor;

    mutable std::mutex Lock;
    mutable std::condition_variable Changed;  // new request recorded, or stopping
    bool Stopping = false;
    std::size_t ConnectionsSeen = 0;
    std::vector<std::unique_ptr<Connection>> Connections;
    std::vector<HttpRequest> Recorded;
    HttpAnswer DefaultAnswer;
    std::map<std::string, HttpAnswer> PathAnswers;
    std::deque<std::pair<std::string, HttpAnswer>> Queued;  // path empty = any path
    Handler AnswerHandler;
};

}  // namespace kvtq::testing
