// End to end through the Machine: the audio-engine client plays and records
// through the endpoints while the control driver streams to the device.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <unistd.h>

#include "shared/guids.h"
#include "sim/audio_source.h"
#include "tests/common/ramp_tail.h"
#include "tests/drv_control/asio_like_client.h"
#include "tests/wdm/settings_program.h"
#include "tests/wdm/wdm_fixture.h"

namespace wdmtest {
namespace {

struct RampCheck {
    uint64_t frames = 0;
    uint64_t errors = 0;
    int64_t last = -1;
    int64_t firstError = -1;
};

pcm::CaptureSink RampSink(std::shared_ptr<RampCheck> check)
{
    return [check](const int32_t* samples, ULONG frames) {
        for (ULONG i = 0; i < frames; ++i) {
            const sim::Frame frame{samples[2 * i] >> 8, samples[2 * i + 1] >> 8};
            const int64_t index = sim::CounterRamp::IndexOf(frame);
            if (index < 0 || ((samples[2 * i] | samples[2 * i + 1]) & 0xFF) != 0 ||
                (check->last >= 0 && index != (check->last + 1) % (sim::CounterRamp::kWrap / 2))) {
                if (check->errors++ == 0) check->firstError = static_cast<int64_t>(check->frames);
            }
            check->last = index;
            ++check->frames;
        }
    };
}

TEST_F(WdmFixture, SpeakerPlaysTheRampBitExact)
{
    Plug();
    machine.Device().SetPlaybackExpected(std::make_shared<sim::CounterRamp>());
    auto speaker = OpenEngine(u"WaveSpeaker1");
    ASSERT_NE(speaker, nullptr);
    speaker->SetRenderSource(RampSource(std::make_shared<uint64_t>(0)));
    ASSERT_EQ(speaker->Run(), STATUS_SUCCESS);
    Run(2000, {speaker.get()});
    const sim::SinkReport report = machine.Device().PlaybackReport();
    EXPECT_GT(report.comparedFrames, 96000u * 19 / 10) << speaker->Packets();
    EXPECT_EQ(report.sampleErrors, 0u);
    EXPECT_EQ(report.underrunEvents, 0u);
    EXPECT_EQ(speaker->Glitches(), 0u);
}

TEST_F(WdmFixture, MicrophoneRecordsTheRampBitExact)
{
    Plug();
    auto mic = OpenEngine(u"WaveMic1");
    ASSERT_NE(mic, nullptr);
    auto check = std::make_shared<RampCheck>();
    mic->SetCaptureSink(RampSink(check));
    ASSERT_EQ(mic->Run(), STATUS_SUCCESS);
    Run(2000, {mic.get()});
    EXPECT_GT(check->frames, 96000u * 19 / 10);
    EXPECT_EQ(check->errors, 0u);
    EXPECT_EQ(mic->Glitches(), 0u);
}

// A WAV file made by sox: two tones, stereo, at the device rate.
std::string MakeWav(int bits)
{
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("nodral_wdm_" + std::to_string(::getpid()) + "_" + std::to_string(bits) + ".wav"))
                                 .string();
    const std::string command = "sox -q -n -r 96000 -c 2 -b " + std::to_string(bits) + " " + path +
                                " synth 60 sine 440 sine 1250 gain -6 2>/dev/null";
    if (std::system(command.c_str()) != 0) return {};
    return path;
}

pcm::RenderSource WavRender(std::shared_ptr<const sim::AudioSource> wav, std::shared_ptr<uint64_t> next)
{
    return [wav, next](int32_t* samples, ULONG frames) {
        for (ULONG i = 0; i < frames; ++i) {
            const sim::Frame frame = wav->At((*next)++);
            samples[2 * i] = frame.left * 256;
            samples[2 * i + 1] = frame.right * 256;
        }
    };
}

class WavThroughSpeaker : public WdmFixture, public ::testing::WithParamInterface<int> {};

// 16-bit files go through a 16-bit stream, 24-bit files through the 32-bit
// container; either way the device receives every sample unchanged.
TEST_P(WavThroughSpeaker, ReachesTheDeviceBitExactForAMinute)
{
    const int bits = GetParam();
    const std::string path = MakeWav(bits);
    ASSERT_FALSE(path.empty()) << "sox is needed (scripts/setup.sh installs it)";
    std::string error;
    std::shared_ptr<const sim::AudioSource> wav = sim::WavSource::FromFile(path, false, &error);
    std::filesystem::remove(path);
    ASSERT_NE(wav, nullptr) << error;
    Plug();
    machine.Device().SetPlaybackExpected(wav);
    auto speaker = OpenEngine(u"WaveSpeaker1", bits == 16 ? 16 : 32);
    ASSERT_NE(speaker, nullptr);
    speaker->SetRenderSource(WavRender(wav, std::make_shared<uint64_t>(0)));
    ASSERT_EQ(speaker->Run(), STATUS_SUCCESS);
    Run(60'000, {speaker.get()});
    const sim::SinkReport report = machine.Device().PlaybackReport();
    EXPECT_GE(report.comparedFrames, 96000u * 59);
    EXPECT_EQ(report.sampleErrors, 0u) << "first error at frame " << report.firstErrorFrame;
    EXPECT_EQ(report.underrunEvents, 0u);
    EXPECT_EQ(speaker->Glitches(), 0u);
}

INSTANTIATE_TEST_SUITE_P(SampleWidths, WavThroughSpeaker, ::testing::Values(16, 24));

// A rate change announced through the device access layer on the endpoint
// driver's own interface: the format-change event fires, the engine
// renegotiates at the new rate, and both directions carry audio again.
TEST_F(WdmFixture, RateChangeFiresFormatChangeAndTheEngineRenegotiates)
{
    Plug();
    auto speaker = OpenEngine(u"WaveSpeaker1");
    auto mic = OpenEngine(u"WaveMic1");
    ASSERT_TRUE(speaker && mic);
    speaker->SetRenderSource(RampSource(std::make_shared<uint64_t>(0)));
    ASSERT_EQ(speaker->Run(), STATUS_SUCCESS);
    ASSERT_EQ(mic->Run(), STATUS_SUCCESS);
    Run(200, {speaker.get(), mic.get()});
    EXPECT_EQ(speaker->Rate(), 96000u);

    std::optional<SettingsProgram> panel(std::in_place, machine.Kernel());
    // Before the change: the engine lets its streams go.
    panel->RateAboutToChange(48000, 96000);
    ASSERT_TRUE(speaker->FormatChangeSeen());
    ASSERT_TRUE(mic->FormatChangeSeen());
    speaker->Close();
    mic->Close();
    SetDeviceRate(48000);
    // After it: the streams come back at the new rate.
    panel->RateChanged(48000);
    panel.reset();
    EXPECT_TRUE(speaker->FormatChangeSeen());
    auto check = std::make_shared<RampCheck>();
    mic->SetCaptureSink(RampSink(check));
    machine.Device().SetPlaybackExpected(std::make_shared<sim::CounterRamp>());
    speaker->SetRenderSource(RampSource(std::make_shared<uint64_t>(0)));
    ASSERT_EQ(speaker->Renegotiate(), STATUS_SUCCESS);
    ASSERT_EQ(mic->Renegotiate(), STATUS_SUCCESS);
    EXPECT_EQ(speaker->Rate(), 48000u);
    EXPECT_EQ(mic->Rate(), 48000u);
    ASSERT_EQ(speaker->Run(), STATUS_SUCCESS);
    ASSERT_EQ(mic->Run(), STATUS_SUCCESS);
    const uint64_t comparedBefore = machine.Device().PlaybackReport().comparedFrames;
    Run(1000, {speaker.get(), mic.get()});
    EXPECT_GT(check->frames, 48000u * 9 / 10);
    EXPECT_EQ(check->errors, 0u) << "first at " << check->firstError << " of " << check->frames;
    const sim::SinkReport report = machine.Device().PlaybackReport();
    EXPECT_GT(report.comparedFrames - comparedBefore, 48000u * 9 / 10);
    EXPECT_EQ(report.sampleErrors, 0u) << "first at " << report.firstErrorFrame;
}

// The speaker endpoint plays a constant near full scale while an ASIO client
// plays its ramp: the device receives their sum, saturated at full scale.
TEST_F(WdmFixture, SpeakerAndAsioClientSumWithSaturation)
{
    constexpr int32_t kLevel = 0x7F0000;  // 24-bit
    Plug();
    auto speaker = OpenEngine(u"WaveSpeaker1");
    ASSERT_NE(speaker, nullptr);
    speaker->SetRenderSource([](int32_t* samples, ULONG frames) {
        for (ULONG i = 0; i < 2 * frames; ++i) samples[i] = kLevel * 256;
    });
    ASSERT_EQ(speaker->Run(), STATUS_SUCCESS);
    Run(100, {speaker.get()});

    nodral_test::AsioLikeClient asio(machine);
    ASSERT_NO_FATAL_FAILURE(asio.Open());
    ASSERT_NO_FATAL_FAILURE(asio.CreateBuffers());
    ASSERT_NO_FATAL_FAILURE(asio.Start());
    for (int ms = 0; ms < 700; ++ms) {
        machine.AdvanceMs(1);
        speaker->Service();
        ASSERT_NO_FATAL_FAILURE(asio.Wake());
    }
    const std::vector<sim::Frame> recording = machine.Device().PlaybackRecording();
    ASSERT_NO_FATAL_FAILURE(asio.Stop());
    uint64_t summed = 0, saturated = 0, wrong = 0, level = 0;
    int64_t last = -1;
    bool started = false;
    for (const sim::Frame& frame : recording) {
        if (!started && frame.left == 0 && frame.right == 0) continue;  // before the speaker played
        started = true;
        if (frame.left == 0x7FFFFF && frame.right == 0x7FFFFF) {
            ++saturated;  // the ramp above 0xFFFF plus the level
            continue;
        }
        if (frame.left == kLevel && frame.right == kLevel) {
            ++level;  // before the ASIO client started
            continue;
        }
        const int64_t index = sim::CounterRamp::IndexOf({frame.left - kLevel, frame.right - kLevel});
        if (index < 0 || (last >= 0 && index != last + 1)) ++wrong;
        last = index;
        ++summed;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(summed, 20000u);  // the ramp's first 32768 frames stay below full scale
    EXPECT_GT(saturated, 20000u);
    EXPECT_EQ(speaker->Glitches(), 0u);
}

class SpeakerStop : public WdmFixture, public ::testing::WithParamInterface<uint64_t> {};

// The speaker's stream is the last to stop: the device plays its ramp in order
// to wherever it ends, then nothing but silence. The stop lands at several
// places within a period and a transfer.
TEST_P(SpeakerStop, TheDevicePlaysTheRampInOrderThenSilence)
{
    Plug();
    ASSERT_EQ(nodral_test::ControlClient(machine, "panel").SetBufferSize(128), STATUS_SUCCESS);
    machine.AdvanceMs(20);
    auto speaker = OpenEngine(u"WaveSpeaker1");
    ASSERT_NE(speaker, nullptr);
    speaker->SetRenderSource(RampSource(std::make_shared<uint64_t>(0)));
    ASSERT_EQ(speaker->Run(), STATUS_SUCCESS);
    Run(GetParam(), {speaker.get()});
    ASSERT_EQ(speaker->Pause(), STATUS_SUCCESS);
    Run(30, {speaker.get()});

    const nodral_test::RampTail tail = nodral_test::AnalyseRampTail(machine.Device().PlaybackRecording());
    EXPECT_GE(tail.rampFrames, (GetParam() - 30) * 96);
    EXPECT_EQ(tail.outOfOrder, 0u) << "first at ramp frame " << tail.firstOutOfOrder << " of " << tail.rampFrames
                                    << ", " << tail.jump << " frames off";
    EXPECT_EQ(tail.loudAfter, 0u) << "frames after the ramp ended";
    EXPECT_EQ(speaker->Glitches(), 0u);
}

INSTANTIATE_TEST_SUITE_P(StopTimes, SpeakerStop, ::testing::Values(100u, 101u, 102u, 103u));

class BothStreamsRunning : public WdmFixture {
  protected:
    void Start()
    {
        Plug();
        process = &machine.Kernel().CreateProcess("audiodg");
        ASSERT_NO_FATAL_FAILURE(RunSpeakerAndMicrophone(process));
        Run(100, {engines[0].get(), engines[1].get()});
    }
    km::Process* process = nullptr;
};

TEST_F(BothStreamsRunning, SleepAndResume)
{
    Start();
    const uint64_t before = engines[0]->Packets() + engines[1]->Packets();
    ASSERT_TRUE(machine.Kernel().Power().SetSystemState(PowerSystemSleeping3));
    machine.AdvanceMs(50);
    ASSERT_TRUE(machine.Kernel().Power().SetSystemState(PowerSystemWorking));
    Run(500, {engines[0].get(), engines[1].get()});
    EXPECT_GT(engines[0]->Packets() + engines[1]->Packets(), before);
}

TEST_F(BothStreamsRunning, SurpriseRemoval)
{
    Start();
    machine.Unplug();
    Run(20, {engines[0].get(), engines[1].get()});
    engines.clear();  // the engine lets go of its pins and handles; removal completes
    machine.AdvanceMs(5);
    EXPECT_EQ(machine.EndpointDevice(), nullptr);
}

}  // namespace
}  // namespace wdmtest

namespace wdmtest {
namespace {

// The control driver's ticks (on the clock's thread) meet state changes and
// position queries from another thread, and then a rate notification meets
// the stop of the device: ThreadSanitizer watches the streams' and the
// adapter's locking.
TEST_F(BothStreamsRunning, TicksMeetStateChangesFromAnotherThread)
{
    Start();
    std::atomic<bool> done{false};
    std::thread other([&] {
        km::ProcessScope scope(process);
        for (int round = 0; round < 200 && !done; ++round) {
            for (auto& engine : engines) {
                pcm::Pin& pin = engine->StreamPin();
                pin.AsDriver("state changes", [&] {
                    KSAUDIO_POSITION position{};
                    pin.Stream()->SetState(KSSTATE_PAUSE);
                    pin.Stream()->GetPosition(&position);
                    pin.Stream()->SetState(KSSTATE_RUN);
                    ULONG packets = 0;
                    if (pin.Output() != nullptr) pin.Output()->GetPacketCount(&packets);
                });
            }
        }
    });
    for (int ms = 0; ms < 300; ++ms) machine.AdvanceMs(1);
    done = true;
    other.join();
    engines.clear();
}

}  // namespace
}  // namespace wdmtest
