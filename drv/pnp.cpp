// Plug and Play of the function device: start, stop, removal, relations and
// capabilities.
#include "drv/child_device.h"
#include "drv/driver.h"
#include "drv/usb_audio_device.h"
#include "shared/guids.h"

namespace nodral {
namespace {

// Completion routine for SendDownAndWait: it wakes the waiting thread on every outcome, and the
// event passed as context is that thread's stack variable.
NTSTATUS SignalEventCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the request is finished by the waiting dispatch routine
}

// Sends the request to the lower device and waits until it comes back.
NTSTATUS SendDownAndWait(ControlDeviceExtension* extension, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // All three flags are TRUE, so the event is set on success, error and cancel alike. Leaving
    // one out could leave the wait below blocked forever.
    IoSetCompletionRoutine(irp, SignalEventCompletion, &done, TRUE, TRUE, TRUE);
    // When the lower driver completes synchronously, the completion routine has already run, so
    // only a pending return needs the wait.
    if (IoCallDriver(extension->lowerDevice, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    // The request is still owned here and not completed. Each caller finishes it with
    // CompleteRequest.
    return irp->IoStatus.Status;
}

NTSTATUS PassDownWithStatus(ControlDeviceExtension* extension, PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    return PassDown(extension->self, irp);
}

void DisableInterface(ControlDeviceExtension* extension)
{
    // A null Buffer means no interface name is held, so there is nothing to switch off or free.
    if (extension->interfaceName.Buffer == nullptr) return;
    IoSetDeviceInterfaceState(&extension->interfaceName, FALSE);
    RtlFreeUnicodeString(&extension->interfaceName);
}

NTSTATUS EnableInterface(ControlDeviceExtension* extension)
{
    // A stop frees the name; a later start registers the interface again.
    if (extension->interfaceName.Buffer == nullptr) {
        // On failure the start fails with this status. On success the held name is switched on
        // below, for a first start and a restart alike.
        const NTSTATUS status = IoRegisterDeviceInterface(extension->physicalDevice, &kControlInterfaceGuid, nullptr,
                                                          &extension->interfaceName);
        if (!NT_SUCCESS(status)) return status;
    }
    return IoSetDeviceInterfaceState(&extension->interfaceName, TRUE);
}

void HaltEngine(ControlDeviceExtension* extension)
{
    if (extension->device != nullptr) HaltUsbAudioDevice(extension->device);
}

// Creates the device of this start. After a stop the halted one makes way
// for it once the requests still using it are done; requests that arrive
// meanwhile are refused.
NTSTATUS ReplaceDevice(ControlDeviceExtension* extension)
{
    PASSIVE_CODE();
    PassiveLockScope deviceLock(&extension->deviceLock);
    // Returns once every holder of deviceRundown has released it. From then on new acquisitions
    // fail until the reinitialization below, which is how requests arriving during the swap are
    // refused.
    ExWaitForRundownProtectionRelease(&extension->deviceRundown);
    if (extension->device != nullptr) {
        DestroyUsbAudioDevice(extension->device);
        extension->device = nullptr;
    }
    UsbAudioDevice* device = nullptr;
    // On failure extension->device stays null, so HaltEngine and the removal path skip it.
    const NTSTATUS status = CreateUsbAudioDevice(extension->self, extension->physicalDevice, &device);
    if (NT_SUCCESS(status)) {
        extension->device = device;
        extension->startSampleRate = CurrentSampleRate(device);
    }
    // Runs whether or not creation succeeded, so acquisitions succeed again even while device is
    // null.
    ExReInitializeRundownProtection(&extension->deviceRundown);
    return status;
}

NTSTATUS StartDevice(ControlDeviceExtension* extension, PIRP irp)
{
    // The lower drivers start first, since the USB device below must be started before a device is
    // created on it.
    NTSTATUS status = SendDownAndWait(extension, irp);
    if (!NT_SUCCESS(status)) return CompleteRequest(irp, status, irp->IoStatus.Information);

    status = ReplaceDevice(extension);
    // Any failure of ReplaceDevice is reported as STATUS_INSUFFICIENT_RESOURCES, whatever status
    // it returned.
    if (!NT_SUCCESS(status)) return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);

    status = EnableInterface(extension);
    if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);
    // The child of an earlier start is kept: the endpoint driver stays bound to it.
    if (extension->child == nullptr) {
        status = CreateChildDevice(extension);
        if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);
    }
    // Started is set only when every step succeeded. An earlier failure completes the request and
    // leaves the state as it was.
    SetPnpState(extension, PnpState::Started);
    return CompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS RemoveDevice(ControlDeviceExtension* extension, PIRP irp)
{
    HaltEngine(extension);
    DisableInterface(extension);
    SetPnpState(extension, PnpState::Removed);
    // Parked requests hold the remove lock; nothing will complete them now.
    CompleteParkedNotifications(extension, nullptr, STATUS_DELETE_PENDING);
    // Releases the reference DispatchFunctionPnp took for this request and blocks until every
    // other holder (parked notifications, power contexts, the resume work item) releases its own.
    // New IoAcquireRemoveLock calls fail from here, so no dispatch routine reaches the device
    // during the rest of the teardown.
    IoReleaseRemoveLockAndWait(&extension->removeLock, irp);

    // The engine's last USB requests (stop, deconfigure) go out while the
    // device below still exists: once the removal has passed down, the bus
    // driver may have deleted its PDO.
    if (extension->device != nullptr) {
        DestroyUsbAudioDevice(extension->device);
        extension->device = nullptr;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(extension->lowerDevice, irp);

    // The child is deleted and this device object detached and deleted only after the removal has
    // gone down.
    DeleteChildDevice(extension);
    IoDetachDevice(extension->lowerDevice);
    IoDeleteDevice(extension->self);
    return status;
}

// Serves both cancel-stop and cancel-remove. Outside the expected pending state the request just
// passes down with success. Otherwise it goes down first, and the state is restored only when the
// lower drivers succeed: StopPending plus cancel-stop gives Started.
NTSTATUS CancelPendingState(ControlDeviceExtension* extension, PIRP irp, PnpState pending, PnpState restored)
{
    if (extension->pnpState != pending) return PassDownWithStatus(extension, irp, STATUS_SUCCESS);
    const NTSTATUS status = SendDownAndWait(extension, irp);
    if (NT_SUCCESS(status)) SetPnpState(extension, restored);
    return CompleteRequest(irp, status, irp->IoStatus.Information);
}

NTSTATUS QueryCapabilities(ControlDeviceExtension* extension, PIRP irp)
{
    PDEVICE_CAPABILITIES capabilities = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    // A version of 0 or a structure smaller than DEVICE_CAPABILITIES is failed without reaching
    // the lower drivers.
    if (capabilities->Version == 0 || capabilities->Size < sizeof(DEVICE_CAPABILITIES)) {
        return CompleteRequest(irp, STATUS_UNSUCCESSFUL);
    }
    capabilities->SurpriseRemovalOK = TRUE;
    const NTSTATUS status = SendDownAndWait(extension, irp);
    // This copy, taken with the lower drivers' values, supplies the DeviceState table that
    // DeviceStateFor in power.cpp reads.
    if (NT_SUCCESS(status)) RtlCopyMemory(&extension->capabilities, capabilities, sizeof(DEVICE_CAPABILITIES));
    // Set again after the lower drivers, which may have changed it, so the caller sees TRUE.
    capabilities->SurpriseRemovalOK = TRUE;
    return CompleteRequest(irp, status, irp->IoStatus.Information);
}

NTSTATUS QueryDeviceRelations(ControlDeviceExtension* extension, PIRP irp)
{
    // Other relations belong to the drivers below: their status stays as it came.
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type != BusRelations) {
        return PassDown(extension->self, irp);
    }
    const NTSTATUS status = AppendChildRelations(extension, irp);
    return PassDownWithStatus(extension, irp, status);
}

NTSTATUS SurpriseRemoval(ControlDeviceExtension* extension, PIRP irp)
{
    // The state changes first. The device object and the engine itself are destroyed only at
    // removal.
    SetPnpState(extension, PnpState::SurpriseRemoved);
    ReportChildMissing(extension);
    HaltEngine(extension);
    DisableInterface(extension);
    // Completing parked notifications drops their remove-lock references, so the later removal's
    // wait does not block on them.
    CompleteParkedNotifications(extension, nullptr, STATUS_DELETE_PENDING);
    return PassDownWithStatus(extension, irp, STATUS_SUCCESS);
}

}  // namespace

