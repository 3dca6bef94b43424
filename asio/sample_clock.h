// When a sample was at the converters, from the control driver's stamp.
// The driver stamps each notification with the performance counter as it
// adds the periods it just captured to the pending count; the pending
// samples end at that instant, one sample period apart.
#pragma once

#include <cstdint>

namespace nodral {

// Nanoseconds of the counter's time base for the sample `samplesBeforeStamp`
// samples before the stamp; 0 without a usable stamp or rate.
inline uint64_t SampleTimeNanoseconds(uint64_t stampTicks, uint64_t ticksPerSecond, uint64_t samplesBeforeStamp,
                                      double sampleRate)
{
    if (stampTicks == 0 || ticksPerSecond == 0 || !(sampleRate > 0.0)) return 0;
    // Whole seconds and the rest apart: ticks x 10^9 overflows after ~30 min at 10 MHz.
    const uint64_t stampNs =
        stampTicks / ticksPerSecond * 1'000'000'000u + stampTicks % ticksPerSecond * 1'000'000'000u / ticksPerSecond;
    const auto backNs = static_cast<uint64_t>(static_cast<double>(samplesBeforeStamp) * 1e9 / sampleRate + 0.5);
    return backNs < stampNs ? stampNs - backNs : 0;
}

}  // namespace nodral
