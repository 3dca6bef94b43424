// The WaveRT stream: its messages to the control driver, the tick and its
// fill thresholds, packets and positions, and its clean-up.
#include "tests/wdm/stream_fixture.h"

namespace wdmtest {
namespace {

using nodral::ClientTableIndex;

nodral::FrameRing* RegisteredRing(sim::Machine& machine, uint32_t direction, uint32_t channel)
{
    return machine.Engine()->engine.mixer->ringTable[ClientTableIndex(0, direction, channel)];
}

TEST_F(StreamFixture, RingRegistrationAndWithdrawalCarryTheStreamsFields)
{
    for (bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        Log().messages.clear();
        pcm::Pin* pin = OpenPin(capture);
        ASSERT_NE(pin, nullptr);
        ASSERT_EQ(pin->AllocateBuffer(2, 7680), STATUS_SUCCESS);
        auto rings = Messages(24);
        ASSERT_EQ(rings.size(), 1u);
        const nodral::EndpointMessage add = rings[0].message;
        EXPECT_EQ(add.arg0, capture ? 1u : 0u);
        EXPECT_EQ(add.arg4, 0u);  // endpoint index
        EXPECT_EQ(add.arg8, capture ? 1u : 0u);  // pin
        EXPECT_EQ(add.arg12, 2u);
        EXPECT_NE(add.arg16, 0u);
        EXPECT_EQ(add.arg24, 2u);
        auto* ring = reinterpret_cast<nodral::FrameRing*>(add.arg16);
        EXPECT_EQ(ring->capacity, 16384u);
        EXPECT_EQ(ring->elementSize, 8u);
        EXPECT_EQ(ring->bytesPerSample, 4u);
        EXPECT_EQ(RegisteredRing(machine, capture, 0), ring);
        EXPECT_EQ(RegisteredRing(machine, capture, 1), ring);

        pin->FreeBuffer();
        rings = Messages(24);
        ASSERT_EQ(rings.size(), 2u);
        const nodral::EndpointMessage& withdraw = rings[1].message;
        EXPECT_EQ(withdraw.arg0, add.arg0);
        EXPECT_EQ(withdraw.arg4, add.arg4);
        EXPECT_EQ(withdraw.arg8, add.arg8);
        EXPECT_EQ(withdraw.arg12, add.arg12);
        EXPECT_EQ(withdraw.arg16, 0u);
        EXPECT_EQ(withdraw.arg24, 0u);
        EXPECT_EQ(RegisteredRing(machine, capture, 0), nullptr);
        pins.clear();
        filters.clear();
    }
}

// The hardware latency the audio engine asks for: the control driver's USB
// transfers as the FIFO (4 in flight by default and the one mixed ahead for
// render, one for capture) and the device's own delays as the codec's.
TEST_F(StreamFixture, HardwareLatencyIsTheTransfersAndTheDevicesDelays)
{
    for (bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        pcm::Pin* pin = OpenPin(capture);
        ASSERT_NE(pin, nullptr);
        KSRTAUDIO_HWLATENCY latency{};
        pin->AsDriver("GetHWLatency", [&] { pin->Stream()->GetHWLatency(&latency); });
        const ULONG frameBytes = 8;  // two 32-bit containers
        EXPECT_EQ(latency.FifoSize, (capture ? 96u : 5u * 96u) * frameBytes);
        EXPECT_EQ(latency.ChipsetDelay, 0u);
        EXPECT_EQ(latency.CodecDelay, capture ? 2500u : 8750u);  // 24 and 84 frames at 96 kHz, in 100 ns
    }
}

TEST_F(StreamFixture, TickRegistrationTwiceAndItsRemoval)
{
    pcm::Pin* pin = OpenEventStream(false, KSSTATE_PAUSE, 480);
    ASSERT_NE(pin, nullptr);
    auto ticks = Messages(25);
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].message.arg0, 0u);
    EXPECT_EQ(ticks[0].message.arg4, 480u);  // frames per period
    EXPECT_EQ(ticks[0].message.arg8, 0u);
    EXPECT_EQ(ticks[0].message.arg24, reinterpret_cast<uint64_t>(&nodral::wdm::StreamTick));
    EXPECT_NE(ticks[0].message.arg32, 0u);

    // The same event again is refused, but the routine was registered again first.
    EXPECT_EQ(pin->RegisterEvent(&event), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Messages(25).size(), 2u);

