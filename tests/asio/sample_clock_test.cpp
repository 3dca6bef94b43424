// The buffers' system times from the control driver's stamps: exact steps
// of one buffer, never back when a pass reads a count that a later capture
// already raised, and following a device clock that runs fast.
#include <gtest/gtest.h>

#include "asio/sample_clock.h"

namespace {

using nodral::SampleClock;

constexpr uint64_t kTicksPerSecond = 10'000'000;  // 100 ns
constexpr double kRate = 96000.0;

// The counter value at which the device's sample `index` was at the
// converters, for a device running `ppmFast` parts per million fast.
uint64_t TicksAt(uint64_t index, double ppmFast = 0.0)
{
    const double seconds = double(index) / (kRate * (1.0 + ppmFast * 1e-6));
    return 5'000'000'000ull + static_cast<uint64_t>(seconds * double(kTicksPerSecond));
}

TEST(SampleClock, BuffersStepByOneBufferAndNeverGoBack)
{
    struct Case {
        const char* what;
        uint64_t lateSamples;  // a later capture already in the pending count at every third pass
        double ppmFast;
        double toleranceNs;    // of each buffer's time against the device's
    };
    // An early pass lets the clock fall back by the drift allowance of one
    // pass (1.3 us here), never more.
    const Case cases[] = {
        {"every pending count as of its stamp", 0, 0.0, 100.0},
        {"some counts raised by the next capture", 96, 0.0, 1400.0},
        {"a device 300 ppm fast", 0, 300.0, 1400.0},
        {"both", 96, 300.0, 2800.0},
    };
    constexpr uint64_t kSize = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SampleClock clock;
        clock.Restart(kRate);
        EXPECT_EQ(clock.TimeOf(0), 0u) << "no stamp yet";
        uint64_t taken = 0;
        uint64_t delivered = 0;
        uint64_t last = 0;
        for (int pass = 0; pass < 3000; ++pass) {
            delivered += 2 * kSize;  // one capture: two buffers
            const uint64_t stamp = TicksAt(delivered, c.ppmFast);
            const uint64_t late = pass % 3 == 1 ? c.lateSamples : 0;
            clock.Observe(stamp, kTicksPerSecond, delivered - taken + late, taken);
            for (int n = 0; n < 2; ++n, taken += kSize) {
                const uint64_t time = clock.TimeOf(taken);
                const double truth = double(TicksAt(taken, c.ppmFast)) * 100.0;
                if (pass > 0) ASSERT_GT(time, last) << "pass " << pass;
                // The first pass may be the early one; from the next on the clock holds.
                if (pass > 1) ASSERT_NEAR(double(time), truth, c.toleranceNs) << "pass " << pass;
                last = time;
            }
        }
    }
}

TEST(SampleClock, AStampOfZeroChangesNothing)
{
    SampleClock clock;
    clock.Restart(kRate);
    clock.Observe(0, kTicksPerSecond, 96, 0);
    EXPECT_EQ(clock.TimeOf(96), 0u);
    clock.Observe(TicksAt(96), kTicksPerSecond, 96, 0);
    const uint64_t time = clock.TimeOf(0);
    clock.Observe(0, kTicksPerSecond, 96, 96);
    EXPECT_EQ(clock.TimeOf(0), time);
}

}  // namespace
