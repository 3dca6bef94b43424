// The simulated device's sample clock: a nominal rate offset by a ppm error
// that can drift, stepped once per microframe. Frame counts are exact integer
// arithmetic in micro-hertz, so tests can check them to the frame.
#pragma once

#include <cstdint>

namespace sim {

class DeviceClock {
  public:
    static constexpr int64_t kMicroframesPerSecond = 8000;

    void SetNominalRate(uint32_t hz) { nominalRate_ = hz; }
    uint32_t NominalRate() const { return nominalRate_; }
    // Error of the clock against the host's time base, and its change per second.
    void SetOffsetPpm(double ppm) { offsetPpm_ = ppm; }
    void SetDriftPpmPerSecond(double ppmPerSecond) { driftPpmPerSecond_ = ppmPerSecond; }

    // Advances one microframe; returns the frames the clock made in it.
    uint32_t TickMicroframe();

    uint64_t FramesMade() const { return framesMade_; }
    uint64_t Microframes() const { return microframes_; }
    double CurrentPpm() const;
    // The actual rate now, in micro-hertz.
    int64_t RateMicroHz() const;
    // The next value of the explicit feedback endpoint: frames per microframe
    // in 16.16 fixed point, dithered so that its average is exact (a fixed
    // value could not express +1000 ppm and the host would drift).
    uint32_t NextFeedbackValue();

  private:
    uint32_t nominalRate_ = 96000;
    double offsetPpm_ = 0.0;
    double driftPpmPerSecond_ = 0.0;
    uint64_t microframes_ = 0;
    uint64_t framesMade_ = 0;
    int64_t frameRemainder_ = 0;     // micro-hertz microframes not yet a whole frame
    int64_t feedbackRemainder_ = 0;  // 16.16 units x 8e9 not yet reported
};

}  // namespace sim
