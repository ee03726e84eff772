// THttpCli's analogue: a synchronous HTTP POST over libcurl that puts on the
// wire exactly what the web service has always received from this library.
//
// The request line is "POST <path> HTTP/1.0", followed by, in this order:
//   Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*
//   Content-Type: <ContentTypePost>
//   User-Agent: Mozilla/4.0 (compatible; ICS)
//   Host: <host>[:<port> when the port is not 80 (https: 443)]
//   Content-Length: <body length>
// then the lines that OnBeforeHeaderSend appends (each exactly as given, also
// with a blank value), the empty line and the body.
//
// While the request runs, the calling thread's messages are dispatched
// (platform/message_pump.h), so a task may re-enter; a request started while
// one is in progress fails at once. Only http: and https: are fetched, also
// when redirected (a 301, 302, 303, 307 or 308 with a Location; at most 5
// redirections; each re-posts the same body to the new address), and a
// redirection from https: to http: fails the request. https: verifies the
// peer's certificate and host name against the system's CA store.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvtq::platform {

// Every failure of a request. what() is the message the library reports:
// "Request aborted on timeout" for the idle time-out, the reason phrase of
// the status line for a status >= 400 other than 401 and 407, otherwise a
// short description.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class THttpCli {
public:
    // Called just before a request's header block is sent, with the client,
    // the method ("POST") and the header lines collected so far (each without
    // its CR LF); appending to `lines` adds header lines after them.
    using BeforeHeaderSend = std::function<void(THttpCli& sender, const std::string& method,
                                                std::vector<std::string>& lines)>;

    THttpCli();
    ~THttpCli();
    THttpCli(const THttpCli&) = delete;
    THttpCli& operator=(const THttpCli&) = delete;

    std::string URL;
    std::string ContentTypePost = "application/x-www-form-urlencoded";
    BeforeHeaderSend OnBeforeHeaderSend;
    // Idle time-out in seconds: the request is abandoned once this long
    // passes with no byte sent or received on the connection (as the kernel
    // counts them). A moving transfer has no limit; 0 or less: none at all.
    int Timeout = 30;
    // Test seam: a CA bundle to trust instead of the system's store (empty =
    // the system's store). Never set by the library itself.
    std::string CAInfoForTesting;
    // Test seam: "host:port:connect-host:connect-port" sends the requests for
    // host:port to the other address (libcurl's CONNECT_TO), the request
    // itself unchanged. Empty = connect where the URL says.
    std::string ConnectToForTesting;

    // Posts `body` to URL and returns the answer body (everything after the
    // header block): also for 401 and 407, and for a redirection status
    // without a Location. Throws HttpError on every failure (an exception of
    // OnBeforeHeaderSend comes out as an HttpError with its message).
    std::string Post(const std::string& body);

    bool Busy() const noexcept { return RequestRunning.load(std::memory_order_relaxed); }

    // libcurl's process-wide start-up and shut-down, at library load and unload.
    static void GlobalInit();
    static void GlobalCleanup();

private:
    struct Impl;

    std::atomic<bool> RequestRunning{false};
    std::unique_ptr<Impl> Handles;  // libcurl's multi and easy handles, made at the first request
};

}  // namespace kvtq::platform
