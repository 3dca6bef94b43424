// The sample driver: kernel code, built without the C++ standard library.
#include "tests/model/sample_driver.h"

// Zero-initialized as a namespace-scope global, so each veto and failure switch starts off and
// each counter starts at zero. The tests reach it through the header.
SampleDriverKnobs g_sampleKnobs;

namespace {

// Per-device state, held in the device extension that AddDevice sizes through IoCreateDevice. The
// page, its MDL and the user view are made at start and freed at removal. The parked list, its
// spin lock and csq together form the cancel-safe queue of pending IRPs.
struct SampleExtension {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    IO_REMOVE_LOCK removeLock;
    // Symbolic name of the registered device interface. It is enabled on a successful start and
    // disabled at surprise removal or removal.
    UNICODE_STRING link;
    PVOID page;
    PMDL pageMdl;
    // Non-null only while the page is mapped into a caller; Unmap tests it to decide whether there
    // is anything to undo.
    PVOID userView;
    PKEVENT userEvent;
    LIST_ENTRY parked;
    KSPIN_LOCK parkedLock;
    IO_CSQ csq;
    // Set only after a successful start; device control refuses requests while it is false.
    bool started;
};

SampleExtension* Ext(PDEVICE_OBJECT device)
{
    return static_cast<SampleExtension*>(device->DeviceExtension);
}
SampleExtension* ExtOfCsq(PIO_CSQ csq)
{
    // The queue callbacks receive only the IO_CSQ pointer, so the extension is recovered from the
    // embedded field.
    return CONTAINING_RECORD(csq, SampleExtension, csq);
}

// IRPs are linked through Tail.Overlay.ListEntry and appended at the tail, so the parked list is
// first-in, first-out.
void CsqInsert(PIO_CSQ csq, PIRP irp)
{
    InsertTailList(&ExtOfCsq(csq)->parked, &irp->Tail.Overlay.ListEntry);
}
void CsqRemove(PIO_CSQ, PIRP irp)
{
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
}
PIRP CsqPeek(PIO_CSQ csq, PIRP irp, PVOID)
{
    SampleExtension* ext = ExtOfCsq(csq);
    // A null irp means start from the head. Reaching the list head sentinel means the end, so
    // nullptr. The peek context is ignored, so every removal takes the oldest parked IRP.
    PLIST_ENTRY next = irp ? irp->Tail.Overlay.ListEntry.Flink : ext->parked.Flink;
    return next == &ext->parked ? nullptr : CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
}
void CsqAcquire(PIO_CSQ csq, PKIRQL irql)
{
    KeAcquireSpinLock(&ExtOfCsq(csq)->parkedLock, irql);
}
void CsqRelease(PIO_CSQ csq, KIRQL irql)
{
    KeReleaseSpinLock(&ExtOfCsq(csq)->parkedLock, irql);
}
void CsqCompleteCanceled(PIO_CSQ, PIRP irp)
{
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The status is returned from the parameter rather than read back, because the IRP must not be
// touched after IoCompleteRequest.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Halts completion here, so the IRP stays with this driver and ForwardAndWait can read its
    // status before completing it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and waits for the lower drivers to finish with it.
NTSTATUS ForwardAndWait(SampleExtension* ext, PIRP irp)
{
    KEVENT done;
    // The event can live on this stack because the function waits on it whenever the lower driver
    // returns STATUS_PENDING.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(ext->lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    // The IRP is still owned here, so the caller must complete it, as the START_DEVICE path does.
    return irp->IoStatus.Status;
}

NTSTATUS PassDown(SampleExtension* ext, PIRP irp)
{
    // Skipping the stack location hands the lower driver the same parameters, and the lower driver
    // completes the IRP.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

// Increments StartCount in the device's driver registry key. A missing value, or one of another
// type or size, counts as 0, so the first start writes 1. If the key cannot be opened, nothing is
// counted.
void CountStart(SampleExtension* ext)
{
    HANDLE key;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(ext->pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key))) return;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, WSTR("StartCount"));
    // Holds the fixed header plus exactly one ULONG of data.
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    ULONG length = 0;
    ULONG count = 0;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof buffer, &length)) &&
        info->Type == REG_DWORD && info->DataLength == sizeof(ULONG)) {
        RtlCopyMemory(&count, info->Data, sizeof count);
    }
    ++count;
    ZwSetValueKey(key, &name, 0, REG_DWORD, &count, sizeof count);
    ZwClose(key);
}

void CancelParked(SampleExtension* ext)
{
    while (PIRP irp = IoCsqRemoveNextIrp(&ext->csq, nullptr)) Complete(irp, STATUS_CANCELLED, 0);
}

