// TKVMQTT::DecodeUnicodeEscapes on arbitrary answer bytes.
//
// Properties: each escape of three to six bytes ("\u" and one to four
// digits) becomes one or two ANSI bytes, so the result is never longer than
// its input (the bound asked for, twice the input, follows); the call fails
// exactly when the scan of the rule meets a bad group, with RequestError and
// the message that names that group; nothing else ever escapes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/KvMqttClass.h"
#include "platform/ascii.h"
#include "tests/fuzz/fuzz_check.h"

using kvtq::client::RequestError;
using kvtq::client::TKVMQTT;
using kvtq::platform::IsHexDigit;

namespace {

// The rule's scan: from the start, each "\u" takes the (up to) four
// characters after it as its group; the first group that is empty or holds
// a character other than a hexadecimal digit fails the text.
std::optional<std::string> FirstBadGroup(std::string_view text) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find("\\u", pos);
        if (hit == std::string_view::npos) return std::nullopt;
        const std::string_view group = text.substr(hit + 2, 4);
        bool valid = !group.empty();
        for (char c : group) valid = valid && IsHexDigit(c);
        if (!valid) return std::string(group);
        pos = hit + 2 + group.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> bad = FirstBadGroup(input);
    try {
        const std::string output = TKVMQTT::DecodeUnicodeEscapes(input);
        FUZZ_CHECK(!bad);
        FUZZ_CHECK(output.size() <= input.size());
        if (input.find("\\u") == std::string::npos) FUZZ_CHECK(output == input);
    } catch (const RequestError& e) {
        FUZZ_CHECK(bad.has_value());
        // what() is a C string: a NUL in the group ends the message there.
        const std::string expected = "'$" + *bad + "' is not a valid integer value";
        FUZZ_CHECK(std::string(e.what()) == expected.substr(0, expected.find('\0')));
    }
    // Any other exception leaves this function, and libFuzzer reports it.
    return 0;
}
