// The request road's reading of a payload (the check of the whole text and
// the two members it is routed by, as HandleMessage does it) against
// RapidJSON's SAX reader with a handler that does nothing, on the same
// request of about 1 KB and of about 1 MB, in the same run. Rounds alternate
// the sides so that drift hits both alike; the best round of each counts.
// Prints the time per request of each and their ratio (target: <= 1.2).
//
//   kvtq_bench_json_scan [rounds]
#include <rapidjson/reader.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/codepage.h"
#include "platform/json.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile std::size_t sink;

constexpr const char* kOwnTopic = "corp-01/unit-0001";

// One record of a request's business data: numbers, strings with escapes and
// code page 936 text (张三, 北京市), nested arrays and objects.
std::string Record(int i) {
    const std::string n = std::to_string(i);
    return "{\"id\":" + n + ",\"name\":\"\xD5\xC5\xC8\xFD-" + n +
           "\",\"city\":\"\xB1\xB1\xBE\xA9\xCA\xD0\",\"note\":\"line\\none \\\"quoted\\\"\","
           "\"score\":" +
           n + ".25,\"ok\":true,\"tags\":[\"a\",\"b\",null],\"pos\":{\"x\":-12,\"y\":3e2}}";
}

std::string Request(std::size_t size) {
    std::string text = "{\"sourcetopic\":\"kv/pc/1234567890/answer\",\"destinationtopic\":\"" +
                       std::string(kOwnTopic) + "\",\"cmd\":\"query\",\"data\":[";
    for (int i = 0; text.size() < size; ++i) {
        if (i) text += ',';
        text += Record(i);
    }
    text += "]}";
    return text;
}

struct NullHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NullHandler> {};

template <typename F>
double NsPerCall(F&& f, std::size_t calls) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < calls; ++i) f();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
           static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::string own_utf8 = kvtq::platform::AnsiToUtf8(kOwnTopic);
    for (const std::size_t size : {std::size_t{1024}, std::size_t{1} << 20}) {
        const std::string request = Request(size);
        const std::size_t calls = std::max<std::size_t>(20, (200u << 20) / request.size());

        auto ours = [&] {
            std::string source;
            bool for_us = false;
            const kvtq::platform::JsonMemberRead reads[] = {
                {.name = "sourcetopic", .text = &source},
                {.name = "destinationtopic", .equals = own_utf8, .equal = &for_us},
            };
            if (!kvtq::platform::ReadAnsiMembers(request, reads) || !for_us) std::abort();
            sink = source.size();
        };
        auto base = [&] {
            rapidjson::Reader reader;
            rapidjson::StringStream stream(request.c_str());
            NullHandler handler;
            if (reader.Parse(stream, handler).IsError()) std::abort();
            sink = stream.Tell();
        };

        double best_ours = 1e300, best_base = 1e300;
        for (int r = 0; r < rounds; ++r) {
            if (r % 2) {
                best_ours = std::min(best_ours, NsPerCall(ours, calls));
                best_base = std::min(best_base, NsPerCall(base, calls));
            } else {
                best_base = std::min(best_base, NsPerCall(base, calls));
                best_ours = std::min(best_ours, NsPerCall(ours, calls));
            }
        }
        std::printf(
            "request %8zu bytes: road scan %11.1f ns  rapidjson::Reader %11.1f ns  "
            "ratio %.2f (target <= 1.2)\n",
            request.size(), best_ours, best_base, best_ours / best_base);
    }
    return 0;
}
