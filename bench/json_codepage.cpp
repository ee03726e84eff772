// Code page and JSON reader against bare baselines measured in the same run:
// - AnsiToUtf8 on ASCII text against copying the text into a std::string;
// - AnsiToUtf8 on Chinese text against one iconv call on a handle opened once;
// - reading a request's two topics against a RapidJSON Document parse.
// Prints the ratio (ours / baseline) of each.
#include <iconv.h>
#include <rapidjson/document.h>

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
