#include "platform/json.h"

#include "platform/ascii.h"
#include "platform/codepage.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace kvtq::platform {

enum class JsonTextEncoding : std::uint8_t { kAnsi, kUtf8 };

struct JsonValue::Impl {
    enum class Kind : std::uint8_t { kScalar, kString, kArray, kObject };
    std::string text;  // std::string ends in a NUL, which ends every scan
    std::size_t begin = 0;
    Kind kind = Kind::kScalar;
    JsonTextEncoding encoding = JsonTextEncoding::kUtf8;
    bool plain = false;  // `text` is a string's content itself, not JSON

    std::string Member(std::string_view name, JsonTextEncoding target) const;
    std::string Text(JsonTextEncoding target) const;
};

namespace {

using Encoding = JsonTextEncoding;
using Kind = JsonValue::Impl::Kind;

// Texts are converted and passed on in pieces of about this size, so that a
// large string costs its result and no more.
constexpr std::size_t kChunk = 64 * 1024;
// A result that grows past this reserves its bound at once instead of
// doubling: a doubling copies, and holds the old and the new buffer at the
// same moment. Pages that are reserved and never written cost nothing.
constexpr std::size_t kReserveFrom = 1 << 20;

// Bytes that end a run of string content: bit 0 in UTF-8, bit 1 in the code
// page (where every byte from 0x80 begins a character to be stepped over).
constexpr auto kStringStops = [] {
    std::array<std::uint8_t, 256> stops{};
    stops[0] = stops['"'] = stops['\\'] = 3;
    for (std::size_t c = 0x80; c < 256; ++c) stops[c] = 2;
    return stops;
}();

bool CanBeginValue(char c) {
    switch (c) {
        case '{':
        case '[':
        case '"':
        case '-':
        case 't':
        case 'f':
        case 'n':
        case 'T':
        case 'F':
        case 'N':
            return true;
        default:
            return IsDecimalDigit(c);
    }
}

// The four hexadecimal digits at p, or -1. Stops at the first byte that is
// none, so it never reads past a NUL.
int Hex4(const char* p) {
    int unit = 0;
    for (int k = 0; k < 4; ++k) {
        const int d = HexDigitValue(p[k]);
        if (d < 0) return -1;
        unit = unit * 16 + d;
    }
    return unit;
}

std::size_t EncodeUtf8(std::uint32_t cp, char* out) {
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where UTF-8 text may be cut near p so that both sides convert as the whole
// would: before a byte that no earlier sequence can reach (a sequence, valid
// or not, is at most a lead and three continuation bytes).
const char* Utf8SplitPoint(const char* p) {
    if (!IsContinuation(p[0])) return p;
    for (int k = 1; k <= 3; ++k)
        if (!IsContinuation(p[-k])) return p - k;
    return p;
}

// What a reading renders: its pieces arrive as ASCII, as text in the
// source's encoding (cut only between characters), or as UTF-8 (escaped
// characters); they are converted to the target encoding a chunk at a time,
// exactly as the whole text would be. The result is kept, or only compared
// with an expected text, or kept up to a cap (member names).
class TextSink {
public:
    TextSink() = default;
    TextSink(Encoding source, Encoding target) : From(source), To(target) {}

    void CompareWith(std::string_view expected) {
        Comparing = true;
        Expected = expected;
    }
    void Cap(std::size_t cap) { Limit = cap; }
    // The source bytes left: what the result can come to (a byte of the code
    // page may become three of UTF-8), reserved once the result grows large.
    void Bound(std::size_t source_bytes) {
        UpperBound =
            From == Encoding::kAnsi && To == Encoding::kUtf8 ? source_bytes * 3 : source_bytes;
    }

    void Restart() {
        Output.clear();
        Pending.clear();
        PendingUtf8 = false;
        Mismatched = Overflowed = false;
        Matched = 0;
    }

    void Ascii(char c) {
        if (Done()) return;
        Pending.push_back(c);
        if (Pending.size() >= kChunk) Flush();
    }
    void Ascii(std::string_view s) {
        if (Done()) return;
        Pending.append(s);
        if (Pending.size() >= kChunk) Flush();
    }
    void Source(const char* s, std::size_t n) {
        if (n == 0 || Done()) return;
        if (PendingUtf8 && From == Encoding::kAnsi) Flush();
        PendingUtf8 = false;
        Pending.append(s, n);
        if (Pending.size() >= kChunk) Flush();
    }
    void Utf8(const char* s, std::size_t n) {
        if (Done()) return;
        if (!PendingUtf8 && From == Encoding::kAnsi) Flush();
        PendingUtf8 = true;
        Pending.append(s, n);
        if (Pending.size() >= kChunk) Flush();
    }

    void Finish() { Flush(); }
    std::string& text() { return Output; }
    bool Equal() const { return !Mismatched && Matched == Expected.size(); }
    bool Over() const { return Overflowed; }

private:
    bool Done() const { return Mismatched || Overflowed; }

    void Flush() {
        if (Pending.empty()) return;
        if (Done()) {
            Pending.clear();
            return;
        }
        const bool utf8 = From == Encoding::kUtf8 || PendingUtf8;
        if (IsAscii(Pending) || (utf8 && To == Encoding::kUtf8)) {
            if (Output.empty() && !Comparing && Pending.size() <= Limit) {
                Output.swap(Pending);  // the common case, a short text: no copy
            } else {
                Deliver(Pending);
            }
        } else if (!utf8) {
            Deliver(To == Encoding::kAnsi ? Utf8ToAnsi(AnsiToUtf8(Pending)) : AnsiToUtf8(Pending));
        } else {
            Deliver(Utf8ToAnsi(Pending));
        }
        Pending.clear();
    }

    void Deliver(std::string_view piece) {
        if (Comparing) {
            if (Expected.size() - Matched < piece.size() ||
                Expected.compare(Matched, piece.size(), piece) != 0)
                Mismatched = true;
            else
                Matched += piece.size();
            return;
        }
        if (Output.size() + piece.size() > Limit) {
            Overflowed = true;
            return;
        }
        if (Output.size() + piece.size() > kReserveFrom && Output.capacity() < UpperBound)
            Output.reserve(UpperBound);
        Output.append(piece);
    }

    Encoding From = Encoding::kAnsi, To = Encoding::kAnsi;
    std::string Output;
    std::string Pending;
    bool PendingUtf8 = false;  // Pending holds UTF-8 (escapes), not source text
    bool Comparing = false;
    std::string_view Expected;
    std::size_t Matched = 0;
    bool Mismatched = false;
    std::size_t Limit = std::numeric_limits<std::size_t>::max();
    bool Overflowed = false;
    std::size_t UpperBound = 0;
};

// A top-level member that a scan renders into its sink.
struct MemberTarget {
    std::string_view name;
    TextSink* sink = nullptr;
    bool found = false;
};

// One JSON value, checked and read in a single pass over its text, by the
// grammar the library has always accepted: RFC 8259, with raw control
// characters allowed inside strings, a "\u" escape of an unpaired surrogate
// read as "?", numbers refused beyond the range of a double, and nothing read
// after the value. The text ends at its first NUL and must end in one
// (*end == '\0'), so every look-ahead stops there. Open arrays and objects
// are one bit each on a stack of our own.
//
// In the ANSI code page a trail byte may look like a quotation mark or a
// reverse solidus, so strings are walked by the code page's characters.
// Everything else that matters is ASCII, which the code page and UTF-8 share.
template <Encoding kEnc>
class Scanner {
public:
    Scanner(const char* p, const char* end) : At(p), End(end) {}

    // Renders the whole value into `sink`; a string value as its content.
    void RenderInto(TextSink* sink) {
        Sink = sink;
        Base = 0;
        if (sink) sink->Bound(Bound());
    }
    // Renders the named members of an object value into their sinks as
    // their texts (strings as content, null as nothing); `key` receives the
    // member names, capped at the longest wanted name.
    void ReadMembers(std::span<MemberTarget> targets, TextSink* key) {
        Targets = targets;
        KeySink = key;
    }

    // At is at the value's first character, which is not a blank.
    bool Run() {
        for (;;) {
            const char c = *At;
            if (c == '{' || c == '[') {
                const bool object = c == '{';
                Emit(c);
                ++At;
                Push(object);
                SkipBlanks();
                if (*At == (object ? '}' : ']')) {
                    Emit(*At);
                    ++At;
                    --Depth;
                } else {
                    if (object && !Key()) return false;
                    continue;
                }
            } else if (!Scalar()) {
                return false;
            }
            // A value is complete: close what ends with it, up to the next
            // comma or the end of the root value.
            for (;;) {
                if (Sink && Depth == Base && !Targets.empty()) Sink = nullptr;
                if (Depth == 0) return true;
                SkipBlanks();
                const bool object = TopIsObject();
                const char d = *At;
                if (d == ',') {
                    Emit(',');
                    ++At;
                    SkipBlanks();
                    if (object && !Key()) return false;
                    break;
                }
                if (d != (object ? '}' : ']')) return false;
                Emit(d);
                ++At;
                --Depth;
            }
        }
    }

private:
    static bool Special(unsigned char c) {
        return kStringStops[c] & (kEnc == Encoding::kAnsi ? 2 : 1);
    }

    // The first byte in [p, limit) that may end a run of string content.
    static const char* FindSpecial(const char* p, const char* limit) {
        // Most strings are short (names, codes): a few bytes one by one
        // first, as the vector setup costs more than it saves on those.
        for (const char* short_end = limit - p > 8 ? p + 8 : limit; p < short_end; ++p)
            if (Special(static_cast<unsigned char>(*p))) return p;
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i zero = _mm_setzero_si128();
        while (limit - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i hits =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                             _mm_cmpeq_epi8(v, zero));
            int mask = _mm_movemask_epi8(hits);
            if constexpr (kEnc == Encoding::kAnsi) mask |= _mm_movemask_epi8(v);
            if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
            p += 16;
        }
#else
        constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
        while (limit - p >= 8) {
            std::uint64_t v;
            std::memcpy(&v, p, sizeof v);
            const std::uint64_t quote = v ^ (kOnes * '"'), backslash = v ^ (kOnes * '\\');
            std::uint64_t hits = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                 ((v - kOnes) & ~v);
            if constexpr (kEnc == Encoding::kAnsi) hits |= v;
            if ((hits & kHigh) != 0) break;
            p += 8;
        }
#endif
        while (p < limit && !Special(static_cast<unsigned char>(*p))) ++p;
        return p;
    }

    // Steps over the code page's characters from a byte 0x80 or above while
    // such bytes follow, up to `limit` at most.
    const char* SkipAnsiChars(const char* p, const char* limit) const {
        do {
            p += AnsiCharLength(std::string_view(p, static_cast<std::size_t>(End - p)), 0);
        } while (static_cast<unsigned char>(*p) >= 0x80 && p < limit);
        return p;
    }

    void SkipBlanks() {
        while (IsJsonBlank(*At)) ++At;
    }

    void Emit(char c) {
        if (Sink) Sink->Ascii(c);
    }

    std::size_t Bound() const { return static_cast<std::size_t>(End - At); }

    void Push(bool object) {
        const std::uint64_t bit = std::uint64_t{1} << (Depth % 64);
        std::uint64_t* word = &Shallow;
        if (Depth >= 64) {
            // Each level takes a byte of the text at least: room for as many
            // as the rest can hold is never outgrown, so never copied, and
            // costs only the pages that are written.
            if (Deep.capacity() == 0) Deep.reserve(static_cast<std::size_t>(End - At) / 64 + 1);
            const std::size_t k = Depth / 64 - 1;
            if (k == Deep.size()) Deep.push_back(0);
            word = &Deep[k];
        }
        if (object)
            *word |= bit;
        else
            *word &= ~bit;
        ++Depth;
    }
    bool TopIsObject() const {
        const std::size_t d = Depth - 1;
        const std::uint64_t word = d < 64 ? Shallow : Deep[d / 64 - 1];
        return (word >> (d % 64)) & 1;
    }

    // A member name and its colon; At is at a non-blank.
    bool Key() {
        if (*At != '"') return false;
        const bool top = !Targets.empty() && Depth == 1;
        if (top) {
            KeySink->Restart();
            if (!RenderString(*KeySink, true)) return false;
            KeySink->Finish();
        } else if (Sink) {
            if (!RenderString(*Sink, false)) return false;
        } else if (!SkipString()) {
            return false;
        }
        SkipBlanks();
        if (*At != ':') return false;
        Emit(':');
        ++At;
        SkipBlanks();
        if (top && !KeySink->Over()) {
            for (MemberTarget& target : Targets) {
                if (KeySink->text() != target.name) continue;
                // The last member of a name counts: start its text afresh.
                target.found = true;
                Sink = target.sink;
                Sink->Restart();
                Sink->Bound(Bound());
                Base = 1;
                break;
            }
        }
        return true;
    }

    bool Scalar() {
        switch (*At) {
            case '"':
                return Sink ? RenderString(*Sink, Depth == Base) : SkipString();
            case 't':
                return Literal("true");
            case 'f':
                return Literal("false");
            case 'n':
                // A member that is null reads as the empty text.
                return Literal("null", !Targets.empty() && Depth == Base);
            default:
                return Number();
        }
    }

    bool Literal(std::string_view word, bool silent = false) {
        // Compared byte by byte, so a NUL stops the comparison.
        for (std::size_t k = 1; k < word.size(); ++k)
            if (At[k] != word[k]) return false;
        At += word.size();
        if (Sink && !silent) Sink->Ascii(word);
        return true;
    }

    // The number at At, accepted exactly when RapidJSON's reader accepts it
    // (its overflow tests included, with its arithmetic), written as it
    // stands, but for the integer -0, which is 0 in decimal.
    bool Number() {
        const char* const start = At;
        const char* p = At;
        const bool minus = *p == '-';
        if (minus) ++p;
        unsigned i = 0;
        std::uint64_t i64 = 0;
        bool use64bit = false;
        int significand_digits = 0;
        if (*p == '0') {
            ++p;
        } else if (*p >= '1' && *p <= '9') {
            i = static_cast<unsigned>(*p++ - '0');
            const unsigned limit = minus ? 214748364u : 429496729u;
            const char last = minus ? '8' : '5';
            while (IsDecimalDigit(*p)) {
                if (i >= limit && (i != limit || *p > last)) {
                    i64 = i;
                    use64bit = true;
                    break;
                }
                i = i * 10 + static_cast<unsigned>(*p++ - '0');
                ++significand_digits;
            }
        } else {
            return false;
        }

        bool use_double = false;
        double d = 0.0;
        if (use64bit) {
            const std::uint64_t limit = minus ? 0x0CCCCCCCCCCCCCCCull : 0x1999999999999999ull;
            const char last = minus ? '8' : '5';
            while (IsDecimalDigit(*p)) {
                if (i64 >= limit && (i64 != limit || *p > last)) {
                    d = static_cast<double>(i64);
                    use_double = true;
                    break;
                }
                i64 = i64 * 10 + static_cast<unsigned>(*p++ - '0');
                ++significand_digits;
            }
        }
        if (use_double) {
            while (IsDecimalDigit(*p)) {
                if (d >= 1.7976931348623157e307) return false;
                d = d * 10 + (*p++ - '0');
            }
        }

        int exp_frac = 0;
        if (*p == '.') {
            ++p;
            if (!IsDecimalDigit(*p)) return false;
            if (!use_double) {
                if (!use64bit) i64 = i;
                while (IsDecimalDigit(*p)) {
                    if (i64 > 0x1FFFFFFFFFFFFFull) break;
                    i64 = i64 * 10 + static_cast<unsigned>(*p++ - '0');
                    --exp_frac;
                    if (i64 != 0) ++significand_digits;
                }
                d = static_cast<double>(i64);
                use_double = true;
            }
            while (IsDecimalDigit(*p)) {
                if (significand_digits < 17) {
                    d = d * 10.0 + (*p++ - '0');
                    --exp_frac;
                    if (d > 0.0) ++significand_digits;
                } else {
                    ++p;
                }
            }
        }

        if (*p == 'e' || *p == 'E') {
            ++p;
            bool exp_minus = false;
            if (*p == '+') {
                ++p;
            } else if (*p == '-') {
                exp_minus = true;
                ++p;
            }
            if (!IsDecimalDigit(*p)) return false;
            int exp = *p++ - '0';
            if (exp_minus) {
                while (IsDecimalDigit(*p)) {
                    exp = exp * 10 + (*p++ - '0');
                    if (exp >= 214748364)
                        while (IsDecimalDigit(*p)) ++p;
                }
            } else {
                const int max_exp = 308 - exp_frac;
                while (IsDecimalDigit(*p)) {
                    // In 32 bits, wrapping as the reader's int does.
                    exp = static_cast<int>(static_cast<unsigned>(exp) * 10u +
                                           static_cast<unsigned>(*p++ - '0'));
                    if (exp > max_exp) return false;
                }
            }
        }

        At = p;
        if (Sink) {
            const std::string_view written(start, static_cast<std::size_t>(p - start));
            Sink->Ascii(written == "-0" ? std::string_view("0") : written);
        }
        return true;
    }

    bool SkipString() {
        const char* p = At + 1;
        for (;;) {
            p = FindSpecial(p, End);
            const char c = *p;
            if (c == '"') {
                At = p + 1;
                return true;
            }
            if (c == '\\') {
                const char e = p[1];
                if (e == 'u') {
                    if (Hex4(p + 2) < 0) return false;
                    p += 6;
                } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                           e == 'r' || e == 't') {
                    p += 2;
                } else {
                    return false;
                }
                continue;
            }
            if (c == '\0') return false;
            if constexpr (kEnc == Encoding::kAnsi) p = SkipAnsiChars(p, End);
        }
    }

