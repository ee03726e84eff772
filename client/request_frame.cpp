// The one sequence of every web-service request: body, headers, POST,
// escape decoding and parse of the answer.
#include <cmath>
#include <cstring>

#include "client/KvMqttClass.h"
#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/codepage.h"

namespace kvtq::client {

namespace {

// SpecId comes from the host and AccessToken from the service: neither may
// smuggle header lines of its own into the request.
std::string WithoutLineBreaks(const std::string& value) {
    if (value.find_first_of("\r\n") == std::string::npos) return value;
    std::string clean;
    clean.reserve(value.size());
    for (char c : value)
        if (c != '\r' && c != '\n') clean.push_back(c);
    return clean;
}

// The local clock taken as UTC, to the nearest second, minus eight hours.
std::int64_t RequestTimestamp() {
    const std::int64_t ms = platform::LocalClockMs();
    std::int64_t secs = ms / 1000;
    std::int64_t rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        --secs;
    }
    if (rest >= 500) ++secs;
    return secs - 28800;
}

}  // namespace

platform::JsonValue TKVMQTT::PostServiceRequest(const std::string& path,
                                                const BodyMembers& members) {
    // Each text is converted before it is escaped: in the code page a lead
    // byte could take the backslash of an escape for its trail byte.
    std::string utf8_body = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) utf8_body.push_back(',');
        platform::AppendJsonString(utf8_body, platform::AnsiToUtf8(members[i].first));
        utf8_body.push_back(':');
        platform::AppendJsonString(utf8_body, platform::AnsiToUtf8(members[i].second));
    }
    utf8_body.push_back('}');

    // A request made while another is in progress (a host task re-entering an
    // export during the wait) fails before touching the client's settings.
    if (HttpClient->Busy()) throw RequestError("HTTP client is busy");

    std::string answer;
    try {
        HttpClient->URL = BaseUrl + path;
        HttpClient->ContentTypePost = "application/json";
        HttpClient->OnBeforeHeaderSend =
            [this](platform::THttpCli& sender, const std::string& method,
                   std::vector<std::string>& lines) { AddRequestHeaders(sender, method, lines); };
        answer = HttpClient->Post(utf8_body);
    } catch (const platform::HttpError& e) {
        throw RequestError(e.what());
    }

    return ReadServiceAnswer(answer);
}

platform::JsonValue TKVMQTT::ReadServiceAnswer(const std::string& body) {
    // Read in the code page as it came, without a UTF-8 copy of the whole.
    auto value = platform::JsonValue::ParseAnsi(DecodeUnicodeEscapes(body));
    if (!value) throw RequestError(texts::NotJsonAnswer());
    return std::move(*value);
}

void TKVMQTT::AddRequestHeaders(platform::THttpCli& /*sender*/, const std::string& /*method*/,
                                std::vector<std::string>& lines) {
    lines.push_back("KV-TIMESTAMP:" + std::to_string(RequestTimestamp()));
    lines.push_back("KV-SPEC-ID:" + WithoutLineBreaks(SpecId));
    lines.push_back("KV-FRONT-TYPE:pc");
    lines.push_back("KV-ACCESS-TOKEN:" + WithoutLineBreaks(AccessToken));
}

std::string TKVMQTT::DecodeUnicodeEscapes(const std::string& text) {
    std::string result;
    std::size_t pos = 0;
    std::size_t hit = text.find("\\u", pos);
    if (hit == std::string::npos) return text;
    result.reserve(text.size());
    while (hit != std::string::npos) {
        result.append(text, pos, hit - pos);
        const std::size_t group_start = hit + 2;
        const std::size_t group_len = std::min<std::size_t>(4, text.size() - group_start);
        const std::string group = text.substr(group_start, group_len);
        bool valid = group_len > 0;
        unsigned unit = 0;
        for (char c : group) {
            if (!platform::IsHexDigit(c)) {
                valid = false;
                break;
            }
            unit = unit * 16 + static_cast<unsigned>(platform::HexDigitValue(c));
        }
        if (!valid) throw RequestError("'$" + group + "' is not a valid integer value");
        result += platform::Utf16UnitToAnsi(static_cast<std::uint16_t>(unit));
        pos = group_start + group_len;
        hit = text.find("\\u", pos);
    }
    result.append(text, pos, std::string::npos);
    return result;
}

}  // namespace kvtq::client
