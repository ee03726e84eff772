#include "platform/codepage.h"

#include <pthread.h>
#include <unicode/ucnv.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace kvtq::platform {

namespace {

constexpr int kFirstLead = 0x81, kLastLead = 0xFE;
constexpr int kFirstTrail = 0x40, kLastTrail = 0xFE;
constexpr int kTrailSpan = kLastTrail - kFirstTrail + 1;

bool IsLead(unsigned char c) { return c >= kFirstLead && c <= kLastLead; }
bool IsTrail(unsigned char c) { return c >= kFirstTrail && c <= kLastTrail && c != 0x7F; }

// Windows' table of code page 936, read once from ICU. A converter of ICU's
// may not be shared between threads and costs an allocation to open; plain
// tables are read by every thread at once and need nothing at unload. Zero
// means "not in the code page" everywhere (no character of it is U+0000).
struct Tables {
    // UTF-16 unit of each lead/trail pair, at (lead - 0x81) * span + trail - 0x40.
    std::uint16_t pair[(kLastLead - kFirstLead + 1) * kTrailSpan];
    // UTF-16 unit of each single byte 0x80-0xFF.
    std::uint16_t high[128];
    // ANSI form of each UTF-16 unit: a single byte, or lead << 8 | trail.
    std::uint16_t ansi[0x10000];
};

// Trivially destructible, so nothing runs when the library is unloaded.
constinit Tables tables{};
constinit std::atomic<bool> tables_ready{false};
constinit pthread_mutex_t build_lock = PTHREAD_MUTEX_INITIALIZER;

class BuildLock {
public:
    BuildLock() { ::pthread_mutex_lock(&build_lock); }
    ~BuildLock() { ::pthread_mutex_unlock(&build_lock); }
    BuildLock(const BuildLock&) = delete;
    BuildLock& operator=(const BuildLock&) = delete;
};

class IcuConverter {
public:
    IcuConverter() {
        UErrorCode error = U_ZERO_ERROR;
        Converter = ::ucnv_open("windows-936", &error);
        if (U_FAILURE(error) || !Converter)
            throw std::runtime_error(std::string("no windows-936 converter: ") +
                                     ::u_errorName(error));
        // Failures are told apart from characters here, not substituted.
        ::ucnv_setToUCallBack(Converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                              &error);
        ::ucnv_setFromUCallBack(Converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                                &error);
    }
    ~IcuConverter() { ::ucnv_close(Converter); }
    IcuConverter(const IcuConverter&) = delete;
    IcuConverter& operator=(const IcuConverter&) = delete;

    // The one UTF-16 unit the bytes make, or 0.
    std::uint16_t ToUnit(const char* bytes, int length) {
        UErrorCode error = U_ZERO_ERROR;
        UChar units[4];
        const int32_t n = ::ucnv_toUChars(Converter, units, 4, bytes, length, &error);
        return U_SUCCESS(error) && n == 1 ? units[0] : 0;
    }

