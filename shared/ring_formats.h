// Ring headers shared between the control driver and its clients. Both use a
// power-of-two capacity with indexes in a doubled index space, so that a full
// ring (fill == capacity) and an empty one (fill == 0) differ.
#pragma once

#include "shared/layout.h"

namespace nodral {

// The endpoint driver's stream rings and the engine's period rings.
struct FrameRing {
    uint32_t capacity;        // 0: elements, a power of two
    uint32_t writeIndex;      // 4: 0 .. 2 x capacity - 1
    uint32_t readIndex;       // 8
    uint32_t indexMask;       // 12: 2 x capacity - 1
    uint32_t slotMask;        // 16: capacity - 1
    uint32_t elementSize;     // 20: bytes
    uint8_t* data;            // 24: kernel address
    uint32_t channels;        // 32: stride in 32-bit samples for per-channel access
    uint32_t pendingConsume;  // 36: elements to release after a mixing pass
    uint32_t pendingProduce;  // 40: elements to commit after a distribution pass
    uint32_t zero44;          // 44
    uint32_t bytesPerSample;  // 48: client sample width, 1 for period rings
    uint32_t pad52;
    uint8_t* end;             // 56: data + capacity x elementSize
    uint32_t resetMarker;     // 64: 1, set again by a reset
    uint32_t pad68;
    uint64_t zero72;          // 72
};

static_assert(sizeof(FrameRing) == 80);
NODRAL_CHECK_OFFSET(FrameRing, capacity, 0);
NODRAL_CHECK_OFFSET(FrameRing, writeIndex, 4);
NODRAL_CHECK_OFFSET(FrameRing, readIndex, 8);
NODRAL_CHECK_OFFSET(FrameRing, indexMask, 12);
NODRAL_CHECK_OFFSET(FrameRing, slotMask, 16);
NODRAL_CHECK_OFFSET(FrameRing, elementSize, 20);
NODRAL_CHECK_OFFSET(FrameRing, data, 24);
NODRAL_CHECK_OFFSET(FrameRing, channels, 32);
NODRAL_CHECK_OFFSET(FrameRing, pendingConsume, 36);
NODRAL_CHECK_OFFSET(FrameRing, pendingProduce, 40);
NODRAL_CHECK_OFFSET(FrameRing, zero44, 44);
NODRAL_CHECK_OFFSET(FrameRing, bytesPerSample, 48);
NODRAL_CHECK_OFFSET(FrameRing, end, 56);
NODRAL_CHECK_OFFSET(FrameRing, resetMarker, 64);
NODRAL_CHECK_OFFSET(FrameRing, zero72, 72);

// One per ASIO channel, laid out by the ASIO driver inside the shared buffer:
// this header, then capacity 32-bit samples.
struct ChannelRing {
    uint32_t capacity;      // 0: samples (4096)
    uint32_t writeIndex;    // 4: modulo 2 x capacity
    uint32_t readIndex;     // 8
    uint32_t indexMask;     // 12: 2 x capacity - 1
    uint32_t slotMask;      // 16: capacity - 1
    uint32_t elementSize;   // 20: 4
    uint32_t dataOffset;    // 24: from the start of the header (40)
    uint32_t pendingCount;  // 28: used by the engine during a mixing pass
    uint64_t userData;      // 32: the ASIO process's view of the data
};

static_assert(sizeof(ChannelRing) == 40);
NODRAL_CHECK_OFFSET(ChannelRing, capacity, 0);
NODRAL_CHECK_OFFSET(ChannelRing, writeIndex, 4);
NODRAL_CHECK_OFFSET(ChannelRing, readIndex, 8);
NODRAL_CHECK_OFFSET(ChannelRing, indexMask, 12);
NODRAL_CHECK_OFFSET(ChannelRing, slotMask, 16);
NODRAL_CHECK_OFFSET(ChannelRing, elementSize, 20);
NODRAL_CHECK_OFFSET(ChannelRing, dataOffset, 24);
NODRAL_CHECK_OFFSET(ChannelRing, pendingCount, 28);
NODRAL_CHECK_OFFSET(ChannelRing, userData, 32);

inline constexpr uint32_t kChannelRingCapacity = 4096;
inline constexpr uint32_t kChannelRingSampleBytes = 4;
inline constexpr uint32_t kChannelRingDataOffset = sizeof(ChannelRing);
inline constexpr uint32_t kChannelRingBytes = kChannelRingDataOffset + kChannelRingCapacity * kChannelRingSampleBytes;

}  // namespace nodral
