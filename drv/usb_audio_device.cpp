// The UsbAudioDevice's lifetime: created at start (descriptors read, the
// configuration selected, the stored settings applied, streaming started),
// resumed after sleep, halted when the device stops or goes away (nothing
// starts any more, no transfer stays out, the halt event is signalled) and
// destroyed at removal or when a start replaces it. PASSIVE_LEVEL throughout;
// the configuration lock is taken around every engine change.
#include "drv/asio_client.h"
#include "drv/audio/settings_rules.h"
#include "drv/usb_audio_device.h"

namespace nodral {
namespace {

constexpr ULONG kFeedbackSlotsBytes = kMaxTransfersPerRing * kFeedbackBytes;
constexpr ULONG kHaltSignals = 6;
constexpr ULONG kHaltClearedSlots = 5;  // slots 0..4
constexpr LONGLONG kTeardownPause = -1 * 10'000;  // 1 ms, relative

void FreeDeviceMemory(UsbAudioDevice* device)
{
    StreamEngine* engine = &device->engine;
    FreePool(engine->routeFifoPool, kEngineTag);
    FreePool(engine->mixer, kEngineTag);
    FreePool(engine->periodStorage[0], kEngineTag);
    FreePool(engine->periodStorage[1], kEngineTag);
    FreePool(engine->feedbackSlots, kEngineTag);
    FreeWatchdog(engine);
    FreePool(device->status, kStatusTag);
    FreePool(device->transferArea, kEngineTag);
    FreePool(device, kDeviceTag);
}

// Runs the engine's start-up sequence; on a fresh start also reads the
// descriptors, configures the device and loads the stored settings. Called
// with the configuration lock held.
NTSTATUS Initialise(UsbAudioDevice* device, bool resume)
{
    StreamEngine* engine = &device->engine;
    // On a resume the watchdog or a client may have restarted the rings
    // already: their completions read what is rewritten below.
    if (IsStreaming(engine)) StopStreamingLocked(engine);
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
        engine->delays = LoadDeviceDelays(engine);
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
    PASSIVE_CODE();
    *created = nullptr;
    auto* device = static_cast<UsbAudioDevice*>(AllocateNonPaged(sizeof(UsbAudioDevice), kDeviceTag));
    if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    StreamEngine* engine = &device->engine;
    device->functionDevice = functionDevice;
    InitializePassiveLock(&device->configurationLock);
    KeInitializeSpinLock(&device->eventSlotLock);
    device->engineFresh = 1;
    device->transferAreaSize = kTransferBufferCount * kTransferBufferBytes;
    device->transferArea = static_cast<PUCHAR>(AllocateNonPaged(device->transferAreaSize, kEngineTag));
    device->status = static_cast<StatusBlock*>(AllocatePages(sizeof(StatusBlock), kStatusTag));
    engine->feedbackSlots = static_cast<ULONG*>(AllocateNonPaged(kFeedbackSlotsBytes, kEngineTag));
    engine->periodStorage[0] = static_cast<PUCHAR>(AllocateNonPaged(kMaxPeriodRingBytes, kEngineTag));
    engine->periodStorage[1] = static_cast<PUCHAR>(AllocateNonPaged(kMaxPeriodRingBytes, kEngineTag));
    engine->mixer = static_cast<Mixer*>(AllocateNonPaged(sizeof(Mixer), kEngineTag));
    engine->routeFifoPool = static_cast<int32_t*>(AllocateNonPaged(kRouteFifoPoolBytes, kEngineTag));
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
    PASSIVE_CODE();
    ConfigurationScope configuration(&device->engine);
    if (IsHalted(device)) return STATUS_DEVICE_NOT_READY;
    return Initialise(device, true);
}

void HaltUsbAudioDevice(UsbAudioDevice* device)
{
    PASSIVE_CODE();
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
    PASSIVE_CODE();
    if (device == nullptr || InterlockedExchange(&device->halting, 1) != 0) return;
    StreamEngine* engine = &device->engine;
    StopWatchdog(engine);
    ReleaseDeviceMappings(device);
    {
        ConfigurationScope configuration(engine);
        InterlockedExchange(&device->halted, 1);
        StopStreamingLocked(engine);
        DropAsioOwnershipLocked(device);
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

}  // namespace nodral
