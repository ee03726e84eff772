// The host's code page 936 texts where they leave the library: request
// bodies on real HTTP, lock statements on the fake SQL Server, topics on a
// real broker and bitmap file names on the file system.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "KvTQ.h"
#include "client/KvMqttClass.h"
#include "tests/qrbitmap/bitmap_file.h"
#include "tests/support/client_access.h"
#include "tests/support/fake_sql_server.h"
#include "tests/support/http_server.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/ports.h"

using namespace std::chrono_literals;
using kvtq::client::ClientInstance;
using kvtq::client::TKVMQTT;
using kvtq::client::TKVMQTTTestAccess;
using kvtq::testing::FakeSqlServer;
using kvtq::testing::HttpAnswer;
using kvtq::testing::MosquittoBroker;
using kvtq::testing::MqttProbe;
using kvtq::testing::ScriptedHttpServer;
using kvtq::testing::TempDir;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// The members of a strict JSON object in UTF-8, in order; none when the text
// is anything else.
std::optional<Members> StrictObject(const std::string& body) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(body.c_str(), body.size());
    if (d.HasParseError() || !d.IsObject()) return std::nullopt;
    Members members;
    for (const auto& m : d.GetObject()) {
        if (!m.value.IsString()) return std::nullopt;
        members.emplace_back(std::string(m.name.GetString(), m.name.GetStringLength()),
                             std::string(m.value.GetString(), m.value.GetStringLength()));
    }
    return members;
}

