// When a buffer's first sample was at the converters, from the control
// driver's stamps. Each notification carries the performance counter where
// the periods it adds to the pending count end, so the pending samples end
// at that instant. A pass may read a pending count that a later capture has
// already raised before its own notification comes: then the estimate
// comes out early, never late. The clock therefore keeps, per stream, the
// latest time at which sample 0 can have been, and lets it fall back only
// as far as the device's clock may run fast against the counter; every
// sample's time follows from it, so times step by exactly one buffer and
// never go back.
#pragma once

#include <cstdint>

namespace nodral {

class SampleClock {
  public:
    // How fast the device's clock may run against the counter (1000 ppm,
    // far beyond any crystal).
    static constexpr double kDriftAllowance = 1e-3;

    void Restart(double sampleRate)
    {
        rate_ = sampleRate;
        anchored_ = false;
        anchorNs_ = 0.0;
        anchorAt_ = 0;
    }

    // A pass at the counter value `stampTicks` (ticks of `ticksPerSecond`)
    // with `pending` samples, of which the first is the stream's sample
    // `firstIndex`. Without a usable stamp the clock stays as it was.
    void Observe(uint64_t stampTicks, uint64_t ticksPerSecond, uint64_t pending, uint64_t firstIndex)
    {
        if (stampTicks == 0 || ticksPerSecond == 0 || !(rate_ > 0.0)) return;
        const double stampNs = double(stampTicks / ticksPerSecond) * 1e9 +
                               double(stampTicks % ticksPerSecond) * 1e9 / double(ticksPerSecond);
        const double estimate = stampNs - double(pending + firstIndex) * 1e9 / rate_;
        if (!anchored_) {
            anchorNs_ = estimate;
            anchored_ = true;
        } else {
            const double fallback = anchorNs_ - double(firstIndex - anchorAt_) * 1e9 / rate_ * kDriftAllowance;
            anchorNs_ = estimate > fallback ? estimate : fallback;
        }
        anchorAt_ = firstIndex;
    }

    // The system time in nanoseconds of the stream's sample `index`; 0
    // before the first usable stamp.
    uint64_t TimeOf(uint64_t index) const
    {
        if (!anchored_) return 0;
        const double ns = anchorNs_ + double(index) * 1e9 / rate_;
        return ns > 0.0 ? static_cast<uint64_t>(ns + 0.5) : 0;
    }

  private:
    double rate_ = 0.0;
    bool anchored_ = false;
    double anchorNs_ = 0.0;  // the time of sample 0
    uint64_t anchorAt_ = 0;  // the sample index the anchor was last set at
};

}  // namespace nodral
