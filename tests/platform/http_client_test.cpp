// The HTTP client against the scripted loopback server: the bytes on the
// wire, the idle time-out, status handling, redirections, https and re-entry.
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_pump.h"
#include "tests/support/http_server.h"
#include "tests/support/ports.h"

namespace kvtq::platform {
namespace {

using kvtq::testing::HttpAnswer;
using kvtq::testing::ScriptedHttpServer;
using kvtq::testing::TestCertificates;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class CurlEnvironment : public ::testing::Environment {
public:
    void SetUp() override { THttpCli::GlobalInit(); }
    void TearDown() override { THttpCli::GlobalCleanup(); }
};
[[maybe_unused]] ::testing::Environment* const curl_environment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

std::string ErrorOf(THttpCli& client, const std::string& body = "{}") {
    try {
        client.Post(body);
    } catch (const HttpError& e) {
        return e.what();
    }
    return "(no error)";
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const char* const kFixedHead =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
    "Content-Type: application/json\r\n"
    "User-Agent: Mozilla/4.0 (compatible; ICS)\r\n";

TEST(HttpClientTest, RequestIsByteExact) {
    ScriptedHttpServer srv;
    srv.Answer(200, "OK", "answer");
    const std::string port = std::to_string(srv.Port());
    struct Case {
        std::string url;         // what the client is given
        std::string connect_to;  // test seam: where to connect instead
        std::string target;      // expected in the request line
        std::string host;        // expected Host value
    };
    const std::string me = "127.0.0.1:" + port;
    const std::vector<Case> cases = {
        {srv.Url() + "/login", "", "/login", me},
        {srv.Url() + "/api/" + "/login", "", "/api//login", me},
        {srv.Url() + "/pc/a/../b?x=1&y=%20", "", "/pc/a/../b?x=1&y=%20", me},
        {srv.Url(), "", "/", me},
        {"http://user:secret@127.0.0.1:" + port + "/login#frag", "", "/login", me},
        // Port 80 is the scheme's own: no port in the Host line, also when written.
        {"http://kv.example/login", "kv.example:80:127.0.0.1:" + port, "/login", "kv.example"},
        {"http://kv.example:80/login", "kv.example:80:127.0.0.1:" + port, "/login", "kv.example"},
        {"http://kv.example:443/login", "kv.example:443:127.0.0.1:" + port, "/login",
         "kv.example:443"},
    };
    const std::string body = "{\"c_uname\":\"\xe4\xb8\xad\",\"c_upswd\":\"a\\\"b\"}";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        srv.ClearRequests();
        THttpCli client;
        client.URL = c.url;
        client.ContentTypePost = "application/json";
        client.ConnectToForTesting = c.connect_to;
        client.OnBeforeHeaderSend = [](THttpCli&, const std::string&,
                                       std::vector<std::string>& lines) {
            lines.push_back("KV-TIMESTAMP:1700000000");
            lines.push_back("KV-SPEC-ID:");
            lines.push_back("KV-FRONT-TYPE:pc");
            lines.push_back("KV-ACCESS-TOKEN:  spaced token");
        };
        EXPECT_EQ(client.Post(body), "answer");
        ASSERT_EQ(srv.RequestCount(), 1u);
        const std::string expected = "POST " + c.target + " HTTP/1.0\r\n" + kFixedHead +
                                     "Host: " + c.host + "\r\n" +
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                                     "KV-TIMESTAMP:1700000000\r\n"
                                     "KV-SPEC-ID:\r\n"
                                     "KV-FRONT-TYPE:pc\r\n"
                                     "KV-ACCESS-TOKEN:  spaced token\r\n"
                                     "\r\n" +
                                     body;
        EXPECT_EQ(srv.Requests()[0].raw, expected);
    }
}

// Appended lines go out exactly as given, also when their values are
// blank: libcurl would drop such a line or send it without its blanks.
TEST(HttpClientTest, HeaderValuesGoOutExactlyAsGiven) {
    ScriptedHttpServer srv;
    const std::vector<std::vector<std::string>> cases = {
        {"KV-SPEC-ID:   ", "KV-FRONT-TYPE:pc", "KV-ACCESS-TOKEN:\t"},
        {"KV-SPEC-ID:", "KV-ACCESS-TOKEN: \t "},
        {"X-A:\v\f", "X-B:", "X-C:  ", "X-D: x "},
        {"X-Odd: a\tb  ", "X-Last:   "},
    };
    for (const auto& appended : cases) {
        SCOPED_TRACE(appended.front());
        srv.ClearRequests();
        THttpCli client;
        client.URL = srv.Url() + "/login";
        client.ContentTypePost = "application/json";
        client.OnBeforeHeaderSend = [&](THttpCli&, const std::string&,
                                        std::vector<std::string>& lines) {
            lines.insert(lines.end(), appended.begin(), appended.end());
        };
        client.Post("{}");
        ASSERT_EQ(srv.RequestCount(), 1u);
        std::string expected = "POST /login HTTP/1.0\r\n" + std::string(kFixedHead) +
                               "Host: 127.0.0.1:" + std::to_string(srv.Port()) +
                               "\r\nContent-Length: 2\r\n";
        for (const auto& line : appended) expected += line + "\r\n";
        EXPECT_EQ(srv.Requests()[0].raw, expected + "\r\n{}");
    }
}

TEST(HttpClientTest, BodyAndAnswerGoByteForByte) {
    ScriptedHttpServer srv;
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    srv.Answer(HttpAnswer::Ok(big));
    THttpCli client;
    client.URL = srv.Url() + "/x";
    const std::string body("a\0b\r\n\xff", 6);
    EXPECT_EQ(client.Post(body), big);
    ASSERT_EQ(srv.RequestCount(), 1u);
    EXPECT_EQ(srv.Requests()[0].body, body);
    EXPECT_EQ(srv.Requests()[0].Header("Content-Length"), "6");
    EXPECT_EQ(srv.Requests()[0].Header("Content-Type"), "application/x-www-form-urlencoded");

    // An empty body, and an answer that ends with the connection.
    HttpAnswer no_length = HttpAnswer::Ok("till the end");
    no_length.add_content_length = false;
    no_length.version = "HTTP/1.0";
    srv.Answer(no_length);
    EXPECT_EQ(client.Post(""), "till the end");
    EXPECT_EQ(srv.Requests()[1].Header("Content-Length"), "0");
}

TEST(HttpClientTest, HookSeesTheLinesSoFarAndRunsForEveryRequest) {
    ScriptedHttpServer srv;
    srv.Enqueue(HttpAnswer::Redirect(302, "/second"));
    srv.Answer(200, "OK", "done");
    THttpCli client;
    client.URL = srv.Url() + "/first";
    std::vector<std::vector<std::string>> seen;
    int calls = 0;
    client.OnBeforeHeaderSend = [&](THttpCli& sender, const std::string& method,
                                    std::vector<std::string>& lines) {
        EXPECT_EQ(&sender, &client);
        EXPECT_EQ(method, "POST");
        EXPECT_TRUE(sender.Busy());
        seen.push_back(lines);
        lines.push_back("X-Call:" + std::to_string(++calls));
    };
    EXPECT_EQ(client.Post("{}"), "done");
    ASSERT_EQ(seen.size(), 2u);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(srv.Port());
    const std::vector<std::string> expected = {
        "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*",
        "Content-Type: application/x-www-form-urlencoded",
        "User-Agent: Mozilla/4.0 (compatible; ICS)", host, "Content-Length: 2"};
    EXPECT_EQ(seen[0], expected);
    EXPECT_EQ(seen[1], expected);
    const auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Header("X-Call"), "1");
    EXPECT_EQ(reqs[1].Header("X-Call"), "2");
    EXPECT_EQ(reqs[1].path, "/second");
    EXPECT_FALSE(client.Busy());
}

TEST(HttpClientTest, HookFailureFailsTheRequestBeforeSending) {
    ScriptedHttpServer srv;
    THttpCli client;
    client.URL = srv.Url() + "/x";
    client.OnBeforeHeaderSend = [](THttpCli&, const std::string&, std::vector<std::string>&) {
        throw std::runtime_error("no headers today");
    };
    EXPECT_EQ(ErrorOf(client), "no headers today");
    EXPECT_EQ(srv.ConnectionCount(), 0u);
    EXPECT_FALSE(client.Busy());
}

TEST(HttpClientTest, StatusDecidesBetweenAnswerAndFailure) {
    ScriptedHttpServer srv;
    THttpCli client;
    client.URL = srv.Url() + "/login";
    struct Case {
        int status;
        std::string reason;
        bool fails;  // else the body comes back
    };
    const std::vector<Case> cases = {
        {200, "OK", false},
        {204, "No Content", false},
        {302, "Found", false},  // no Location: an answer like any other
        {399, "Odd", false},
        {401, "Unauthorized", false},
        {407, "Proxy Authentication Required", false},
        {400, "Bad Request", true},
        {404, "Not Found", true},
        {500, "Internal Server Error", true},
        {503, "  Two  blanks and more ", true},
        {599, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        srv.Answer(
            HttpAnswer::Status(c.status, c.reason, c.status == 204 ? "" : R"({"code":"7"})"));
        if (c.fails) {
            EXPECT_EQ(ErrorOf(client), c.reason);
        } else {
            EXPECT_EQ(client.Post("{}"), c.status == 204 ? "" : R"({"code":"7"})");
        }
    }
}

TEST(HttpClientTest, NetworkFailuresAreErrors) {
    THttpCli client;
    client.URL = "http://127.0.0.1:" + std::to_string(kvtq::testing::FreeLoopbackPort()) + "/x";
    EXPECT_NE(ErrorOf(client), "Request aborted on timeout");

    ScriptedHttpServer srv;
    client.URL = srv.Url() + "/x";
    for (const HttpAnswer& a : {HttpAnswer::Close(), HttpAnswer::Raw("not http at all\r\n\r\n")}) {
        srv.Answer(a);
        const std::string error = ErrorOf(client);
        EXPECT_NE(error, "(no error)");
        EXPECT_NE(error, "Request aborted on timeout");
    }
}

TEST(HttpClientTest, SilentServerTimesOutAfterTheIdleTime) {
    ScriptedHttpServer srv;
    srv.Answer(HttpAnswer::Silent());
    THttpCli client;
    client.URL = srv.Url() + "/login";
    client.Timeout = 3;
    const auto start = Clock::now();
    EXPECT_EQ(ErrorOf(client), "Request aborted on timeout");
    const double took = SecondsSince(start);
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 4.5);
    EXPECT_EQ(srv.RequestCount(), 1u);
    EXPECT_FALSE(client.Busy());
}

TEST(HttpClientTest, MovingAnswerHasNoTimeLimit) {
    ScriptedHttpServer srv;
    THttpCli client;
    client.URL = srv.Url() + "/login";

    // A byte every 2 s for longer than the 3 s idle time.
    client.Timeout = 3;
    srv.Answer(HttpAnswer::Ok("ab").WithDrip(milliseconds(2000)));
    auto start = Clock::now();
    EXPECT_EQ(client.Post("{}"), "ab");
    EXPECT_GE(SecondsSince(start), 3.9);

    // Also while the header block arrives a byte at a time (no whole line yet).
    client.Timeout = 1;
    srv.Answer(HttpAnswer::Raw("HTTP/1.0 200 OK\r\n\r\nz").WithDrip(milliseconds(150)));
    start = Clock::now();
    EXPECT_EQ(client.Post("{}"), "z");
    EXPECT_GE(SecondsSince(start), 2.5);
}

TEST(HttpClientTest, FollowsFiveRedirectionsWithTheSameBody) {
    ScriptedHttpServer srv;
    const std::string port = std::to_string(srv.Port());
    // Relative and absolute targets, with each status that redirects.
    srv.Enqueue(HttpAnswer::Redirect(301, "/r1"));
    srv.Enqueue(HttpAnswer::Redirect(302, "r2"));
    srv.Enqueue(HttpAnswer::Redirect(303, "http://127.0.0.1:" + port + "/r3"));
    srv.Enqueue(HttpAnswer::Redirect(307, "//127.0.0.1:" + port + "/r4?q=1"));
    srv.Enqueue(HttpAnswer::Redirect(308, "/r5"));
    srv.Answer(200, "OK", "arrived");
    THttpCli client;
    client.URL = srv.Url() + "/dir/start";
    const std::string body = R"({"c_uname":"u"})";
    EXPECT_EQ(client.Post(body), "arrived");
    const auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 6u);
    const std::vector<std::string> targets = {"/dir/start", "/r1", "/r2", "/r3", "/r4?q=1", "/r5"};
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reqs[i].request_line, "POST " + targets[i] + " HTTP/1.0");
        EXPECT_EQ(reqs[i].body, body);
        EXPECT_EQ(reqs[i].Header("Host"), "127.0.0.1:" + port);
    }
    EXPECT_EQ(client.URL, srv.Url() + "/dir/start");
}

