// The streaming engine: starting and stopping the transfer rings, rate and
// buffer-size changes, switching client channels.
//
//   stopped --StartStreaming--> running --StopStreaming--> stopped
//                  ^                |
//                  +-- restart -----+  (rate, buffer size, latency, dead rings)
//
// Once running, the three rings (feedback, capture, playback; iso_rings.cpp)
// keep themselves going from their completions at DISPATCH_LEVEL; this file
// only starts and stops them, at PASSIVE_LEVEL. Requests, endpoint messages,
// the watchdog, PnP and power reach these paths concurrently: each public
// entry takes the device's configuration lock and runs the ...Locked form,
// which never takes it again, so one path's stop cannot free what another's
// start is building. A halted device starts nothing.
#include "drv/audio/settings_rules.h"
#include "drv/usb_audio_device.h"

namespace nodral {
namespace {

constexpr ULONG kRateChangeEventSlot = 0;
constexpr LONG kDeadRingThreshold = 2;  // a data ring with fewer transfers in flight is dead

// Lays the period rings out for the current buffer size and rate and resets
// the per-start state. The storage is sized for the largest rings at creation.
void ComputeSizes(StreamEngine* engine)
{
    StatusBlock* status = engine->owner->status;
    {
        StreamLocks locks(engine);
        PeriodStateInit(&engine->periods, engine->bufferSize, engine->sampleRate, engine->periodStorage[0],
                        engine->periodStorage[1]);
        engine->plan.carryAccumulator = 0;
    }

    static const UCHAR kStreamingInterfaces[4] = {kActiveAlternateSetting, kFirstStreamingInterface,
                                                  kSecondStreamingInterface, kActiveAlternateSetting};
    RtlCopyMemory(engine->usb.streamingInterfaces, kStreamingInterfaces, sizeof kStreamingInterfaces);
    engine->missedNotifications = 0;
    status->bufferSize = engine->bufferSize;  // what user mode may have written there is put right
    status->sampleRate = engine->sampleRate;
    status->latency = engine->latency;
    status->keepAlive = 0;
    ClearMeters(status);
}

bool AnyRingExists(const StreamEngine* engine)
{
    for (const IsoRing* ring : engine->rings) {
        if (ring != nullptr) return true;
    }
    return false;
}

bool RingIsDead(const StreamEngine* engine, RingRole role)
{
    const IsoRing* ring = engine->rings[ULONG(role)];
    return ring == nullptr || ReadAcquire(&ring->outstanding) < kDeadRingThreshold;
}

// Records the buffer size and lays the period rings out for it; streaming
// is not restarted.
void ApplyBufferSize(StreamEngine* engine, ULONG frames)
{
    if (frames < kMinBufferSize) frames = kMinBufferSize;
    if (frames > kMaxBufferSize) frames = kMaxBufferSize;
    engine->bufferSize = engine->owner->status->bufferSize = frames;
    engine->settings.bufferSize = frames;
    ComputeSizes(engine);
    SaveSettings(engine);
}

// Sends the sample-frequency request; on success records the rate and lays
// the period rings out for it. Event slot 0 is signalled either way.
NTSTATUS RequestSampleFrequency(StreamEngine* engine, ULONG rate)
{
    const NTSTATUS status = SendSampleFrequency(engine->physicalDevice, rate);
    if (NT_SUCCESS(status)) {
        engine->sampleRate = engine->owner->status->sampleRate = rate;
        engine->settings.sampleRate = rate;
        ApplyBufferSize(engine, engine->bufferSize);
    }
    SignalEventSlot(engine->owner, kRateChangeEventSlot);
    return status;
}

}  // namespace

NTSTATUS StartStreamingLocked(StreamEngine* engine)
{
    PASSIVE_CODE();
    if (IsHalted(engine->owner)) return STATUS_DEVICE_NOT_READY;
    if (IsStreaming(engine)) StopStreamingLocked(engine);
    ComputeSizes(engine);
    if (!AnyRingExists(engine)) SelectStreamingInterfaces(&engine->usb, true);
    RequestSampleFrequency(engine, engine->sampleRate);
    const NTSTATUS status = StartRings(engine);
    if (NT_SUCCESS(status)) InterlockedExchange(&engine->streamingWanted, 1);
    return status;
}

NTSTATUS StartStreaming(StreamEngine* engine)
{
    ConfigurationScope configuration(engine);
    return StartStreamingLocked(engine);
}

void StopStreamingLocked(StreamEngine* engine)
{
    PASSIVE_CODE();
    if (engine->rings[ULONG(RingRole::Playback)] != nullptr) {
        StreamLocks locks(engine);
        ClearRouting(engine->mixer, &engine->periods);
    }
    engine->owner->status->keepAlive = 0;
    InterlockedExchange(&engine->running, 0);
    StopRing(engine, RingRole::Playback);
    StopRing(engine, RingRole::Capture);
    StopRing(engine, RingRole::Feedback);
    ClearMeters(engine->owner->status);
    if (!AnyRingExists(engine)) SelectStreamingInterfaces(&engine->usb, false);
    InterlockedExchange(&engine->stopRequested, 1);
}

// A stop asked for: the watchdog leaves the rings stopped.
void StopStreaming(StreamEngine* engine)
{
    ConfigurationScope configuration(engine);
    InterlockedExchange(&engine->streamingWanted, 0);
    StopStreamingLocked(engine);
}

NTSTATUS SetSampleRateLocked(StreamEngine* engine, ULONG rate, bool force)
{
    PASSIVE_CODE();
    if (IsHalted(engine->owner)) return STATUS_DEVICE_NOT_READY;
    const bool differs = rate != engine->sampleRate;
    if (!IsStreaming(engine)) return differs ? RequestSampleFrequency(engine, rate) : STATUS_SUCCESS;
    if (!differs && !force) return STATUS_SUCCESS;
    StopStreamingLocked(engine);
    // A rate the device refuses is not recorded; streaming resumes at the old one.
    NTSTATUS status = differs ? RequestSampleFrequency(engine, rate) : STATUS_SUCCESS;
    const NTSTATUS startStatus = StartStreamingLocked(engine);
    return NT_SUCCESS(status) ? startStatus : status;
}

NTSTATUS SetSampleRate(StreamEngine* engine, ULONG rate, bool force)
{
    ConfigurationScope configuration(engine);
    return SetSampleRateLocked(engine, rate, force);
}

NTSTATUS SetBufferSize(StreamEngine* engine, ULONG frames)
{
    ConfigurationScope configuration(engine);
    const bool wasRunning = IsStreaming(engine);
    Mixer* mixer = engine->mixer;
    uint32_t savedMasks[kClients][kDirections];
    RtlCopyMemory(savedMasks, mixer->channelMask, sizeof savedMasks);
    if (wasRunning) StopStreamingLocked(engine);
    ApplyBufferSize(engine, frames);
    if (!wasRunning) return STATUS_SUCCESS;

    const NTSTATUS startStatus = StartStreamingLocked(engine);
    // Client rings hold periods of the old size: start them afresh.
    for (ULONG client = kClientEndpoint; client <= kClientReserved; ++client) {
        for (ULONG direction = 0; direction < kDirections; ++direction) {
            if (savedMasks[client][direction] == 0) continue;
            for (ULONG channel = 0; channel < kMixChannels; ++channel) {
                FrameRing* ring = mixer->ringTable[ClientTableIndex(client, direction, channel)];
                if (ring != nullptr) FrameRingReset(ring);
            }
        }
    }
    StreamLocks locks(engine);  // the completions read the masks
    RtlCopyMemory(mixer->channelMask, savedMasks, sizeof savedMasks);
    return startStatus;
}

void SetStreamEnabledLocked(StreamEngine* engine, ULONG client, ULONG direction, ULONG channel, bool on)
{
    PASSIVE_CODE();
    Mixer* mixer = engine->mixer;
    if (!on) {
        StreamLocks locks(engine);  // the completions use the routing and the period positions
        SwitchChannelOff(mixer, &engine->periods, engine->owner->status, client, direction, channel);
        return;
    }
    if (RingIsDead(engine, RingRole::Playback)) InterlockedExchange(&engine->playbackAlive, 0);
    if (RingIsDead(engine, RingRole::Capture)) InterlockedExchange(&engine->captureAlive, 0);
    const bool ringsDead = ReadAcquire(&engine->playbackAlive) == 0 || ReadAcquire(&engine->captureAlive) == 0;
    if (ringsDead) StopStreamingLocked(engine);

    const bool anyBefore = AnyChannelOn(mixer);
    if (client != kClientAsio) SetChannelBit(mixer, client, direction, channel, true);  // ASIO bits come whole
    // Dead rings restart even while another client streams: it would not hear anything either.
    if (!anyBefore || ringsDead) {
        if (!IsStreaming(engine)) StartStreamingLocked(engine);
        DropPendingPeriods(engine);
        if (!IsStreaming(engine)) SetChannelBit(mixer, client, direction, channel, false);
    }
    if (direction == kDirectionCapture && channel < kMixChannels) ResetRouteFifo(mixer, client, channel);
}

void DropPendingPeriods(StreamEngine* engine)
{
    StreamLocks locks(engine);
    ClearPeriodFlags(&engine->periods);
}

void SetStreamEnabled(StreamEngine* engine, ULONG client, ULONG direction, ULONG channel, bool on)
{
    ConfigurationScope configuration(engine);
    SetStreamEnabledLocked(engine, client, direction, channel, on);
}

}  // namespace nodral