NTSTATUS DispatchFunctionPnp(PDEVICE_OBJECT device, PIRP irp)
{
    ControlDeviceExtension* extension = FunctionExtension(device);
    // Each request holds the remove lock while it is handled. Once RemoveDevice has begun its
    // wait, this fails and the request is completed with that status.
    NTSTATUS status = IoAcquireRemoveLock(&extension->removeLock, irp);
    if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);

    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = StartDevice(extension, irp);
        break;
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(extension, irp);  // releases the remove lock itself
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // A removal query is refused only when interface references are open and the child does
        // not agree. Otherwise the current state is saved so a cancel can return to it.
        if (extension->interfaceRefCount != 0 && !ChildAgreesToRemoval(extension)) {
            status = CompleteRequest(irp, STATUS_UNSUCCESSFUL);
            break;
        }
        extension->stateBeforeRemove = extension->pnpState;
        SetPnpState(extension, PnpState::RemovePending);
        status = PassDownWithStatus(extension, irp, STATUS_SUCCESS);
        break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        status = CancelPendingState(extension, irp, PnpState::RemovePending, extension->stateBeforeRemove);
        break;
    case IRP_MN_STOP_DEVICE:
        // Only a stop that follows a successful query stop halts the engine and disables the
        // interface. The halted device is kept until the next start replaces it.
        if (extension->pnpState == PnpState::StopPending) {
            HaltEngine(extension);
            DisableInterface(extension);
            SetPnpState(extension, PnpState::NotStarted);
        }
        status = PassDownWithStatus(extension, irp, STATUS_SUCCESS);
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
        if (extension->interfaceRefCount != 0) {
            status = CompleteRequest(irp, STATUS_UNSUCCESSFUL);
            break;
        }
        // Only Started moves to StopPending, so after a query from any other state the stop that
        // follows changes nothing.
        if (extension->pnpState == PnpState::Started) SetPnpState(extension, PnpState::StopPending);
        status = PassDownWithStatus(extension, irp, STATUS_SUCCESS);
        break;
    case IRP_MN_CANCEL_STOP_DEVICE:
        status = CancelPendingState(extension, irp, PnpState::StopPending, PnpState::Started);
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        status = QueryDeviceRelations(extension, irp);
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        status = QueryCapabilities(extension, irp);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        status = SurpriseRemoval(extension, irp);
        break;
    default:
        status = PassDown(device, irp);
        break;
    }
    IoReleaseRemoveLock(&extension->removeLock, irp);
    return status;
}

}  // namespace nodral
