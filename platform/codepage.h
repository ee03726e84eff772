// Conversions between the station's ANSI code page (936, GBK) and UTF-8.
//
// Every text inside the library is an ANSI byte string; the code page is a
// process-wide fact. Pure ASCII text is returned unchanged without touching
// iconv, since that is the common case on the request road.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvtq::platform {

// ANSI (CP936) -> UTF-8. A byte sequence the code page does not define
// becomes "?". Embedded NUL bytes are kept.
std::string AnsiToUtf8(std::string_view ansi);

// UTF-8 -> ANSI (CP936). A character the code page lacks, and any invalid
// UTF-8 sequence, becomes "?". Embedded NUL bytes are kept.
std::string Utf8ToAnsi(std::string_view utf8);

// One UTF-16 code unit -> its ANSI form: one or two bytes, "?" when the code
// page lacks it (a lone surrogate included). Unit 0 gives one NUL byte.
std::string Utf16UnitToAnsi(std::uint16_t unit);

// True when every byte is below 0x80.
bool IsAscii(std::string_view text) noexcept;

}  // namespace kvtq::platform
