// The endpoint streams as Windows' audio engine and its applications drive
// them: position and packet queries at any moment, none or several a period,
// event and pull modes, RUN/PAUSE/RUN, STOP and restart, and all of it racing
// the control driver's ticks from other threads.
#include <algorithm>
#include <atomic>
#include <thread>

#include "sim/audio_source.h"
#include "tests/wdm/wdm_fixture.h"

namespace wdmtest {
namespace {

// Breaks in the ramp among the frames the device played that are not silent.
struct PlayedRamp {
    uint64_t frames = 0;
    uint64_t breaks = 0;
};
PlayedRamp AnalysePlayed(const std::vector<sim::Frame>& played)
{
    PlayedRamp result;
    int64_t next = -1;
    for (const sim::Frame& frame : played) {
        if (frame.left == 0 && frame.right == 0) continue;
        const int64_t index = sim::CounterRamp::IndexOf(frame);
        if (index < 0 || (next >= 0 && index != next)) ++result.breaks;
        next = index + 1;
        ++result.frames;
    }
    return result;
}

// Fixed pseudo-random moments within each millisecond.
class Moments {
  public:
    explicit Moments(uint32_t seed) : state_(seed) {}
    // `count` sorted offsets in microseconds within (0, 1000).
    std::vector<uint64_t> Next(int count)
    {
        std::vector<uint64_t> offsets;
        for (int i = 0; i < count; ++i) {
            state_ = state_ * 1664525u + 1013904223u;
            offsets.push_back(1 + (state_ >> 8) % 998);
        }
        std::sort(offsets.begin(), offsets.end());
        return offsets;
    }

