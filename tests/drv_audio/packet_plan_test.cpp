/*
 * Tests that feedback values from the device become a per-microframe rate and that this rate
 * becomes planned playback packets and transfers. TakeFeedback turns a 16.16 frames-per-microframe
 * value into whole frames plus a remainder in 1/8000 frames, or refuses it and keeps the last rate
 * taken. PlanPlaybackSubmission then returns the submission planned on the previous call and plans
 * the next eight packets from the current rate, so each transfer carries frames decided one call
 * earlier. A last test checks that PeriodClock ticks once per armed period of frames.
 */
#include <gtest/gtest.h>

#include <vector>

#include "drv/audio/packet_plan.h"

namespace nodral {
namespace {

// The playback side of the simulated device: 1024-byte packets, 8192-byte transfer buffers.
constexpr FeedbackLimits kLimits{96000, 1024, 8192, 6};

// Frames of every packet of `transfers` submissions after the plan starts.
std::vector<uint32_t> PacketFrames(PacketPlan* plan, const RateState& rate, int transfers)
{
    // Packets planned by the first submission are not recorded, so `transfers` submissions yield
    // (transfers - 1) * 8 recorded packets plus the eight still pending in the plan.
    std::vector<uint32_t> frames;
    for (int t = 0; t < transfers; ++t) {
        // The copy keeps the plan the submission is built from, since the call overwrites the plan
        // with the next one.
        const PacketPlan before = *plan;
        const PlaybackSubmission s = PlanPlaybackSubmission(plan, rate, 6);
        EXPECT_EQ(s.frames, before.nextTransferFrames);
        EXPECT_EQ(s.length, 6 * s.frames);
        EXPECT_EQ(s.nextFrames, plan->nextTransferFrames);
        for (uint32_t k = 0; k < 8; ++k) {
            if (k) {
                // Packets sit back to back in the transfer at 6 bytes per frame, so each offset is
                // the previous one plus that packet's size.
                EXPECT_EQ(s.packetOffsets[k], s.packetOffsets[k - 1] + 6 * before.nextPacketFrames[k - 1]);
            }
            if (t) frames.push_back(before.nextPacketFrames[k]);
        }
    }
    for (uint32_t k = 0; k < 8; ++k) frames.push_back(plan->nextPacketFrames[k]);
    return frames;
}

TEST(Feedback, TwelveFramesPerMicroframeGive96FramesPerTransfer)
{
    RateState rate{};
    ASSERT_EQ(TakeFeedback(&rate, 0x000C0000, kLimits), FeedbackResult::Taken);
    EXPECT_EQ(rate.framesPerMicroframe, 12u);
    EXPECT_EQ(rate.remainder, 0u);
    EXPECT_EQ(TakeFeedback(&rate, 0x000C0000, kLimits), FeedbackResult::Unchanged);

    PacketPlan plan{};
    // The first call only fills the plan; the second sends what it planned: 8 packets of 12
    // frames, 96 * 6 = 576 bytes, offsets 12 * 6 * k.
    PlanPlaybackSubmission(&plan, rate, 6);
    const PlaybackSubmission s = PlanPlaybackSubmission(&plan, rate, 6);
    EXPECT_EQ(s.frames, 96u);
    EXPECT_EQ(s.length, 576u);
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(s.packetOffsets[k], 72 * k);
}

TEST(Feedback, TwelvePointOneTwoFiveCarriesOne13FramePacketInEightFromTheNinth)
{
    RateState rate{};
    ASSERT_EQ(TakeFeedback(&rate, 0x000C2000, kLimits), FeedbackResult::Taken);
    // 0x2000 / 0x10000 = 0.125, so 12.125 frames per microframe times 8000 microframes per second
    // gives 97000, kept as 12 whole frames and 1000 eighth-thousandths.
    EXPECT_EQ(FeedbackFramesPerSecond(0x000C2000), 97000u);
    EXPECT_EQ(rate.framesPerMicroframe, 12u);
    EXPECT_EQ(rate.remainder, 1000u);

    PacketPlan plan{};
    const std::vector<uint32_t> frames = PacketFrames(&plan, rate, 4);  // 32 packets
    // Each packet adds 1000/8000 of a frame; after eight packets the fractions reach one whole
    // frame, which the test expects in packets 9, 17 and 25.
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i], i % 8 == 0 && i > 0 ? 13u : 12u) << "packet " << i + 1;
}

