// GetQrBmp: the export around the QR writer returns 1 whatever happens.
#include <gtest/gtest.h>

#include <filesystem>

#include "KvTQ.h"
#include "tests/support/ports.h"

namespace {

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

}  // namespace
