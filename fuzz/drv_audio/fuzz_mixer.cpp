// Mixing and routing passes driven by arbitrary channel masks, routing
// matrices (validated or not) and ring indexes rewritten between passes, as a
// hostile ASIO process or a faulty peer could leave them, and transfer passes
// fed with arbitrary packet lengths and feedback values. The sanitizers
// check that every access stays inside the rings, the FIFO pool and the
// period rings. Each input runs twice, with the reference sample routines and
// with the best vector ones, and both runs must leave every buffer and block
// with the same bits.
#include <cstring>
#include <memory>
#include <vector>

#include "drv/audio/sample_kernels.h"
#include "drv/audio/settings_rules.h"
#include "drv/audio/transfer_passes.h"

namespace {

using namespace nodral;

// Reads the fuzz input as little-endian values; bytes past the end read as zero, so Take(2) on the
// bytes 34 12 gives 0x1234, and on a lone remaining 34 gives 0x34.
struct Input {
    const uint8_t* data;
    size_t size;

    uint32_t Take(uint32_t bytes)
    {
        uint32_t value = 0;
        for (uint32_t i = 0; i < bytes && size; ++i, ++data, --size) value |= uint32_t(*data) << (8 * i);
        return value;
    }
};

// Everything one run touches, owned separately so the scalar and vector runs can be compared
// buffer by buffer.
struct World {
    std::vector<int32_t> fifoPool = std::vector<int32_t>(kRouteFifoPoolBytes / 4);
    std::unique_ptr<Mixer> mixer = std::make_unique<Mixer>();
    std::vector<uint8_t> captureStorage = std::vector<uint8_t>(kMaxPeriodRingBytes);
    std::vector<uint8_t> playbackStorage = std::vector<uint8_t>(kMaxPeriodRingBytes);
    PeriodState periods{};
    SettingsBlock settings = DefaultSettings();
    StatusBlock status{};
    // Room for four channel rings back to back, each kChannelRingBytes long; uint64_t elements
    // give the block 8-byte alignment.
    std::vector<uint64_t> shared = std::vector<uint64_t>(4 * kChannelRingBytes / 8);
    // Endpoint rings: capture and playback, stereo, odd sizes so periods wrap.
    std::vector<int32_t> streamStorage[2] = {std::vector<int32_t>(512 * 2), std::vector<int32_t>(1024 * 2)};
    FrameRing streams[2]{};
    std::vector<uint8_t> transfer = std::vector<uint8_t>(8192);