  private:
    uint32_t state_;
};

struct QueryCase {
    const char* name;
    bool capture;
    bool pull;
    int queriesPerMs;
};

class EngineQueries : public WdmFixture, public ::testing::WithParamInterface<QueryCase> {
  protected:
    // Each millisecond: queries at its moments, then the engine's own work.
    void RunQueried(pcm::EngineStream* engine, uint64_t milliseconds, Moments& moments)
    {
        for (uint64_t ms = 0; ms < milliseconds; ++ms) {
            uint64_t at = 0;
            for (uint64_t offset : moments.Next(GetParam().queriesPerMs)) {
                machine.AdvanceMicroseconds(offset - at);
                at = offset;
                engine->Query();
            }
            machine.AdvanceMicroseconds(1000 - at);
            engine->Service();
        }
    }
};

// Queries only read: the device plays the engine's ramp bit-exact and in
// order (render) and the engine gets the device's ramp without a break
// (capture), however often the position is asked, and across a PAUSE.
TEST_P(EngineQueries, MoveNoAudio)
{
    const QueryCase& c = GetParam();
    Plug();
    machine.Device().SetPlaybackRecordLimit(200000);
    pcm::EngineOptions options;
    options.filter = c.capture ? u"WaveMic1" : u"WaveSpeaker1";
    options.pull = c.pull;
    options.bufferMs = c.pull ? 30 : 10;
    std::unique_ptr<pcm::EngineStream> engine;
    ASSERT_EQ(pcm::EngineStream::Open(Fdo(), options, &engine), STATUS_SUCCESS);
    engine->SetRenderSource(RampSource(std::make_shared<uint64_t>(0)));
    auto captured = std::make_shared<sim::RampCheck>();
    engine->SetCaptureSink([captured](const int32_t* samples, ULONG frames) { captured->Check(samples, frames); });

    Moments moments(7);
    ASSERT_EQ(engine->Run(), STATUS_SUCCESS);
    RunQueried(engine.get(), 700, moments);
    ASSERT_EQ(engine->Pause(), STATUS_SUCCESS);
    RunQueried(engine.get(), 40, moments);
    ASSERT_EQ(engine->Run(), STATUS_SUCCESS);
    RunQueried(engine.get(), 700, moments);
    ASSERT_EQ(engine->Pause(), STATUS_SUCCESS);

    EXPECT_EQ(engine->QueryErrors(), 0u) << "of " << engine->Queries();
    EXPECT_EQ(engine->Glitches(), 0u);
    if (c.capture) {
        EXPECT_GT(captured->Frames(), 96000u * 13 / 10);
        // The device went on while the stream was paused: one jump, no other break.
        EXPECT_EQ(captured->Errors(), 1u);
    } else {
        const PlayedRamp played = AnalysePlayed(machine.Device().PlaybackRecording());
        EXPECT_GT(played.frames, 96000u * 13 / 10);
        EXPECT_EQ(played.breaks, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EngineQueries,
    ::testing::Values(QueryCase{"RenderEventNoQueries", false, false, 0}, QueryCase{"RenderEventOneQuery", false, false, 1},
                      QueryCase{"RenderEventThreeQueries", false, false, 3},
                      QueryCase{"CaptureEventNoQueries", true, false, 0}, QueryCase{"CaptureEventThreeQueries", true, false, 3},
                      QueryCase{"RenderPullTwoQueries", false, true, 2}, QueryCase{"CapturePullTwoQueries", true, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The engine's idle stop: STOP drops what the stream had not played and
// resets its positions; the engine primes the buffer again and the next RUN
// plays on in order from there, with queries all along.
TEST_F(WdmFixture, StopAndRestartPlayOnInOrder)
{
    Plug();
    machine.Device().SetPlaybackRecordLimit(200000);
    auto speaker = OpenEngine(u"WaveSpeaker1");
    ASSERT_NE(speaker, nullptr);
    speaker->SetRenderSource(RampSource(std::make_shared<uint64_t>(0)));
    auto run = [&](int milliseconds) {
        for (int ms = 0; ms < milliseconds; ++ms) {
            machine.AdvanceMicroseconds(500);
            speaker->Query();
            machine.AdvanceMicroseconds(500);
            speaker->Service();
        }
    };
    ASSERT_EQ(speaker->Run(), STATUS_SUCCESS);
    run(300);
    ASSERT_EQ(speaker->Stop(), STATUS_SUCCESS);
    run(30);
    ASSERT_EQ(speaker->Run(), STATUS_SUCCESS);
    run(300);
    ASSERT_EQ(speaker->Pause(), STATUS_SUCCESS);
    EXPECT_EQ(speaker->QueryErrors(), 0u);
    EXPECT_EQ(speaker->Glitches(), 0u);
    const PlayedRamp played = AnalysePlayed(machine.Device().PlaybackRecording());
    EXPECT_GT(played.frames, 96000u * 55 / 100);
    EXPECT_EQ(played.breaks, 1u);  // where the audio dropped at STOP ends
}

// Another thread (an application's audio clock, the engine's own) queries
// both streams and announces packets without pause, while this one advances
// time (the control driver's ticks on the clock's thread), pauses and runs,
// stops, releases and allocates the buffers again, and pulls the device out.
// Nothing may divide by a count a release cleared, touch a released buffer or
// race the tick: AddressSanitizer and ThreadSanitizer watch.
TEST_F(WdmFixture, QueriesRaceTicksStateChangesBufferReleaseAndRemoval)
{
    Plug();
    km::Process* process = &machine.Kernel().CreateProcess("audiodg");
    ASSERT_NO_FATAL_FAILURE(RunSpeakerAndMicrophone(process));
    for (int ms = 0; ms < 50; ++ms) {
        machine.AdvanceMs(1);
        for (auto& engine : engines) engine->Service();
    }

    std::atomic<bool> done{false};
    std::atomic<uint64_t> rounds{0};
    std::thread other([&] {
        km::ProcessScope scope(process);
        while (!done) {
            for (auto& engine : engines) {
                pcm::Pin& pin = engine->StreamPin();
                pin.AsDriver("queries", [&] {
                    KSAUDIO_POSITION position{};
                    pin.Stream()->GetPosition(&position);
                    if (pin.Output() != nullptr) {
                        ULONG packets = 0;
                        KSAUDIO_PRESENTATION_POSITION presentation{};
                        pin.Output()->GetPacketCount(&packets);
                        pin.Output()->GetOutputStreamPresentationPosition(&presentation);
                        pin.Output()->SetWritePacket(packets + 1, 0, 0);
                    }
                    if (pin.Input() != nullptr) {
                        ULONG packet = 0, flags = 0;
                        ULONG64 qpc = 0;
                        BOOL more = FALSE;
                        pin.Input()->GetReadPacket(&packet, &flags, &qpc, &more);
                    }
                });
            }
            ++rounds;
        }
    });

    // Each step of this thread overlaps a round of queries at least.
    auto step = [&](uint64_t milliseconds) {
        const uint64_t target = rounds.load() + 1;
        for (uint64_t ms = 0; ms < milliseconds; ++ms) machine.AdvanceMs(1);
        while (rounds.load() < target) std::this_thread::yield();
    };
    // From here on the engines do no work of their own: the pins are driven directly.
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    for (int round = 0; round < 12; ++round) {
        step(6);
        for (auto& engine : engines) engine->StreamPin().SetState(KSSTATE_PAUSE);
        step(2);
        for (auto& engine : engines) engine->StreamPin().SetState(KSSTATE_RUN);
        step(6);
        if (round % 3 != 2) continue;
        for (auto& engine : engines) {
            pcm::Pin& pin = engine->StreamPin();
            pin.SetState(KSSTATE_STOP);
            pin.UnregisterEvent(&event);
            pin.FreeBuffer();
            ASSERT_EQ(pin.AllocateBuffer(2, 7680), STATUS_SUCCESS);
            ASSERT_EQ(pin.RegisterEvent(&event), STATUS_SUCCESS);
            pin.SetState(KSSTATE_RUN);
            step(0);
        }
    }
    machine.Unplug();
    step(20);
    done = true;
    other.join();
    EXPECT_GT(rounds.load(), 0u);
    engines.clear();  // the engine lets go of its pins and handles; removal completes
    machine.AdvanceMs(5);
    EXPECT_EQ(machine.EndpointDevice(), nullptr);
}

// Pins are created (given a buffer, and closed) on another thread while the device
// is pulled out: the subdevices' teardown waits for a creation under way, and
// a creation after it is refused, never a call into a miniport let go.
TEST_F(WdmFixture, PinsCreatedWhileTheDeviceIsPulledOut)
{
    Plug();
    km::Process* process = &machine.Kernel().CreateProcess("audiodg");
    std::vector<HANDLE> handles;  // open filters keep the removal waiting, as the engine's do
    for (auto& info : machine.Kernel().DeviceInterfaces(&KSCATEGORY_AUDIO)) {
        if (info.referenceString != u"WaveSpeaker1" && info.referenceString != u"WaveMic1") continue;
        HANDLE handle = nullptr;
        ASSERT_EQ(process->OpenDevice(info.symbolicLink, &handle), STATUS_SUCCESS);
        handles.push_back(handle);
    }
    ASSERT_EQ(handles.size(), 2u);
    auto speaker = OpenFilter(u"WaveSpeaker1");
    auto mic = OpenFilter(u"WaveMic1");
    ASSERT_TRUE(speaker && mic);

    std::atomic<bool> done{false};
    std::atomic<uint64_t> rounds{0};
    std::thread other([&] {
        km::ProcessScope scope(process);
        const auto format = MakeFormat({});
        while (!done) {
            for (auto [filter, pinId] : {std::pair{speaker.get(), 0u}, std::pair{mic.get(), 1u}}) {
                std::unique_ptr<pcm::Pin> pin;
                if (filter->CreatePin(pinId, &format.DataFormat, &pin) != STATUS_SUCCESS) continue;
                pin->AllocateBuffer(2, 7680);
            }
            ++rounds;
        }
    });
    auto overlap = [&](uint64_t count) {
        const uint64_t target = rounds.load() + count;
        while (rounds.load() < target) std::this_thread::yield();
    };
    overlap(3);
    machine.Unplug();
    overlap(3);
    done = true;
    other.join();

    const auto format = MakeFormat({});
    std::unique_ptr<pcm::Pin> pin;
    EXPECT_EQ(speaker->CreatePin(0, &format.DataFormat, &pin), STATUS_INVALID_DEVICE_REQUEST);
    speaker.reset();
    mic.reset();
    for (HANDLE handle : handles) process->CloseHandle(handle);
    machine.AdvanceMs(5);
    EXPECT_EQ(machine.EndpointDevice(), nullptr);
}

}  // namespace
}  // namespace wdmtest
