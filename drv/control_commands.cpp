// Group 2 (ASIO streaming) and group 3 (settings) commands of the control interface.
#include "drv/asio_client.h"
#include "drv/audio/settings_rules.h"
#include "drv/control.h"

namespace nodral {
namespace {

constexpr ULONG kAsioStartedEventSlots[] = {1, 2};
constexpr ULONG kRateEventSlot = 0;
constexpr ULONG kHaltEventSlotRegistration = 4;
constexpr ULONG kPlaybackBitsMask = 0xFFFF;
constexpr ULONG kAnyClient = 3;  // above: the activity query looks at every client

bool ChannelOn(const Mixer* mixer, ULONG client, ULONG direction)
{
    return (mixer->channelMask[client][direction] & 0x3) != 0;
}

bool AnyClientChannelOn(const Mixer* mixer)
{
    for (ULONG client = 0; client < kClients; ++client) {
        if (ChannelOn(mixer, client, kDirectionPlayback) || ChannelOn(mixer, client, kDirectionCapture)) return true;
    }
    return false;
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
}

// (2,7): channels 0 and 1 of the ASIO client per the bits; a start then
// writes the whole masks and tells the registered events.
void StartStopAsio(UsbAudioDevice* device, const ControlRequest& request)
{
    StreamEngine* engine = &device->engine;
    const bool start = request.arg72 == 1;
    const ULONG bits[kDirections] = {request.arg96, request.arg100};
    {
        ConfigurationScope configuration(engine);
        for (ULONG direction = 0; direction < kDirections; ++direction) {
            for (ULONG channel = 0; channel < kMixChannels; ++channel) {
                if (bits[direction] & (1u << channel)) {
                    SetStreamEnabledLocked(engine, kClientAsio, direction, channel, start);
                }
            }
        }
        if (!start) return;
        engine->mixer->channelMask[kClientAsio][kDirectionPlayback] = request.arg96;
        engine->mixer->channelMask[kClientAsio][kDirectionCapture] = request.arg100;
    }
    for (ULONG slot : kAsioStartedEventSlots) SignalEventSlot(device, slot);
}

// Commands that start streaming or send requests to the device. A halted
// device (stopped, or gone) refuses them: it does no USB I/O until a new start.
bool StartsOrReconfigures(const ControlRequest& request)
{
    if (request.group == kGroupAsio) {
        switch (request.command) {
        case 2:
            return true;
        case 4:
        case 8:
            return request.arg72 != 0;
        case 7:
            return request.arg72 == 1;
        default:
            return false;
        }
    }
    return request.group == kGroupSettings && (request.command == 2 || request.command == 4 || request.command == 9);
}

ULONG ActivityQuery(const Mixer* mixer, ULONG client, LONG direction)
{
    if (client > kAnyClient) {
        for (ULONG c = 0; c < kClients; ++c) {
            if (ChannelOn(mixer, c, kDirectionPlayback) || ChannelOn(mixer, c, kDirectionCapture)) return c + 1;
        }
        return 0;
    }
    if (direction < 0) return ChannelOn(mixer, client, kDirectionPlayback) || ChannelOn(mixer, client, kDirectionCapture);
    return ChannelOn(mixer, client, direction == 0 ? kDirectionPlayback : kDirectionCapture);
}

NTSTATUS ReadSettingsBlock(const ControlRequest& request, SettingsBlock* block)
{
    return KmCopyFromUser(block, reinterpret_cast<const void*>(request.arg16), sizeof *block);
}

}  // namespace

NTSTATUS AsioCommand(ControlDeviceExtension*, UsbAudioDevice* device, ControlRequest& request)
{
    StreamEngine* engine = &device->engine;
    if (StartsOrReconfigures(request) && IsHalted(device)) return STATUS_DEVICE_NOT_READY;
    switch (request.command) {
    case 1:
        return RegisterEventSlot(device, ULONG(request.arg24) == 1 ? 1 : 2, request.arg16);
    case 2:
        return SetSampleRate(engine, request.arg40, true);
    case 3:
        return LookupSharedBuffer(device, request.clientToken);
    case 4:
        SwitchAsioChannels(engine, request.arg68, request.arg72 != 0);
        request.arg72 = 0;
        return STATUS_SUCCESS;
    case 5:
        return AllocateSharedBuffer(device, request);
    case 7:
        StartStopAsio(device, request);
        request.arg72 = 0;
        return STATUS_SUCCESS;
    case 8: {
        ConfigurationScope configuration(engine);
        engine->periods.playbackMixPending = false;
        engine->periods.capturePeriodReady = false;
        if (request.arg72 != 0) StartStreamingLocked(engine);
        return STATUS_SUCCESS;
    }
    case 9:
        request.arg72 = ClientHasChannelOn(engine->mixer, kClientAsio) ? device->status->keepAlive : 0;
        return STATUS_SUCCESS;
    case 10:
    case 16:
        return STATUS_SUCCESS;
    case 13:
        return MapStatusBlock(device, 2, request);
    case 14:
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
    case 1:
        return KmCopyToUser(reinterpret_cast<PVOID>(request.arg16), &engine->settings, sizeof engine->settings);
    case 2:
    case 9:
        status = ReadSettingsBlock(request, &block);
        if (!NT_SUCCESS(status)) return status;
        status = ApplySettings(engine, block);
        if (NT_SUCCESS(status) && request.command == 9) SaveSettings(engine);
        return status;
    case 3:
        return MapStatusBlock(device, 1, request);
    case 4:
        if (request.arg40 < kMinBufferSize) return STATUS_INVALID_PARAMETER;
        if (request.arg44 == 1 && AnyClientChannelOn(engine->mixer)) return STATUS_INVALID_PARAMETER;
        return SetBufferSize(engine, request.arg40);
    case 5:
        request.arg40 = device->status != nullptr ? device->engine.bufferSize : kDefaultBufferSize;
        return STATUS_SUCCESS;
    case 6:
    case 8:
    case 17:
    case 18:
    case 19:
    case 20:
        return STATUS_SUCCESS;
    case 7:
        return RegisterEventSlot(device, kRateEventSlot, request.arg80);
    case 10:
        request.arg88 = ActivityQuery(engine->mixer, request.arg48, request.arg52);
        return STATUS_SUCCESS;
    case 16:
        return RegisterEventSlot(device, kHaltEventSlotRegistration, request.arg80);
    case 21:
        StopStreaming(engine);
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace nodral
