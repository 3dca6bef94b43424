#include "drv/audio/sample_kernels.h"

#include <emmintrin.h>
#include <smmintrin.h>
#include <string.h>
#include <tmmintrin.h>

#include "drv/audio/mixer.h"
#include "drv/audio/wire_format.h"

// Each vector routine carries its instruction set as a function attribute, so
// the rest of the image stays baseline x86-64 and a routine runs only where
// the table it belongs to was selected.
#define NODRAL_SSSE3 __attribute__((target("ssse3")))
#define NODRAL_SSE41 __attribute__((target("sse4.1")))

namespace nodral {
namespace {

// --- The reference -----------------------------------------------------------

void ScalarWireToFrames(const uint8_t* wire, int32_t* samples, uint32_t frames)
{
    WireToFrames(wire, samples, frames);
}

void ScalarFramesToWire(const int32_t* samples, uint8_t* wire, uint32_t frames)
{
    FramesToWire(samples, wire, frames);
}

void ScalarAddSaturating(int32_t* dst, const int32_t* src, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) dst[i] = SaturatingAdd(dst[i], src[i]);
}

void ScalarInterleave(int32_t* dst, const int32_t* left, const int32_t* right, uint32_t frames, bool add)
{
    for (uint32_t i = 0; i < frames; ++i) {
        dst[2 * i] = add ? SaturatingAdd(dst[2 * i], left[i]) : left[i];
        dst[2 * i + 1] = add ? SaturatingAdd(dst[2 * i + 1], right[i]) : right[i];
    }
}

void ScalarPickChannel(int32_t* dst, const int32_t* frames, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) dst[i] = frames[2 * i];
}

void ScalarStereoPeaks(const int32_t* frames, uint32_t n, uint32_t peaks[2])
{
    uint32_t left = 0, right = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t l = MeterMagnitude(frames[2 * i]), r = MeterMagnitude(frames[2 * i + 1]);
        if (l > left) left = l;
        if (r > right) right = r;
    }
    peaks[0] = left;
    peaks[1] = right;
}

// --- SSE2 --------------------------------------------------------------------

__m128i Load(const int32_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
void Store(int32_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// There is no saturating 32-bit add: the sum overflowed where both operands
// have one sign and the wrapped sum the other; those lanes take the limit of
// a's sign (0x7FFFFFFF for a >= 0, 0x80000000 below).
struct Overflow {
    __m128i sum, limit, sign;  // sign: overflow in bit 31
};
inline __attribute__((always_inline)) Overflow AddWithOverflow(__m128i a, __m128i b)
{
    const __m128i sum = _mm_add_epi32(a, b);
    const __m128i sign = _mm_andnot_si128(_mm_xor_si128(a, b), _mm_xor_si128(a, sum));
    const __m128i limit = _mm_xor_si128(_mm_srai_epi32(a, 31), _mm_set1_epi32(0x7FFFFFFF));
    return Overflow{sum, limit, sign};
}

__m128i SaturatingAddSse2(__m128i a, __m128i b)
{
    const Overflow o = AddWithOverflow(a, b);
    const __m128i mask = _mm_srai_epi32(o.sign, 31);
    return _mm_or_si128(_mm_and_si128(mask, o.limit), _mm_andnot_si128(mask, o.sum));
}

NODRAL_SSE41 __m128i SaturatingAddSse41(__m128i a, __m128i b)
{
    const Overflow o = AddWithOverflow(a, b);
    // blendvps selects on bit 31 of each lane: the overflow sign as it is.
    return _mm_castps_si128(
        _mm_blendv_ps(_mm_castsi128_ps(o.sum), _mm_castsi128_ps(o.limit), _mm_castsi128_ps(o.sign)));
}

// x for x >= 0, NOT x below: never above 0x7FFFFFFF, so signed compares order it.
__m128i Magnitude(__m128i x)
{
    return _mm_xor_si128(x, _mm_srai_epi32(x, 31));
}

__m128i MaxSse2(__m128i a, __m128i b)
{
    const __m128i greater = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(greater, a), _mm_andnot_si128(greater, b));
}

// The bodies shared by the SSE2 and SSE4.1 tables differ only in the add and
// the max; templates over them keep one copy of each loop.
template <__m128i (*kAdd)(__m128i, __m128i)>
inline __attribute__((always_inline)) void VectorAddSaturating(int32_t* dst, const int32_t* src, uint32_t n)
{
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Store(dst + i, kAdd(Load(dst + i), Load(src + i)));
        Store(dst + i + 4, kAdd(Load(dst + i + 4), Load(src + i + 4)));
    }
    for (; i + 4 <= n; i += 4) Store(dst + i, kAdd(Load(dst + i), Load(src + i)));
    ScalarAddSaturating(dst + i, src + i, n - i);
}

