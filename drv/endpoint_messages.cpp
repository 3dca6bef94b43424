// MessageDisPatch: the endpoint driver's direct calls into the engine.
#include "drv/endpoint_messages.h"

#include "drv/usb_audio_device.h"

namespace nodral {
namespace {

constexpr ULONG kEndpointIndexes = 16;
constexpr ULONG kStopFlagsOnly = 4;  // type 4 with +0 = 4 clears the period flags only
constexpr ULONG kForcedRateMode = 3;
constexpr ULONG kDefaultPeriodFrames = 256;

bool SlotInRange(ULONG direction, ULONG index)
{
    return direction < kDirections && index < kEndpointIndexes;
}

// Switches the channels 2 x endpoint index + i, i < count, of the endpoint client.
void SwitchStreamChannels(StreamEngine* engine, const EndpointMessage& message, bool on)
{
    const ULONG direction = message.arg0;
    if (direction >= kDirections) return;
    for (ULONG i = 0; i < message.arg12; ++i) {
        const ULONG channel = 2 * message.arg4 + i;
        if (channel >= 32) break;  // no such channel bit
        SetStreamEnabled(engine, kClientEndpoint, direction, channel, on);
    }
}

// Type 24: the stream's FrameRing for each of its channels; NULL withdraws it.
// Changed under both stream locks, so no pass still uses a withdrawn ring.
void RegisterStreamRing(StreamEngine* engine, const EndpointMessage& message)
{
    auto* ring = reinterpret_cast<FrameRing*>(message.arg16);
    StreamLocks locks(engine);
    for (ULONG i = 0; i < message.arg12; ++i) {
        if (!SetClientRing(engine->mixer, kClientEndpoint, message.arg0, 2 * message.arg4 + i, ring)) break;
    }
}

void RegisterPeriodRoutine(UsbAudioDevice* device, const EndpointMessage& message)
{
    const ULONG direction = message.arg0;
    const ULONG index = message.arg8;
    if (!SlotInRange(direction, index)) return;
    StreamEngine* engine = &device->engine;
    KSPIN_LOCK* lock = direction == kDirectionPlayback ? &engine->playbackLock : &engine->captureLock;
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    EndpointClockSlot& slot = device->endpointSlots[direction][index];
    PeriodClockArm(&slot.clock, message.arg4);
    slot.routine = reinterpret_cast<StreamTickRoutine>(message.arg24);
    slot.context = reinterpret_cast<void*>(message.arg32);
    KeReleaseSpinLock(lock, irql);
}

NTSTATUS RequestRate(UsbAudioDevice* device, const EndpointMessage& message)
{
    StreamEngine* engine = &device->engine;
    const ULONG rate = message.arg4;
    const ULONG mode = ULONG(message.arg16 >> 32);
    if (AnyChannelOn(engine->mixer)) {
        if (rate == device->engine.sampleRate) return STATUS_SUCCESS;
        device->status->rateChangeRequested = 1;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    SetSampleRate(engine, rate, mode == kForcedRateMode);
    return STATUS_SUCCESS;
}

}  // namespace

void MessageDisPatch(void* engine, uint32_t type, EndpointMessage* message)
{
    auto* device = static_cast<UsbAudioDevice*>(engine);
    switch (type) {
    case 0:  // stream descriptions: nothing in the engine depends on them
    case 1:
    case 2:
        return;
    case 3:
        if (device != nullptr) SwitchStreamChannels(&device->engine, *message, true);
        return;
    case 4:
        if (device == nullptr) return;
        if (message->arg0 == kStopFlagsOnly) {
            DropPendingPeriods(&device->engine);
            return;
        }
        SwitchStreamChannels(&device->engine, *message, false);
        return;
    case 5:
        message->arg24 = ULONG(device == nullptr ? STATUS_INVALID_DEVICE_STATE : RequestRate(device, *message));
        return;
    case 6:
        message->arg12 = device != nullptr ? device->engine.sampleRate : 0;
        message->arg8 = 0;
        message->arg4 = 0;
        return;
    case 12:
        if (device == nullptr) {
            message->arg0 = 0;
        } else {
            message->arg0 = device->status != nullptr ? device->engine.bufferSize : kDefaultPeriodFrames;
        }
        return;
    case 18:
        message->arg8 = 0;
        return;
    case 19:
        message->arg0 = 2;
        message->arg4 = 2;
        return;
    case 20:
        message->arg0 = 32;
        message->arg4 = 32;
        return;
    case 22:
        message->arg0 = device != nullptr && InterlockedExchange(&device->engineFresh, 0) != 0;
        return;
    case 23:
        if (device != nullptr) SetSampleRate(&device->engine, message->arg0, true);
        return;
    case 24:
        if (device != nullptr) RegisterStreamRing(&device->engine, *message);
        return;
    case 25:
        if (device != nullptr) RegisterPeriodRoutine(device, *message);
        return;
    default:
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "No address in MessageDisPatch %i\n", int(type));
        return;
    }
}

}  // namespace nodral
