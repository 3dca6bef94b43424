// The control driver's audio hot paths, each against a memcpy of the same
// bytes: unpacking one capture transfer, packing one playback transfer (96
// frames, one millisecond at 96 kHz), and one DistributePeriod / MixPeriod
// with 1, 2 and 3 active clients, at buffer sizes 32, 256 and 1024. The
// selected sample routines run (bench_main picks them as the driver does);
// the Vs* rows time them alternately with a plain vector reference and the
// reference C++ routines in the same loop and print the figures side by side.
#include <benchmark/benchmark.h>

#include <emmintrin.h>
#include <smmintrin.h>
#include <time.h>
#include <tmmintrin.h>

#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "drv/audio/sample_kernels.h"
#include "drv/audio/transfer_passes.h"

namespace nodral {
namespace {

constexpr uint32_t kFramesPerTransfer = 96;
constexpr uint32_t kPackets = 8;
constexpr uint32_t kPacketStride = 1024;
constexpr uint32_t kTransferBytes = kFramesPerTransfer * kWireBytesPerFrame;

struct PeriodRings {
    std::vector<uint8_t> capture = std::vector<uint8_t>(kMaxPeriodRingBytes);
    std::vector<uint8_t> playback = std::vector<uint8_t>(kMaxPeriodRingBytes);
    PeriodState state{};

