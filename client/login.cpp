// Sign-in: the "/login" request and what its answer leaves in the client.
#include <cstdint>

#include "client/KvMqttClass.h"
#include "platform/ascii.h"

namespace kvtq::client {

namespace {

constexpr std::int32_t kDefaultBrokerPort = 1883;

std::string MemberText(const platform::JsonValue& value, const char* name) {
    return value.MemberAsAnsi(name);
}

}  // namespace

// Blanks (spaces only), one optional sign, then decimal digits within the
// 32-bit range, or "$", "x", "X", "0x", "0X" and hexadecimal digits below
// 2^32 (taken as two's complement); nothing may follow.
std::int32_t ReadPortText(const std::string& text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && text[i] == ' ') ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i >= n) return kDefaultBrokerPort;

    if (hex) {
        std::uint64_t value = 0;
        for (; i < n; ++i) {
            const int d = platform::HexDigitValue(text[i]);
            if (d < 0) return kDefaultBrokerPort;
            value = value * 16 + static_cast<std::uint64_t>(d);
            if (value > 0xFFFFFFFFull) return kDefaultBrokerPort;
        }
        std::uint32_t bits = static_cast<std::uint32_t>(value);
        if (negative) bits = 0u - bits;
        return static_cast<std::int32_t>(bits);
    }

    std::int64_t value = 0;
    for (; i < n; ++i) {
        const char c = text[i];
        if (!platform::IsDecimalDigit(c)) return kDefaultBrokerPort;
        value = value * 10 + (c - '0');
        if (value > 2147483648LL) return kDefaultBrokerPort;
    }
    if (negative) value = -value;
    if (value > 2147483647LL) return kDefaultBrokerPort;
    return static_cast<std::int32_t>(value);
}

bool TKVMQTT::Login(const std::string& user_name, const std::string& password, std::string& out) {
    out.clear();
    try {
        const platform::JsonValue answer =
            PostServiceRequest("/login", {{"c_uname", user_name}, {"c_upswd", password}});
        return ApplySignInAnswer(answer, out);
    } catch (const std::exception& e) {
        out = texts::LoginServiceError() + e.what();
        return false;
    }
}

bool TKVMQTT::ApplySignInAnswer(const platform::JsonValue& answer, std::string& out) {
    if (answer.MemberAsText("code") != "0") {
        out = MemberText(answer, "msg");
        return false;
    }

    const auto result = platform::JsonValue::ParseAnsi(answer.MemberAsAnsi("result"));
    if (!result) {
        out = texts::LoginAnswerMalformed();
        return false;
    }
    AccessToken = MemberText(*result, "access_token");
    LoginInfo.access_token = MemberText(*result, "access_token");
    LoginInfo.msgserverhost = MemberText(*result, "msgserverhost");
    LoginInfo.msgserverport = MemberText(*result, "msgserverport");
    LoginInfo.msgserveruser = MemberText(*result, "msgserveruser");
    LoginInfo.msgserverpswd = MemberText(*result, "msgserverpswd");

    const auto info = platform::JsonValue::ParseAnsi(result->MemberAsAnsi("info"));
    if (!info) {
        out = texts::LoginAnswerMalformed();
        return false;
    }
    LoginInfo.id = MemberText(*info, "id");
    LoginInfo.cid = MemberText(*info, "cid");
    LoginInfo.cuname = MemberText(*info, "cuname");
    LoginInfo.cuid = MemberText(*info, "cuid");
    LoginInfo.ctype = MemberText(*info, "ctype");

    RMqttClientPara para;
    para.OwnTopic = LoginInfo.cid + "/" + LoginInfo.cuid;
    para.Host = LoginInfo.msgserverhost;
    para.Port = ReadPortText(LoginInfo.msgserverport);
    para.User = LoginInfo.msgserveruser;
    para.Password = LoginInfo.msgserverpswd;
    {
        std::lock_guard<std::mutex> lock(ParaGuard);
        ClientPara = std::move(para);
    }
    return true;
}

std::string TKVMQTT::GetOwnTopic() const { return CurrentOwnTopic(); }

}  // namespace kvtq::client
