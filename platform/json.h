// The JSON reader of the library, with the reading rules the web service and
// the MQTT requests have always been read by.
//
// No tree is built: a value keeps its text, checked once when it is parsed,
// and every reading is one pass over that text that renders what it reads
// as it goes. Memory is the text, the result and one bit per open array or
// object, whatever the text's shape; nothing recurses.
//
// A value holds either UTF-8 text (Parse) or text in the ANSI code page
// (ParseAnsi), and reads out in either form; member names are UTF-8.
#pragma once

#include <memory>
#include <optional>
#include <span>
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
    // like a JSON value but does not complete (malformed, cut off) gives no
    // value; nesting depth has no limit.
    //
    // Inside strings, raw control characters read as themselves (AsText
    // writes them so, and its text must read back), and a "\u" escape of a
    // surrogate without its partner reads as "?". Numbers keep their written
    // form (0.1, 1e5, integers of any length) within the range of a double,
    // but for the integer -0, which reads as 0.
    static std::optional<JsonValue> Parse(std::string_view text);
    static std::optional<JsonValue> Parse(std::string&& text);  // keeps the text, no copy
    static std::optional<JsonValue> Parse(const char* text) {
        return Parse(std::string_view(text));
    }

    // The same for a text in the ANSI code page, read by its characters (a
    // trail byte that looks like ASCII is part of its character): the value
    // reads as Parse(AnsiToUtf8(text)) would.
    static std::optional<JsonValue> ParseAnsi(std::string text);

    // A string value of the given UTF-8 text.
    static JsonValue FromString(std::string_view text);

    // Member `name` (exact, case-sensitive) of an object, as text: a string
    // gives its content, null the empty text, any other value its compact
    // JSON (AsText); a missing member, or any member of a value that is not
    // an object, gives "". Of several members of the same name the last one
    // counts.
    std::string MemberAsText(std::string_view name) const;  // UTF-8
    std::string MemberAsAnsi(std::string_view name) const;  // ANSI code page

    // The value as text: a string value gives its content unchanged; any
    // other value gives compact JSON without whitespace, in which only the
    // quotation mark, the backslash and NUL are escaped (NUL as \u0000),
    // non-ASCII characters are written directly, and object members keep
    // their order (all of them, repeated names included). Numbers appear as
    // written in the parsed text (-0 as 0).
    std::string AsText() const;  // UTF-8
    std::string AsAnsi() const;  // ANSI code page

    bool IsObject() const noexcept;
    bool IsString() const noexcept;

    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(JsonValue&&) noexcept;
    ~JsonValue();

    struct Impl;

private:
    explicit JsonValue(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> State;
};

// One top-level member wanted by ReadAnsiMembers: either its ANSI text
// (`text`), or only whether its UTF-8 text equals `equals` (`equal`).
struct JsonMemberRead {
    std::string_view name{};
    std::string* text = nullptr;
    std::string_view equals{};
    bool* equal = nullptr;
};

// Reads the wanted members of an ANSI JSON text in one pass, exactly as
// ParseAnsi and MemberAsAnsi (or MemberAsText and a comparison) would, but
// with nothing kept of the text: false when it gives no object (no value, or
// a value that is not an object). `text` must be followed by a NUL
// (text.data()[text.size()] == '\0', as with std::string and libmosquitto's
// payloads); the first NUL ends it.
bool ReadAnsiMembers(std::string_view text, std::span<const JsonMemberRead> reads);

// Appends `utf8` as a JSON string (with its quotation marks) to `out`, with
// the standard escaping: quotation mark, backslash and every character below
// U+0020 escaped; everything else unchanged. The text must be UTF-8 (ANSI
// texts are converted first): escaping an ANSI text byte by byte would let a
// lead byte swallow the backslash of an escape.
void AppendJsonString(std::string& out, std::string_view utf8);

}  // namespace kvtq::platform
