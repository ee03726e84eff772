// QR bitmap writer: a text as one QR symbol (libqrencode) painted into a
// 24-bit bitmap file, with a quiet zone and a module size of the caller's.
//
// The operations raise an exception on every failure (a symbol that cannot be
// had is a silent stop: nothing is written) and return no status.
#pragma once

#include <cstdint>
#include <string>

struct QRcode;
struct _QRcode_List;

namespace kvtq::qrbitmap {

// The writer's settings, shared by all calls; every MakeQrBitmap sets all of
// them but Hint before anything reads them.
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

// Colours are 0x00BBGGRR.
void MakeQrBitmap(const std::string& text, const std::string& file_name, std::int32_t Margin,
                  std::int32_t ModuleSize, std::int32_t EightBit, std::int32_t CaseSensitive,
                  std::int32_t Structured, std::int32_t Level, std::int32_t Raw,
                  std::int32_t ForeColor, std::int32_t BackColor);

void QREncodeToFile(const char* data, std::int32_t length, const std::string& file_name,
                    std::int32_t Margin, std::int32_t ModuleSize, std::int32_t EightBit,
                    std::int32_t CaseSensitive, std::int32_t Structured, std::int32_t Level,
                    std::int32_t ForeColor, std::int32_t BackColor);
void WriteSingleSymbol(const char* data, std::int32_t length, const std::string& file_name);
QRcode* EncodeSymbol(const char* data, std::int32_t length);
void WriteBitmap(const QRcode* symbol, const std::string& file_name);
_QRcode_List* EncodeStructuredSymbols(const char* data, std::int32_t length);
void WriteStructuredSymbols(const char* data, std::int32_t length, const std::string& file_name);

// The file names of a structured series: "<name>-NN<.bmp>" (see qrenc.cpp).
std::string StructuredFileName(const std::string& file_name, int number);

}  // namespace kvtq::qrbitmap
