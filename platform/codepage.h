// Conversions between the station's ANSI code page (936, GBK) and UTF-8.
//
// Every text inside the library is an ANSI byte string; the code page is a
// process-wide fact. Pure ASCII text is returned unchanged without touching
// iconv, since that is the common case on the request road. All functions are
// thread-safe; a conversion that iconv cannot provide at all throws
// std::runtime_error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvtq::platform {

// ANSI (CP936) -> UTF-8. A byte sequence the code page does not define
// becomes "?": a lead byte (0x81-0xFE) with a byte that may follow it
// (0x40-0x7E, 0x80-0xFE) counts as one character, so a trail byte that looks
// like ASCII never comes out on its own. Embedded NUL bytes are kept.
std::string AnsiToUtf8(std::string_view ansi);

// UTF-8 -> ANSI (CP936). A character the code page lacks becomes one "?",
// and so does each maximal invalid UTF-8 sequence. Embedded NUL bytes are kept.
std::string Utf8ToAnsi(std::string_view utf8);

// One UTF-16 code unit -> its ANSI form: one or two bytes, "?" when the code
// page lacks it (a lone surrogate included). Unit 0 gives one NUL byte.
std::string Utf16UnitToAnsi(std::uint16_t unit);

// Bytes of the ANSI character at `at` (which must be inside `text`): 2 for a
// lead byte (0x81-0xFE) followed by a byte that may follow it (0x40-0x7E,
// 0x80-0xFE), else 1. A trail byte may look like ASCII ("\\", "]", a letter):
// whatever quotes or searches ANSI text must step by characters.
std::size_t AnsiCharLength(std::string_view text, std::size_t at) noexcept;

// True when every byte is below 0x80.
bool IsAscii(std::string_view text) noexcept;

// Closes the iconv handles kept for reuse. For the library's unload; safe at
// any time (later conversions open handles again).
void ReleaseCodePageHandles() noexcept;

}  // namespace kvtq::platform