template <__m128i (*kAdd)(__m128i, __m128i)>
inline __attribute__((always_inline)) void VectorInterleave(int32_t* dst, const int32_t* left, const int32_t* right,
                                                            uint32_t frames, bool add)
{
    uint32_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        const __m128i l = Load(left + i), r = Load(right + i);
        __m128i lo = _mm_unpacklo_epi32(l, r), hi = _mm_unpackhi_epi32(l, r);
        if (add) {
            lo = kAdd(Load(dst + 2 * i), lo);
            hi = kAdd(Load(dst + 2 * i + 4), hi);
        }
        Store(dst + 2 * i, lo);
        Store(dst + 2 * i + 4, hi);
    }
    ScalarInterleave(dst + 2 * i, left + i, right + i, frames - i, add);
}

void VectorPickChannel(int32_t* dst, const int32_t* frames, uint32_t n)
{
    // The right channel's last sample ends its buffer: the loads stop a frame
    // early so the second never reads past it.
    uint32_t i = 0;
    for (; i + 4 < n; i += 4) {
        const __m128 a = _mm_castsi128_ps(Load(frames + 2 * i)), b = _mm_castsi128_ps(Load(frames + 2 * i + 4));
        Store(dst + i, _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))));
    }
    ScalarPickChannel(dst + i, frames + 2 * i, n - i);
}

template <__m128i (*kMax)(__m128i, __m128i)>
inline __attribute__((always_inline)) void VectorStereoPeaks(const int32_t* frames, uint32_t n, uint32_t peaks[2])
{
    // Lanes alternate left, right; two accumulators hide the compare latency.
    __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        a = kMax(a, Magnitude(Load(frames + 2 * i)));
        b = kMax(b, Magnitude(Load(frames + 2 * i + 4)));
    }
    a = kMax(a, b);
    a = kMax(a, _mm_srli_si128(a, 8));
    uint32_t tail[2];
    ScalarStereoPeaks(frames + 2 * i, n - i, tail);
    const uint32_t left = uint32_t(_mm_cvtsi128_si32(a)), right = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(a, 4)));
    peaks[0] = left > tail[0] ? left : tail[0];
    peaks[1] = right > tail[1] ? right : tail[1];
}

void Sse2AddSaturating(int32_t* dst, const int32_t* src, uint32_t n)
{
    VectorAddSaturating<SaturatingAddSse2>(dst, src, n);
}
void Sse2Interleave(int32_t* dst, const int32_t* left, const int32_t* right, uint32_t frames, bool add)
{
    VectorInterleave<SaturatingAddSse2>(dst, left, right, frames, add);
}
void Sse2StereoPeaks(const int32_t* frames, uint32_t n, uint32_t peaks[2])
{
    VectorStereoPeaks<MaxSse2>(frames, n, peaks);
}

// --- SSSE3: wire conversion by byte shuffles ---------------------------------

