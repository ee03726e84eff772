// Registration and verification-code requests through the exports, against a
// scripted web service on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "KvTQ.h"
#include "client/KvMqttClass.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/json.h"
#include "tests/support/http_server.h"
#include "tests/support/ports.h"

using namespace std::chrono_literals;
using kvtq::platform::Utf8ToAnsi;
using kvtq::testing::HttpAnswer;
using kvtq::testing::ScriptedHttpServer;

namespace {

std::string Ansi(const char* utf8) { return Utf8ToAnsi(utf8); }

// The local clock reading (as if UTC) of a calendar date and time.
std::int64_t LocalMs(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    using namespace std::chrono;
    const sys_days day{year{y} / month{mo} / std::chrono::day{d}};
    return duration_cast<milliseconds>(day.time_since_epoch()).count() +
           ((h * 60LL + mi) * 60LL + s) * 1000LL + ms;
}

// MD5 by the md5sum tool, as a check independent of the library's digest.
std::string Md5sum(const std::string& bytes) {
    kvtq::testing::TempDir dir;
    const std::string file = dir.file("input");
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string command = "md5sum < '" + file + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "md5sum did not start";
    char line[128] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    return got ? std::string(line, 32) : "md5sum gave nothing";
}

// A host's output buffer: filled with junk so the copy and its NUL show.
struct OutBuffer {
    std::vector<char> bytes = std::vector<char>(1 << 16, 'X');
    char* data() { return bytes.data(); }
    std::string text() const { return std::string(bytes.data()); }
};

// The library's failure texts, as their code page 936 bytes.
// 获取注册信息意外失败
const char kGetRegistrationFailed[] =
    "\xBB\xF1\xC8\xA1\xD7\xA2\xB2\xE1\xD0\xC5\xCF\xA2\xD2\xE2\xCD\xE2\xCA\xA7\xB0\xDC";
const char kRegisterFailed[] = "\xD7\xA2\xB2\xE1\xD2\xE2\xCD\xE2\xCA\xA7\xB0\xDC";  // 注册意外失败

// The three registration exports as one family, each with its path and
// failure text.
struct RegExport {
    const char* name;
    const char* path;
    std::string failure;
    std::function<KvBool(const char*, const char*, const char*, const char*, char*)> call;
};

const std::vector<RegExport>& RegExports() {
    static const std::vector<RegExport> exports = {
        {"TQGetReg", "/pc/getregister", kGetRegistrationFailed,
         [](const char* a, const char* b, const char* c, const char*, char* out) {
             return TQGetReg(a, b, c, out);
         }},
        {"TQReg", "/pc/register", kRegisterFailed,
         [](const char* a, const char* b, const char* c, const char*, char* out) {
             return TQReg(a, b, c, out);
         }},
        {"TQRegEx", "/pc/register", kRegisterFailed,
         [](const char* a, const char* b, const char* c, const char* d, char* out) {
             return TQRegEx(a, b, c, d, out);
         }},
    };
    return exports;
}

const std::string kPhoneCodePrefix =
    "\xBB\xF1\xC8\xA1\xD1\xE9\xD6\xA4\xC2\xEB\xCA\xA7\xB0\xDC:";  // 获取验证码失败:

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetRegUrl(Service.Url().c_str());
        kvtq::platform::SetLocalClockForTesting([] { return LocalMs(2024, 3, 5, 9, 30, 15, 250); });
    }
    void TearDown() override {
        SetRegUrl(nullptr);
        kvtq::platform::SetLocalClockForTesting(nullptr);
    }

    // Sends one verification-code request and returns the "data" it carried.
    std::string SentDigest(const char* id, const char* user) {
        Service.Answer(200, "OK", R"({"code":"0"})");
        OutBuffer out;
        GetPhoneCode(id, user, out.data());
        const auto body = kvtq::platform::JsonValue::Parse(Service.Requests().back().body);
        return body ? body->MemberAsText("data") : "no body";
    }

    ScriptedHttpServer Service;
};

