// The streaming engine: creation and initialisation, starting and stopping
// the transfer rings, rate and buffer-size changes, channel switching, halt
// and teardown. Everything here runs at PASSIVE_LEVEL.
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

// One stop at a time across all devices of the driver.
volatile LONG gStopInProgress = 0;

void ClearMeters(StatusBlock* status)
{
    RtlZeroMemory(status->playbackMeters, sizeof status->playbackMeters);
    RtlZeroMemory(status->captureMeters, sizeof status->captureMeters);
}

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

void ReleaseEventSlot(UsbAudioDevice* device, ULONG slot)
{
    if (device->eventSlots[slot] != nullptr) ObDereferenceObject(device->eventSlots[slot]);
    device->eventSlots[slot] = nullptr;
}

void FreeDeviceMemory(UsbAudioDevice* device)
{
    StreamEngine* engine = &device->engine;
    FreePool(engine->routeFifoPool);
    FreePool(engine->mixer);
    FreePool(engine->periodStorage[0]);
    FreePool(engine->periodStorage[1]);
    FreePool(engine->feedbackSlots);
    FreePool(device->status);
    FreePool(device->transferArea);
    FreePool(device);
}

// Runs the engine's start-up sequence; on a fresh start also reads the
// descriptors, configures the device and loads the stored settings.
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

    ApplySettings(engine, working);
    StartStreaming(engine);  // its failures leave a device that can be restarted later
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
    device->engineFresh = 1;
    device->transferAreaSize = kTransferBufferCount * kTransferBufferBytes;
    device->transferArea = static_cast<PUCHAR>(AllocateNonPaged(device->transferAreaSize));
    device->status = static_cast<StatusBlock*>(AllocateNonPaged(sizeof(StatusBlock)));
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

    const NTSTATUS status = Initialise(device, false);
    if (!NT_SUCCESS(status)) {
        DestroyUsbAudioDevice(device);
        return status;
    }
    *created = device;
    return STATUS_SUCCESS;
}

NTSTATUS ResumeUsbAudioDevice(UsbAudioDevice* device)
{
    return Initialise(device, true);
}

void HaltUsbAudioDevice(UsbAudioDevice* device)
{
    InterlockedExchange(&device->engine.stopRequested, 1);
    SaveSettings(&device->engine);
    for (ULONG i = 0; i < kHaltSignals; ++i) SignalEventSlot(device, kHaltEventSlot);
    for (ULONG slot = 0; slot < kHaltClearedSlots; ++slot) ReleaseEventSlot(device, slot);
}