    explicit PeriodRings(uint32_t bufferSize)
    {
        PeriodStateInit(&state, bufferSize, 96000, capture.data(), playback.data());
    }
};

void BM_UnpackCapture(benchmark::State& st)
{
    PeriodRings rings(uint32_t(st.range(0)));
    std::vector<uint8_t> transfer(kPackets * kPacketStride, 0x5A);
    uint32_t lengths[kPackets];
    for (uint32_t& length : lengths) length = kTransferBytes / kPackets;
    const CaptureTransfer t{transfer.data(), kPacketStride, kPackets, kPackets, lengths};
    for (auto _ : st) {
        benchmark::DoNotOptimize(UnpackCapture(&rings.state, t));
        FrameRingConsume(&rings.state.captureRing, FrameRingFill(&rings.state.captureRing));
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kTransferBytes);
}

void BM_PackPlayback(benchmark::State& st)
{
    PeriodRings rings(uint32_t(st.range(0)));
    std::vector<uint8_t> transfer(8192);
    for (auto _ : st) {
        FrameRingProduce(&rings.state.playbackRing, FrameRingFree(&rings.state.playbackRing));
        PackPlayback(&rings.state, transfer.data(), uint32_t(transfer.size()), kFramesPerTransfer, kFramesPerTransfer);
        benchmark::DoNotOptimize(transfer.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kTransferBytes);
}

// Clients with every channel on in both directions: 1 = an endpoint stereo
// stream, 2 = plus the ASIO client's two channels, 3 = plus a second stereo
// FrameRing client.
struct ActiveClients {
    std::vector<int32_t> fifoPool = std::vector<int32_t>(kRouteFifoPoolBytes / 4);
    std::unique_ptr<Mixer> mixer = std::make_unique<Mixer>();
    PeriodRings rings;
    SettingsBlock settings = DefaultSettings();
    StatusBlock status{};
    MixEnvironment env{&settings, &status, true};
    std::vector<int32_t> streamStorage[2][2];  // [client 0 or 1][direction]
    FrameRing streams[2][2]{};
    std::vector<uint64_t> shared = std::vector<uint64_t>(4 * kChannelRingBytes / 8);
    std::vector<int32_t> period;

    ActiveClients(uint32_t bufferSize, int clients) : rings(bufferSize), period(size_t(bufferSize) * 2, 0x123400)
    {
        MixerInit(mixer.get(), fifoPool.data());
        status.meteringEnabled = 1;
        for (uint32_t client = 0; client < 2; ++client) {
            if (clients < (client == 0 ? 1 : 3)) continue;
            for (uint32_t direction = 0; direction < 2; ++direction) {
                std::vector<int32_t>& storage = streamStorage[client][direction];
                storage.assign(4096 * 2, 0x1000);
                FrameRingInit(&streams[client][direction], 8, 4096, reinterpret_cast<uint8_t*>(storage.data()), 2, 4,
                              false);
                for (uint32_t c = 0; c < 2; ++c) {
                    SetClientRing(mixer.get(), client, direction, c, &streams[client][direction]);
                    SetChannelBit(mixer.get(), client, direction, c, true);
                }
            }
        }
        if (clients >= 2) {
            for (uint32_t i = 0; i < 4; ++i) {
                auto* header =
                    reinterpret_cast<ChannelRing*>(reinterpret_cast<uint8_t*>(shared.data()) + i * kChannelRingBytes);
                *header = ChannelRing{4096, 0, 0, 8191, 4095, 4, 40, 0, 0};
                SetAsioRing(mixer.get(), i / 2, i % 2, header);
                SetChannelBit(mixer.get(), kClientAsio, i / 2, i % 2, true);
            }
        }
    }

    // Keeps the playback sources full and the capture targets empty between passes.
    void Refill()
    {
        RefillSources();
        FrameRingConsume(&rings.state.playbackRing, FrameRingFill(&rings.state.playbackRing));
    }

    void RefillSources()
    {
        for (auto& client : streams) {
            FrameRing& playback = client[kDirectionPlayback];
            if (playback.data) FrameRingProduce(&playback, FrameRingFree(&playback));
            FrameRing& capture = client[kDirectionCapture];
            if (capture.data) FrameRingConsume(&capture, FrameRingFill(&capture));
        }
        for (uint32_t c = 0; c < 2; ++c) {
            const AsioRing& capture = mixer->asioTable[ClientTableIndex(kClientAsio, kDirectionCapture, c)];
            if (capture.header) capture.header->readIndex = capture.header->writeIndex;
            const AsioRing& playback = mixer->asioTable[ClientTableIndex(kClientAsio, kDirectionPlayback, c)];
            if (playback.header) playback.header->writeIndex = (playback.header->readIndex + 4096) & 8191;
        }
    }
};

void BM_DistributePeriod(benchmark::State& st)
{
    const uint32_t bufferSize = uint32_t(st.range(0));
    ActiveClients a(bufferSize, int(st.range(1)));
    for (auto _ : st) {
        DistributePeriod(a.mixer.get(), a.env, a.period.data(), bufferSize);
        a.Refill();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * bufferSize * 8 * st.range(1));
}

void BM_MixPeriod(benchmark::State& st)
{
    const uint32_t bufferSize = uint32_t(st.range(0));
    ActiveClients a(bufferSize, int(st.range(1)));
    for (auto _ : st) {
        MixPeriod(a.mixer.get(), a.env, &a.rings.state);
        a.Refill();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * bufferSize * 8 * st.range(1));
}

// Whole completions with the endpoint stream and the ASIO client active: one
// capture transfer unpacked and its periods distributed; one playback
// transfer planned, mixed as owed and packed. Bytes: the transfer's wire bytes.
void BM_CaptureCompletion(benchmark::State& st)
{
    ActiveClients a(uint32_t(st.range(0)), 2);
    std::vector<uint8_t> transfer(kPackets * kPacketStride, 0x5A);
    uint32_t lengths[kPackets];
    for (uint32_t& length : lengths) length = kTransferBytes / kPackets;
    const CaptureTransfer t{transfer.data(), kPacketStride, kPackets, kPackets, lengths};
    for (auto _ : st) {
        benchmark::DoNotOptimize(CaptureTransferPass(&a.rings.state, a.mixer.get(), a.env, t));
        a.Refill();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kTransferBytes);
}

void BM_PlaybackCompletion(benchmark::State& st)
{
    ActiveClients a(uint32_t(st.range(0)), 2);
    std::vector<uint8_t> transfer(8192);
    RateState rate{};
    TakeFeedback(&rate, 0x000C0000, FeedbackLimits{96000, 1024, 8192, 6});
    PacketPlan plan{};
    for (auto _ : st) {
        const PlaybackSubmission s = PlanPlaybackSubmission(&plan, rate, kWireBytesPerFrame);
        benchmark::DoNotOptimize(PlaybackTransferPass(&a.rings.state, a.mixer.get(), a.env, s, transfer.data(), 8192));
        a.RefillSources();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kTransferBytes);
}

// --- Side-by-side figures ------------------------------------------------------

// Calls each routine kRepeats times in turn per iteration and reports the
// nanoseconds per call of each and the ratio of the first to the second, so
// machine noise hits all of them alike. The clock is the thread's processor
// time (the machine is shared: time spent preempted is not the routine's),
// less what reading it costs.
struct Contender {
    const char* name;
    std::function<void()> run;
};

double ThreadNs()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

double ClockCostNs()
{
    static const double cost = [] {
        constexpr int kReads = 2000;
        const double start = ThreadNs();
        for (int i = 0; i < kReads; ++i) benchmark::DoNotOptimize(ThreadNs());
        return (ThreadNs() - start) / (kReads + 1);
    }();
    return cost;
}

void Race(benchmark::State& st, const std::vector<Contender>& contenders)
{
    constexpr int kRepeats = 64;
    const double clockCost = ClockCostNs();
    std::vector<double> ns(contenders.size());
    for (auto _ : st) {
        for (size_t c = 0; c < contenders.size(); ++c) {
            const double start = ThreadNs();
            for (int i = 0; i < kRepeats; ++i) contenders[c].run();
            ns[c] += ThreadNs() - start - clockCost;
        }
    }
    const double calls = double(st.iterations()) * kRepeats;
    for (size_t c = 0; c < contenders.size(); ++c) st.counters[contenders[c].name] = ns[c] / calls;
    if (contenders.size() > 1) st.counters["x_ref"] = ns[0] / ns[1];
}

const SampleKernels& Selected()
{
    return ActiveSampleKernels();
}
const SampleKernels& Scalar()
{
    return SampleKernelsFor(kKernelsScalar);
}

// The plain 16-byte shuffle conversions the selected ones must keep up with:
// one load or store per four samples, reading or writing four bytes past the
// twelve it needs (the buffers have room).
__attribute__((target("ssse3"))) void ShuffleWireToFrames(const uint8_t* wire, int32_t* samples, uint32_t frames)
{
    const __m128i spread = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    for (uint32_t i = 0; i < frames * 2; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + i),
                         _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wire + 3 * i)), spread));
}

