/*
 * Unit tests for the mixing passes on AudioWorld, with no device behind them. DistributePeriod and
 * DistributeReadyPeriods spread device input into client capture rings. MixPeriod sums client
 * playback rings into the next slot of the playback period ring. Route FIFOs carry a channel from
 * one client to another one pass later. Switching channels off and applying route changes reset
 * the state they fed. One test runs every sample kernel table against a step-by-step scalar
 * reference, then restores the scalar table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "drv/audio/sample_kernels.h"
#include "tests/drv_audio/audio_world.h"

namespace nodral {
namespace {

// Each case clamps at one bound, or stays in range as with INT32_MAX + INT32_MIN = -1, so a
// wrapping add fails at least one of them.
TEST(SampleArithmetic, AdditionSaturatesAtBothEnds)
{
    // Local aggregate: one addition and its expected saturated result.
    const struct {
        int32_t a, b, sum;
    } cases[] = {
        {INT32_MAX - 16, 32, INT32_MAX},   {INT32_MIN + 16, -32, INT32_MIN}, {INT32_MAX, INT32_MAX, INT32_MAX},
        {INT32_MIN, INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MIN, -1},       {100, -300, -200},
        {INT32_MAX - 32, 32, INT32_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(SaturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

// Full-scale negative must read 0x7F like full-scale positive, not overflow past it; -1 reads 0,
// and 0x01000000 is the smallest value that reads 1.
TEST(SampleArithmetic, MeterOfFullScaleNegativeIs7F)
{
    EXPECT_EQ(MeterByte(MeterMagnitude(INT32_MIN)), 0x7F);
    EXPECT_EQ(MeterByte(MeterMagnitude(INT32_MAX)), 0x7F);
    EXPECT_EQ(MeterByte(MeterMagnitude(-1)), 0);
    EXPECT_EQ(MeterByte(MeterMagnitude(0x01000000)), 1);
}

// Each test gets a fresh AudioWorld started at 256 frames and a stereo test period; Start below
// hides AudioWorld::Start, so a test that restarts also rebuilds the period.
struct MixerFixture : ::testing::Test, AudioWorld {
    std::vector<int32_t> period;

    void SetUp() override { Start(256); }

    void Start(uint32_t bufferSize)
    {
        AudioWorld::Start(bufferSize);
        // Interleaved stereo, two int32 per frame. Left is 0x100000 + f and right is 0x200000 + f,
        // so every sample names its channel and frame: frame 3 left is period[6] = 0x100003.
        period.assign(size_t(bufferSize) * 2, 0);
        for (uint32_t f = 0; f < bufferSize; ++f) {
            period[2 * f] = 0x100000 + int32_t(f);      // left
            period[2 * f + 1] = 0x200000 + int32_t(f);  // right
        }
    }

    // Only sets the channel's bit. Rings must be registered separately through RegisterEndpoint or
    // RegisterAsio.
    void On(uint32_t client, uint32_t direction, uint32_t channel)
    {
        SetChannelBit(mixer.get(), client, direction, channel, true);
    }

    // Playback period slots sit back to back in playbackStorage, each BufferSize() stereo frames.
    // Index 1 is the period mixed after index 0.
    const int32_t* MixedPeriod(uint32_t index)
    {
        return reinterpret_cast<const int32_t*>(playbackStorage.data()) + size_t(index) * BufferSize() * 2;
    }

    // The FIFO pool is indexed [client * 2 + channel][slot][sample], so a test can read or plant
    // samples the mixer routes.
    int32_t* FifoSlot(uint32_t client, uint32_t channel, uint32_t slot)
    {
        return fifoPool.data() + ((client * 2 + channel) * kRouteFifoSlots + slot) * kRouteFifoSlotSamples;
    }
};

// One pass writes a whole period into both channels of the stream and commits it: writeIndex moves
// by 256 and nothing is left pending.
TEST_F(MixerFixture, AStereoEndpointCaptureStreamAdvancesOncePerPeriod)
{
    EndpointRing stream(1024, 2);
    RegisterEndpoint(stream, kDirectionCapture);
    On(kClientEndpoint, kDirectionCapture, 0);
    On(kClientEndpoint, kDirectionCapture, 1);
    DistributePeriod(mixer.get(), env, period.data(), BufferSize());
    EXPECT_EQ(stream.ring.writeIndex, BufferSize());
    EXPECT_EQ(stream.ring.pendingProduce, 0u);
    for (uint32_t f = 0; f < BufferSize(); ++f) {
        ASSERT_EQ(stream.At(f, 0), period[2 * f]) << f;
        ASSERT_EQ(stream.At(f, 1), period[2 * f + 1]) << f;
    }
    // Input meters: peak >> 24 per channel.
    EXPECT_EQ(status.captureMeters[0], 0);
    // Frame 5 left becomes full-scale negative, so the capture meter for channel 0 must reach
    // 0x7F.
    period[10] = INT32_MIN;
    DistributePeriod(mixer.get(), env, period.data(), BufferSize());
    EXPECT_EQ(status.captureMeters[0], 0x7F);
    // The same period with transferRingsExist false leaves channel 0's meter at 0 even though the
    // data holds a full-scale sample.
    env.transferRingsExist = false;
    DistributePeriod(mixer.get(), env, period.data(), BufferSize());
    EXPECT_EQ(status.captureMeters[0], 0) << "no transfer ring, no meter";
}

// Both ring kinds wrap in one pass. The endpoint ring writes 128 frames to its end and 128 at its
// start. The ASIO ring writes 96 samples to its end and 160 at its start.
TEST_F(MixerFixture, CaptureWritesThatCrossTheEndOfARingArriveInTwoParts)
{
    // 512-frame ring with both indexes at 384: the period's free space wraps.
    EndpointRing stream(512, 2);
    stream.PlaceIndexes(384);
    RegisterEndpoint(stream, kDirectionCapture);
    RegisterAsio();
    // ASIO indexes run to twice the 4096-sample capacity (mask 8191) and sample positions use &
    // 4095. So 4000 + 256 gives writeIndex 4256 while the data wraps to position 160.
    asio.Ring(0)->writeIndex = asio.Ring(0)->readIndex = 4000;  // 96 before the end
    for (uint32_t c = 0; c < 2; ++c) {
        On(kClientEndpoint, kDirectionCapture, c);
        On(kClientAsio, kDirectionCapture, c);
    }
    DistributePeriod(mixer.get(), env, period.data(), BufferSize());

    EXPECT_EQ(stream.ring.writeIndex, 384u + 256u);
    EXPECT_EQ(asio.Ring(0)->writeIndex, 4256u);
    // The right ASIO ring started at 0, so it takes the period unwrapped.
    EXPECT_EQ(asio.Ring(1)->writeIndex, 256u);
    for (uint32_t f = 0; f < BufferSize(); ++f) {
        ASSERT_EQ(stream.At(384 + f, 0), period[2 * f]) << f;
        ASSERT_EQ(stream.At(384 + f, 1), period[2 * f + 1]) << f;
        ASSERT_EQ(asio.Samples(0)[(4000 + f) & 4095], period[2 * f]) << f;
        ASSERT_EQ(asio.Samples(1)[f], period[2 * f + 1]) << f;
    }
}

TEST_F(MixerFixture, ACaptureRingWithLittleRoomTakesWhatFits)
{
    EndpointRing stream(512, 2);
    // Only writeIndex moves: 400 frames count as queued and 112 are free. The 256-frame period is
    // cut to 112, and a full ring is left alone on the next pass.
    stream.ring.writeIndex = 400;  // 400 queued, 112 free
    RegisterEndpoint(stream, kDirectionCapture);
    On(kClientEndpoint, kDirectionCapture, 0);
    DistributePeriod(mixer.get(), env, period.data(), BufferSize());
    EXPECT_EQ(FrameRingFill(&stream.ring), 512u);
    DistributePeriod(mixer.get(), env, period.data(), BufferSize());
    EXPECT_EQ(stream.ring.writeIndex, 512u) << "a full ring is not advanced";
}

// DistributeReadyPeriods does nothing until capturePeriodReady is set. It then delivers every
// queued period, here 3, empties the capture period ring and clears the flag.
TEST_F(MixerFixture, ReadyCapturePeriodsAreAllDeliveredAndCounted)
{
    EndpointRing stream(2048, 2);
    RegisterEndpoint(stream, kDirectionCapture);
    On(kClientEndpoint, kDirectionCapture, 0);
    // Three periods of the capture period ring are marked produced.
    for (int i = 0; i < 3; ++i) FrameRingProduce(&periods.captureRing, 1);
    EXPECT_EQ(DistributeReadyPeriods(mixer.get(), env, &periods), 0u) << "no period was flagged ready";
    periods.capturePeriodReady = true;
    EXPECT_EQ(DistributeReadyPeriods(mixer.get(), env, &periods), 3u);
    EXPECT_FALSE(periods.capturePeriodReady);
    EXPECT_EQ(FrameRingFill(&periods.captureRing), 0u);
    EXPECT_EQ(stream.ring.writeIndex, 3 * BufferSize());
}

// Left sums the endpoint's INT32_MAX - 300 + f with ASIO's 100 + f. That is INT32_MAX - 200 + 2f,
// which saturates from f = 101 on. Right comes from the endpoint alone.
TEST_F(MixerFixture, TwoClientsOnOneChannelAreSummedWithSaturation)
{
    EndpointRing stream(1024, 2);
    RegisterEndpoint(stream, kDirectionPlayback);
    RegisterAsio();
    // Fill puts 0x10000 + f in channel 1, which is the right value checked below.
    stream.Fill(BufferSize(), INT32_MAX - 300);  // left: INT32_MAX - 300 + f
    asio.Push(2, BufferSize(), 100);             // ASIO left: 100 + f
    On(kClientEndpoint, kDirectionPlayback, 0);
    On(kClientEndpoint, kDirectionPlayback, 1);
    On(kClientAsio, kDirectionPlayback, 0);
    MixPeriod(mixer.get(), env, &periods);

    ASSERT_EQ(FrameRingFill(&periods.playbackRing), 1u);
    const int32_t* out = MixedPeriod(0);
    for (uint32_t f = 0; f < BufferSize(); ++f) {
        // Sums in 64 bits and clamps once, which matches a single saturating add of two sources.
        const int64_t sum = int64_t(INT32_MAX) - 300 + f + 100 + f;
        ASSERT_EQ(out[2 * f], sum > INT32_MAX ? INT32_MAX : int32_t(sum)) << f;
        ASSERT_EQ(out[2 * f + 1], 0x10000 + int32_t(f)) << f;
    }
    // The last frame is 255, well past the f = 101 saturation point.
    EXPECT_EQ(out[2 * 255], INT32_MAX);
    EXPECT_EQ(status.playbackMeters[0], 0x7F) << "the meter shows the peak of the sum";
    // Both sources released once, the stereo ring by one period.
    EXPECT_EQ(stream.ring.readIndex, BufferSize());
    // The stereo ring advances once per period, not once per registered channel.
    EXPECT_EQ(stream.ring.pendingConsume, 0u);
    EXPECT_EQ(asio.Ring(2)->readIndex, BufferSize());
}

// A mono ring registers only channel 0. At frame 0, INT32_MIN + 16 plus -288 must clamp at
// INT32_MIN, not wrap to a large positive value.
TEST_F(MixerFixture, NegativeSumsSaturateToo)
{
    EndpointRing stream(1024, 1);
    RegisterEndpoint(stream, kDirectionPlayback);
    RegisterAsio();
    stream.Fill(BufferSize(), INT32_MIN + 16);
    asio.Push(2, BufferSize(), -32 - int32_t(BufferSize()));
    On(kClientEndpoint, kDirectionPlayback, 0);
    On(kClientAsio, kDirectionPlayback, 0);
    MixPeriod(mixer.get(), env, &periods);
    EXPECT_EQ(MixedPeriod(0)[0], INT32_MIN);
}

// 255 frames is one short of a period, so the ring is not read at all. MixPeriod still produces a
// period, and it is silent.
TEST_F(MixerFixture, AnEndpointRingWithoutAWholePeriodContributesNothing)
{
    EndpointRing stream(1024, 2);
    RegisterEndpoint(stream, kDirectionPlayback);
    stream.Fill(BufferSize() - 1, 5);
    On(kClientEndpoint, kDirectionPlayback, 0);
    MixPeriod(mixer.get(), env, &periods);
    EXPECT_EQ(stream.ring.readIndex, 0u);
    EXPECT_EQ(FrameRingFill(&periods.playbackRing), 1u) << "a silent period is produced";
    for (uint32_t i = 0; i < 2 * BufferSize(); ++i) ASSERT_EQ(MixedPeriod(0)[i], 0);
}

TEST_F(MixerFixture, PlaybackReadsThatCrossTheEndOfARingAreMixedWhole)
{
    EndpointRing stream(512, 2);
    stream.PlaceIndexes(400);  // 112 frames before the end
    RegisterEndpoint(stream, kDirectionPlayback);
    RegisterAsio();
    // 4095 is one sample before the ASIO data end, so all but the first sample wrap.
    asio.Ring(3)->writeIndex = asio.Ring(3)->readIndex = 4095;  // 1 sample before the end
    stream.Fill(BufferSize(), 1000);
    asio.Push(3, BufferSize(), 5000);
    On(kClientEndpoint, kDirectionPlayback, 0);
    On(kClientAsio, kDirectionPlayback, 1);
    MixPeriod(mixer.get(), env, &periods);
    const int32_t* out = MixedPeriod(0);
    for (uint32_t f = 0; f < BufferSize(); ++f) {
        ASSERT_EQ(out[2 * f], 1000 + int32_t(f)) << f;
        ASSERT_EQ(out[2 * f + 1], 5000 + int32_t(f)) << f;
    }
    // Read indexes grow past capacity: 400 + 256 = 656 on a 512-frame ring. Only At and the masks
    // wrap the data position.
    EXPECT_EQ(stream.ring.readIndex, 656u);
    EXPECT_EQ(asio.Ring(3)->readIndex, 4095u + 256u);
}

// With no free playback period slot the mixed period is thrown away. The sources are still
// consumed, so they keep pace with the device.
TEST_F(MixerFixture, AFullPlaybackPeriodRingDropsTheMixButReleasesTheSources)
{
    EndpointRing stream(1024, 2);
    RegisterEndpoint(stream, kDirectionPlayback);
    On(kClientEndpoint, kDirectionPlayback, 0);
    // Marks every slot as produced without writing any data.
    FrameRingProduce(&periods.playbackRing, periods.playbackRing.capacity);
    stream.Fill(BufferSize(), 7);
    MixPeriod(mixer.get(), env, &periods);
    EXPECT_EQ(FrameRingFill(&periods.playbackRing), periods.playbackRing.capacity);
    EXPECT_EQ(periods.playbackRing.writeIndex, periods.playbackRing.capacity);
    // The first slot still holds its initial zeros, so nothing was written over a queued period.
    EXPECT_EQ(stream.ring.readIndex, BufferSize());
    for (uint32_t i = 0; i < 2 * BufferSize(); ++i) ASSERT_EQ(MixedPeriod(0)[i], 0);
}

// An exclusive route diverts ASIO playback left into the endpoint's channel 1 FIFO only. The
// output and meter stay silent while the FIFO producer advances and the ASIO ring is still read.
TEST_F(MixerFixture, AnExclusiveRouteFeedsItsFifoButNotTheOutput)
{
    RegisterAsio();
    EndpointRing capture(1024, 2);
    RegisterEndpoint(capture, kDirectionCapture);
    // Only the fields named in tests are relied on here: exclusive is set, and the target is
    // endpoint channel 1.
    settings.routes[kClientAsio][0] = RouteEntry{1, 0, kClientEndpoint, 0, 1, 1, 0};  // to client 0 channel 1
    // Marks endpoint channel 1 as a FIFO input, so the next capture pass fills it from the FIFO
    // instead of the device.
    settings.routes[kClientEndpoint][1].fifoInput = 1;
    asio.Push(2, BufferSize(), 0x700);
    On(kClientAsio, kDirectionPlayback, 0);
    MixPeriod(mixer.get(), env, &periods);

    for (uint32_t i = 0; i < 2 * BufferSize(); ++i) ASSERT_EQ(MixedPeriod(0)[i], 0) << i;
    EXPECT_EQ(status.playbackMeters[0], 0);
    EXPECT_EQ(mixer->fifos[kClientEndpoint][1].producer, 1u);
    EXPECT_EQ(FifoSlot(kClientEndpoint, 1, 0)[5], 0x705);
    EXPECT_EQ(asio.Ring(2)->readIndex, BufferSize());

    // The routed channel reaches the endpoint capture stream's right channel;
    // the left channel still takes the device input.
    On(kClientEndpoint, kDirectionCapture, 0);
    On(kClientEndpoint, kDirectionCapture, 1);
    DistributePeriod(mixer.get(), env, period.data(), BufferSize());
    for (uint32_t f = 0; f < BufferSize(); ++f) {
        ASSERT_EQ(capture.At(f, 0), period[2 * f]) << f;
        ASSERT_EQ(capture.At(f, 1), 0x700 + int32_t(f)) << f;
    }
    EXPECT_EQ(mixer->fifos[kClientEndpoint][1].consumer, 1u);
    // The consumer clears a slot after reading it, so a later pass that finds no new data cannot
    // send the old samples again.
    EXPECT_EQ(FifoSlot(kClientEndpoint, 1, 0)[5], 0) << "a slot read is cleared";

    // Without exclusive the source also plays.
    settings.routes[kClientAsio][0].exclusive = 0;
    asio.Push(2, BufferSize(), 0x700);
    MixPeriod(mixer.get(), env, &periods);
    EXPECT_EQ(MixedPeriod(1)[2 * 5], 0x705);
}

// A device-input route lands one period late. The first capture pass only fills the FIFO, and the
// second pass delivers it into ASIO capture right, after the first period's silence.
TEST_F(MixerFixture, DeviceInputsRouteIntoAClientChannelOnePeriodLater)
{
    RegisterAsio();
    settings.routes[kClientDeviceInputs][0] = RouteEntry{1, 0, kClientAsio, 0, 1, 0, 0};  // input L -> ASIO R
    settings.routes[kClientAsio][1].fifoInput = 1;
    On(kClientAsio, kDirectionCapture, 1);
    DistributePeriod(mixer.get(), env, period.data(), BufferSize());
    // Sample 3 of the first period is still zero because the FIFO had nothing to give.
    EXPECT_EQ(asio.Samples(1)[3], 0) << "the FIFO was empty in the first pass";
    EXPECT_EQ(FifoSlot(kClientAsio, 1, 0)[3], period[6]);
    DistributePeriod(mixer.get(), env, period.data(), BufferSize());
    for (uint32_t f = 0; f < BufferSize(); ++f) ASSERT_EQ(asio.Samples(1)[BufferSize() + f], period[2 * f]) << f;

    // A playback route to the same target in the same mixing pass adds to it.
    asio.Push(2, BufferSize(), INT32_MAX - int32_t(BufferSize()) + 1);
    // ASIO playback left now routes to the same FIFO that the device inputs feed.
    settings.routes[kClientAsio][0] = RouteEntry{1, 0, kClientAsio, 0, 1, 1, 0};
    On(kClientAsio, kDirectionPlayback, 0);
    const uint32_t producer = mixer->fifos[kClientAsio][1].producer;
    int32_t* slot = FifoSlot(kClientAsio, 1, producer);
    // The slot already holds 1000. Frame 0's source is INT32_MAX - 255, so adding saturates to
    // INT32_MAX, while copying would leave INT32_MAX - 255.
    slot[0] = 1000;
    MixPeriod(mixer.get(), env, &periods);
    EXPECT_EQ(slot[0], INT32_MAX) << "added with saturation, not copied";
    // The producer advances once, modulo 10, even though two routes wrote the slot.
    EXPECT_EQ(mixer->fifos[kClientAsio][1].producer, (producer + 1) % 10) << "advanced once";
}

// User mode can write garbage to every header field, including capacity and dataOffset.
TEST_F(MixerFixture, AsioRingsRewrittenByUserModeStayInBounds)
{
    RegisterAsio();
    for (uint32_t c = 0; c < 2; ++c) {
        On(kClientAsio, kDirectionCapture, c);
        On(kClientAsio, kDirectionPlayback, c);
    }
    // Values include all ones, the top bit alone, the largest index, a value just over capacity,
    // and a large arbitrary number.
    const uint32_t hostile[] = {0xFFFFFFFF, 0x80000000, 8191, 4097, 12345678};
    for (uint32_t w : hostile) {
        for (uint32_t i = 0; i < 4; ++i) {
            asio.Ring(i)->writeIndex = w;
            // The other index holds the complement, so the ring never looks consistent.
            asio.Ring(i)->readIndex = ~w;
            asio.Ring(i)->capacity = w;
            asio.Ring(i)->dataOffset = w;
        }
        DistributePeriod(mixer.get(), env, period.data(), BufferSize());
        MixPeriod(mixer.get(), env, &periods);
        // The engine moves only its own index (write for capture, read for
        // playback), and only to a masked value; the sanitizer build checks
        // that every sample access stayed inside the rings.
        for (uint32_t i = 0; i < 4; ++i) {
            // The engine may leave its own index untouched, or set it to a value no larger than
            // 8191. The index user mode owns must read back unchanged.
            const uint32_t own = i < 2 ? asio.Ring(i)->writeIndex : asio.Ring(i)->readIndex;
            const uint32_t written = i < 2 ? w : ~w;
            EXPECT_TRUE(own == written || own <= 8191u) << i << ": " << own;
            EXPECT_EQ(i < 2 ? asio.Ring(i)->readIndex : asio.Ring(i)->writeIndex, i < 2 ? ~w : w);
        }
    }
}

// Each refused registration leaves the table entry as it was. Passing a null ring is accepted and
// clears the entry.
TEST_F(MixerFixture, RegistrationRefusesWhatWouldReachOutsideTheTables)
{
    RegisterAsio();
    const AsioRing before = mixer->asioTable[ClientTableIndex(kClientAsio, kDirectionCapture, 0)];
    // Direction 2, and below that channel 2, fall outside the two-direction, two-channel table.
    EXPECT_FALSE(SetAsioRing(mixer.get(), 2, 0, asio.Ring(0)));
    EXPECT_FALSE(SetAsioRing(mixer.get(), 0, 2, asio.Ring(0)));
    // Capacity 8192 is over the 4096 layout this buffer uses, so the registration is refused.
    asio.Ring(1)->capacity = 8192;
    EXPECT_FALSE(SetAsioRing(mixer.get(), kDirectionCapture, 0, asio.Ring(1)));
    EXPECT_EQ(mixer->asioTable[ClientTableIndex(kClientAsio, kDirectionCapture, 0)].header, before.header);
    EXPECT_TRUE(SetAsioRing(mixer.get(), kDirectionCapture, 0, nullptr));
    EXPECT_EQ(mixer->asioTable[ClientTableIndex(kClientAsio, kDirectionCapture, 0)].header, nullptr);

    EndpointRing stream(64, 2);
    // ASIO channels go through SetAsioRing, so SetClientRing refuses kClientAsio. It also refuses
    // client 4, channel 2, zero channels and three channels.
    EXPECT_FALSE(SetClientRing(mixer.get(), kClientAsio, 0, 0, &stream.ring));
    EXPECT_FALSE(SetClientRing(mixer.get(), 4, 0, 0, &stream.ring));
    EXPECT_FALSE(SetClientRing(mixer.get(), 0, 0, 2, &stream.ring));
    stream.ring.channels = 0;
    EXPECT_FALSE(SetClientRing(mixer.get(), 0, 0, 0, &stream.ring));
    stream.ring.channels = 3;  // more channels than an element holds
    EXPECT_FALSE(SetClientRing(mixer.get(), 0, 0, 0, &stream.ring));
    EXPECT_EQ(mixer->ringTable[0], nullptr);

    // An out-of-range channel bit is ignored, so no channel counts as on.
    SetChannelBit(mixer.get(), 0, 0, 40, true);  // no such channel
    EXPECT_FALSE(AnyChannelOn(mixer.get()));
}

// Switching one channel off resets only that channel's state. Switching off the last one also
// clears every FIFO, the pending playback mix and the capture position, but keeps the playback
// position.
TEST_F(MixerFixture, SwitchingTheLastChannelOffClearsRouting)
{
    On(kClientAsio, kDirectionCapture, 0);
    On(kClientEndpoint, kDirectionPlayback, 1);
    FifoSlot(1, 1, 3)[7] = 99;
    // Plants a nonzero producer/consumer pair so the reset is visible.
    mixer->fifos[kClientAsio][0] = RouteFifo{4, 2};
    periods.playbackMixPending = periods.capturePeriodReady = true;
    periods.capturePosition = 5;
    periods.playbackPosition = 32;
    status.captureMeters[0] = status.playbackMeters[1] = 9;

    // Capture channel 0 goes off while an endpoint playback channel is still on.
    SwitchChannelOff(mixer.get(), &periods, &status, kClientAsio, kDirectionCapture, 0);
    EXPECT_EQ(mixer->fifos[kClientAsio][0].producer, 0u) << "capture resets its FIFO";
    EXPECT_EQ(FifoSlot(1, 1, 3)[7], 99) << "a channel is still on";
    EXPECT_TRUE(periods.playbackMixPending);
    EXPECT_EQ(status.captureMeters[0], 0);
    EXPECT_TRUE(ClientHasChannelOn(mixer.get(), kClientEndpoint));
    EXPECT_FALSE(ClientHasChannelOn(mixer.get(), kClientAsio));

    SwitchChannelOff(mixer.get(), &periods, &status, kClientEndpoint, kDirectionPlayback, 1);
    EXPECT_FALSE(AnyChannelOn(mixer.get()));
    EXPECT_EQ(FifoSlot(1, 1, 3)[7], 0);
    EXPECT_FALSE(periods.playbackMixPending);
    EXPECT_FALSE(periods.capturePeriodReady);
    EXPECT_EQ(periods.capturePosition, 0u);
    // The playback position is not reset, because the device is still being sent that period.
    EXPECT_EQ(periods.playbackPosition, 32u) << "the rest of the period being sent still plays";
}

// When a channel stops being a FIFO input, its FIFO is reset and the client ring it fed is emptied
// and zeroed. When one starts, only its FIFO is reset.
TEST_F(MixerFixture, ApplyingRoutesResetsWhatAChangedFifoInputFed)
{
    RegisterAsio();
    EndpointRing capture(64, 2);
    RegisterEndpoint(capture, kDirectionCapture);
    capture.Fill(10, 3);
    asio.Push(0, 10, 3);
    // next keeps the old routes, in which neither channel is a FIFO input.
    SettingsBlock next = settings;
    settings.routes[kClientAsio][0].fifoInput = 1;
    settings.routes[kClientEndpoint][1].fifoInput = 1;
    mixer->fifos[kClientAsio][0] = RouteFifo{3, 1};
    mixer->fifos[kClientEndpoint][1] = RouteFifo{5, 5};

    // Going from settings to next switches both FIFO inputs off.
    ApplyRouteChanges(mixer.get(), &periods, settings, next);  // both switched off
    EXPECT_EQ(mixer->fifos[kClientAsio][0].producer, 0u);
    EXPECT_EQ(mixer->fifos[kClientEndpoint][1].consumer, 0u);
    EXPECT_EQ(asio.Ring(0)->writeIndex, 0u);
    EXPECT_EQ(asio.Samples(0)[2], 0);
    EXPECT_EQ(capture.ring.writeIndex, 0u);
    EXPECT_EQ(capture.At(2, 0), 0);

    // Switching one on only resets its FIFO.
    mixer->fifos[kClientAsio][0] = RouteFifo{3, 1};
    // Refills ASIO capture 0 so the test can show that the ring survives a switch-on.
    asio.Push(0, 10, 3);
    ApplyRouteChanges(mixer.get(), &periods, next, settings);
    EXPECT_EQ(mixer->fifos[kClientAsio][0].producer, 0u);
    EXPECT_EQ(asio.Ring(0)->writeIndex, 10u);
}

// Without a playback channel on, a flag change drops the queued playback periods and zeroes their
// storage. With one on, the queue plays on untouched.
TEST_F(MixerFixture, AFlagChangeEmptiesThePlaybackPeriodRingOnlyWithoutPlayback)
{
    for (bool playing : {false, true}) {
        Start(256);
        if (playing) On(kClientAsio, kDirectionPlayback, 1);
        FrameRingProduce(&periods.playbackRing, 2);
        playbackStorage[0] = 0x55;
        SettingsBlock next = settings;
        next.flagB = 1;
        ApplyRouteChanges(mixer.get(), &periods, settings, next);
        EXPECT_EQ(FrameRingFill(&periods.playbackRing), playing ? 2u : 0u) << playing;
        EXPECT_EQ(playbackStorage[0], playing ? 0x55 : 0) << playing;
    }
}

// Three playback clients near full scale, under every table: each channel
// must come out as the sources added one after another to a silent period,
// saturating after each (a wide sum clamped once differs here), with the
// meter as the channel's last source left it. The cases cover sources of
// unequal length, an exclusive first source and rings that wrap mid-period.
TEST(MixerTables, EveryTableMixesStepByStepLikeTheReference)
{
    // 45 frames leave a tail shorter than a vector in each table, and a 128-frame ring starting at
    // 100 wraps after 28 frames.
    constexpr uint32_t kBuffer = 45;  // odd: tails shorter than a vector
    const struct {
        uint32_t asioCount[2];  // samples queued on the two ASIO channels
        bool exclusiveFirst;    // client 0 channel 0 routed exclusively to a FIFO
        uint32_t ringStart;     // FrameRing indexes: 100 makes the period wrap
    } cases[] = {
        {{kBuffer, kBuffer}, false, 0},  {{30, kBuffer}, false, 0}, {{kBuffer, 7}, true, 0},
        {{kBuffer, kBuffer}, true, 100}, {{0, 13}, false, 100},     {{20, 20}, false, 0},
    };
    // A fixed seed makes every run draw the same sources.
    std::mt19937 random(3);
    // Mostly within 0x100000 of either bound, so most additions saturate.
    auto nearFullScale = [&random] {
        const int32_t offset = int32_t(random() % 0x100000);
        return random() % 2 ? INT32_MAX - offset : INT32_MIN + offset;
    };
    for (const auto& c : cases) {
        // Sources: [client 0, client 1, ASIO][channel][frame].
        int32_t source[3][2][kBuffer];
        for (auto& client : source)
            for (auto& channel : client)
                for (int32_t& x : channel) x = random() % 4 ? nearFullScale() : int32_t(random());
        // The endpoint clients always queue a whole period, while ASIO may queue less. In the {0,
        // 13} case ASIO left is empty.
        const uint32_t counts[3][2] = {{kBuffer, kBuffer}, {kBuffer, kBuffer}, {c.asioCount[0], c.asioCount[1]}};

        // The reference: a zeroed period, each source added in client order.
        int32_t expected[kBuffer][2] = {};
        // Each channel's meter comes from its last source with data, covering that source's frame
        // count.
        uint32_t meterCount[2] = {};
        for (uint32_t client = 0; client < 3; ++client) {
            for (uint32_t ch = 0; ch < 2; ++ch) {
                if (!counts[client][ch]) continue;
                meterCount[ch] = counts[client][ch];
                // An exclusive source sets the meter count but is not added to the sum.
                if (client == 0 && ch == 0 && c.exclusiveFirst) continue;
                for (uint32_t f = 0; f < counts[client][ch]; ++f)
                    expected[f][ch] = SaturatingAdd(expected[f][ch], source[client][ch][f]);
            }
        }
        uint8_t expectedMeters[2];
        for (uint32_t ch = 0; ch < 2; ++ch) {
            uint32_t peak = 0;
            // Peak of the mixed samples over the meter span, reduced the same way the mixer
            // reduces it.
            for (uint32_t f = 0; f < meterCount[ch]; ++f) peak = std::max(peak, MeterMagnitude(expected[f][ch]));
            expectedMeters[ch] = MeterByte(peak);
        }

        // Every level runs the same case, so any table that clamps once per wide sum fails.
        for (uint32_t level = 0; level < kSampleKernelLevels; ++level) {
            SCOPED_TRACE(testing::Message() << "table " << level << ", ASIO " << c.asioCount[0] << "/" << c.asioCount[1]
                                            << ", exclusive " << c.exclusiveFirst << ", ring " << c.ringStart);
            // The selection persists beyond this test, so the scalar table is restored at the end.
            SelectSampleKernels(SampleKernelLevel(level));
            AudioWorld world;
            world.Start(kBuffer);
            // Stale bits in the period ring must not leak into the mix.
            memset(world.playbackStorage.data(), 0x5A, world.playbackStorage.size());
            // Two endpoint clients, 0 and 1, on 128-frame stereo rings.
            EndpointRing rings[2] = {EndpointRing(128, 2), EndpointRing(128, 2)};
            for (uint32_t client = 0; client < 2; ++client) {
                // Placing both indexes before writing makes FrameRingProduce commit exactly
                // kBuffer frames from ringStart.
                rings[client].PlaceIndexes(c.ringStart);
                for (uint32_t f = 0; f < kBuffer; ++f)
                    for (uint32_t ch = 0; ch < 2; ++ch) rings[client].At(c.ringStart + f, ch) = source[client][ch][f];
                FrameRingProduce(&rings[client].ring, kBuffer);
                for (uint32_t ch = 0; ch < 2; ++ch) {
                    ASSERT_TRUE(SetClientRing(world.mixer.get(), client, kDirectionPlayback, ch, &rings[client].ring));
                    SetChannelBit(world.mixer.get(), client, kDirectionPlayback, ch, true);
                }
            }
            world.RegisterAsio();
            for (uint32_t ch = 0; ch < 2; ++ch) {
                ChannelRing* ring = world.asio.Ring(2 + ch);
                // Starting 6 samples before 4096 makes any queue longer than 6 samples wrap.
                ring->readIndex = ring->writeIndex = 4090;  // wraps at 4096
                for (uint32_t i = 0; i < c.asioCount[ch]; ++i)
                    world.asio.Samples(2 + ch)[(4090 + i) & 4095] = source[2][ch][i];
                // The writeIndex is published only after the samples are in place.
                ring->writeIndex = (4090 + c.asioCount[ch]) & 8191;
                SetChannelBit(world.mixer.get(), kClientAsio, kDirectionPlayback, ch, true);
            }
            // The exclusive route diverts client 0 left to ASIO channel 0's FIFO, so its samples
            // drop out of the mix.
            if (c.exclusiveFirst) world.settings.routes[kClientEndpoint][0] = RouteEntry{1, 0, kClientAsio, 0, 1, 1, 0};

            MixPeriod(world.mixer.get(), world.env, &world.periods);
            const int32_t* out = reinterpret_cast<const int32_t*>(world.playbackStorage.data());
            for (uint32_t f = 0; f < kBuffer; ++f)
                for (uint32_t ch = 0; ch < 2; ++ch) ASSERT_EQ(out[2 * f + ch], expected[f][ch]) << f << "/" << ch;
            EXPECT_EQ(world.status.playbackMeters[0], expectedMeters[0]);
            EXPECT_EQ(world.status.playbackMeters[1], expectedMeters[1]);
        }
    }
    // Puts back the scalar table, the default the other tests expect.
    SelectSampleKernels(kKernelsScalar);
}

}  // namespace
}  // namespace nodral
