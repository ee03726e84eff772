// The handling of a web-service answer after the transport, on an arbitrary
// answer body: the request frame's reading of it (ReadServiceAnswer: "\u"
// decoding, code-page conversion, parse), then the sign-in's
// (ApplySignInAnswer) and what the registration calls hand the host (the
// answer rendered as text, in the ANSI code page).
//
// Properties: a rendered answer that is not a string parses again into the
// same value (the same rendering), and so does the text the host receives,
// read back from its code page; the sign-in's "result" and "info", when they
// come as objects, read as texts that parse again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "client/KvMqttClass.h"
#include "platform/codepage.h"
#include "platform/json.h"
#include "tests/fuzz/fuzz_check.h"

using kvtq::client::RequestError;
using kvtq::client::TKVMQTT;
using kvtq::platform::AnsiToUtf8;
using kvtq::platform::JsonValue;
using kvtq::platform::Utf8ToAnsi;

namespace {

// A non-string value's rendering reads back as itself.
void CheckRoundTrip(const JsonValue& value) {
    if (value.IsString()) return;
    const std::string rendered = value.AsText();
    const std::optional<JsonValue> again = JsonValue::Parse(rendered);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(!again->IsString());
    FUZZ_CHECK(again->AsText() == rendered);
}

// The sign-in on the answer, through the client's own reading of it, and
// the round trip of the texts of "result" and "info" it parses again.
void ReadSignIn(const JsonValue& answer) {
    // One client for the run: a sign-in overwrites what an earlier one left.
    static TKVMQTT& client = *new TKVMQTT();
    std::string out;
    if (client.ApplySignInAnswer(answer, out)) FUZZ_CHECK(out.empty());
    if (answer.MemberAsText("code") != "0") return;
    const std::optional<JsonValue> result = JsonValue::Parse(answer.MemberAsText("result"));
    if (!result) return;
    CheckRoundTrip(*result);
    const std::optional<JsonValue> info = JsonValue::Parse(result->MemberAsText("info"));
    if (info) CheckRoundTrip(*info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);

    std::optional<JsonValue> answer;
    try {
        answer = TKVMQTT::ReadServiceAnswer(body);
    } catch (const RequestError&) {
        return 0;  // the request fails: a bad escape, or no JSON value
    }

    ReadSignIn(*answer);

    // The registration calls: the host receives the rendered answer in its
    // code page, whatever the "code".
    const std::string rendered = answer->AsText();
    const std::string for_host = Utf8ToAnsi(rendered);
    CheckRoundTrip(*answer);
    if (!answer->IsString()) {
        // Read back from the host's code page, the text is still the JSON it
        // was (characters the code page lacks are "?", structure untouched).
        const std::string back = AnsiToUtf8(for_host);
        const std::optional<JsonValue> host_view = JsonValue::Parse(back);
        FUZZ_CHECK(host_view.has_value());
        FUZZ_CHECK(host_view->IsObject() == answer->IsObject());
        FUZZ_CHECK(host_view->AsText() == back);
    }
    return 0;
}
