// The engine-side audio state the mixing tests work on, with client rings laid
// out as the endpoint driver and the ASIO driver lay them out.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "drv/audio/transfer_passes.h"

namespace nodral {

// An endpoint stream's FrameRing: interleaved frames of `channels` samples.
struct EndpointRing {
    std::vector<int32_t> storage;
    FrameRing ring{};

    EndpointRing(uint32_t frames, uint32_t channels) : storage(size_t(frames) * channels)
    {
        EXPECT_TRUE(
            FrameRingInit(&ring, channels * 4, frames, reinterpret_cast<uint8_t*>(storage.data()), channels, 4, true));
    }
    int32_t& At(uint32_t frame, uint32_t channel)
    {
        return storage[size_t(frame % ring.capacity) * ring.channels + channel];
    }
    void PlaceIndexes(uint32_t index)
    {
        ring.writeIndex = index;
        ring.readIndex = index;
    }
    // Queues `frames` frames: channel 0 holds base + frame, channel c > 0 holds c x 0x10000 + frame.
    void Fill(uint32_t frames, int32_t base)
    {
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < ring.channels; ++c)
                At(ring.writeIndex + f, c) = (c ? int32_t(c) * 0x10000 : base) + int32_t(f);
        FrameRingProduce(&ring, frames);
    }
};

// The ASIO shared buffer with four ChannelRings: capture 0, 1, playback 0, 1.
struct AsioBuffer {
    std::vector<uint64_t> memory = std::vector<uint64_t>(4 * kChannelRingBytes / 8);

    ChannelRing* Ring(uint32_t index)
    {
        return reinterpret_cast<ChannelRing*>(reinterpret_cast<uint8_t*>(memory.data()) + index * kChannelRingBytes);
    }
    int32_t* Samples(uint32_t index)
    {
        return reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(Ring(index)) + kChannelRingDataOffset);
    }
    AsioBuffer()
    {
        for (uint32_t i = 0; i < 4; ++i) *Ring(i) = ChannelRing{4096, 0, 0, 8191, 4095, 4, 40, 0, 0};
    }
    void Push(uint32_t index, uint32_t count, int32_t base)
    {
        ChannelRing* r = Ring(index);
        for (uint32_t i = 0; i < count; ++i) Samples(index)[(r->writeIndex + i) & 4095] = base + int32_t(i);
        r->writeIndex = (r->writeIndex + count) & 8191;
    }
};

struct AudioWorld {
    std::vector<int32_t> fifoPool = std::vector<int32_t>(kRouteFifoPoolBytes / 4);
    std::unique_ptr<Mixer> mixer = std::make_unique<Mixer>();
    std::vector<uint8_t> captureStorage = std::vector<uint8_t>(kMaxPeriodRingBytes);
    std::vector<uint8_t> playbackStorage = std::vector<uint8_t>(kMaxPeriodRingBytes);
    PeriodState periods{};
    SettingsBlock settings = DefaultSettings();
    StatusBlock status{};
    MixEnvironment env{&settings, &status, true};
    AsioBuffer asio;

    // A fresh mixer and period rings, metering on.
    void Start(uint32_t bufferSize)
    {
        MixerInit(mixer.get(), fifoPool.data());
        ASSERT_TRUE(PeriodStateInit(&periods, bufferSize, 96000, captureStorage.data(), playbackStorage.data()));
        status.meteringEnabled = 1;
    }

    uint32_t BufferSize() const { return periods.bufferSize; }

    void RegisterEndpoint(EndpointRing& ring, uint32_t direction)
    {
        for (uint32_t c = 0; c < ring.ring.channels && c < 2; ++c)
            ASSERT_TRUE(SetClientRing(mixer.get(), kClientEndpoint, direction, c, &ring.ring));
    }

    void RegisterAsio()
    {
        for (uint32_t c = 0; c < 2; ++c) {
            ASSERT_TRUE(SetAsioRing(mixer.get(), kDirectionCapture, c, asio.Ring(c)));
            ASSERT_TRUE(SetAsioRing(mixer.get(), kDirectionPlayback, c, asio.Ring(2 + c)));
        }
    }
};

}  // namespace nodral
