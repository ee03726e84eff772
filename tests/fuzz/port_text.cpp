// client::ReadPortText against a reading of the rule written apart from it.
//
// The rule: blanks (spaces only), at most one sign, then either decimal
// digits whose signed value fits 32 bits, or one of the prefixes "$", "x",
// "X", "0x", "0X" and at least one hexadecimal digit with a value below 2^32
// (2^31 and more wrapping to negative, a "-" negating the result); nothing
// after the last digit. Every other text gives 1883.
//
// The reference takes the text apart piece by piece with string_view and
// measures the digits' magnitude by their count before converting, where the
// library accumulates and stops on overflow.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "client/KvMqttClass.h"
#include "platform/ascii.h"
#include "tests/fuzz/fuzz_check.h"

using kvtq::platform::HexDigitValue;
using kvtq::platform::IsDecimalDigit;
using kvtq::platform::IsHexDigit;

namespace {

constexpr std::int32_t kFallback = 1883;

bool AllOf(std::string_view s, bool (*pred)(char)) {
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

std::string_view WithoutLeadingZeros(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits;
}

// Digits of one base, at most 10 decimal or 8 hexadecimal once leading zeros
// are gone (anything longer is out of range), read into 64 bits.
std::optional<std::uint64_t> Magnitude(std::string_view digits, unsigned base) {
    if (digits.empty()) return std::nullopt;
    if (!AllOf(digits, base == 10 ? IsDecimalDigit : IsHexDigit)) return std::nullopt;
    digits = WithoutLeadingZeros(digits);
    if (digits.size() > (base == 10 ? 10u : 8u)) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        v = v * base + static_cast<unsigned>(HexDigitValue(c));
    }
    return v;
}

std::int32_t Reference(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    bool minus = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        minus = s.front() == '-';
        s.remove_prefix(1);
    }
    for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
        if (s.substr(0, prefix.size()) != prefix) continue;
        const auto v = Magnitude(s.substr(prefix.size()), 16);
        if (!v) break;  // "0x..." may not fall back to decimal: "0" then "x" is no number
        if (*v > 0xFFFFFFFFull) return kFallback;
        const std::int64_t wrapped =
            *v >= 0x80000000ull ? std::int64_t(*v) - 0x100000000ll : std::int64_t(*v);
        const std::int64_t signed_value = minus ? -wrapped : wrapped;
        // -(-2^31) is 2^31, which wraps back to -2^31 in 32 bits.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(signed_value));
    }
    if (!s.empty() && !IsDecimalDigit(s.front())) return kFallback;
    const auto v = Magnitude(s, 10);
    if (!v) return kFallback;
    const std::int64_t signed_value = minus ? -std::int64_t(*v) : std::int64_t(*v);
    if (signed_value < INT32_MIN || signed_value > INT32_MAX) return kFallback;
    return static_cast<std::int32_t>(signed_value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::int32_t got = kvtq::client::ReadPortText(text);
    const std::int32_t want = Reference(text);
    if (got != want) {
        std::fprintf(stderr, "port text of %zu bytes: library %d, rule %d\n", size, got, want);
        FUZZ_CHECK(got == want);
    }
    return 0;
}
