// Conversions between the station's ANSI code page (936) and UTF-8, with
// Windows' own table of that code page: every double-byte sequence of a lead
// byte 0x81-0xFE and a trail byte 0x40-0x7E or 0x80-0xFE is one character
// (the user-defined areas included), 0x80 is the euro sign and 0xFF is
// U+F8F5.
//
// Every text inside the library is an ANSI byte string; the code page is a
// process-wide fact. Pure ASCII text is returned unchanged without a table
// lookup, since that is the common case on the request road. The tables are
// read from ICU's "windows-936" converter once, at the first text that needs
// them; from then on every function is lock-free and thread-safe. Should ICU
// not provide the converter, a conversion that needs the tables throws
// std::runtime_error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvtq::platform {

// ANSI -> UTF-8, character by character as AnsiCharLength steps. A lead byte
// without a trail byte after it becomes "?" and the next byte is read on its
// own; so converting a text in pieces cut at character boundaries gives the
// same bytes as converting it whole. Embedded NUL bytes are kept.
std::string AnsiToUtf8(std::string_view ansi);

// UTF-8 -> ANSI. Each UTF-16 unit of a character that the code page lacks
// becomes one "?" (so a character beyond U+FFFF, two units, becomes "??"), as
// does each maximal ill-formed UTF-8 sequence. Embedded NUL bytes are kept.
std::string Utf8ToAnsi(std::string_view utf8);

// One UTF-16 code unit -> its ANSI form: one or two bytes, "?" when the code
// page lacks it (a lone surrogate included). Unit 0 gives one NUL byte.
std::string Utf16UnitToAnsi(std::uint16_t unit);

// Bytes of the ANSI character at `at` (which must be inside `text`): 2 for a
// lead byte (0x81-0xFE) followed by a trail byte (0x40-0x7E, 0x80-0xFE), else
// 1. A trail byte may look like ASCII ("\\", "]", a letter): whatever quotes
// or searches ANSI text must step by characters, or convert it first.
std::size_t AnsiCharLength(std::string_view text, std::size_t at) noexcept;

// True when every byte is below 0x80.
bool IsAscii(std::string_view text) noexcept;

// True when `text` is well-formed UTF-8 (no surrogates, nothing beyond
// U+10FFFF, no overlong forms).
bool IsUtf8(std::string_view text) noexcept;

// For the library's unload: frees what ICU keeps cached of the converter the
// tables were read from. Safe at any time; the tables themselves stay.
void ReleaseCodePageHandles() noexcept;

}  // namespace kvtq::platform