TEST(HttpClientTest, SixthRedirectionFails) {
    ScriptedHttpServer srv;
    srv.Answer(HttpAnswer::Redirect(302, "/again"));
    THttpCli client;
    client.URL = srv.Url() + "/start";
    EXPECT_NE(ErrorOf(client), "(no error)");
    EXPECT_EQ(srv.RequestCount(), 6u);
}

TEST(HttpClientTest, OnlyHttpAndHttpsAreFetched) {
    ScriptedHttpServer srv;
    const std::string port = std::to_string(srv.Port());
    const std::vector<std::string> bad = {
        "ftp://127.0.0.1:" + port + "/x",
        "file:///etc/passwd",
        "gopher://127.0.0.1:" + port + "/",
        "dict://127.0.0.1:" + port + "/",
        "nonsense://127.0.0.1/",
        "",
        "/login",
        "127.0.0.1:" + port + "/login",
    };
    THttpCli client;
    for (const auto& url : bad) {
        SCOPED_TRACE(url);
        // As the address itself ...
        client.URL = url;
        EXPECT_NE(ErrorOf(client), "(no error)");
        // ... and as a redirection target.
        if (url.empty() || url[0] == '/' || url[0] == '1') continue;
        client.URL = srv.Url() + "/start";
        srv.Enqueue(HttpAnswer::Redirect(302, url));
        srv.ClearRequests();
        EXPECT_NE(ErrorOf(client), "(no error)");
        EXPECT_EQ(srv.RequestCount(), 1u);
    }
    EXPECT_EQ(srv.ConnectionCount(), 5u);  // only the redirecting requests reached it
}

