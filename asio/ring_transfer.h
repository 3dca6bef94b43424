// Moving samples between a host buffer half and a ChannelRing. The driver
// writes output rings (moves the write index) and reads input rings (moves the
// read index); the control driver moves the other index concurrently, so each
// side publishes its own index with release order and reads the other's with
// acquire order. A transfer is cut to what the ring holds or has room for,
// and a run that crosses the end of the data continues at element 0.
#pragma once

#include <stdint.h>
#include <string.h>

#include <atomic>

#include "shared/ring_formats.h"

namespace nodral {

inline int32_t* RingData(ChannelRing* ring)
{
    return reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(ring) + ring->dataOffset);
}

// Lays a ring out at `at`: capacity 4096, both indexes 0, zeroed data.
inline ChannelRing* InitChannelRing(void* at)
{
    auto* ring = static_cast<ChannelRing*>(at);
    memset(at, 0, kChannelRingBytes);
    ring->capacity = kChannelRingCapacity;
    ring->indexMask = 2 * kChannelRingCapacity - 1;
    ring->slotMask = kChannelRingCapacity - 1;
    ring->elementSize = kChannelRingSampleBytes;
    ring->dataOffset = kChannelRingDataOffset;
    ring->userData = reinterpret_cast<uint64_t>(static_cast<uint8_t*>(at) + kChannelRingDataOffset);
    return ring;
}

inline uint32_t RingFill(ChannelRing* ring)
{
    const uint32_t write = std::atomic_ref<uint32_t>(ring->writeIndex).load(std::memory_order_acquire);
    const uint32_t read = std::atomic_ref<uint32_t>(ring->readIndex).load(std::memory_order_acquire);
    return (write - read) & ring->indexMask;
}

// Copies n samples (cut to the fill) out of the ring; returns how many.
inline uint32_t RingRead(ChannelRing* ring, int32_t* to, uint32_t n)
{
    const uint32_t fill = RingFill(ring);
    if (n > fill) n = fill;
    const uint32_t read = ring->readIndex;
    const uint32_t slot = read & ring->slotMask;
    const uint32_t first = n < ring->capacity - slot ? n : ring->capacity - slot;
    memcpy(to, RingData(ring) + slot, first * sizeof(int32_t));
    memcpy(to + first, RingData(ring), (n - first) * sizeof(int32_t));
    std::atomic_ref<uint32_t>(ring->readIndex).store((read + n) & ring->indexMask, std::memory_order_release);
    return n;
}

// Copies n samples (cut to the free space) into the ring; returns how many.
inline uint32_t RingWrite(ChannelRing* ring, const int32_t* from, uint32_t n)
{
    const uint32_t room = ring->capacity - RingFill(ring);
    if (n > room) n = room;
    const uint32_t write = ring->writeIndex;
    const uint32_t slot = write & ring->slotMask;
    const uint32_t first = n < ring->capacity - slot ? n : ring->capacity - slot;
    memcpy(RingData(ring) + slot, from, first * sizeof(int32_t));
    memcpy(RingData(ring), from + first, (n - first) * sizeof(int32_t));
    std::atomic_ref<uint32_t>(ring->writeIndex).store((write + n) & ring->indexMask, std::memory_order_release);
    return n;
}

}  // namespace nodral