    // The string at At into `sink`: as its content, or as a JSON string in
    // which only the quotation mark, the backslash and NUL are escaped.
    bool RenderString(TextSink& sink, bool content) {
        const char* p = At + 1;
        const char* run = p;
        if (!content) sink.Ascii('"');
        for (;;) {
            const char* limit = End - p > static_cast<std::ptrdiff_t>(kChunk) ? p + kChunk : End;
            p = FindSpecial(p, limit);
            const char c = *p;
            if (!Special(static_cast<unsigned char>(c))) {
                // A chunk's length of plain text: pass it on and go on.
                const char* cut = kEnc == Encoding::kUtf8 ? Utf8SplitPoint(p) : p;
                sink.Source(run, static_cast<std::size_t>(cut - run));
                run = cut;
                continue;
            }
            if (c == '"') {
                sink.Source(run, static_cast<std::size_t>(p - run));
                if (!content) sink.Ascii('"');
                At = p + 1;
                return true;
            }
            if (c == '\\') {
                sink.Source(run, static_cast<std::size_t>(p - run));
                if (!Escape(p, sink, content)) return false;
                run = p;
                continue;
            }
            if (c == '\0') return false;
            if constexpr (kEnc == Encoding::kAnsi) p = SkipAnsiChars(p, run + kChunk);
            if (p - run >= static_cast<std::ptrdiff_t>(kChunk)) {
                sink.Source(run, static_cast<std::size_t>(p - run));
                run = p;
            }
        }
    }