TEST(HttpClientTest, HttpsVerifiesPeerAndHostName) {
    TestCertificates good;
    TestCertificates other_name({"DNS:wrong.example"});
    ScriptedHttpServer srv(good);
    ScriptedHttpServer wrong(other_name);
    srv.Answer(200, "OK", "secure");
    wrong.Answer(200, "OK", "secure");

    THttpCli client;
    client.URL = srv.Url() + "/login";
    client.CAInfoForTesting = good.CaFile();
    EXPECT_EQ(client.Post("{}"), "secure");
    ASSERT_EQ(srv.RequestCount(), 1u);
    EXPECT_EQ(srv.Requests()[0].Header("Host"), "127.0.0.1:" + std::to_string(srv.Port()));

    // An issuer the system's store does not know.
    client.CAInfoForTesting.clear();
    EXPECT_NE(ErrorOf(client), "(no error)");

    // A certificate for another name.
    client.URL = wrong.Url() + "/login";
    client.CAInfoForTesting = other_name.CaFile();
    EXPECT_NE(ErrorOf(client), "(no error)");
    EXPECT_EQ(wrong.RequestCount(), 0u);
    // ... which is good for that name.
    client.URL = "https://wrong.example:" + std::to_string(wrong.Port()) + "/login";
    client.ConnectToForTesting = "wrong.example:" + std::to_string(wrong.Port()) +
                                 ":127.0.0.1:" + std::to_string(wrong.Port());
    EXPECT_EQ(client.Post("{}"), "secure");

    // Redirected from https to https on another server is fine; the port
    // 443 is https's own.
    client.ConnectToForTesting = "wrong.example:443:127.0.0.1:" + std::to_string(wrong.Port());
    client.URL = "https://wrong.example/login";
    wrong.ClearRequests();
    EXPECT_EQ(client.Post("{}"), "secure");
    ASSERT_EQ(wrong.RequestCount(), 1u);
    EXPECT_EQ(wrong.Requests()[0].Header("Host"), "wrong.example");
}

