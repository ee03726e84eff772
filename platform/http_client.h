// THttpCli's analogue: a synchronous HTTP POST over libcurl that puts on the
// wire exactly what the web service has always received from this library.
//
// The request line is "POST <path> HTTP/1.0", followed by, in this order:
//   Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*
//   Content-Type: <ContentTypePost>
//   User-Agent: Mozilla/4.0 (compatible; ICS)
//   Host: <host>[:<port> when the port is not 80 (https: 443)]
//   Content-Length: <body length>
// then the lines that OnBeforeHeaderSend appends, the empty line and the body.
//
// While the request runs, the calling thread's messages are dispatched
// (platform/message_pump.h), so a task may re-enter; a request started while
// one is in progress fails at once. Only http: and https: are fetched, also
// when redirected (at most 5 redirections; each redirection re-posts the same
// body to the new address). https: verifies the peer's certificate and host
// name against the system's CA store.
#pragma once

#include <cstdint>
#include <functional>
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
    using BeforeHeaderSend =
        std::function<void(THttpCli& sender, const std::string& method,
                           std::vector<std::string>& lines)>;

    THttpCli();
    ~THttpCli();
    THttpCli(const THttpCli&) = delete;
    THttpCli& operator=(const THttpCli&) = delete;

    std::string URL;
    std::string ContentTypePost = "application/x-www-form-urlencoded";
    BeforeHeaderSend OnBeforeHeaderSend;
    // Idle time-out in seconds: the request is abandoned once this long
    // passes with no byte sent or received. A moving transfer has no limit.
    int Timeout = 30;
    // Test seam: a CA bundle to trust instead of the system's store (empty =
    // the system's store). Never set by the library itself.
    std::string CAInfoForTesting;

    // Posts `body` to URL and returns the answer body (everything after the
    // header block). Throws HttpError on every failure.
    std::string Post(const std::string& body);

    bool Busy() const noexcept { return busy_; }

    // libcurl's process-wide start-up and shut-down, at library load and unload.
    static void GlobalInit();
    static void GlobalCleanup();

private:
    bool busy_ = false;
};

}  // namespace kvtq::platform