    // The escape at p (its reverse solidus) into `sink`; p moves past it.
    static bool Escape(const char*& p, TextSink& sink, bool content) {
        std::uint32_t cp;
        switch (p[1]) {
            case '"':
            case '\\':
            case '/':
                cp = static_cast<unsigned char>(p[1]);
                break;
            case 'b':
                cp = '\b';
                break;
            case 'f':
                cp = '\f';
                break;
            case 'n':
                cp = '\n';
                break;
            case 'r':
                cp = '\r';
                break;
            case 't':
                cp = '\t';
                break;
            case 'u': {
                const int unit = Hex4(p + 2);
                if (unit < 0) return false;
                p += 6;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    const int low = p[0] == '\\' && p[1] == 'u' ? Hex4(p + 2) : -1;
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                             (static_cast<std::uint32_t>(low) - 0xDC00);
                        p += 6;
                    } else {
                        cp = '?';  // no code page has half a character
                    }
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    cp = '?';
                } else {
                    cp = static_cast<std::uint32_t>(unit);
                }
                Put(cp, sink, content);
                return true;
            }
            default:
                return false;
        }
        p += 2;
        Put(cp, sink, content);
        return true;
    }

    static void Put(std::uint32_t cp, TextSink& sink, bool content) {
        if (cp >= 0x80) {
            char utf8[4];
            sink.Utf8(utf8, EncodeUtf8(cp, utf8));
        } else if (!content && (cp == '"' || cp == '\\')) {
            sink.Ascii(cp == '"' ? std::string_view("\\\"") : std::string_view("\\\\"));
        } else if (!content && cp == 0) {
            sink.Ascii(std::string_view("\\u0000"));
        } else {
            sink.Ascii(static_cast<char>(cp));
        }
    }

    const char* At;
    const char* const End;
    // One bit per open array or object, set for an object: the first 64
    // levels here, any deeper ones on the heap.
    std::uint64_t Shallow = 0;
    std::vector<std::uint64_t> Deep;
    std::size_t Depth = 0;
    TextSink* Sink = nullptr;  // where the tokens go while a value is rendered
    std::size_t Base = 0;      // the depth of the value being rendered
    std::span<MemberTarget> Targets;
    TextSink* KeySink = nullptr;
};

