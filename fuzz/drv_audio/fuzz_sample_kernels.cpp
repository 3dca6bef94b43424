// Every table the processor runs against the reference, on arbitrary bytes and
// lengths, wire bytes at any byte offset and samples at any word offset: the
// results must be the same bits and no routine may touch a byte outside its
// buffers (the sanitizers watch each buffer as its own allocation, sized
// exactly).
#include <cstring>
#include <vector>

#include "drv/audio/sample_kernels.h"
#include "drv/audio/wire_format.h"

namespace {

using namespace nodral;

void Check(bool same)
{
    if (!same) __builtin_trap();
}

template <typename T>
bool Same(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// `count` bytes of the input, repeated as needed, from byte `from` on.
std::vector<uint8_t> Bytes(const uint8_t* data, size_t size, size_t count, size_t from)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count && size; ++i) bytes[i] = data[(from + i) % size];
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const uint32_t frames = data[0] % 128;
    const uint32_t offset = data[1] % 4;
    data += 2;
    size -= 2;
    const uint32_t n = frames * kWireChannels;

    const SampleKernels& reference = SampleKernelsFor(kKernelsScalar);
    const SampleKernelLevel levels[] = {kKernelsSse2, kKernelsSsse3, kKernelsSse41};
    for (const SampleKernelLevel level : levels) {
        if (level >= kKernelsSsse3 && !__builtin_cpu_supports("ssse3")) continue;
        if (level >= kKernelsSse41 && !__builtin_cpu_supports("sse4.1")) continue;
        const SampleKernels& k = SampleKernelsFor(level);

        // Wire to samples and back, each buffer exactly as long as the call needs.
        const std::vector<uint8_t> wireIn = Bytes(data, size, offset + frames * kWireBytesPerFrame, 0);
        std::vector<int32_t> samples(offset + n), samplesRef(samples);
        k.wireToFrames(wireIn.data() + offset, samples.data() + offset, frames);
        reference.wireToFrames(wireIn.data() + offset, samplesRef.data() + offset, frames);
        Check(Same(samples, samplesRef));

        const std::vector<uint8_t> sampleBytes = Bytes(data, size, (offset + n) * 4, 7);
        std::vector<int32_t> from(offset + n);
        if (!from.empty()) memcpy(from.data(), sampleBytes.data(), sampleBytes.size());
        std::vector<uint8_t> wire(offset + frames * kWireBytesPerFrame), wireRef(wire);
        k.framesToWire(from.data() + offset, wire.data() + offset, frames);
        reference.framesToWire(from.data() + offset, wireRef.data() + offset, frames);
        Check(Same(wire, wireRef));

        // Mixing: n samples, and the same count as frames of two channels.
        std::vector<int32_t> a(n), b(n);
        if (n) {
            const std::vector<uint8_t> x = Bytes(data, size, n * 4, 3), y = Bytes(data, size, n * 4, 11);
            memcpy(a.data(), x.data(), n * 4);
            memcpy(b.data(), y.data(), n * 4);
        }
        std::vector<int32_t> sum(a), sumRef(a);
        k.addSaturating(sum.data(), b.data(), n);
        reference.addSaturating(sumRef.data(), b.data(), n);
        Check(Same(sum, sumRef));

        const std::vector<int32_t> left(b.begin(), b.begin() + frames), right(b.begin() + frames, b.end());
        for (const bool add : {false, true}) {
            std::vector<int32_t> out(a), outRef(a);
            k.interleave(out.data(), left.data(), right.data(), frames, add);
            reference.interleave(outRef.data(), left.data(), right.data(), frames, add);
            Check(Same(out, outRef));
        }

        // The right channel: its buffer ends with its last sample.
        const std::vector<int32_t> rightChannel(a.begin() + (n ? 1 : 0), a.end());
        std::vector<int32_t> picked(frames), pickedRef(frames);
        k.pickChannel(picked.data(), rightChannel.data(), frames);
        reference.pickChannel(pickedRef.data(), rightChannel.data(), frames);
        Check(Same(picked, pickedRef));

        uint32_t peaks[2], peaksRef[2];
        k.stereoPeaks(a.data(), frames, peaks);
        reference.stereoPeaks(a.data(), frames, peaksRef);
        Check(peaks[0] == peaksRef[0] && peaks[1] == peaksRef[1]);
    }
    return 0;
}
