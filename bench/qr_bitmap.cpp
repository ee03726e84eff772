// GetQrBmp for the largest symbol (version 40) at module size 10, against
// writing a buffer of the same size to the same file. The ratio of the two
// medians shows what encoding and painting add to the bare file write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "KvTQ.h"
#include "tests/support/ports.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

bool WriteBuffer(const std::string& path, const std::vector<char>& buffer) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 && done == buffer.size();
}

}  // namespace

int main() {
    kvtq::testing::TempDir dir;
    const std::string file = dir.file("bench.bmp");
    const std::string text(2953, 'q');  // the most that version 40 holds at level L
    constexpr int kModuleSize = 10;
    constexpr int kRounds = 60;

    GetQrBmp(file.c_str(), text.c_str(), kModuleSize);
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        std::fprintf(stderr, "GetQrBmp wrote no file\n");
        return 1;
    }
    const std::vector<char> buffer(static_cast<std::size_t>(info.st_size), '\x5a');

    std::vector<double> library, baseline;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        GetQrBmp(file.c_str(), text.c_str(), kModuleSize);
        library.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

        start = Clock::now();
        if (!WriteBuffer(file, buffer)) {
            std::fprintf(stderr, "writing the baseline buffer failed\n");
            return 1;
        }
        baseline.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }

    const double lib = Median(library);
    const double base = Median(baseline);
    std::printf(
        "qr_bitmap: %lld-byte file, GetQrBmp %.3f ms, plain write %.3f ms, ratio %.2f "
        "(target <= 1.5)\n",
        static_cast<long long>(info.st_size), lib, base, lib / base);
    return 0;
}
