// A machine with NODRALDRV and Nodral25WDM on its child, started; helpers to
// reach the endpoint driver's filters and the control driver's messages.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "drv/endpoint_messages.h"
#include "drv/usb_audio_device.h"
#include "platform/portcls/audio_engine.h"
#include "sim/audio_source.h"
#include "sim/machine.h"
#include "wdm/private.h"

namespace wdmtest {

// A stream format: WAVEFORMATEXTENSIBLE (or plain WAVEFORMATEX with PCM).
struct WaveFormatChoice {
    // Defaults describe a 96 kHz stereo stream in 32-bit containers with 24 valid bits.
    ULONG rate = 96000;
    USHORT bits = 32;
    USHORT validBits = 24;
    USHORT channels = 2;
    USHORT blockAlign = 0;  // 0: channels x bits / 8
    bool extensible = true;
};

// With the defaults, nBlockAlign is 2 × 32 / 8 = 8 and nAvgBytesPerSec is 96000 × 8 = 768000.
// nAvgBytesPerSec always comes from channels × bits / 8, even when `blockAlign` is given.
inline KSDATAFORMAT_WAVEFORMATEXTENSIBLE MakeFormat(const WaveFormatChoice& choice)
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
    // When not extensible, the reported size stops after WAVEFORMATEX, so the extensible fields
    // filled below are outside the format a filter reads.
    f.DataFormat.FormatSize = choice.extensible ? sizeof f : sizeof(KSDATAFORMAT_WAVEFORMATEX);
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEXTENSIBLE& w = f.WaveFormatExt;
    w.Format.wFormatTag = choice.extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    w.Format.nChannels = choice.channels;
    w.Format.nSamplesPerSec = choice.rate;
    w.Format.nBlockAlign = choice.blockAlign != 0 ? choice.blockAlign : static_cast<USHORT>(choice.channels * choice.bits / 8);
    w.Format.nAvgBytesPerSec = choice.rate * (choice.channels * choice.bits / 8);
    w.Format.wBitsPerSample = choice.bits;
    // 22 is the size of the fields WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX.
    w.Format.cbSize = choice.extensible ? 22 : 0;
    if (choice.extensible) {
        w.Samples.wValidBitsPerSample = choice.validBits;
        // The mask is front left and right whatever `channels` is.
        w.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    return f;
}

// The device's counter ramp in the 32-bit container (24 bits valid), from
// frame `*next` on.
inline pcm::RenderSource RampSource(std::shared_ptr<uint64_t> next)
{
    // The shared pointer, captured by value, keeps the counter alive as long as any copy of the
    // source, and every copy hands the same counter to FillContainers.
    return [next](int32_t* samples, ULONG frames) { sim::FillContainers(sim::CounterRamp(), next.get(), samples, frames); };
}

inline sim::MachineOptions EndpointMachine()
{
    sim::MachineOptions options;
    options.endpointDriver = true;
    return options;
}

// Each test gets a fresh machine. Plug must run before any filter or engine helper, because they
// all reach the endpoint device through Fdo.
class WdmFixture : public ::testing::Test {
  protected:
    // The ASSERTs only return from this helper, so a caller should check HasFatalFailure before
    // going on.
    void Plug()
    {
        machine.PlugIn();
        ASSERT_EQ(machine.DeviceState(), km::NodeState::Started) << machine.DebugText();
        ASSERT_NE(machine.EndpointDevice(), nullptr) << machine.DebugText();
    }

    void TearDown() override
    {
        // The streams are closed before the unplug, so their objects and pool blocks are gone when
        // the leak counts are read.
        engines.clear();
        machine.Unplug();
        // Simulated time moves on before the checks, giving the machine's later work a chance to
        // run.
        machine.AdvanceMs(5);
        EXPECT_EQ(machine.DriverPool().blocks, 0u);
        EXPECT_EQ(EndpointPool(), 0u);
        EXPECT_EQ(pcm::LiveObjects(), 0u);
        const auto failures = machine.VerifierFailures();
        // gtest evaluates the streamed message only when the expectation fails, so front() is read
        // only on a non-empty list.
        EXPECT_TRUE(failures.empty()) << failures.front();
    }

