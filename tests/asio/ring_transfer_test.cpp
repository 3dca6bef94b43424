// Ring transfers between the host's halves and a ChannelRing: cut to the
// fill or the free space, and continuing at element 0 past the end.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "asio/ring_transfer.h"

namespace {

using nodral::ChannelRing;
using nodral::kChannelRingCapacity;

struct Ring {
    Ring() : bytes(nodral::kChannelRingBytes), ring(nodral::InitChannelRing(bytes.data())) {}
    std::vector<uint8_t> bytes;
    ChannelRing* ring;
};

TEST(RingTransferTest, LayoutIsTheOneTheControlDriverReads)
{
    Ring r;
    EXPECT_EQ(r.ring->capacity, 4096u);
    EXPECT_EQ(r.ring->indexMask, 8191u);
    EXPECT_EQ(r.ring->slotMask, 4095u);
    EXPECT_EQ(r.ring->elementSize, 4u);
    EXPECT_EQ(r.ring->dataOffset, 40u);
    EXPECT_EQ(r.ring->userData, reinterpret_cast<uint64_t>(r.bytes.data() + 40));
    EXPECT_EQ(nodral::kChannelRingBytes, 16424u);
}

TEST(RingTransferTest, TransfersAreCutToWhatFitsAndWrapAtTheEnd)
{
    Ring r;
    std::vector<int32_t> in(kChannelRingCapacity + 100);
    std::iota(in.begin(), in.end(), 1);
    // Start near the end of the data, in the upper half of the index space.
    r.ring->writeIndex = r.ring->readIndex = 2 * kChannelRingCapacity - 10;
    EXPECT_EQ(nodral::RingWrite(r.ring, in.data(), 30), 30u);  // crosses the end and the index wrap
    EXPECT_EQ(r.ring->writeIndex, 20u);
    EXPECT_EQ(nodral::RingFill(r.ring), 30u);
    EXPECT_EQ(nodral::RingData(r.ring)[0], 11);  // element 0 continues the run
    EXPECT_EQ(nodral::RingWrite(r.ring, in.data() + 30, kChannelRingCapacity), kChannelRingCapacity - 30);
    EXPECT_EQ(nodral::RingWrite(r.ring, in.data(), 1), 0u);  // full

    std::vector<int32_t> out(kChannelRingCapacity + 100, 0);
    EXPECT_EQ(nodral::RingRead(r.ring, out.data(), kChannelRingCapacity + 100), kChannelRingCapacity);
    for (uint32_t i = 0; i < kChannelRingCapacity; ++i) ASSERT_EQ(out[i], int32_t(i + 1)) << i;
    EXPECT_EQ(nodral::RingRead(r.ring, out.data(), 1), 0u);  // empty
}

}  // namespace