// Runs a scan of the value at `p` (not a blank) in `text`'s encoding.
bool Scan(Encoding encoding, const char* p, const char* end, TextSink* render,
          std::span<MemberTarget> targets = {}, TextSink* key = nullptr) {
    auto run = [&](auto& scanner) {
        scanner.RenderInto(render);
        scanner.ReadMembers(targets, key);
        return scanner.Run();
    };
    if (encoding == Encoding::kAnsi) {
        Scanner<Encoding::kAnsi> scanner(p, end);
        return run(scanner);
    }
    Scanner<Encoding::kUtf8> scanner(p, end);
    return run(scanner);
}

const char* SkipLeadingBlanks(const char* p) {
    while (IsJsonBlank(*p)) ++p;
    return p;
}

// Passes a whole text on in chunks cut between characters.
void SourceInChunks(TextSink& sink, std::string_view text, Encoding encoding) {
    std::size_t from = 0;
    while (text.size() - from > kChunk) {
        std::size_t cut = from + kChunk;
        if (encoding == Encoding::kUtf8) {
            cut = static_cast<std::size_t>(Utf8SplitPoint(text.data() + cut) - text.data());
        } else {
            cut = from;
            while (cut - from < kChunk)
                cut += static_cast<unsigned char>(text[cut]) < 0x80 ? 1 : AnsiCharLength(text, cut);
        }
        sink.Source(text.data() + from, cut - from);
        from = cut;
    }
    sink.Source(text.data() + from, text.size() - from);
}