// What went encrypted never goes on in clear: a redirection from https to
// http fails the request before anything is sent there; every other way is
// followed.
TEST(HttpClientTest, RedirectionFromHttpsGoesOnlyToHttps) {
    TestCertificates certs;
    ScriptedHttpServer secure(certs);
    ScriptedHttpServer plain;
    secure.Answer(200, "OK", "secure");
    plain.Answer(200, "OK", "plain");
    const std::string secure_port = std::to_string(secure.Port());
    struct Case {
        const char* what;
        ScriptedHttpServer* start;
        std::vector<std::string> locations;  // the redirections, in order
        std::string outcome;                 // the answer, or the error
    };
    const std::string refused = "Redirection from https to http refused";
    const Case cases[] = {
        {"https to http", &secure, {plain.Url() + "/login"}, refused},
        {"https to http on the same port",
         &secure,
         {"http://127.0.0.1:" + secure_port + "/x"},
         refused},
        {"https to HTTP in capitals", &secure, {"HTTP://127.0.0.1:" + secure_port + "/x"}, refused},
        {"https, https, then http",
         &secure,
         {"/next", secure.Url() + "/again", plain.Url()},
         refused},
        {"https to a relative target", &secure, {"/next"}, "secure"},
        {"https to https", &secure, {"//127.0.0.1:" + secure_port + "/x"}, "secure"},
        {"http to https", &plain, {secure.Url() + "/login"}, "secure"},
        {"http to http", &plain, {"/next"}, "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        secure.ClearRequests();
        plain.ClearRequests();
        for (const auto& location : c.locations)
            c.start->Enqueue(HttpAnswer::Redirect(302, location));
        THttpCli client;
        client.CAInfoForTesting = certs.CaFile();
        client.URL = c.start->Url() + "/login";
        const std::size_t plain_connections = plain.ConnectionCount();
        std::string outcome;
        try {
            outcome = client.Post(R"({"c_upswd":"secret"})");
        } catch (const HttpError& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome);
        if (c.outcome == refused) {
            EXPECT_EQ(plain.ConnectionCount(), plain_connections);
            EXPECT_EQ(secure.RequestCount(), c.locations.size());
        }
    }
}

TEST(HttpClientTest, TaskDuringRequestRunsAndItsRequestFailsAtOnce) {
    ScriptedHttpServer srv;
    THttpCli client;
    client.URL = srv.Url() + "/login";
    const std::thread::id me = std::this_thread::get_id();

    std::atomic<bool> task_ran{false};
    std::string nested_error;
    bool busy_inside = false;
    double nested_took = -1;
    srv.SetHandler([&](const kvtq::testing::HttpRequest&) {
        // The server thread posts to the client's thread while it waits.
        PostTask(me, [&] {
            busy_inside = client.Busy();
            const auto start = Clock::now();
            nested_error = ErrorOf(client);
            nested_took = SecondsSince(start);
            task_ran = true;
        });
        return HttpAnswer::Ok("outer").WithDelay(milliseconds(300));
    });
    EXPECT_EQ(client.Post("{}"), "outer");
    EXPECT_TRUE(task_ran);
    EXPECT_TRUE(busy_inside);
    EXPECT_NE(nested_error, "(no error)");
    EXPECT_LT(nested_took, 0.25);  // before the outer answer came, so it did not wait
    EXPECT_EQ(srv.RequestCount(), 1u);
    EXPECT_FALSE(client.Busy());
}

TEST(HttpClientTest, ClientIsReusableAfterEachKindOfFailure) {
    ScriptedHttpServer srv;
    THttpCli client;
    client.URL = srv.Url() + "/x";
    client.Timeout = 1;
    srv.Enqueue(HttpAnswer::Silent());
    srv.Enqueue(HttpAnswer::Status(500, "Boom"));
    srv.Enqueue(HttpAnswer::Close());
    srv.Answer(200, "OK", "fine");
    EXPECT_EQ(ErrorOf(client), "Request aborted on timeout");
    EXPECT_EQ(ErrorOf(client), "Boom");
    EXPECT_NE(ErrorOf(client), "(no error)");
    EXPECT_EQ(client.Post("{}"), "fine");
}

// The fixture itself, where the client above does not reach it: answer
// choice, keep-alive for HTTP/1.1 clients, a request cut short.
TEST(ScriptedHttpServerTest, ChoosesAnswersInItsOrder) {
    ScriptedHttpServer srv;
    srv.Answer(200, "OK", "default");
    srv.AnswerPath("/p", HttpAnswer::Ok("path"));
    srv.Enqueue(HttpAnswer::Ok("any-1"));
    srv.EnqueueFor("/p", HttpAnswer::Ok("p-1"));
    THttpCli client;
    auto post = [&](const std::string& path) {
        client.URL = srv.Url() + path;
        return client.Post("");
    };
    EXPECT_EQ(post("/p?x"), "p-1");  // queued for the path, query ignored
    EXPECT_EQ(post("/p"), "any-1");  // then queued for any path
    EXPECT_EQ(post("/p"), "path");
    EXPECT_EQ(post("/q"), "default");
    srv.SetHandler([&](const kvtq::testing::HttpRequest& r) {
        EXPECT_EQ(srv.Requests().back().path, r.path);  // recorded before it is answered
        return HttpAnswer::Ok("handled " + r.path);
    });
    EXPECT_EQ(post("/q"), "handled /q");
    EXPECT_EQ(post("/p"), "path");
    EXPECT_EQ(srv.RequestCount(), 6u);
}

TEST(ScriptedHttpServerTest, KeepsAliveForHttp11AndRecordsCutRequests) {
    ScriptedHttpServer srv;
    srv.Answer(200, "OK", "k");
    CURL* e = curl_easy_init();
    ASSERT_NE(e, nullptr);
    const std::string url = srv.Url() + "/a";
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "xy");
    curl_easy_setopt(
        e, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    EXPECT_EQ(curl_easy_perform(e), CURLE_OK);
    EXPECT_EQ(curl_easy_perform(e), CURLE_OK);
    curl_easy_cleanup(e);
    EXPECT_EQ(srv.RequestCount(), 2u);
    EXPECT_EQ(srv.ConnectionCount(), 1u);

    // A request that stops inside its body.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(srv.Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string cut = "POST /cut HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc";
    ASSERT_EQ(::send(fd, cut.data(), cut.size(), 0), static_cast<ssize_t>(cut.size()));
    ::close(fd);
    ASSERT_TRUE(srv.WaitForRequests(3, milliseconds(5000)));
    const auto r = srv.Requests()[2];
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.raw, cut);
    EXPECT_EQ(r.body, "abc");
    EXPECT_EQ(r.path, "/cut");
}

}  // namespace
}  // namespace kvtq::platform