// 16 samples (8 frames, 48 wire bytes) per step: three 16-byte loads or stores
// cover them exactly, so no access reaches past the caller's buffers; the
// rest goes through the reference.
NODRAL_SSSE3 void Ssse3WireToFrames(const uint8_t* wire, int32_t* samples, uint32_t frames)
{
    // Wire bytes b0 b1 b2 of four samples to 00 b0 b1 b2 per lane.
    const __m128i spread = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const uint32_t n = frames * kWireChannels;
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16, wire += 48) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wire));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wire + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wire + 32));
        Store(samples + i, _mm_shuffle_epi8(a, spread));
        Store(samples + i + 4, _mm_shuffle_epi8(_mm_alignr_epi8(b, a, 12), spread));
        Store(samples + i + 8, _mm_shuffle_epi8(_mm_alignr_epi8(c, b, 8), spread));
        Store(samples + i + 12, _mm_shuffle_epi8(_mm_srli_si128(c, 4), spread));
    }
    WireToFrames(wire, samples + i, (n - i) / kWireChannels);
}

NODRAL_SSSE3 void Ssse3FramesToWire(const int32_t* samples, uint8_t* wire, uint32_t frames)
{
    // Bytes 1..3 of four samples packed into the low 12 bytes, the top 4 zero.
    const __m128i pack = _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    const uint32_t n = frames * kWireChannels;
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16, wire += 48) {
        const __m128i a = _mm_shuffle_epi8(Load(samples + i), pack);
        const __m128i b = _mm_shuffle_epi8(Load(samples + i + 4), pack);
        const __m128i c = _mm_shuffle_epi8(Load(samples + i + 8), pack);
        const __m128i d = _mm_shuffle_epi8(Load(samples + i + 12), pack);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wire), _mm_or_si128(a, _mm_slli_si128(b, 12)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wire + 16),
                         _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wire + 32),
                         _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
    }
    FramesToWire(samples + i, wire, (n - i) / kWireChannels);
}

// --- SSE4.1 ------------------------------------------------------------------

NODRAL_SSE41 __m128i MaxSse41(__m128i a, __m128i b)
{
    return _mm_max_epi32(a, b);
}

NODRAL_SSE41 void Sse41AddSaturating(int32_t* dst, const int32_t* src, uint32_t n)
{
    VectorAddSaturating<SaturatingAddSse41>(dst, src, n);
}
NODRAL_SSE41 void Sse41Interleave(int32_t* dst, const int32_t* left, const int32_t* right, uint32_t frames, bool add)
{
    VectorInterleave<SaturatingAddSse41>(dst, left, right, frames, add);
}
NODRAL_SSE41 void Sse41StereoPeaks(const int32_t* frames, uint32_t n, uint32_t peaks[2])
{
    VectorStereoPeaks<MaxSse41>(frames, n, peaks);
}

constexpr SampleKernels kTables[kSampleKernelLevels] = {
    {kKernelsScalar, ScalarWireToFrames, ScalarFramesToWire, ScalarAddSaturating, ScalarInterleave, ScalarPickChannel,
     ScalarStereoPeaks},
    {kKernelsSse2, ScalarWireToFrames, ScalarFramesToWire, Sse2AddSaturating, Sse2Interleave, VectorPickChannel,
     Sse2StereoPeaks},
    {kKernelsSsse3, Ssse3WireToFrames, Ssse3FramesToWire, Sse2AddSaturating, Sse2Interleave, VectorPickChannel,
     Sse2StereoPeaks},
    {kKernelsSse41, Ssse3WireToFrames, Ssse3FramesToWire, Sse41AddSaturating, Sse41Interleave, VectorPickChannel,
     Sse41StereoPeaks},
};

// Constant-initialised: the reference until the driver selects at load.
const SampleKernels* gActive = &kTables[kKernelsScalar];

}  // namespace

SampleKernelLevel BestSampleKernelLevel(bool ssse3, bool sse41)
{
    // SSE4.1 processors all have SSSE3; a feature report that says otherwise
    // gets the lower table rather than an instruction it cannot run.
    if (ssse3 && sse41) return kKernelsSse41;
    if (ssse3) return kKernelsSsse3;
    return kKernelsSse2;
}

const SampleKernels& SampleKernelsFor(SampleKernelLevel level)
{
    return kTables[level < kSampleKernelLevels ? level : kKernelsSse41];
}

void SelectSampleKernels(SampleKernelLevel level)
{
    gActive = &SampleKernelsFor(level);
}

const SampleKernels& ActiveSampleKernels()
{
    return *gActive;
}

}  // namespace nodral
