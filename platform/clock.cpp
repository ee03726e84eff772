#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <mutex>

namespace kvtq::platform {

namespace {

// Test hooks. Leaked on purpose: no destructor may run at unload.
std::mutex& ClockHookLock() {
    static std::mutex& m = *new std::mutex;
    return m;
}
std::function<std::int64_t()>& ClockHook() {
    static std::function<std::int64_t()>& f = *new std::function<std::int64_t()>;
    return f;
}
std::atomic<bool> clock_hooked{false};
std::atomic<std::uint32_t> tick_offset{0};

std::int64_t RealLocalClockMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    time_t secs = ts.tv_sec;
    tm local{};
    ::localtime_r(&secs, &local);
    return (static_cast<std::int64_t>(secs) + local.tm_gmtoff) * 1000 + ts.tv_nsec / 1000000;
}

// Days since 1970-01-01 -> civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

}  // namespace

std::int64_t LocalClockMs() {
    if (clock_hooked.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(ClockHookLock());
        if (ClockHook()) return ClockHook()();
    }
    return RealLocalClockMs();
}

LocalDateTime SplitLocalClock(std::int64_t local_ms) {
    std::int64_t days = local_ms / 86400000;
    std::int64_t rest = local_ms % 86400000;
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    LocalDateTime t{};
    CivilFromDays(days, t.year, t.month, t.day);
    t.hour = static_cast<int>(rest / 3600000);
    t.minute = static_cast<int>(rest / 60000 % 60);
    t.second = static_cast<int>(rest / 1000 % 60);
    t.msec = static_cast<int>(rest % 1000);
    return t;
}

std::uint32_t TickCount() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                             static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms) + tick_offset.load(std::memory_order_relaxed);
}

void SetLocalClockForTesting(std::function<std::int64_t()> clock) {
    std::lock_guard<std::mutex> lock(ClockHookLock());
    clock_hooked.store(static_cast<bool>(clock), std::memory_order_release);
    ClockHook() = std::move(clock);
}

void SetTickOffsetForTesting(std::uint32_t offset) {
    tick_offset.store(offset, std::memory_order_relaxed);
}

}  // namespace kvtq::platform
