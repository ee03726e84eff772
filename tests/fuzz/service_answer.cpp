// The handling of a web-service answer after the transport, on an arbitrary
// answer body: the request frame's reading of it (ReadServiceAnswer: "\u"
// decoding, code-page conversion, parse), then the sign-in's
// (ApplySignInAnswer) and what the registration calls hand the host (the
// answer rendered as text, in the ANSI code page).
//
// Properties: the answer reads as the tree reader the request frame was once
// built on reads its UTF-8 form (the same failures, renderings and member
// texts), and the sign-in leaves what that reading would have left; a
// rendered answer that is not a string parses again into the same value (the
// same rendering), and so does the text the host receives, read back from
// its code page; the sign-in's "result" and "info", when they come as
// objects, read as texts that parse again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "client/KvMqttClass.h"
#include "platform/codepage.h"
#include "platform/json.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/tree_reader.h"
#include "tests/support/client_access.h"

using kvtq::client::RequestError;
using kvtq::client::TKVMQTT;
using Access = kvtq::client::TKVMQTTTestAccess;
using kvtq::platform::AnsiToUtf8;
using kvtq::platform::JsonValue;
using kvtq::platform::Utf8ToAnsi;
using kvtq::reference::TreeValue;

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

// What the sign-in leaves in the client.
struct SignInState {
    bool ok = false;
    std::string out;
    std::string token;
    kvtq::client::RloginInfo info;
    kvtq::client::RMqttClientPara para;
};

void Expect(const SignInState& want, const TKVMQTT& client, bool ok, const std::string& out) {
    FUZZ_CHECK(ok == want.ok);
    FUZZ_CHECK(out == want.out);
    FUZZ_CHECK(Access::AccessToken(client) == want.token);
    const auto& a = Access::LoginInfo(client);
    const auto& b = want.info;
    FUZZ_CHECK(a.id == b.id && a.cid == b.cid && a.cuname == b.cuname && a.cuid == b.cuid &&
               a.ctype == b.ctype);
    FUZZ_CHECK(a.access_token == b.access_token && a.msgserverhost == b.msgserverhost &&
               a.msgserverport == b.msgserverport && a.msgserveruser == b.msgserveruser &&
               a.msgserverpswd == b.msgserverpswd);
    const auto& p = Access::ClientPara(client);
    const auto& q = want.para;
    FUZZ_CHECK(p.Host == q.Host && p.Port == q.Port && p.User == q.User &&
               p.Password == q.Password && p.OwnTopic == q.OwnTopic);
}

// The sign-in's steps on the tree reader's value, from `state`.
SignInState SignInByTree(const TreeValue& answer, SignInState state) {
    auto text = [](const TreeValue& v, const char* name) {
        return Utf8ToAnsi(v.MemberAsText(name));
    };
    state.ok = false;
    if (answer.MemberAsText("code") != "0") {
        state.out = text(answer, "msg");
        return state;
    }
    const std::optional<TreeValue> result = TreeValue::Parse(answer.MemberAsText("result"));
    if (!result) {
        state.out = kvtq::client::texts::LoginAnswerMalformed();
        return state;
    }
    state.token = text(*result, "access_token");
    state.info.access_token = text(*result, "access_token");
    state.info.msgserverhost = text(*result, "msgserverhost");
    state.info.msgserverport = text(*result, "msgserverport");
    state.info.msgserveruser = text(*result, "msgserveruser");
    state.info.msgserverpswd = text(*result, "msgserverpswd");
    const std::optional<TreeValue> info = TreeValue::Parse(result->MemberAsText("info"));
    if (!info) {
        state.out = kvtq::client::texts::LoginAnswerMalformed();
        return state;
    }
    state.info.id = text(*info, "id");
    state.info.cid = text(*info, "cid");
    state.info.cuname = text(*info, "cuname");
    state.info.cuid = text(*info, "cuid");
    state.info.ctype = text(*info, "ctype");
    state.para.OwnTopic = state.info.cid + "/" + state.info.cuid;
    state.para.Host = state.info.msgserverhost;
    state.para.Port = kvtq::client::ReadPortText(state.info.msgserverport);
    state.para.User = state.info.msgserveruser;
    state.para.Password = state.info.msgserverpswd;
    state.ok = true;
    state.out.clear();
    return state;
}

// The answer read by the tree reader as the request frame once read it;
// nothing when that reading fails.
std::optional<TreeValue> ReadByTree(const std::string& body) {
    try {
        return TreeValue::Parse(AnsiToUtf8(TKVMQTT::DecodeUnicodeEscapes(body)));
    } catch (const RequestError&) {
        return std::nullopt;
    }
}

// The sign-in on the answer, through the client's own reading of it, and
// the round trip of the texts of "result" and "info" it parses again.
void ReadSignIn(const JsonValue& answer, const TreeValue& tree) {
    // One client for the run, set to the same earlier sign-in every time.
    static TKVMQTT& client = *new TKVMQTT();
    SignInState before;
    before.token = "earlier-token";
    before.info.cid = "earlier";
    before.info.msgserverport = "1";
    before.para.OwnTopic = "earlier/topic";
    before.para.Port = 1;
    Access::AccessToken(client) = before.token;
    Access::LoginInfo(client) = before.info;
    Access::ClientPara(client) = before.para;
    std::string out;  // as Login hands it over
    const bool ok = client.ApplySignInAnswer(answer, out);
    if (ok) FUZZ_CHECK(out.empty());
    Expect(SignInByTree(tree, before), client, ok, out);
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
        // The request fails: a bad escape, or no JSON value.
    }
    const std::optional<TreeValue> tree = ReadByTree(body);
    FUZZ_CHECK(answer.has_value() == tree.has_value());
    if (!answer) return 0;
    FUZZ_CHECK(answer->IsObject() == tree->IsObject());
    FUZZ_CHECK(answer->IsString() == tree->IsString());
    FUZZ_CHECK(answer->AsAnsi() == Utf8ToAnsi(tree->AsText()));
    FUZZ_CHECK(answer->AsText() == tree->AsText());
    for (const char* name : {"code", "msg", "result"}) {
        FUZZ_CHECK(answer->MemberAsAnsi(name) == Utf8ToAnsi(tree->MemberAsText(name)));
        FUZZ_CHECK(answer->MemberAsText(name) == tree->MemberAsText(name));
    }

    ReadSignIn(*answer, *tree);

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