void Unmap(SampleExtension* ext)
{
    if (ext->userView) {
        MmUnmapLockedPages(ext->userView, ext->pageMdl);
        // Clearing the view makes a second unmap a no-op.
        ext->userView = nullptr;
    }
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    SampleExtension* ext = Ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Fails once removal has begun. The late IRP is then completed with that status and the device
    // is not touched.
    NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, irp);
    if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
            // The lower drivers must start first, so the IRP is forwarded and waited on before
            // this driver does its own work.
            status = ForwardAndWait(ext, irp);
            if (NT_SUCCESS(status) && g_sampleKnobs.failStart) status = STATUS_DEVICE_NOT_READY;
            // The page is allocated only on the first start, so a stop and restart reuse it.
            // Nonpaged pool with MmBuildMdlForNonPagedPool gives an MDL that can later be mapped
            // for a user process.
            if (NT_SUCCESS(status) && ext->page == nullptr) {
                ext->page = ExAllocatePool2(POOL_FLAG_NON_PAGED, kSampleMapBytes, kSampleTag);
                ext->pageMdl = ext->page ? IoAllocateMdl(ext->page, kSampleMapBytes, FALSE, FALSE, nullptr) : nullptr;
                if (ext->pageMdl == nullptr) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                } else {
                    MmBuildMdlForNonPagedPool(ext->pageMdl);
                }
            }
            if (NT_SUCCESS(status)) {
                ext->started = true;
                InterlockedIncrement(&g_sampleKnobs.starts);
                CountStart(ext);
                IoSetDeviceInterfaceState(&ext->link, TRUE);
            }
            // Completed here because the completion routine stopped completion. The Information
            // set by the lower drivers is kept.
            Complete(irp, status, irp->IoStatus.Information);
            break;
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
            if ((stack->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE && g_sampleKnobs.vetoQueryRemove) ||
                (stack->MinorFunction == IRP_MN_QUERY_STOP_DEVICE && g_sampleKnobs.vetoQueryStop)) {
                status = Complete(irp, STATUS_UNSUCCESSFUL, 0);
                break;
            }
            // A PnP IRP passed down carries STATUS_SUCCESS to say this driver agrees.
            irp->IoStatus.Status = STATUS_SUCCESS;
            status = PassDown(ext, irp);
            break;
        case IRP_MN_STOP_DEVICE:
            InterlockedIncrement(&g_sampleKnobs.stops);
            ext->started = false;
            irp->IoStatus.Status = STATUS_SUCCESS;
            status = PassDown(ext, irp);
            break;
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            status = PassDown(ext, irp);
            break;
        case IRP_MN_SURPRISE_REMOVAL:
            InterlockedIncrement(&g_sampleKnobs.surpriseRemovals);
            ext->started = false;
            IoSetDeviceInterfaceState(&ext->link, FALSE);
            irp->IoStatus.Status = STATUS_SUCCESS;
            status = PassDown(ext, irp);
            break;
        case IRP_MN_REMOVE_DEVICE:
            // Surprise removal has already cleared started and disabled the interface, so it is
            // disabled here only if it is still enabled.
            if (ext->started) IoSetDeviceInterfaceState(&ext->link, FALSE);
            ext->started = false;
            // Parked IRPs are completed first, so none still refers to the device once it is
            // deleted.
            CancelParked(ext);
            irp->IoStatus.Status = STATUS_SUCCESS;
            status = PassDown(ext, irp);
            // Waits until every other holder of the remove lock has released it, so no dispatch
            // routine still uses the extension when its resources are freed below.
            IoReleaseRemoveLockAndWait(&ext->removeLock, irp);
            Unmap(ext);
            if (ext->userEvent) ObDereferenceObject(ext->userEvent);
            if (ext->pageMdl) IoFreeMdl(ext->pageMdl);
            if (ext->page) ExFreePoolWithTag(ext->page, kSampleTag);
            RtlFreeUnicodeString(&ext->link);
            IoDetachDevice(ext->lower);
            // The extension goes with the device, so this path returns directly instead of
            // reaching the shared release below.
            IoDeleteDevice(device);
            return status;
        default:
            status = PassDown(ext, irp);
            break;
    }
    IoReleaseRemoveLock(&ext->removeLock, irp);
    return status;
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    SampleExtension* ext = Ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // A system SET_POWER IRP is counted and its state recorded; every power IRP is then passed
    // down unchanged.
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == SystemPowerState) {
        InterlockedIncrement(&g_sampleKnobs.setPowerIrps);
        g_sampleKnobs.lastSystemPowerState = stack->Parameters.Power.State.SystemState;
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->lower, irp);
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT, PIRP irp)
{
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp)
{
    SampleExtension* ext = Ext(device);
    // Requests parked for this handle go when it closes; so does the view.
    CancelParked(ext);
    // Both act on the whole device, not just the closing handle.
    Unmap(ext);
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DeviceControl(SampleExtension* ext, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // With METHOD_BUFFERED, input and output share SystemBuffer, so results overwrite the input.
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_SAMPLE_REVERSE: {
            if (outLength < inLength) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
            // Reverses in place. For the 5 bytes 1 2 3 4 5, the loop swaps indexes 0 and 4, then 1
            // and 3, and leaves 3 in the middle; 5 bytes are returned.
            for (ULONG i = 0; i < inLength / 2; ++i) {
                UCHAR t = buffer[i];
                buffer[i] = buffer[inLength - 1 - i];
                buffer[inLength - 1 - i] = t;
            }
            return Complete(irp, STATUS_SUCCESS, inLength);
        }
        case IOCTL_SAMPLE_PARK:
            // The IRP stays in the queue until RELEASE, cancellation, cleanup or removal completes
            // it, so this routine must not touch it again.
            IoCsqInsertIrp(&ext->csq, irp, nullptr);
            return STATUS_PENDING;
        case IOCTL_SAMPLE_RELEASE: {
            // Completes the oldest parked IRP, then this one. STATUS_NOT_FOUND is returned when
            // nothing is parked.
            PIRP parked = IoCsqRemoveNextIrp(&ext->csq, nullptr);
            if (parked == nullptr) return Complete(irp, STATUS_NOT_FOUND, 0);
            Complete(parked, STATUS_SUCCESS, 0);
            return Complete(irp, STATUS_SUCCESS, 0);
        }
        case IOCTL_SAMPLE_MAP: {
            if (outLength < sizeof(PVOID)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
            if (ext->userView) return Complete(irp, STATUS_INVALID_DEVICE_STATE, 0);
            // Byte i holds (i * 7) mod 256, so byte 40 holds 24, a pattern the caller can check
            // through the view.
            for (ULONG i = 0; i < kSampleMapBytes; ++i) static_cast<UCHAR*>(ext->page)[i] = static_cast<UCHAR>(i * 7);
            const NTSTATUS mapped = KmMapLockedPagesForUser(ext->pageMdl, NormalPagePriority, &ext->userView);
            if (!NT_SUCCESS(mapped)) return Complete(irp, mapped, 0);
            // The user-mode address of the view is returned as a pointer-sized value.
            RtlCopyMemory(buffer, &ext->userView, sizeof(PVOID));
            return Complete(irp, STATUS_SUCCESS, sizeof(PVOID));
        }
        case IOCTL_SAMPLE_UNMAP:
            Unmap(ext);
            return Complete(irp, STATUS_SUCCESS, 0);
        case IOCTL_SAMPLE_SIGNAL: {
            // Input: a user event handle; the driver keeps a reference and signals it.
            if (inLength < sizeof(HANDLE)) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
            HANDLE handle;
            RtlCopyMemory(&handle, buffer, sizeof handle);
            PVOID object = nullptr;
            NTSTATUS status =
                ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr);
            if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
            // Dropping the previous reference keeps the extension holding at most one.
            if (ext->userEvent) ObDereferenceObject(ext->userEvent);
            ext->userEvent = static_cast<PKEVENT>(object);
            KeSetEvent(ext->userEvent, IO_NO_INCREMENT, FALSE);
            return Complete(irp, STATUS_SUCCESS, 0);
        }
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    SampleExtension* ext = Ext(device);
    NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, irp);
    if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
    // Requests sent before start, or after stop or removal, fail with STATUS_DEVICE_NOT_READY. The
    // remove lock is released on this path too.
    if (!ext->started) {
        IoReleaseRemoveLock(&ext->removeLock, irp);
        return Complete(irp, STATUS_DEVICE_NOT_READY, 0);
    }
    status = DeviceControl(ext, irp);
    IoReleaseRemoveLock(&ext->removeLock, irp);
    return status;
}

