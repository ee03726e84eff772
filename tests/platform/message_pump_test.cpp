// The per-thread message queues and the pump-while-waiting loop.
#include "platform/message_pump.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace kvtq::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// The tick counter counts whole milliseconds, so a wait of n ticks may end
// up to a millisecond short of n real ones.
constexpr long long kTick = 1;

double ThreadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct TickOffset {
    explicit TickOffset(std::uint32_t offset) { SetTickOffsetForTesting(offset); }
    ~TickOffset() { SetTickOffsetForTesting(0); }
};

class MessagePumpTest : public ::testing::Test {
protected:
    void TearDown() override {
        ProcessMessages();  // nothing of one test reaches the next
        SetWakeHook(nullptr);
    }
};

TEST_F(MessagePumpTest, DispatchesInOrderOnTheTargetThreadOnly) {
    const auto me = std::this_thread::get_id();
    std::vector<int> order;
    std::thread other([&] {
        for (int i = 0; i < 3; ++i) PostTask(me, [&order, i] { order.push_back(i); });
        EXPECT_EQ(ProcessMessages(), 0u);  // not this thread's tasks
    });
    other.join();
    EXPECT_TRUE(order.empty());  // nothing runs until the thread dispatches
    // A task that fails is dropped; one posted while dispatching runs in the same call.
    PostTask(me, [] { throw std::runtime_error("dropped"); });
    PostTask(me, [&] { PostTask(me, [&] { order.push_back(4); }); });
    PostTask(me, [] { throw 42; });
    EXPECT_EQ(ProcessMessages(), 7u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4}));
    EXPECT_EQ(ProcessMessages(), 0u);
}

TEST_F(MessagePumpTest, WaitForMessageBlocksUntilATaskOrTheTime) {
    const auto me = std::this_thread::get_id();
    auto start = Clock::now();
    EXPECT_FALSE(WaitForMessage(150));
    EXPECT_GE(MsSince(start), 150);

    std::thread poster([me] {
        std::this_thread::sleep_for(milliseconds(50));
        PostTask(me, [] {});
    });
    start = Clock::now();
    EXPECT_TRUE(WaitForMessage(10000));
    EXPECT_LT(MsSince(start), 5000);
    poster.join();
    EXPECT_TRUE(WaitForMessage(0));  // still waiting: WaitForMessage does not dispatch
    EXPECT_EQ(ProcessMessages(), 1u);
}

TEST_F(MessagePumpTest, WaitPumpingLastsItsLengthAndDispatchesThroughout) {
    const auto me = std::this_thread::get_id();
    std::atomic<int> ran{0};
    std::atomic<bool> ran_here{false};
    std::thread poster([&] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(milliseconds(40));
            PostTask(me, [&] {
                ran_here = std::this_thread::get_id() == me;
                ++ran;
            });
        }
    });
    const auto start = Clock::now();
    WaitPumping(400);
    const auto took = MsSince(start);
    poster.join();
    EXPECT_EQ(ran, 5);  // all ran during the wait, none waited for its end
    EXPECT_TRUE(ran_here);
    EXPECT_GE(took, 400 - kTick);
    EXPECT_LT(took, 1500);
}

TEST_F(MessagePumpTest, WaitPumpingDispatchesOnceForNoTime) {
    for (std::int32_t ms : {0, -1, -100000}) {
        int ran = 0;
        PostTask(std::this_thread::get_id(), [&] { ++ran; });
        const auto start = Clock::now();
        WaitPumping(ms);
        EXPECT_EQ(ran, 1);
        EXPECT_LT(MsSince(start), 100);
    }
}

TEST_F(MessagePumpTest, WaitPumpingKeepsItsLengthAcrossTheCounterWrap) {
    // The counter wraps 100 ms into the wait; then at 2^31 for good measure.
    for (std::uint32_t wrap_at : {0u, 0x80000000u}) {
        TickOffset offset(wrap_at - TickCount() - 100);
        const auto start = Clock::now();
        WaitPumping(400);
        const auto took = MsSince(start);
        EXPECT_GE(took, 400 - kTick) << wrap_at;
        EXPECT_LT(took, 1500) << wrap_at;
    }
}

TEST_F(MessagePumpTest, LongWaitCostsNextToNoCpu) {
    const double cpu_before = ThreadCpuSeconds();
    const auto start = Clock::now();
    WaitPumping(1000);
    EXPECT_GE(MsSince(start), 1000 - kTick);
    // Blocked, not spinning: a spinning wait burns about the whole second.
    EXPECT_LT(ThreadCpuSeconds() - cpu_before, 0.1);
}

TEST_F(MessagePumpTest, WakeHookIsCalledOnThePostingThreadForThisThreadOnly) {
    const auto me = std::this_thread::get_id();
    std::atomic<int> calls{0};
    std::thread::id called_on;
    SetWakeHook([&] {
        called_on = std::this_thread::get_id();
        ++calls;
    });
    std::thread::id poster_id;
    std::thread poster([&] {
        poster_id = std::this_thread::get_id();
        PostTask(me, [] {});
        PostTask(poster_id, [] {});  // another thread's queue: no call
    });
    poster.join();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(called_on, poster_id);

    // Exchanged and restored, as a nested user does; cleared, it is not called.
    WakeHook previous = ExchangeWakeHook([&] { calls += 100; });
    PostTask(me, [] {});
    EXPECT_EQ(calls, 101);
    ExchangeWakeHook(std::move(previous));
    PostTask(me, [] {});
    EXPECT_EQ(calls, 102);
    SetWakeHook(nullptr);
    PostTask(me, [] {});
    EXPECT_EQ(calls, 102);
    EXPECT_EQ(ProcessMessages(), 4u);
}

TEST_F(MessagePumpTest, ManyPostersOneWaiter) {
    const auto me = std::this_thread::get_id();
    int ran = 0;  // only touched on this thread
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < 200; ++i) PostTask(me, [&ran] { ++ran; });
        });
    }
    for (auto& p : posters) p.join();
    const auto start = Clock::now();
    while (ran < 800 && MsSince(start) < 5000) WaitPumping(10);
    EXPECT_EQ(ran, 800);
}

TEST_F(MessagePumpTest, ReleaseAllQueuesDropsWhatNoThreadRan) {
    auto token = std::make_shared<int>(1);
    std::thread::id gone;
    std::thread([&] { gone = std::this_thread::get_id(); }).join();
    PostTask(gone, [token] {});  // the thread is over: nobody will run it
    EXPECT_EQ(token.use_count(), 2);
    ReleaseAllQueues();
    EXPECT_EQ(token.use_count(), 1);
    // The registry works on afterwards.
    int ran = 0;
    PostTask(std::this_thread::get_id(), [&] { ++ran; });
    EXPECT_EQ(ProcessMessages(), 1u);
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace kvtq::platform
