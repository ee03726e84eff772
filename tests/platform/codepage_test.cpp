#include "platform/codepage.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <atomic>
#include <random>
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

// ICU's windows-936 converter used directly, as the reference: whatever it
// cannot convert becomes "?".
class Windows936 {
public:
    Windows936() {
        UErrorCode error = U_ZERO_ERROR;
        Converter = ucnv_open("windows-936", &error);
        EXPECT_TRUE(U_SUCCESS(error)) << u_errorName(error);
        ucnv_setToUCallBack(Converter, &QuestionMarkToU, nullptr, nullptr, nullptr, &error);
        ucnv_setFromUCallBack(Converter, &QuestionMarkFromU, nullptr, nullptr, nullptr, &error);
    }
    ~Windows936() { ucnv_close(Converter); }
    Windows936(const Windows936&) = delete;
    Windows936& operator=(const Windows936&) = delete;

    std::u16string ToUtf16(const std::string& ansi) {
        std::u16string out(ansi.size() + 1, u'\0');
        UErrorCode error = U_ZERO_ERROR;
        const int32_t n = ucnv_toUChars(Converter, out.data(), static_cast<int32_t>(out.size()),
                                        ansi.data(), static_cast<int32_t>(ansi.size()), &error);
        EXPECT_TRUE(U_SUCCESS(error)) << u_errorName(error);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    std::string ToUtf8(const std::string& ansi) { return Utf8Of(ToUtf16(ansi)); }

    std::string FromUtf16(const std::u16string& units) {
        std::string out(units.size() * 2 + 1, '\0');
        UErrorCode error = U_ZERO_ERROR;
        const int32_t n = ucnv_fromUChars(Converter, out.data(), static_cast<int32_t>(out.size()),
                                          units.data(), static_cast<int32_t>(units.size()), &error);
        EXPECT_TRUE(U_SUCCESS(error)) << u_errorName(error);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

    static std::string Utf8Of(const std::u16string& units) {
        std::string out(units.size() * 3 + 1, '\0');
        int32_t n = 0;
        UErrorCode error = U_ZERO_ERROR;
        u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &n, units.data(),
                    static_cast<int32_t>(units.size()), &error);
        EXPECT_TRUE(U_SUCCESS(error)) << u_errorName(error);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

private:
    static void QuestionMarkToU(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                                UConverterCallbackReason reason, UErrorCode* error) {
        if (reason > UCNV_IRREGULAR) return;
        *error = U_ZERO_ERROR;
        const UChar q = u'?';
        ucnv_cbToUWriteUChars(args, &q, 1, 0, error);
    }
    static void QuestionMarkFromU(const void*, UConverterFromUnicodeArgs* args, const UChar*,
                                  int32_t, UChar32, UConverterCallbackReason reason,
                                  UErrorCode* error) {
        if (reason > UCNV_IRREGULAR) return;
        *error = U_ZERO_ERROR;
        ucnv_cbFromUWriteBytes(args, "?", 1, 0, error);
    }

    UConverter* Converter = nullptr;
};

TEST(AnsiToUtf8, Table) {
    const Case cases[] = {
        {""s, ""s},
        {"plain ascii\r\n"s, "plain ascii\r\n"s},
        {"a\0b\0"s, "a\0b\0"s},                                      // NULs kept
        {"\xD6\xD0\xCE\xC4"s, "\xE4\xB8\xAD\xE6\x96\x87"s},          // 中文
        {"x\xD6\xD0\0\xCE\xC4y"s, "x\xE4\xB8\xAD\0\xE6\x96\x87y"s},  // NUL between
        {"\x80"s, "\xE2\x82\xAC"s},                                  // the euro sign
        {"\xFF"s, "\xEF\xA3\xB5"s},                                  // U+F8F5
        {"\x81\x5C"s, "\xE4\xB9\x97"s},                              // 乗: trail byte 0x5C
        {"\xA1\x40"s, "\xEE\x93\x86"s},                              // U+E4C6, user-defined
        {"\xA8\xBF"s, "\xEE\x9F\x88"s},                              // U+E7C8
        {"\xFE\x50"s, "\xEE\xA0\x95"s},                              // U+E815
        {"\xAA\xA1"s, "\xEE\x80\x80"s},                              // U+E000
        {"\xA2\xE3z"s, "\xEE\x9D\xACz"s},                            // U+E76C
        {"ab\xD6"s, "ab?"s},                                         // lead byte at the end
        {"\xD6\"x"s, "?\"x"s},                                       // lead byte, no trail
        {"\xD6\\\\"s, "\xE8\xAC\x80\\"s},                            // 謀 (0x5C trail), "\\"
        {"\xA1\x7F"s, "?\x7F"s},                                     // 0x7F is no trail byte
        {"\xA1\xFF"s, "?\xEF\xA3\xB5"s},                             // nor is 0xFF
        {"\xB0\xB0\""s, "\xE9\x9E\x8D\""s},                          // 鞍: the lead pairs first
        {"\xD6\xD0\xFF\xCE\xC4"s, "\xE4\xB8\xAD\xEF\xA3\xB5\xE6\x96\x87"s},
    };
    for (const auto& c : cases) EXPECT_EQ(AnsiToUtf8(c.in), c.want) << Hex(c.in);
}

TEST(Utf8ToAnsi, Table) {
    const Case cases[] = {
        {""s, ""s},
        {"a\0b"s, "a\0b"s},
        {"\xE4\xB8\xAD\xE6\x96\x87"s, "\xD6\xD0\xCE\xC4"s},  // 中文
        {"\xE2\x82\xAC"s, "\x80"s},                          // €
        {"\xEF\xA3\xB5"s, "\xFF"s},                          // U+F8F5
        {"\xE4\xB9\x97"s, "\x81\x5C"s},                      // 乗
        {"\xEE\x80\x80"s, "\xAA\xA1"s},                      // U+E000
        {"\xED\x95\x9C!"s, "?!"s},                           // 한: not in the code page
        {"\xF0\x9F\x98\x80."s, "??."s},                      // an emoji: two UTF-16 units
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

// Every single byte and each of the 23,940 double-byte sequences, both ways,
// against ICU's windows-936 itself; each sequence is one character that comes
// back as itself, as on Windows.
TEST(CodePage, AgreesWithTheWindowsTableForEverySequence) {
    Windows936 icu;
    for (int b = 0; b <= 0xFF; ++b) {
        const std::string byte(1, static_cast<char>(b));
        ASSERT_EQ(AnsiToUtf8(byte), icu.ToUtf8(byte)) << Hex(byte);
        if (b < 0x81 || b == 0xFF) {
            ASSERT_EQ(Utf8ToAnsi(AnsiToUtf8(byte)), byte) << Hex(byte);
        }
    }
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail == 0x7F) continue;
            const std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
            const std::u16string unit = icu.ToUtf16(pair);
            ASSERT_EQ(unit.size(), 1u) << Hex(pair);
            ASSERT_NE(unit, u"?") << Hex(pair);
            const std::string utf8 = AnsiToUtf8(pair);
            ASSERT_EQ(utf8, Windows936::Utf8Of(unit)) << Hex(pair);
            ASSERT_EQ(Utf8ToAnsi(utf8), icu.FromUtf16(unit)) << Hex(pair);
            ASSERT_EQ(Utf8ToAnsi(utf8), pair) << Hex(pair);
            ASSERT_EQ(Utf16UnitToAnsi(unit[0]), pair) << Hex(pair);
        }
    }
    // And every UTF-16 unit the other way, the ones the code page lacks too.
    for (int u = 0; u <= 0xFFFF; ++u) {
        const std::u16string unit(1, static_cast<char16_t>(u));
        ASSERT_EQ(Utf16UnitToAnsi(static_cast<std::uint16_t>(u)), icu.FromUtf16(unit)) << u;
    }
}

// Whole texts of every kind of byte read as ICU reads them, and a text
// converted in pieces cut at character boundaries reads as the whole.
TEST(CodePage, TextsReadAsIcuReadsThemWholeOrInPieces) {
    Windows936 icu;
    std::mt19937 rng(936);
    const unsigned char kinds[] = {'a',  '"',  '\\', ']',  '\'', 0x00, 0x7F, 0x80,
                                   0x81, 0xB0, 0xFE, 0xFF, 0x40, 0x5C, 0xA1};
    for (int round = 0; round < 3000; ++round) {
        std::string text(rng() % 24, '\0');
        for (char& c : text)
            c = static_cast<char>(rng() % 2 ? kinds[rng() % sizeof kinds] : rng() & 0xFF);
        const std::string whole = AnsiToUtf8(text);
        ASSERT_EQ(whole, icu.ToUtf8(text)) << Hex(text);

        std::string pieces;
        std::size_t from = 0;
        for (std::size_t i = 0; i < text.size(); i += AnsiCharLength(text, i)) {
            if (rng() % 3 == 0) {
                pieces += AnsiToUtf8(std::string_view(text).substr(from, i - from));
                from = i;
            }
        }
        pieces += AnsiToUtf8(std::string_view(text).substr(from));
        ASSERT_EQ(pieces, whole) << Hex(text);
    }
}

TEST(Utf16UnitToAnsi, Table) {
    const struct {
        std::uint16_t unit;
        std::string want;
    } cases[] = {
        {0x0000, "\0"s},      {0x0041, "A"},        {0x007F, "\x7F"},
        {0x4E2D, "\xD6\xD0"}, {0x4E57, "\x81\x5C"},  // 乗
        {0x20AC, "\x80"},     {0x00E9, "\xA8\xA6"},  // é
        {0xE4C6, "\xA1\x40"}, {0xF8F5, "\xFF"},     {0x0080, "?"},
        {0xD55C, "?"},        {0xD800, "?"},        {0xDBFF, "?"},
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

TEST(IsUtf8, Table) {
    const struct {
        std::string text;
        bool utf8;
    } cases[] = {
        {"", true},
        {"plain/topic\0x"s, true},
        {"\xE7\xAD\x94\xE5\xA4\x8D/peer", true},  // 答复 in UTF-8
        {"\xF0\x9F\x98\x80", true},
        {"\xB4\xF0\xB8\xB4/peer", false},  // 答复 in code page 936
        {"\xD6\xA4", true},                // 证 in code page 936 happens to be UTF-8 too
        {"\xE4\xB8", false},
        {"\xC0\xAF", false},
        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},
        {"abcdefgh\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsUtf8(c.text), c.utf8) << Hex(c.text);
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
    const std::string ansi = "head \xD6\xD0\xCE\xC4 \x81\x5C \xFF\xB0 tail"s;
    const std::string utf8 = "head \xE4\xB8\xAD\xE6\x96\x87 \xE4\xB9\x97 \xEF\xA3\xB5? tail"s;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                if (AnsiToUtf8(ansi) != utf8) failures.fetch_add(1);
                if (Utf8ToAnsi(utf8) != "head \xD6\xD0\xCE\xC4 \x81\x5C \xFF? tail"s)
                    failures.fetch_add(1);
                if (t == 0 && i % 50 == 0) ReleaseCodePageHandles();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    ReleaseCodePageHandles();
    EXPECT_EQ(AnsiToUtf8("\xD6\xD0"), "\xE4\xB8\xAD");  // works after a release
}

}  // namespace
}  // namespace kvtq::platform
