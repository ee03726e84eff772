// The two clocks of the library, each replaceable so that tests can move
// time without sleeping.
//
// - The local wall clock: the station's local calendar date and time, in
//   milliseconds since 1970-01-01 00:00:00 as if the local time were UTC
//   (so a station at UTC+8 reads Unix time + 8 h). It may jump in either
//   direction when the system clock is set.
// - The tick counter: milliseconds since an arbitrary start, 32 bits,
//   wrapping, never going back (GetTickCount's analogue).
#pragma once

#include <cstdint>
#include <functional>

namespace kvtq::platform {

// The local wall clock, in milliseconds (see above).
std::int64_t LocalClockMs();

// Calendar fields of a LocalClockMs() value.
struct LocalDateTime {
    int year, month, day;            // month 1..12, day 1..31
    int hour, minute, second, msec;  // hour 0..23
};
LocalDateTime SplitLocalClock(std::int64_t local_ms);

// The 32-bit wrapping millisecond tick counter.
std::uint32_t TickCount();

// Test hooks. A null function restores the real clock. The tick offset is
// added to the real tick counter (used to make it wrap during a wait); the
// real counter keeps running, so timed waits still last real time.
void SetLocalClockForTesting(std::function<std::int64_t()> clock);
void SetTickOffsetForTesting(std::uint32_t offset);

}  // namespace kvtq::platform
