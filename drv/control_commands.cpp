// Group 2 (ASIO streaming) and group 3 (settings) commands of the control interface.
#include "drv/asio_client.h"
#include "drv/audio/settings_rules.h"
#include "drv/control.h"

namespace nodral {
namespace {

constexpr ULONG kAsioStartedEventSlots[] = {1, 2};
constexpr ULONG kRateEventSlot = 0;
constexpr ULONG kHaltEventSlotRegistration = 4;
constexpr ULONG kAnyClient = 3;  // above: the activity query looks at every client

// Whether channel 0 or 1, the two the mixer uses, is on (unlike the mixer's
// AnyChannelOn, which looks at every bit of every mask).
bool MixChannelOn(const Mixer* mixer, ULONG client, ULONG direction)
{
    return (mixer->channelMask[client][direction] & 0x3) != 0;
}

bool ClientMixChannelOn(const Mixer* mixer, ULONG client)
{
    return MixChannelOn(mixer, client, kDirectionPlayback) || MixChannelOn(mixer, client, kDirectionCapture);
}

bool AnyClientMixChannelOn(const Mixer* mixer)
{
    for (ULONG client = 0; client < kClients; ++client) {
        if (ClientMixChannelOn(mixer, client)) return true;
    }
    return false;
}

// The process switching ASIO channels on owns them until they are all off
// again (or it goes). Called with the configuration lock held.
void NoteAsioOwnerLocked(UsbAudioDevice* device, bool switchedOn)
{
    if (switchedOn) {
        TakeAsioOwnershipLocked(device);
    } else if (!ClientHasChannelOn(device->engine.mixer, kClientAsio)) {
        DropAsioOwnershipLocked(device);
    }
}

// (2,4): bits 0-15 playback, 16-31 capture. Switching on starts streaming if
// needed but sets no bit; the ASIO bits are written whole by (2,7).
void SwitchAsioChannels(StreamEngine* engine, ULONG bits, bool on)
{
    ConfigurationScope configuration(engine);
    for (ULONG bit = 0; bit < 32; ++bit) {
        if ((bits & (1u << bit)) == 0) continue;
        const ULONG direction = bit < 16 ? kDirectionPlayback : kDirectionCapture;
        SetStreamEnabledLocked(engine, kClientAsio, direction, bit & 0xF, on);
    }
    NoteAsioOwnerLocked(engine->owner, on);
}

// An ASIO start with no other client streaming starts both USB directions
// afresh on one frame, so the round trip is the same on every start (and is
// what getLatencies reports). Another client's stream is left running: a
// restart would be a gap in it. The starting client keeps its keep-alive
// word, which a stop clears.
void RestartForAsioLocked(UsbAudioDevice* device)
{
    const ULONG keepAlive = device->status->keepAlive;
    StartStreamingLocked(&device->engine);
    device->status->keepAlive = keepAlive;
}

// (2,7): channels 0 and 1 of the ASIO client per the bits; a start then
// writes the whole masks and tells the registered events.
void StartStopAsio(UsbAudioDevice* device, const ControlRequest& request)
{
    StreamEngine* engine = &device->engine;
    const bool start = request.switchOn == 1;
    const ULONG bits[kDirections] = {request.playbackBits, request.captureBits};
    {
        ConfigurationScope configuration(engine);
        if (start && !AnyClientMixChannelOn(engine->mixer)) RestartForAsioLocked(device);
        for (ULONG direction = 0; direction < kDirections; ++direction) {
            for (ULONG channel = 0; channel < kMixChannels; ++channel) {
                if (bits[direction] & (1u << channel)) {
                    SetStreamEnabledLocked(engine, kClientAsio, direction, channel, start);
                }
            }
        }
        NoteAsioOwnerLocked(device, start);
        if (!start) return;
        StreamLocks locks(engine);  // the completions read the masks
        engine->mixer->channelMask[kClientAsio][kDirectionPlayback] = request.playbackBits;
        engine->mixer->channelMask[kClientAsio][kDirectionCapture] = request.captureBits;
    }
    for (ULONG slot : kAsioStartedEventSlots) SignalEventSlot(device, slot);
}

// Commands that start streaming or send requests to the device. A halted
// device (stopped, or gone) refuses them: it does no USB I/O until a new start.
bool StartsOrReconfigures(const ControlRequest& request)
{
    if (request.group == kGroupAsio) {
        switch (request.command) {
        case kAsioSetSampleRate:
            return true;
        case kAsioSwitchChannels:
        case kAsioRestart:
            return request.switchOn != 0;
        case kAsioStartStop:
            return request.switchOn == 1;
        default:
            return false;
        }
    }
    return request.group == kGroupSettings &&
           (request.command == kSettingsApply || request.command == kSettingsSetBufferSize ||
            request.command == kSettingsApplyAndSave);
}

ULONG ActivityQuery(const Mixer* mixer, ULONG client, LONG direction)
{
    if (client > kAnyClient) {
        for (ULONG c = 0; c < kClients; ++c) {
            if (ClientMixChannelOn(mixer, c)) return c + 1;
        }
        return 0;
    }
    if (direction < 0) return ClientMixChannelOn(mixer, client);
    return MixChannelOn(mixer, client, direction == 0 ? kDirectionPlayback : kDirectionCapture);
}

NTSTATUS ReadSettingsBlock(const ControlRequest& request, SettingsBlock* block)
{
    return KmCopyFromUser(block, reinterpret_cast<const void*>(request.settingsAddress), sizeof *block);
}

}  // namespace

NTSTATUS AsioCommand(ControlDeviceExtension*, UsbAudioDevice* device, ControlRequest& request)
{
    StreamEngine* engine = &device->engine;
    if (StartsOrReconfigures(request) && IsHalted(device)) return STATUS_DEVICE_NOT_READY;
    switch (request.command) {
    case kAsioRegisterStartEvent:
        return RegisterEventSlot(device, ULONG(request.startEventSlot) == 1 ? 1 : 2, request.startEvent);
    case kAsioSetSampleRate:
        return SetSampleRate(engine, request.sampleRate, true);
    case kAsioLookUpSharedBuffer:
        return LookupSharedBuffer(device, request.clientToken);
    case kAsioSwitchChannels:
        SwitchAsioChannels(engine, request.switchBits, request.switchOn != 0);
        request.switchOn = 0;
        return STATUS_SUCCESS;
    case kAsioAllocateSharedBuffer:
        return AllocateSharedBuffer(device, request);
    case kAsioStartStop:
        StartStopAsio(device, request);
        request.switchOn = 0;
        return STATUS_SUCCESS;
    case kAsioRestart: {
        ConfigurationScope configuration(engine);
        DropPendingPeriods(engine);
        if (request.switchOn != 0) StartStreamingLocked(engine);
        return STATUS_SUCCESS;
    }
    case kAsioOwner:
        request.asioOwner = ClientHasChannelOn(engine->mixer, kClientAsio) ? device->status->keepAlive : 0;
        return STATUS_SUCCESS;
    case 10:  // accepted, no effect
    case 16:
        return STATUS_SUCCESS;
    case kAsioMapStatus:
        return MapStatusBlock(device, 2, request);
    case kAsioRegisterRing:
        return RegisterChannelRing(device, request);
    case kParkNotification:
        // Parking belongs to the notification code; on this code it would never complete.
        return STATUS_INVALID_DEVICE_REQUEST;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS SettingsCommand(UsbAudioDevice* device, ControlRequest& request)
{
    StreamEngine* engine = &device->engine;
    if (StartsOrReconfigures(request) && IsHalted(device)) return STATUS_DEVICE_NOT_READY;
    SettingsBlock block;
    NTSTATUS status = STATUS_SUCCESS;
    switch (request.command) {
    case kSettingsRead: {
        {
            ConfigurationScope configuration(engine);  // a reconfiguration may be writing it
            block = engine->settings;
        }
        return KmCopyToUser(reinterpret_cast<PVOID>(request.settingsAddress), &block, sizeof block);
    }
    case kSettingsApply:
    case kSettingsApplyAndSave:
        status = ReadSettingsBlock(request, &block);
        if (!NT_SUCCESS(status)) return status;
        status = ApplySettings(engine, block);
        if (NT_SUCCESS(status) && request.command == kSettingsApplyAndSave) SaveSettings(engine);
        return status;
    case kSettingsMapStatus:
        return MapStatusBlock(device, 1, request);
    case kSettingsSetBufferSize:
        if (request.bufferSize < kMinBufferSize) return STATUS_INVALID_PARAMETER;
        if (request.refuseWhileStreaming == 1 && AnyClientMixChannelOn(engine->mixer)) return STATUS_INVALID_PARAMETER;
        return SetBufferSize(engine, request.bufferSize);
    case kSettingsBufferSize: {
        ConfigurationScope configuration(engine);  // a reconfiguration may be writing it
        request.bufferSize = device->status != nullptr ? device->engine.bufferSize : kDefaultBufferSize;
        return STATUS_SUCCESS;
    }
    case 6:  // accepted, no effect
    case 8:
    case 17:
    case 18:
    case 19:
    case 20:
        return STATUS_SUCCESS;
    case kSettingsRegisterRateEvent:
        return RegisterEventSlot(device, kRateEventSlot, request.settingsEvent);
    case kSettingsActivity:
        request.activity = ActivityQuery(engine->mixer, request.queryClient, request.queryDirection);
        return STATUS_SUCCESS;
    case kSettingsRegisterHaltEvent:
        return RegisterEventSlot(device, kHaltEventSlotRegistration, request.settingsEvent);
    case kSettingsStopStreaming:
        StopStreaming(engine);
        return STATUS_SUCCESS;
    case kSettingsDeviceDelays: {
        ConfigurationScope configuration(engine);  // a start may be loading them
        request.inputDelayFrames = engine->delays.inputFrames;
        request.outputDelayFrames = engine->delays.outputFrames;
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace nodral
