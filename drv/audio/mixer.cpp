#include "drv/audio/mixer.h"

#include <string.h>

#include "drv/audio/sample_kernels.h"

namespace nodral {
namespace {

uint32_t Min(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

// A run of samples `stride` samples apart.
struct Strided {
    int32_t* data;
    size_t stride;
    uint32_t count;
};

// Up to two runs: a ring's contiguous part and its wrapped part.
struct Run2 {
    Strided part[2];

    uint32_t Total() const { return part[0].count + part[1].count; }
};

// Sample channel of a ring span whose elements are elementSamples apart. Built
// field by field in place: a whole-struct copy of a run just stored piecewise
// stalls on store forwarding, several times per pass.
void SetRun(Run2* run, const RingSpan& span, size_t elementSamples, uint32_t channel)
{
    run->part[0].data = reinterpret_cast<int32_t*>(span.firstData) + channel;
    run->part[0].stride = elementSamples;
    run->part[0].count = span.first;
    run->part[1].data = span.second ? reinterpret_cast<int32_t*>(span.secondData) + channel : nullptr;
    run->part[1].stride = elementSamples;
    run->part[1].count = span.second;
}

Run2 RunOf(const RingSpan& span, size_t elementSamples, uint32_t channel)
{
    Run2 run;
    SetRun(&run, span, elementSamples, channel);
    return run;
}

template <bool kAdd>
void Move(const int32_t* src, size_t srcStride, int32_t* dst, size_t dstStride, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t x = src[i * srcStride];
        dst[i * dstStride] = kAdd ? SaturatingAdd(dst[i * dstStride], x) : x;
    }
}

// Source runs into a contiguous strided destination.
void MoveFrom(const Run2& src, int32_t* dst, size_t dstStride, bool add)
{
    for (const Strided& part : src.part) {
        if (!part.count) continue;
        if (add)
            Move<true>(part.data, part.stride, dst, dstStride, part.count);
        else
            Move<false>(part.data, part.stride, dst, dstStride, part.count);
        dst += part.count * dstStride;
    }
}

// A contiguous strided source into destination runs.
void CopyInto(const int32_t* src, size_t srcStride, const Run2& dst)
{
    for (const Strided& part : dst.part) {
        if (!part.count) continue;
        if (srcStride == kPeriodChannels && part.stride == 1)
            ActiveSampleKernels().pickChannel(part.data, src, part.count);
        else
            Move<false>(src, srcStride, part.data, part.stride, part.count);
        src += part.count * srcStride;
    }
}

// A mixing pass builds each output channel front to back: its first `valid`
// samples hold the sum of the sources so far, the rest is not written yet and
// counts as silence. A source is copied where nothing is valid and added where
// something is, which gives the bits of adding every source to a zeroed
// period, one after the other, without zeroing it first.
void MixChannel(const Run2& source, int32_t* channelOut, uint32_t* valid)
{
    uint32_t at = 0;
    for (const Strided& part : source.part) {
        if (!part.count) continue;
        const uint32_t added = *valid > at ? Min(*valid - at, part.count) : 0;
        int32_t* dst = channelOut + size_t(at) * kPeriodChannels;
        Move<true>(part.data, part.stride, dst, kPeriodChannels, added);
        Move<false>(part.data + added * part.stride, part.stride, dst + size_t(added) * kPeriodChannels,
                    kPeriodChannels, part.count - added);
        at += part.count;
    }
    if (at > *valid) *valid = at;
}

// n frames of a left and a right run, both contiguous here, into interleaved
// output: a stereo ring's frames are already interleaved, two ASIO channels
// are interleaved on the way.
void MixPairChunk(const Strided& left, const Strided& right, int32_t* out, uint32_t n, bool add,
                  const SampleKernels& kernels)
{
    if (left.stride == kPeriodChannels && right.stride == kPeriodChannels && right.data == left.data + 1) {
        if (add)
            kernels.addSaturating(out, left.data, n * kPeriodChannels);
        else
            memcpy(out, left.data, size_t(n) * kPeriodChannels * 4);
    } else if (left.stride == 1 && right.stride == 1) {
        kernels.interleave(out, left.data, right.data, n, add);
    } else if (add) {
        Move<true>(left.data, left.stride, out, kPeriodChannels, n);
        Move<true>(right.data, right.stride, out + 1, kPeriodChannels, n);
    } else {
        Move<false>(left.data, left.stride, out, kPeriodChannels, n);
        Move<false>(right.data, right.stride, out + 1, kPeriodChannels, n);
    }
}

// Both channels of one client at once, when their sources are equally long and
// both output channels are valid equally far. The runs may wrap at different
// samples, so they are walked in step.
void MixPair(const Run2& left, const Run2& right, int32_t* out, uint32_t* valid, const SampleKernels& kernels)
{
    const uint32_t total = left.Total();
    uint32_t at = 0, l = 0, r = 0, lAt = 0, rAt = 0;
    while (at < total) {
        while (lAt == left.part[l].count) ++l, lAt = 0;
        while (rAt == right.part[r].count) ++r, rAt = 0;
        const Strided& lp = left.part[l];
        const Strided& rp = right.part[r];
        const bool add = at < *valid;
        uint32_t n = Min(lp.count - lAt, rp.count - rAt);
        if (add) n = Min(n, *valid - at);
        MixPairChunk(Strided{lp.data + lAt * lp.stride, lp.stride, n}, Strided{rp.data + rAt * rp.stride, rp.stride, n},
                     out + size_t(at) * kPeriodChannels, n, add, kernels);
        at += n;
        lAt += n;
        rAt += n;
    }
    if (total > *valid) *valid = total;
}

// Channel c's peak over the first n frames of an interleaved period.
uint32_t Peak(const int32_t* period, uint32_t c, uint32_t n)
{
    uint32_t peaks[kPeriodChannels];
    ActiveSampleKernels().stereoPeaks(period, n, peaks);
    return peaks[c];
}

int32_t* FifoSlot(Mixer* mixer, uint32_t client, uint32_t channel, uint32_t slot)
{
    return mixer->fifoPool +
           ((size_t(client) * kMixChannels + channel) * kRouteFifoSlots + slot) * kRouteFifoSlotSamples;
}

// The target FIFO of an enabled route; false for a target outside the matrix
// (the block's routes are validated when applied; this keeps a bad block from
// reaching past the pool).
bool RouteTarget(const RouteEntry& entry, uint32_t* client, uint32_t* channel)
{
    if (!entry.enabled || entry.targetClient >= kClients || entry.targetChannel >= kMixChannels) return false;
    *client = entry.targetClient;
    *channel = entry.targetChannel;
    return true;
}

// Masks change at PASSIVE_LEVEL without a lock while a pass runs; a pass reads
// each mask word once, whole.
uint32_t LoadMask(const Mixer* mixer, uint32_t client, uint32_t direction)
{
    return __atomic_load_n(&mixer->channelMask[client][direction], __ATOMIC_RELAXED);
}

bool MeteringOn(const MixEnvironment& env)
{
    return env.status && env.status->meteringEnabled;
}

bool IsAsioClient(uint32_t client)
{
    return client == kClientAsio;
}

size_t ElementSamples(const FrameRing* ring)
{
    return ring->elementSize / 4;
}

// One client capture channel: up to bufferSize samples of `source` go into
// its ring, across the end of the storage when the free space wraps.
void WriteClientCapture(Mixer* mixer, uint32_t client, uint32_t channel, const int32_t* source, size_t sourceStride,
                        uint32_t bufferSize)
{
    const uint32_t index = ClientTableIndex(client, kDirectionCapture, channel);
    if (IsAsioClient(client)) {
        const AsioRing& ring = mixer->asioTable[index];
        if (!ring.header) return;
        const RingSpan span = AsioRingWritable(ring, bufferSize);
        CopyInto(source, sourceStride, RunOf(span, 1, 0));
        AsioRingProduce(ring, span.Total());
        return;
    }
    FrameRing* ring = mixer->ringTable[index];
    if (!ring) return;
    const RingSpan span = FrameRingWritable(ring, bufferSize);
    if (!span.Total()) return;
    CopyInto(source, sourceStride, RunOf(span, ElementSamples(ring), channel % ring->channels));
    // A stereo stream registers one ring for both channels: it is advanced
    // once, at the commit.
    ring->pendingProduce = span.Total();
}

// One client playback channel as a mixing source (left empty when there is none).
void ReadClientPlayback(Mixer* mixer, uint32_t client, uint32_t channel, uint32_t bufferSize, Run2* run)
{
    const uint32_t index = ClientTableIndex(client, kDirectionPlayback, channel);
    if (IsAsioClient(client)) {
        const AsioRing& ring = mixer->asioTable[index];
        if (!ring.header) return;
        const RingSpan span = AsioRingReadable(ring, bufferSize);
        mixer->asioRelease[index] = span.Total();
        SetRun(run, span, 1, 0);
        return;
    }
    if (client == kClientDeviceInputs) return;
    FrameRing* ring = mixer->ringTable[index];
    // An endpoint ring contributes only whole periods.
    if (!ring || FrameRingFill(ring) < bufferSize) return;
    ring->pendingConsume = bufferSize;
    SetRun(run, FrameRingReadable(ring, bufferSize), ElementSamples(ring), channel % ring->channels);
}

// Both capture channels of a client into one interleaved stereo ring: the
// period's frames go in as they are. False when the client's channels take
// any other way (then each channel is written on its own).
bool WriteStereoCapture(Mixer* mixer, const MixEnvironment& env, uint32_t client, uint32_t mask, const int32_t* period,
                        uint32_t bufferSize)
{
    if (IsAsioClient(client) || (mask & 3u) != 3u) return false;
    if (env.settings->routes[client][0].fifoInput || env.settings->routes[client][1].fifoInput) return false;
    FrameRing* ring = mixer->ringTable[ClientTableIndex(client, kDirectionCapture, 0)];
    if (!ring || ring != mixer->ringTable[ClientTableIndex(client, kDirectionCapture, 1)] ||
        ring->channels != kPeriodChannels || ElementSamples(ring) != kPeriodChannels)
        return false;
    const RingSpan span = FrameRingWritable(ring, bufferSize);
    if (!span.Total()) return true;
    memcpy(span.firstData, period, size_t(span.first) * kPeriodChannels * 4);
    if (span.second)
        memcpy(span.secondData, period + size_t(span.first) * kPeriodChannels,
               size_t(span.second) * kPeriodChannels * 4);
    ring->pendingProduce = span.Total();
    return true;
}

bool FrameRingGeometryValid(const FrameRing* ring)
{
    const uint32_t capacity = ring->capacity;
    return capacity != 0 && (capacity & (capacity - 1)) == 0 && capacity <= 0x80000000u &&
           ring->indexMask == 2 * capacity - 1 && ring->slotMask == capacity - 1 && ring->channels != 0 &&
           ring->elementSize % 4 == 0 && ring->elementSize / 4 >= ring->channels && ring->data &&
           reinterpret_cast<uintptr_t>(ring->data) % 4 == 0;
}


}  // namespace

void MixerInit(Mixer* mixer, int32_t* fifoPool)
{
    memset(mixer, 0, sizeof *mixer);
    mixer->fifoPool = fifoPool;
    memset(fifoPool, 0, kRouteFifoPoolBytes);
}

bool SetClientRing(Mixer* mixer, uint32_t client, uint32_t direction, uint32_t channel, FrameRing* ring)
{
    if (client >= kClients || IsAsioClient(client) || direction >= kDirections || channel >= kMixChannels) return false;
    if (ring && !FrameRingGeometryValid(ring)) return false;
    mixer->ringTable[ClientTableIndex(client, direction, channel)] = ring;
    return true;
}

bool SetAsioRing(Mixer* mixer, uint32_t direction, uint32_t channel, ChannelRing* header)
{
    if (direction >= kDirections || channel >= kMixChannels) return false;
    if (header && !ChannelRingHeaderValid(header)) return false;
    const uint32_t index = ClientTableIndex(kClientAsio, direction, channel);
    mixer->asioTable[index] = AsioRingBind(header);
    mixer->asioRelease[index] = 0;
    return true;
}

void ClearAsioRings(Mixer* mixer)
{
    memset(mixer->asioTable, 0, sizeof mixer->asioTable);
    memset(mixer->asioRelease, 0, sizeof mixer->asioRelease);
}

bool AnyChannelOn(const Mixer* mixer)
{
    for (uint32_t client = 0; client < kClients; ++client)
        if (ClientHasChannelOn(mixer, client)) return true;
    return false;
}

bool ClientHasChannelOn(const Mixer* mixer, uint32_t client)
{
    return client < kClients &&
           (LoadMask(mixer, client, kDirectionPlayback) | LoadMask(mixer, client, kDirectionCapture)) != 0;
}

void SetChannelBit(Mixer* mixer, uint32_t client, uint32_t direction, uint32_t channel, bool on)
{
    if (client >= kClients || direction >= kDirections || channel >= 32) return;
    uint32_t* mask = &mixer->channelMask[client][direction];
    if (on)
        __atomic_fetch_or(mask, 1u << channel, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(mask, ~(1u << channel), __ATOMIC_RELAXED);
}

void ResetRouteFifo(Mixer* mixer, uint32_t client, uint32_t channel)
{
    if (client >= kClients || channel >= kMixChannels) return;
    mixer->fifos[client][channel] = RouteFifo{};
}

void SwitchChannelOff(Mixer* mixer, PeriodState* periods, StatusBlock* status, uint32_t client, uint32_t direction,
                      uint32_t channel)
{
    SetChannelBit(mixer, client, direction, channel, false);
    if (!AnyChannelOn(mixer)) {
        ClearRouting(mixer, periods);
        ClearPeriodFlags(periods);
    }
    ClearMeters(status);
    if (direction == kDirectionCapture) ResetRouteFifo(mixer, client, channel);
}

void DistributePeriod(Mixer* mixer, const MixEnvironment& env, const int32_t* period, uint32_t bufferSize)
{
    bufferSize = Min(bufferSize, kPeriodRingMaxBufferSize);
    if (MeteringOn(env)) {
        uint32_t peaks[kPeriodChannels] = {};
        if (env.transferRingsExist) ActiveSampleKernels().stereoPeaks(period, bufferSize, peaks);
        for (uint32_t c = 0; c < kMixChannels; ++c) SetMeter(&env.status->captureMeters[c], MeterByte(peaks[c]));
    }

    for (uint32_t client = 0; client < kClients; ++client) {
        const uint32_t mask = LoadMask(mixer, client, kDirectionCapture);
        if (WriteStereoCapture(mixer, env, client, mask, period, bufferSize)) continue;
        for (uint32_t c = 0; c < kMixChannels; ++c) {
            if (!(mask & (1u << c))) continue;
            const bool fromFifo = env.settings->routes[client][c].fifoInput != 0;
            const int32_t* source = period + (c & 1);
            size_t stride = kPeriodChannels;
            int32_t* slot = nullptr;
            if (fromFifo) {
                RouteFifo& fifo = mixer->fifos[client][c];
                slot = FifoSlot(mixer, client, c, fifo.consumer);
                if (fifo.consumer != fifo.producer) fifo.consumer = (fifo.consumer + 1) % kRouteFifoSlots;
                source = slot;
                stride = 1;
            }
            WriteClientCapture(mixer, client, c, source, stride, bufferSize);
            if (slot) memset(slot, 0, size_t(bufferSize) * 4);
        }
    }

    // Device inputs into their target FIFOs, at the slot the next pass reads.
    uint32_t writes[kClients][kMixChannels] = {};
    for (uint32_t c = 0; c < kMixChannels; ++c) {
        uint32_t g, v;
        if (!RouteTarget(env.settings->routes[kClientDeviceInputs][c], &g, &v)) continue;
        const RouteFifo& fifo = mixer->fifos[g][v];
        int32_t* slot = FifoSlot(mixer, g, v, fifo.consumer);
        if (++writes[g][v] == 1 && fifo.consumer == fifo.producer)
            Move<false>(period + c, kPeriodChannels, slot, 1, bufferSize);
        else
            Move<true>(period + c, kPeriodChannels, slot, 1, bufferSize);
    }

    for (uint32_t client = 0; client < kClients; ++client) {
        if (IsAsioClient(client)) continue;
        for (uint32_t c = 0; c < kMixChannels; ++c) {
            FrameRing* ring = mixer->ringTable[ClientTableIndex(client, kDirectionCapture, c)];
            if (ring && ring->pendingProduce) {
                FrameRingProduce(ring, ring->pendingProduce);
                ring->pendingProduce = 0;
            }
        }
    }
}

uint32_t DistributeReadyPeriods(Mixer* mixer, const MixEnvironment& env, PeriodState* periods)
{
    if (!periods->capturePeriodReady) return 0;
    periods->capturePeriodReady = false;
    uint32_t delivered = 0;
    for (;;) {
        const RingSpan span = FrameRingReadable(&periods->captureRing, 1);
        if (!span.first) break;
        DistributePeriod(mixer, env, reinterpret_cast<const int32_t*>(span.firstData), periods->bufferSize);
        FrameRingConsume(&periods->captureRing, 1);
        ++delivered;
    }
    return delivered;
}

void MixPeriod(Mixer* mixer, const MixEnvironment& env, PeriodState* periods)
{
    const uint32_t bufferSize = Min(periods->bufferSize, kPeriodRingMaxBufferSize);
    const RouteEntry(*routes)[kMixChannels] = env.settings->routes;

    // Device-input routes have already written this pass's slot of their targets.
    uint32_t writes[kClients][kMixChannels] = {};
    for (uint32_t c = 0; c < kMixChannels; ++c) {
        uint32_t g, v;
        if (RouteTarget(routes[kClientDeviceInputs][c], &g, &v)) ++writes[g][v];
    }

    const RingSpan element = FrameRingWritable(&periods->playbackRing, 1);
    int32_t* out = element.first ? reinterpret_cast<int32_t*>(element.firstData) : mixer->scratchPeriod;
    const SampleKernels& kernels = ActiveSampleKernels();

    uint32_t valid[kMixChannels] = {};    // see MixChannel
    uint32_t metered[kMixChannels] = {};  // samples of the channel's last source
    for (uint32_t client = 0; client < kClients; ++client) {
        const uint32_t mask = LoadMask(mixer, client, kDirectionPlayback);
        Run2 source[kMixChannels] = {};
        bool toOutput[kMixChannels] = {};
        for (uint32_t c = 0; c < kMixChannels; ++c) {
            if (!(mask & (1u << c))) continue;
            ReadClientPlayback(mixer, client, c, bufferSize, &source[c]);
            if (!source[c].Total()) continue;
            metered[c] = source[c].Total();
            // An exclusive route keeps its source out of the device output; as
            // the first source of the channel it leaves the channel silent.
            toOutput[c] = !(routes[client][c].enabled && routes[client][c].exclusive);
        }

        if (toOutput[0] && toOutput[1] && source[0].Total() == source[1].Total() && valid[0] == valid[1]) {
            MixPair(source[0], source[1], out, &valid[0], kernels);
            valid[1] = valid[0];
        } else {
            for (uint32_t c = 0; c < kMixChannels; ++c)
                if (toOutput[c]) MixChannel(source[c], out + c, &valid[c]);
        }

        for (uint32_t c = 0; c < kMixChannels; ++c) {
            uint32_t g, v;
            if (!source[c].Total() || !RouteTarget(routes[client][c], &g, &v)) continue;
            int32_t* slot = FifoSlot(mixer, g, v, mixer->fifos[g][v].producer);
            MoveFrom(source[c], slot, 1, ++writes[g][v] > 1);
        }
    }

    // Silence where no source reached.
    if (valid[0] == valid[1]) {
        memset(out + size_t(valid[0]) * kPeriodChannels, 0, size_t(bufferSize - valid[0]) * kPeriodChannels * 4);
    } else {
        for (uint32_t c = 0; c < kMixChannels; ++c)
            for (uint32_t i = valid[c]; i < bufferSize; ++i) out[size_t(i) * kPeriodChannels + c] = 0;
    }

    // The meter shows the channel as its last source left it; later sources of
    // the other channel do not touch it, so one scan of the finished period
    // gives the same figure.
    if (MeteringOn(env) && (metered[0] || metered[1])) {
        uint32_t peaks[kPeriodChannels] = {};
        if (env.transferRingsExist) {
            kernels.stereoPeaks(out, metered[0], peaks);
            if (metered[1] != metered[0]) peaks[1] = Peak(out, 1, metered[1]);
        }
        for (uint32_t c = 0; c < kMixChannels; ++c)
            if (metered[c]) SetMeter(&env.status->playbackMeters[c], MeterByte(peaks[c]));
    }

    for (uint32_t g = 0; g < kClients; ++g)
        for (uint32_t v = 0; v < kMixChannels; ++v)
            if (writes[g][v]) mixer->fifos[g][v].producer = (mixer->fifos[g][v].producer + 1) % kRouteFifoSlots;

    if (element.first) FrameRingProduce(&periods->playbackRing, 1);
    for (uint32_t client = 0; client < kClients; ++client) {
        for (uint32_t c = 0; c < kMixChannels; ++c) {
            const uint32_t index = ClientTableIndex(client, kDirectionPlayback, c);
            if (IsAsioClient(client)) {
                if (mixer->asioRelease[index]) AsioRingConsume(mixer->asioTable[index], mixer->asioRelease[index]);
                mixer->asioRelease[index] = 0;
                continue;
            }
            FrameRing* ring = mixer->ringTable[index];
            if (ring && ring->pendingConsume) {
                FrameRingConsume(ring, ring->pendingConsume);
                ring->pendingConsume = 0;
            }
        }
    }
}

void ClearRouting(Mixer* mixer, PeriodState* periods)
{
    if (mixer->fifoPool) memset(mixer->fifoPool, 0, kRouteFifoPoolBytes);
    memset(mixer->fifos, 0, sizeof mixer->fifos);
    periods->capturePosition = 0;
    // The playback position stays with the period it points into: the rings
    // still send the rest of that period, and going back to its start would
    // play frames the device has already played.
}

void ApplyRouteChanges(Mixer* mixer, PeriodState* periods, const SettingsBlock& current, const SettingsBlock& next)
{
    for (uint32_t client = 0; client < kClients; ++client) {
        for (uint32_t c = 0; c < kMixChannels; ++c) {
            const bool was = current.routes[client][c].fifoInput != 0;
            const bool is = next.routes[client][c].fifoInput != 0;
            if (was == is) continue;
            ResetRouteFifo(mixer, client, c);
            if (is) continue;
            // Back to the device input: what the FIFO fed must not play on.
            const uint32_t index = ClientTableIndex(client, kDirectionCapture, c);
            if (IsAsioClient(client)) {
                if (mixer->asioTable[index].header) AsioRingResetAndZero(mixer->asioTable[index]);
            } else if (FrameRing* ring = mixer->ringTable[index]) {
                FrameRingReset(ring);
                FrameRingZero(ring);
            }
        }
    }

    if (current.flagA == next.flagA && current.flagB == next.flagB) return;
    for (uint32_t client = 0; client < kClientDeviceInputs; ++client)
        if (LoadMask(mixer, client, kDirectionPlayback) & 3u) return;
    FrameRingReset(&periods->playbackRing);
    FrameRingZero(&periods->playbackRing);
    periods->playbackPosition = 0;
}

}  // namespace nodral