TEST(Feedback, BeforeAnyFeedbackTransfersCarryNothing)
{
    PacketPlan plan{};
    for (int t = 0; t < 3; ++t) {
        // A zeroed RateState stands for no feedback yet, and every submission stays empty.
        const PlaybackSubmission s = PlanPlaybackSubmission(&plan, RateState{}, 6);
        EXPECT_EQ(s.frames, 0u);
        EXPECT_EQ(s.length, 0u);
        EXPECT_EQ(s.nextFrames, 0u);
    }
}

TEST(Feedback, HostileValuesAreNotTakenAndTheLastGoodRateStays)
{
    const struct {
        const char* what;
        uint32_t value;
        FeedbackLimits limits;
    } cases[] = {
        {"all ones", 0xFFFFFFFF, kLimits},
        {"zero", 0, kLimits},
        {"one frame per microframe", 0x00010000, kLimits},
        {"below nominal -1/8", 0x000A7FFF, kLimits},
        {"above nominal +1/4", 0x000F0010, kLimits},
        {"packet over MaximumPacketSize", 0x000C2000, FeedbackLimits{96000, 72, 8192, 6}},
        {"transfer over its buffer", 0x000C0000, FeedbackLimits{96000, 1024, 575, 6}},
    };
    for (const auto& c : cases) {
        RateState rate{};
        // A first value just above nominal is taken so that each refused case can be checked
        // against a known good rate.
        ASSERT_EQ(TakeFeedback(&rate, 0x000C0000 + 0x100, kLimits), FeedbackResult::Taken);
        const RateState good = rate;
        EXPECT_EQ(TakeFeedback(&rate, c.value, c.limits), FeedbackResult::Refused) << c.what;
        EXPECT_EQ(rate.framesPerMicroframe, good.framesPerMicroframe) << c.what;
        EXPECT_EQ(rate.remainder, good.remainder) << c.what;
        EXPECT_EQ(rate.lastFeedback, good.lastFeedback) << c.what;
        // Each refusal counts once, and nothing else in RateState moves.
        EXPECT_EQ(rate.refused, 1u) << c.what;
    }
}

TEST(Feedback, TheSanityWindowTakesNominalMinusAnEighthToPlusAQuarter)
{
    const struct {
        uint32_t value;
        uint32_t framesPerSecond;
    } edges[] = {{0x000A8000, 84000}, {0x000F0000, 120000}, {0x000BFF00, 95968}, {0x000C0100, 96031}};
    for (const auto& e : edges) {
        RateState rate{};
        EXPECT_EQ(TakeFeedback(&rate, e.value, kLimits), FeedbackResult::Taken) << std::hex << e.value;
        EXPECT_EQ(rate.framesPerMicroframe * 8000 + rate.remainder, e.framesPerSecond);
    }
}

TEST(Feedback, EveryTakenRateKeepsPacketsAndTransfersInsideTheirLimits)
{
    // Sweep the window and its surroundings: whatever is taken must plan
    // packets and transfers the pipe and the buffer can hold.
    for (uint32_t value = 0x00080000; value < 0x00120000; value += 0x37) {
        RateState rate{};
        if (TakeFeedback(&rate, value, kLimits) != FeedbackResult::Taken) continue;
        PacketPlan plan{};
        for (int t = 0; t < 3; ++t) {
            const PlaybackSubmission s = PlanPlaybackSubmission(&plan, rate, 6);
            ASSERT_LE(s.length, kLimits.transferBufferBytes);
            // At 6 bytes per frame, each planned packet must fit in the 1024-byte packet limit.
            for (uint32_t k = 0; k < 8; ++k) ASSERT_LE(plan.nextPacketFrames[k] * 6, kLimits.maxPacketBytes);
        }
    }
}

