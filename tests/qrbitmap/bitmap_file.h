// Bitmap files as the QR writer writes them, read back for tests: the
// standard 24-bit layout, every pixel, and the symbols zbar finds in them.
#pragma once

#include <gtest/gtest.h>
#include <qrencode.h>
#include <zbar.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qrbitmap/qrenc.h"

namespace kvtq::qrbitmap {

// Reads a written bitmap back into memory and judges it in two independent ways: against a symbol
// made directly by libqrencode, and by decoding it with zbar. Load hands the bytes from ReadFile
// to Bitmap, which owns them and takes numbers and pixels straight from their offsets. The side
// stored at offset 18 steers the row and pixel positions, so ExpectWellFormed belongs before the
// checks that rely on it. ExpectedSymbol supplies the reference that ExpectPaintedFrom compares
// with.
inline std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    // An empty file still yields an empty string here, so callers can tell it from a missing one,
    // which gives nullopt.
    out << in.rdbuf();
    return out.str();
}

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};
inline Rgb FromColor(std::int32_t color) {
    // Red sits in the low byte and the top byte is dropped: 0x112233 becomes r 0x33, g 0x22, b
    // 0x11.
    const auto c = static_cast<std::uint32_t>(color);
    return {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
            static_cast<std::uint8_t>(c >> 16)};
}
inline std::string Describe(Rgb c) {
    char text[32];
    std::snprintf(text, sizeof text, "rgb(%u,%u,%u)", c.r, c.g, c.b);
    return text;
}

// A written bitmap file, read by the standard layout.
class Bitmap {
public:
    explicit Bitmap(std::string bytes) : Bytes(std::move(bytes)) {}

    std::uint32_t U32(std::size_t at) const {
        std::uint32_t v = 0;
        // Little-endian, built from the highest byte down: 36 00 00 00 (hex) gives 54.
        for (int i = 3; i >= 0; --i) v = (v << 8) | Byte(at + static_cast<std::size_t>(i));
        return v;
    }
    std::uint16_t U16(std::size_t at) const {
        return static_cast<std::uint16_t>(Byte(at) | (Byte(at + 1) << 8));
    }
    // at() throws std::out_of_range past the end, so a short file ends the test instead of reading
    // stray memory.
    std::uint8_t Byte(std::size_t at) const { return static_cast<std::uint8_t>(Bytes.at(at)); }
    std::size_t size() const { return Bytes.size(); }

    int side() const { return static_cast<int>(U32(18)); }
    // Three bytes a pixel, rounded up to a multiple of four: side 25 takes 75 bytes and is stored
    // as 76.
    std::size_t stride() const { return (3 * static_cast<std::size_t>(side()) + 3) / 4 * 4; }
    // Offset of pixel row y counted from the top of the image.
    std::size_t RowAt(int y) const {
        // Rows are stored bottom up, so y = side - 1 lies at offset 54, right after the headers.
        return 54 + static_cast<std::size_t>(side() - 1 - y) * stride();
    }
    Rgb Pixel(int x, int y) const {
        const std::size_t at = RowAt(y) + 3 * static_cast<std::size_t>(x);
        return {Byte(at + 2), Byte(at + 1), Byte(at)};
    }

    // The layout of every well-formed file of ours.
    void ExpectWellFormed() const {
        // The fixed-offset reads below would throw on a shorter file. A failed ASSERT returns from
        // this function only; the caller goes on.
        ASSERT_GE(size(), 54u);
        EXPECT_EQ(Bytes.substr(0, 2), "BM");
        EXPECT_EQ(U32(2), size());
        EXPECT_EQ(U16(6), 0);
        EXPECT_EQ(U16(8), 0);
        EXPECT_EQ(U32(10), 54u);
        EXPECT_EQ(U32(14), 40u);
        EXPECT_GT(side(), 0);
        EXPECT_EQ(U32(22), U32(18));
        EXPECT_EQ(U16(26), 1);
        EXPECT_EQ(U16(28), 24);
        EXPECT_EQ(U32(30), 0u);
        EXPECT_EQ(U32(34), stride() * static_cast<std::size_t>(side()));
        for (std::size_t at : {38, 42, 46, 50}) EXPECT_EQ(U32(at), 0u) << "offset " << at;
        ASSERT_EQ(size(), 54 + stride() * static_cast<std::size_t>(side()));
        const std::size_t pixels = 3 * static_cast<std::size_t>(side());
        for (int y = 0; y < side(); ++y)
            for (std::size_t i = pixels; i < stride(); ++i)
                ASSERT_EQ(Byte(RowAt(y) + i), 0) << "fill byte of row " << y;
    }

