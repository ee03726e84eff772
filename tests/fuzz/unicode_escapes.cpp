// TKVMQTT::DecodeUnicodeEscapes on arbitrary answer bytes.
//
// Each escape of two to six bytes ("\u" and one to four digits) becomes one
// or two ANSI bytes, so the result is never longer than its input (and so
// never more than twice as long); a bad escape raises RequestError with the
// message that names its group, and nothing else ever escapes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/KvMqttClass.h"
#include "tests/fuzz/fuzz_check.h"

using kvtq::client::RequestError;
using kvtq::client::TKVMQTT;

namespace {

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The message of a bad escape: "'$" + a group of at most four characters,
// one of them not a hexadecimal digit or none at all, + "' is not a valid
// integer value".
bool IsBadEscapeMessage(std::string_view message) {
    constexpr std::string_view kHead = "'$";
    constexpr std::string_view kTail = "' is not a valid integer value";
    if (message.size() < kHead.size() + kTail.size()) return false;
    if (message.substr(0, kHead.size()) != kHead) return false;
    if (message.substr(message.size() - kTail.size()) != kTail) return false;
    const std::string_view group =
        message.substr(kHead.size(), message.size() - kHead.size() - kTail.size());
    if (group.size() > 4) return false;
    if (group.empty()) return true;
    for (char c : group)
        if (!IsHex(c)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    try {
        const std::string output = TKVMQTT::DecodeUnicodeEscapes(input);
        FUZZ_CHECK(output.size() <= input.size());
        if (input.find("\\u") == std::string::npos) FUZZ_CHECK(output == input);
    } catch (const RequestError& e) {
        FUZZ_CHECK(input.find("\\u") != std::string::npos);
        FUZZ_CHECK(IsBadEscapeMessage(e.what()));
    }
    // Any other exception leaves this function, and libFuzzer reports it.
    return 0;
}
