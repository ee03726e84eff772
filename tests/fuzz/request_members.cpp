// The request road's reading of a payload (ReadAnsiMembers, as
// TKVMQTT::HandleMessage calls it) against the tree reader it replaced, on
// arbitrary payloads in the code page.
//
// Input: one control byte, then the payload.
//   bits 0-2  the station's own topic (one of eight)
// Properties: the reader finds an object exactly when the tree reader parses
// the payload's UTF-8 form into an object; then "sourcetopic" reads as the
// same ANSI text, and "destinationtopic" equals the own topic exactly when
// the tree reader's text of it does. JsonValue::ParseAnsi gives the same
// verdict and the same texts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codepage.h"
#include "platform/json.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/tree_reader.h"

using kvtq::platform::AnsiToUtf8;
using kvtq::platform::JsonMemberRead;
using kvtq::platform::JsonValue;
using kvtq::platform::Utf8ToAnsi;
using kvtq::reference::TreeValue;

namespace {

// Plain, code page 936 (中文/unit), a trail byte 0x5C (乗\), blanks around
// it, "/", empty, one that reads as a number, and one with a quotation mark.
constexpr std::string_view kOwnTopics[8] = {"corp-01/unit-0001",
                                            "\xD6\xD0\xCE\xC4/unit",
                                            "\x81\x5C/x",
                                            " corp-01/unit-0001 ",
                                            "/",
                                            "",
                                            "0",
                                            "a\"b"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view own_topic = kOwnTopics[data[0] & 7];
    // As libmosquitto hands it over: the bytes, then a NUL.
    const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string own_utf8 = AnsiToUtf8(own_topic);

    std::string source = "untouched";
    bool for_us = false;
    const JsonMemberRead reads[] = {
        {.name = "sourcetopic", .text = &source},
        {.name = "destinationtopic", .equals = own_utf8, .equal = &for_us},
    };
    const bool object = kvtq::platform::ReadAnsiMembers(payload, reads);

    const std::optional<TreeValue> tree = TreeValue::Parse(AnsiToUtf8(payload));
    FUZZ_CHECK(object == (tree && tree->IsObject()));
    if (object) {
        FUZZ_CHECK(source == Utf8ToAnsi(tree->MemberAsText("sourcetopic")));
        FUZZ_CHECK(for_us == (tree->MemberAsText("destinationtopic") == own_utf8));
    }

    const std::optional<JsonValue> value = JsonValue::ParseAnsi(payload);
    FUZZ_CHECK(value.has_value() == tree.has_value());
    if (value) {
        FUZZ_CHECK(value->IsObject() == object);
        FUZZ_CHECK(value->MemberAsAnsi("sourcetopic") ==
                   Utf8ToAnsi(tree->MemberAsText("sourcetopic")));
        FUZZ_CHECK(value->MemberAsText("destinationtopic") ==
                   tree->MemberAsText("destinationtopic"));
    }
    return 0;
}
