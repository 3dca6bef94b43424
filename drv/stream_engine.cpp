// The streaming engine: creation and initialisation, starting and stopping
// the transfer rings, rate and buffer-size changes, channel switching, halt
// and teardown. Everything here runs at PASSIVE_LEVEL. Requests, endpoint
// messages, PnP and power reach these paths concurrently: each public entry
// takes the device's configuration lock and runs the ...Locked form, which
// never takes it again, so one path's stop cannot free what another's start
// is building.
#include "drv/asio_client.h"
#include "drv/audio/settings_rules.h"
#include "drv/usb_audio_device.h"
#include "shared/control_request.h"

namespace nodral {
namespace {

constexpr ULONG kFeedbackSlotsBytes = kMaxTransfersPerRing * kFeedbackBytes;
constexpr ULONG kHaltSignals = 6;
constexpr ULONG kHaltClearedSlots = 5;  // slots 0..4
constexpr ULONG kRateChangeEventSlot = 0;
constexpr LONG kDeadRingThreshold = 2;  // a data ring with fewer transfers in flight is dead
constexpr LONGLONG kTeardownPause = -1 * 10'000;  // 1 ms, relative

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
    return ring == nullptr || ring->outstanding < kDeadRingThreshold;
}

void FreeDeviceMemory(UsbAudioDevice* device)
{
    StreamEngine* engine = &device->engine;
    FreePool(engine->routeFifoPool);
    FreePool(engine->mixer);
    FreePool(engine->periodStorage[0]);
    FreePool(engine->periodStorage[1]);
    FreePool(engine->feedbackSlots);
    FreeWatchdog(engine);
    FreePool(device->status);
    FreePool(device->transferArea);
    FreePool(device);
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

// Runs the engine's start-up sequence; on a fresh start also reads the
// descriptors, configures the device and loads the stored settings. Called
// with the configuration lock held.
NTSTATUS Initialise(UsbAudioDevice* device, bool resume)
{
    StreamEngine* engine = &device->engine;
    engine->missedNotifications = 0;
    // The first submission carries no frames: its packet layout must be empty too.
    RtlZeroMemory(&engine->plan, sizeof engine->plan);
    if (!resume) {
        const NTSTATUS status = ConfigureDevice(&engine->usb);
        if (!NT_SUCCESS(status)) return status;
    }

    SettingsBlock working = engine->settings;
    if (!resume) {
        working = DefaultSettings();
        LoadSettings(engine, &working);
        ValidateLoadedSettings(&working);
    }
    StatusBlock* status = device->status;
    engine->bufferSize = status->bufferSize = working.bufferSize;
    engine->sampleRate = status->sampleRate = working.sampleRate;
    engine->latency = status->latency = working.latency;
    status->meteringEnabled = working.meteringEnabled;
    status->cleared4 = 0;
    status->keepAlive = 0;
    ClearMeters(status);

    ApplySettingsLocked(engine, working);
    StartStreamingLocked(engine);  // its failures leave a device that can be restarted later
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CreateUsbAudioDevice(PDEVICE_OBJECT functionDevice, PDEVICE_OBJECT physicalDevice, UsbAudioDevice** created)
{
    *created = nullptr;
    auto* device = static_cast<UsbAudioDevice*>(AllocateNonPaged(sizeof(UsbAudioDevice)));
    if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    StreamEngine* engine = &device->engine;
    device->functionDevice = functionDevice;
    InitializePassiveLock(&device->configurationLock);
    KeInitializeSpinLock(&device->eventSlotLock);
    device->engineFresh = 1;
    device->transferAreaSize = kTransferBufferCount * kTransferBufferBytes;
    device->transferArea = static_cast<PUCHAR>(AllocateNonPaged(device->transferAreaSize));
    device->status = static_cast<StatusBlock*>(AllocatePages(sizeof(StatusBlock)));
    engine->feedbackSlots = static_cast<ULONG*>(AllocateNonPaged(kFeedbackSlotsBytes));
    engine->periodStorage[0] = static_cast<PUCHAR>(AllocateNonPaged(kMaxPeriodRingBytes));
    engine->periodStorage[1] = static_cast<PUCHAR>(AllocateNonPaged(kMaxPeriodRingBytes));
    engine->mixer = static_cast<Mixer*>(AllocateNonPaged(sizeof(Mixer)));
    engine->routeFifoPool = static_cast<int32_t*>(AllocateNonPaged(kRouteFifoPoolBytes));
    if (device->transferArea == nullptr || device->status == nullptr || engine->feedbackSlots == nullptr ||
        engine->periodStorage[0] == nullptr || engine->periodStorage[1] == nullptr || engine->mixer == nullptr ||
        engine->routeFifoPool == nullptr) {
        FreeDeviceMemory(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    engine->functionDevice = functionDevice;
    if (!NT_SUCCESS(InitializeWatchdog(engine))) {
        FreeDeviceMemory(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    engine->physicalDevice = physicalDevice;
    engine->owner = device;
    engine->usb.physicalDevice = physicalDevice;
    engine->stopRequested = 1;
    KeInitializeSpinLock(&engine->playbackLock);
    KeInitializeSpinLock(&engine->captureLock);
    KeInitializeSpinLock(&engine->feedbackLock);
    MixerInit(engine->mixer, engine->routeFifoPool);
    for (ULONG i = 0; i < kTransferBufferCount; ++i) {
        engine->transferBuffers[i] = device->transferArea + i * kTransferBufferBytes;
    }

    NTSTATUS status;
    {
        ConfigurationScope configuration(engine);
        status = Initialise(device, false);
    }
    if (!NT_SUCCESS(status)) {
        DestroyUsbAudioDevice(device);
        return status;
    }
    StartWatchdog(engine);
    *created = device;
    return STATUS_SUCCESS;
}

NTSTATUS ResumeUsbAudioDevice(UsbAudioDevice* device)
{
    ConfigurationScope configuration(&device->engine);
    if (IsHalted(device)) return STATUS_DEVICE_NOT_READY;
    return Initialise(device, true);
}

void HaltUsbAudioDevice(UsbAudioDevice* device)
{
    StopWatchdog(&device->engine);
    {
        ConfigurationScope configuration(&device->engine);
        if (IsHalted(device)) return;
        InterlockedExchange(&device->halted, 1);
        // No transfer stays with a device that is stopping or gone.
        StopStreamingLocked(&device->engine);
        SaveSettings(&device->engine);
    }
    // The ASIO driver counts the halt signals: it expects six per halt.
    for (ULONG i = 0; i < kHaltSignals; ++i) SignalEventSlot(device, kHaltEventSlot);
    for (ULONG slot = 0; slot < kHaltClearedSlots; ++slot) ReleaseEventSlot(device, slot);
}

void DestroyUsbAudioDevice(UsbAudioDevice* device)
{
    if (device == nullptr || InterlockedExchange(&device->halting, 1) != 0) return;
    StreamEngine* engine = &device->engine;
    StopWatchdog(engine);
    ReleaseDeviceMappings(device);
    {
        ConfigurationScope configuration(engine);
        InterlockedExchange(&device->halted, 1);
        StopStreamingLocked(engine);
    }
    LARGE_INTEGER pause;
    pause.QuadPart = kTeardownPause;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    ReleaseConfiguration(&engine->usb);
    ReapParkedRings(engine, true);  // the USB stack returns every transfer once the device is gone
    FreeTransferIrps(engine);
    if (engine->settings.sampleRate != 0) SaveSettings(engine);
    for (ULONG slot = 0; slot < kEventSlots; ++slot) ReleaseEventSlot(device, slot);
    FreeDeviceMemory(device);
}

ULONG CurrentSampleRate(const UsbAudioDevice* device)
{
    return device->engine.sampleRate;
}

NTSTATUS StartStreamingLocked(StreamEngine* engine)
{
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
    RtlCopyMemory(mixer->channelMask, savedMasks, sizeof savedMasks);
    return startStatus;
}

void SetStreamEnabledLocked(StreamEngine* engine, ULONG client, ULONG direction, ULONG channel, bool on)
{
    Mixer* mixer = engine->mixer;
    if (!on) {
        SwitchChannelOff(mixer, &engine->periods, engine->owner->status, client, direction, channel);
        return;
    }
    if (RingIsDead(engine, RingRole::Playback)) InterlockedExchange(&engine->playbackAlive, 0);
    if (RingIsDead(engine, RingRole::Capture)) InterlockedExchange(&engine->captureAlive, 0);
    const bool ringsDead = engine->playbackAlive == 0 || engine->captureAlive == 0;
    if (ringsDead) StopStreamingLocked(engine);

    const bool anyBefore = AnyChannelOn(mixer);
    if (client != kClientAsio) SetChannelBit(mixer, client, direction, channel, true);  // ASIO bits come whole
    // Dead rings restart even while another client streams: it would not hear anything either.
    if (!anyBefore || ringsDead) {
        if (!IsStreaming(engine)) StartStreamingLocked(engine);
        ClearPeriodFlags(&engine->periods);
        if (!IsStreaming(engine)) SetChannelBit(mixer, client, direction, channel, false);
    }
    if (direction == kDirectionCapture && channel < kMixChannels) ResetRouteFifo(mixer, client, channel);
}

void SetStreamEnabled(StreamEngine* engine, ULONG client, ULONG direction, ULONG channel, bool on)
{
    ConfigurationScope configuration(engine);
    SetStreamEnabledLocked(engine, client, direction, channel, on);
}

void NotifyAsioClient(StreamEngine* engine, ULONG deliveredPeriods)
{
    if (!ClientHasChannelOn(engine->mixer, kClientAsio) || engine->functionDevice == nullptr) return;
    ControlDeviceExtension* extension = FunctionExtension(engine->functionDevice);
    PIRP irp = TakeParkedNotification(extension, nullptr);
    if (irp == nullptr) {
        ++engine->missedNotifications;
        return;
    }
    // The client takes the count at the same time with an atomic exchange.
    StatusBlock* status = engine->owner->status;
    InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(&status->pendingSamples),
                           LONG(deliveredPeriods * engine->bufferSize));
    auto* block = static_cast<ControlRequest*>(irp->AssociatedIrp.SystemBuffer);
    block->timeStamp = ULONG64(KeQueryPerformanceCounter(nullptr).QuadPart);
    block->missedNotifications = engine->missedNotifications;
    engine->missedNotifications = 0;
    CompleteParkedNotification(extension, irp, STATUS_SUCCESS, sizeof(ControlRequest));
}

void AdvancePeriodClock(UsbAudioDevice* device, ULONG direction, ULONG frames)
{
    EndpointClockSlot& slot = device->endpointSlots[direction][0];
    if (slot.clock.period == 0) return;
    uint32_t ticked = 0;
    if (PeriodClockAdvance(&slot.clock, frames, &ticked) && slot.routine != nullptr && slot.context != nullptr) {
        slot.routine(nullptr, slot.context, ticked);
    }
}

}  // namespace nodral
