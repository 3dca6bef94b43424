// Event slots: user events registered by handle, signalled by the engine.
// Each slot holds one reference on its event. eventSlotLock guards the
// pointers: a signal takes its own reference under it, so a registration or
// a halt that replaces the event at the same time only drops the slot's.
#include "drv/usb_audio_device.h"

namespace nodral {
namespace {

// Puts `event` (referenced, or null) into the slot and returns what was there.
PKEVENT ExchangeEventSlot(UsbAudioDevice* device, ULONG slot, PKEVENT event)
{
    KIRQL irql;
    KeAcquireSpinLock(&device->eventSlotLock, &irql);
    PKEVENT old = device->eventSlots[slot];
    device->eventSlots[slot] = event;
    KeReleaseSpinLock(&device->eventSlotLock, irql);
    return old;
}

}  // namespace

NTSTATUS RegisterEventSlot(UsbAudioDevice* device, ULONG slot, ULONG64 handle)
{
    PASSIVE_CODE();
    PVOID object = nullptr;
    if (handle != 0) {
        // The driver sets the event: the caller's handle must allow that.
        const NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(handle), EVENT_MODIFY_STATE,
                                                          *ExEventObjectType, UserMode, &object, nullptr);
        if (!NT_SUCCESS(status)) return status;
    }
    PKEVENT old = ExchangeEventSlot(device, slot, static_cast<PKEVENT>(object));
    if (old != nullptr) ObDereferenceObject(old);
    return STATUS_SUCCESS;
}

void SignalEventSlot(UsbAudioDevice* device, ULONG slot)
{
    KIRQL irql;
    KeAcquireSpinLock(&device->eventSlotLock, &irql);
    PKEVENT event = device->eventSlots[slot];
    if (event != nullptr) ObReferenceObject(event);
    KeReleaseSpinLock(&device->eventSlotLock, irql);
    if (event == nullptr) return;
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(event);
}

void ReleaseEventSlot(UsbAudioDevice* device, ULONG slot)
{
    PKEVENT old = ExchangeEventSlot(device, slot, nullptr);
    if (old != nullptr) ObDereferenceObject(old);
}

}  // namespace nodral
