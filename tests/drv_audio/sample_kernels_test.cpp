// Every vector table against the reference, bit for bit: edge samples at every
// position of a vector, lengths that leave tails shorter than a vector, wire
// bytes at any byte offset and samples at any word offset of 16 bytes. Guard
// bytes around each destination catch a store past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "drv/audio/mixer.h"
#include "drv/audio/sample_kernels.h"

namespace nodral {
namespace {

std::vector<SampleKernelLevel> VectorLevels()
{
    std::vector<SampleKernelLevel> levels{kKernelsSse2};
    if (__builtin_cpu_supports("ssse3")) levels.push_back(kKernelsSsse3);
    if (__builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1")) levels.push_back(kKernelsSse41);
    return levels;
}

const SampleKernels& Reference()
{
    return SampleKernelsFor(kKernelsScalar);
}

// Samples where a wrong shuffle, sign extension or saturation shows.
const int32_t kEdges[] = {0,          -1,          1,          0x7FFFFF00,          int32_t(0x80000000), 0x7FFFFFFF,
                          0x00800000, -0x00800000, 0x00FFFFFF, 0x01000000,          int32_t(0xFF000000), 0x000000FF,
                          0x12345678, -0x12345678, 0x7FFFFFFE, int32_t(0x80000001), 0x00008000,          -256};

// A source of n samples: the edge values rotated by `shift` so each lands in
// every lane, then random words.
std::vector<int32_t> Samples(uint32_t n, uint32_t shift, std::mt19937& random)
{
    std::vector<int32_t> v(n);
    const uint32_t edges = sizeof kEdges / sizeof kEdges[0];
    for (uint32_t i = 0; i < n; ++i) v[i] = i < edges ? kEdges[(i + shift) % edges] : int32_t(random());
    return v;
}

constexpr uint32_t kGuard = 8;
constexpr uint8_t kGuardByte = 0xA5;

// A destination at byte offset `offset` of its storage with guard bytes on both sides.
struct Guarded {
    std::vector<uint8_t> bytes;
    uint32_t offset, length;

    Guarded(uint32_t length, uint32_t offset)
        : bytes(length + offset + 2 * kGuard, kGuardByte), offset(offset), length(length)
    {
    }
    uint8_t* Data() { return bytes.data() + kGuard + offset; }
    int32_t* Words() { return reinterpret_cast<int32_t*>(Data()); }
    bool GuardsIntact() const
    {
        for (uint32_t i = 0; i < bytes.size(); ++i) {
            const bool inside = i >= kGuard + offset && i < kGuard + offset + length;
            if (!inside && bytes[i] != kGuardByte) return false;
        }
        return true;
    }
    std::vector<uint8_t> Contents() const
    {
        return std::vector<uint8_t>(bytes.begin() + kGuard + offset, bytes.begin() + kGuard + offset + length);
    }
};

TEST(SampleKernels, SelectionFollowsTheProcessorAndForcesAnyTable)
{
    EXPECT_EQ(BestSampleKernelLevel(false, false), kKernelsSse2);
    EXPECT_EQ(BestSampleKernelLevel(true, false), kKernelsSsse3);
    EXPECT_EQ(BestSampleKernelLevel(true, true), kKernelsSse41);
    // SSE4.1 reported without SSSE3 is not trusted with either.
    EXPECT_EQ(BestSampleKernelLevel(false, true), kKernelsSse2);
    for (uint32_t level = 0; level < kSampleKernelLevels; ++level)
        EXPECT_EQ(SampleKernelsFor(SampleKernelLevel(level)).level, level);

    // Until the driver selects, passes run the reference.
    EXPECT_EQ(ActiveSampleKernels().level, kKernelsScalar);
    SelectSampleKernels(kKernelsSse2);
    EXPECT_EQ(ActiveSampleKernels().level, kKernelsSse2);
    SelectSampleKernels(kKernelsScalar);
}

TEST(SampleKernels, WireConversionMatchesTheReferenceBothWays)
{
    std::mt19937 random(1);
    for (const SampleKernelLevel level : VectorLevels()) {
        const SampleKernels& k = SampleKernelsFor(level);
        for (uint32_t frames = 0; frames <= 37; ++frames) {
            for (uint32_t offset = 0; offset < 4; ++offset) {
                SCOPED_TRACE(testing::Message() << "level " << level << ", " << frames << " frames, offset " << offset);
                const uint32_t n = frames * kWireChannels;
                const std::vector<int32_t> source = Samples(n, frames + offset, random);

                // Samples to wire: unaligned source and destination.
                Guarded from(n * 4, 4 * offset), wire(frames * kWireBytesPerFrame, offset), reference(wire);
                if (n) memcpy(from.Data(), source.data(), n * 4);
                k.framesToWire(from.Words(), wire.Data(), frames);
                Reference().framesToWire(from.Words(), reference.Data(), frames);
                EXPECT_EQ(wire.Contents(), reference.Contents());
                EXPECT_TRUE(wire.GuardsIntact());

                // And back from the same wire bytes.
                Guarded samples(n * 4, 4 * ((offset + 1) % 4)), expected(samples);
                k.wireToFrames(wire.Data(), samples.Words(), frames);
                Reference().wireToFrames(wire.Data(), expected.Words(), frames);
                EXPECT_EQ(samples.Contents(), expected.Contents());
                EXPECT_TRUE(samples.GuardsIntact());
            }
        }
    }
}

TEST(SampleKernels, EdgeSamplesSurviveTheWireExactly)
{
    // What the wire keeps of each edge value: the top 24 bits, sign included.
    const struct {
        int32_t sample;
        uint8_t wire[3];
    } cases[] = {
        {0x7FFFFF00, {0xFF, 0xFF, 0x7F}},  {int32_t(0x80000000), {0x00, 0x00, 0x80}}, {-1, {0xFF, 0xFF, 0xFF}},
        {0x7FFFFFFF, {0xFF, 0xFF, 0x7F}},  {0x00000100, {0x01, 0x00, 0x00}},          {0x000000FF, {0, 0, 0}},
        {-0x00800000, {0x00, 0x80, 0xFF}},
    };
    for (const SampleKernelLevel level : VectorLevels()) {
        // 8 frames fill one vector step exactly; every case in every lane.
        for (const auto& c : cases) {
            std::vector<int32_t> samples(16, c.sample), back(16);
            std::vector<uint8_t> wire(48);
            SampleKernelsFor(level).framesToWire(samples.data(), wire.data(), 8);
            for (uint32_t i = 0; i < 16; ++i)
                EXPECT_EQ(0, memcmp(&wire[3 * i], c.wire, 3)) << "level " << level << " sample " << c.sample;
            SampleKernelsFor(level).wireToFrames(wire.data(), back.data(), 8);
            for (const int32_t s : back) EXPECT_EQ(s, int32_t(uint32_t(c.sample) & 0xFFFFFF00u));
        }
    }
}

TEST(SampleKernels, MixingKernelsMatchTheReference)
{
    std::mt19937 random(2);
    for (const SampleKernelLevel level : VectorLevels()) {
        const SampleKernels& k = SampleKernelsFor(level);
        for (uint32_t n = 0; n <= 21; ++n) {
            for (uint32_t shift = 0; shift < 5; ++shift) {
                SCOPED_TRACE(testing::Message() << "level " << level << ", n " << n << ", shift " << shift);
                // Every edge against every other: the rotations pair them differently.
                const std::vector<int32_t> a = Samples(2 * n + 1, shift, random);
                const std::vector<int32_t> b = Samples(2 * n + 1, 3 * shift + 1, random);

                std::vector<int32_t> sum(a.begin() + 1, a.begin() + 1 + n), expected(sum);
                k.addSaturating(sum.data(), b.data() + 1, n);
                for (uint32_t i = 0; i < n; ++i) expected[i] = SaturatingAdd(expected[i], b[1 + i]);
                EXPECT_EQ(sum, expected);

                for (const bool add : {false, true}) {
                    std::vector<int32_t> out(a.begin(), a.begin() + 2 * n), reference(out);
                    k.interleave(out.data(), b.data(), b.data() + n, n, add);
                    Reference().interleave(reference.data(), b.data(), b.data() + n, n, add);
                    EXPECT_EQ(out, reference) << "add " << add;
                }

                // The right channel of n frames: its buffer ends with its last sample.
                const std::vector<int32_t> right(a.begin() + 1, a.begin() + std::max(1u, 2 * n));
                std::vector<int32_t> picked(n + 1, 7), pickedReference(n + 1, 7);
                k.pickChannel(picked.data(), right.data(), n);
                Reference().pickChannel(pickedReference.data(), right.data(), n);
                EXPECT_EQ(picked, pickedReference);

                uint32_t peaks[2], peaksReference[2];
                k.stereoPeaks(a.data() + 1, n, peaks);
                Reference().stereoPeaks(a.data() + 1, n, peaksReference);
                EXPECT_EQ(peaks[0], peaksReference[0]);
                EXPECT_EQ(peaks[1], peaksReference[1]);
            }
        }
    }
}

TEST(SampleKernels, SaturationEdgesInEveryLane)
{
    const struct {
        int32_t a, b, sum;
    } cases[] = {
        {INT32_MAX, 1, INT32_MAX},
        {INT32_MIN, -1, INT32_MIN},
        {INT32_MAX, INT32_MIN, -1},
        {0x7FFFFF00, 0x100, INT32_MAX},
        {0x7FFFFF00, 0xFF, 0x7FFFFFFF},
        {-1, INT32_MIN, INT32_MIN},
        {int32_t(0x80000000), 0, INT32_MIN},
        {0x40000000, 0x40000000, INT32_MAX},
        {-0x40000000, -0x40000001, INT32_MIN},
        {-0x40000000, -0x40000000, INT32_MIN},
        {1, -2, -1},
    };
    for (const SampleKernelLevel level : VectorLevels()) {
        for (const auto& c : cases) {
            std::vector<int32_t> dst(11, c.a), src(11, c.b);
            SampleKernelsFor(level).addSaturating(dst.data(), src.data(), 11);
            for (const int32_t s : dst) EXPECT_EQ(s, c.sum) << "level " << level << ": " << c.a << " + " << c.b;
        }
    }
}

}  // namespace
}  // namespace nodral
