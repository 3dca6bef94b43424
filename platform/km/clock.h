// The machine clock: the one time base of the kernel model, the host
// controller, the simulated device and the user-mode model. Model-side code
// only (never included by driver code): drivers read time through
// KeQueryPerformanceCounter and wait through KeWaitForSingleObject.
//
// Virtual mode (tests): time moves only when the test advances it, or when a
// kernel wait would otherwise block forever (the wait runs the clock forward to
// the next scheduled callback). Real-time mode (runner, soak tests): a timer
// thread sleeps to the absolute deadline of the earliest callback on the
// monotonic clock (woken at once when an earlier one is scheduled) and keeps
// a record of how late it woke, so that a stall of the host shows as such.
#pragma once

#include <cstdint>
#include <functional>

namespace km {

using Ticks = int64_t;  // 100 ns units, like the interrupt time
inline constexpr Ticks kTicksPerMicrosecond = 10;
inline constexpr Ticks kTicksPerMillisecond = 10'000;
inline constexpr Ticks kTicksPerSecond = 10'000'000;

enum class ClockMode { Virtual, RealTime };

using TimerId = uint64_t;

// How late the real-time timer thread woke for its callbacks.
struct ClockLateness {
    uint64_t wakes = 0;  // wakes that ran at least one due callback
    Ticks median = 0;    // resolution 10 microseconds
    Ticks p99 = 0;
    Ticks max = 0;                  // exact
    uint64_t wakesLaterThan = 0;    // wakes later than the threshold asked for
    bool realtimePriority = false;  // the timer thread runs SCHED_FIFO
};

class MachineClock {
public:
    virtual ~MachineClock() = default;

    virtual ClockMode Mode() const = 0;
    virtual Ticks Now() const = 0;

    // Runs `callback` once when the clock reaches `dueTime` (at once, at the next
    // advance, if it already has). Callbacks due at the same time run in the
    // order they were scheduled; they run on the advancing thread (virtual) or
    // the timer thread (real time), at PASSIVE_LEVEL; a callback raises IRQL
    // itself where the code it runs expects it (host controller completions).
    virtual TimerId Schedule(Ticks dueTime, std::function<void()> callback) = 0;
    // True if the callback was still pending and will not run.
    virtual bool Cancel(TimerId id) = 0;

    // Virtual mode: moves time forward by `duration`, running every callback
    // that falls due on the way in time order. Real-time mode: sleeps.
    virtual void AdvanceBy(Ticks duration) = 0;
    // The same up to an absolute time (nothing if it has passed); in real time
    // a loop of these keeps its period however late each step wakes.
    virtual void AdvanceTo(Ticks time)
    {
        const Ticks now = Now();
        if (time > now) AdvanceBy(time - now);
    }

    // Real time only (all zero otherwise); `threshold` counts the wakes later
    // than it, e.g. the time the driver's transfers in flight cover.
    virtual ClockLateness Lateness(Ticks threshold) const
    {
        (void)threshold;
        return {};
    }
};

}  // namespace km
