// The JSON reader of the library (over RapidJSON), with the reading rules
// the web service and the MQTT requests have always been read by.
//
// Texts here are UTF-8; callers convert from and to the ANSI code page.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kvtq::platform {

class JsonValue {
public:
    // Parses `text` up to its first NUL; whatever follows the first complete
    // value is ignored. A text whose first non-blank character cannot begin
    // a JSON value (an HTML page, a stray letter), and the empty text, give
    // one string value: the whole text less its trailing blanks and line
    // breaks. A text that begins like a JSON value but does not complete
    // (malformed, cut off, nested too deeply to be read safely) gives no
    // value.
    static std::optional<JsonValue> Parse(std::string_view text);

    // A string value of the given text.
    static JsonValue FromString(std::string_view text);

    // Member `name` (exact, case-sensitive) of an object, as text: a string
    // gives its content, any other value its compact JSON (AsText); a missing
    // member, or any member of a value that is not an object, gives "".
    std::string MemberAsText(std::string_view name) const;

    // The value as text: a string value gives its content unchanged; any
    // other value gives compact JSON without whitespace, in which only the
    // quotation mark, the backslash and NUL are escaped (NUL as \u0000),
    // non-ASCII characters are written directly, and object members keep
    // their order.
    std::string AsText() const;

    bool IsObject() const noexcept;
    bool IsString() const noexcept;

    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(JsonValue&&) noexcept;
    ~JsonValue();

    struct Impl;

private:
    explicit JsonValue(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Appends `text` as a JSON string (with its quotation marks) to `out`, with
// the standard escaping: quotation mark, backslash and every character below
// U+0020 escaped; everything else unchanged. Works on ANSI and UTF-8 alike.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace kvtq::platform
