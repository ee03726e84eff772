// GetQrBmp: the export around the QR writer returns 1 whatever happens.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "KvTQ.h"
#include "tests/qrbitmap/bitmap_file.h"
#include "tests/support/ports.h"

namespace {

using kvtq::qrbitmap::ExpectedSymbol;
using kvtq::qrbitmap::FromColor;
using kvtq::qrbitmap::Load;

TEST(QrExportTest, WritesTheBitmapAndAlwaysReturnsOne) {
    kvtq::testing::TempDir dir;
    const std::string file = dir.file("abc.bmp");
    EXPECT_EQ(GetQrBmp(file.c_str(), "abc", 3), 1);
    EXPECT_EQ(std::filesystem::file_size(file), 17154u);

    struct Case {
        const char* file;
        const char* text;
        int module_size;
    } failures[] = {
        {"none-1.bmp", nullptr, 3},       {"none-2.bmp", "", 3},
        {"none-3.bmp", "abc", 0},         {"none-4.bmp", "abc", -1},
        {"missing/none-5.bmp", "abc", 3},
    };
    for (const auto& c : failures) {
        const std::string path = dir.file(c.file);
        EXPECT_EQ(GetQrBmp(path.c_str(), c.text, c.module_size), 1) << c.file;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.file;
    }
    EXPECT_EQ(GetQrBmp(nullptr, "abc", 3), 1);
    EXPECT_EQ(GetQrBmp(nullptr, nullptr, 0), 1);
}

// What the export hands the writer, seen in the file: the text's UTF-8 form,
// case kept, as text (40 digits fit version 1 only in numeric mode) at level
// L (17 letters fit version 1 only there), one symbol, black on white with a
// quiet zone of two modules.
TEST(QrExportTest, TheExportsOwnArgumentsShowInTheFile) {
    kvtq::testing::TempDir dir;
    struct Case {
        const char* name;
        std::string ansi;
        std::string utf8;
        int module_size;
        int side;
    };
    const Case cases[] = {
        {"case kept", "Hello", "Hello", 4, 4 * 25},
        // 二维码 in code page 936: the symbol holds its nine UTF-8 bytes.
        {"converted to UTF-8", "\xB6\xFE\xCE\xAC\xC2\xEB", "\xE4\xBA\x8C\xE7\xBB\xB4\xE7\xA0\x81",
         3, 3 * 25},
        {"encoded as text", std::string(40, '7'), "", 2, 2 * 25},
        {"level L", std::string(17, 'q'), "", 3, 3 * 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string utf8 = c.utf8.empty() ? c.ansi : c.utf8;
        const std::string file = dir.file("code.bmp");
        EXPECT_EQ(GetQrBmp(file.c_str(), c.ansi.c_str(), c.module_size), 1);
        const auto bmp = Load(file);
        bmp.ExpectWellFormed();
        EXPECT_EQ(bmp.side(), c.side);
        bmp.ExpectPaintedFrom(*ExpectedSymbol(utf8), 2, c.module_size, FromColor(0x000000),
                              FromColor(0xFFFFFF));
        EXPECT_EQ(bmp.Decode(), std::vector<std::string>{utf8});
        EXPECT_FALSE(std::filesystem::exists(dir.file("code-01.bmp")));
        std::filesystem::remove(file);
    }
}

}  // namespace