    // Sums the live blocks over every tag in kPoolTags.
    size_t EndpointPool()
    {
        size_t blocks = 0;
        for (ULONG tag : nodral::wdm::kPoolTags) blocks += machine.Kernel().PoolByTag(tag).blocks;
        return blocks;
    }

    PDEVICE_OBJECT Fdo() { return machine.EndpointDevice(); }

    // Fails the test without stopping it, and hands back null on failure.
    std::unique_ptr<pcm::Filter> OpenFilter(const char16_t* name)
    {
        auto filter = pcm::Filter::Open(Fdo(), name);
        EXPECT_NE(filter, nullptr);
        return filter;
    }

    // A direct call into the control driver, as another client would make it.
    void ControlMessage(uint32_t type, nodral::EndpointMessage* message)
    {
        // Runs the call as if inside NODRALDRV, the way another driver's call would arrive.
        km::CallAsDriver(machine.Kernel().LoadedDriver("NODRALDRV"), "MessageDisPatch",
                         [&] { nodral::MessageDisPatch(machine.Engine(), type, message); });
    }

    void SetDeviceRate(uint32_t rate)
    {
        nodral::EndpointMessage message{};
        message.forcedRate = rate;
        ControlMessage(nodral::kMessageForceRate, &message);
        // Lets 20 ms of simulated time pass after the message, before the caller looks at the
        // rate.
        machine.AdvanceMs(20);
    }

    uint32_t DeviceRate()
    {
        nodral::EndpointMessage message{};
        ControlMessage(nodral::kMessageQueryRate, &message);
        return message.currentRate;
    }

    // A failed open is recorded with EXPECT and returns a null engine.
    std::unique_ptr<pcm::EngineStream> OpenEngine(const char16_t* filter, USHORT bits = 32, ULONG bufferMs = 10)
    {
        pcm::EngineOptions options;
        options.filter = filter;
        options.bitsPerSample = bits;
        options.bufferMs = bufferMs;
        std::unique_ptr<pcm::EngineStream> engine;
        EXPECT_EQ(pcm::EngineStream::Open(Fdo(), options, &engine), STATUS_SUCCESS);
        return engine;
    }

    // The speaker and the microphone opened in `process` (the engine's) and
    // running, the speaker playing the ramp: engines[0] and engines[1].
    void RunSpeakerAndMicrophone(km::Process* process)
    {
        for (const char16_t* name : {u"WaveSpeaker1", u"WaveMic1"}) {
            pcm::EngineOptions options;
            options.filter = name;
            options.process = process;
            std::unique_ptr<pcm::EngineStream> engine;
            // An ASSERT here returns early, leaving only the streams opened so far in `engines`.
            ASSERT_EQ(pcm::EngineStream::Open(Fdo(), options, &engine), STATUS_SUCCESS);
            ASSERT_EQ(engine->Run(), STATUS_SUCCESS);
            engines.push_back(std::move(engine));
        }
        engines[0]->SetRenderSource(RampSource(std::make_shared<uint64_t>(0)));
    }

    // Advances time 1 ms at a time and lets the engines do their work.
    void Run(uint64_t milliseconds, std::vector<pcm::EngineStream*> streams)
    {
        // Each simulated millisecond, every listed stream is serviced once, after time has moved.
        for (uint64_t i = 0; i < milliseconds; ++i) {
            machine.AdvanceMs(1);
            for (auto* stream : streams) stream->Service();
        }
    }

    sim::Machine machine{EndpointMachine()};
    std::vector<std::unique_ptr<pcm::EngineStream>> engines;
};

}  // namespace wdmtest
