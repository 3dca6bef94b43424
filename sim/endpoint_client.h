// A modelled endpoint-driver stream pair for tests and the runner: one
// capture and one playback FrameRing registered through MessageDisPatch (as
// the endpoint driver does), checked and fed with the device's counter ramp.
#pragma once

#include <vector>

#include "drv/audio/ring_ops.h"
#include "drv/endpoint_messages.h"
#include "sim/machine.h"
#include "sim/audio_source.h"

namespace sim {

class EndpointClient {
public:
    static constexpr uint32_t kCapacity = 8192;  // frames
    static constexpr uint32_t kChannels = 2;

    explicit EndpointClient(Machine& machine) : machine_(machine)
    {
        storage_[0].resize(kCapacity * kChannels);
        storage_[1].resize(kCapacity * kChannels);
        for (int direction = 0; direction < 2; ++direction) {
            nodral::FrameRingInit(&rings_[direction], kChannels * 4, kCapacity,
                                  reinterpret_cast<uint8_t*>(storage_[direction].data()), kChannels, 4, true);
        }
    }

    // Registers both rings and switches both directions on (messages 24 and 3).
    void Start()
    {
        for (uint32_t direction = 0; direction < 2; ++direction) {
            Send(nodral::kMessageRegisterRing, direction, &rings_[direction]);
            Send(nodral::kMessageStreamStart, direction, nullptr);
        }
    }

    // Switches off and withdraws the rings (messages 4 and 24 with NULL).
    void Stop()
    {
        for (uint32_t direction = 0; direction < 2; ++direction) {
            Send(nodral::kMessageStreamStop, direction, nullptr);
            Send(nodral::kMessageRegisterRing, direction, nullptr);
        }
    }

    // Consumes what was captured; every frame must continue the ramp.
    void DrainCapture()
    {
        nodral::FrameRing* ring = &rings_[1];
        const nodral::RingSpan span = nodral::FrameRingReadable(ring, kCapacity);
        Check(span.firstData, span.first);
        Check(span.secondData, span.second);
        nodral::FrameRingConsume(ring, span.Total());
    }

    // Tops the playback ring up with the next ramp frames.
    void FeedPlayback(uint32_t fill)
    {
        nodral::FrameRing* ring = &rings_[0];
        const uint32_t queued = nodral::FrameRingFill(ring);
        if (queued >= fill) return;
        const nodral::RingSpan span = nodral::FrameRingWritable(ring, fill - queued);
        Write(span.firstData, span.first);
        Write(span.secondData, span.second);
        nodral::FrameRingProduce(ring, span.Total());
    }

    uint64_t CapturedFrames() const { return captureCheck_.Frames(); }
    uint64_t CaptureErrors() const { return captureCheck_.Errors(); }

private:
    void Send(uint32_t type, uint32_t direction, nodral::FrameRing* ring)
    {
        nodral::EndpointMessage message = {};
        message.direction = direction;
        message.endpointIndex = 0;
        message.channelCount = 2;
        message.ring = ring;
        km::CallAsDriver(machine_.Kernel().LoadedDriver("NODRALDRV"), "endpoint message",
                         [&] { nodral::MessageDisPatch(machine_.Engine(), type, &message); });
    }

    void Check(const uint8_t* data, uint32_t frames)
    {
        captureCheck_.Check(reinterpret_cast<const int32_t*>(data), frames);
    }

    void Write(uint8_t* data, uint32_t frames)
    {
        FillContainers(ramp_, &played_, reinterpret_cast<int32_t*>(data), frames);
    }

    Machine& machine_;
    std::vector<int32_t> storage_[2];
    nodral::FrameRing rings_[2] = {};
    CounterRamp ramp_;
    uint64_t played_ = 0;
    RampCheck captureCheck_;
};

}  // namespace sim
