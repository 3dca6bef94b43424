// The control driver's audio hot paths, each against a memcpy of the same
// bytes: unpacking one capture transfer, packing one playback transfer (96
// frames, one millisecond at 96 kHz), and one DistributePeriod / MixPeriod
// with 1, 2 and 3 active clients, at buffer sizes 32, 256 and 1024.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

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
