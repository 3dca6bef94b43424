// The machine clock: the one time base of the kernel model, the host
// controller, the simulated device and the user-mode model. Model-side code
// only (never included by driver code): drivers read time through
// KeQueryPerformanceCounter and wait through KeWaitForSingleObject.
//
// Virtual mode (tests): time moves only when the test advances it, or when a
// kernel wait would otherwise block forever (the wait runs the clock forward to
// the next scheduled callback). Real-time mode (runner, soak tests): a timer
// thread advances the clock every millisecond against the monotonic clock.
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
};

}  // namespace km