void DestroyUsbAudioDevice(UsbAudioDevice* device)
{
    if (device == nullptr || InterlockedExchange(&device->halting, 1) != 0) return;
    StreamEngine* engine = &device->engine;
    ReleaseDeviceMappings(device);
    StopStreaming(engine);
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

NTSTATUS StartStreaming(StreamEngine* engine)
{
    if (IsStreaming(engine)) StopStreaming(engine);
    ComputeSizes(engine);
    if (!AnyRingExists(engine)) SelectStreamingInterfaces(&engine->usb, true);
    RequestSampleFrequency(engine, engine->sampleRate);
    return StartRings(engine);
}

void StopStreaming(StreamEngine* engine)
{
    if (engine->rings[ULONG(RingRole::Playback)] != nullptr) {
        StreamLocks locks(engine);
        ClearRouting(engine->mixer, &engine->periods);
    }
    engine->owner->status->keepAlive = 0;
    if (InterlockedCompareExchange(&gStopInProgress, 1, 0) == 0) {
        InterlockedExchange(&engine->running, 0);
        StopRing(engine, RingRole::Playback);
        StopRing(engine, RingRole::Capture);
        StopRing(engine, RingRole::Feedback);
        ClearMeters(engine->owner->status);
        InterlockedExchange(&engine->running, 0);
        InterlockedExchange(&gStopInProgress, 0);
    }
    if (!AnyRingExists(engine)) SelectStreamingInterfaces(&engine->usb, false);
    InterlockedExchange(&engine->stopRequested, 1);
}

NTSTATUS RequestSampleFrequency(StreamEngine* engine, ULONG rate)
{
    const NTSTATUS status = SendSampleFrequency(engine->physicalDevice, rate);
    if (NT_SUCCESS(status)) {
        engine->sampleRate = engine->owner->status->sampleRate = rate;
        engine->settings.sampleRate = rate;
        SetBufferSize(engine, engine->bufferSize);
    }
    SignalEventSlot(engine->owner, kRateChangeEventSlot);
    return status;
}

NTSTATUS SetSampleRate(StreamEngine* engine, ULONG rate, bool force)
{
    const bool differs = rate != engine->sampleRate;
    if (!IsStreaming(engine)) return differs ? RequestSampleFrequency(engine, rate) : STATUS_SUCCESS;
    if (!differs && !force) return STATUS_SUCCESS;
    StopStreaming(engine);
    // A rate the device refuses is not recorded; streaming resumes at the old one.
    NTSTATUS status = differs ? RequestSampleFrequency(engine, rate) : STATUS_SUCCESS;
    const NTSTATUS startStatus = StartStreaming(engine);
    return NT_SUCCESS(status) ? startStatus : status;
}

NTSTATUS SetBufferSize(StreamEngine* engine, ULONG frames)
{
    if (frames < kMinBufferSize) frames = kMinBufferSize;
    if (frames > kMaxBufferSize) frames = kMaxBufferSize;
    StatusBlock* status = engine->owner->status;
    engine->bufferSize = status->bufferSize = frames;
    engine->settings.bufferSize = frames;

    const bool wasRunning = IsStreaming(engine);
    Mixer* mixer = engine->mixer;
    uint32_t savedMasks[kClients][kDirections];
    RtlCopyMemory(savedMasks, mixer->channelMask, sizeof savedMasks);
    if (wasRunning) StopStreaming(engine);
    ComputeSizes(engine);
    SaveSettings(engine);
    if (!wasRunning) return STATUS_SUCCESS;

    const NTSTATUS startStatus = StartStreaming(engine);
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

void SetStreamEnabled(StreamEngine* engine, ULONG client, ULONG direction, ULONG channel, bool on)
{
    Mixer* mixer = engine->mixer;
    if (!on) {
        SwitchChannelOff(mixer, &engine->periods, engine->owner->status, client, direction, channel);
        return;
    }
    if (RingIsDead(engine, RingRole::Playback)) InterlockedExchange(&engine->playbackAlive, 0);
    if (RingIsDead(engine, RingRole::Capture)) InterlockedExchange(&engine->captureAlive, 0);
    if (engine->playbackAlive == 0 || engine->captureAlive == 0) StopStreaming(engine);

    const bool anyBefore = AnyChannelOn(mixer);
    if (client != kClientAsio) SetChannelBit(mixer, client, direction, channel, true);  // ASIO bits come whole
    if (!anyBefore) {
        if (!IsStreaming(engine)) StartStreaming(engine);
        engine->periods.capturePeriodReady = false;
        engine->periods.playbackMixPending = false;
        if (!IsStreaming(engine)) SetChannelBit(mixer, client, direction, channel, false);
    }
    if (direction == kDirectionCapture && channel < kMixChannels) ResetRouteFifo(mixer, client, channel);
}

void SignalEventSlot(UsbAudioDevice* device, ULONG slot)
{
    if (device->eventSlots[slot] != nullptr) KeSetEvent(device->eventSlots[slot], IO_NO_INCREMENT, FALSE);
}

void NotifyAsioClient(StreamEngine* engine, ULONG deliveredPeriods)
{
    if (!ClientHasChannelOn(engine->mixer, kClientAsio) || engine->functionDevice == nullptr) return;
    ControlDeviceExtension* extension = FunctionExtension(engine->functionDevice);
    PIRP irp = IoCsqRemoveNextIrp(&extension->cancelSafeQueue, nullptr);
    if (irp == nullptr) {
        ++engine->missedNotifications;
        return;
    }
    StatusBlock* status = engine->owner->status;
    status->pendingSamples += deliveredPeriods * engine->bufferSize;
    auto* block = static_cast<ControlRequest*>(irp->AssociatedIrp.SystemBuffer);
    block->arg32 = ULONG64(KeQueryPerformanceCounter(nullptr).QuadPart);
    block->arg24 = engine->missedNotifications;
    engine->missedNotifications = 0;
    CompleteRequest(irp, STATUS_SUCCESS, sizeof(ControlRequest));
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
