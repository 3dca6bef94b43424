// The user side of one ChannelRing as an ASIO-like test client sees it: it
// writes playback rings and reads capture rings, moving only its own index.
#pragma once

#include <cstdint>

#include "shared/ring_formats.h"

namespace nodral_test {

struct ClientRing {
    nodral::ChannelRing* header = nullptr;
    int32_t* samples = nullptr;

    uint32_t Fill() const
    {
        return (__atomic_load_n(&header->writeIndex, __ATOMIC_ACQUIRE) - header->readIndex) & header->indexMask;
    }
    void Write(int32_t sample)
    {
        samples[header->writeIndex & header->slotMask] = sample;
        __atomic_store_n(&header->writeIndex, (header->writeIndex + 1) & header->indexMask, __ATOMIC_RELEASE);
    }
    int32_t Read()
    {
        const int32_t sample = samples[header->readIndex & header->slotMask];
        __atomic_store_n(&header->readIndex, (header->readIndex + 1) & header->indexMask, __ATOMIC_RELEASE);
        return sample;
    }
};

}  // namespace nodral_test