// Each failure undoes the steps before it. The interface registered here stays disabled until
// start.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(SampleExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    SampleExtension* ext = Ext(device);
    ext->self = device;
    ext->pdo = pdo;
    IoInitializeRemoveLock(&ext->removeLock, 0, 0, 0);
    InitializeListHead(&ext->parked);
    KeInitializeSpinLock(&ext->parkedLock);
    IoCsqInitialize(&ext->csq, CsqInsert, CsqRemove, CsqPeek, CsqAcquire, CsqRelease, CsqCompleteCanceled);
    status = IoRegisterDeviceInterface(pdo, &kSampleInterfaceGuid, nullptr, &ext->link);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (ext->lower == nullptr) {
        RtlFreeUnicodeString(&ext->link);
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= DO_POWER_PAGABLE;
    // Cleared last, so IRPs can reach the device only once the extension is fully set up.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT)
{
    InterlockedIncrement(&g_sampleKnobs.unloads);
}

}  // namespace

NTSTATUS SampleDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(RegistryPath);
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, 0, "[SAMPLE loaded %s]\n", "model");
    // Requires WDM 6.0 or later; otherwise loading fails before any routine is registered.
    if (!IoIsWdmVersionAvailable(6, 0)) return STATUS_UNSUCCESSFUL;
    DriverObject->DriverUnload = Unload;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    return STATUS_SUCCESS;
}
