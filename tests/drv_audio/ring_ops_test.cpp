/*
 * Exercises the ring primitives the audio driver shares between its own buffers and the ASIO
 * rings. FrameRing tests cover which capacities init accepts, how fill and free are counted in an
 * index space twice the capacity, and how spans split at the end of the storage. ChannelRing tests
 * build a header in plain bytes as the ASIO side would. They check which geometry registration
 * accepts, that a bound ring ignores later header edits and masks rewritten indexes, and that a
 * ring must sit wholly inside the shared buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drv/audio/ring_ops.h"

namespace nodral {
namespace {

TEST(FrameRing, InitAcceptsOnlyPowerOfTwoCapacities)
{
    uint8_t storage[64];
    FrameRing ring{};
    // Zero and every other value listed here is not a power of two.
    for (uint32_t capacity : {0u, 3u, 6u, 12u, 0x80000001u}) {
        EXPECT_FALSE(FrameRingInit(&ring, 4, capacity, storage, 1, 4, false)) << capacity;
        // The ring starts zeroed, so a capacity still at 0 shows that a refused init wrote nothing
        // to the header.
        EXPECT_EQ(ring.capacity, 0u) << "a refused init leaves the header alone";
    }
    // The storage is filled with 0xAB first, so the all-zero check below shows that the last
    // argument true clears it.
    std::memset(storage, 0xAB, sizeof storage);
    // 8 frames of 2 channels of 4 bytes end 64 bytes in. The index mask 15 spans twice the
    // capacity, and the slot mask 7 spans the capacity.
    ASSERT_TRUE(FrameRingInit(&ring, 8, 8, storage, 2, 4, true));
    EXPECT_EQ(ring.indexMask, 15u);
    EXPECT_EQ(ring.slotMask, 7u);
    EXPECT_EQ(ring.end, storage + 64);
    EXPECT_EQ(ring.resetMarker, 1u);
    EXPECT_EQ(ring.channels, 2u);
    EXPECT_EQ(ring.bytesPerSample, 4u);
    for (uint8_t byte : storage) EXPECT_EQ(byte, 0);
}

// With capacity 16384 the indexes run to 32767. A full ring has write 16384 against read 0, which
// differs from the empty case of equal indexes. Producing 16384 more from write 16384 reaches
// 32768, which masks to 0, and the fill (0 − 16384) & 32767 is still 16384.
TEST(FrameRing, FullRingDiffersFromEmptyInTheDoubledIndexSpace)
{
    std::vector<uint8_t> storage(16384 * 4);
    FrameRing ring{};
    ASSERT_TRUE(FrameRingInit(&ring, 4, 16384, storage.data(), 1, 4, false));
    FrameRingProduce(&ring, 16384);
    EXPECT_EQ(ring.writeIndex, 16384u);
    EXPECT_EQ(FrameRingFill(&ring), 16384u);
    EXPECT_EQ(FrameRingFree(&ring), 0u);
    EXPECT_EQ(FrameRingWritable(&ring, 1).Total(), 0u);
    FrameRingConsume(&ring, 16384);
    EXPECT_EQ(FrameRingFill(&ring), 0u);
    FrameRingProduce(&ring, 16384);  // wraps the index space
    EXPECT_EQ(ring.writeIndex, 0u);
    EXPECT_EQ(FrameRingFill(&ring), 16384u);
}

// The ring is 8 frames of one 4-byte sample, so a frame is one word of the storage.
TEST(FrameRing, SpansSplitAtTheEndOfTheStorage)
{
    uint8_t storage[8 * 4];
    FrameRing ring{};
    ASSERT_TRUE(FrameRingInit(&ring, 4, 8, storage, 1, 4, true));
    FrameRingProduce(&ring, 6);
    FrameRingConsume(&ring, 6);  // read = write = slot 6

    // 5 frames from slot 6 leave 2 before the end of storage (slots 6 and 7) and 3 from its start.
    const RingSpan writable = FrameRingWritable(&ring, 5);
    EXPECT_EQ(writable.first, 2u);
    EXPECT_EQ(writable.firstData, storage + 6 * 4);
    EXPECT_EQ(writable.second, 3u);
    EXPECT_EQ(writable.secondData, storage);

    FrameRingProduce(&ring, 5);
    const RingSpan readable = FrameRingReadable(&ring, 100);
    EXPECT_EQ(readable.Total(), 5u);
    EXPECT_EQ(readable.first, 2u);
    EXPECT_EQ(readable.second, 3u);

    // A single frame fits before the end, so the second span is empty and its pointer is null.
    const RingSpan head = FrameRingReadable(&ring, 1);
    EXPECT_EQ(head.first, 1u);
    EXPECT_EQ(head.second, 0u);
    EXPECT_EQ(head.secondData, nullptr);

    FrameRingReset(&ring);
    EXPECT_EQ(ring.writeIndex, 0u);
    EXPECT_EQ(ring.readIndex, 0u);
    // After a reset both indexes are at slot 0, so all 8 frames are writable in one span.
    EXPECT_EQ(FrameRingWritable(&ring, 100).first, 8u);
}

// A ChannelRing laid out as the ASIO driver does it.
struct SharedChannelRing {
    // Aligned to 8 so the header cast at offset 0 is aligned. The cast at offset 4 below relies on
    // this to be misaligned.
    alignas(8) uint8_t bytes[kChannelRingBytes];

    SharedChannelRing()
    {
        std::memset(bytes, 0, sizeof bytes);
        ChannelRing* h = header();
        h->capacity = 4096;
        h->indexMask = 8191;
        h->slotMask = 4095;
        h->elementSize = 4;
        h->dataOffset = 40;
    }
    ChannelRing* header() { return reinterpret_cast<ChannelRing*>(bytes); }
    int32_t* samples() { return reinterpret_cast<int32_t*>(bytes + kChannelRingDataOffset); }
};

TEST(ChannelRing, RegistrationAcceptsOnlyTheFormatsGeometry)
{
    struct Case {
        const char* what;
        void (*corrupt)(ChannelRing*);
    } const cases[] = {
        {"as laid out", [](ChannelRing*) {}},
        {"capacity 8192", [](ChannelRing* h) { h->capacity = 8192; }},
        {"capacity 0", [](ChannelRing* h) { h->capacity = 0; }},
        {"index mask", [](ChannelRing* h) { h->indexMask = 0xFFFFFFFF; }},
        {"slot mask", [](ChannelRing* h) { h->slotMask = 8191; }},
        {"element size", [](ChannelRing* h) { h->elementSize = 8; }},
        {"data offset", [](ChannelRing* h) { h->dataOffset = 4096; }},
    };
    for (const Case& c : cases) {
        SharedChannelRing ring;
        c.corrupt(ring.header());
        // Each case changes one header field, and only the unchanged layout may validate.
        EXPECT_EQ(ChannelRingHeaderValid(ring.header()), std::strcmp(c.what, "as laid out") == 0) << c.what;
    }
    SharedChannelRing ring;
    auto* misaligned = reinterpret_cast<ChannelRing*>(ring.bytes + 4);
    EXPECT_FALSE(ChannelRingHeaderValid(misaligned));
}

TEST(ChannelRing, IndexesRewrittenByUserModeNeverReachOutsideTheRing)
{
    SharedChannelRing ring;
    // The geometry is taken at binding. The header fields overwritten next must not move or widen
    // any span.
    const AsioRing bound = AsioRingBind(ring.header());
    // Geometry changed after registration is ignored; indexes are masked and
    // an impossible fill reads as a full ring.
    ring.header()->capacity = 0xFFFFFFFF;
    ring.header()->slotMask = 0xFFFFFFFF;
    ring.header()->dataOffset = 0x10000000;
    // The pairs include full-range values, write behind read and a fill above 4096 (5000 − 0),
    // which the comment above says reads as a full ring.
    const uint32_t hostile[][2] = {{0xFFFFFFFF, 0}, {0, 0xFFFFFFFF}, {0x12345678, 0x9ABCDEF0}, {8191, 0}, {5000, 0}};
    const uint8_t* begin = reinterpret_cast<uint8_t*>(ring.samples());
    const uint8_t* end = begin + 4096 * 4;
    for (const auto& indexes : hostile) {
        ring.header()->writeIndex = indexes[0];
        ring.header()->readIndex = indexes[1];
        // Each span must stay within the 4096 samples after the data offset, and a second span
        // must start at the beginning of the samples.
        for (const RingSpan span : {AsioRingReadable(bound, 4096), AsioRingWritable(bound, 4096)}) {
            EXPECT_LE(span.Total(), 4096u);
            EXPECT_GE(span.firstData, begin);
            EXPECT_LE(span.firstData + span.first * 4, end);
            if (span.second) {
                EXPECT_EQ(span.secondData, begin);
            }
            EXPECT_LE(span.second * 4, size_t(end - begin));
        }
        // After one produce and one consume, both stored indexes must be masked back into 0..8191.
        AsioRingProduce(bound, 1);
        AsioRingConsume(bound, 1);
        EXPECT_LE(ring.header()->writeIndex, 8191u);
        EXPECT_LE(ring.header()->readIndex, 8191u);
    }
}

// The buffer holds four rings from 0x10000. The cases cover both ends, one byte over, below the
// base, the end itself, zero, and an address near UINT64_MAX where adding the ring size would
// overflow.
TEST(ChannelRing, MustLieWhollyInsideTheSharedBuffer)
{
    const uint64_t base = 0x10000;
    const uint64_t size = 4 * kChannelRingBytes;
    struct Case {
        uint64_t address;
        bool inside;
    } const cases[] = {
        {base, true},
        {base + size - kChannelRingBytes, true},
        {base + size - kChannelRingBytes + 1, false},
        {base - 1, false},
        {base + size, false},
        {0, false},
        {UINT64_MAX - 8, false},
    };
    for (const Case& c : cases) {
        // The offset is preset to a marker and checked only for accepted cases, where it must
        // equal the address minus the base.
        uint64_t offset = 0xDEAD;
        EXPECT_EQ(ChannelRingInsideBuffer(c.address, base, size, &offset), c.inside) << std::hex << c.address;
        if (c.inside) {
            EXPECT_EQ(offset, c.address - base);
        }
    }
    uint64_t offset;
    // A buffer one byte shorter than a ring holds no ring, not even at its base.
    EXPECT_FALSE(ChannelRingInsideBuffer(base, base, kChannelRingBytes - 1, &offset));
}

}  // namespace
}  // namespace nodral
