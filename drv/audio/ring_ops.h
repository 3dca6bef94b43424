// Operations on the two shared ring formats. A ring is shared without a lock:
// each side moves only its own index, a producer publishes the write index
// after the samples it covers, a consumer publishes the read index after it has
// finished reading.
#pragma once

#include "shared/ring_formats.h"

namespace nodral {

// Up to n elements of a ring, split at the end of its storage: `first` elements
// from the current slot, then `second` elements from the start of the storage.
struct RingSpan {
    uint8_t* firstData;
    uint32_t first;
    uint8_t* secondData;
    uint32_t second;

    uint32_t Total() const { return first + second; }
};

// Indexes are read and published whole; the other side may move its own index
// at any moment.
inline uint32_t LoadIndex(const uint32_t* index)
{
    return __atomic_load_n(index, __ATOMIC_ACQUIRE);
}
inline void PublishIndex(uint32_t* index, uint32_t value)
{
    __atomic_store_n(index, value, __ATOMIC_RELEASE);
}

// --- FrameRing ---------------------------------------------------------------

// Fails (false, ring untouched) unless capacity is a nonzero power of two whose
// doubled index space fits 32 bits.
bool FrameRingInit(FrameRing* ring, uint32_t elementSize, uint32_t capacity, uint8_t* data, uint32_t channels,
                   uint32_t bytesPerSample, bool zeroData);
uint32_t FrameRingFill(const FrameRing* ring);
uint32_t FrameRingFree(const FrameRing* ring);
RingSpan FrameRingReadable(const FrameRing* ring, uint32_t n);
RingSpan FrameRingWritable(const FrameRing* ring, uint32_t n);
void FrameRingProduce(FrameRing* ring, uint32_t n);
void FrameRingConsume(FrameRing* ring, uint32_t n);
void FrameRingReset(FrameRing* ring);
void FrameRingZero(FrameRing* ring);

// --- ChannelRing -------------------------------------------------------------

// The header lies in memory the ASIO process can rewrite at any moment, so the
// engine checks it once at registration and from then on trusts only its own
// copy of the geometry; from shared memory it reads the two indexes alone and
// masks them on every use.
inline constexpr uint32_t kChannelRingIndexMask = 2 * kChannelRingCapacity - 1;
inline constexpr uint32_t kChannelRingSlotMask = kChannelRingCapacity - 1;

// The engine's binding of one registered ChannelRing (kernel view).
struct AsioRing {
    ChannelRing* header;  // null: no ring registered
    int32_t* samples;     // header + kChannelRingDataOffset, kChannelRingCapacity samples
};

// A header the ASIO driver laid out as the format prescribes.
bool ChannelRingHeaderValid(const ChannelRing* header);
// Binds a registered header (validated by the caller); null gives an empty binding.
AsioRing AsioRingBind(ChannelRing* header);
// Samples readable / writable now, at most `n`, split at the end of the storage.
// A fill that user mode made impossible is clamped to the capacity.
RingSpan AsioRingReadable(const AsioRing& ring, uint32_t n);
RingSpan AsioRingWritable(const AsioRing& ring, uint32_t n);
void AsioRingProduce(const AsioRing& ring, uint32_t n);
void AsioRingConsume(const AsioRing& ring, uint32_t n);
// Both indexes 0 and the samples cleared.
void AsioRingResetAndZero(const AsioRing& ring);

// Whether a ring registered at userAddress (header and all samples) lies inside
// a shared buffer mapped at bufferUserAddress with bufferSize bytes; on success
// *offset is the header's offset inside the buffer.
bool ChannelRingInsideBuffer(uint64_t userAddress, uint64_t bufferUserAddress, uint64_t bufferSize, uint64_t* offset);

}  // namespace nodral
