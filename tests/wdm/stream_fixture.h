// Streams opened directly on a wave filter, with the messages the stream
// sends to the control driver recorded (and the buffer-size answer settable)
// by a stand-in MessageDisPatch put into the device's ControlInterface.
#pragma once

#include <mutex>

#include "drv/audio/mixer.h"
#include "drv/audio/ring_ops.h"
#include "tests/wdm/wdm_fixture.h"

namespace wdmtest {

struct RecordedMessage {
    uint32_t type;
    nodral::EndpointMessage message;
};

struct MessageLog {
    std::mutex mutex;
    std::vector<RecordedMessage> messages;
    uint32_t bufferFramesOverride = 0;  // message 12's answer when not 0
};

inline MessageLog& Log()
{
    static MessageLog log;
    return log;
}

inline void RecordingDispatch(void* engine, uint32_t type, nodral::EndpointMessage* message)
{
    nodral::EndpointMessage sent = *message;
    km::CallAsDriver(km::Kernel::Current().LoadedDriver("NODRALDRV"), "MessageDisPatch",
                     [&] { nodral::MessageDisPatch(engine, type, message); });
    if (type == nodral::kMessageQueryBufferSize && Log().bufferFramesOverride != 0)
        message->bufferFrames = Log().bufferFramesOverride;
    std::lock_guard lock(Log().mutex);
    Log().messages.push_back({type, sent});
}

class StreamFixture : public WdmFixture {
  protected:
    void SetUp() override
    {
        Plug();
        Log().messages.clear();
        Log().bufferFramesOverride = 0;
        nodral::wdm::AreaOf(Fdo())->control.messageDispatch = RecordingDispatch;
    }
    void TearDown() override
    {
        pins.clear();
        filters.clear();
        WdmFixture::TearDown();
    }

    std::vector<RecordedMessage> Messages(uint32_t type)
    {
        std::lock_guard lock(Log().mutex);
        std::vector<RecordedMessage> result;
        for (auto& m : Log().messages) {
            if (m.type == type) result.push_back(m);
        }
        return result;
    }

    // Opens the streaming pin of a wave filter (render: WaveSpeaker1 pin 0, capture: WaveMic1 pin 1).
    pcm::Pin* OpenPin(bool capture, WaveFormatChoice choice = {}, NTSTATUS expected = STATUS_SUCCESS)
    {
        filters.push_back(OpenFilter(capture ? u"WaveMic1" : u"WaveSpeaker1"));
        auto format = MakeFormat(choice);
        std::unique_ptr<pcm::Pin> pin;
        EXPECT_EQ(filters.back()->CreatePin(capture ? 1 : 0, &format.DataFormat, &pin), expected);
        if (pin == nullptr) return nullptr;
        pins.push_back(std::move(pin));
        return pins.back().get();
    }

    // An event-mode stream in `state` with one notification event; ring and tick context recorded.
    pcm::Pin* OpenEventStream(bool capture, KSSTATE state, ULONG periodFrames = 480, WaveFormatChoice choice = {})
    {
        pcm::Pin* pin = OpenPin(capture, choice);
        if (pin == nullptr) return nullptr;
        const ULONG frameBytes = choice.channels * choice.bits / 8;
        EXPECT_EQ(pin->AllocateBuffer(2, 2 * periodFrames * frameBytes), STATUS_SUCCESS);
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        EXPECT_EQ(pin->RegisterEvent(&event), STATUS_SUCCESS);
        EXPECT_EQ(pin->SetState(state), STATUS_SUCCESS);
        return pin;
    }

    nodral::FrameRing* LastRing()
    {
        auto rings = Messages(nodral::kMessageRegisterRing);
        return rings.empty() ? nullptr : rings.back().message.ring;
    }
    void* LastTickContext()
    {
        auto ticks = Messages(nodral::kMessageRegisterPeriodRoutine);
        return ticks.empty() ? nullptr : ticks.back().message.tickContext;
    }

    // The control driver's period clock calling the stream's routine.
    void Tick(void* context)
    {
        km::CallAsDriver(machine.Kernel().LoadedDriver("NODRALDRV"), "StreamTick", [&] {
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            nodral::wdm::StreamTick(nullptr, context, 0);
            KeLowerIrql(irql);
        });
    }

    // Sets a ring's fill (indices from 0).
    static void SetFill(nodral::FrameRing* ring, uint32_t frames)
    {
        ring->readIndex = 0;
        ring->writeIndex = frames;
    }

    uint32_t DeviceBufferFrames()
    {
        nodral::EndpointMessage message{};
        ControlMessage(nodral::kMessageQueryBufferSize, &message);
        return message.bufferFrames;
    }

    std::vector<std::unique_ptr<pcm::Filter>> filters;
    std::vector<std::unique_ptr<pcm::Pin>> pins;
    KEVENT event{};
};

}  // namespace wdmtest
