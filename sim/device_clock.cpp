/*
 * Turns the configured rate and ppm error into whole frames per microframe and into 16.16 feedback
 * values, each carrying its leftover fraction in micro-hertz microframes so none is lost.
 */
#include "sim/device_clock.h"

#include <cmath>

namespace sim {
namespace {
constexpr int64_t kMicroPerUnit = 1'000'000;
constexpr int64_t kMicroHzMicroframesPerFrame = kMicroPerUnit * DeviceClock::kMicroframesPerSecond;
}  // namespace

double DeviceClock::CurrentPpm() const
{
    // Drift grows linearly with the microframe count: after 8000 ticks this is the offset plus one
    // second of drift.
    return offsetPpm_ + driftPpmPerSecond_ * double(microframes_) / double(kMicroframesPerSecond);
}

int64_t DeviceClock::RateMicroHz() const
{
    return int64_t(nominalRate_) * kMicroPerUnit + std::llround(double(nominalRate_) * CurrentPpm());
}

uint32_t DeviceClock::TickMicroframe()
{
    frameRemainder_ += RateMicroHz();
    // At 96000 Hz with +1000 ppm the rate is 96096000000 µHz, so a tick adds 12.012 frames' worth:
    // 12 are returned and the rest is carried.
    const int64_t frames = frameRemainder_ / kMicroHzMicroframesPerFrame;
    frameRemainder_ -= frames * kMicroHzMicroframesPerFrame;
    ++microframes_;
    framesMade_ += uint64_t(frames);
    return uint32_t(frames);
}

uint32_t DeviceClock::NextFeedbackValue()
{
    // value = rate x 65536 / 8000 / 1e6, with the fraction carried over.
    feedbackRemainder_ += RateMicroHz() * 65536;
    const int64_t value = feedbackRemainder_ / kMicroHzMicroframesPerFrame;
    feedbackRemainder_ -= value * kMicroHzMicroframesPerFrame;
    return uint32_t(value);
}

}  // namespace sim
