// TKVMQTT::HandleMessage on an arbitrary MQTT message, with a handler that
// answers. The client holds no broker connection, so nothing is published.
//
// Input: one control byte, then the payload.
//   bit 0     the retain flag
//   bits 1-2  the station's own topic (one of four)
//   bits 3-4  how the handler answers: a text, an empty text, no answer, or a
//             buffer filled to the end without a NUL
//   bit 5     no handler registered
// Properties: the handler is called exactly for a request that is not
// retained, parses (as the tree reader the road was once built on parses its
// UTF-8 form), has a non-empty "sourcetopic" and a "destinationtopic" equal
// to the own topic; when called it receives the payload up to its first NUL.
#include <mosquitto.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/KvMqttClass.h"
#include "platform/codepage.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/tree_reader.h"
#include "tests/support/client_access.h"

using kvtq::client::TKVMQTT;
using kvtq::client::TKVMQTTTestAccess;
using kvtq::platform::AnsiToUtf8;
using kvtq::platform::Utf8ToAnsi;
using kvtq::reference::TreeValue;

namespace {

// Own topics: plain, code page 936 (中文/unit), blanks around it, and the
// "/" that a sign-in without "cid" and "cuid" leaves.
constexpr const char* kOwnTopics[4] = {"corp-01/unit-0001", "\xD6\xD0\xCE\xC4/unit",
                                       " corp-01/unit-0001 ", "/"};

struct HostSide {
    int mode = 0;
    bool called = false;
    std::string request;
};

KvBool Handler(void* context, const char* request, char* answer) {
    auto* host = static_cast<HostSide*>(context);
    host->called = true;
    host->request = request;
    switch (host->mode) {
        case 0:
            std::memcpy(answer, "{\"ok\":1}", 9);
            return 1;
        case 1:
            answer[0] = '\0';
            return 1;
        case 2:
            return 0;
        default:
            std::memset(answer, 'z', KVTQ_ANSWER_BUFFER_SIZE);
            return 1;
    }
}

TKVMQTT& Client() {
    static TKVMQTT& client = *new TKVMQTT();  // lives as long as the process
    return client;
}

HostSide& Host() {
    static HostSide& host = *new HostSide();
    return host;
}

// The tests a request must pass, from the payload as it came.
bool Answerable(std::string_view payload, bool retain, const std::string& own_topic,
                bool registered) {
    if (retain || !registered) return false;
    const std::optional<TreeValue> value = TreeValue::Parse(AnsiToUtf8(payload));
    if (!value) return false;
    if (Utf8ToAnsi(value->MemberAsText("sourcetopic")).empty()) return false;
    return value->MemberAsText("destinationtopic") == AnsiToUtf8(own_topic);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    const bool retain = control & 1;
    const std::string own_topic = kOwnTopics[(control >> 1) & 3];
    const bool registered = !(control & 0x20);

    TKVMQTT& client = Client();
    HostSide& host = Host();
    TKVMQTTTestAccess::ClientPara(client).OwnTopic = own_topic;
    host.mode = (control >> 3) & 3;
    host.called = false;
    host.request.clear();
    client.SetMsgHandler(registered ? &Handler : nullptr, &host);

    // The payload as libmosquitto hands it over: as long as the message
    // says, with a NUL behind it; an empty payload as a null pointer.
    const std::size_t length = size - 1;
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    bytes.push_back(0);
    mosquitto_message message{};
    message.mid = 1;
    message.topic = nullptr;
    message.payload = length ? bytes.data() : nullptr;
    message.payloadlen = static_cast<int>(length);
    message.qos = 1;
    message.retain = retain;

    TKVMQTT::HandleMessage(&client, &message);

    const std::string_view payload(reinterpret_cast<const char*>(data + 1), length);
    FUZZ_CHECK(host.called == Answerable(payload, retain, own_topic, registered));
    if (host.called) FUZZ_CHECK(host.request == payload.substr(0, payload.find('\0')));
    return 0;
}
