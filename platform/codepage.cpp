#include "platform/codepage.h"

#include <errno.h>
#include <iconv.h>
#include <pthread.h>

#include <cstring>
#include <stdexcept>

namespace kvtq::platform {

namespace {

enum Direction { kAnsiToUtf8 = 0, kUtf8ToAnsi = 1 };

constexpr const char* kFromCode[2] = {"CP936", "UTF-8"};
constexpr const char* kToCode[2] = {"UTF-8", "CP936"};
constexpr int kPoolSize = 8;
const iconv_t kNoHandle = reinterpret_cast<iconv_t>(-1);

// Opening an iconv descriptor costs far more than a conversion, so a few are
// kept for reuse. Everything here is trivially destructible: nothing may run
// when the library is unloaded (ReleaseCodePageHandles frees the handles).
struct HandlePool {
    pthread_mutex_t lock;
    iconv_t handles[kPoolSize];
    int count;
};
constinit HandlePool pools[2] = {{PTHREAD_MUTEX_INITIALIZER, {}, 0},
                                 {PTHREAD_MUTEX_INITIALIZER, {}, 0}};

class PoolLock {
public:
    explicit PoolLock(HandlePool& pool) : pool_(pool) { ::pthread_mutex_lock(&pool_.lock); }
    ~PoolLock() { ::pthread_mutex_unlock(&pool_.lock); }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

private:
    HandlePool& pool_;
};

// One descriptor, taken from the pool (or opened) and handed back on scope exit.
class Converter {
public:
    explicit Converter(Direction dir) : dir_(dir) {
        {
            PoolLock lock(pools[dir_]);
            if (pools[dir_].count > 0) handle_ = pools[dir_].handles[--pools[dir_].count];
        }
        if (handle_ == kNoHandle) {
            handle_ = ::iconv_open(kToCode[dir_], kFromCode[dir_]);
            if (handle_ == kNoHandle)
                throw std::runtime_error(std::string("no iconv conversion from ") +
                                         kFromCode[dir_] + " to " + kToCode[dir_]);
        }
    }
    ~Converter() {
        ::iconv(handle_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        {
            PoolLock lock(pools[dir_]);
            if (pools[dir_].count < kPoolSize) {
                pools[dir_].handles[pools[dir_].count++] = handle_;
                return;
            }
        }
        ::iconv_close(handle_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    iconv_t get() const noexcept { return handle_; }

private:
    Direction dir_;
    iconv_t handle_ = kNoHandle;
};

bool IsGbkLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool IsGbkTrail(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }

// Bytes of CP936 input that make one "?": a lead byte with a byte that may
// follow it is one character (undefined or not), anything else one byte. This
// keeps a trail byte that looks like ASCII (such as 0x5C) inside its pair.
std::size_t AnsiSkip(const unsigned char* p, std::size_t n) {
    return (n >= 2 && IsGbkLead(p[0]) && IsGbkTrail(p[1])) ? 2 : 1;
}

// Bytes of UTF-8 input that make one "?": a whole well-formed character the
// code page lacks, or else the maximal ill-formed prefix (at least one byte).
std::size_t Utf8Skip(const unsigned char* p, std::size_t n) {
    const unsigned char c = p[0];
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t len = 1;
    while (len < need && len < n) {
        const unsigned char b = p[len];
        const bool ok = (len == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
        ++len;
    }
    return len;
}

std::size_t FirstNonAscii(std::string_view text) noexcept {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ull) break;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) >= 0x80) return i;
    return n;
}

std::string Convert(Direction dir, std::string_view text) {
    const std::size_t ascii = FirstNonAscii(text);
    if (ascii == text.size()) return std::string(text);

    std::string out(text.substr(0, ascii));
    Converter conv(dir);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data()) + ascii;
    std::size_t in_left = text.size() - ascii;
    // CP936 -> UTF-8 grows a double-byte character to three bytes (1.5x);
    // UTF-8 -> CP936 never grows.
    std::size_t used = out.size();
    out.resize(used + (dir == kAnsiToUtf8 ? in_left + in_left / 2 + 16 : in_left + 16));

    while (in_left > 0) {
        char* in_ptr = const_cast<char*>(reinterpret_cast<const char*>(in));
        char* out_ptr = out.data() + used;
        std::size_t out_left = out.size() - used;
        const std::size_t rc = ::iconv(conv.get(), &in_ptr, &in_left, &out_ptr, &out_left);
        const int err = errno;
        used = static_cast<std::size_t>(out_ptr - out.data());
        in = reinterpret_cast<const unsigned char*>(in_ptr);
        if (rc != static_cast<std::size_t>(-1)) break;
        if (err == E2BIG) {
            out.resize(out.size() * 2 + 16);
        } else if (err == EILSEQ || err == EINVAL) {
            const std::size_t skip =
                dir == kAnsiToUtf8 ? AnsiSkip(in, in_left) : Utf8Skip(in, in_left);
            in += skip;
            in_left -= skip;
            if (used == out.size()) out.resize(out.size() * 2 + 16);
            out[used++] = '?';
        } else {
            throw std::runtime_error("code page conversion failed");
        }
    }
    out.resize(used);
    return out;
}

}  // namespace

bool IsAscii(std::string_view text) noexcept { return FirstNonAscii(text) == text.size(); }

std::string AnsiToUtf8(std::string_view ansi) { return Convert(kAnsiToUtf8, ansi); }

std::string Utf8ToAnsi(std::string_view utf8) { return Convert(kUtf8ToAnsi, utf8); }

std::string Utf16UnitToAnsi(std::uint16_t unit) {
    if (unit < 0x80) return std::string(1, static_cast<char>(unit));
    if (unit >= 0xD800 && unit <= 0xDFFF) return "?";
    char utf8[3];
    std::size_t n;
    if (unit < 0x800) {
        utf8[0] = static_cast<char>(0xC0 | (unit >> 6));
        utf8[1] = static_cast<char>(0x80 | (unit & 0x3F));
        n = 2;
    } else {
        utf8[0] = static_cast<char>(0xE0 | (unit >> 12));
        utf8[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        utf8[2] = static_cast<char>(0x80 | (unit & 0x3F));
        n = 3;
    }
    return Utf8ToAnsi(std::string_view(utf8, n));
}

void ReleaseCodePageHandles() noexcept {
    for (HandlePool& pool : pools) {
        iconv_t handles[kPoolSize];
        int count;
        {
            PoolLock lock(pool);
            count = pool.count;
            std::memcpy(handles, pool.handles, sizeof handles);
            pool.count = 0;
        }
        for (int i = 0; i < count; ++i) ::iconv_close(handles[i]);
    }
}

std::size_t AnsiCharLength(std::string_view text, std::size_t at) noexcept {
    return AnsiSkip(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at);
}

}  // namespace kvtq::platform