    // The unit's bytes as the tables keep them, or 0.
    std::uint16_t FromUnit(std::uint16_t unit) {
        UErrorCode error = U_ZERO_ERROR;
        const UChar in = unit;
        char bytes[8];
        const int32_t n = ::ucnv_fromUChars(Converter, bytes, sizeof bytes, &in, 1, &error);
        if (U_FAILURE(error)) return 0;
        const auto b0 = static_cast<unsigned char>(bytes[0]);
        if (n == 1 && !IsLead(b0)) return b0;
        if (n == 2 && IsLead(b0) && IsTrail(static_cast<unsigned char>(bytes[1])))
            return static_cast<std::uint16_t>(b0 << 8 | static_cast<unsigned char>(bytes[1]));
        return 0;  // a form outside the code page's structure: never written
    }

private:
    UConverter* Converter = nullptr;
};

void BuildTables() {
    BuildLock lock;
    if (tables_ready.load(std::memory_order_relaxed)) return;
    IcuConverter icu;
    for (int b = 0x80; b <= 0xFF; ++b) {
        if (IsLead(static_cast<unsigned char>(b))) continue;
        const char byte = static_cast<char>(b);
        tables.high[b - 0x80] = icu.ToUnit(&byte, 1);
    }
    for (int lead = kFirstLead; lead <= kLastLead; ++lead) {
        for (int trail = kFirstTrail; trail <= kLastTrail; ++trail) {
            if (!IsTrail(static_cast<unsigned char>(trail))) continue;
            const char bytes[2] = {static_cast<char>(lead), static_cast<char>(trail)};
            const std::uint16_t unit = icu.ToUnit(bytes, 2);
            // A surrogate would be half of a character beyond the plane.
            tables.pair[(lead - kFirstLead) * kTrailSpan + trail - kFirstTrail] =
                unit >= 0xD800 && unit <= 0xDFFF ? 0 : unit;
        }
    }
    for (int unit = 0x80; unit <= 0xFFFF; ++unit) {
        if (unit >= 0xD800 && unit <= 0xDFFF) continue;
        tables.ansi[unit] = icu.FromUnit(static_cast<std::uint16_t>(unit));
    }
    tables_ready.store(true, std::memory_order_release);
}

const Tables& GetTables() {
    if (!tables_ready.load(std::memory_order_acquire)) BuildTables();
    return tables;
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

// Writes the UTF-8 form of a unit that is not a surrogate; returns its length.
int PutUtf8(std::uint16_t unit, char* out) {
    if (unit < 0x80) {
        out[0] = static_cast<char>(unit);
        return 1;
    }
    if (unit < 0x800) {
        out[0] = static_cast<char>(0xC0 | (unit >> 6));
        out[1] = static_cast<char>(0x80 | (unit & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (unit >> 12));
    out[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (unit & 0x3F));
    return 3;
}

// Reads one UTF-8 character at p (n > 0 bytes left) into `code`; returns its
// length. For an ill-formed sequence `code` is -1 and the length is that of
// its maximal ill-formed prefix (at least one byte), so each makes one "?".
std::size_t ReadUtf8(const unsigned char* p, std::size_t n, std::int32_t& code) {
    const unsigned char c = p[0];
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) {
        code = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        code = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        code = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        code = -1;
        return 1;
    }
    std::size_t len = 1;
    while (len < need && len < n) {
        const unsigned char b = p[len];
        const bool ok = (len == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
        code = code << 6 | (b & 0x3F);
        ++len;
    }
    if (len < need) code = -1;
    return len;
}

// Appends the ANSI form of a unit at or above 0x80, "?" when there is none.
char* PutAnsi(const Tables& t, std::uint16_t unit, char* out) {
    const std::uint16_t bytes = t.ansi[unit];
    if (bytes == 0) {
        *out++ = '?';
    } else if (bytes < 0x100) {
        *out++ = static_cast<char>(bytes);
    } else {
        *out++ = static_cast<char>(bytes >> 8);
        *out++ = static_cast<char>(bytes & 0xFF);
    }
    return out;
}

}  // namespace

bool IsAscii(std::string_view text) noexcept { return FirstNonAscii(text) == text.size(); }

bool IsUtf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = FirstNonAscii(text); i < n;) {
        std::int32_t code;
        i += ReadUtf8(p + i, n - i, code);
        if (code < 0) return false;
    }
    return true;
}

std::string AnsiToUtf8(std::string_view ansi) {
    const std::size_t ascii = FirstNonAscii(ansi);
    if (ascii == ansi.size()) return std::string(ansi);
    const Tables& t = GetTables();

    const auto* in = reinterpret_cast<const unsigned char*>(ansi.data());
    const std::size_t n = ansi.size();
    // A pair grows to three bytes; only the single bytes 0x80 and 0xFF grow
    // more, so the first guess is seldom outgrown.
    std::string out(n + (n - ascii) / 2 + 16, '\0');
    std::memcpy(out.data(), in, ascii);
    std::size_t used = ascii;
    for (std::size_t i = ascii; i < n;) {
        if (out.size() - used < 3) out.resize(out.size() * 2);
        char* w = out.data() + used;
        const unsigned char c = in[i];
        std::uint16_t unit;
        if (c < 0x80) {
            *w = static_cast<char>(c);
            ++used;
            ++i;
            continue;
        }
        if (IsLead(c)) {
            if (i + 1 < n && IsTrail(in[i + 1])) {
                unit = t.pair[(c - kFirstLead) * kTrailSpan + in[i + 1] - kFirstTrail];
                i += 2;
            } else {
                unit = 0;  // no trail byte: the next byte is read on its own
                ++i;
            }
        } else {
            unit = t.high[c - 0x80];
            ++i;
        }
        if (unit == 0) {
            *w = '?';
            ++used;
        } else {
            used += static_cast<std::size_t>(PutUtf8(unit, w));
        }
    }
    out.resize(used);
    return out;
}

std::string Utf8ToAnsi(std::string_view utf8) {
    const std::size_t ascii = FirstNonAscii(utf8);
    if (ascii == utf8.size()) return std::string(utf8);
    const Tables& t = GetTables();

    const auto* in = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    // Never longer than the UTF-8: a character of k bytes gives at most k.
    std::string out(n, '\0');
    std::memcpy(out.data(), in, ascii);
    char* w = out.data() + ascii;
    for (std::size_t i = ascii; i < n;) {
        std::int32_t code;
        i += ReadUtf8(in + i, n - i, code);
        if (code < 0) {
            *w++ = '?';
        } else if (code < 0x80) {
            *w++ = static_cast<char>(code);
        } else if (code < 0x10000) {
            w = PutAnsi(t, static_cast<std::uint16_t>(code), w);
        } else {
            // Two UTF-16 units, each converted alone: the code page has no
            // surrogates.
            *w++ = '?';
            *w++ = '?';
        }
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
    return out;
}

std::string Utf16UnitToAnsi(std::uint16_t unit) {
    if (unit < 0x80) return std::string(1, static_cast<char>(unit));
    char bytes[2];
    const char* end = PutAnsi(GetTables(), unit, bytes);
    return std::string(bytes, static_cast<std::size_t>(end - bytes));
}

std::size_t AnsiCharLength(std::string_view text, std::size_t at) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
    return text.size() - at >= 2 && IsLead(p[0]) && IsTrail(p[1]) ? 2 : 1;
}

void ReleaseCodePageHandles() noexcept { ::ucnv_flushCache(); }

}  // namespace kvtq::platform