std::optional<JsonValue::Impl> ParseText(std::string text, Encoding encoding) {
    JsonValue::Impl impl;
    impl.encoding = encoding;
    const char* const data = text.data();
    const char* const first = SkipLeadingBlanks(data);
    if (*first == '\0' || !CanBeginValue(*first)) {
        // Not JSON at all: one string, up to the first NUL, less trailing blanks.
        std::size_t len = text.find('\0');
        if (len == std::string::npos) len = text.size();
        while (len > 0 && IsJsonBlank(text[len - 1])) --len;
        text.resize(len);
        impl.text = std::move(text);
        impl.kind = Kind::kString;
        impl.plain = true;
        return impl;
    }
    if (!Scan(encoding, first, data + text.size(), nullptr)) return std::nullopt;
    impl.begin = static_cast<std::size_t>(first - data);
    impl.kind = *first == '{'   ? Kind::kObject
                : *first == '[' ? Kind::kArray
                : *first == '"' ? Kind::kString
                                : Kind::kScalar;
    impl.text = std::move(text);
    return impl;
}

}  // namespace

std::string JsonValue::Impl::Member(std::string_view name, Encoding target) const {
    if (kind != Kind::kObject) return {};
    TextSink value(encoding, target);
    TextSink key(encoding, Encoding::kUtf8);
    key.Cap(name.size());
    MemberTarget wanted{name, &value};
    const char* const data = text.data();
    if (!Scan(encoding, data + begin, data + text.size(), nullptr, {&wanted, 1}, &key) ||
        !wanted.found)
        return {};
    value.Finish();
    return std::move(value.text());
}

