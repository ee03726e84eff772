// The request frame and sign-in against a scripted web service on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "KvTQ.h"
#include "client/KvMqttClass.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "tests/support/client_access.h"
#include "tests/support/http_server.h"

using namespace std::chrono_literals;
using kvtq::client::ReadPortText;
using kvtq::client::TKVMQTT;
using kvtq::client::TKVMQTTTestAccess;
using kvtq::testing::HttpAnswer;
using kvtq::testing::ScriptedHttpServer;

namespace {

// The library's texts as their code page 936 bytes.
const std::string kServiceError =
    "\xB5\xC7\xC2\xBC\xB7\xFE\xCE\xF1\xD2\xEC\xB3\xA3:";  // 登录服务异常:
const std::string kMalformed =
    "\xB7\xB5\xBB\xD8json\xB4\xAE\xB8\xF1\xCA\xBD\xD3\xD0\xCE\xF3";  // 返回json串格式有误

std::string SignInAnswer(const std::string& cid = "corp-01", const std::string& cuid = "unit-0001",
                         const std::string& token = "tok-1", const std::string& port = "\"1884\"") {
    return R"({"code":"0","msg":"ok","result":{"access_token":")" + token +
           R"(","msgserverhost":"broker.local","msgserverport":)" + port +
           R"(,"msgserveruser":"mq-user","msgserverpswd":"mq-pass","info":{"id":"7","cid":")" +
           cid + R"(","cuname":"Corp","cuid":")" + cuid + R"(","ctype":"2"}}})";
}

// Local clock fixed at 2027-01-01 08:00:00.400 (as if UTC).
constexpr std::int64_t kFixedLocalMs = 1798790400000LL + 8 * 3600000LL + 400;

class LoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        Client.SetBaseUrl(Service.Url());
        kvtq::platform::SetLocalClockForTesting([] { return kFixedLocalMs; });
    }
    void TearDown() override { kvtq::platform::SetLocalClockForTesting(nullptr); }

    bool Login(std::string& out, const std::string& user = "user", const std::string& pw = "pw") {
        return Client.Login(user, pw, out);
    }

    ScriptedHttpServer Service;
    TKVMQTT Client;
};

TEST_F(LoginTest, RequestBytesAreExact) {
    Client.SetBaseUrl(Service.Url() + "/api/");
    Client.SetSpecId("station-7");
    Service.Answer(200, "OK", SignInAnswer());
    std::string out;
    ASSERT_TRUE(Login(out, "Zh\xd6\xd0", "p\"w\\d\n")) << out;  // 中 in code page 936

    const std::string body = "{\"c_uname\":\"Zh\xe4\xb8\xad\",\"c_upswd\":\"p\\\"w\\\\d\\n\"}";
    const std::string expected =
        "POST /api//login HTTP/1.0\r\n"
        "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
        "Content-Type: application/json\r\n"
        "User-Agent: Mozilla/4.0 (compatible; ICS)\r\n"
        "Host: 127.0.0.1:" +
        std::to_string(Service.Port()) +
        "\r\n"
        "Content-Length: " +
        std::to_string(body.size()) +
        "\r\n"
        "KV-TIMESTAMP:1798790400\r\n"
        "KV-SPEC-ID:station-7\r\n"
        "KV-FRONT-TYPE:pc\r\n"
        "KV-ACCESS-TOKEN:\r\n"
        "\r\n" +
        body;
    ASSERT_EQ(Service.RequestCount(), 1u);
    EXPECT_EQ(Service.Requests()[0].raw, expected);
}

TEST_F(LoginTest, TimestampIsTheLocalClockToTheNearestSecondLessEightHours) {
    struct Case {
        std::int64_t local_ms;
        const char* expected;
    } cases[] = {
        {8 * 3600000LL, "0"},
        {8 * 3600000LL + 600, "1"},
        {8 * 3600000LL + 499, "0"},
        {8 * 3600000LL - 1000, "-1"},
        {0, "-28800"},
        {kFixedLocalMs, "1798790400"},
    };
    Service.Answer(200, "OK", R"({"code":"1"})");
    for (const auto& c : cases) {
        kvtq::platform::SetLocalClockForTesting([&] { return c.local_ms; });
        std::string out;
        Login(out);
        EXPECT_EQ(Service.Requests().back().Header("KV-TIMESTAMP"), c.expected) << c.local_ms;
    }
}

