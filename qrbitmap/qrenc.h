// QR bitmap writer: a text as one QR symbol (libqrencode) painted into a
// 24-bit bitmap file, with a quiet zone and a module size of the caller's.
//
// The operations raise an exception on every failure (a symbol that cannot be
// had is a silent stop: nothing is written) and return no status.
#pragma once

#include <qrencode.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kvtq::qrbitmap {

// The writer's settings, shared by all calls; every MakeQrBitmap sets all of
// them but Hint before anything reads them. Trivially destructible, so the
// unit's one instance needs no tear-down at unload.
struct QrSettings {
    std::int32_t Version = 1;
    std::int32_t Margin = 0;
    std::int32_t ModuleSize = 0;
    std::int32_t EightBit = 0;
    std::int32_t CaseSensitive = 0;
    std::int32_t Structured = 0;
    std::uint8_t Level = 0;
    std::uint8_t Hint = 2;           // QR_MODE_8, from load to unload
    std::uint8_t ForeColor[3] = {};  // red, green, blue
    std::uint8_t BackColor[3] = {};
};
QrSettings& Settings();

struct SymbolFree {
    void operator()(QRcode* symbol) const noexcept { QRcode_free(symbol); }
};
struct SeriesFree {
    void operator()(QRcode_List* series) const noexcept { QRcode_List_free(series); }
};
using SymbolPtr = std::unique_ptr<QRcode, SymbolFree>;
using SeriesPtr = std::unique_ptr<QRcode_List, SeriesFree>;

// Colours are 0x00BBGGRR.
void MakeQrBitmap(const std::string& text, const std::string& file_name, std::int32_t Margin,
                  std::int32_t ModuleSize, std::int32_t EightBit, std::int32_t CaseSensitive,
                  std::int32_t Structured, std::int32_t Level, std::int32_t Raw,
                  std::int32_t ForeColor, std::int32_t BackColor);

// data: length bytes followed by a NUL.
void QREncodeToFile(const char* data, std::int32_t length, const std::string& file_name,
                    std::int32_t Margin, std::int32_t ModuleSize, std::int32_t EightBit,
                    std::int32_t CaseSensitive, std::int32_t Structured, std::int32_t Level,
                    std::int32_t ForeColor, std::int32_t BackColor);
void WriteSingleSymbol(const char* data, std::int32_t length, const std::string& file_name);
SymbolPtr EncodeSymbol(const char* data, std::int32_t length);
void WriteBitmap(const QRcode* symbol, const std::string& file_name);
SeriesPtr EncodeStructuredSymbols(const char* data, std::int32_t length);
void WriteStructuredSymbols(const char* data, std::int32_t length, const std::string& file_name);

// The file names of a structured series, numbered from 1: "code.bmp" gives
// "code-01.bmp" (the ending kept as written, any letter case), "code" gives
// "code-01".
std::string StructuredFileName(const std::string& file_name, int number);

}  // namespace kvtq::qrbitmap