std::string JsonValue::Impl::Text(Encoding target) const {
    TextSink sink(encoding, target);
    if (plain) {
        sink.Bound(text.size());
        SourceInChunks(sink, text, encoding);
    } else {
        const char* const data = text.data();
        Scan(encoding, data + begin, data + text.size(), &sink);
    }
    sink.Finish();
    return std::move(sink.text());
}

std::optional<JsonValue> JsonValue::Parse(std::string_view text) {
    return Parse(std::string(text));
}

std::optional<JsonValue> JsonValue::Parse(std::string&& text) {
    auto impl = ParseText(std::move(text), Encoding::kUtf8);
    if (!impl) return std::nullopt;
    return JsonValue(std::make_unique<Impl>(std::move(*impl)));
}

std::optional<JsonValue> JsonValue::ParseAnsi(std::string text) {
    auto impl = ParseText(std::move(text), Encoding::kAnsi);
    if (!impl) return std::nullopt;
    return JsonValue(std::make_unique<Impl>(std::move(*impl)));
}

JsonValue JsonValue::FromString(std::string_view text) {
    auto impl = std::make_unique<Impl>();
    impl->text.assign(text);
    impl->kind = Kind::kString;
    impl->plain = true;
    return JsonValue(std::move(impl));
}

std::string JsonValue::MemberAsText(std::string_view name) const {
    return State ? State->Member(name, Encoding::kUtf8) : std::string();
}