__attribute__((target("ssse3"))) void ShuffleFramesToWire(const int32_t* samples, uint8_t* wire, uint32_t frames)
{
    const __m128i pack = _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    for (uint32_t i = 0; i < frames * 2; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wire + 3 * i),
                         _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i)), pack));
}

// A vector saturating add by compares: a positive b whose sum fell below a
// overflowed upwards, a negative b whose sum rose above a downwards.
__attribute__((target("sse4.1"))) void CompareSaturatingAdd(int32_t* dst, const int32_t* src, uint32_t n)
{
    const __m128i max = _mm_set1_epi32(INT32_MAX), min = _mm_set1_epi32(INT32_MIN), zero = _mm_setzero_si128();
    for (uint32_t i = 0; i < n; i += 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i sum = _mm_add_epi32(a, b);
        const __m128i up = _mm_and_si128(_mm_cmpgt_epi32(b, zero), _mm_cmplt_epi32(sum, a));
        const __m128i down = _mm_and_si128(_mm_cmplt_epi32(b, zero), _mm_cmpgt_epi32(sum, a));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_blendv_epi8(_mm_blendv_epi8(sum, max, up), min, down));
    }
}

// The selected routine, a vector reference and the scalar routine, each
// called with the same arguments.
template <typename... Args>
void RaceRoutines(benchmark::State& st, void (*selected)(Args...), const char* referenceName,
                  void (*reference)(Args...), void (*scalar)(Args...), std::type_identity_t<Args>... args)
{
    auto call = [=](void (*routine)(Args...)) {
        return [=] {
            routine(args...);
            benchmark::ClobberMemory();
        };
    };
    Race(st, {{"selected", call(selected)}, {referenceName, call(reference)}, {"scalar", call(scalar)}});
}

// One transfer's frames (96) or one period of 256, both ways.
void BM_VsWireToFrames(benchmark::State& st)
{
    const uint32_t frames = uint32_t(st.range(0));
    std::vector<uint8_t> wire(frames * kWireBytesPerFrame + 16);
    for (size_t i = 0; i < wire.size(); ++i) wire[i] = uint8_t(i * 37);
    std::vector<int32_t> samples(frames * 2 + 4);
    RaceRoutines(st, Selected().wireToFrames, "shuffle_ref", ShuffleWireToFrames, Scalar().wireToFrames, wire.data(),
                 samples.data(), frames);
}

