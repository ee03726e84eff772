// The QR bitmap writer, checked on the files it writes: their layout byte by
// byte, every pixel against the symbol libqrencode makes, and the symbol read
// back with zbar.
#include "qrbitmap/qrenc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <qrencode.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/qrbitmap/bitmap_file.h"
#include "tests/support/ports.h"

namespace kvtq::qrbitmap {
namespace {

using kvtq::testing::TempDir;

// Runs MakeQrBitmap on files in a temporary directory and checks what it leaves on disk, whether
// it succeeds or throws. Successful calls are read back through Load and compared with symbols
// that libqrencode makes from the same input, and many are decoded as well. Failing calls must
// throw, and the tests then look at the file names for leftovers or damage. WriteQr fixes the
// usual arguments, while tests of margin, colour, level, series or raw bytes call MakeQrBitmap
// themselves. The settings behind Settings() outlive a call, which one test uses to see what each
// call sets.
constexpr std::int32_t kBlack = 0x000000;
constexpr std::int32_t kWhite = 0xFFFFFF;

// The call the export makes.
void WriteQr(const std::string& text, const std::string& file, std::int32_t module_size) {
    // After the file come margin 2, the module size, eight-bit off, case-sensitive on, structured
    // off, level 0 (L) and raw off. ExpectedSymbol's defaults match this level and case choice, so
    // the two must change together.
    MakeQrBitmap(text, file, 2, module_size, 0, 1, 0, 0, 0, kBlack, kWhite);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the call under test starts.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool Exists(const std::string& path) {
    struct stat info {};
    // stat follows links, so this asks about the file a link leads to; a link whose target is gone
    // counts as missing.
    return ::stat(path.c_str(), &info) == 0;
}

class QrBitmapTest : public ::testing::Test {
protected:
    TempDir Dir;
    // Must stay below Dir: members are initialized in declaration order, and this initializer uses
    // Dir.
    std::string File = Dir.file("code.bmp");
};

// ---- Layout and painting ----------------------------------------------------

TEST_F(QrBitmapTest, FileLayoutOfTheExamples) {
    struct Case {
        int module_size;
        int side;
        std::size_t stride;
        std::size_t file_size;
    };
    // "abc" fits version 1, which is 21 modules wide, 25 with the margins. At 3 pixels a module
    // the side is 75, a row is 225 bytes stored as 228, and the file has 54 + 75 * 228 = 17154
    // bytes. The two sizes need three and one fill bytes per row.
    for (const Case& c : {Case{3, 75, 228, 17154}, Case{1, 25, 76, 1954}}) {
        SCOPED_TRACE(c.module_size);
        WriteQr("abc", File, c.module_size);
        const Bitmap bmp = Load(File);
        bmp.ExpectWellFormed();
        EXPECT_EQ(bmp.size(), c.file_size);
        EXPECT_EQ(bmp.side(), c.side);
        EXPECT_EQ(bmp.stride(), c.stride);
        // The first stored row is the image's bottom row: quiet zone, white.
        for (std::size_t i = 0; i < 3 * static_cast<std::size_t>(c.side); ++i)
            ASSERT_EQ(bmp.Byte(54 + i), 0xFF) << i;
        for (std::size_t i = 3 * static_cast<std::size_t>(c.side); i < c.stride; ++i)
            ASSERT_EQ(bmp.Byte(54 + i), 0) << i;
        bmp.ExpectPaintedFrom(*ExpectedSymbol("abc"), 2, c.module_size, FromColor(kBlack),
                              FromColor(kWhite));
    }
}

TEST_F(QrBitmapTest, QuietZoneAndFinderCorner) {
    for (int module : {1, 2, 5}) {
        SCOPED_TRACE(module);
        WriteQr("https://127.0.0.1/station?id=42", File, module);
        const Bitmap bmp = Load(File);
        const int side = bmp.side();
        const int quiet = 2 * module;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                if (x < quiet || y < quiet || x >= side - quiet || y >= side - quiet) {
                    ASSERT_EQ(bmp.Pixel(x, y), FromColor(kWhite)) << x << ", " << y;
                }
        // The first module inside the quiet zone is a corner of a finder pattern, which is dark in
        // any QR symbol, whatever the text.
        EXPECT_EQ(bmp.Pixel(quiet, quiet), FromColor(kBlack));
        EXPECT_EQ(bmp.Byte(bmp.RowAt(quiet) + 3 * quiet), 0x00);
        EXPECT_EQ(bmp.Byte(bmp.RowAt(quiet - 1) + 3 * quiet), 0xFF);
    }
}

// Texts through the export's call: the pixels are the symbol libqrencode makes
// of the text's UTF-8 form, and the symbol reads back as that form.
TEST_F(QrBitmapTest, PaintsAndDecodesTexts) {
    struct Case {
        const char* name;
        std::string ansi;
        std::string utf8;
        int module_size;
    };
    const Case cases[] = {
        {"mixed case keeps its case", "Hello", "Hello", 4},
        {"digits", "0123456789012345678901234567890123456789", "", 3},
        {"address", "http://127.0.0.1:8080/kv/api?id=7&x=%20", "", 2},
        // 二维码测试中, in code page 936 and as UTF-8.
        {"Chinese", "\xB6\xFE\xCE\xAC\xC2\xEB\xB2\xE2\xCA\xD4\xD6\xD0",
         "\xE4\xBA\x8C\xE7\xBB\xB4\xE7\xA0\x81\xE6\xB5\x8B\xE8\xAF\x95\xE4\xB8\xAD", 3},
        {"large module", "abc", "", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty utf8 stands for plain ASCII, where both encodings have the same bytes.
        const std::string utf8 = c.utf8.empty() ? c.ansi : c.utf8;
        WriteQr(c.ansi, File, c.module_size);
        const Bitmap bmp = Load(File);
        bmp.ExpectWellFormed();
        bmp.ExpectPaintedFrom(*ExpectedSymbol(utf8), 2, c.module_size, FromColor(kBlack),
                              FromColor(kWhite));
        // Comparing with a list of one also requires that zbar finds exactly one symbol.
        EXPECT_EQ(bmp.Decode(), std::vector<std::string>{utf8});
    }
}

// Each Chinese character takes its three UTF-8 bytes: six of them (18 bytes)
// no longer fit version 1, while their 12 bytes of code page 936 would.
TEST_F(QrBitmapTest, ChineseTextIsEncodedAsUtf8) {
    const std::string ansi = "\xB6\xFE\xCE\xAC\xC2\xEB\xB2\xE2\xCA\xD4\xD6\xD0";
    WriteQr(ansi, File, 3);
    // 87 is 3 * (25 + 4), a version 2 symbol; the raw call below gives 75 = 3 * (21 + 4), version
    // 1, which holds up to 17 bytes at level L.
    EXPECT_EQ(Load(File).side(), 87);
    MakeQrBitmap(ansi, File, 2, 3, 0, 1, 0, 0, /*Raw=*/1, kBlack, kWhite);
    const Bitmap raw = Load(File);
    EXPECT_EQ(raw.side(), 75);
    EXPECT_EQ(raw.Decode(), std::vector<std::string>{ansi});
}

TEST_F(QrBitmapTest, VersionLimits) {
    struct Case {
        std::size_t letters;
        int module_size;
        int side;  // 0: no symbol, no file
    };
    // 17 bytes are the most version 1 holds at level L, and 2953 the most version 40 holds.
    // Version 40 is 177 modules wide, so with margins and one pixel a module the side is 181.
    for (const Case& c : {Case{17, 3, 75}, Case{18, 3, 87}, Case{2953, 1, 181}, Case{2954, 1, 0}}) {
        SCOPED_TRACE(c.letters);
        // Each length gets its own file; with a shared name, the file left by 2953 letters would
        // make the missing-file check for 2954 fail.
        const std::string file = Dir.file(std::to_string(c.letters) + ".bmp");
        const std::string text(c.letters, 'q');
        if (c.side == 0) {
            EXPECT_ANY_THROW(WriteQr(text, file, c.module_size));
            EXPECT_FALSE(Exists(file));
            continue;
        }
        WriteQr(text, file, c.module_size);
        const Bitmap bmp = Load(file);
        bmp.ExpectWellFormed();
        EXPECT_EQ(bmp.side(), c.side);
        bmp.ExpectPaintedFrom(*ExpectedSymbol(text), 2, c.module_size, FromColor(kBlack),
                              FromColor(kWhite));
    }
    // The largest symbol reads back whole.
    const std::string text(2953, 'q');
    WriteQr(text, File, 3);
    EXPECT_EQ(Load(File).Decode(), std::vector<std::string>{text});
}

TEST_F(QrBitmapTest, ColoursAndMargin) {
    struct Case {
        const char* name;
        int margin;
        std::int32_t fore;
        std::int32_t back;
    };
    const Case cases[] = {
        {"red on white", 2, 0x0000FF, kWhite},
        {"high byte ignored", 2, static_cast<std::int32_t>(0xAB0000FF), 0x7FFFFFFF},
        {"blue on grey-green", 0, 0xFF0000, 0x00A0B0C0},
        {"wide margin", 5, 0x112233, 0x445566},
    };
    // One reference serves all cases, because margin and colours do not change the modules.
    const SymbolPtr symbol = ExpectedSymbol("colours");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeQrBitmap("colours", File, c.margin, 2, 0, 1, 0, 0, 0, c.fore, c.back);
        const Bitmap bmp = Load(File);
        bmp.ExpectWellFormed();
        bmp.ExpectPaintedFrom(*symbol, c.margin, 2, FromColor(c.fore), FromColor(c.back));
    }
    // Stored as blue, green, red.
    MakeQrBitmap("colours", File, 2, 2, 0, 1, 0, 0, 0, 0x0000FF, kWhite);
    const Bitmap bmp = Load(File);
    // Margin 2 at module size 2 puts the finder's dark corner at pixel (4, 4). Its colour 0x0000FF
    // is red, so only the third stored byte is 0xFF.
    const std::size_t corner = bmp.RowAt(4) + 3 * 4;
    EXPECT_EQ(bmp.Byte(corner), 0x00);
    EXPECT_EQ(bmp.Byte(corner + 1), 0x00);
    EXPECT_EQ(bmp.Byte(corner + 2), 0xFF);
}

TEST_F(QrBitmapTest, ReplacesAnExistingFileWhole) {
    WriteFile(File, std::string(100000, 'x'));
    WriteQr("abc", File, 3);
    // The old file is longer than the new one, so writing over it without truncating would leave
    // 100000 bytes here.
    EXPECT_EQ(ReadFile(File)->size(), 17154u);
    Load(File).ExpectWellFormed();
}

// ---- The choices the export turns off ---------------------------------------

TEST_F(QrBitmapTest, EightBitRawAndCaseChoices) {
    struct Case {
        const char* name;
        std::string text;
        std::int32_t eight_bit, case_sensitive, raw;
        std::string stored;
        // 50 is 2 * (21 + 4), version 1, and 66 is 2 * (29 + 4), version 3. The side thus shows
        // which encoding mode was used, even where the decoded text is the same.
        int side;  // at module size 2
    };
    const std::string digits(40, '7');
    const Case cases[] = {
        {"case folded", "Hello", 0, 0, 0, "HELLO", 50},
        {"eight-bit ignores case folding", "Hello", 1, 0, 0, "Hello", 50},
        // 40 digits fit version 1 in numeric mode, as bytes they need version 3.
        {"digits as text", digits, 0, 1, 0, digits, 50},
        {"digits as bytes", digits, 1, 1, 0, digits, 66},
        // A NUL ends a text but not eight-bit data.
        {"NUL in a text", std::string("ab\0cd", 5), 0, 1, 1, "ab", 50},
        {"NUL in eight-bit data", std::string("ab\0cd", 5), 1, 1, 1, std::string("ab\0cd", 5), 50},
        // 中文: raw keeps the code page's bytes, eight-bit alone still converts.
        {"raw", "\xD6\xD0\xCE\xC4", 0, 1, 1, "\xD6\xD0\xCE\xC4", 50},
        {"eight-bit converts", "\xD6\xD0\xCE\xC4", 1, 1, 0, "\xE4\xB8\xAD\xE6\x96\x87", 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeQrBitmap(c.text, File, 2, 2, c.eight_bit, c.case_sensitive, 0, 0, c.raw, kBlack,
                     kWhite);
        const Bitmap bmp = Load(File);
        bmp.ExpectWellFormed();
        EXPECT_EQ(bmp.side(), c.side);
        // The comparison covers the full length, so bytes after a NUL count: "ab" and the five
        // bytes of the eight-bit case are different results.
        EXPECT_EQ(bmp.Decode(), std::vector<std::string>{c.stored});
    }
}

TEST_F(QrBitmapTest, SettingsAreAllSetByEveryCall) {
    // Planted so that a call which left the version alone would be noticed: the symbol would start
    // from version 9 instead of 1.
    Settings().Version = 9;
    // Level 0x101: only its low byte counts, M, so 17 bytes need version 2.
    MakeQrBitmap(std::string(17, 'k'), File, 3, 2, 1, 0, 2, 0x101, 1,
                 static_cast<std::int32_t>(0xFF112233), 0x00445566);
    // Held by reference so that the checks after the second call read the values that call stored.
    const QrSettings& s = Settings();
    EXPECT_EQ(s.Version, 1);
    EXPECT_EQ(s.Margin, 3);
    EXPECT_EQ(s.ModuleSize, 2);
    EXPECT_EQ(s.EightBit, 1);
    EXPECT_EQ(s.CaseSensitive, 0);
    // Stored as given, yet the call writes the single file and no "-01" one: 2 does not ask for a
    // series, as 1 does.
    EXPECT_EQ(s.Structured, 2);
    EXPECT_EQ(s.Level, 1);
    EXPECT_EQ(s.Hint, 2);
    EXPECT_EQ((Rgb{s.ForeColor[0], s.ForeColor[1], s.ForeColor[2]}), (Rgb{0x33, 0x22, 0x11}));
    EXPECT_EQ((Rgb{s.BackColor[0], s.BackColor[1], s.BackColor[2]}), (Rgb{0x66, 0x55, 0x44}));
    // Version 2 is 25 modules wide, and margin 3 on both sides adds 6, which gives 62 pixels. At
    // level L the 17 bytes would have fitted version 1.
    EXPECT_EQ(Load(File).side(), 2 * (25 + 6));
    EXPECT_FALSE(Exists(StructuredFileName(File, 1)));

    // A failed call leaves the settings as it gave them.
    EXPECT_ANY_THROW(MakeQrBitmap("abc", File, 1, 0, 0, 1, 0, 3, 0, 1, 2));
    EXPECT_EQ(s.Margin, 1);
    EXPECT_EQ(s.ModuleSize, 0);
    EXPECT_EQ(s.EightBit, 0);
    EXPECT_EQ(s.Level, 3);
    EXPECT_EQ(s.ForeColor[0], 1);
    EXPECT_EQ(s.BackColor[0], 2);
}

TEST(QrStructuredFileName, NamesOfASeries) {
    struct Case {
        const char* name;
        int number;
        const char* expected;
    };
    // The number goes before a .bmp ending in any letter case, and after the whole name otherwise.
    // A name that is nothing but ".bmp" counts as having no ending. Numbers are padded to two
    // digits, and longer ones are kept whole.
    const Case cases[] = {
        {"code.Bmp", 1, "code-01.Bmp"},    {"code.bmp", 2, "code-02.bmp"},
        {"code.BMP", 16, "code-16.BMP"},   {"code", 1, "code-01"},
        {"a.bmp", 3, "a-03.bmp"},          {".bmp", 1, ".bmp-01"},
        {"code.bmpx", 1, "code.bmpx-01"},  {"code_bmp", 1, "code_bmp-01"},
        {"/d/x.png", 1, "/d/x.png-01"},    {"", 1, "-01"},
        {"code.bmp", 100, "code-100.bmp"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StructuredFileName(c.name, c.number), c.expected) << c.name << " " << c.number;
}

TEST_F(QrBitmapTest, StructuredSeriesOneFilePerSymbol) {
    struct Case {
        const char* name;
        std::int32_t eight_bit;
        std::string file;
    };
    const std::string text = "Structured append splits this text over several small symbols.";
    for (const Case& c :
         {Case{"text", 0, Dir.file("s.BMP")}, Case{"eight-bit", 1, Dir.file("e")}}) {
        SCOPED_TRACE(c.name);
        MakeQrBitmap(text, c.file, 2, 3, c.eight_bit, 1, 1, 0, 0, kBlack, kWhite);
        // The reference series has to come from the same kind of encoder call as the bitmap, since
        // text and eight-bit data go through different libqrencode functions.
        SeriesPtr expected(
            c.eight_bit
                ? QRcode_encodeDataStructured(static_cast<int>(text.size()),
                                              reinterpret_cast<const unsigned char*>(text.data()),
                                              1, QR_ECLEVEL_L)
                : QRcode_encodeStringStructured(text.c_str(), 1, QR_ECLEVEL_L, QR_MODE_8, 1));
        ASSERT_TRUE(expected);
        // Makes sure the loop below sees at least three files, so that the numbering is really
        // exercised.
        ASSERT_GT(QRcode_List_size(expected.get()), 2);
        int number = 1;
        for (const QRcode_List* m = expected.get(); m; m = m->next, ++number) {
            SCOPED_TRACE(number);
            const Bitmap bmp = Load(StructuredFileName(c.file, number));
            bmp.ExpectWellFormed();
            bmp.ExpectPaintedFrom(*m->code, 2, 3, FromColor(kBlack), FromColor(kWhite));
        }
        // After the loop number is one past the last symbol, so this catches a surplus file; the
        // next check catches one written under the plain name.
        EXPECT_FALSE(Exists(StructuredFileName(c.file, number)));
        EXPECT_FALSE(Exists(c.file));
    }
}

TEST_F(QrBitmapTest, StructuredSeriesThatCannotBeMadeWritesNothing) {
    // Seventeen version-1 symbols would be needed; a series holds at most 16.
    const std::string text(17 * 17, 'z');
    // Number 1 is the first name a series would use, so its absence shows that the call failed
    // before writing any symbol in order.
    EXPECT_ANY_THROW(MakeQrBitmap(text, File, 2, 3, 0, 1, 1, 0, 0, kBlack, kWhite));
    EXPECT_FALSE(Exists(StructuredFileName(File, 1)));
    EXPECT_ANY_THROW(MakeQrBitmap("", File, 2, 3, 0, 1, 1, 0, 0, kBlack, kWhite));
    EXPECT_FALSE(Exists(StructuredFileName(File, 1)));
}

// ---- Failures ---------------------------------------------------------------

TEST_F(QrBitmapTest, FailuresWriteNoFileAndKeepAnExistingOne) {
    const std::string old = "an older file";
    struct Case {
        const char* name;
        std::string text;
        std::int32_t module_size;
        std::string file;
        // When set, the file is filled with old first and must still hold exactly that after the
        // failure; otherwise nothing may appear at the name.
        bool existing;
    };
    const std::string readonly = Dir.file("readonly.bmp");
    const std::string folder = Dir.file("folder.bmp");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    const std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    // The limits are reached at different steps. Module size 100000000 gives a side of 25 *
    // 100000000 = 2500000000, more than a signed 32-bit number holds. With 2000 the side is only
    // 50000, but 50000 rows of 150000 bytes make 7500000000, more than 32 bits can count.
    const Case cases[] = {
        {"empty text", "", 3, File, false},
        {"empty text over a file", "", 3, File, true},
        {"too long for version 40", std::string(2954, 'q'), 1, File, true},
        {"module size 0", "abc", 0, File, false},
        {"module size 0 over a file", "abc", 0, File, true},
        {"module size -1", "abc", -1, File, true},
        {"smallest module size", "abc", kMin, File, true},
        {"side beyond 32 bits", "abc", 100000000, File, true},
        {"largest module size", "abc", kMax, File, true},
        {"file size beyond 32 bits", "abc", 2000, File, true},
        {"missing folder", "abc", 3, Dir.file("no/such/folder/x.bmp"), false},
        {"empty file name", "abc", 3, "", false},
        {"a folder", "abc", 3, folder, false},
        {"read-only file", "abc", 3, readonly, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.existing) {
            WriteFile(c.file, old);
            if (c.file == readonly) {
                // Write permission goes only after the old contents are in, because WriteFile
                // needs it.
                ASSERT_EQ(::chmod(readonly.c_str(), 0444), 0);
            }
        }
        EXPECT_ANY_THROW(WriteQr(c.text, c.file, c.module_size));
        if (c.existing) {
            EXPECT_EQ(ReadFile(c.file), old);
        } else if (c.file != folder) {
            EXPECT_FALSE(Exists(c.file));
        }
        // Cases share File, so it is removed before the next one expects an empty place. Where
        // there is no such file, unlink just fails and its result is ignored.
        if (c.file != readonly && c.file != folder) ::unlink(c.file.c_str());
    }
    ::chmod(readonly.c_str(), 0644);
    ::rmdir(folder.c_str());
}

TEST_F(QrBitmapTest, SettingsNoSymbolCanBeMadeFrom) {
    struct Case {
        const char* name;
        std::int32_t margin;
        std::int32_t level;
    };
    // Twice the largest margin already exceeds 32 bits before the symbol's own width is added.
    // Levels run from 0 (L) to 3 (H), so 4 is the first unknown one.
    const Case cases[] = {
        {"negative margin", -1, 0},
        {"margin beyond 32 bits", std::numeric_limits<std::int32_t>::max(), 0},
        {"unknown level", 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_ANY_THROW(
            MakeQrBitmap("abc", File, c.margin, 3, 0, 1, 0, c.level, 0, kBlack, kWhite));
        EXPECT_FALSE(Exists(File));
    }
}

// A write that fails part-way leaves no torn bitmap that would pass for a
// written one, neither at the name nor at the file it reaches through a
// link; only a file the call created goes. The child process runs under a
// file-size limit.
TEST_F(QrBitmapTest, AWriteFailingPartWayLeavesNoTornFile) {
    enum class Kind { kNew, kExisting, kSymbolicLink, kHardLink };
    const std::string other = Dir.file("other.bmp");
    const std::string old(100, 'o');
    for (Kind kind : {Kind::kNew, Kind::kExisting, Kind::kSymbolicLink, Kind::kHardLink}) {
        SCOPED_TRACE(static_cast<int>(kind));
        ::unlink(File.c_str());
        ::unlink(other.c_str());
        if (kind == Kind::kExisting) WriteFile(File, old);
        if (kind == Kind::kSymbolicLink || kind == Kind::kHardLink) {
            WriteFile(other, old);
            ASSERT_EQ(kind == Kind::kSymbolicLink ? ::symlink(other.c_str(), File.c_str())
                                                  : ::link(other.c_str(), File.c_str()),
                      0);
        }
        // The limit and the ignored signal apply to the child alone, so the test process can go on
        // writing files of any size.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // By default this signal ends the process at the limit; ignored, it lets the write
            // fail with an error that the call can handle.
            std::signal(SIGXFSZ, SIG_IGN);
            // 4096 bytes are less than the 17154 of the bitmap, so the file can be opened and
            // partly filled before a write fails.
            const rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            // Stays 1 if the call returns normally and becomes 0 if it throws. The child leaves
            // through _exit, so it does not run the fixture's destructors or the remaining tests.
            int status = 1;
            try {
                WriteQr("abc", File, 3);  // 17,154 bytes
            } catch (...) {
                status = 0;
            }
            ::_exit(status);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // False if a signal ended the child, in which case its exit status would mean nothing.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the call did not fail";

        struct stat name {};
        switch (kind) {
            case Kind::kNew:
                EXPECT_FALSE(Exists(File));
                break;
            case Kind::kExisting:
                // The file was there before the call, so it stays but is emptied. A removed file
                // would give nullopt, which does not equal "".
                EXPECT_EQ(ReadFile(File), "");
                break;
            case Kind::kSymbolicLink:
                // lstat looks at the link itself, where stat would report on its target.
                ASSERT_EQ(::lstat(File.c_str(), &name), 0);
                EXPECT_TRUE(S_ISLNK(name.st_mode)) << "the link is gone";
                EXPECT_EQ(ReadFile(other), "");
                break;
            case Kind::kHardLink:
                ASSERT_EQ(::lstat(File.c_str(), &name), 0);
                // Two links show that both names still share one file; replacing the file at this
                // name would have left 1.
                EXPECT_EQ(name.st_nlink, 2u);
                EXPECT_EQ(ReadFile(File), "");
                EXPECT_EQ(ReadFile(other), "");
                break;
        }
    }
}

// Only a regular file is written, also through a link: a FIFO or a device at
// the name is refused without waiting for a reader, and nothing goes into it.
TEST_F(QrBitmapTest, OnlyARegularFileIsWritten) {
    const std::string fifo = Dir.file("fifo.bmp");
    const std::string to_fifo = Dir.file("to-fifo.bmp");
    const std::string to_null = Dir.file("to-null.bmp");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(::symlink(fifo.c_str(), to_fifo.c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", to_null.c_str()), 0);

    // No reader: an open that waits for one would never return.
    for (const std::string& target : {fifo, to_fifo}) {
        SCOPED_TRACE(target);
        // Runs on another thread so that a call stuck in open shows up as a timeout instead of
        // hanging the test.
        auto call = std::async(std::launch::async, [&] {
            try {
                WriteQr("abc", target, 1);
            } catch (...) {
                return true;
            }
            return false;
        });
        if (call.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // A non-blocking open for reading returns at once and releases a writer stuck in open.
            // Without it the wait below, and the future's destructor too, would block for good.
            const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets it go on
            call.wait();
            ::close(reader);
            FAIL() << "the call waits for a reader of the FIFO";
        }
        EXPECT_TRUE(call.get()) << "the call did not fail";
    }

    // With a reader, and the devices everyone may write to.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // With a reader present, opening the FIFO for writing would succeed, so the refusal has to
    // come from the kind of file. The links check that the kind is judged at the target.
    for (const std::string& target : {fifo, to_fifo, std::string("/dev/null"), to_null}) {
        SCOPED_TRACE(target);
        EXPECT_ANY_THROW(WriteQr("abc", target, 1));
    }
    char byte = 0;
    // An empty FIFO gives 0 once no writer has it open, or -1 while one still does; only a result
    // of 1 means that data got in.
    EXPECT_LE(::read(reader, &byte, 1), 0) << "bytes went into the FIFO";
    ::close(reader);
}

}  // namespace
}  // namespace kvtq::qrbitmap