std::string JsonValue::MemberAsAnsi(std::string_view name) const {
    return State ? State->Member(name, Encoding::kAnsi) : std::string();
}

std::string JsonValue::AsText() const {
    return State ? State->Text(Encoding::kUtf8) : std::string();
}

std::string JsonValue::AsAnsi() const {
    return State ? State->Text(Encoding::kAnsi) : std::string();
}

bool JsonValue::IsObject() const noexcept { return State && State->kind == Kind::kObject; }

bool JsonValue::IsString() const noexcept { return State && State->kind == Kind::kString; }

JsonValue::JsonValue(std::unique_ptr<Impl> impl) : State(std::move(impl)) {}
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

bool ReadAnsiMembers(std::string_view text, std::span<const JsonMemberRead> reads) {
    const char* const first = SkipLeadingBlanks(text.data());
    // Only an object has members; anything else is no request at all.
    if (*first != '{') return false;

    // A request wants two members: on the stack, without an allocation.
    constexpr std::size_t kInPlace = 4;
    TextSink in_place_sinks[kInPlace];
    MemberTarget in_place_targets[kInPlace];
    std::vector<TextSink> more_sinks;
    std::vector<MemberTarget> more_targets;
    TextSink* sinks = in_place_sinks;
    MemberTarget* targets = in_place_targets;
    if (reads.size() > kInPlace) {
        more_sinks.resize(reads.size());
        more_targets.resize(reads.size());
        sinks = more_sinks.data();
        targets = more_targets.data();
    }
    std::size_t longest = 0;
    for (std::size_t k = 0; k < reads.size(); ++k) {
        const JsonMemberRead& read = reads[k];
        sinks[k] = TextSink(Encoding::kAnsi, read.text ? Encoding::kAnsi : Encoding::kUtf8);
        if (!read.text) sinks[k].CompareWith(read.equals);
        targets[k] = {read.name, &sinks[k]};
        longest = std::max(longest, read.name.size());
    }
    TextSink key(Encoding::kAnsi, Encoding::kUtf8);
    key.Cap(longest);
    if (!Scan(Encoding::kAnsi, first, text.data() + text.size(), nullptr, {targets, reads.size()},
              &key))
        return false;
    for (std::size_t k = 0; k < reads.size(); ++k) {
        const JsonMemberRead& read = reads[k];
        TextSink& sink = sinks[k];
        sink.Finish();
        if (read.text) *read.text = targets[k].found ? std::move(sink.text()) : std::string();
        if (read.equal) *read.equal = targets[k].found ? sink.Equal() : read.equals.empty();
    }
    return true;
}

void AppendJsonString(std::string& out, std::string_view utf8) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t from = 0;
    // In UTF-8 no byte of a longer character is below 0x80, so every byte
    // looked at here is a character of its own.
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c != '"' && c != '\\' && c >= 0x20) continue;
        out.append(utf8, from, i - from);
        out += '\\';
        switch (c) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '\b':
                out += 'b';
                break;
            case '\f':
                out += 'f';
                break;
            case '\n':
                out += 'n';
                break;
            case '\r':
                out += 'r';
                break;
            case '\t':
                out += 't';
                break;
            default:
                out += "u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
        from = i + 1;
    }
    out.append(utf8, from);
    out += '"';
}

}  // namespace kvtq::platform
