// Code page and JSON reader against bare baselines measured in the same run:
// - AnsiToUtf8 on ASCII text against copying the text into a std::string;
// - AnsiToUtf8 on Chinese text against one iconv call on a handle opened once
//   (glibc's table, which lacks some of the code page's characters, but
//   converts these the same), and against ICU's windows-936 converter, the
//   table's own source, opened once;
// - Utf8ToAnsi on the same text against ICU the other way;
// - reading a request's two topics against a RapidJSON Document parse.
// Prints the ratio (ours / baseline) of each.
#include <iconv.h>
#include <rapidjson/document.h>
#include <unicode/ucnv.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/codepage.h"
#include "platform/json.h"

namespace {

volatile std::size_t sink;

template <typename F>
double NsPerCall(F&& f) {
    using Clock = std::chrono::steady_clock;
    long calls = 0;
    const auto start = Clock::now();
    auto now = start;
    do {
        for (int i = 0; i < 100; ++i) f();
        calls += 100;
        now = Clock::now();
    } while (now - start < std::chrono::milliseconds(300));
    return std::chrono::duration<double, std::nano>(now - start).count() /
           static_cast<double>(calls);
}

void Report(const char* what, double ours, double base) {
    std::printf("%-44s ours %10.1f ns  baseline %10.1f ns  ratio %.2f\n", what, ours, base,
                ours / base);
}

}  // namespace

int main() {
    using kvtq::platform::AnsiToUtf8;

    const std::string request =
        "{\"sourcetopic\":\"kv/pc/1234567890/answer\",\"destinationtopic\":\"kv/tq/9876543210\","
        "\"cmd\":\"query\",\"data\":{\"id\":42,\"name\":\"station\",\"items\":[1,2,3,4,5]}}";
    const std::string big_ascii(64 << 10, 'x');
    std::string chinese;
    for (int i = 0; i < 100; ++i) chinese += "\xD6\xD0\xCE\xC4";  // 中文

    for (const std::string* text : {&request, &big_ascii}) {
        const double ours = NsPerCall([&] { sink = AnsiToUtf8(*text).size(); });
        const double base = NsPerCall([&] { sink = std::string(*text).size(); });
        Report(text == &request ? "AnsiToUtf8, ASCII request vs copy"
                                : "AnsiToUtf8, 64 KiB ASCII vs copy",
               ours, base);
    }

    iconv_t cd = ::iconv_open("UTF-8", "CP936");
    const double ours = NsPerCall([&] { sink = AnsiToUtf8(chinese).size(); });
    const double base = NsPerCall([&] {
        std::string out(chinese.size() * 2, '\0');
        char* in = chinese.data();
        std::size_t in_left = chinese.size();
        char* o = out.data();
        std::size_t out_left = out.size();
        ::iconv(cd, &in, &in_left, &o, &out_left);
        out.resize(out.size() - out_left);
        sink = out.size();
    });
    ::iconv_close(cd);
    Report("AnsiToUtf8, 400 bytes Chinese vs raw iconv", ours, base);

    UErrorCode error = U_ZERO_ERROR;
    UConverter* cp936 = ::ucnv_open("windows-936", &error);
    UConverter* utf8 = ::ucnv_open("UTF-8", &error);
    if (U_FAILURE(error)) {
        std::printf("no ICU converter: %s\n", ::u_errorName(error));
        return 1;
    }
    // One ICU conversion into a buffer of `size` bytes, through a pivot on the stack.
    auto icu = [](UConverter* to, UConverter* from, const std::string& in, std::size_t size) {
        std::string out(size, '\0');
        char* target = out.data();
        const char* source = in.data();
        UChar pivot[1024];
        UChar* pivot_source = pivot;
        UChar* pivot_target = pivot;
        UErrorCode e = U_ZERO_ERROR;
        ::ucnv_convertEx(to, from, &target, out.data() + out.size(), &source, in.data() + in.size(),
                         pivot, &pivot_source, &pivot_target, pivot + 1024, true, true, &e);
        out.resize(static_cast<std::size_t>(target - out.data()));
        return out.size();
    };
    const std::string chinese_utf8 = AnsiToUtf8(chinese);
    const double to_utf8 = NsPerCall([&] { sink = AnsiToUtf8(chinese).size(); });
    const double icu_to_utf8 =
        NsPerCall([&] { sink = icu(utf8, cp936, chinese, chinese.size() * 2); });
    Report("AnsiToUtf8, 400 bytes Chinese vs raw ICU", to_utf8, icu_to_utf8);
    const double to_ansi =
        NsPerCall([&] { sink = kvtq::platform::Utf8ToAnsi(chinese_utf8).size(); });
    const double icu_to_ansi =
        NsPerCall([&] { sink = icu(cp936, utf8, chinese_utf8, chinese_utf8.size()); });
    Report("Utf8ToAnsi, 600 bytes Chinese vs raw ICU", to_ansi, icu_to_ansi);
    ::ucnv_close(utf8);
    ::ucnv_close(cp936);

    const double json = NsPerCall([&] {
        const auto value = kvtq::platform::JsonValue::Parse(request);
        sink = value->MemberAsText("sourcetopic").size() +
               value->MemberAsText("destinationtopic").size();
    });
    const double doc = NsPerCall([&] {
        rapidjson::Document d;
        d.Parse(request.c_str(), request.size());
        sink =
            std::string(d["sourcetopic"].GetString(), d["sourcetopic"].GetStringLength()).size() +
            std::string(d["destinationtopic"].GetString(), d["destinationtopic"].GetStringLength())
                .size();
    });
    Report("Parse + two members vs rapidjson::Document", json, doc);
    return 0;
}
