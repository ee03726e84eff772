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
    // value is ignored. A text whose first non-blank character (blanks: space,
    // tab, CR, LF) cannot begin a JSON value (an HTML page, a stray letter),
    // and the empty text, give one string value: the whole text less its
    // trailing blanks and line breaks. The letters t, f and n begin a value in
    // either case, but only the lower-case literals true, false and null read;
    // single quotes and comments are not JSON here either. A text that begins
    // like a JSON value but does not complete (malformed, cut off, 4 GiB or
    // more) gives no value; nesting depth has no limit.
    //
    // Inside strings, raw control characters read as themselves (AsText
    // writes them so, and its text must read back), and a "\u" escape of a
    // surrogate without its partner reads as "?". Numbers keep their written
    // form (0.1, 1e5, integers of any length) within the range of a double.
    static std::optional<JsonValue> Parse(std::string_view text);

    // A string value of the given text (std::length_error from 4 GiB on).
    static JsonValue FromString(std::string_view text);

    // Member `name` (exact, case-sensitive) of an object, as text: a string
    // gives its content, any other value its compact JSON (AsText); a missing
    // member, or any member of a value that is not an object, gives "". Of
    // several members of the same name the last one counts.
    std::string MemberAsText(std::string_view name) const;

    // The value as text: a string value gives its content unchanged; any
    // other value gives compact JSON without whitespace, in which only the
    // quotation mark, the backslash and NUL are escaped (NUL as \u0000),
    // non-ASCII characters are written directly, and object members keep
    // their order (all of them, repeated names included). Numbers appear as
    // written in the parsed text.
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

// Appends `utf8` as a JSON string (with its quotation marks) to `out`, with
// the standard escaping: quotation mark, backslash and every character below
// U+0020 escaped; everything else unchanged. The text must be UTF-8 (ANSI
// texts are converted first): escaping an ANSI text byte by byte would let a
// lead byte swallow the backslash of an escape.
void AppendJsonString(std::string& out, std::string_view utf8);

}  // namespace kvtq::platform