TEST_F(RegistrationTest, BodiesCarryTheMembersInOrderEscapedAndInUtf8) {
    const std::string flag_body =
        R"({"c_id":"a","spec_flag":"d","c_uname":"b","verification_code":"c"})";
    const std::string plain_body = R"({"c_id":"a","c_uname":"b","verification_code":"c"})";
    // 錦 has 0x5C, a backslash, as its second byte in code page 936.
    const std::string id = "q\"\\", user = "\xe5\x5c" + Ansi("张三"), code = "1\n2\t";
    const std::string escaped_rest =
        "\"c_uname\":\"\xe9\x8c\xa6\xe5\xbc\xa0\xe4\xb8\x89\",\"verification_code\":\"1\\n2\\t\"}";

    Service.Answer(200, "OK", R"({"code":"0"})");
    for (const auto& e : RegExports()) {
        SCOPED_TRACE(e.name);
        const bool ex = std::string(e.name) == "TQRegEx";
        OutBuffer out;
        Service.ClearRequests();
        EXPECT_EQ(e.call("a", "b", "c", "d", out.data()), 1);
        EXPECT_EQ(e.call(id.c_str(), user.c_str(), code.c_str(), "f\"", out.data()), 1);
        EXPECT_EQ(e.call(nullptr, nullptr, nullptr, nullptr, out.data()), 1);

        const auto requests = Service.Requests();
        ASSERT_EQ(requests.size(), 3u);
        for (const auto& r : requests)
            EXPECT_EQ(r.request_line, std::string("POST ") + e.path + " HTTP/1.0");
        EXPECT_EQ(requests[0].body, ex ? flag_body : plain_body);
        EXPECT_EQ(requests[1].body, std::string(R"({"c_id":"q\"\\",)") +
                                        (ex ? R"("spec_flag":"f\"",)" : "") + escaped_rest);
        EXPECT_EQ(requests[2].body,
                  ex ? R"({"c_id":"","spec_flag":"","c_uname":"","verification_code":""})"
                     : R"({"c_id":"","c_uname":"","verification_code":""})");
    }
}

TEST_F(RegistrationTest, TheWholeAnswerIsRenderedAndCodeDecidesTheResult) {
    struct Case {
        const char* what;
        HttpAnswer answer;
        std::string expected_out;
        KvBool expected;
    };
    const Case cases[] = {
        {"number 0", HttpAnswer::Ok(R"({"code":0,"msg":"ok"})"), R"({"code":0,"msg":"ok"})", 1},
        {"text 0", HttpAnswer::Ok(R"({ "code" : "0" })"), R"({"code":"0"})", 1},
        {"text 00", HttpAnswer::Ok(R"({"code":"00"})"), R"({"code":"00"})", 0},
        {"blank 0", HttpAnswer::Ok(R"({"code":" 0"})"), R"({"code":" 0"})", 0},
        {"number 1", HttpAnswer::Ok(R"({"code":1,"msg":"no"})"), R"({"code":1,"msg":"no"})", 0},
        {"true", HttpAnswer::Ok(R"({"code":true})"), R"({"code":true})", 0},
        {"number -0", HttpAnswer::Ok(R"({"code":-0,"n":[-0,-0.0]})"), R"({"code":0,"n":[0,-0.0]})",
         1},
        {"text -0", HttpAnswer::Ok(R"({"code":"-0"})"), R"({"code":"-0"})", 0},
        {"null", HttpAnswer::Ok(R"({"code":null})"), R"({"code":null})", 0},
        {"missing", HttpAnswer::Ok(R"({"msg":"x"})"), R"({"msg":"x"})", 0},
        {"other case", HttpAnswer::Ok(R"({"Code":"0"})"), R"({"Code":"0"})", 0},
        {"nested only", HttpAnswer::Ok(R"({"data":{"code":"0"}})"), R"({"data":{"code":"0"}})", 0},
        {"nested and compact",
         HttpAnswer::Ok("{\n  \"code\": \"0\",\n  \"data\": { \"list\": [ 1, -2, { \"a\": null } ],"
                        " \"ok\": false, \"e\": {}, \"arr\": [ ] },\r\n  \"msg\": \"\"\n}\n"),
         R"({"code":"0","data":{"list":[1,-2,{"a":null}],"ok":false,"e":{},"arr":[]},"msg":""})",
         1},
        {"escapes to code-page characters",
         HttpAnswer::Ok(R"({"code":"1","msg":"\u6ce8\u518c\u5931\u8d25 \u0041"})"),
         "{\"code\":\"1\",\"msg\":\"" + Ansi("注册失败") + " A\"}", 0},
        // UTF-8 中 read as code page 936: one double-byte character, then a
        // lone byte the code page lacks.
        {"raw UTF-8 is read as code-page bytes",
         HttpAnswer::Ok("{\"code\":\"0\",\"m\":\"\xe4\xb8\xad\"}"),
         "{\"code\":\"0\",\"m\":\"\xe4\xb8?\"}", 1},
        {"line break, tab, quote, backslash, solidus",
         HttpAnswer::Ok(R"({"code":"0","msg":"a\nb\tc\"d\\e\/f"})"),
         "{\"code\":\"0\",\"msg\":\"a\nb\tc\\\"d\\\\e/f\"}", 1},
        {"quote in a name", HttpAnswer::Ok(R"({"code":"0","a\"b":1})"), R"({"code":"0","a\"b":1})",
         1},
        {"status 401 is an answer", HttpAnswer::Status(401, "Unauthorized", R"({"code":"0"})"),
         R"({"code":"0"})", 1},
        {"number", HttpAnswer::Ok("42"), "42", 0},
        {"string", HttpAnswer::Ok(R"("plain \"text\" \\ here")"), R"(plain "text" \ here)", 0},
        {"array", HttpAnswer::Ok(R"([1, "a", {"code":"0"}])"), R"([1,"a",{"code":"0"}])", 0},
        {"null", HttpAnswer::Ok("null"), "null", 0},
        {"HTML with status 200", HttpAnswer::Ok("<html><body>Hi</body></html>\r\n  \n"),
         "<html><body>Hi</body></html>", 0},
        {"empty body", HttpAnswer::Ok(""), "", 0},
    };
    for (const auto& e : RegExports()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(e.name) + ": " + c.what);
            Service.Answer(c.answer);
            OutBuffer out;
            EXPECT_EQ(e.call("1", "u", "v", "f", out.data()), c.expected);
            EXPECT_EQ(out.text(), c.expected_out);
        }
    }
}