    // Every pixel is `back` but the squares of the dark modules.
    void ExpectPaintedFrom(const QRcode& symbol, int margin, int module, Rgb fore, Rgb back) const {
        ASSERT_EQ(side(), module * (symbol.width + 2 * margin));
        for (int y = 0; y < side(); ++y) {
            for (int x = 0; x < side(); ++x) {
                // Pixel to module, less the margin: with module 3 and margin 2, x = 5 gives -1
                // (quiet zone) and x = 6 gives 0, the first column of the symbol.
                const int mx = x / module - margin;
                const int my = y / module - margin;
                const bool dark = mx >= 0 && my >= 0 && mx < symbol.width && my < symbol.width &&
                                  (symbol.data[my * symbol.width + mx] & 1);
                const Rgb want = dark ? fore : back;
                ASSERT_EQ(Pixel(x, y), want)
                    << "pixel (" << x << ", " << y << ") is " << Describe(Pixel(x, y))
                    << ", expected " << Describe(want);
            }
        }
    }

    // The data of every symbol zbar finds, as the bytes stored in it.
    std::vector<std::string> Decode() const {
        using namespace zbar;  // its C interface, declared in a namespace for C++
        const int n = side();
        std::vector<std::uint8_t> grey(static_cast<std::size_t>(n) * n);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const Rgb c = Pixel(x, y);
                grey[static_cast<std::size_t>(y) * n + x] =
                    static_cast<std::uint8_t>((299 * c.r + 587 * c.g + 114 * c.b) / 1000);
            }
        zbar_image_scanner_t* scanner = zbar_image_scanner_create();
        // ZBAR_NONE addresses all symbologies, so this must come before QR codes are switched on
        // again.
        zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
        zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
        // Keeps zbar from converting the data to text, so code page bytes come back as stored.
        zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
        zbar_image_t* image = zbar_image_create();
        zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
        zbar_image_set_size(image, static_cast<unsigned>(n), static_cast<unsigned>(n));
        // With no cleanup handler the image only borrows grey, which has to outlive it.
        zbar_image_set_data(image, grey.data(), grey.size(), nullptr);
        std::vector<std::string> found;
        if (zbar_scan_image(scanner, image) > 0) {
            for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s;
                 s = zbar_symbol_next(s))
                found.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
        }
        zbar_image_destroy(image);
        zbar_image_scanner_destroy(scanner);
        return found;
    }

private:
    std::string Bytes;
};

inline Bitmap Load(const std::string& path) {
    auto bytes = ReadFile(path);
    // Not fatal: a missing file is reported and becomes an empty Bitmap, whose size is 0.
    EXPECT_TRUE(bytes.has_value()) << path << " was not written";
    return Bitmap(bytes.value_or(std::string()));
}

inline SymbolPtr ExpectedSymbol(const std::string& utf8, QRecLevel level = QR_ECLEVEL_L,
                                int case_sensitive = 1) {
    // Version 1 is a minimum; libqrencode moves to a larger version when the text needs it.
    SymbolPtr symbol(QRcode_encodeString(utf8.c_str(), 1, level, QR_MODE_8, case_sensitive));
    EXPECT_TRUE(symbol);
    return symbol;
}

}  // namespace kvtq::qrbitmap
