// End to end through the Machine: the audio-engine client plays and records
// through the endpoints while the control driver streams to the device.
#include "sim/audio_source.h"
#include "tests/wdm/wdm_fixture.h"

namespace wdmtest {
namespace {

// Writes the device's counter ramp in the 32-bit container (24 bits valid).
pcm::RenderSource RampSource(std::shared_ptr<uint64_t> next)
{
    return [next](int32_t* samples, ULONG frames) {
        sim::CounterRamp ramp;
        for (ULONG i = 0; i < frames; ++i) {
            const sim::Frame frame = ramp.At((*next)++);
            samples[2 * i] = frame.left * 256;
            samples[2 * i + 1] = frame.right * 256;
        }
    };
}

struct RampCheck {
    uint64_t frames = 0;
    uint64_t errors = 0;
    int64_t last = -1;
};

pcm::CaptureSink RampSink(std::shared_ptr<RampCheck> check)
{
    return [check](const int32_t* samples, ULONG frames) {
        for (ULONG i = 0; i < frames; ++i) {
            const sim::Frame frame{samples[2 * i] >> 8, samples[2 * i + 1] >> 8};
            const int64_t index = sim::CounterRamp::IndexOf(frame);
            if (index < 0 || ((samples[2 * i] | samples[2 * i + 1]) & 0xFF) != 0 ||
                (check->last >= 0 && index != (check->last + 1) % (sim::CounterRamp::kWrap / 2))) {
                ++check->errors;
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

}  // namespace
}  // namespace wdmtest