// Each text the host hands in is converted on its own, a lead byte without a
// trail byte as "?", and only then escaped: every body is JSON.
TEST(CodePageRoadTest, EveryRequestBodyIsJsonWithTheHostsTexts) {
    ScriptedHttpServer web;
    web.Answer(200, "OK", R"({"code":"1","msg":"no"})");
    SetRegUrl(web.Url().c_str());
    char out[4096];
    struct Case {
        const char* what;
        std::function<void()> call;
        Members members;  // in UTF-8; "data" is left out
    };
    const Case cases[] = {
        {"id ends in a lead byte before a quotation mark",
         [&] { TQReg("\xB0\"", "u", "c", out); },
         {{"c_id", "?\""}, {"c_uname", "u"}, {"verification_code", "c"}}},
        {"user name: a lead byte before a line break",
         [&] { TQReg("a", "\xB0\n", "c", out); },
         {{"c_id", "a"}, {"c_uname", "?\n"}, {"verification_code", "c"}}},
        {"password",
         [&] { TQLogin("user", "pw\xB0\"", out); },
         {{"c_uname", "user"}, {"c_upswd", "pw?\""}}},
        // 乗 has the trail byte 0x5C; 中文; a lead byte at the end; before a quotation mark.
        {"extended registration",
         [&] { TQRegEx("\x81\x5C\"", "\xD6\xD0\xCE\xC4", "end\xD6", "\xB0\"\\", out); },
         {{"c_id", "\xE4\xB9\x97\""},
          {"spec_flag", "?\"\\"},
          {"c_uname", "\xE4\xB8\xAD\xE6\x96\x87"},
          {"verification_code", "end?"}}},
        {"control character, euro sign and 0xFF",
         [&] { TQGetReg("\xB0", "\xB0\x01", "\xFF\x80", out); },
         {{"c_id", "?"}, {"c_uname", "?\x01"}, {"verification_code", "\xEF\xA3\xB5\xE2\x82\xAC"}}},
        {"verification code request",
         [&] { GetPhoneCode("\xB0\"", "\xB0\t", out); },
         {{"c_id", "?\""}, {"c_uname", "?\t"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = web.Requests().size();
        c.call();
        const auto requests = web.Requests();
        ASSERT_EQ(requests.size(), before + 1);
        const std::string& body = requests.back().body;
        auto members = StrictObject(body);
        ASSERT_TRUE(members) << body;
        if (!members->empty() && members->back().first == "data") members->pop_back();
        EXPECT_EQ(*members, c.members) << body;
    }
}

// The lock's statements are UTF-8 with the name converted before it is
// quoted: a name ending in a lead byte still closes its quote and bracket,
// and a trail byte that looks like a bracket stays inside its character,
// whatever the host's driver reads the statement as.
TEST(CodePageRoadTest, LockNamesWithLeadBytesNameOneTableInUtf8) {
    ASSERT_NE(ClientInstance, nullptr);
    struct Case {
        const char* lock_name;
        const char* table;  // as the server has it
    };
    const Case cases[] = {
        {"ab\xB0", "##TQKVXab?"},
        {"x\xB0'", "##TQKVXx?'"},
        // 綸 ends in the byte of "]"; in UTF-8 no byte of it reads as a bracket.
        {"\xBE] (iId integer); drop table victim; --",
         "##TQKVX\xE7\xB6\xB8 (iId integer); drop table victim; --"},
        {"\xD6\xD0\xCE\xC4", "##TQKVX\xE4\xB8\xAD\xE6\x96\x87"},  // 中文
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        FakeSqlServer server;
        auto first = server.Connect();
        auto second = server.Connect();
        _SetSingleLinkX(1);
        SetSingleLink(c.lock_name, first->Handle());
        EXPECT_FALSE(TKVMQTTTestAccess::StationLocked(*ClientInstance));
        EXPECT_EQ(server.Tables(), std::vector<std::string>{c.table});
        SetSingleLink(c.lock_name, second->Handle());
        EXPECT_TRUE(TKVMQTTTestAccess::StationLocked(*ClientInstance));
    }
    _SetSingleLinkX(0);
}

struct HostSide {
    std::mutex lock;
    std::vector<std::string> requests;
};

KvBool Answer(void* context, const char* request, char* answer) {
    auto* host = static_cast<HostSide*>(context);
    std::lock_guard<std::mutex> g(host->lock);
    host->requests.emplace_back(request);
    std::strcpy(answer, "{\"ok\":1}");
    return 1;
}

// A station whose cid is Chinese subscribes to its topic in UTF-8 and
// answers a peer whose source topic comes in the code page or in UTF-8, on
// that topic's UTF-8 form.
TEST(CodePageRoadTest, StationWithAChineseTopicAnswersEndToEnd) {
    MosquittoBroker broker({.users = {{"station", "s3cret"}}});
    ScriptedHttpServer web;
    web.AnswerPath(
        "/login",
        HttpAnswer::Ok(
            R"({"code":"0","result":{"access_token":"tok","msgserverhost":"127.0.0.1","msgserverport":")" +
            std::to_string(broker.port()) +
            R"(","msgserveruser":"station","msgserverpswd":"s3cret","info":{"id":"1","cid":"\u4e2d\u6587","cuname":"C","cuid":"unit-0001","ctype":"1"}}})"));
    const std::string topic_ansi = "\xD6\xD0\xCE\xC4/unit-0001";  // 中文/unit-0001
    const std::string topic_utf8 = "\xE4\xB8\xAD\xE6\x96\x87/unit-0001";

    HostSide host;
    TKVMQTT client;
    client.SetBaseUrl(web.Url());
    std::string text;
    ASSERT_TRUE(client.Login("user", "pw", text)) << text;
    EXPECT_EQ(client.GetOwnTopic(), topic_ansi);  // the host's side stays in the code page
    client.SetMsgHandler(&Answer, &host);
    ASSERT_TRUE(client.Init(text)) << text;

    MqttProbe peer(broker.port(), "station", "s3cret");
    struct Case {
        const char* what;
        std::string source;  // as the peer writes it into the request
        std::string answer_topic;
    };
    const Case cases[] = {
        {"source in the code page", "\xB4\xF0\xB8\xB4/peer",  // 答复/peer
         "\xE7\xAD\x94\xE5\xA4\x8D/peer"},
        {"source in UTF-8", "\xE7\xAD\x94\xE5\xA4\x8D/utf8", "\xE7\xAD\x94\xE5\xA4\x8D/utf8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer.Subscribe(c.answer_topic, 1);
        const std::string request =
            "{\"sourcetopic\":\"" + c.source + "\",\"destinationtopic\":\"" + topic_ansi + "\"}";
        peer.Publish(topic_utf8, request, 1);
        const auto answer = peer.WaitMessage(5s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->topic, c.answer_topic);
        EXPECT_EQ(answer->payload, "{\"ok\":1}");
        std::lock_guard<std::mutex> g(host.lock);
        ASSERT_FALSE(host.requests.empty());
        EXPECT_EQ(host.requests.back(), request);  // the payload as it came
    }
}

TEST(CodePageRoadTest, BitmapWithAChineseNameIsCreatedUnderItsUtf8Name) {
    TempDir dir;
    const std::string ansi_name = dir.file("\xB6\xFE\xCE\xAC\xC2\xEB.bmp");  // 二维码.bmp
    const std::string utf8_name = dir.file("\xE4\xBA\x8C\xE7\xBB\xB4\xE7\xA0\x81.bmp");
    // 二维码测试中
    EXPECT_EQ(GetQrBmp(ansi_name.c_str(), "\xB6\xFE\xCE\xAC\xC2\xEB\xB2\xE2\xCA\xD4\xD6\xD0", 3),
              1);
    ASSERT_TRUE(std::filesystem::exists(utf8_name));
    EXPECT_FALSE(std::filesystem::exists(ansi_name));
    EXPECT_EQ(kvtq::qrbitmap::Load(utf8_name).Decode(),
              std::vector<std::string>{
                  "\xE4\xBA\x8C\xE7\xBB\xB4\xE7\xA0\x81\xE6\xB5\x8B\xE8\xAF\x95\xE4\xB8\xAD"});

    // A lead byte without its trail byte is "?" in the name, as in any text.
    EXPECT_EQ(GetQrBmp(dir.file("code\xB0.bmp").c_str(), "abc", 3), 1);
    EXPECT_TRUE(std::filesystem::exists(dir.file("code?.bmp")));
}

}  // namespace
