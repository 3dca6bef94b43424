/*
 * Tests the stage between USB transfers and period rings: 3-byte little-endian wire samples become
 * 32-bit samples in their top 24 bits, and back. UnpackCapture spreads the packets of a capture
 * transfer into periods of the capture ring and tracks a position inside the period being filled.
 * PackPlayback drains the playback ring into a transfer, sends silence when the ring runs dry, and
 * sets playbackMixPending when the next transfer will reach the end of the current period.
 * PeriodsToMix turns that flag into a count of periods to mix and clears it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drv/audio/period_rings.h"

namespace nodral {
namespace {

TEST(WireFormat, ThreeByteSampleRoundTrip)
{
    const uint8_t wire[3] = {0x12, 0x34, 0x56};
    const int32_t sample = WireToSample(wire);
    uint8_t bytes[4];
    std::memcpy(bytes, &sample, 4);
    // The wire bytes fill the top three bytes of the sample, so on a little-endian host 12 34 56
    // reads back as 0x56341200.
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x12);
    EXPECT_EQ(bytes[2], 0x34);
    EXPECT_EQ(bytes[3], 0x56);
    uint8_t back[3];
    SampleToWire(sample, back);
    EXPECT_EQ(std::memcmp(back, wire, 3), 0);

    // The sign lives in the top byte; the lowest byte is dropped on the wire.
    const uint8_t negative[3] = {0x00, 0x00, 0x80};
    EXPECT_EQ(WireToSample(negative), INT32_MIN);
    SampleToWire(0x7FFFFFFF, back);
    // 0x7FFFFFFF loses its low byte and goes out as FF FF 7F.
    EXPECT_EQ(back[0], 0xFF);
    EXPECT_EQ(back[2], 0x7F);
}

TEST(PeriodRings, HoldEightPeriodsBelowOneMillisecondElseFour)
{
    const struct {
        uint32_t bufferSize, sampleRate, periods;
    } cases[] = {{32, 96000, 8},  {64, 96000, 8},   {95, 96000, 8}, {96, 96000, 4},
                 {256, 96000, 4}, {1024, 96000, 4}, {44, 44100, 8}, {45, 44100, 4}};
    for (const auto& c : cases) {
        // Eight periods while a period is shorter than one millisecond of frames (96 at 96000 Hz,
        // 44.1 at 44100 Hz), else four.
        EXPECT_EQ(PeriodsPerRing(c.bufferSize, c.sampleRate), c.periods) << c.bufferSize << " @ " << c.sampleRate;
        // Each frame holds two 4-byte samples, hence 8 bytes per frame.
        EXPECT_EQ(PeriodRingBytes(c.bufferSize, c.sampleRate), c.periods * c.bufferSize * 8);
        EXPECT_LE(PeriodRingBytes(c.bufferSize, c.sampleRate), kMaxPeriodRingBytes);
    }
}

// Period rings over their own storage, and one transfer buffer.
struct Periods {
    // Both rings get the largest size any case can need, so every buffer size in these tests fits.
    std::vector<uint8_t> captureStorage = std::vector<uint8_t>(kMaxPeriodRingBytes);
    std::vector<uint8_t> playbackStorage = std::vector<uint8_t>(kMaxPeriodRingBytes);
    std::vector<uint8_t> transfer = std::vector<uint8_t>(8192);
    PeriodState state{};

    explicit Periods(uint32_t bufferSize)
    {
        EXPECT_TRUE(PeriodStateInit(&state, bufferSize, 96000, captureStorage.data(), playbackStorage.data()));
    }

    // A capture transfer of 8 packets at stride 1024 holding a running counter
    // ramp (one wire sample per value), `frames[k]` frames in packet k.
    uint32_t Capture(const std::vector<uint32_t>& framesPerPacket, uint32_t* counter, uint32_t packets = 8)
    {
        std::vector<uint32_t> lengths;
        for (size_t k = 0; k < framesPerPacket.size(); ++k) {
            uint8_t* p = transfer.data() + k * 1024;
            // Two samples per frame at 3 bytes each give 6 bytes per frame, matching the lengths
            // below.
            for (uint32_t s = 0; s < framesPerPacket[k] * 2; ++s, ++*counter) {
                p[3 * s] = uint8_t(*counter);
                p[3 * s + 1] = uint8_t(*counter >> 8);
                p[3 * s + 2] = uint8_t(*counter >> 16);
            }
            lengths.push_back(framesPerPacket[k] * 6);
        }
        // `packets` is the packet count the transfer reports; the tests expect nothing unpacked
        // when it is not 8.
        return UnpackCapture(&state, CaptureTransfer{transfer.data(), 1024, 8, packets, lengths.data()});
    }

    const int32_t* CapturePeriod(uint32_t index)
    {
        // Periods lie back to back in storage, each bufferSize * 2 samples long.
        return reinterpret_cast<const int32_t*>(captureStorage.data()) + size_t(index) * state.bufferSize * 2;
    }

    void QueuePlaybackPeriod(int32_t first)
    {
        // The whole period must be writable as one contiguous span.
        const RingSpan slot = FrameRingWritable(&state.playbackRing, 1);
        ASSERT_EQ(slot.first, 1u);
        auto* samples = reinterpret_cast<int32_t*>(slot.firstData);
        // Shifting left by 8 puts the value in the top 24 bits, so the wire carries `first + i`
        // unchanged.
        for (uint32_t i = 0; i < state.bufferSize * 2; ++i) samples[i] = (first + int32_t(i)) << 8;
        FrameRingProduce(&state.playbackRing, 1);
    }
};

TEST(UnpackCapture, NinetySixFramesAtBufferSize64CompleteOnePeriodAndLeave32)
{
    Periods p(64);
    uint32_t counter = 0;
    // 8 packets of 12 frames are 96 frames: one full period of 64 and 32 frames into the next.
    EXPECT_EQ(p.Capture(std::vector<uint32_t>(8, 12), &counter), 96u);
    EXPECT_EQ(p.state.capturePosition, 32u);
    EXPECT_TRUE(p.state.capturePeriodReady);
    EXPECT_EQ(FrameRingFill(&p.state.captureRing), 1u);
    const int32_t* period = p.CapturePeriod(0);
    // 64 frames are 128 samples, the counter values 0 to 127.
    for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(period[i], int32_t(i << 8)) << i;
    // The rest sits at the start of the next period, counter continuing.
    EXPECT_EQ(p.CapturePeriod(1)[0], int32_t(128 << 8));
    EXPECT_EQ(p.CapturePeriod(1)[63], int32_t(191 << 8));
    // The received bytes are cleared for the next submission.
    for (uint32_t i = 0; i < 576; ++i) ASSERT_EQ(p.transfer[i], 0) << i;
}

TEST(UnpackCapture, PacketsOfUnevenLengthJoinIntoOneStream)
{
    Periods p(32);
    uint32_t counter = 0;
    // 11 + 13 + 0 + 12 ... frames: a carry packet, an empty one.
    EXPECT_EQ(p.Capture({11, 13, 0, 12, 12, 12, 12, 12}, &counter), 84u);
    EXPECT_EQ(FrameRingFill(&p.state.captureRing), 2u);
    EXPECT_EQ(p.state.capturePosition, 20u);
    // The first 128 samples span periods 0 and 1 with no gap where a packet ends.
    for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(p.CapturePeriod(0)[i], int32_t(i << 8)) << i;
}

TEST(UnpackCapture, FaultyTransfersContributeNothingAndStayInsideTheBuffer)
{
    Periods p(64);
    uint32_t counter = 0;
    EXPECT_EQ(p.Capture(std::vector<uint32_t>(8, 12), &counter, 7), 0u) << "another packet count";
    EXPECT_EQ(p.state.capturePosition, 0u);
    EXPECT_FALSE(p.state.capturePeriodReady);

    // A length beyond the packet stride is cut at the stride.
    const uint32_t huge[8] = {0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0};
    // 1024 / 6 is 170 whole frames, so the last 4 bytes of the stride are not used.
    EXPECT_EQ(UnpackCapture(&p.state, CaptureTransfer{p.transfer.data(), 1024, 8, 8, huge}), 1024u / 6);
}

TEST(UnpackCapture, AFullRingDropsTheRestOfTheTransfer)
{
    Periods p(32);  // 8 periods of 32 frames = 256 frames
    uint32_t counter = 0;
    p.Capture(std::vector<uint32_t>(8, 12), &counter);
    p.Capture(std::vector<uint32_t>(8, 12), &counter);
    // Two transfers of 96 frames fill 192 frames, six periods of 32.
    EXPECT_EQ(FrameRingFill(&p.state.captureRing), 6u);
    p.Capture(std::vector<uint32_t>(8, 12), &counter);  // 288 frames offered in all
    EXPECT_EQ(FrameRingFill(&p.state.captureRing), 8u);
    // The third transfer has room for only 64 of its 96 frames, which complete the ring.
    EXPECT_EQ(p.state.capturePosition, 0u);
    // Nothing was written past the last period.
    EXPECT_EQ(p.CapturePeriod(7)[63], int32_t(511 << 8));
}

TEST(PackPlayback, NinetySixFramesConsumeOnePeriodAndTake32OfTheNext)
{
    Periods p(64);
    p.QueuePlaybackPeriod(0);
    p.QueuePlaybackPeriod(128);
    // The trailing 96 is the size of the next transfer, which decides whether a mix is requested.
    PackPlayback(&p.state, p.transfer.data(), 8192, 96, 96);
    EXPECT_EQ(FrameRingFill(&p.state.playbackRing), 1u);
    EXPECT_EQ(p.state.playbackPosition, 32u);
    for (uint32_t s = 0; s < 192; ++s) {
        const uint8_t* w = &p.transfer[3 * s];
        // Each wire sample carries the ramp queued above: period 0 then the first 32 frames of
        // period 1.
        ASSERT_EQ(uint32_t(w[0] | w[1] << 8 | w[2] << 16), s) << s;
    }
    EXPECT_TRUE(p.state.playbackMixPending) << "96 + 32 reaches 64";
}

TEST(PackPlayback, AMixIsRequestedOnlyWhenTheNextTransferReachesTheEndOfThePeriod)
{
    const struct {
        uint32_t frames, nextFrames;
        bool mix;
    } cases[] = {{96, 31, false}, {96, 32, true}, {32, 0, false}, {64, 64, true}};
    for (const auto& c : cases) {
        Periods p(128);
        p.QueuePlaybackPeriod(0);
        PackPlayback(&p.state, p.transfer.data(), 8192, c.frames, c.nextFrames);
        EXPECT_EQ(p.state.playbackMixPending, c.mix) << c.frames << " then " << c.nextFrames;
    }
}

TEST(PackPlayback, AnEmptyRingSendsSilenceAndAsksForAMix)
{
    Periods p(64);
    std::memset(p.transfer.data(), 0x5A, 8192);
    // A position inside a period with no period queued is reset to 0 once silence is sent.
    p.state.playbackPosition = 17;
    PackPlayback(&p.state, p.transfer.data(), 8192, 96, 96);
    // 96 frames at 6 bytes are 576 bytes of silence, and byte 576 stays untouched.
    for (uint32_t i = 0; i < 576; ++i) ASSERT_EQ(p.transfer[i], 0) << i;
    EXPECT_EQ(p.transfer[576], 0x5A);
    EXPECT_EQ(p.state.playbackPosition, 0u);
    EXPECT_TRUE(p.state.playbackMixPending);

    // Running dry inside a transfer: the rest is silence too.
    Periods q(32);
    std::memset(q.transfer.data(), 0x5A, 8192);
    q.QueuePlaybackPeriod(1);
    PackPlayback(&q.state, q.transfer.data(), 8192, 96, 96);
    // The queued period starts at 1 so its wire bytes differ from the fill pattern.
    EXPECT_NE(q.transfer[3 * 63 + 2], 0x5A);
    // After the 32 queued frames, 192 bytes, everything up to 576 is silence.
    for (uint32_t i = 32 * 6; i < 576; ++i) ASSERT_EQ(q.transfer[i], 0) << i;

    // Frames beyond the transfer buffer are never written.
    Periods r(64);
    std::memset(r.transfer.data(), 0x5A, 8192);
    // The 600-byte buffer limits the frames written even though far more are asked for.
    PackPlayback(&r.state, r.transfer.data(), 600, 0xFFFFFFFF, 96);
    EXPECT_EQ(r.transfer[600], 0x5A);
}

TEST(PeriodsToMix, MixesWhatTheQueuedFramesLackAndNoMoreThanFits)
{
    const struct {
        uint32_t queuedPeriods, position, frames, periods;
    } cases[] = {
        {0, 0, 96, 2},  // empty: 96 frames need two periods of 64
        {0, 0, 32, 1},   {1, 0, 96, 1}, {1, 32, 96, 1}, {1, 33, 96, 2}, {2, 0, 96, 0},  // already queued
        {1, 0, 64, 0},    // exactly enough: nothing now, the transfer then asks again
        {7, 63, 2000, 1}  // the ring has room for one more period only
    };
    for (const auto& c : cases) {
        Periods p(64);  // 8 periods
        FrameRingProduce(&p.state.playbackRing, c.queuedPeriods);
        p.state.playbackPosition = c.position;
        // Without a pending mix nothing is asked for, whatever the ring holds.
        EXPECT_EQ(PeriodsToMix(&p.state, c.frames), 0u) << "no mix pending";
        p.state.playbackMixPending = true;
        EXPECT_EQ(PeriodsToMix(&p.state, c.frames), c.periods)
            << c.queuedPeriods << " periods at " << c.position << ", " << c.frames << " frames";
        EXPECT_FALSE(p.state.playbackMixPending);
    }
}

TEST(PackPlayback, ATransferEndingOnAPeriodBoundaryStillAsksForMore)
{
    Periods p(192);
    p.QueuePlaybackPeriod(0);
    p.state.playbackPosition = 96;
    // Position 96 plus 96 frames ends exactly at the 192-frame boundary and drains the only
    // period.
    PackPlayback(&p.state, p.transfer.data(), 8192, 96, 96);
    EXPECT_EQ(FrameRingFill(&p.state.playbackRing), 0u);
    EXPECT_TRUE(p.state.playbackMixPending) << "nothing is left for the next transfer";
}

}  // namespace
}  // namespace nodral
