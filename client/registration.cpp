// The account calls: reading registration information, plain and extended
// registration, and the verification-code request.
#include <openssl/evp.h>

#include <cstdio>
#include <exception>

#include "client/KvMqttClass.h"
#include "platform/clock.h"
#include "platform/codepage.h"

namespace kvtq::client {

namespace {

// MD5 of `data` as 32 lower-case hex digits, high half of each byte first.
std::string Md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1 ||
        length != 16)
        throw RequestError("MD5 digest unavailable");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(32);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0F]);
    }
    return hex;
}

// The "data" member: id, user name, the local date as yyyymmdd, the hour
// twice as HH, and the id again, taken over the texts as the host gave them
// (not their escaped form) in UTF-8. The clock is read once, so the date and
// both hours always belong to the same moment.
std::string VerificationDigest(const std::string& c_id, const std::string& c_uname) {
    const platform::LocalDateTime now = platform::SplitLocalClock(platform::LocalClockMs());
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d", now.year, now.month, now.day,
                  now.hour, now.hour);
    return Md5Hex(platform::AnsiToUtf8(c_id + c_uname + stamp + c_id));
}

}  // namespace

// The family shares everything but the path, the members and the failure
// text. The host receives the whole answer whatever its "code" says; only a
// request that produced no answer gives the fixed failure text, which names
// no cause.
bool TKVMQTT::RunRegistration(const std::string& path, const BodyMembers& members,
                              const std::string& failure_text, std::string& msg) {
    try {
        const platform::JsonValue answer = PostServiceRequest(path, members);
        const bool accepted = answer.MemberAsText("code") == "0";
        msg = answer.AsAnsi();
        return accepted;
    } catch (...) {
        msg = failure_text;
        return false;
    }
}

bool TKVMQTT::GetRegistration(const std::string& c_id, const std::string& c_uname,
                              const std::string& verification_code, std::string& msg) {
    return RunRegistration(
        "/pc/getregister",
        {{"c_id", c_id}, {"c_uname", c_uname}, {"verification_code", verification_code}},
        texts::GetRegistrationFailed(), msg);
}

bool TKVMQTT::Register(const std::string& c_id, const std::string& c_uname,
                       const std::string& verification_code, std::string& msg) {
    return RunRegistration(
        "/pc/register",
        {{"c_id", c_id}, {"c_uname", c_uname}, {"verification_code", verification_code}},
        texts::RegisterFailed(), msg);
}

bool TKVMQTT::RegisterEx(const std::string& c_id, const std::string& c_uname,
                         const std::string& verification_code, const std::string& spec_flag,
                         std::string& msg) {
    // The flag comes last from the host but travels second in the body.
    return RunRegistration("/pc/register",
                           {{"c_id", c_id},
                            {"spec_flag", spec_flag},
                            {"c_uname", c_uname},
                            {"verification_code", verification_code}},
                           texts::RegisterFailed(), msg);
}

bool TKVMQTT::RequestVerificationCode(const std::string& c_id, const std::string& c_uname,
                                      std::string& msg) {
    try {
        const std::string data = VerificationDigest(c_id, c_uname);
        const platform::JsonValue answer = PostServiceRequest(
            "/pc/getverificationcode", {{"c_id", c_id}, {"c_uname", c_uname}, {"data", data}});
        if (answer.MemberAsText("code") == "0") return true;
        msg = answer.MemberAsAnsi("msg");
        return false;
    } catch (const std::exception& e) {
        msg = texts::PhoneCodeFailedPrefix() + e.what();
        return false;
    } catch (...) {
        msg = texts::PhoneCodeFailedPrefix();
        return false;
    }
}

}  // namespace kvtq::client