TEST_F(RegistrationTest, AFailedRequestGivesTheFixedTextWhateverFailed) {
    struct Case {
        const char* what;
        HttpAnswer answer;
        std::string base;  // empty: the server
    };
    const Case cases[] = {
        {"object never closed", HttpAnswer::Ok(R"({"code":"0","msg":"x")"), ""},
        {"escaped backslash before user", HttpAnswer::Ok(R"({"code":"0","msg":"C:\\user"})"), ""},
        {"escape cut off at the end", HttpAnswer::Ok(R"({"code":"0"}\u)"), ""},
        {"status 500", HttpAnswer::Status(500, "Internal Server Error", R"({"code":"0"})"), ""},
        {"nobody listening", HttpAnswer::Ok(R"({"code":"0"})"),
         "http://127.0.0.1:" + std::to_string(kvtq::testing::FreeLoopbackPort())},
        {"no base address", HttpAnswer::Ok(R"({"code":"0"})"), "none"},
    };
    for (const auto& e : RegExports()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(e.name) + ": " + c.what);
            Service.Answer(c.answer);
            SetRegUrl(c.base.empty()     ? Service.Url().c_str()
                      : c.base == "none" ? ""
                                         : c.base.c_str());
            OutBuffer out;
            EXPECT_EQ(e.call("1", "u", "v", "f", out.data()), 0);
            EXPECT_EQ(out.text(), e.failure);
            EXPECT_EQ(out.bytes[e.failure.size()], '\0');
        }
    }
    EXPECT_EQ(RegExports()[0].failure.size(), 20u);
    EXPECT_EQ(RegExports()[1].failure.size(), 12u);
}

