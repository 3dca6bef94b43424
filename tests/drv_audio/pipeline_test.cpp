// The audio logic chained as the engine's completions chain it, over two
// seconds of transfers at a drifting device rate: capture transfers through
// the period ring to an endpoint stream and the ASIO client, and client
// playback through the mixer and the packet plan to the wire. Counter ramps
// make every lost, repeated or corrupted sample visible. Client rings whose
// sizes are not multiples of the period make reads and writes cross the end
// of their storage.
#include <gtest/gtest.h>

#include <vector>

#include "tests/drv_audio/audio_world.h"

namespace nodral {
namespace {

constexpr uint32_t kRamp = 1u << 24;  // 24-bit wire samples wrap here

// Endpoint streams of 2048 frames and the ASIO rings, every one registered.
struct Pipeline : AudioWorld {
    EndpointRing streams[2] = {EndpointRing(2048, 2), EndpointRing(2048, 2)};  // per direction
    std::vector<uint8_t> transfer = std::vector<uint8_t>(8192);

    explicit Pipeline(uint32_t bufferSize)
    {
        Start(bufferSize);
        for (uint32_t d = 0; d < 2; ++d) RegisterEndpoint(streams[d], d);
        RegisterAsio();
    }
};

// Checks a stream of 24-bit samples continues a counter ramp.
struct RampCheck {
    uint32_t next = 0;
    uint32_t step;
    uint64_t seen = 0;
    uint64_t errors = 0;

    explicit RampCheck(uint32_t first, uint32_t step) : next(first), step(step) {}
    void Take(int32_t sample)
    {
        const uint32_t value = uint32_t(sample) >> 8;
        if (value != next || (uint32_t(sample) & 0xFF) != 0) ++errors;
        next = (value + step) % kRamp;
        ++seen;
    }
};

// Frames per capture packet for millisecond `ms`: 12, with one packet in
// three milliseconds one frame longer and one in five one shorter.
uint32_t PacketFrames(uint32_t ms, uint32_t packet)
{
    if (packet == 3 && ms % 3 == 0) return 13;
    if (packet == 5 && ms % 5 == 0) return 11;
    return 12;
}

class CapturePipeline : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CapturePipeline, ClientsReceiveTheDeviceRampBitExactAndGapFree)
{
    Pipeline p(GetParam());
    for (uint32_t c = 0; c < 2; ++c) {
        SetChannelBit(p.mixer.get(), kClientEndpoint, kDirectionCapture, c, true);
        SetChannelBit(p.mixer.get(), kClientAsio, kDirectionCapture, c, true);
    }
    RampCheck endpoint[2] = {RampCheck(0, 2), RampCheck(1, 2)};
    RampCheck asio[2] = {RampCheck(0, 2), RampCheck(1, 2)};
    uint32_t counter = 0;
    uint64_t framesSent = 0;
    uint64_t periodsDelivered = 0;

    for (uint32_t ms = 0; ms < 2000; ++ms) {
        uint32_t lengths[8];
        for (uint32_t k = 0; k < 8; ++k) {
            const uint32_t frames = PacketFrames(ms, k);
            uint8_t* packet = p.transfer.data() + k * 1024;
            for (uint32_t s = 0; s < 2 * frames; ++s, counter = (counter + 1) % kRamp) {
                packet[3 * s] = uint8_t(counter);
                packet[3 * s + 1] = uint8_t(counter >> 8);
                packet[3 * s + 2] = uint8_t(counter >> 16);
            }
            lengths[k] = 6 * frames;
            framesSent += frames;
        }
        periodsDelivered += CaptureTransferPass(&p.periods, p.mixer.get(), p.env,
                                                CaptureTransfer{p.transfer.data(), 1024, 8, 8, lengths});

        // The clients take everything that arrived.
        const RingSpan frames = FrameRingReadable(&p.streams[kDirectionCapture].ring, 4096);
        for (const auto& [data, count] :
             {std::pair{frames.firstData, frames.first}, {frames.secondData, frames.second}})
            for (uint32_t f = 0; f < count; ++f)
                for (uint32_t c = 0; c < 2; ++c) endpoint[c].Take(reinterpret_cast<const int32_t*>(data)[2 * f + c]);
        FrameRingConsume(&p.streams[kDirectionCapture].ring, frames.Total());
        for (uint32_t c = 0; c < 2; ++c) {
            ChannelRing* ring = p.asio.Ring(c);
            for (; ring->readIndex != ring->writeIndex; ring->readIndex = (ring->readIndex + 1) & 8191)
                asio[c].Take(p.asio.Samples(c)[ring->readIndex & 4095]);
        }
    }

