#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "platform/clock.h"
#include "platform/thread.h"

namespace kvtq::platform {
namespace {

struct SplitCase {
    std::int64_t ms;
    LocalDateTime want;
};

TEST(SplitLocalClock, KnownDates) {
    const SplitCase cases[] = {
        {0, {1970, 1, 1, 0, 0, 0, 0}},
        {-1, {1969, 12, 31, 23, 59, 59, 999}},
        {-86400000, {1969, 12, 31, 0, 0, 0, 0}},
        {951782400000, {2000, 2, 29, 0, 0, 0, 0}},              // leap day, 400-year rule
        {951782400000 + 86400000, {2000, 3, 1, 0, 0, 0, 0}},    //
        {1709251199999, {2024, 2, 29, 23, 59, 59, 999}},        // last millisecond of a leap day
        {4107542399000, {2100, 2, 28, 23, 59, 59, 0}},          // 2100 is no leap year
        {4107542399000 + 1000, {2100, 3, 1, 0, 0, 0, 0}},       //
        {-2203934400000, {1900, 2, 28, 12, 0, 0, 0}},           // negative, 1900 no leap year
        {-2203934400000 + 43200000, {1900, 3, 1, 0, 0, 0, 0}},  //
        {-58037384750, {1968, 2, 29, 6, 30, 15, 250}},          // negative leap day
        {-62135596800000, {1, 1, 1, 0, 0, 0, 0}},               //
        {253402300799999, {9999, 12, 31, 23, 59, 59, 999}},     //
        {8 * 3600000 + 600, {1970, 1, 1, 8, 0, 0, 600}},        //
    };
    for (const auto& c : cases) {
        const LocalDateTime t = SplitLocalClock(c.ms);
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(t.year, c.want.year);
        EXPECT_EQ(t.month, c.want.month);
        EXPECT_EQ(t.day, c.want.day);
        EXPECT_EQ(t.hour, c.want.hour);
        EXPECT_EQ(t.minute, c.want.minute);
        EXPECT_EQ(t.second, c.want.second);
        EXPECT_EQ(t.msec, c.want.msec);
    }
}

struct ClockHookReset {
    ~ClockHookReset() {
        SetLocalClockForTesting(nullptr);
        SetTickOffsetForTesting(0);
    }
};

TEST(LocalClock, HookReplacesAndRestoresTheRealClock) {
    ClockHookReset reset;
    SetLocalClockForTesting([] { return std::int64_t{-1234}; });
    EXPECT_EQ(LocalClockMs(), -1234);

    SetLocalClockForTesting(nullptr);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    const std::int64_t expected = (static_cast<std::int64_t>(now) + local.tm_gmtoff) * 1000;
    EXPECT_NEAR(static_cast<double>(LocalClockMs()), static_cast<double>(expected), 5000.0);
}

TEST(TickCount, OffsetMakesItWrapWithoutChangingDifferences) {
    ClockHookReset reset;
    const std::uint32_t real = TickCount();
    SetTickOffsetForTesting(0u - real - 20u);  // about 20 ms before the wrap
    const std::uint32_t before = TickCount();
    EXPECT_GT(before, 0xFFFFFF00u);
    std::uint32_t after = before;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (after >= before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        after = TickCount();
    }
    EXPECT_LT(after, before) << "the counter did not wrap";
    const auto elapsed = static_cast<std::int32_t>(after - before);
    EXPECT_GT(elapsed, 0);
    EXPECT_LT(elapsed, 5000);
}

class RecordingThread : public TThread {
public:
    explicit RecordingThread(std::atomic<int>& runs) : runs(runs) {}
    ~RecordingThread() override { WaitFor(); }

    std::atomic<int>& runs;
    std::atomic<bool> saw_own_thread{false};
    bool loop_until_terminated = false;
    bool throw_from_body = false;

protected:
    void Execute() override {
        runs.fetch_add(1);
        saw_own_thread.store(IsCurrentThread());
        if (throw_from_body) throw std::runtime_error("body failed");
        while (loop_until_terminated && !Terminated())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

TEST(TThread, NeverStartedEndsWithoutRunningItsBody) {
    std::atomic<int> runs{0};
    {
        RecordingThread t(runs);
        EXPECT_FALSE(t.Started());
        t.WaitFor();  // returns at once
    }
    EXPECT_EQ(runs.load(), 0);
}

TEST(TThread, StartTerminateWaitFor) {
    std::atomic<int> runs{0};
    RecordingThread t(runs);
    t.loop_until_terminated = true;
    EXPECT_FALSE(t.Terminated());
    t.Start();
    t.Start();  // a second start does nothing
    EXPECT_TRUE(t.Started());
    EXPECT_FALSE(t.IsCurrentThread());
    t.Terminate();
    EXPECT_TRUE(t.Terminated());
    t.WaitFor();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(t.saw_own_thread.load());
    t.WaitFor();  // waiting again returns at once
}

TEST(TThread, ExceptionFromTheBodyEndsOnlyTheThread) {
    std::atomic<int> runs{0};
    RecordingThread t(runs);
    t.throw_from_body = true;
    t.Start();
    t.WaitFor();
    EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace kvtq::platform
