// Sign-in round trip through the TQLogin export against a raw libcurl easy
// POST of the same request bytes to the same loopback service, in the same
// run. Rounds alternate which side goes first so that drift hits both alike.
// Prints the time per request of each side and their ratio (target: <= 1.1).
//
//   kvtq_bench_login_roundtrip [requests per round and side] [rounds]
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "KvTQ.h"
#include "tests/support/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvtq::testing::HttpAnswer;
using kvtq::testing::HttpRequest;
using kvtq::testing::ScriptedHttpServer;

constexpr const char* kSignInAnswer =
    R"({"code":"0","msg":"ok","result":{"access_token":"tok-bench-0001",)"
    R"("msgserverhost":"127.0.0.1","msgserverport":"1883","msgserveruser":"mq-user",)"
    R"("msgserverpswd":"mq-pass","info":{"id":"7","cid":"corp-01","cuname":"Corp",)"
    R"("cuid":"unit-0001","ctype":"2"}}})";

struct CurlSlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlEasyFree {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
using SlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;
using EasyPtr = std::unique_ptr<CURL, CurlEasyFree>;

std::size_t KeepBody(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// The baseline: what a caller writing libcurl by hand would send to put the
// library's request on the wire byte for byte.
class RawPost {
public:
    RawPost(std::string url, const HttpRequest& model) : Address(std::move(url)), Body(model.body) {
        // libcurl's own Host and Expect lines go; every other line is given.
        Append("Host:");
        Append("Expect:");
        for (const auto& line : model.header_lines) {
            const auto colon = line.find(':');
            if (colon + 1 == line.size())
                Append(line.substr(0, colon) + ";");  // sent as "Name:" with no value
            else
                Append(line);
        }
    }

    // A fresh easy handle per request, as the library uses one per exchange;
    // `reuse` keeps one handle for the whole run instead.
    std::string Post(bool reuse) {
        std::string answer;
        CURL* e = nullptr;
        EasyPtr fresh;
        if (reuse) {
            if (!Kept) Kept.reset(curl_easy_init());
            e = Kept.get();
        } else {
            fresh.reset(curl_easy_init());
            e = fresh.get();
        }
        if (!e) throw std::runtime_error("curl_easy_init failed");
        curl_easy_setopt(e, CURLOPT_URL, Address.c_str());
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, Body.data());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, Headers.get());
        curl_easy_setopt(e, CURLOPT_PROXY, "");  // loopback only, whatever the environment says
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &KeepBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
        const CURLcode rc = curl_easy_perform(e);
        if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
        return answer;
    }

private:
    void Append(const std::string& line) {
        curl_slist* next = curl_slist_append(Headers.get(), line.c_str());
        if (!next) throw std::runtime_error("curl_slist_append failed");
        static_cast<void>(Headers.release());
        Headers.reset(next);
    }

    std::string Address;
    std::string Body;
    SlistPtr Headers;
    EasyPtr Kept;
};

void SignIn() {
    char out[4096];
    if (!TQLogin("bench-user", "bench-password", out))
        throw std::runtime_error(std::string("TQLogin failed: ") + out);
}

// A request's bytes without its KV-TIMESTAMP line, which moves with the clock.
std::string WithoutTimestamp(const std::string& raw) {
    const auto at = raw.find("\r\nKV-TIMESTAMP:");
    if (at == std::string::npos) return raw;
    const auto end = raw.find("\r\n", at + 2);
    return raw.substr(0, at) + raw.substr(end);
}

template <typename Call>
void Measure(int n, std::vector<double>& micros, Call&& call) {
    for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        call();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double Mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int per_round = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    try {
        ScriptedHttpServer server;
        server.AnswerPath("/login", HttpAnswer::Ok(kSignInAnswer));
        const std::string base = server.Url();
        SetRegUrl(base.c_str());
        SetBusinessPhone("station-bench-7");

        // The second sign-in carries the token of the first: the steady state.
        SignIn();
        SignIn();
        const HttpRequest model = server.Requests().back();
        RawPost raw(base + "/login", model);
        if (raw.Post(false) != kSignInAnswer) throw std::runtime_error("baseline: wrong answer");
        const bool same_bytes =
            WithoutTimestamp(server.Requests().back().raw) == WithoutTimestamp(model.raw);
        server.ClearRequests();

        // Warm-up of both roads.
        for (int i = 0; i < 200; ++i) {
            SignIn();
            raw.Post(false);
            raw.Post(true);
        }
        server.ClearRequests();

        std::vector<double> ours, fresh, reused;
        for (int r = 0; r < rounds; ++r) {
            auto lib = [&] { Measure(per_round, ours, SignIn); };
            auto base_fresh = [&] { Measure(per_round, fresh, [&] { raw.Post(false); }); };
            auto base_reused = [&] { Measure(per_round, reused, [&] { raw.Post(true); }); };
            if (r % 2 == 0) {
                lib();
                base_fresh();
                base_reused();
            } else {
                base_reused();
                base_fresh();
                lib();
            }
            server.ClearRequests();  // the server records every request
        }

        std::printf("sign-in round trip, %d rounds x %d requests per side, loopback HTTP/1.0\n",
                    rounds, per_round);
        std::printf("request bytes identical to the library's (timestamp aside): %s\n",
                    same_bytes ? "yes" : "NO");
        std::printf("  %-34s median %8.1f us   mean %8.1f us\n", "TQLogin", Median(ours),
                    Mean(ours));
        std::printf("  %-34s median %8.1f us   mean %8.1f us\n", "libcurl easy POST (fresh handle)",
                    Median(fresh), Mean(fresh));
        std::printf("  %-34s median %8.1f us   mean %8.1f us\n", "libcurl easy POST (kept handle)",
                    Median(reused), Mean(reused));
        const double ratio = Median(ours) / Median(fresh);
        std::printf(
            "ratio TQLogin / easy POST (fresh handle): median %.3f, mean %.3f  (target <= 1.1)"
            "  %s\n",
            ratio, Mean(ours) / Mean(fresh), ratio <= 1.1 ? "met" : "MISSED");
        std::printf("ratio TQLogin / easy POST (kept handle):  median %.3f, mean %.3f\n",
                    Median(ours) / Median(reused), Mean(ours) / Mean(reused));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
