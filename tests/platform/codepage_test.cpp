#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kvtq::platform {
namespace {

using namespace std::string_literals;

struct Case {
    std::string in;
    std::string want;
};

std::string Hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

TEST(AnsiToUtf8, Table) {
    const Case cases[] = {
        {""s, ""s},
        {"plain ascii\r\n"s, "plain ascii\r\n"s},
        {"a\0b\0"s, "a\0b\0"s},                                      // NULs kept
        {"\xD6\xD0\xCE\xC4"s, "\xE4\xB8\xAD\xE6\x96\x87"s},          // 中文
        {"x\xD6\xD0\0\xCE\xC4y"s, "x\xE4\xB8\xAD\0\xE6\x96\x87y"s},  // NUL between
        {"\x80"s, "\xE2\x82\xAC"s},                                  // the euro sign of CP936
        {"\x81\x5C"s, "\xE4\xB9\x97"s},                              // 乗: trail byte 0x5C
        {"\xA2\xE3z"s, "?z"s},                                       // undefined pair: one "?"
        {"\xA2\xE3\x5C"s, "?\\"s},                                   //
        {"ab\xD6"s, "ab?"s},                                         // lead byte at the end
        {"\xD6\"x"s, "?\"x"s},                                       // lead byte, no trail
        {"\xA1\x7F"s, "?\x7F"s},                                     // 0x7F is no trail byte
        {"\xFF\xFF"s, "??"s},                                        // 0xFF is never a lead
        {"\xD6\xD0\xFF\xCE\xC4"s, "\xE4\xB8\xAD?\xE6\x96\x87"s},     // conversion goes on
    };
    for (const auto& c : cases) EXPECT_EQ(AnsiToUtf8(c.in), c.want) << Hex(c.in);
}

TEST(Utf8ToAnsi, Table) {
    const Case cases[] = {
        {""s, ""s},
        {"a\0b"s, "a\0b"s},
        {"\xE4\xB8\xAD\xE6\x96\x87"s, "\xD6\xD0\xCE\xC4"s},  // 中文
        {"\xE2\x82\xAC"s, "\x80"s},                          // €
        {"\xE4\xB9\x97"s, "\x81\x5C"s},                      // 乗
        {"\xED\x95\x9C!"s, "?!"s},                           // 한: not in CP936
        {"\xF0\x9F\x98\x80."s, "?."s},                       // an emoji: one "?"
        {"\xC2\x80"s, "?"s},                                 // U+0080
        {"\xEF\xBF\xBD"s, "?"s},                             // U+FFFD
        {"\x80x"s, "?x"s},                                   // stray continuation byte
        {"\xE4\xB8"s, "?"s},                                 // cut off at the end
        {"\xE4\xB8z"s, "?z"s},                               // cut off before ASCII
        {"\xC0\xAF"s, "??"s},                                // overlong "/"
        {"\xED\xA0\x80"s, "???"s},                           // an encoded surrogate
        {"\xF5\x80\x80\x80"s, "????"s},                      // beyond U+10FFFF
        {"\xF0\x9F\x98"s, "?"s},                             //
        {"a\xFF"s
         "\xE4\xB8\xAD\0b"s,
         "a?\xD6\xD0\0b"s},  // goes on after a fault
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8ToAnsi(c.in), c.want) << Hex(c.in);
}

// Every pair of a lead and a trail byte reads as one character or one "?",
// never as bytes that could be taken for ASCII, and every defined character
// comes back unchanged.
TEST(CodePage, EveryDoubleBytePairRoundTrips) {
    int defined = 0;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail == 0x7F) continue;
            const std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
            const std::string utf8 = AnsiToUtf8(pair);
            if (utf8 == "?") continue;
            ++defined;
            ASSERT_FALSE(IsAscii(utf8)) << Hex(pair);
            ASSERT_EQ(Utf8ToAnsi(utf8), pair) << Hex(pair);
        }
    }
    EXPECT_GT(defined, 21000);  // GBK defines some 21,886 characters
}

TEST(Utf16UnitToAnsi, Table) {
    const struct {
        std::uint16_t unit;
        std::string want;
    } cases[] = {
        {0x0000, "\0"s},      {0x0041, "A"},        {0x007F, "\x7F"}, {0x4E2D, "\xD6\xD0"},
        {0x4E57, "\x81\x5C"},                        // 乗
        {0x20AC, "\x80"},     {0x00E9, "\xA8\xA6"},  // é
        {0x0080, "?"},        {0xD55C, "?"},        {0xD800, "?"},    {0xDBFF, "?"},
        {0xDC00, "?"},        {0xDFFF, "?"},        {0xFFFF, "?"},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf16UnitToAnsi(c.unit), c.want) << c.unit;
}

TEST(IsAscii, EveryPositionOfAWord) {
    EXPECT_TRUE(IsAscii(""));
    EXPECT_TRUE(IsAscii("\x7F\x01 0123456789abcdef"s + '\0'));
    for (std::size_t len = 1; len <= 19; ++len) {
        for (std::size_t pos = 0; pos < len; ++pos) {
            std::string s(len, 'a');
            s[pos] = '\x80';
            EXPECT_FALSE(IsAscii(s)) << len << " " << pos;
        }
    }
}

TEST(CodePage, LargeTextsGrowTheOutput) {
    // The euro sign triples in UTF-8, more than the first guess of the output.
    std::string ansi;
    for (int i = 0; i < 1 << 20; ++i) ansi += i % 3 == 0 ? "\x80" : i % 3 == 1 ? "\xD6\xD0" : "a";
    const std::string utf8 = AnsiToUtf8(ansi);
    EXPECT_EQ(utf8.size(), (1u << 20) / 3 * 7 + 3);
    EXPECT_EQ(Utf8ToAnsi(utf8), ansi);

    const std::string ascii(8 << 20, 'x');
    EXPECT_EQ(AnsiToUtf8(ascii), ascii);
}

TEST(CodePage, ConcurrentConversionsAndRelease) {
    const std::string ansi = "head \xD6\xD0\xCE\xC4 \x81\x5C \xFF tail"s;
    const std::string utf8 = "head \xE4\xB8\xAD\xE6\x96\x87 \xE4\xB9\x97 ? tail"s;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                if (AnsiToUtf8(ansi) != utf8) failures.fetch_add(1);
                if (Utf8ToAnsi(utf8) != "head \xD6\xD0\xCE\xC4 \x81\x5C ? tail"s)
                    failures.fetch_add(1);
                if (t == 0 && i % 50 == 0) ReleaseCodePageHandles();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    ReleaseCodePageHandles();
    EXPECT_EQ(AnsiToUtf8("\xD6\xD0"), "\xE4\xB8\xAD");  // works again after a release
}

}  // namespace
}  // namespace kvtq::platform