// Feedback that changes between submissions: the simulated device's 78-byte
// packets (13 frames) hold the largest packet of every rate admitted, and the
// plan may carry at most one frame beyond that.
TEST(Feedback, ChangingRatesNeverPlanAPacketPastTheLimitAndConserveFrames)
{
    // 78 bytes at 6 bytes per frame is exactly 13 frames per packet.
    constexpr FeedbackLimits limits{96000, 78, 8192, 6};
    constexpr uint32_t kJustUnder13 = 0x000CFFF0;  // 103999 Hz: 12 frames, remainder 7999
    constexpr uint32_t k13 = 0x000D0000;           // 104000 Hz: 13 frames, the whole packet
    struct Step {
        uint32_t value;
        int transfers;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } sequences[] = {
        {"just under a whole rate, then the whole rate", {{kJustUnder13, 3}, {k13, 5}}},
        {"stepping back and forth at every phase",
         {{kJustUnder13, 1}, {k13, 1}, {kJustUnder13, 2}, {k13, 2}, {kJustUnder13, 3}, {k13, 1},
          {kJustUnder13, 5}, {k13, 3}, {kJustUnder13, 7}, {k13, 4}}},
        {"halves and eighths around the whole rate",
         {{0x000C8000, 2}, {k13, 2}, {0x000C2000, 9}, {k13, 1}, {0x000CE000, 4}, {k13, 6}}},
        {"nominal, fractional and nominal again", {{0x000C0000, 2}, {0x000CFFF0, 4}, {0x000C0000, 4}}},
        {"down from the whole rate to the bottom of the window", {{k13, 2}, {0x000A8010, 5}, {kJustUnder13, 3}}},
    };
    for (const auto& sequence : sequences) {
        RateState rate{};
        PacketPlan plan{};
        // Frames owed by the rates so far, in 1/8000 frames, against those planned.
        uint64_t ideal = 0;
        uint64_t planned = 0;
        for (const Step& step : sequence.steps) {
            ASSERT_EQ(TakeFeedback(&rate, step.value, limits), FeedbackResult::Taken) << sequence.name;
            for (int t = 0; t < step.transfers; ++t) {
                // The returned submission is not needed here; only the packets planned for the
                // next one are checked.
                PlanPlaybackSubmission(&plan, rate, 6);
                for (uint32_t k = 0; k < 8; ++k) {
                    ASSERT_LE(plan.nextPacketFrames[k] * 6, limits.maxPacketBytes)
                        << sequence.name << ": packet " << k << " after " << std::hex << step.value;
                    planned += plan.nextPacketFrames[k];
                    ideal += rate.framesPerMicroframe * 8000ull + rate.remainder;
                }
                // Never ahead of the device's rate, never more than two frames behind it.
                ASSERT_LE(planned * 8000, ideal) << sequence.name;
                // The gap between the rate's frames and the planned frames, in 1/8000 frames, must
                // stay under two whole frames.
                ASSERT_LT(ideal - planned * 8000, 2 * 8000u) << sequence.name;
            }
        }
    }
}

TEST(PeriodClock, TicksOnTheFirstAdvanceThenOncePerPeriod)
{
    PeriodClock clock{};
    PeriodClockArm(&clock, 256);
    uint32_t ticked = 0;
    // The first advance ticks at once; `ticked` reports 352, that is 256 + 96, and the accumulator
    // keeps the 96 frames.
    EXPECT_TRUE(PeriodClockAdvance(&clock, 96, &ticked));
    EXPECT_EQ(ticked, 352u);
    EXPECT_EQ(clock.accumulator, 96u);
    int ticks = 0;
    for (int ms = 0; ms < 800; ++ms) ticks += PeriodClockAdvance(&clock, 96, &ticked);
    // 800 advances of 96 frames are 76800 frames, exactly 300 periods of 256, so no tick may be
    // lost or doubled.
    EXPECT_EQ(ticks, 800 * 96 / 256);
}

}  // namespace
}  // namespace nodral
