// QR bitmap writer. The bitmap is built whole in memory in its file layout
// (header, then rows bottom-up) and written with one open and as few writes as
// the kernel allows, so a call that fails before saving leaves the path as it
// was, and one whose write fails leaves no torn bitmap behind.
#include "qrbitmap/qrenc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "platform/ascii.h"
#include "platform/codepage.h"

namespace kvtq::qrbitmap {
namespace {

// Raised for every failure of the writer, the silent stops included; the
// export swallows it.
class QrBitmapError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;
constexpr std::size_t kHeaderSize = kFileHeaderSize + kInfoHeaderSize;

void PutU16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void PutU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void SetColor(std::uint8_t (&rgb)[3], std::int32_t color) {
    const auto bits = static_cast<std::uint32_t>(color);
    rgb[0] = static_cast<std::uint8_t>(bits);
    rgb[1] = static_cast<std::uint8_t>(bits >> 8);
    rgb[2] = static_cast<std::uint8_t>(bits >> 16);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : Fd(fd) {}
    ~FileDescriptor() {
        if (Fd >= 0) ::close(Fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return Fd; }
    int release() {
        int fd = Fd;
        Fd = -1;
        return fd;
    }

private:
    int Fd;
};

bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the name only while it is still the file this call created.
void RemoveCreated(const char* path, const struct stat& created) {
    struct stat now {};
    if (::lstat(path, &now) == 0 && SameFile(now, created)) ::unlink(path);
}

// Some file systems report a write that failed late only when the file is
// closed; closing a copy of the descriptor asks for that while the file can
// still be emptied through the original.
bool FlushedOnClose(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return copy < 0 || ::close(copy) == 0;
}

// Creates the file or replaces the one of that name in place (its owner,
// mode and links stay). Only a regular file is written: a FIFO, a device or
// a socket at the name is refused, and opening it neither blocks (a FIFO
// without a reader) nor makes it the controlling terminal. What the
// descriptor reaches is checked, not the name, so nothing can be swapped in
// between. A torn file would look like a written one to a host that only
// looks at the file, so a failed write empties the file through its
// descriptor, which is the file the name reaches through any link, and
// removes the name only when this call created the file.
void SaveFile(const std::string& file_name, const std::uint8_t* bytes, std::size_t count) {
    if (file_name.find('\0') != std::string::npos) throw QrBitmapError("file name holds a NUL");
    const char* path = file_name.c_str();
    constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    bool created = false;
    int fd = ::open(path, kFlags);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path, kFlags | O_CREAT | O_EXCL, 0666);
        created = fd >= 0;
    }
    if (fd < 0) throw QrBitmapError("cannot open the bitmap file");
    FileDescriptor file(fd);

    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        if (created) ::unlink(path);
        throw QrBitmapError("cannot inspect the bitmap file");
    }
    if (!S_ISREG(info.st_mode)) throw QrBitmapError("the bitmap file is not a regular file");
    // A file that nobody may write stays untouched, also for a superuser.
    if (!created && (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        throw QrBitmapError("the bitmap file is read-only");

    const int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        if (created) RemoveCreated(path, info);
        throw QrBitmapError("cannot set up the bitmap file");
    }

    bool ok = ::ftruncate(file.get(), 0) == 0;
    ok = ok && WriteAll(file.get(), bytes, count);
    ok = ok && FlushedOnClose(file.get());
    if (!ok) {
        [[maybe_unused]] const int emptied = ::ftruncate(file.get(), 0);
        if (created) RemoveCreated(path, info);
        throw QrBitmapError("cannot write the bitmap file");
    }
    if (::close(file.release()) != 0) {
        if (created) RemoveCreated(path, info);
        throw QrBitmapError("cannot write the bitmap file");
    }
}

// A 24-bit bitmap in its file layout: the 54 header bytes, then the pixel
// rows from the bottom of the image up. The bytes start on a page boundary:
// the kernel copies a buffer that starts just below one into the page cache
// at a fraction of the speed.
class BitmapImage {
public:
    BitmapImage(std::int64_t side, std::int64_t stride)
        : Side(static_cast<std::size_t>(side)),
          Stride(static_cast<std::size_t>(stride)),
          Size(kHeaderSize + Side * Stride),
          Memory(std::make_unique_for_overwrite<std::uint8_t[]>(Size + kPage)),
          Bytes(Memory.get() +
                (kPage - reinterpret_cast<std::uintptr_t>(Memory.get()) % kPage) % kPage) {
        WriteHeader();
    }