    const uint64_t expected = framesSent / GetParam() * GetParam();
    EXPECT_EQ(periodsDelivered, framesSent / GetParam());
    for (uint32_t c = 0; c < 2; ++c) {
        EXPECT_EQ(endpoint[c].seen, expected) << "channel " << c;
        EXPECT_EQ(endpoint[c].errors, 0u) << "channel " << c;
        EXPECT_EQ(asio[c].seen, expected) << "channel " << c;
        EXPECT_EQ(asio[c].errors, 0u) << "channel " << c;
    }
}

class PlaybackPipeline : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PlaybackPipeline, ClientRampsReachTheWireWithoutUnderrun)
{
    const uint32_t bufferSize = GetParam();
    Pipeline p(bufferSize);
    SetChannelBit(p.mixer.get(), kClientEndpoint, kDirectionPlayback, 0, true);  // left from the endpoint stream
    SetChannelBit(p.mixer.get(), kClientAsio, kDirectionPlayback, 1, true);      // right from ASIO
    const FeedbackLimits limits{96000, 1024, 8192, 6};
    // The device clock wanders around nominal; now and then it sends garbage.
    const uint32_t feedback[] = {0x000C0000, 0x000C0100, 0xFFFFFFFF, 0x000BFF00, 0x000C2000, 0, 0x000BE000};

    RateState rate{};
    PacketPlan plan{};
    uint32_t endpointNext = 1, asioNext = 0x400001;
    RampCheck left(1, 1), right(0x400001, 1);
    bool started = false;
    uint64_t silentAfterStart = 0;

    for (uint32_t ms = 0; ms < 2000; ++ms) {
        TakeFeedback(&rate, feedback[(ms / 50) % 7], limits);

        // The clients keep their rings topped up.
        const RingSpan free = FrameRingWritable(&p.streams[kDirectionPlayback].ring, 4096);
        for (const auto& [data, count] : {std::pair{free.firstData, free.first}, {free.secondData, free.second}})
            for (uint32_t f = 0; f < count; ++f, endpointNext = (endpointNext + 1) % kRamp)
                reinterpret_cast<int32_t*>(data)[2 * f] = int32_t(endpointNext << 8);
        FrameRingProduce(&p.streams[kDirectionPlayback].ring, free.Total());
        ChannelRing* ring = p.asio.Ring(3);
        for (; ((ring->writeIndex - ring->readIndex) & 8191) < 4096; ring->writeIndex = (ring->writeIndex + 1) & 8191)
            p.asio.Samples(3)[ring->writeIndex & 4095] = int32_t(asioNext++ % kRamp << 8);

        // One playback completion: plan, mix what is owed, pack.
        const PlaybackSubmission s = PlanPlaybackSubmission(&plan, rate, 6);
        ASSERT_LE(s.length, 8192u);
        PlaybackTransferPass(&p.periods, p.mixer.get(), p.env, s, p.transfer.data(), 8192);

        for (uint32_t f = 0; f < s.frames; ++f) {
            const int32_t l = WireToSample(&p.transfer[6 * f]);
            const int32_t r = WireToSample(&p.transfer[6 * f + 3]);
            if (!started && l == 0 && r == 0) continue;
            if (l == 0 && r == 0) ++silentAfterStart;
            started = true;
            left.Take(l);
            right.Take(r);
        }
    }
    EXPECT_TRUE(started);
    EXPECT_GT(left.seen, 190000u);
    EXPECT_EQ(silentAfterStart, 0u);
    EXPECT_EQ(left.errors, 0u);
    EXPECT_EQ(right.errors, 0u);
    EXPECT_GT(rate.refused, 0u);
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, CapturePipeline, ::testing::Values(32u, 64u, 96u, 100u, 256u, 1000u, 1024u));
INSTANTIATE_TEST_SUITE_P(BufferSizes, PlaybackPipeline, ::testing::Values(32u, 64u, 96u, 100u, 256u, 1000u, 1024u));

}  // namespace
}  // namespace nodral