    EXPECT_EQ(pin->UnregisterEvent(&event), STATUS_SUCCESS);
    ticks = Messages(25);
    ASSERT_EQ(ticks.size(), 3u);
    const nodral::EndpointMessage& removal = ticks[2].message;
    EXPECT_EQ(removal.arg0, 0u);
    EXPECT_EQ(removal.arg4, 0u);
    EXPECT_EQ(removal.arg8, 0u);
    EXPECT_EQ(removal.arg24, 0u);
    EXPECT_EQ(removal.arg32, 0u);
    EXPECT_EQ(pin->UnregisterEvent(&event), STATUS_NOT_FOUND);
}

TEST_F(StreamFixture, TickWithoutAStreamDoesNothing)
{
    Tick(nullptr);
    EXPECT_TRUE(Log().messages.empty());
}

// Render, event mode: a tick moves one period while the ring holds at most
// two device buffers; capture: a tick needs a whole period in the ring.
TEST_F(StreamFixture, TickFillThresholds)
{
    const uint32_t deviceBuffer = DeviceBufferFrames();
    ASSERT_GT(deviceBuffer, 0u);
    struct Case {
        bool capture;
        uint32_t fill;
        bool moves;
    };
    const Case cases[] = {{false, 2 * deviceBuffer, true},
                          {false, 2 * deviceBuffer + 1, false},
                          {true, 480, true},
                          {true, 479, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.capture ? "capture" : "render") << " fill " << c.fill);
        pcm::Pin* pin = OpenEventStream(c.capture, KSSTATE_RUN, 480);
        ASSERT_NE(pin, nullptr);
        nodral::FrameRing* ring = LastRing();
        SetFill(ring, c.fill);
        KeClearEvent(&event);
        Tick(LastTickContext());
        const uint32_t expected = c.moves ? (c.capture ? c.fill - 480 : c.fill + 480) : c.fill;
        EXPECT_EQ(nodral::FrameRingFill(ring), expected);
        EXPECT_EQ(KeReadStateEvent(&event) != 0, c.moves);
        pin->SetState(KSSTATE_PAUSE);  // no more moves: the count is what the ticks did
        if (c.capture) {
            ULONG packet = 0, flags = 0;
            ULONG64 qpc = 0;
            BOOL more = FALSE;
            EXPECT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more),
                      c.moves ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY);
        } else {
            ULONG packets = 0;
            EXPECT_EQ(pin->GetPacketCount(&packets), STATUS_SUCCESS);
            EXPECT_EQ(packets, c.moves ? 1u : 0u);
        }
        pins.clear();
        filters.clear();
    }
}

TEST_F(StreamFixture, ReadPacketOncePerTick)
{
    pcm::Pin* pin = OpenEventStream(true, KSSTATE_RUN, 480);
    ASSERT_NE(pin, nullptr);
    ULONG packet = 99, flags = 7;
    ULONG64 qpc = 0;
    BOOL more = TRUE;
    SetFill(LastRing(), 480);
    Tick(LastTickContext());
    EXPECT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_SUCCESS);
    EXPECT_EQ(packet, 0u);
    EXPECT_EQ(flags, 0u);
    EXPECT_FALSE(more);
    EXPECT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_DEVICE_NOT_READY);
    SetFill(LastRing(), 480);
    Tick(LastTickContext());
    EXPECT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_SUCCESS);
    EXPECT_EQ(packet, 1u);

    // Below PAUSE there is nothing to read; a render stream has no input interface.
    pin->SetState(KSSTATE_ACQUIRE);
    EXPECT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_INVALID_DEVICE_STATE);
    pcm::Pin* render = OpenPin(false);
    ASSERT_NE(render, nullptr);
    EXPECT_EQ(render->Input(), nullptr);
    EXPECT_EQ(pin->Output(), nullptr);  // nor a capture stream the output interface
}