TEST_F(LoginTest, SignInFillsTheClientAndTheTokenGoesIntoLaterRequests) {
    Service.Answer(200, "OK", SignInAnswer());
    std::string out = "junk";
    ASSERT_TRUE(Login(out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(Client.GetOwnTopic(), "corp-01/unit-0001");
    EXPECT_EQ(TKVMQTTTestAccess::AccessToken(Client), "tok-1");
    EXPECT_EQ(TKVMQTTTestAccess::ClientPara(Client).Host, "broker.local");
    EXPECT_EQ(TKVMQTTTestAccess::ClientPara(Client).Port, 1884);
    EXPECT_EQ(TKVMQTTTestAccess::ClientPara(Client).User, "mq-user");
    EXPECT_EQ(TKVMQTTTestAccess::ClientPara(Client).Password, "mq-pass");
    EXPECT_EQ(TKVMQTTTestAccess::LoginInfo(Client).id, "7");
    EXPECT_EQ(TKVMQTTTestAccess::LoginInfo(Client).cuname, "Corp");
    EXPECT_EQ(TKVMQTTTestAccess::LoginInfo(Client).ctype, "2");
    EXPECT_EQ(TKVMQTTTestAccess::LoginInfo(Client).access_token, "tok-1");
    EXPECT_EQ(TKVMQTTTestAccess::LoginInfo(Client).msgserverport, "1884");

    // A second sign-in carries the first token and replaces every value; what
    // its answer lacks becomes empty.
    Service.Answer(200, "OK",
                   R"({"code":"0","result":{"access_token":"tok-2","info":{"cid":"c2"}}})");
    ASSERT_TRUE(Login(out));
    EXPECT_EQ(Service.Requests()[0].Header("KV-ACCESS-TOKEN"), "");
    EXPECT_EQ(Service.Requests()[1].Header("KV-ACCESS-TOKEN"), "tok-1");
    EXPECT_EQ(Client.GetOwnTopic(), "c2/");
    EXPECT_EQ(TKVMQTTTestAccess::ClientPara(Client).Port, 1883);
    EXPECT_EQ(TKVMQTTTestAccess::ClientPara(Client).Host, "");
    EXPECT_EQ(TKVMQTTTestAccess::LoginInfo(Client).id, "");

    // A refused third sign-in changes nothing.
    Service.Answer(200, "OK", R"({"code":"5","msg":"no"})");
    EXPECT_FALSE(Login(out));
    EXPECT_EQ(out, "no");
    EXPECT_EQ(Client.GetOwnTopic(), "c2/");
    EXPECT_EQ(TKVMQTTTestAccess::AccessToken(Client), "tok-2");
}

TEST_F(LoginTest, OnlyTheCodeZeroSignsIn) {
    struct Case {
        const char* answer;
        bool ok;
        std::string text;
    } cases[] = {
        {R"({"code":0,"result":{}})", true, ""},
        {R"({"code":"0","result":{}})", true, ""},
        {R"({"code":"00","msg":"two zeros"})", false, "two zeros"},
        {R"({"code":" 0","msg":"blank"})", false, "blank"},
        {R"({"code":"0 "})", false, ""},
        {R"({"code":1,"msg":"refused"})", false, "refused"},
        {R"({"code":-0,"result":{}})", true, ""},  // an integer, read in decimal
        {R"({"code":"-0","msg":"text"})", false, "text"},
        {R"({"code":0.0,"msg":"real"})", false, "real"},
        {R"({"code":null,"msg":null})", false, ""},  // null reads as the empty text
        {R"({"Code":"0","msg":"case"})", false, "case"},
        {R"({"msg":"missing"})", false, "missing"},
        {R"({"code":"2","msg":{"a":[1,"x"]}})", false, R"({"a":[1,"x"]})"},
        {R"("just a string")", false, ""},
        {"42", false, ""},
        {"", false, ""},
        {"<html><body>Bad gateway</body></html>", false, ""},
    };
    for (const auto& c : cases) {
        Service.Answer(200, "OK", c.answer);
        std::string out;
        EXPECT_EQ(Login(out), c.ok) << c.answer;
        EXPECT_EQ(out, c.text) << c.answer;
    }
}

TEST_F(LoginTest, UnicodeEscapesAreDecodedBeforeTheParse) {
    struct Case {
        const char* msg_json;  // the JSON text of "msg" as sent
        std::string text;      // what the host gets
    } cases[] = {
        {R"("\u4e2d")", "\xd6\xd0"},  // 中
        {R"("\u0041B")", "AB"},
        {R"("\\U0041")", "\\U0041"},  // only a lower-case u counts
        {R"("\ud83d\ude00")", "??"},  // each half converted alone
        {R"("x\u0e01y")", "x?y"},     // Thai: not in the code page
        // Raw UTF-8 is read as code page 936: E4 B8 is one character there, and
        // AD before the quotation mark is no character at all.
        {"\"\xe4\xb8\xad\"", "\xe4\xb8?"},
    };
    for (const auto& c : cases) {
        Service.Answer(200, "OK", std::string(R"({"code":"1","msg":)") + c.msg_json + "}");
        std::string out;
        EXPECT_FALSE(Login(out));
        EXPECT_EQ(out, c.text) << c.msg_json;
    }
}

TEST_F(LoginTest, BadEscapesFailTheRequest) {
    struct Case {
        std::string answer;
        std::string group;
    } cases[] = {
        {R"({"code":"1","msg":"x"}\u)", "$"},
        {R"({"code":"1","msg":"\u00zz"})", "$00zz"},
        {R"({"code":"1","msg":"\u12"})", "$12\"}"},
        {R"({"code":"1","msg":"\u 123"})", "$ 123"},
        {"{\"code\":\"1\"}\\u1", "$1"},
    };
    for (const auto& c : cases) {
        Service.Answer(200, "OK", c.answer);
        std::string out;
        EXPECT_FALSE(Login(out));
        if (c.group == "$1") {
            // One hex digit at the very end is a valid group: the answer is
            // then read as usual (a refusal without msg).
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_EQ(out, kServiceError + "'" + c.group + "' is not a valid integer value")
            << c.answer;
    }
}

TEST_F(LoginTest, EscapedQuoteAndNulChangeWhatIsParsed) {
    // \u0022 becomes a raw quotation mark before the parse and ends the string.
    Service.Answer(200, "OK", R"({"code":"1","msg":"a\u0022,"x":"b"})");
    std::string out;
    EXPECT_FALSE(Login(out));
    EXPECT_EQ(out, "a");
    // \u0000 ends the text the parse reads: the object is cut off.
    Service.Answer(200, "OK", R"({"code":"1","msg":"a\u0000"})");
    EXPECT_FALSE(Login(out));
    EXPECT_EQ(out.rfind(kServiceError, 0), 0u) << out;
}

TEST_F(LoginTest, TransportFailuresAndStatuses) {
    std::string out;
    Service.Answer(HttpAnswer::Status(500, "Internal Server Error", R"({"code":"0"})"));
    EXPECT_FALSE(Login(out));
    EXPECT_EQ(out, kServiceError + "Internal Server Error");

    Service.Answer(HttpAnswer::Status(404, "Nowhere To Be Found"));
    EXPECT_FALSE(Login(out));
    EXPECT_EQ(out, kServiceError + "Nowhere To Be Found");

    Service.Answer(HttpAnswer::Status(401, "Unauthorized", SignInAnswer()));
    EXPECT_TRUE(Login(out)) << out;

    Service.Answer(200, "OK", R"({"code":"0","result":{)");
    EXPECT_FALSE(Login(out));
    // 返回内容不是JSON
    EXPECT_EQ(out, kServiceError + "\xB7\xB5\xBB\xD8\xC4\xDA\xC8\xDD\xB2\xBB\xCA\xC7JSON");

    Client.SetBaseUrl("");
    EXPECT_FALSE(Login(out));
    EXPECT_EQ(out.rfind(kServiceError, 0), 0u);
    EXPECT_GT(out.size(), kServiceError.size());

    Client.SetBaseUrl("http://127.0.0.1:" + std::to_string(kvtq::testing::FreeLoopbackPort()));
    EXPECT_FALSE(Login(out));
    EXPECT_EQ(out.rfind(kServiceError, 0), 0u);
}

TEST_F(LoginTest, SilentServerTimesOutAfterThreeSeconds) {
    Service.Answer(HttpAnswer::Silent());
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Login(out));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out, kServiceError + "Request aborted on timeout");
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 6s);
}

