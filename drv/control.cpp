// The control interface, at PASSIVE_LEVEL in the caller's context.
//
//   IRP_MJ_DEVICE_CONTROL --remove lock--> IOCTL_PAV_WDMIO_CONTROL --state gate--> device rundown
//                                             --> group 1, 2 or 3 (control_commands.cpp, asio_client.cpp)
//                                          IOCTL_PAV_WDMIO_INVERTED_IO --> park (notification_queue.cpp)
//
// A request keeps the remove lock for its run and holds the device through
// rundown protection, so neither removal nor a start that replaces the
// device frees what it uses. Parked requests hold the remove lock until they
// complete. Handle cleanup completes the handle's parked requests and, with
// the process's last handle, releases what the process has mapped and
// switches off the ASIO channels it switched on.
#include "drv/control.h"

#include "drv/asio_client.h"
#include "drv/usb_audio_device.h"
#include "shared/control_codes.h"

namespace nodral {
namespace {

constexpr ULONG kDeviceChannels = 2;  // in each direction

// (2,5), (2,14) and (3,3) release what a client holds; they stay allowed after surprise removal.
bool IsReleasePath(const ControlRequest& request)
{
    return (request.group == kGroupAsio && (request.command == 5 || request.command == 14)) ||
           (request.group == kGroupSettings && request.command == 3);
}

NTSTATUS DeviceCommand(ControlRequest& request)
{
    switch (request.command) {
    case kDeviceHandshake:
        request.handshakeWord1 = kHandshakeAnswer;
        request.handshakeWord2 = kHandshakeAnswer;
        return STATUS_SUCCESS;
    case 4:  // accepted, no effect
    case 5:
    case 8:
    case 10:
    case 12:
    case 13:
        return STATUS_SUCCESS;
    case kDeviceChannelCounts:
        request.inputChannels = kDeviceChannels;
        request.outputChannels = kDeviceChannels;
        return STATUS_SUCCESS;
    case kDeviceIdentity:
        request.handshakeWord1 = 1;
        request.handshakeWord2 = 0;
        return STATUS_SUCCESS;
    case kDeviceReserved11:
        request.arg64 = 0;
        return STATUS_SUCCESS;
    case kDeviceReserved14:
        request.mappingId = 1;
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS DispatchToGroup(ControlDeviceExtension* extension, UsbAudioDevice* device, ControlRequest& request)
{
    switch (request.group) {
    case kGroupDevice:
        return DeviceCommand(request);
    case kGroupAsio:
        return AsioCommand(extension, device, request);
    case kGroupSettings:
        return SettingsCommand(device, request);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS DispatchCommand(ControlDeviceExtension* extension, ControlRequest& request)
{
    switch (CurrentPnpState(extension)) {
    case PnpState::NotStarted:
    case PnpState::Started:
        break;
    case PnpState::SurpriseRemoved:
        if (!IsReleasePath(request)) return STATUS_INVALID_DEVICE_REQUEST;
        break;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The device stays while the request runs: a start waits for it before it
    // replaces the device, and refuses requests until the new one is there.
    if (!ExAcquireRundownProtection(&extension->deviceRundown)) return STATUS_DEVICE_NOT_READY;
    UsbAudioDevice* device = extension->device;
    const NTSTATUS status =
        device == nullptr ? STATUS_INVALID_PARAMETER : DispatchToGroup(extension, device, request);
    ExReleaseRundownProtection(&extension->deviceRundown);
    return status;
}

// The whole output buffer goes back to the caller: past the block it carries
// zeros, not what the system buffer held before.
void ZeroBeyondBlock(PIRP irp, ULONG outputLength)
{
    if (outputLength <= sizeof(ControlRequest)) return;
    RtlZeroMemory(static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer) + sizeof(ControlRequest),
                  outputLength - sizeof(ControlRequest));
}

NTSTATUS ControlRequestDispatch(ControlDeviceExtension* extension, PIRP irp, ULONG outputLength)
{
    // METHOD_BUFFERED: the system buffer holds the caller's block and takes the answer.
    ControlRequest request;
    RtlCopyMemory(&request, irp->AssociatedIrp.SystemBuffer, sizeof request);
    const NTSTATUS status = DispatchCommand(extension, request);
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &request, sizeof request);
    ZeroBeyondBlock(irp, outputLength);
    return CompleteRequest(irp, status, outputLength);
}

// Parked requests complete only while the engine runs or will run again:
// not before the first start, nor once the device is going away.
bool CanPark(const ControlDeviceExtension* extension)
{
    const PnpState state = CurrentPnpState(extension);
    return state == PnpState::Started || state == PnpState::StopPending;
}

NTSTATUS NotificationDispatch(ControlDeviceExtension* extension, PIRP irp, ULONG outputLength)
{
    const auto* request = static_cast<const ControlRequest*>(irp->AssociatedIrp.SystemBuffer);
    switch (request->command) {
    case kParkNotification:
        if (!CanPark(extension)) return CompleteRequest(irp, STATUS_DEVICE_NOT_READY);
        return ParkNotification(extension, irp);
    case kCompleteAndParkNotification: {
        if (!CanPark(extension)) return CompleteRequest(irp, STATUS_DEVICE_NOT_READY);
        PIRP parked = TakeParkedNotification(extension, nullptr);
        const NTSTATUS status = ParkNotification(extension, irp);
        // Whether one was completed; no kernel address goes to the log.
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "PAV_WDMIO_ASIO_INVERTED_IO_COMPLETE %X\n",
                   ULONG(parked != nullptr));
        if (parked != nullptr) {
            auto* block = static_cast<ControlRequest*>(parked->AssociatedIrp.SystemBuffer);
            block->missedNotifications = ULONG(block->missedNotifications) + 1;
            block->timeStamp = ULONG64(KeQueryPerformanceCounter(nullptr).QuadPart);
            // Its block alone, as the engine completes it: the I/O manager copies
            // Information bytes back into the parked request's own buffer.
            CompleteParkedNotification(extension, parked, STATUS_SUCCESS, sizeof(ControlRequest));
        }
        return status;
    }
    default:
        ZeroBeyondBlock(irp, outputLength);
        return CompleteRequest(irp, STATUS_SUCCESS, outputLength);
    }
}

// A handle of `process` closes; true when it was the process's last one on the
// device (or the process was never counted because the table was full).
bool NoteProcessClosed(ControlDeviceExtension* extension, PEPROCESS process)
{
    bool last = true;
    KIRQL irql;
    KeAcquireSpinLock(&extension->openersLock, &irql);
    for (ProcessHandleCount& entry : extension->openers) {
        if (entry.process != process || entry.handles == 0) continue;
        last = --entry.handles == 0;
        if (last) entry.process = nullptr;
        break;
    }
    KeReleaseSpinLock(&extension->openersLock, irql);
    return last;
}

}  // namespace

void NoteProcessOpened(ControlDeviceExtension* extension, PEPROCESS process)
{
    KIRQL irql;
    KeAcquireSpinLock(&extension->openersLock, &irql);
    ProcessHandleCount* unused = nullptr;
    ProcessHandleCount* found = nullptr;
    for (ProcessHandleCount& entry : extension->openers) {
        if (entry.handles != 0 && entry.process == process) found = &entry;
        if (entry.handles == 0 && unused == nullptr) unused = &entry;
    }
    if (found == nullptr && unused != nullptr) {
        found = unused;
        found->process = process;
    }
    if (found != nullptr) ++found->handles;
    KeReleaseSpinLock(&extension->openersLock, irql);
}

bool ProcessHasHandle(ControlDeviceExtension* extension, PEPROCESS process)
{
    bool found = false;
    KIRQL irql;
    KeAcquireSpinLock(&extension->openersLock, &irql);
    for (const ProcessHandleCount& entry : extension->openers) {
        if (entry.process == process && entry.handles != 0) found = true;
    }
    KeReleaseSpinLock(&extension->openersLock, irql);
    return found;
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp)
{
    ControlDeviceExtension* extension = FunctionExtension(device);
    NTSTATUS status = IoAcquireRemoveLock(&extension->removeLock, irp);
    if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);
    // The handle's parked notifications end with it, so the client's waiting thread wakes.
    CompleteParkedNotifications(extension, IoGetCurrentIrpStackLocation(irp)->FileObject, STATUS_CANCELLED);
    PEPROCESS process = IoGetCurrentProcess();
    if (NoteProcessClosed(extension, process)) {
        // Its views must go in its own context, before the process can end;
        // a start replacing the device meanwhile is waited for.
        PassiveLockScope deviceLock(&extension->deviceLock);
        if (extension->device != nullptr) {
            ReleaseProcessMappings(extension->device, process);
            ReleaseProcessAsioChannels(extension->device, process);
        }
    }
    status = PassDown(device, irp);
    IoReleaseRemoveLock(&extension->removeLock, irp);
    return status;
}

NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp)
{
    ControlDeviceExtension* extension = FunctionExtension(device);
    NTSTATUS status = IoAcquireRemoveLock(&extension->removeLock, irp);
    if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (code != IOCTL_PAV_WDMIO_CONTROL && code != IOCTL_PAV_WDMIO_INVERTED_IO) {
        status = CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    } else if (inputLength < sizeof(ControlRequest) || outputLength < sizeof(ControlRequest)) {
        // Every request carries a whole block each way; anything shorter is refused untouched.
        status = CompleteRequest(irp, STATUS_BUFFER_TOO_SMALL);
    } else if (code == IOCTL_PAV_WDMIO_INVERTED_IO) {
        status = NotificationDispatch(extension, irp, outputLength);
    } else {
        status = ControlRequestDispatch(extension, irp, outputLength);
    }
    IoReleaseRemoveLock(&extension->removeLock, irp);
    return status;
}

}  // namespace nodral
