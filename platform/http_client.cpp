#include "platform/http_client.h"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/ascii.h"
#include "platform/message_pump.h"

namespace kvtq::platform {

namespace {

constexpr const char* kAccept = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
constexpr const char* kUserAgent = "Mozilla/4.0 (compatible; ICS)";
constexpr const char* kTimeoutMessage = "Request aborted on timeout";
constexpr int kMaxRedirections = 5;
// The wait wakes at least this often, also with nothing to do.
constexpr long kMaxPollMs = 1000;

bool g_curl_initialised = false;

struct CurlUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlEasyFree {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct CurlListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlStringFree {
    void operator()(char* s) const { curl_free(s); }
};
using UrlPtr = std::unique_ptr<CURLU, CurlUrlFree>;
using EasyPtr = std::unique_ptr<CURL, CurlEasyFree>;
using ListPtr = std::unique_ptr<curl_slist, CurlListFree>;
using CurlString = std::unique_ptr<char, CurlStringFree>;

std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || !raw) return {};
    CurlString s(raw);
    return s.get();
}

// A request address, parsed and checked: only http: and https: are fetched.
// User name and password in the address are dropped, since they would make
// libcurl add an Authorization line of its own.
struct Target {
    UrlPtr url;
    std::string host_line;  // "Host: <host>[:<port>]"
    bool https = false;
};

Target ParseTarget(const std::string& address, CURLU* base) {
    Target t;
    t.url.reset(base ? curl_url_dup(base) : curl_url());
    if (!t.url) throw HttpError("Out of memory");
    const CURLUcode rc = curl_url_set(t.url.get(), CURLUPART_URL, address.c_str(),
                                      CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK) throw HttpError(std::string("Invalid URL: ") + curl_url_strerror(rc));
    const std::string scheme = UrlPart(t.url.get(), CURLUPART_SCHEME);
    t.https = EqualNoCase(scheme, "https");
    if (!t.https && !EqualNoCase(scheme, "http"))
        throw HttpError("Unsupported URL scheme: " + scheme);
    curl_url_set(t.url.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(t.url.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(t.url.get(), CURLUPART_OPTIONS, nullptr, 0);
    curl_url_set(t.url.get(), CURLUPART_FRAGMENT, nullptr, 0);
    const std::string host = UrlPart(t.url.get(), CURLUPART_HOST);
    if (host.empty()) throw HttpError("Invalid URL: no host name");
    const std::string port = UrlPart(t.url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    t.host_line = "Host: " + host;
    if (port != (t.https ? "443" : "80")) t.host_line += ":" + port;
    return t;
}

// The header lines as libcurl takes them, each line going out exactly as
// given. libcurl sends an entry as it is, but drops one whose value is blank
// (its "Name;" form sends "Name:" without the blanks). So a line with a blank
// value rides in the entry before it, joined by CR LF: libcurl sees that
// entry's value as non-blank and sends both lines as they are. Only a blank
// line before any other (never one of ours) falls back to "Name;". A line
// without a colon is no header line and cannot be sent.
ListPtr HeaderList(const std::vector<std::string>& lines) {
    // Leading empty entries: libcurl's own Host and Expect lines go; its
    // Accept, Content-Type, User-Agent and Content-Length lines give way to
    // ours since we give each of them.
    std::vector<std::string> entries = {"Host:", "Expect:"};
    bool can_carry = false;  // the last entry begins with a line of a non-blank value
    for (const auto& line : lines) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        // What libcurl counts as blank.
        const bool blank = line.find_first_not_of(" \t\n\v\f\r", colon + 1) == std::string::npos;
        if (!blank) {
            entries.push_back(line);
            can_carry = true;
        } else if (can_carry) {
            entries.back().append("\r\n").append(line);
        } else {
            entries.push_back(line.substr(0, colon) + ";");
        }
    }
    ListPtr list;
    for (const auto& entry : entries) {
        curl_slist* next = curl_slist_append(list.get(), entry.c_str());
        if (!next) throw HttpError("Out of memory");
        list.release();
        list.reset(next);
    }
    return list;
}

// Bytes that crossed the socket either way, as the kernel counts them (also
// TLS records and a header block that arrives a byte at a time).
std::uint64_t SocketBytes(curl_socket_t fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    auto has = [len](std::size_t end) { return static_cast<std::size_t>(len) >= end; };
    std::uint64_t n = 0;
    if (has(offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received))
        n += info.tcpi_bytes_received;
    if (has(offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent))
        n += info.tcpi_bytes_sent;
    else if (has(offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked))
        n += info.tcpi_bytes_acked;
    return n;
}

// State of one exchange, shared with libcurl's callbacks. Every callback is
// noexcept and reports trouble through its return value.
struct Exchange {
    std::string body;
    std::string reason;
    std::string location;
    bool out_of_memory = false;
    std::uint64_t header_bytes = 0;
    curl_off_t transferred = 0;
    char error[CURL_ERROR_SIZE] = {};
};

// The sockets libcurl has open. Kept with the multi handle, not with one
// exchange, since libcurl may close a socket after the exchange is over.
struct Sockets {
    std::vector<curl_socket_t> open;
    std::uint64_t Bytes() const {
        std::uint64_t n = 0;
        for (curl_socket_t fd : open) n += SocketBytes(fd);
        return n;
    }
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* ex = static_cast<Exchange*>(user);
    try {
        ex->body.append(data, size * count);
        return size * count;
    } catch (...) {
        ex->out_of_memory = true;
        return 0;
    }
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    try {
        ex->header_bytes += n;
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
            // A new status line (also after an interim 1xx answer).
            ex->reason.clear();
            ex->location.clear();
            const auto code_start = line.find(' ');
            if (code_start != std::string_view::npos) {
                const auto code_end = line.find(' ', code_start + 1);
                if (code_end != std::string_view::npos) ex->reason = line.substr(code_end + 1);
            }
        } else if (const auto colon = line.find(':');
                   colon != std::string_view::npos &&
                   EqualNoCase(line.substr(0, colon), "Location")) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            ex->location = value;
        }
        return n;
    } catch (...) {
        ex->out_of_memory = true;
        return 0;
    }
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) noexcept {
    static_cast<Exchange*>(user)->transferred = dlnow + ulnow;
    return 0;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) noexcept {
    auto* sockets = static_cast<Sockets*>(user);
    const curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    try {
        sockets->open.push_back(fd);
    } catch (...) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    return fd;
}

int OnCloseSocket(void* user, curl_socket_t fd) noexcept {
    auto& sockets = static_cast<Sockets*>(user)->open;
    sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
    return ::close(fd);
}

bool IsRedirection(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct THttpCli::Impl {
    Sockets sockets;  // outlives the multi handle's connections
    CURLM* multi = nullptr;
    // Kept from request to request (reset before each): making a new one
    // costs more than the rest of a loopback exchange's set-up.
    EasyPtr easy;
    ~Impl() {
        easy.reset();
        if (multi) curl_multi_cleanup(multi);
    }
};

THttpCli::THttpCli() = default;
THttpCli::~THttpCli() = default;

void THttpCli::GlobalInit() {
    g_curl_initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

void THttpCli::GlobalCleanup() {
    if (g_curl_initialised) curl_global_cleanup();
    g_curl_initialised = false;
}

namespace {

// Everything one request needs alive until libcurl lets go of it; the
// destructor takes the handle out of the multi handle first.
struct Transfer {
    CURLM* multi;
    Exchange ex;
    ListPtr headers;
    ListPtr connect_to;
    CURL* easy = nullptr;  // the client's, not the transfer's
    bool added = false;
    WakeHook previous_hook;
    bool hooked = false;

    explicit Transfer(CURLM* m) : multi(m) {}
    ~Transfer() {
        if (hooked) ExchangeWakeHook(std::move(previous_hook));
        if (added) curl_multi_remove_handle(multi, easy);
    }
};

template <typename T>
void Set(CURL* easy, CURLoption option, T value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK)
        throw HttpError("Cannot set up the request");
}

// One request and its answer, with the calling thread's messages dispatched
// while it runs. Returns the status; fills body, reason and location.
long RunExchange(CURLM* multi, CURL* easy, Sockets& sockets, const Target& target,
                 const std::vector<std::string>& lines, const std::string& body,
                 const THttpCli& client, std::string& answer, std::string& reason,
                 std::string& location) {
    Transfer t(multi);
    t.headers = HeaderList(lines);
    curl_easy_reset(easy);
    t.easy = easy;
    CURL* e = easy;
    Set(e, CURLOPT_ERRORBUFFER, t.ex.error);
    Set(e, CURLOPT_CURLU, target.url.get());
    Set(e, CURLOPT_PROTOCOLS_STR, "http,https");
    Set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    Set(e, CURLOPT_FOLLOWLOCATION, 0L);
    Set(e, CURLOPT_PATH_AS_IS, 1L);
    Set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    Set(e, CURLOPT_POST, 1L);
    Set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    Set(e, CURLOPT_POSTFIELDS, body.data());
    Set(e, CURLOPT_HTTPHEADER, t.headers.get());
    Set(e, CURLOPT_PROXY, "");  // no proxy from the environment
    Set(e, CURLOPT_NOSIGNAL, 1L);
    Set(e, CURLOPT_FORBID_REUSE, 1L);
    Set(e, CURLOPT_SSL_VERIFYPEER, 1L);
    Set(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!client.CAInfoForTesting.empty()) {
        Set(e, CURLOPT_CAINFO, client.CAInfoForTesting.c_str());
        Set(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (!client.ConnectToForTesting.empty()) {
        t.connect_to.reset(curl_slist_append(nullptr, client.ConnectToForTesting.c_str()));
        Set(e, CURLOPT_CONNECT_TO, t.connect_to.get());
    }
    Set(e, CURLOPT_WRITEFUNCTION, &OnBody);
    Set(e, CURLOPT_WRITEDATA, &t.ex);
    Set(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    Set(e, CURLOPT_HEADERDATA, &t.ex);
    Set(e, CURLOPT_NOPROGRESS, 0L);
    Set(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    Set(e, CURLOPT_XFERINFODATA, &t.ex);
    Set(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    Set(e, CURLOPT_OPENSOCKETDATA, &sockets);
    Set(e, CURLOPT_CLOSESOCKETFUNCTION, &OnCloseSocket);
    Set(e, CURLOPT_CLOSESOCKETDATA, &sockets);

    // A task posted to this thread wakes the poll at once.
    t.previous_hook = ExchangeWakeHook([multi] { curl_multi_wakeup(multi); });
    t.hooked = true;
    if (curl_multi_add_handle(multi, e) != CURLM_OK) throw HttpError("Cannot start the request");
    t.added = true;

    using Clock = std::chrono::steady_clock;
    const int timeout_s = client.Timeout;
    const auto idle_limit = std::chrono::milliseconds(static_cast<long long>(timeout_s) * 1000);
    auto last_move = Clock::now();
    std::uint64_t last_progress = 0;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) throw HttpError(curl_multi_strerror(mc));
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE || msg->easy_handle != e) continue;
            const CURLcode rc = msg->data.result;
            if (rc != CURLE_OK) {
                if (t.ex.out_of_memory) throw HttpError("Out of memory");
                throw HttpError(t.ex.error[0] ? t.ex.error : curl_easy_strerror(rc));
            }
            long status = 0;
            curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
            answer = std::move(t.ex.body);
            reason = std::move(t.ex.reason);
            location = std::move(t.ex.location);
            return status;
        }

        ProcessMessages();

        const auto now = Clock::now();
        const std::uint64_t progress =
            t.ex.header_bytes + static_cast<std::uint64_t>(t.ex.transferred) + sockets.Bytes();
        if (progress != last_progress) {
            last_progress = progress;
            last_move = now;
        }
        long wait_ms = kMaxPollMs;
        if (timeout_s > 0) {
            const auto idle = now - last_move;
            if (idle >= idle_limit) throw HttpError(kTimeoutMessage);
            const auto left_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(idle_limit - idle).count() +
                1;
            wait_ms = std::min<long>(wait_ms, static_cast<long>(left_ms));
        }
        long curl_ms = -1;
        if (curl_multi_timeout(multi, &curl_ms) == CURLM_OK && curl_ms >= 0)
            wait_ms = std::min(wait_ms, curl_ms);
        mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
        if (mc != CURLM_OK) throw HttpError(curl_multi_strerror(mc));
    }
}

}  // namespace

std::string THttpCli::Post(const std::string& body) {
    if (RequestRunning.exchange(true)) throw HttpError("HTTP client is busy with another request");
    struct NotBusy {
        std::atomic<bool>& flag;
        ~NotBusy() { flag.store(false); }
    } not_busy{RequestRunning};

    if (!Handles) {
        auto impl = std::make_unique<Impl>();
        impl->multi = curl_multi_init();
        impl->easy.reset(curl_easy_init());
        if (!impl->multi || !impl->easy) throw HttpError("Cannot set up the request");
        Handles = std::move(impl);
    }

    Target target = ParseTarget(URL, nullptr);
    for (int redirections = 0;; ++redirections) {
        std::vector<std::string> lines = {
            std::string("Accept: ") + kAccept,
            "Content-Type: " + ContentTypePost,
            std::string("User-Agent: ") + kUserAgent,
            target.host_line,
            "Content-Length: " + std::to_string(body.size()),
        };
        if (OnBeforeHeaderSend) {
            try {
                OnBeforeHeaderSend(*this, "POST", lines);
            } catch (const HttpError&) {
                throw;
            } catch (const std::exception& e) {
                throw HttpError(e.what());
            }
        }
        std::string answer, reason, location;
        const long status = RunExchange(Handles->multi, Handles->easy.get(), Handles->sockets,
                                        target, lines, body, *this, answer, reason, location);
        if (IsRedirection(status) && !location.empty()) {
            if (redirections == kMaxRedirections) throw HttpError("Too many redirections");
            // Relative targets resolve against the address just asked.
            Target next = ParseTarget(location, target.url.get());
            // What went encrypted (a password, a token) never goes on in clear.
            if (target.https && !next.https)
                throw HttpError("Redirection from https to http refused");
            target = std::move(next);
            continue;
        }
        if (status >= 400 && status != 401 && status != 407) throw HttpError(reason);
        return answer;
    }
}

}  // namespace kvtq::platform
