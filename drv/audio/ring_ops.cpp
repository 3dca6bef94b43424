/*
 * Implements lock-free index arithmetic for two ring kinds. A FrameRing keeps its geometry in the
 * struct, while an ASIO channel ring takes its geometry from constants and keeps only its two
 * indexes in a shared header. Indexes run over a doubled space of 2 * capacity values, so equal
 * indexes mean empty and indexes capacity apart mean full. Readable and Writable compute the fill
 * from one load of each index and return a RingSpan split at the storage end. The caller copies
 * through that span, then calls Produce or Consume to publish the advanced index.
 */
#include "drv/audio/ring_ops.h"

#include <string.h>

namespace nodral {
namespace {

uint32_t Min(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

// Fill of a ring in the doubled index space; a fill above the capacity can only
// come from a corrupted index and is read as a full ring.
uint32_t FillOf(uint32_t writeIndex, uint32_t readIndex, uint32_t indexMask, uint32_t capacity)
{
    // Unsigned subtraction followed by the mask gives the distance even after the write index has
    // wrapped: with capacity 8, write 3 and read 13, (3 - 13) & 15 = 6.
    return Min((writeIndex - readIndex) & indexMask, capacity);
}

// n units starting at slot, split at the end of a storage of `capacity` units.
RingSpan SplitAt(uint8_t* storage, uint32_t unitBytes, uint32_t capacity, uint32_t slot, uint32_t n)
{
    RingSpan span{};
    // Continuing the example, read slot 13 & 7 = 5 and n = 6 give first = min(6, 3) = 3 slots up
    // to the end and second = 3 from the start; secondData stays null when nothing wraps.
    span.first = Min(n, capacity - slot);
    span.firstData = storage + size_t(slot) * unitBytes;
    span.second = n - span.first;
    span.secondData = span.second ? storage : nullptr;
    return span;
}

}  // namespace

// --- FrameRing ---------------------------------------------------------------

bool FrameRingInit(FrameRing* ring, uint32_t elementSize, uint32_t capacity, uint8_t* data, uint32_t channels,
                   uint32_t bytesPerSample, bool zeroData)
{
    // A power of two lets the masks replace a modulo, and the upper bound keeps 2 * capacity - 1
    // within 32 bits. The check runs before the memset, so a refused ring keeps its contents.
    if (capacity == 0 || (capacity & (capacity - 1)) != 0 || capacity > 0x80000000u) return false;
    memset(ring, 0, sizeof *ring);
    ring->capacity = capacity;
    ring->indexMask = 2 * capacity - 1;
    ring->slotMask = capacity - 1;
    ring->elementSize = elementSize;
    ring->data = data;
    ring->channels = channels;
    ring->bytesPerSample = bytesPerSample;
    ring->end = data + size_t(capacity) * elementSize;
    ring->resetMarker = 1;
    if (zeroData) FrameRingZero(ring);
    return true;
}

uint32_t FrameRingFill(const FrameRing* ring)
{
    return FillOf(LoadIndex(&ring->writeIndex), LoadIndex(&ring->readIndex), ring->indexMask, ring->capacity);
}

uint32_t FrameRingFree(const FrameRing* ring)
{
    // The fill is clamped to the capacity, so this subtraction never wraps below zero.
    return ring->capacity - FrameRingFill(ring);
}

RingSpan FrameRingReadable(const FrameRing* ring, uint32_t n)
{
    const uint32_t readIndex = LoadIndex(&ring->readIndex);
    const uint32_t fill = FillOf(LoadIndex(&ring->writeIndex), readIndex, ring->indexMask, ring->capacity);
    return SplitAt(ring->data, ring->elementSize, ring->capacity, readIndex & ring->slotMask, Min(n, fill));
}

RingSpan FrameRingWritable(const FrameRing* ring, uint32_t n)
{
    const uint32_t writeIndex = LoadIndex(&ring->writeIndex);
    const uint32_t fill = FillOf(writeIndex, LoadIndex(&ring->readIndex), ring->indexMask, ring->capacity);
    // Writable room is capacity minus fill, so a full ring yields an empty span.
    return SplitAt(ring->data, ring->elementSize, ring->capacity, writeIndex & ring->slotMask,
                   Min(n, ring->capacity - fill));
}

void FrameRingProduce(FrameRing* ring, uint32_t n)
{
    // n should not exceed the Total() of the span Writable last returned; the sum is masked back
    // into the doubled index space.
    PublishIndex(&ring->writeIndex, (ring->writeIndex + n) & ring->indexMask);
}

void FrameRingConsume(FrameRing* ring, uint32_t n)
{
    PublishIndex(&ring->readIndex, (ring->readIndex + n) & ring->indexMask);
}

void FrameRingReset(FrameRing* ring)
{
    PublishIndex(&ring->writeIndex, 0);
    PublishIndex(&ring->readIndex, 0);
    ring->resetMarker = 1;
}

void FrameRingZero(FrameRing* ring)
{
    if (ring->data) memset(ring->data, 0, size_t(ring->capacity) * ring->elementSize);
}

// --- ChannelRing -------------------------------------------------------------

bool ChannelRingHeaderValid(const ChannelRing* header)
{
    // A misaligned header cannot be read or written whole.
    if (reinterpret_cast<uintptr_t>(header) % alignof(ChannelRing) != 0) return false;
    // One snapshot of each field: user mode may change them while we look.
    const uint32_t capacity = __atomic_load_n(&header->capacity, __ATOMIC_RELAXED);
    const uint32_t indexMask = __atomic_load_n(&header->indexMask, __ATOMIC_RELAXED);
    const uint32_t slotMask = __atomic_load_n(&header->slotMask, __ATOMIC_RELAXED);
    const uint32_t elementSize = __atomic_load_n(&header->elementSize, __ATOMIC_RELAXED);
    const uint32_t dataOffset = __atomic_load_n(&header->dataOffset, __ATOMIC_RELAXED);
    // Every geometry field must equal its compile-time constant exactly, or the header is
    // rejected.
    return capacity == kChannelRingCapacity && indexMask == kChannelRingIndexMask && slotMask == kChannelRingSlotMask &&
           elementSize == kChannelRingSampleBytes && dataOffset == kChannelRingDataOffset;
}

AsioRing AsioRingBind(ChannelRing* header)
{
    if (!header) return AsioRing{};
    return AsioRing{header, reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(header) + kChannelRingDataOffset)};
}

RingSpan AsioRingReadable(const AsioRing& ring, uint32_t n)
{
    const uint32_t readIndex = LoadIndex(&ring.header->readIndex);
    // Capacity and masks come from the constants, not from the header's fields; only the two
    // indexes are read from shared memory.
    const uint32_t fill =
        FillOf(LoadIndex(&ring.header->writeIndex), readIndex, kChannelRingIndexMask, kChannelRingCapacity);
    return SplitAt(reinterpret_cast<uint8_t*>(ring.samples), kChannelRingSampleBytes, kChannelRingCapacity,
                   readIndex & kChannelRingSlotMask, Min(n, fill));
}

RingSpan AsioRingWritable(const AsioRing& ring, uint32_t n)
{
    const uint32_t writeIndex = LoadIndex(&ring.header->writeIndex);
    const uint32_t fill =
        FillOf(writeIndex, LoadIndex(&ring.header->readIndex), kChannelRingIndexMask, kChannelRingCapacity);
    return SplitAt(reinterpret_cast<uint8_t*>(ring.samples), kChannelRingSampleBytes, kChannelRingCapacity,
                   writeIndex & kChannelRingSlotMask, Min(n, kChannelRingCapacity - fill));
}

void AsioRingProduce(const AsioRing& ring, uint32_t n)
{
    // The index is reloaded from shared memory and the sum is masked, so the published value stays
    // inside the index space whatever user mode stored.
    PublishIndex(&ring.header->writeIndex, (LoadIndex(&ring.header->writeIndex) + n) & kChannelRingIndexMask);
}

void AsioRingConsume(const AsioRing& ring, uint32_t n)
{
    PublishIndex(&ring.header->readIndex, (LoadIndex(&ring.header->readIndex) + n) & kChannelRingIndexMask);
}

void AsioRingResetAndZero(const AsioRing& ring)
{
    PublishIndex(&ring.header->writeIndex, 0);
    PublishIndex(&ring.header->readIndex, 0);
    memset(ring.samples, 0, size_t(kChannelRingCapacity) * kChannelRingSampleBytes);
}

bool ChannelRingInsideBuffer(uint64_t userAddress, uint64_t bufferUserAddress, uint64_t bufferSize, uint64_t* offset)
{
    // This is rejected before subtracting, since the subtraction would otherwise wrap to a huge
    // offset.
    if (userAddress < bufferUserAddress) return false;
    const uint64_t headerOffset = userAddress - bufferUserAddress;
    // Testing bufferSize first keeps bufferSize - kChannelRingBytes from wrapping, and comparing
    // against that difference avoids an addition that could overflow. For example, a 100-byte
    // buffer with 40-byte rings accepts offsets 0 to 60.
    if (bufferSize < kChannelRingBytes || headerOffset > bufferSize - kChannelRingBytes) return false;
    *offset = headerOffset;
    return true;
}

}  // namespace nodral