TEST_F(LoginTest, ResultAndInfoAsObjectStringMissingOrMalformed) {
    const std::string info =
        R"({"id":"7","cid":"corp-01","cuname":"C","cuid":"unit-0001","ctype":"2"})";
    const std::string result_obj =
        R"({"access_token":"t","msgserverhost":"h","msgserverport":"1","msgserveruser":"u","msgserverpswd":"p","info":)" +
        info + "}";
    auto quoted = [](const std::string& json) {
        std::string s = "\"";
        for (char c : json) {
            if (c == '"' || c == '\\') s.push_back('\\');
            s.push_back(c);
        }
        return s + "\"";
    };
    const std::string result_with_info_string =
        R"({"access_token":"t","msgserverhost":"h","msgserverport":"1","msgserveruser":"u","msgserverpswd":"p","info":)" +
        quoted(info) + "}";

    struct Case {
        std::string result;  // the JSON text of "result", or "" for missing
        bool ok;
        std::string topic;
        std::string token;
    } cases[] = {
        {result_obj, true, "corp-01/unit-0001", "t"},
        {quoted(result_obj), true, "corp-01/unit-0001", "t"},
        {result_with_info_string, true, "corp-01/unit-0001", "t"},
        {"", true, "/", ""},
        {R"({"access_token":"t2"})", true, "/", "t2"},
        {R"("[1,2")", false, "", ""},
        {R"({"access_token":"t3","info":"{\"cid\":"})", false, "", "t3"},
        {"17", true, "/", ""},
        {"null", true, "/", ""},
        {R"({"access_token":null,"info":{"cid":null,"cuid":-0}})", true, "/0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        TKVMQTT client;
        client.SetBaseUrl(Service.Url());
        Service.Answer(
            200, "OK",
            c.result.empty() ? R"({"code":"0"})" : R"({"code":"0","result":)" + c.result + "}");
        std::string out;
        EXPECT_EQ(client.Login("u", "p", out), c.ok);
        EXPECT_EQ(out, c.ok ? "" : kMalformed);
        EXPECT_EQ(client.GetOwnTopic(), c.topic);
        EXPECT_EQ(TKVMQTTTestAccess::AccessToken(client), c.token);
        if (c.result.empty()) {
            EXPECT_EQ(TKVMQTTTestAccess::ClientPara(client).Port, 1883);
        }
    }
}

TEST_F(LoginTest, MalformedInfoKeepsTheEarlierIdentity) {
    Service.Answer(200, "OK", SignInAnswer());
    std::string out;
    ASSERT_TRUE(Login(out));
    Service.Answer(
        200, "OK",
        R"({"code":"0","result":{"access_token":"new","msgserverhost":"h2","msgserverport":"9","info":"{\"cid\":"}})");
    EXPECT_FALSE(Login(out));
    EXPECT_EQ(out, kMalformed);
    EXPECT_EQ(TKVMQTTTestAccess::AccessToken(Client), "new");
    EXPECT_EQ(TKVMQTTTestAccess::LoginInfo(Client).msgserverhost, "h2");
    EXPECT_EQ(TKVMQTTTestAccess::LoginInfo(Client).msgserverport, "9");
    EXPECT_EQ(TKVMQTTTestAccess::LoginInfo(Client).cid, "corp-01");
    EXPECT_EQ(Client.GetOwnTopic(), "corp-01/unit-0001");
    EXPECT_EQ(TKVMQTTTestAccess::ClientPara(Client).Host, "broker.local");
    EXPECT_EQ(TKVMQTTTestAccess::ClientPara(Client).Port, 1884);
}

TEST(ReadPortTextTest, Table) {
    struct Case {
        const char* text;
        std::int32_t port;
    } cases[] = {
        {"1883", 1883},
        {"0", 0},
        {"00042", 42},
        {"  8883", 8883},
        {"+17", 17},
        {"-5", -5},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", 1883},
        {"99999999999999999999", 1883},
        {"70000", 70000},
        {"$1F", 31},
        {"x1f", 31},
        {"X1F", 31},
        {"0x1F", 31},
        {"0X1f", 31},
        {"-$10", -16},
        {"$FFFFFFFF", -1},
        {"$80000000", -2147483647 - 1},
        {"$100000000", 1883},
        {"$000000001", 1},
        {"", 1883},
        {"   ", 1883},
        {"-", 1883},
        {"+", 1883},
        {"$", 1883},
        {"0x", 1883},
        {"1883 ", 1883},
        {"\t1883", 1883},
        {"18.5", 1883},
        {"1e3", 1883},
        {"18a", 1883},
        {"$1G", 1883},
        {"--1", 1883},
        {"- 1", 1883},
        {"0$1", 1883},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadPortText(c.text), c.port) << '"' << c.text << '"';
}

TEST_F(LoginTest, PortAsJsonNumberIsReadThroughItsText) {
    Service.Answer(200, "OK", SignInAnswer("c", "u", "t", "18830"));
    std::string out;
    ASSERT_TRUE(Login(out));
    EXPECT_EQ(TKVMQTTTestAccess::ClientPara(Client).Port, 18830);
}

// Header injection: neither the host's station value nor the service's token
// may add header lines of its own.
TEST_F(LoginTest, LineBreaksNeverReachTheHeaderBlock) {
    Client.SetSpecId("st\r\nX-Injected: 1");
    Service.Answer(200, "OK", SignInAnswer("c", "u", "tok\\r\\nX-Other: 2\\n"));
    std::string out;
    ASSERT_TRUE(Login(out));
    ASSERT_TRUE(Login(out));
    const auto requests = Service.Requests();
    for (const auto& r : requests) {
        EXPECT_FALSE(r.HasHeader("X-Injected"));
        EXPECT_FALSE(r.HasHeader("X-Other"));
        EXPECT_EQ(r.Header("KV-SPEC-ID"), "stX-Injected: 1");
    }
    EXPECT_EQ(requests[1].Header("KV-ACCESS-TOKEN"), "tokX-Other: 2");
    EXPECT_EQ(TKVMQTTTestAccess::AccessToken(Client),
              "tok\r\nX-Other: 2\n");  // kept as the service sent it
}

TEST(LoginHttpsTest, VerifiedHttpsWorksAndUnverifiedFails) {
    kvtq::testing::TestCertificates certs;
    ScriptedHttpServer server(certs);
    server.Answer(200, "OK", SignInAnswer());
    TKVMQTT client;
    client.SetBaseUrl(server.Url());
    std::string out;
    EXPECT_FALSE(client.Login("u", "p", out));  // the system store does not know the test CA
    EXPECT_EQ(out.rfind(kServiceError, 0), 0u);
    TKVMQTTTestAccess::HttpClient(client).CAInfoForTesting = certs.CaFile();
    EXPECT_TRUE(client.Login("u", "p", out)) << out;

    kvtq::testing::TestCertificates other_host({"DNS:wrong.example"});
    ScriptedHttpServer impostor(other_host);
    impostor.Answer(200, "OK", SignInAnswer());
    client.SetBaseUrl(impostor.Url());
    TKVMQTTTestAccess::HttpClient(client).CAInfoForTesting = other_host.CaFile();
    EXPECT_FALSE(client.Login("u", "p", out));
    EXPECT_EQ(impostor.RequestCount(), 0u);
}

TEST_F(LoginTest, OnlyHttpAndHttpsAreFetched) {
    std::string out;
    for (const std::string base : {"ftp://127.0.0.1:21", "file:///etc", "gopher://127.0.0.1"}) {
        Client.SetBaseUrl(base);
        EXPECT_FALSE(Login(out)) << base;
        EXPECT_EQ(out.rfind(kServiceError, 0), 0u) << base;
    }
    Client.SetBaseUrl(Service.Url());
    Service.Enqueue(HttpAnswer::Redirect(302, "file:///etc/passwd"));
    EXPECT_FALSE(Login(out));
    EXPECT_EQ(out.rfind(kServiceError, 0), 0u);
}

// The exports on the library's own client object.
TEST(ExportsTest, SettingsTopicAndBuffers) {
    ScriptedHttpServer server;
    server.Answer(200, "OK", SignInAnswer("corp-9", "unit-9"));
    char out[256];

    std::memset(out, 'x', sizeof out);
    GetThisTopic(out);
    EXPECT_EQ(out[0], '\0');

    SetRegUrl(nullptr);
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(TQLogin("u", "p", out), 0);
    EXPECT_EQ(std::string(out).rfind(kServiceError, 0), 0u);

    SetRegUrl(server.Url().c_str());
    SetBusinessPhone("first");
    SetBusinessPhone("second");
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(TQLogin(nullptr, nullptr, out), 1);
    EXPECT_EQ(out[0], '\0');
    const auto request = server.Requests().back();
    EXPECT_EQ(request.body, R"({"c_uname":"","c_upswd":""})");
    EXPECT_EQ(request.Header("KV-SPEC-ID"), "second");

    ClearDLL();
    GetThisTopic(out);
    EXPECT_STREQ(out, "corp-9/unit-9");
    EXPECT_EQ(TQLogin("u", "p", out), 1);
    EXPECT_EQ(server.Requests().back().Header("KV-SPEC-ID"), "second");
    EXPECT_EQ(server.Requests().back().Header("KV-ACCESS-TOKEN"), "tok-1");
}

// Station values and tokens of blanks go out as they are, on the raw bytes.
TEST(ExportsTest, BlankStationValueAndTokenGoOutAsTheyAre) {
    ScriptedHttpServer server;
    SetRegUrl(server.Url().c_str());
    struct Case {
        const char* station;
        const char* token_json;  // as the sign-in answer writes it
        const char* token;
    } cases[] = {
        {"   ", "\\t", "\t"},
        {"\t", "   ", "   "},
        {" \t ", " ", " "},
    };
    char out[256];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token_json);
        SetBusinessPhone(c.station);
        server.Answer(200, "OK", SignInAnswer("c", "u", c.token_json));
        ASSERT_EQ(TQLogin("u", "p", out), 1) << out;
        ASSERT_EQ(TQLogin("u", "p", out), 1) << out;
        const std::string raw = server.Requests().back().raw;
        const std::string lines = std::string("\r\nKV-SPEC-ID:") + c.station +
                                  "\r\nKV-FRONT-TYPE:pc\r\nKV-ACCESS-TOKEN:" + c.token + "\r\n\r\n";
        EXPECT_NE(raw.find(lines), std::string::npos) << raw;
    }
    SetBusinessPhone(nullptr);
    SetRegUrl(nullptr);
}

