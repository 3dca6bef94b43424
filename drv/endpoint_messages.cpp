// MessageDisPatch: the endpoint driver's direct calls into the engine.
#include "drv/endpoint_messages.h"

#include "drv/usb_audio_device.h"

namespace nodral {
namespace {

// Endpoint indexes 0 to 15 are accepted for a period clock slot; anything at or beyond this is
// dropped before the slot array is touched.
constexpr ULONG kEndpointIndexes = 16;
constexpr ULONG kDefaultPeriodFrames = 256;  // answered before a status block exists

// Message 12's latency words, from what the engine buffers, as the ASIO
// driver's getLatencies counts it; a capture transfer's frames arrive as it
// completes. Then the device's own delays.
void AnswerStreamLatency(const StreamEngine& engine, EndpointMessage* message)
{
    message->playbackFifoFrames = PlaybackTransferFrames(engine.latency, engine.sampleRate);
    // One millisecond of frames at the current rate: at 48000 Hz this answers 48, at 44100 Hz it
    // answers 44, since the division truncates.
    message->captureFifoFrames = engine.sampleRate / 1000;
    message->outputDelayFrames = engine.delays.outputFrames;
    message->inputDelayFrames = engine.delays.inputFrames;
}

bool SlotInRange(ULONG direction, ULONG index)
{
    return direction < kDirections && index < kEndpointIndexes;
}

// Switches the channels 2 x endpoint index + i, i < count, of the endpoint client.
void SwitchStreamChannels(StreamEngine* engine, const EndpointMessage& message, bool on)
{
    const ULONG direction = message.direction;
    if (direction >= kDirections) return;
    for (ULONG i = 0; i < message.channelCount; ++i) {
        // Each endpoint owns a pair of channel bits: endpoint index 3 with a count of 2 switches
        // channels 6 and 7.
        const ULONG channel = 2 * message.endpointIndex + i;
        // Index 15 still reaches channels 30 and 31; index 16 stops at once, so the rest of the
        // count is ignored rather than wrapped.
        if (channel >= 32) break;  // no such channel bit
        SetStreamEnabled(engine, kClientEndpoint, direction, channel, on);
    }
}

// Type 24: the stream's FrameRing for each of its channels; NULL withdraws it.
// Changed under both stream locks, so no pass still uses a withdrawn ring.
void RegisterStreamRing(StreamEngine* engine, const EndpointMessage& message)
{
    // Both stream locks are held for the whole loop, so every channel of the endpoint changes ring
    // in one step as seen by either pass.
    StreamLocks locks(engine);
    for (ULONG i = 0; i < message.channelCount; ++i) {
        const ULONG channel = 2 * message.endpointIndex + i;
        // The direction is not checked here; the loop stops at the first channel SetClientRing
        // refuses, leaving earlier channels already changed.
        if (!SetClientRing(engine->mixer, kClientEndpoint, message.direction, channel, message.ring)) break;
    }
}

void RegisterPeriodRoutine(UsbAudioDevice* device, const EndpointMessage& message)
{
    const ULONG direction = message.direction;
    const ULONG index = message.clockIndex;
    // A direction or clock index out of range is ignored without any answer to the caller.
    if (!SlotInRange(direction, index)) return;
    StreamEngine* engine = &device->engine;
    // Arming, routine and context change under the direction's own stream lock, so anything
    // reading the slot under that lock sees all three change together.
    KSPIN_LOCK* lock = direction == kDirectionPlayback ? &engine->playbackLock : &engine->captureLock;
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    EndpointClockSlot& slot = device->endpointSlots[direction][index];
    PeriodClockArm(&slot.clock, message.periodFrames);
    slot.routine = message.tickRoutine;
    slot.context = message.tickContext;
    KeReleaseSpinLock(lock, irql);
}

NTSTATUS RequestRate(UsbAudioDevice* device, const EndpointMessage& message)
{
    StreamEngine* engine = &device->engine;
    const ULONG rate = message.requestedRate;
    // While any channel streams, the rate can only be confirmed: the same rate succeeds, while a
    // different one sets rateChangeRequested in the status block, when one exists, and fails.
    if (AnyChannelOn(engine->mixer)) {
        if (rate == device->engine.sampleRate) return STATUS_SUCCESS;
        if (device->status != nullptr) device->status->rateChangeRequested = 1;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // With nothing streaming, the rate is always applied; it is forced only when rateMode is
    // exactly kRequestRateForced.
    SetSampleRate(engine, rate, message.rateMode == kRequestRateForced);
    return STATUS_SUCCESS;
}

}  // namespace

void MessageDisPatch(void* engine, uint32_t type, EndpointMessage* message)
{
    auto* device = static_cast<UsbAudioDevice*>(engine);
    switch (type) {
    case kMessageStreamDescription:  // nothing in the engine depends on these
    case kMessageStreamSlot:
    case kMessageNothing:
        return;
    case kMessageStreamStart:
        if (device != nullptr) SwitchStreamChannels(&device->engine, *message, true);
        return;
    case kMessageStreamStop:
        if (device == nullptr) return;
        // The direction field doubles as a flag here: with this value, only pending periods are
        // dropped and no channel is switched.
        if (message->direction == kStreamStopFlagsOnly) {
            DropPendingPeriods(&device->engine);
            return;
        }
        SwitchStreamChannels(&device->engine, *message, false);
        return;
    case kMessageRequestRate:
        // The NTSTATUS travels back reinterpreted as a ULONG in rateStatus.
        message->rateStatus = ULONG(device == nullptr ? STATUS_INVALID_DEVICE_STATE : RequestRate(device, *message));
        return;
    case kMessageQueryRate:
        message->currentRate = device != nullptr ? device->engine.sampleRate : 0;
        message->arg8 = 0;
        message->arg4 = 0;
        return;
    case kMessageQueryBufferSize:
        if (device == nullptr) {
            message->bufferFrames = 0;
        } else {
            // Without a status block, the default period is answered, but the latency words are
            // still filled from the engine.
            message->bufferFrames = device->status != nullptr ? device->engine.bufferSize : kDefaultPeriodFrames;
            AnswerStreamLatency(device->engine, message);
        }
        return;
    case kMessageQueryReserved18:
        message->arg8 = 0;
        return;
    case kMessageQueryChannelCounts:
        message->playbackChannels = 2;
        message->captureChannels = 2;
        return;
    case kMessageQueryContainerBits:
        message->playbackBits = 32;
        message->captureBits = 32;
        return;
    case kMessageQueryFreshDevice:
        // The exchange reads and clears the flag in one step, so two queries after the engine set
        // it answer true and then false.
        message->freshDevice = device != nullptr && InterlockedExchange(&device->engineFresh, 0) != 0;
        return;
    case kMessageForceRate:
        if (device != nullptr) SetSampleRate(&device->engine, message->forcedRate, true);
        return;
    case kMessageRegisterRing:
        if (device != nullptr) RegisterStreamRing(&device->engine, *message);
        return;
    case kMessageRegisterPeriodRoutine:
        if (device != nullptr) RegisterPeriodRoutine(device, *message);
        return;
    default:
        // An unknown type is logged, and the message is returned untouched.
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "No address in MessageDisPatch %i\n", int(type));
        return;
    }
}

}  // namespace nodral
