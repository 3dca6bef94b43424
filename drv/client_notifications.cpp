// What the engine tells its clients from the completions: the ASIO client's
// inverted call, once per capture transfer, and the period clock of the
// endpoint driver's render stream. Both run at DISPATCH_LEVEL under the
// capture or playback lock.
#include "drv/usb_audio_device.h"
#include "shared/control_request.h"

namespace nodral {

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
    // The counter where the delivered periods end: frames of the next period
    // that came with this transfer are taken off, so the client can place
    // every sample it is given in time.
    LARGE_INTEGER frequency;
    const LONG64 now = KeQueryPerformanceCounter(&frequency).QuadPart;
    LONG64 past = 0;
    if (engine->sampleRate != 0) {
        past = LONG64(engine->periods.capturePosition) * frequency.QuadPart / LONG64(engine->sampleRate);
    }
    block->timeStamp = ULONG64(now > past ? now - past : 0);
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
