// The reconnect schedule against a wall clock moved by hand: backoff
// doubling to the cap, its reset after twice the cap, the fixed cap without
// backoff, the due test and a clock set back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "broker/mqttclass.h"
#include "tests/broker/broker_test_support.h"

namespace {

using kvtq::broker::TMQTTConnection;
using kvtq::broker::TMQTTConnectionTestAccess;
using kvtq::testing::LogRecorder;
using kvtq::testing::LoopbackConfig;
using kvtq::testing::ManualClock;

// The worker stays in mqttNone (never connected), so it does not touch the
// schedule while the test drives it.
std::unique_ptr<TMQTTConnection> NewConnection(std::int32_t delay, bool backoff) {
    auto config = LoopbackConfig(1883);
    config.ReconnectDelay = delay;
    config.Backoff = backoff;
    return std::make_unique<TMQTTConnection>("test", config);
}

std::string Line(const std::string& seconds) {
    return "Next reconnection attempt in " + seconds + " seconds.";
}

std::vector<std::string> ScheduleLines(LogRecorder& log) {
    std::vector<std::string> out;
    for (const auto& l : log.Lines())
        if (l.rfind("Next reconnection attempt in ", 0) == 0) out.push_back(l);
    return out;
}

TEST(ReconnectSchedule, BackoffDoublesFromTheFirstScheduleUpToTheCap) {
    ManualClock clock;
    LogRecorder log;
    auto conn = NewConnection(60, true);
    std::vector<std::string> expected;
    for (const char* s :
         {"0.2", "0.4", "0.8", "1.6", "3.2", "6.4", "12.8", "25.6", "51.2", "60", "60"}) {
        clock.Advance(119999);  // each within two minutes of the one before
        TMQTTConnectionTestAccess::ScheduleReconnect(*conn);
        expected.push_back(Line(s));
    }
    EXPECT_EQ(ScheduleLines(log), expected);
    EXPECT_EQ(TMQTTConnectionTestAccess::ReconnectPeriod(*conn), 60000);
}

// Exactly twice the cap since the previous schedule (or construction) still
// doubles; one millisecond more starts again at 100 ms, and the next one
// doubles from there.
TEST(ReconnectSchedule, BackoffResetsOnlyAfterMoreThanTwiceTheCap) {
    struct Case {
        std::int64_t gap;
        std::int32_t period;
    } cases[] = {{120000, 200}, {120001, 100}};
    for (const auto& c : cases) {
        ManualClock clock;
        LogRecorder log;
        auto conn = NewConnection(60, true);
        clock.Advance(c.gap);
        TMQTTConnectionTestAccess::ScheduleReconnect(*conn);
        EXPECT_EQ(TMQTTConnectionTestAccess::ReconnectPeriod(*conn), c.period) << c.gap;
        clock.Advance(1000);
        TMQTTConnectionTestAccess::ScheduleReconnect(*conn);
        EXPECT_EQ(TMQTTConnectionTestAccess::ReconnectPeriod(*conn), c.period * 2) << c.gap;
    }
    ManualClock clock;
    LogRecorder log;
    auto conn = NewConnection(60, true);
    clock.Advance(120001);
    TMQTTConnectionTestAccess::ScheduleReconnect(*conn);
    EXPECT_EQ(ScheduleLines(log), std::vector<std::string>{Line("0.1")});
}

TEST(ReconnectSchedule, WithoutBackoffEveryScheduleIsTheCap) {
    struct Case {
        std::int32_t delay;
        const char* seconds;
    } cases[] = {{60, "60"}, {1, "1"}, {5, "5"}, {2147483, "2147483"}};
    for (const auto& c : cases) {
        ManualClock clock;
        LogRecorder log;
        auto conn = NewConnection(c.delay, false);
        for (std::int64_t gap : {0, 1000, 10'000'000}) {
            clock.Advance(gap);
            TMQTTConnectionTestAccess::ScheduleReconnect(*conn);
        }
        EXPECT_EQ(ScheduleLines(log), std::vector<std::string>(3, Line(c.seconds))) << c.delay;
    }
}

TEST(ReconnectSchedule, DueOnlyAfterMoreThanThePeriod) {
    for (const bool backoff : {true, false}) {
        ManualClock clock;
        auto conn = NewConnection(5, backoff);
        TMQTTConnectionTestAccess::ScheduleReconnect(*conn);
        const std::int32_t period = TMQTTConnectionTestAccess::ReconnectPeriod(*conn);
        EXPECT_EQ(period, backoff ? 200 : 5000);
        EXPECT_FALSE(TMQTTConnectionTestAccess::ReconnectDue(*conn));
        clock.Advance(period);
        EXPECT_FALSE(TMQTTConnectionTestAccess::ReconnectDue(*conn));
        clock.Advance(1);
        EXPECT_TRUE(TMQTTConnectionTestAccess::ReconnectDue(*conn));
    }
}

// The elapsed time is taken without sign: a clock set back an hour makes the
// reconnect due at once and, being more than twice the cap, resets backoff.
TEST(ReconnectSchedule, ClockSetBackAnHourCountsAsElapsed) {
    ManualClock clock;
    LogRecorder log;
    auto conn = NewConnection(60, true);
    TMQTTConnectionTestAccess::ScheduleReconnect(*conn);
    TMQTTConnectionTestAccess::ScheduleReconnect(*conn);
    EXPECT_EQ(TMQTTConnectionTestAccess::ReconnectPeriod(*conn), 400);
    clock.Advance(-3600 * 1000);
    EXPECT_TRUE(TMQTTConnectionTestAccess::ReconnectDue(*conn));
    TMQTTConnectionTestAccess::ScheduleReconnect(*conn);
    EXPECT_EQ(TMQTTConnectionTestAccess::ReconnectPeriod(*conn), 100);
    EXPECT_EQ(ScheduleLines(log).back(), Line("0.1"));
    EXPECT_FALSE(TMQTTConnectionTestAccess::ReconnectDue(*conn));
}

// Caps past about 12 days: twice the cap does not fit in 32 bits, yet
// backoff still doubles instead of restarting at 100 ms at every attempt.
TEST(ReconnectSchedule, BackoffWorksForTheLargestCaps) {
    ManualClock clock;
    auto conn = NewConnection(2147483, true);
    std::vector<std::int32_t> periods;
    for (int i = 0; i < 4; ++i) {
        clock.Advance(1000);
        TMQTTConnectionTestAccess::ScheduleReconnect(*conn);
        periods.push_back(TMQTTConnectionTestAccess::ReconnectPeriod(*conn));
    }
    EXPECT_EQ(periods, (std::vector<std::int32_t>{200, 400, 800, 1600}));
    for (int i = 0; i < 40; ++i) TMQTTConnectionTestAccess::ScheduleReconnect(*conn);
    EXPECT_EQ(TMQTTConnectionTestAccess::ReconnectPeriod(*conn), 2147483000);
}

}  // namespace
