// platform::JsonValue on arbitrary bytes: Parse, MemberAsText and AsText.
//
// Input: one byte L, then L % 16 bytes of a member name, then the text.
// Properties:
// - the tree reader the reader replaced gives the same verdict, kind, text
//   and member text;
// - a value that is not a string renders (AsText) to a text that parses
//   again into a value of the same kind that renders to the same text, and
//   whose member of that name reads the same;
// - nested as a member of an object, such a value reads as that rendering
//   (null as the empty text);
// - a text that does not begin like a JSON value is the string value of
//   that text up to its first NUL, less trailing blanks, with no members.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ascii.h"
#include "platform/json.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/tree_reader.h"

using kvtq::platform::IsDecimalDigit;
using kvtq::platform::IsJsonBlank;
using kvtq::platform::JsonValue;

namespace {

// The text as the reader sees it: up to its first NUL.
std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

// The first character other than blanks, or NUL when there is none.
char FirstNonBlank(std::string_view text) {
    for (char c : text)
        if (!IsJsonBlank(c)) return c;
    return '\0';
}

bool CanBeginValue(char c) {
    return c == '{' || c == '[' || c == '"' || c == '-' || IsDecimalDigit(c) || c == 't' ||
           c == 'f' || c == 'n' || c == 'T' || c == 'F' || c == 'N';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t name_length = std::min<std::size_t>(all[0] & 0x0F, size - 1);
    const std::string_view name = all.substr(1, name_length);
    const std::string_view text = all.substr(1 + name_length);

    const std::optional<JsonValue> value = JsonValue::Parse(text);
    const std::optional<kvtq::reference::TreeValue> tree = kvtq::reference::TreeValue::Parse(text);
    FUZZ_CHECK(value.has_value() == tree.has_value());
    if (value) {
        FUZZ_CHECK(value->IsObject() == tree->IsObject());
        FUZZ_CHECK(value->IsString() == tree->IsString());
        FUZZ_CHECK(value->AsText() == tree->AsText());
        FUZZ_CHECK(value->MemberAsText(name) == tree->MemberAsText(name));
    }
    const std::string_view read = UpToNul(text);
    const char first = FirstNonBlank(read);
    if (first == '\0' || !CanBeginValue(first)) {
        // Not JSON at all: one string value of the text.
        FUZZ_CHECK(value.has_value());
        FUZZ_CHECK(value->IsString());
        std::string_view trimmed = read;
        while (!trimmed.empty() && IsJsonBlank(trimmed.back())) trimmed.remove_suffix(1);
        FUZZ_CHECK(value->AsText() == trimmed);
        FUZZ_CHECK(value->MemberAsText(name).empty());
        return 0;
    }
    if (!value) return 0;

    const std::string member = value->MemberAsText(name);
    if (!value->IsObject()) FUZZ_CHECK(member.empty());
    if (value->IsString()) return 0;

    const std::string rendered = value->AsText();
    FUZZ_CHECK(rendered.find('\0') == std::string::npos);
    const std::optional<JsonValue> again = JsonValue::Parse(rendered);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->IsObject() == value->IsObject());
    FUZZ_CHECK(!again->IsString());
    FUZZ_CHECK(again->AsText() == rendered);
    FUZZ_CHECK(again->MemberAsText(name) == member);

    // Nested as a member, the value reads as its rendering: the sign-in
    // reads "result" and "info" so and parses that text again.
    const std::optional<JsonValue> holder = JsonValue::Parse("{\"m\":" + rendered + "}");
    FUZZ_CHECK(holder.has_value());
    FUZZ_CHECK(holder->MemberAsText("m") == (rendered == "null" ? "" : rendered));
    return 0;
}
