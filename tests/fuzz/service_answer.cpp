// The handling of a web-service answer after the transport, on an arbitrary
// answer body: the steps PostServiceRequest takes after the POST ("\u"
// decoding, code-page conversion, parse), then what the sign-in reads of the
// answer and what the registration calls hand the host (the answer rendered
// as text, in the ANSI code page).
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

std::string MemberText(const JsonValue& value, const char* name) {
    return Utf8ToAnsi(value.MemberAsText(name));
}

// A non-string value's rendering reads back as itself.
void CheckRoundTrip(const JsonValue& value) {
    if (value.IsString()) return;
    const std::string rendered = value.AsText();
    const std::optional<JsonValue> again = JsonValue::Parse(rendered);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(!again->IsString());
    FUZZ_CHECK(again->AsText() == rendered);
}

// What the sign-in reads, in its order; a text of "result" or "info" that
// yields no value ends it as the sign-in does.
void ReadSignIn(const JsonValue& answer) {
    if (answer.MemberAsText("code") != "0") {
        (void)MemberText(answer, "msg");
        return;
    }
    const std::optional<JsonValue> result = JsonValue::Parse(answer.MemberAsText("result"));
    if (!result) return;
    CheckRoundTrip(*result);
    kvtq::client::RloginInfo info_fields;
    info_fields.access_token = MemberText(*result, "access_token");
    info_fields.msgserverhost = MemberText(*result, "msgserverhost");
    info_fields.msgserverport = MemberText(*result, "msgserverport");
    info_fields.msgserveruser = MemberText(*result, "msgserveruser");
    info_fields.msgserverpswd = MemberText(*result, "msgserverpswd");

    const std::optional<JsonValue> info = JsonValue::Parse(result->MemberAsText("info"));
    if (!info) return;
    CheckRoundTrip(*info);
    info_fields.id = MemberText(*info, "id");
    info_fields.cid = MemberText(*info, "cid");
    info_fields.cuname = MemberText(*info, "cuname");
    info_fields.cuid = MemberText(*info, "cuid");
    info_fields.ctype = MemberText(*info, "ctype");

    (void)kvtq::client::ReadPortText(info_fields.msgserverport);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);

    std::string decoded;
    try {
        decoded = TKVMQTT::DecodeUnicodeEscapes(body);
    } catch (const RequestError&) {
        return 0;  // the request fails with the conversion error
    }
    const std::optional<JsonValue> answer = JsonValue::Parse(AnsiToUtf8(decoded));
    if (!answer) return 0;  // the request fails: not JSON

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