// An https service that redirects to http would have the user name, the
// password and the token sent in clear: the sign-in fails instead, and
// nothing reaches the http address.
TEST(ExportsTest, SignInRedirectedFromHttpsToHttpFails) {
    kvtq::testing::TestCertificates certs;
    ScriptedHttpServer secure(certs);
    ScriptedHttpServer plain;
    plain.Answer(200, "OK", SignInAnswer());
    secure.Answer(HttpAnswer::Redirect(302, plain.Url() + "/login"));
    TKVMQTTTestAccess::HttpClient(*kvtq::client::ClientInstance).CAInfoForTesting = certs.CaFile();
    SetRegUrl(secure.Url().c_str());
    char out[256];
    EXPECT_EQ(TQLogin("user", "secret", out), 0);
    EXPECT_EQ(out, kServiceError + "Redirection from https to http refused");
    EXPECT_EQ(secure.RequestCount(), 1u);
    EXPECT_EQ(plain.ConnectionCount(), 0u);

    // Followed when it stays on https.
    secure.Answer(HttpAnswer::Redirect(302, secure.Url() + "/signin"));
    secure.AnswerPath("/signin", HttpAnswer::Ok(SignInAnswer()));
    EXPECT_EQ(TQLogin("user", "secret", out), 1) << out;
    EXPECT_EQ(secure.Requests().back().path, "/signin");
    TKVMQTTTestAccess::HttpClient(*kvtq::client::ClientInstance).CAInfoForTesting.clear();
    SetRegUrl(nullptr);
}

}  // namespace