TEST_F(RegistrationTest, ASilentServiceFailsAfterTheIdleTimeout) {
    Service.Answer(HttpAnswer::Silent());
    OutBuffer out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TQReg("1", "u", "v", out.data()), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.text(), kRegisterFailed);
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 6s);

    // The client is usable again at once.
    Service.Answer(200, "OK", R"({"code":"0"})");
    EXPECT_EQ(TQReg("1", "u", "v", out.data()), 1);
}

TEST_F(RegistrationTest, PhoneCodeReportsAcceptanceOrTheServicesMessage) {
    struct Case {
        const char* what;
        HttpAnswer answer;
        KvBool expected;
        std::string expected_out;
    };
    const Case cases[] = {
        {"text 0 with msg", HttpAnswer::Ok(R"({"code":"0","msg":"sent"})"), 1, ""},
        {"number 0", HttpAnswer::Ok(R"({"code":0})"), 1, ""},
        {"number -0", HttpAnswer::Ok(R"({"code":-0})"), 1, ""},
        {"msg null", HttpAnswer::Ok(R"({"code":1,"msg":null})"), 0, ""},
        {"401 is an answer", HttpAnswer::Status(401, "Unauthorized", R"({"code":"0"})"), 1, ""},
        {"00, escaped msg", HttpAnswer::Ok(R"({"code":"00","msg":"\u9a8c\u8bc1\u7801\u9519"})"), 0,
         Ansi("验证码错")},
        {"blank 0", HttpAnswer::Ok(R"({"code":" 0","msg":"too often"})"), 0, "too often"},
        {"refused without msg", HttpAnswer::Ok(R"({"code":"1"})"), 0, ""},
        {"no code", HttpAnswer::Ok(R"({"msg":"no code"})"), 0, "no code"},
        {"Code", HttpAnswer::Ok(R"({"Code":"0","msg":"m"})"), 0, "m"},
        {"msg is an object", HttpAnswer::Ok(R"({"code":2,"msg":{"a":[1]}})"), 0, R"({"a":[1]})"},
        {"msg with a line break", HttpAnswer::Ok(R"({"code":2,"msg":"a\nb"})"), 0, "a\nb"},
        {"HTML with status 200", HttpAnswer::Ok("<html>busy</html>"), 0, ""},
        {"empty body", HttpAnswer::Ok(""), 0, ""},
        {"array", HttpAnswer::Ok(R"([{"code":"0","msg":"m"}])"), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Service.Answer(c.answer);
        OutBuffer out;
        EXPECT_EQ(GetPhoneCode("1", "u", out.data()), c.expected);
        EXPECT_EQ(out.text(), c.expected_out);
    }
}

TEST_F(RegistrationTest, PhoneCodeFailureCarriesTheFailuresOwnMessage) {
    struct Case {
        const char* what;
        HttpAnswer answer;
        std::string expected_tail;  // empty: any non-empty words
        std::string base;
    };
    const Case cases[] = {
        {"status 500", HttpAnswer::Status(500, "Internal Server Error", R"({"code":"0"})"),
         "Internal Server Error", ""},
        {"bad escape", HttpAnswer::Ok(R"({"code":"0","msg":"C:\\user"})"),
         "'$ser\"' is not a valid integer value", ""},
        {"escape cut off", HttpAnswer::Ok(R"({"code":"0"} \u)"), "'$' is not a valid integer value",
         ""},
        {"non-hex escape", HttpAnswer::Ok(R"({"code":"0","m":"\u00zz"})"),
         "'$00zz' is not a valid integer value", ""},
        {"object never closed", HttpAnswer::Ok(R"({"code":"0")"),
         kvtq::client::texts::NotJsonAnswer(), ""},
        {"nobody listening", HttpAnswer::Ok(R"({"code":"0"})"), "",
         "http://127.0.0.1:" + std::to_string(kvtq::testing::FreeLoopbackPort())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Service.Answer(c.answer);
        SetRegUrl(c.base.empty() ? Service.Url().c_str() : c.base.c_str());
        OutBuffer out;
        EXPECT_EQ(GetPhoneCode("1", "u", out.data()), 0);
        const std::string text = out.text();
        ASSERT_EQ(text.substr(0, kPhoneCodePrefix.size()), kPhoneCodePrefix);
        if (c.expected_tail.empty())
            EXPECT_GT(text.size(), kPhoneCodePrefix.size());
        else
            EXPECT_EQ(text.substr(kPhoneCodePrefix.size()), c.expected_tail);
    }
    EXPECT_EQ(kPhoneCodePrefix.size(), 15u);

    SetRegUrl(Service.Url().c_str());
    Service.Answer(HttpAnswer::Silent());
    OutBuffer out;
    EXPECT_EQ(GetPhoneCode("1", "u", out.data()), 0);
    EXPECT_EQ(out.text(), kPhoneCodePrefix + "Request aborted on timeout");
}

TEST_F(RegistrationTest, PhoneCodeBodyAndDigest) {
    struct Case {
        const char* what;
        std::string id, user;            // as the host gives them (code page 936)
        std::string id_json, user_json;  // as they must stand in the body (UTF-8, escaped)
        std::string digest_input;        // UTF-8, unescaped
    };
    const std::string zhang = Ansi("张三");  // 张三
    const Case cases[] = {
        {"ASCII", "1001", "alice", "1001", "alice", "1001alice2024030509091001"},
        {"non-ASCII user name", "1001", zhang, "1001", "张三", "1001张三2024030509091001"},
        {"escaped in the body only", "a\"b\\c", "x\ny\x01", R"(a\"b\\c)", R"(x\ny\u0001)",
         "a\"b\\cx\ny\x01"
         "2024030509"
         "09"
         "a\"b\\c"},
        {"empty", "", "", "", "", "202403050909"},
    };
    Service.Answer(200, "OK", R"({"code":"0"})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OutBuffer out;
        Service.ClearRequests();
        EXPECT_EQ(GetPhoneCode(c.id.c_str(), c.user.c_str(), out.data()), 1);
        EXPECT_EQ(out.text(), "");
        ASSERT_EQ(Service.RequestCount(), 1u);
        const auto request = Service.Requests()[0];
        EXPECT_EQ(request.request_line, "POST /pc/getverificationcode HTTP/1.0");
        const std::string digest = Md5sum(c.digest_input);
        ASSERT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
        EXPECT_EQ(request.body, "{\"c_id\":\"" + c.id_json + "\",\"c_uname\":\"" + c.user_json +
                                    "\",\"data\":\"" + digest + "\"}");
    }

    // Null pointers are empty texts.
    Service.ClearRequests();
    OutBuffer out;
    EXPECT_EQ(GetPhoneCode(nullptr, nullptr, out.data()), 1);
    EXPECT_EQ(Service.Requests()[0].body,
              "{\"c_id\":\"\",\"c_uname\":\"\",\"data\":\"" + Md5sum("202403050909") + "\"}");
}

TEST_F(RegistrationTest, DigestFollowsTheLocalDateAndHour) {
    struct Case {
        std::int64_t local_ms;
        const char* stamp;  // yyyymmddHH followed by HH
    };
    const Case cases[] = {
        {LocalMs(2024, 3, 5, 9, 0, 0, 0), "202403050909"},
        {LocalMs(2024, 3, 5, 9, 59, 59, 999), "202403050909"},
        {LocalMs(2024, 3, 5, 10, 0, 0, 0), "202403051010"},
        {LocalMs(2024, 12, 31, 23, 59, 59, 999), "202412312323"},
        {LocalMs(2025, 1, 1, 0, 0, 0, 0), "202501010000"},
    };
    std::vector<std::string> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamp);
        kvtq::platform::SetLocalClockForTesting([&] { return c.local_ms; });
        const std::string data = SentDigest("7", "bob");
        EXPECT_EQ(data, Md5sum(std::string("7bob") + c.stamp + "7"));
        seen.push_back(data);
    }
    // The same hour gives the same digest, the next hour another one.
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
    EXPECT_NE(seen[3], seen[4]);
}

}  // namespace