    std::size_t side() const { return Side; }
    std::size_t stride() const { return Stride; }
    const std::uint8_t* bytes() const { return Bytes; }
    std::size_t size() const { return Size; }

    // Pixel row y counted from the top of the image.
    std::uint8_t* Row(std::size_t y) { return Bytes + kHeaderSize + (Side - 1 - y) * Stride; }

private:
    void WriteHeader() {
        std::uint8_t* h = Bytes;
        std::memset(h, 0, kHeaderSize);
        h[0] = 'B';
        h[1] = 'M';
        PutU32(h + 2, static_cast<std::uint32_t>(Size));
        PutU32(h + 10, kHeaderSize);
        PutU32(h + 14, kInfoHeaderSize);
        PutU32(h + 18, static_cast<std::uint32_t>(Side));
        PutU32(h + 22, static_cast<std::uint32_t>(Side));
        PutU16(h + 26, 1);
        PutU16(h + 28, 24);
        PutU32(h + 34, static_cast<std::uint32_t>(Size - kHeaderSize));
    }

    std::size_t Side;
    std::size_t Stride;
    std::size_t Size;
    static constexpr std::size_t kPage = 4096;
    std::unique_ptr<std::uint8_t[]> Memory;
    std::uint8_t* Bytes;
};

}  // namespace

QrSettings& Settings() {
    static QrSettings settings;
    return settings;
}

void MakeQrBitmap(const std::string& text, const std::string& file_name, std::int32_t Margin,
                  std::int32_t ModuleSize, std::int32_t EightBit, std::int32_t CaseSensitive,
                  std::int32_t Structured, std::int32_t Level, std::int32_t Raw,
                  std::int32_t ForeColor, std::int32_t BackColor) {
    const std::string data = Raw == 0 ? platform::AnsiToUtf8(text) : text;
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw QrBitmapError("text too long");
    QREncodeToFile(data.c_str(), static_cast<std::int32_t>(data.size()), file_name, Margin,
                   ModuleSize, EightBit, CaseSensitive, Structured, Level, ForeColor, BackColor);
}

void QREncodeToFile(const char* data, std::int32_t length, const std::string& file_name,
                    std::int32_t Margin, std::int32_t ModuleSize, std::int32_t EightBit,
                    std::int32_t CaseSensitive, std::int32_t Structured, std::int32_t Level,
                    std::int32_t ForeColor, std::int32_t BackColor) {
    QrSettings& s = Settings();
    s.Version = 1;
    s.Margin = Margin;
    s.ModuleSize = ModuleSize;
    s.EightBit = EightBit;
    s.CaseSensitive = CaseSensitive;
    s.Structured = Structured;
    s.Level = static_cast<std::uint8_t>(Level);
    SetColor(s.ForeColor, ForeColor);
    SetColor(s.BackColor, BackColor);
    if (s.Structured == 1)
        WriteStructuredSymbols(data, length, file_name);
    else
        WriteSingleSymbol(data, length, file_name);
}

void WriteSingleSymbol(const char* data, std::int32_t length, const std::string& file_name) {
    const SymbolPtr symbol = EncodeSymbol(data, length);
    if (!symbol) throw QrBitmapError("no symbol");
    WriteBitmap(symbol.get(), file_name);
}

namespace {

// libqrencode refuses other levels too; checking first keeps an out-of-range
// value out of its enum type.
bool LevelKnown(std::uint8_t level) { return level <= QR_ECLEVEL_H; }

}  // namespace

SymbolPtr EncodeSymbol(const char* data, std::int32_t length) {
    const QrSettings& s = Settings();
    if (!data || length < 0 || !LevelKnown(s.Level)) return nullptr;
    const auto level = static_cast<QRecLevel>(s.Level);
    if (s.EightBit != 0)
        return SymbolPtr(QRcode_encodeData(length, reinterpret_cast<const unsigned char*>(data),
                                           s.Version, level));
    return SymbolPtr(QRcode_encodeString(data, s.Version, level, static_cast<QRencodeMode>(s.Hint),
                                         s.CaseSensitive));
}

