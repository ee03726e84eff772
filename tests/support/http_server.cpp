/*
 * Serves scripted HTTP or HTTPS answers on the loopback address with blocking sockets and one
 * thread per connection. An accept thread polls the listening socket and a wake eventfd and starts
 * the connection threads; each of these cuts requests out of its byte buffer, records them, picks
 * an answer and sends it. Lock guards the scripts, the records, the connection list and the stop
 * flag, and Changed wakes both tests waiting for requests and answers that are pausing. Stopping
 * has a fixed order: raise the flag, shut the sockets down, join the threads, then close the
 * listening descriptors. The certificates are built in memory with libcrypto and written as PEM
 * files, which the TLS constructor loads by path.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/ascii.h"

namespace kvtq::testing {

namespace {

using platform::EqualNoCase;

// Blanks are spaces and tabs at the two ends: " \t close " becomes "close", while blanks inside
// the text stay. A string of nothing but blanks gives an empty one.
std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// Writes to a peer that has gone must fail with EPIPE, not kill the test
// program: SIGPIPE is blocked on every server thread (it is thread-directed).
void BlockSigpipe() {
    // Plain sends also pass MSG_NOSIGNAL, but OpenSSL writes to the socket by itself, so for TLS
    // connections this mask is what holds the signal back.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Takes the oldest entry of the calling thread's OpenSSL error queue and drops the rest, so that a
// later failure does not report a stale cause. With an empty queue the message is just `what`.
std::string OpenSslError(const char* what) {
    std::string msg = what;
    if (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        msg += ": ";
        msg += buf;
    }
    ERR_clear_error();
    return msg;
}

// --- certificates ---------------------------------------------------------

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

PkeyPtr NewKey() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error(OpenSslError("EC key generation failed"));
    return key;
}

// `value` uses the syntax of OpenSSL's configuration files, where a "critical," prefix sets the
// critical flag. Some values are worked out from the certificates in the context: "hash" needs the
// subject's public key, "keyid:always" the issuer's subject key identifier, so both must be in
// place before the call. The signature covers extensions, so add them before Sign().
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error(OpenSslError("bad certificate extension"));
    // X509_add_ext stores a copy, so the extension is freed here whether or not the call
    // succeeded.
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (!ok) throw std::runtime_error(OpenSslError("X509_add_ext failed"));
}

// `issuer` null: self-signed.
X509Ptr NewCertificate(EVP_PKEY* key, const std::string& common_name, long serial, X509* issuer) {
    X509Ptr cert(X509_new());
    if (!cert) throw std::runtime_error("X509_new failed");
    // The version field counts from zero: 2 stands for X.509 v3, the version that allows
    // extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // The start lies one day (86400 s) back, so a clock that is somewhat behind still finds the
    // certificate valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 86400L);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    // Verifiers find the signer by comparing this name with the CA's subject, so it is copied from
    // the issuer. A self-signed certificate carries its own name in both places.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    // Set on the CA as well as on the server certificate; the CA's identifier is the one that the
    // server's authority key identifier later refers to.
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    return cert;
}

// Has to come after the last change to the certificate, since the signature is computed over its
// contents as they are now.
void Sign(X509* cert, EVP_PKEY* key) {
    if (!X509_sign(cert, key, EVP_sha256()))
        throw std::runtime_error(OpenSslError("X509_sign failed"));
}

// Writes one object per file: the certificate when `cert` is set, otherwise the key. The key is
// written without a cipher, so loading it needs no passphrase.
void WritePem(const std::string& file, X509* cert, EVP_PKEY* key) {
    FILE* f = ::fopen(file.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + file);
    const bool ok = cert ? PEM_write_X509(f, cert) == 1
                         : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    ::fclose(f);
    if (!ok) throw std::runtime_error(OpenSslError("PEM write failed"));
}

}  // namespace

// --- HttpRequest / HttpAnswer --------------------------------------------

std::string HttpRequest::Header(const std::string& name) const {
    for (const auto& line : header_lines) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && EqualNoCase(line.substr(0, colon), name))
            return Trim(line.substr(colon + 1));
    }
    return {};
}

// Tells a header that is present with an empty value from one that is absent; Header() returns an
// empty string for both.
bool HttpRequest::HasHeader(const std::string& name) const {
    for (const auto& line : header_lines) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && EqualNoCase(line.substr(0, colon), name)) return true;
    }
    return false;
}

HttpAnswer HttpAnswer::Ok(std::string body) { return Status(200, "OK", std::move(body)); }

HttpAnswer HttpAnswer::Status(int status, std::string reason, std::string body) {
    HttpAnswer a;
    a.status = status;
    a.reason = std::move(reason);
    a.body = std::move(body);
    return a;
}

HttpAnswer HttpAnswer::Redirect(int status, std::string location) {
    // The body stays empty, so the answer goes out with "Content-Length: 0" and the client need
    // not wait for the connection to close. Codes other than 301 get the phrase "Found".
    HttpAnswer a = Status(status, status == 301 ? "Moved Permanently" : "Found");
    a.headers.emplace_back("Location", std::move(location));
    return a;
}

HttpAnswer HttpAnswer::Raw(std::string bytes) {
    HttpAnswer a;
    a.kind = Kind::kRaw;
    a.raw = std::move(bytes);
    return a;
}

HttpAnswer HttpAnswer::Silent() {
    HttpAnswer a;
    a.kind = Kind::kSilent;
    return a;
}

HttpAnswer HttpAnswer::Close() {
    HttpAnswer a;
    a.kind = Kind::kClose;
    return a;
}

// Appends and never replaces: the same name given twice is sent as two lines, in the order of the
// calls. Returning the object itself allows calls to be chained.
HttpAnswer& HttpAnswer::WithHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

HttpAnswer& HttpAnswer::WithDelay(std::chrono::milliseconds d) {
    delay = d;
    return *this;
}

HttpAnswer& HttpAnswer::WithDrip(std::chrono::milliseconds every, bool head_too) {
    drip = every;
    drip_head = head_too;
    return *this;
}

// --- TestCertificates -----------------------------------------------------

TestCertificates::TestCertificates(std::vector<std::string> alt_names) {
    CaPath = Dir.file("ca.pem");
    CertPath = Dir.file("server.pem");
    KeyPath = Dir.file("server.key");

    // The CA's private key stays in memory and is gone when the constructor returns; just the CA
    // certificate and the server's pair are written out.
    PkeyPtr ca_key = NewKey();
    X509Ptr ca = NewCertificate(ca_key.get(), "kvtq test CA", 1, nullptr);
    // CA:TRUE together with keyCertSign is what lets a verifier accept this certificate as the
    // issuer of another.
    AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    Sign(ca.get(), ca_key.get());

    PkeyPtr key = NewKey();
    // The serial differs from the CA's own 1 because an issuer name and serial number together
    // must identify one certificate.
    X509Ptr cert = NewCertificate(key.get(), "kvtq test server", 2, ca.get());
    AddExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // Read from the CA's subject key identifier, which NewCertificate() has already added to it.
    AddExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    std::string san;
    for (const auto& n : alt_names) san += (san.empty() ? "" : ",") + n;
    if (!san.empty()) AddExtension(cert.get(), ca.get(), NID_subject_alt_name, san);
    Sign(cert.get(), ca_key.get());

    WritePem(CaPath, ca.get(), nullptr);
    WritePem(CertPath, cert.get(), nullptr);
    WritePem(KeyPath, nullptr, key.get());
}

// --- server ---------------------------------------------------------------

struct ScriptedHttpServer::TlsContext {
    SSL_CTX* ctx = nullptr;
    // SSL_CTX_free accepts null. As Tls is already a complete member while the constructor body
    // runs, an exception thrown there still frees the context.
    ~TlsContext() { SSL_CTX_free(ctx); }
};

// One accepted socket and its thread. The object lives on the heap because the thread keeps a
// pointer to it while the list of connections grows. `ssl` is null for plain http and is touched
// by the connection's own thread alone. The thread must be joined before the object is destroyed,
// or std::thread ends the program.
struct ScriptedHttpServer::Connection {
    int fd = -1;  // guarded by the server's Lock; closed by the connection's thread
    SSL* ssl = nullptr;
    bool done = false;  // guarded by Lock
    std::thread thread;

    // Blocking reads and writes; Stop() unblocks them with shutdown(2).
    long Read(char* buf, std::size_t n) {
        // End of stream and errors both come back as -1, so callers have a single "no more bytes"
        // case and a positive result is always a byte count.
        if (ssl) {
            const int r = SSL_read(ssl, buf, static_cast<int>(n));
            return r > 0 ? r : -1;
        }
        for (;;) {
            const ssize_t r = ::recv(fd, buf, n, 0);
            if (r < 0 && errno == EINTR) continue;
            return r > 0 ? static_cast<long>(r) : -1;
        }
    }
    // Loops because send() may take just part of the data. An empty buffer succeeds without a call
    // to SSL_write or send. After false, an unknown part of the bytes may already have gone out.
    bool Write(const char* p, std::size_t n) {
        while (n > 0) {
            long w;
            if (ssl) {
                const int r = SSL_write(ssl, p, static_cast<int>(n));
                w = r > 0 ? r : -1;
            } else {
                const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
                if (r < 0 && errno == EINTR) continue;
                w = static_cast<long>(r);
            }
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
};

ScriptedHttpServer::ScriptedHttpServer() { Start(); }

ScriptedHttpServer::ScriptedHttpServer(const HttpServerTls& tls)
    : Tls(std::make_unique<TlsContext>()) {
    Tls->ctx = SSL_CTX_new(TLS_server_method());
    if (!Tls->ctx) throw std::runtime_error(OpenSslError("SSL_CTX_new failed"));
    // Checking here that the key belongs to the certificate makes a mismatch fail in the
    // constructor rather than in a later handshake.
    if (SSL_CTX_use_certificate_chain_file(Tls->ctx, tls.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(Tls->ctx, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(Tls->ctx) != 1)
        throw std::runtime_error(OpenSslError("cannot load the server certificate"));
    // Tls must be ready before this call: the server threads read it without taking Lock.
    Start();
}

ScriptedHttpServer::~ScriptedHttpServer() { Stop(); }

void ScriptedHttpServer::Start() {
    ListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ListenFd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    // sin_port stays 0, so the kernel picks a free port at bind; getsockname then overwrites
    // `addr` with the port really chosen.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(ListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(ListenFd, 64) != 0 ||
        ::getsockname(ListenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(ListenFd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    BoundPort = ntohs(addr.sin_port);
    WakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (WakeFd < 0) {
        ::close(ListenFd);
        throw std::runtime_error("eventfd failed");
    }
    // Started last, because the loop reads both descriptors without Lock. A client may connect
    // even before this thread runs: the socket already listens and the connection waits in its
    // backlog.
    Acceptor = std::thread([this] { AcceptLoop(); });
}

void ScriptedHttpServer::Stop() {
    std::vector<std::unique_ptr<Connection>> conns;
    {
        // The flag and the shutdowns share one hold of Lock, and AcceptLoop() tests the flag under
        // the same Lock before it adds a connection. So a connection is either in the list here or
        // turned away there. shutdown() wakes threads blocked on a socket but leaves closing it to
        // them.
        std::lock_guard<std::mutex> g(Lock);
        if (Stopping) return;
        Stopping = true;
        for (auto& c : Connections)
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    // Ends the waits in Pause(), so that delayed and dripping answers give up at once.
    Changed.notify_all();
    // An eventfd takes writes of exactly eight bytes. Nothing reads the value back, so the
    // descriptor stays readable and the wake-up cannot be missed.
    const std::uint64_t one = 1;
    if (::write(WakeFd, &one, sizeof one) < 0) {
        // The accept thread also ends on the listening socket's shutdown.
    }
    ::shutdown(ListenFd, SHUT_RDWR);
    if (Acceptor.joinable()) Acceptor.join();
    {
        // The acceptor has ended: nothing adds to the list any more.
        std::lock_guard<std::mutex> g(Lock);
        conns.swap(Connections);
    }
    // Joined without holding Lock, since a connection thread needs Lock for its last steps and
    // would otherwise wait forever. The descriptors are closed after the joins, when no thread can
    // still be polling them.
    for (auto& c : conns)
        if (c->thread.joinable()) c->thread.join();
    ::close(ListenFd);
    ::close(WakeFd);
}

std::string ScriptedHttpServer::Url() const {
    return std::string(Tls ? "https://" : "http://") + kHost + ":" + std::to_string(BoundPort);
}

void ScriptedHttpServer::AcceptLoop() {
    BlockSigpipe();
    for (;;) {
        pollfd fds[2] = {{ListenFd, POLLIN, 0}, {WakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the listening socket, so a stop wins over connections that are still
        // waiting to be accepted.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) {
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            continue;
        }
        const int fd = ::accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors concern one attempt, for example a client that gave up before it was
            // accepted, so the loop goes on. Others end it.
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            return;
        }
        // Held until the new thread is started and stored, so that Stop() finds a connection with
        // its thread already set.
        std::lock_guard<std::mutex> g(Lock);
        if (Stopping) {
            ::close(fd);
            return;
        }
        ++ConnectionsSeen;
        // Reap the connections that have ended (their threads are past the
        // last use of the lock).
        for (auto it = Connections.begin(); it != Connections.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = Connections.erase(it);
            } else {
                ++it;
            }
        }
        auto conn = std::make_unique<Connection>();
        conn->fd = fd;
        Connection* c = conn.get();
        Connections.push_back(std::move(conn));
        // The thread may run before this assignment is done, but it needs Lock to set `done`, so
        // the reaping loop never sees a finished connection without its thread.
        c->thread = std::thread([this, c] {
            BlockSigpipe();
            Serve(*c);
            // Freed before the descriptor is closed, because the SSL object refers to it. SSL_free
            // leaves the descriptor open, as SSL_set_fd does not hand over its ownership.
            if (c->ssl) {
                SSL_free(c->ssl);
                c->ssl = nullptr;
            }
            // Closing and setting -1 under Lock keeps Stop() from shutting down a descriptor
            // number that the kernel has since given to something else.
            std::lock_guard<std::mutex> lock(Lock);
            ::close(c->fd);
            c->fd = -1;
            c->done = true;
        });
    }
}

namespace {

// Request line and header lines of a header block (without its empty line).
void ParseHead(const std::string& head, HttpRequest& req) {
    std::size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
        std::size_t eol = head.find("\r\n", pos);
        // The last line has no CR LF, because the caller cuts the block just before the empty
        // line. `pos` then passes the end and the loop stops.
        if (eol == std::string::npos) eol = head.size();
        std::string line = head.substr(pos, eol - pos);
        pos = eol + 2;
        if (first) {
            req.request_line = line;
            const auto a = line.find(' ');
            // For "GET /a?x=1 HTTP/1.1" a is 3 and b is 10: the target is the 6 characters from 4,
            // "/a?x=1", the version starts at 11, and the path is "/a". Without a second space the
            // target runs to the end and the version stays empty; without any space the whole line
            // becomes the method.
            const auto b = a == std::string::npos ? a : line.find(' ', a + 1);
            req.method = line.substr(0, a);
            if (a != std::string::npos) {
                req.target = line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
                if (b != std::string::npos) req.version = line.substr(b + 1);
            }
            req.path = req.target.substr(0, req.target.find('?'));
            first = false;
        } else {
            req.header_lines.push_back(std::move(line));
        }
    }
}

}  // namespace

void ScriptedHttpServer::Serve(Connection& conn) {
    if (Tls) {
        conn.ssl = SSL_new(Tls->ctx);
        if (!conn.ssl) return;
        SSL_set_fd(conn.ssl, conn.fd);
        // The handshake runs on the connection's thread, so a slow client does not hold up others.
        // A client that rejects the certificate ends here: its connection is counted, but no
        // request is recorded.
        if (SSL_accept(conn.ssl) != 1) {
            ERR_clear_error();
            return;
        }
    }
    // Lives across requests: bytes read beyond the end of one request are the start of the next.
    std::string buf;
    char chunk[16384];
    for (;;) {
        // Header block.
        std::size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            const long n = conn.Read(chunk, sizeof chunk);
            if (n <= 0) {
                // Bytes without a full header block are recorded unparsed, with `raw` alone filled
                // in. An empty buffer means that the client closed between requests, which leaves
                // no record.
                if (!buf.empty()) {
                    HttpRequest partial;
                    partial.raw = buf;
                    Record(std::move(partial));
                }
                return;
            }
            buf.append(chunk, static_cast<std::size_t>(n));
        }
        HttpRequest req;
        ParseHead(buf.substr(0, head_end), req);
        std::size_t length = 0;
        const std::string cl = req.Header("Content-Length");
        // At most nine digits are taken, so the value stays below 1000000000 and stoul cannot
        // throw. Anything else counts as no body.
        if (!cl.empty() && std::all_of(cl.begin(), cl.end(), platform::IsDecimalDigit) &&
            cl.size() < 10)
            length = std::stoul(cl);
        // The 4 is the CR LF CR LF that ends the header block: with head_end 40 and a length of
        // 12, the request takes 56 bytes.
        const std::size_t total = head_end + 4 + length;
        while (buf.size() < total) {
            const long n = conn.Read(chunk, sizeof chunk);
            if (n <= 0) {
                req.raw = buf;
                req.body = buf.substr(head_end + 4);
                Record(std::move(req));
                return;
            }
            buf.append(chunk, static_cast<std::size_t>(n));
        }
        req.raw = buf.substr(0, total);
        req.body = buf.substr(head_end + 4, length);
        req.complete = true;
        buf.erase(0, total);

        // HTTP/1.1 keeps the connection unless told to close it; other versions close it unless
        // the client asks for keep-alive.
        const bool client_keeps = req.version == "HTTP/1.1"
                                      ? !EqualNoCase(req.Header("Connection"), "close")
                                      : EqualNoCase(req.Header("Connection"), "keep-alive");
        Record(req);  // first, so that a handler finds it among Requests()
        HttpAnswer answer = Choose(req);

        switch (answer.kind) {
            case HttpAnswer::Kind::kClose:
                return;
            case HttpAnswer::Kind::kSilent:
                // Hold the connection until the client goes or the server stops.
                while (conn.Read(chunk, sizeof chunk) > 0) {
                }
                return;
            default:
                break;
        }
        // A raw answer always ends the connection, as the server does not know whether its bytes
        // tell the client where the answer stops.
        const bool keep =
            client_keeps && !answer.close_after && answer.kind != HttpAnswer::Kind::kRaw;
        if (!SendAnswer(conn, answer, keep) || !keep) {
            // Sends the TLS close_notify alert, by which a client can tell a finished stream from
            // one cut off.
            if (conn.ssl) SSL_shutdown(conn.ssl);
            return;
        }
    }
}

bool ScriptedHttpServer::SendAnswer(Connection& conn, const HttpAnswer& a, bool keep_alive) {
    std::string head, body;
    if (a.kind == HttpAnswer::Kind::kRaw) {
        head = a.raw;
    } else {
        head = a.version + " " + std::to_string(a.status) + " " + a.reason + "\r\n";
        bool has_length = false;
        for (const auto& [name, value] : a.headers) {
            head += name + ": " + value + "\r\n";
            // A length scripted by the test is sent as it is, even a wrong one, and suppresses the
            // computed one.
            if (EqualNoCase(name, "Content-Length")) has_length = true;
        }
        if (!has_length && a.add_content_length)
            head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
        if (!keep_alive && a.version == "HTTP/1.1") head += "Connection: close\r\n";
        head += "\r\n";
        body = a.body;
    }
    if (a.delay.count() > 0 && !Pause(a.delay)) return false;
    // Pauses before each byte, the first included: 5 bytes at 20 ms take at least 100 ms. A stop
    // or a failed write ends it early.
    auto drip_out = [&](const std::string& bytes) {
        for (char c : bytes) {
            if (!Pause(a.drip) || !conn.Write(&c, 1)) return false;
        }
        return true;
    };
    if (a.drip.count() > 0) {
        if (a.drip_head || a.kind == HttpAnswer::Kind::kRaw) {
            if (!drip_out(head)) return false;
        } else if (!conn.Write(head.data(), head.size())) {
            return false;
        }
        // For a raw answer `body` is empty here, since all of its bytes went out as `head`.
        return drip_out(body);
    }
    head += body;
    return conn.Write(head.data(), head.size());
}

// wait_for returns the predicate's value, so the result is true when the full time has passed
// without a stop. Lock is released while waiting, and notifications from Record() do not cut the
// pause short.
bool ScriptedHttpServer::Pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> g(Lock);
    return !Changed.wait_for(g, d, [this] { return Stopping; });
}

HttpAnswer ScriptedHttpServer::Choose(const HttpRequest& request) {
    // Copied so that it runs without Lock: a handler may then call Enqueue(), Requests() and the
    // like without deadlock, and SetHandler() may replace it meanwhile.
    Handler handler;
    {
        std::lock_guard<std::mutex> g(Lock);
        // Queued answers: first for this path, then for any path.
        for (int pass = 0; pass < 2; ++pass) {
            for (auto it = Queued.begin(); it != Queued.end(); ++it) {
                // An entry for the path goes first even when an any-path entry is older: with A
                // queued for any path and then B for "/x", a request for "/x" gets B and the next
                // one gets A.
                if (pass == 0 ? it->first == request.path : it->first.empty()) {
                    HttpAnswer a = std::move(it->second);
                    Queued.erase(it);
                    return a;
                }
            }
        }
        if (auto it = PathAnswers.find(request.path); it != PathAnswers.end()) return it->second;
        if (!AnswerHandler) return DefaultAnswer;
        handler = AnswerHandler;
    }
    try {
        return handler(request);
    } catch (const std::exception& e) {
        // An exception that left the thread's function would end the whole test program, so the
        // client gets its text in the reason phrase instead.
        return HttpAnswer::Status(500, std::string("Handler failed: ") + e.what());
    }
}

void ScriptedHttpServer::Record(HttpRequest request) {
    {
        std::lock_guard<std::mutex> g(Lock);
        Recorded.push_back(std::move(request));
    }
    // Notified after Lock is released, so that a woken thread can take it straight away.
    Changed.notify_all();
}

void ScriptedHttpServer::Answer(HttpAnswer answer) {
    std::lock_guard<std::mutex> g(Lock);
    DefaultAnswer = std::move(answer);
}

void ScriptedHttpServer::Answer(int status, std::string reason, std::string body) {
    Answer(HttpAnswer::Status(status, std::move(reason), std::move(body)));
}

void ScriptedHttpServer::AnswerPath(const std::string& path, HttpAnswer answer) {
    std::lock_guard<std::mutex> g(Lock);
    PathAnswers[path] = std::move(answer);
}

// The empty path is the mark for "any path" that Choose() looks for in its second pass.
void ScriptedHttpServer::Enqueue(HttpAnswer answer) { EnqueueFor({}, std::move(answer)); }

void ScriptedHttpServer::EnqueueFor(const std::string& path, HttpAnswer answer) {
    std::lock_guard<std::mutex> g(Lock);
    Queued.emplace_back(path, std::move(answer));
}

void ScriptedHttpServer::SetHandler(Handler handler) {
    std::lock_guard<std::mutex> g(Lock);
    // An empty handler switches this step off, and Choose() falls through to the standing answer.
    AnswerHandler = std::move(handler);
}

std::vector<HttpRequest> ScriptedHttpServer::Requests() const {
    std::lock_guard<std::mutex> g(Lock);
    return Recorded;
}

std::size_t ScriptedHttpServer::RequestCount() const {
    std::lock_guard<std::mutex> g(Lock);
    return Recorded.size();
}

bool ScriptedHttpServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(Lock);
    // The condition is tested before waiting, so requests that are already recorded count and none
    // is missed. `n` is the total since the last ClearRequests(), not the number of new ones.
    return Changed.wait_for(g, timeout, [&] { return Recorded.size() >= n; });
}

void ScriptedHttpServer::ClearRequests() {
    std::lock_guard<std::mutex> g(Lock);
    Recorded.clear();
}

std::size_t ScriptedHttpServer::ConnectionCount() const {
    std::lock_guard<std::mutex> g(Lock);
    return ConnectionsSeen;
}

}  // namespace kvtq::testing
