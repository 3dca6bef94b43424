// The sample loops of the transfer and mixing passes, once per instruction
// set: a plain C++ reference and SSE-class versions that give the same bits.
// Only SSE-class instructions are used: x64 kernel code may touch the XMM
// registers without saving state, whereas AVX state would need
// KeSaveExtendedProcessorState, which costs about as much as a whole scalar
// conversion of one millisecond.
//
// The driver picks one table at load (SelectSampleKernels, from the
// processor's features) and every pass calls through it afterwards; tests and
// benchmarks select or call each table directly.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace nodral {

enum SampleKernelLevel : uint32_t {
    kKernelsScalar = 0,  // the reference
    kKernelsSse2 = 1,    // vector mixing and meters (every x64 processor)
    kKernelsSsse3 = 2,   // plus byte-shuffle wire conversion
    kKernelsSse41 = 3,   // plus blend and signed max
};
inline constexpr uint32_t kSampleKernelLevels = 4;

struct SampleKernels {
    SampleKernelLevel level;
    // Packed 24-bit stereo frames to left-justified 32-bit samples and back.
    void (*wireToFrames)(const uint8_t* wire, int32_t* samples, uint32_t frames);
    void (*framesToWire)(const int32_t* samples, uint8_t* wire, uint32_t frames);
    // dst[i] = saturate(dst[i] + src[i]), i < n.
    void (*addSaturating)(int32_t* dst, const int32_t* src, uint32_t n);
    // Two mono runs into interleaved frames: dst[2i] = left[i] and
    // dst[2i + 1] = right[i], or the saturating sum with dst when `add`.
    void (*interleave)(int32_t* dst, const int32_t* left, const int32_t* right, uint32_t frames, bool add);
    // One channel out of interleaved frames: dst[i] = frames[2i].
    void (*pickChannel)(int32_t* dst, const int32_t* frames, uint32_t n);
    // Largest meter magnitude of each channel over n interleaved frames.
    void (*stereoPeaks)(const int32_t* frames, uint32_t n, uint32_t peaks[2]);
};

// The best level the processor runs.
SampleKernelLevel BestSampleKernelLevel(bool ssse3, bool sse41);
// The table of one level (a level above kKernelsSse41 gives the SSE4.1 table).
const SampleKernels& SampleKernelsFor(SampleKernelLevel level);

// Called once at driver load, before any stream runs; passes read the choice
// without a lock.
void SelectSampleKernels(SampleKernelLevel level);
const SampleKernels& ActiveSampleKernels();

}  // namespace nodral