void BM_VsFramesToWire(benchmark::State& st)
{
    const uint32_t frames = uint32_t(st.range(0));
    std::vector<int32_t> samples(frames * 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = int32_t(i * 0x9E3779B9u);
    std::vector<uint8_t> wire(frames * kWireBytesPerFrame + 16);
    RaceRoutines(st, Selected().framesToWire, "shuffle_ref", ShuffleFramesToWire, Scalar().framesToWire, samples.data(),
                 wire.data(), frames);
}

// One client's period of stereo frames added into the mix.
void BM_VsSaturatingAdd(benchmark::State& st)
{
    const uint32_t n = uint32_t(st.range(0)) * 2;
    std::vector<int32_t> mix(n), source(n);
    for (uint32_t i = 0; i < n; ++i) source[i] = int32_t(i * 0x9E3779B9u);
    RaceRoutines(st, Selected().addSaturating, "vector_ref", CompareSaturatingAdd, Scalar().addSaturating, mix.data(),
                 source.data(), n);
}

// Runs `run` with the reference C++ routines selected, then restores the choice.
template <typename F>
void WithScalar(F run)
{
    const SampleKernels& selected = ActiveSampleKernels();
    SelectSampleKernels(kKernelsScalar);
    run();
    SelectSampleKernels(selected.level);
}

// One MixPeriod of three stereo clients against what mixing them needs at the
// least: a copy of the first and two vector saturating adds. Both refill
// their sources' rings after each pass (the reference a twin's), so the
// harness costs both the same.
void BM_VsMixPeriod(benchmark::State& st)
{
    const uint32_t bufferSize = uint32_t(st.range(0));
    ActiveClients a(bufferSize, 3), twin(bufferSize, 3);
    std::vector<int32_t> mix(bufferSize * 2), sources[3];
    for (auto& source : sources) source.assign(bufferSize * 2, 0x7FFF0000);
    auto pass = [&] {
        MixPeriod(a.mixer.get(), a.env, &a.rings.state);
        a.Refill();
    };
    Race(st, {{"selected", pass},
              {"vector_ref",
               [&] {
                   memcpy(mix.data(), sources[0].data(), mix.size() * 4);
                   CompareSaturatingAdd(mix.data(), sources[1].data(), uint32_t(mix.size()));
                   CompareSaturatingAdd(mix.data(), sources[2].data(), uint32_t(mix.size()));
                   twin.Refill();
                   benchmark::DoNotOptimize(mix.data());
                   benchmark::ClobberMemory();
               }},
              {"scalar", [&] { WithScalar(pass); }}});
}

// One capture and one playback completion's audio work with three clients:
// the capture transfer unpacked and its periods distributed, the playback
// transfer mixed as owed and packed.
void BM_VsCompletions(benchmark::State& st)
{
    const uint32_t bufferSize = uint32_t(st.range(0));
    ActiveClients capture(bufferSize, 3), playback(bufferSize, 3);
    std::vector<uint8_t> captureTransfer(kPackets * kPacketStride, 0x5A), playbackTransfer(8192);
    uint32_t lengths[kPackets];
    for (uint32_t& length : lengths) length = kTransferBytes / kPackets;
    const CaptureTransfer t{captureTransfer.data(), kPacketStride, kPackets, kPackets, lengths};
    RateState rate{};
    TakeFeedback(&rate, 0x000C0000, FeedbackLimits{96000, 1024, 8192, 6});
    PacketPlan plan{};
    auto completions = [&] {
        benchmark::DoNotOptimize(CaptureTransferPass(&capture.rings.state, capture.mixer.get(), capture.env, t));
        capture.Refill();
        const PlaybackSubmission s = PlanPlaybackSubmission(&plan, rate, kWireBytesPerFrame);
        benchmark::DoNotOptimize(PlaybackTransferPass(&playback.rings.state, playback.mixer.get(), playback.env, s,
                                                      playbackTransfer.data(), 8192));
        playback.RefillSources();
    };
    Race(st, {{"selected", completions}, {"scalar", [&] { WithScalar(completions); }}});
}

// The baseline: copying the same number of bytes.
void BM_Memcpy(benchmark::State& st)
{
    const size_t bytes = size_t(st.range(0));
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : st) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes));
}

BENCHMARK(BM_UnpackCapture)->Arg(32)->Arg(256)->Arg(1024);
BENCHMARK(BM_PackPlayback)->Arg(32)->Arg(256)->Arg(1024);
BENCHMARK(BM_DistributePeriod)->ArgsProduct({{32, 256, 1024}, {1, 2, 3}});
BENCHMARK(BM_MixPeriod)->ArgsProduct({{32, 256, 1024}, {1, 2, 3}});
BENCHMARK(BM_CaptureCompletion)->Arg(32)->Arg(256)->Arg(1024);
BENCHMARK(BM_VsWireToFrames)->Arg(96)->Arg(256);
BENCHMARK(BM_VsFramesToWire)->Arg(96)->Arg(256);
BENCHMARK(BM_VsSaturatingAdd)->Arg(96)->Arg(256);
BENCHMARK(BM_VsMixPeriod)->Arg(32)->Arg(256)->Arg(1024);
BENCHMARK(BM_VsCompletions)->Arg(32)->Arg(256)->Arg(1024);
BENCHMARK(BM_PlaybackCompletion)->Arg(32)->Arg(256)->Arg(1024);
// One transfer's wire bytes, then one period of 1, 2, 3 clients at each buffer size.
BENCHMARK(BM_Memcpy)
    ->Arg(kTransferBytes)
    ->Arg(256)
    ->Arg(512)
    ->Arg(768)
    ->Arg(2048)
    ->Arg(4096)
    ->Arg(6144)
    ->Arg(8192)
    ->Arg(16384)
    ->Arg(24576);

}  // namespace
}  // namespace nodral