    ChannelRing* Asio(uint32_t i)
    {
        return reinterpret_cast<ChannelRing*>(reinterpret_cast<uint8_t*>(shared.data()) + i * kChannelRingBytes);
    }
};

void Run(Input in, World& w)
{
    // bufferSize ranges from kPeriodRingMinBufferSize up to kPeriodRingMinBufferSize +
    // kPeriodRingMaxBufferSize - 32, drawn from two input bytes.
    const uint32_t bufferSize = kPeriodRingMinBufferSize + in.Take(2) % (kPeriodRingMaxBufferSize - 31);
    MixerInit(w.mixer.get(), w.fifoPool.data());
    // A size the period state rejects ends this input.
    if (!PeriodStateInit(&w.periods, bufferSize, 96000, w.captureStorage.data(), w.playbackStorage.data())) return;
    w.status.meteringEnabled = in.Take(1) & 1;
    MixEnvironment env{&w.settings, &w.status, (in.Take(1) & 1) != 0};

    for (uint32_t d = 0; d < 2; ++d) {
        FrameRingInit(&w.streams[d], 8, uint32_t(w.streamStorage[d].size() / 2),
                      reinterpret_cast<uint8_t*>(w.streamStorage[d].data()), 2, 4, false);
        // Both channels of a direction share that direction's one stereo ring.
        for (uint32_t c = 0; c < 2; ++c) SetClientRing(w.mixer.get(), kClientEndpoint, d, c, &w.streams[d]);
    }
    for (uint32_t i = 0; i < 4; ++i) {
        *w.Asio(i) = ChannelRing{4096, 0, 0, 8191, 4095, 4, 40, 0, 0};
        // Rings 0 and 1 go to the first index of SetAsioRing, rings 2 and 3 to the second.
        SetAsioRing(w.mixer.get(), i / 2, i % 2, w.Asio(i));
    }

    std::vector<int32_t> period(size_t(bufferSize) * 2);
    std::vector<uint8_t>& transfer = w.transfer;
    RateState rate{};
    PacketPlan plan{};
    // Each step takes one byte choosing among ten operations, then whatever bytes that operation
    // needs, until the input runs out.
    while (in.size) {
        switch (in.Take(1) % 10) {
            case 0:
                for (auto& client : w.mixer->channelMask)
                    for (uint32_t& mask : client) mask = in.Take(1);
                break;
            case 1: {
                SettingsBlock next = w.settings;
                uint8_t* words = reinterpret_cast<uint8_t*>(&next.routes);
                // Every byte of the route table is 0 to 4; half the time the table reaches
                // ApplyRouteChanges without passing ValidateRoutes.
                for (size_t i = 0; i < sizeof next.routes && in.size; ++i) words[i] = uint8_t(in.Take(1) % 5);
                next.flagA = in.Take(1) & 1;
                if (in.Take(1) & 1) ValidateRoutes(&next);
                // The old and new settings are both passed before the new ones are stored.
                ApplyRouteChanges(w.mixer.get(), &w.periods, w.settings, next);
                w.settings = next;
                break;
            }
            case 2:
                for (uint32_t i = 0; i < 4; ++i) {
                    // Arbitrary 32-bit indexes, unrelated to the ring sizes.
                    w.Asio(i)->writeIndex = in.Take(4);
                    w.Asio(i)->readIndex = in.Take(4);
                }
                break;
            case 3:
                for (FrameRing& ring : w.streams) FrameRingProduce(&ring, in.Take(2));
                break;
            case 4:
                // Each input byte is repeated across a sample, so 0x7F gives 0x7F7F7F7F.
                for (size_t i = 0; i < period.size(); ++i) period[i] = int32_t(in.Take(1) * 0x01010101u);
                DistributePeriod(w.mixer.get(), env, period.data(), bufferSize);
                break;
            case 5:
                MixPeriod(w.mixer.get(), env, &w.periods);
                break;
            case 6: {
                const uint32_t which = in.Take(1);
                // Bits 0-1, bit 2 and bits 3-7 of one byte give the three selector arguments.
                SwitchChannelOff(w.mixer.get(), &w.periods, &w.status, which & 3, (which >> 2) & 1, (which >> 3) & 31);
                break;
            }
            case 7:
                w.periods.capturePeriodReady = true;
                // Marks a period ready and adds 0 to 2 frames to the capture ring before
                // distributing.
                FrameRingProduce(&w.periods.captureRing, in.Take(1) % 3);
                DistributeReadyPeriods(w.mixer.get(), env, &w.periods);
                break;
            case 8: {
                uint32_t lengths[8];
                for (uint32_t& length : lengths) length = in.Take(2);
                // Seven or eight packets, each with an arbitrary 16-bit length.
                const uint32_t packets = 7 + in.Take(1) % 2;
                CaptureTransferPass(&w.periods, w.mixer.get(), env,
                                    CaptureTransfer{transfer.data(), 1024, 8, packets, lengths});
                break;
            }
            case 9: {
                TakeFeedback(&rate, in.Take(4), FeedbackLimits{96000, 1024, 8192, kWireBytesPerFrame});
                const PlaybackSubmission s = PlanPlaybackSubmission(&plan, rate, kWireBytesPerFrame);
                // A submission longer than the transfer buffer is treated as a finding.
                if (s.length > transfer.size()) __builtin_trap();
                PlaybackTransferPass(&w.periods, w.mixer.get(), env, s, transfer.data(), uint32_t(transfer.size()));
                break;
            }
        }
    }
}

template <typename T>
bool Same(const T& a, const T& b)
{
    // Byte-wise comparison of a whole object.
    return memcmp(&a, &b, sizeof a) == 0;
}
template <typename T>
bool Same(const std::vector<T>& a, const std::vector<T>& b)
{
    // Vectors compare by length first, then by the bytes of their contents.
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World reference, vector;
    // The scalar run comes first and the level is put back to scalar afterwards, so every input
    // starts from the same kernel level.
    SelectSampleKernels(kKernelsScalar);
    Run(Input{data, size}, reference);
    const bool ssse3 = __builtin_cpu_supports("ssse3"), sse41 = __builtin_cpu_supports("sse4.1");
    // The vector level depends on the CPU features the host reports.
    SelectSampleKernels(BestSampleKernelLevel(ssse3, sse41));
    Run(Input{data, size}, vector);
    SelectSampleKernels(kKernelsScalar);

    bool same = Same(reference.fifoPool, vector.fifoPool) && Same(reference.captureStorage, vector.captureStorage) &&
                Same(reference.playbackStorage, vector.playbackStorage) && Same(reference.shared, vector.shared) &&
                Same(reference.transfer, vector.transfer) && Same(reference.status, vector.status) &&
                Same(reference.mixer->fifos, vector.mixer->fifos) &&
                Same(reference.mixer->scratchPeriod, vector.mixer->scratchPeriod);
    for (uint32_t d = 0; d < 2; ++d) same = same && Same(reference.streamStorage[d], vector.streamStorage[d]);
    // A difference in any compared buffer stops the fuzzer on this input.
    if (!same) __builtin_trap();
    return 0;
}