// A capture packet carries the time of its last sample: the tick's moment
// less the audio the ring still holds behind it, whenever the tick comes.
TEST_F(StreamFixture, CapturePacketTimeIsItsLastSample)
{
    pcm::Pin* pin = OpenEventStream(true, KSSTATE_RUN, 480);
    ASSERT_NE(pin, nullptr);
    machine.AdvanceMs(20);
    for (uint32_t fill : {480u, 1440u, 960u}) {
        SCOPED_TRACE(testing::Message() << "fill " << fill);
        machine.AdvanceMs(3);
        SetFill(LastRing(), fill);
        LARGE_INTEGER frequency;
        const LARGE_INTEGER now = KeQueryPerformanceCounter(&frequency);
        Tick(LastTickContext());
        ULONG packet = 0, flags = 0;
        ULONG64 qpc = 0;
        BOOL more = TRUE;
        ASSERT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_SUCCESS);
        const uint64_t behind = uint64_t{fill - 480} * uint64_t(frequency.QuadPart) / 96000;
        EXPECT_EQ(qpc, uint64_t(now.QuadPart) - behind);
    }
}

// The end-of-stream packet plays up to its length, then silence follows;
// nothing is announced after it.
TEST_F(StreamFixture, EndOfStreamPlaysSilenceAfterTheLastPacket)
{
    Log().bufferFramesOverride = 1024;
    pcm::Pin* pin = OpenEventStream(false, KSSTATE_PAUSE, 480);
    ASSERT_NE(pin, nullptr);
    auto* samples = reinterpret_cast<int32_t*>(pin->Buffer());
    for (ULONG i = 0; i < pin->BufferBytes() / 4; ++i) samples[i] = int32_t(i + 1) * 256;
    ASSERT_EQ(pin->SetWritePacket(0), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    nodral::FrameRing* ring = LastRing();
    SetFill(ring, 0);
    Tick(LastTickContext());  // packet 0
    ASSERT_EQ(pin->SetWritePacket(2, KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM, 100 * 8), STATUS_SUCCESS);
    Tick(LastTickContext());  // packet 1
    Tick(LastTickContext());  // packet 2, in slot 0 again: 100 frames, then silence
    Tick(LastTickContext());  // after the end: silence
    EXPECT_EQ(pin->SetWritePacket(3), STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(nodral::FrameRingFill(ring), 4u * 480);
    const auto* played = reinterpret_cast<const int32_t*>(ring->data);
    uint64_t wrong = 0;
    for (ULONG frame = 0; frame < 4 * 480; ++frame) {
        for (ULONG channel = 0; channel < 2; ++channel) {
            int32_t expected = 0;
            if (frame < 960) expected = samples[frame * 2 + channel];
            if (frame >= 960 && frame < 1060) expected = samples[(frame - 960) * 2 + channel];
            wrong += played[frame * 2 + channel] != expected;
        }
    }
    EXPECT_EQ(wrong, 0u);
    // STOP ends the end: the next run takes packets again.
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(pin->SetWritePacket(0), STATUS_SUCCESS);
}

// A glitch is reported when a tick takes a render packet the engine had not
// announced, and only then: never for capture streams.
TEST_F(StreamFixture, GlitchReportsOnlyForRenderPacketsNotAnnounced)
{
    auto glitches = [&](const char16_t* filter) {
        uint64_t count = 0;
        for (const pcm::EtwEvent& e : pcm::EtwEvents(Fdo(), filter)) count += e.type == 7 && e.data[2] == 1;
        return count;
    };
    Log().bufferFramesOverride = 1024;
    pcm::Pin* render = OpenEventStream(false, KSSTATE_PAUSE, 480);
    ASSERT_NE(render, nullptr);
    void* renderTick = LastTickContext();
    nodral::FrameRing* renderRing = LastRing();
    ASSERT_EQ(render->SetWritePacket(0), STATUS_SUCCESS);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    SetFill(renderRing, 0);
    Tick(renderTick);  // packet 0, announced
    EXPECT_EQ(glitches(u"WaveSpeaker1"), 0u);
    SetFill(renderRing, 0);
    Tick(renderTick);  // packet 1, never announced
    EXPECT_EQ(glitches(u"WaveSpeaker1"), 1u);
    ASSERT_EQ(render->SetWritePacket(3), STATUS_SUCCESS);
    SetFill(renderRing, 0);
    Tick(renderTick);  // packet 2, announced with 3
    EXPECT_EQ(glitches(u"WaveSpeaker1"), 1u);

    pcm::Pin* capture = OpenEventStream(true, KSSTATE_RUN, 480);
    ASSERT_NE(capture, nullptr);
    for (int i = 0; i < 3; ++i) {
        SetFill(LastRing(), 480);
        Tick(LastTickContext());
    }
    EXPECT_EQ(glitches(u"WaveMic1"), 0u);
}

TEST_F(StreamFixture, WritePacketNumbersInPauseAndRun)
{
    pcm::Pin* pin = OpenEventStream(false, KSSTATE_PAUSE, 480);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->SetWritePacket(1), STATUS_DATA_OVERRUN);
    EXPECT_EQ(pin->SetWritePacket(0), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(pin->SetWritePacket(0), STATUS_DATA_LATE_ERROR);
    EXPECT_EQ(pin->SetWritePacket(2), STATUS_DATA_OVERRUN);
    EXPECT_EQ(pin->SetWritePacket(1), STATUS_SUCCESS);
    SetFill(LastRing(), 0);
    Tick(LastTickContext());
    EXPECT_EQ(pin->SetWritePacket(2), STATUS_SUCCESS);

    // Polling mode has no packets.
    pcm::Pin* polled = OpenPin(true);
    ASSERT_NE(polled, nullptr);
    ASSERT_EQ(polled->AllocateBuffer(0, 7680), STATUS_SUCCESS);
    ULONG count = 0;
    EXPECT_EQ(polled->SetWritePacket(0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(polled->GetPacketCount(&count), STATUS_NOT_SUPPORTED);
}

// Polling mode adds a millisecond to a render tick while the ring is below
// its low-water mark, which follows the device buffer size, and moves nothing
// while the ring holds more than three ticks.
TEST_F(StreamFixture, LowWaterFollowsTheDeviceBuffer)
{
    struct Case {
        uint32_t deviceBuffer;
        uint32_t fill;
        uint64_t bytes;  // moved by one tick at 96000 Hz, 8 bytes a frame
    };
    // Above three ticks' worth of frames in the ring (2880) a tick moves nothing.
    const Case cases[] = {{205, 409, 7680 + 768}, {205, 410, 7680},      {204, 1019, 7680 + 768},
                          {204, 1020, 7680},      {256, 511, 7680 + 768}, {2048, 1024, 7680},
                          {2048, 2880, 7680},     {2048, 2881, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.deviceBuffer << " frames, fill " << c.fill);
        Log().bufferFramesOverride = c.deviceBuffer;
        pcm::Pin* pin = OpenPin(false);
        ASSERT_NE(pin, nullptr);
        ASSERT_EQ(pin->AllocateBuffer(0, 96000), STATUS_SUCCESS);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        SetFill(LastRing(), c.fill);
        Tick(LastTickContext());  // registered with the buffer: polling mode has no event
        KSAUDIO_POSITION position{};
        EXPECT_EQ(pin->GetPosition(&position), STATUS_SUCCESS);
        EXPECT_EQ(position.WriteOffset, c.bytes);  // how far the stream has taken the buffer
        EXPECT_EQ(position.PlayOffset, 0u);        // no time went by since the tick
        pins.clear();
        filters.clear();
    }
}

// PAUSE keeps the position and the audio the ring holds; time in PAUSE moves
// nothing; RUN goes on from there; STOP resets positions, counts and ring.
TEST_F(StreamFixture, PauseKeepsThePositionAndTheAudioStopResetsBoth)
{
    Log().bufferFramesOverride = 1024;
    pcm::Pin* pin = OpenEventStream(false, KSSTATE_RUN, 480);
    ASSERT_NE(pin, nullptr);
    nodral::FrameRing* ring = LastRing();
    void* tick = LastTickContext();
    Tick(tick);
    ASSERT_EQ(nodral::FrameRingFill(ring), 480u);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(nodral::FrameRingFill(ring), 480u);  // the block the position counted is still there
    KSAUDIO_POSITION paused{};
    pin->GetPosition(&paused);
    EXPECT_EQ(paused.WriteOffset, 3840u);

    machine.AdvanceMs(20);  // the device does not take a paused stream's audio
    Tick(tick);             // nor does a tick move it
    EXPECT_EQ(nodral::FrameRingFill(ring), 480u);
    KSAUDIO_POSITION later{};
    pin->GetPosition(&later);
    EXPECT_EQ(later.PlayOffset, paused.PlayOffset);
    EXPECT_EQ(later.WriteOffset, paused.WriteOffset);
    ULONG packets = 0;
    EXPECT_EQ(pin->GetPacketCount(&packets), STATUS_SUCCESS);
    EXPECT_EQ(packets, 1u);

    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Tick(tick);
    EXPECT_EQ(nodral::FrameRingFill(ring), 960u);  // continued, not restarted
    KSAUDIO_POSITION resumed{};
    pin->GetPosition(&resumed);
    EXPECT_EQ(resumed.WriteOffset, 0u);  // two blocks of 3840 bytes in a 7680-byte buffer
    KSAUDIO_PRESENTATION_POSITION presentation{};
    EXPECT_EQ(pin->GetPresentationPosition(&presentation), STATUS_SUCCESS);
    EXPECT_EQ(presentation.u64PositionInBlocks, 480u);  // the start of the block just taken
    EXPECT_EQ(resumed.PlayOffset, 3840u);

    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(nodral::FrameRingFill(ring), 0u);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(pin->GetPresentationPosition(&presentation), STATUS_SUCCESS);
    EXPECT_EQ(presentation.u64PositionInBlocks, 0u);
    EXPECT_EQ(pin->GetPacketCount(&packets), STATUS_SUCCESS);
    EXPECT_EQ(packets, 0u);
    // Start on each RUN; stop on each way from RUN to PAUSE and on STOP.
    EXPECT_EQ(Messages(nodral::kMessageStreamStart).size(), 2u);
    EXPECT_EQ(Messages(nodral::kMessageStreamStop).size(), 3u);
}

TEST_F(StreamFixture, AStreamClosedWithItsRingRegisteredWithdrawsItFirst)
{
    pcm::Pin* pin = OpenEventStream(false, KSSTATE_RUN, 480);
    ASSERT_NE(pin, nullptr);
    pin->ReleaseAbruptlyOnClose();
    pins.clear();
    auto rings = Messages(24);
    ASSERT_EQ(rings.size(), 2u);
    EXPECT_EQ(rings[1].message.arg16, 0u);
    EXPECT_EQ(RegisteredRing(machine, 0, 0), nullptr);
    auto ticks = Messages(25);
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[1].message.arg24, 0u);
    machine.AdvanceMs(20);  // the control driver runs on without the ring
}

TEST_F(StreamFixture, ARingThatCannotBeAllocatedRegistersNothing)
{
    for (bool eventMode : {false, true}) {
        pcm::Pin* pin = OpenPin(false);
        ASSERT_NE(pin, nullptr);
        km::LowResources low;
        low.driver = "Nodral25WDM";
        low.failNth = 1;
        low.tag = nodral::wdm::kRingTag;
        machine.Kernel().SetLowResources(low);
        EXPECT_FALSE(NT_SUCCESS(pin->AllocateBuffer(eventMode ? 2 : 0, 7680)));
        machine.Kernel().ClearLowResources();
        EXPECT_TRUE(Messages(24).empty());
        EXPECT_EQ(RegisteredRing(machine, 0, 0), nullptr);
        EXPECT_EQ(pin->AllocateBuffer(eventMode ? 2 : 0, 7680), STATUS_SUCCESS);
        pins.clear();
        filters.clear();
        Log().messages.clear();
    }
}

TEST_F(StreamFixture, BufferRequestsOutsideTheRulesAreRefused)
{
    pcm::Pin* pin = OpenPin(false);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->AllocateBuffer(2, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pin->AllocateBuffer(2, 7), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pin->AllocateBuffer(0, 7), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pin->AllocateBuffer(7, 7680), STATUS_INVALID_PARAMETER);  // 7 does not divide it
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    EXPECT_EQ(pin->RegisterEvent(&event), STATUS_INSUFFICIENT_RESOURCES);  // no buffer yet
    EXPECT_TRUE(Messages(24).empty());
    ASSERT_EQ(pin->AllocateBuffer(0, 7680), STATUS_SUCCESS);
    EXPECT_EQ(pin->RegisterEvent(&event), STATUS_INSUFFICIENT_RESOURCES);  // polling mode
}

}  // namespace
}  // namespace wdmtest

namespace wdmtest {
namespace {

// Render streams' content identifiers are mixed through the port's DRM
// interface; the capture endpoint keeps none.
TEST_F(StreamFixture, ContentIdsOfRenderStreamsOnly)
{
    pcm::Pin* render = OpenPin(false);
    pcm::Pin* capture = OpenPin(true);
    ASSERT_TRUE(render && capture);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    render->AsDriver("SetContentId", [&] { status = render->Drm()->SetContentId(7, nullptr); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    capture->AsDriver("SetContentId", [&] { status = capture->Drm()->SetContentId(7, nullptr); });
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace wdmtest