void WriteBitmap(const QRcode* symbol, const std::string& file_name) {
    const QrSettings& s = Settings();
    if (!symbol || !symbol->data || symbol->width <= 0) throw QrBitmapError("no symbol");
    const std::int64_t width = symbol->width;
    const std::int64_t margin = s.Margin;
    const std::int64_t module = s.ModuleSize;
    constexpr std::int64_t kMaxSide = std::numeric_limits<std::int32_t>::max();
    // The quiet zone is measured outwards; a negative one would paint outside
    // the image.
    if (margin < 0) throw QrBitmapError("negative margin");
    if (module <= 0) throw QrBitmapError("the image has no pixels");
    const std::int64_t modules = width + 2 * margin;
    if (modules > kMaxSide || module * modules > kMaxSide)
        throw QrBitmapError("image side out of range");
    const std::int64_t side = module * modules;
    const std::int64_t stride = (3 * side + 3) / 4 * 4;
    // The header keeps the file size in 32 bits.
    if (static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(side) >
        std::numeric_limits<std::uint32_t>::max() - kHeaderSize)
        throw QrBitmapError("image too large");

    BitmapImage image(side, stride);
    const std::size_t run = 3 * static_cast<std::size_t>(module);
    const std::size_t pixels = 3 * static_cast<std::size_t>(side);

    // The background row and a run of dark pixels, each painted once.
    std::vector<std::uint8_t> background(image.stride(), 0);
    for (std::size_t x = 0; x < pixels; x += 3) {
        background[x] = s.BackColor[2];
        background[x + 1] = s.BackColor[1];
        background[x + 2] = s.BackColor[0];
    }
    std::vector<std::uint8_t> fore(run);
    for (std::size_t x = 0; x < run; x += 3) {
        fore[x] = s.ForeColor[2];
        fore[x + 1] = s.ForeColor[1];
        fore[x + 2] = s.ForeColor[0];
    }

    // Every pixel row is written by exactly one row copy. Rows are filled in
    // the order they are stored (the image's bottom first), so memory is
    // walked forwards: the quiet zone below the symbol, each module row
    // painted into its lowest pixel row and copied to the rows above it, the
    // quiet zone on top.
    const std::size_t quiet_rows = static_cast<std::size_t>(margin * module);
    const std::size_t first_column = static_cast<std::size_t>(margin) * run;
    const auto copy_row = [&](std::size_t y, const std::uint8_t* from) {
        std::memcpy(image.Row(y), from, image.stride());
    };
    for (std::size_t k = 0; k < quiet_rows; ++k) copy_row(image.side() - 1 - k, background.data());
    for (std::int64_t y = width - 1; y >= 0; --y) {
        const auto top_row = static_cast<std::size_t>((y + margin) * module);
        const std::size_t low_row = top_row + static_cast<std::size_t>(module) - 1;
        std::uint8_t* row = image.Row(low_row);
        std::memcpy(row, background.data(), image.stride());
        std::uint8_t* at = row + first_column;
        const unsigned char* cells = symbol->data + y * width;
        for (std::int64_t x = 0; x < width; ++x, at += run) {
            if (cells[x] & 1) std::memcpy(at, fore.data(), run);
        }
        for (std::size_t r = top_row; r < low_row; ++r) copy_row(r, row);
    }
    for (std::size_t k = 0; k < quiet_rows; ++k) copy_row(k, background.data());

    SaveFile(file_name, image.bytes(), image.size());
}

SeriesPtr EncodeStructuredSymbols(const char* data, std::int32_t length) {
    const QrSettings& s = Settings();
    if (!data || length < 0 || !LevelKnown(s.Level)) return nullptr;
    const auto level = static_cast<QRecLevel>(s.Level);
    if (s.EightBit != 0)
        return SeriesPtr(QRcode_encodeDataStructured(
            length, reinterpret_cast<const unsigned char*>(data), s.Version, level));
    return SeriesPtr(QRcode_encodeStringStructured(
        data, s.Version, level, static_cast<QRencodeMode>(s.Hint), s.CaseSensitive));
}

void WriteStructuredSymbols(const char* data, std::int32_t length, const std::string& file_name) {
    const SeriesPtr series = EncodeStructuredSymbols(data, length);
    if (!series) throw QrBitmapError("no series");
    int number = 1;
    for (const QRcode_List* member = series.get(); member; member = member->next, ++number) {
        if (!member->code) throw QrBitmapError("no symbol in the series");
        WriteBitmap(member->code, StructuredFileName(file_name, number));
    }
}

std::string StructuredFileName(const std::string& file_name, int number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%.2d", number);
    constexpr std::size_t kEnding = 4;  // ".bmp"
    if (file_name.size() > kEnding) {
        const std::string ending = file_name.substr(file_name.size() - kEnding);
        if (platform::EqualNoCase(ending, ".bmp"))
            return file_name.substr(0, file_name.size() - kEnding) + "-" + digits + ending;
    }
    return file_name + "-" + digits;
}

}  // namespace kvtq::qrbitmap
