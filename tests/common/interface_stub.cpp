// The interface stand-in: kernel code, built without the standard library.
#include "tests/common/interface_stub.h"

#include "shared/control_codes.h"
#include "shared/control_request.h"
#include "shared/settings_block.h"

// Knobs the test sets and records it reads back. AddDevice reads interfaceClass, and
// DispatchDeviceControl reads the answers and fills the last-request fields. Create and close bump
// their counters with interlocked increments, because those requests can arrive on several
// threads.
InterfaceStubState g_interfaceStub;

namespace {

// Lives in the device extension, which IoCreateDevice sizes to this struct. lower is the device
// this one is attached to. link is the interface name that IoRegisterDeviceInterface allocates and
// that remove or a failed AddDevice frees. started gates device control and tells removal whether
// the interface is still enabled.
struct StubExtension {
    PDEVICE_OBJECT lower;
    UNICODE_STRING link;
    bool started;
};

// No check: the device must be one that AddDevice created, or the cast reads a foreign extension.
StubExtension* Ext(PDEVICE_OBJECT device)
{
    return static_cast<StubExtension*>(device->DeviceExtension);
}

// Returns the status it sets, so a dispatch routine can end with return Complete(...); the IRP
// must not be touched after IoCompleteRequest.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// STATUS_MORE_PROCESSING_REQUIRED halts completion so the IRP comes back to this driver, and
// DispatchPnp must then complete it itself with Complete.
NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The completion routine is set for success, error and cancel, so the event is set whatever the
// lower driver does. The wait runs only on STATUS_PENDING, because a synchronous return means the
// routine has already run. The stack event is not left behind, since this returns only after the
// routine has run.
NTSTATUS ForwardAndWait(StubExtension* ext, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(ext->lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

// Skipping hands this stack location to the lower driver, with no completion routine. The IRP
// belongs to the lower driver once IoCallDriver is called.
NTSTATUS PassDown(StubExtension* ext, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

// Start goes down first and is finished on the way back up. Removal-type requests are marked
// successful and passed down without waiting. Anything unknown is passed down with its status
// untouched.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    StubExtension* ext = Ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // The interface is enabled only after the lower driver started, so clients cannot open a
        // device whose stack failed to start.
        status = ForwardAndWait(ext, irp);
        if (NT_SUCCESS(status)) {
            ext->started = true;
            IoSetDeviceInterfaceState(&ext->link, TRUE);
        }
        return Complete(irp, status, irp->IoStatus.Information);
    case IRP_MN_SURPRISE_REMOVAL:
        ext->started = false;
        // Clearing started first makes any later device control fail with STATUS_DEVICE_NOT_READY.
        IoSetDeviceInterfaceState(&ext->link, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext, irp);
    case IRP_MN_REMOVE_DEVICE:
        // The interface is disabled only if surprise removal has not already done so.
        if (ext->started) IoSetDeviceInterfaceState(&ext->link, FALSE);
        ext->started = false;
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = PassDown(ext, irp);
        // Teardown order: pass down while lower is still attached, then free the link, detach, and
        // finally delete the device, which also frees ext.
        RtlFreeUnicodeString(&ext->link);
        IoDetachDevice(ext->lower);
        IoDeleteDevice(device);
        return status;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        // These requests are accepted as they are: the status is set to success before they go
        // down.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext, irp);
    default:
        return PassDown(ext, irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    // PoStartNextPowerIrp comes before the skip so the next power IRP can be sent. The request
    // then goes to lower unchanged.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(Ext(device)->lower, irp);
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT, PIRP irp)
{
    InterlockedIncrement(&g_interfaceStub.opens);
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp)
{
    InterlockedIncrement(&g_interfaceStub.closes);
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp)
{
    // Nothing is queued per handle, so cleanup has nothing to cancel.
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    // Before start, or after surprise removal, every request is refused.
    if (!Ext(device)->started) return Complete(irp, STATUS_DEVICE_NOT_READY, 0);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Buffered I/O: one SystemBuffer holds input and output, so both lengths must hold a whole
    // ControlRequest. One byte short on either side gives STATUS_INVALID_PARAMETER.
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(nodral::ControlRequest) ||
        stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(nodral::ControlRequest)) {
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    auto* request = static_cast<nodral::ControlRequest*>(irp->AssociatedIrp.SystemBuffer);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    // Notification requests are counted and recorded whatever group they carry, and arg12 = 1 goes
    // back as the answer.
    if (code == IOCTL_PAV_WDMIO_INVERTED_IO) {
        InterlockedIncrement(&g_interfaceStub.notifications);
        g_interfaceStub.lastCommand = request->command;
        g_interfaceStub.lastWord68 = request->arg68;
        g_interfaceStub.lastWord72 = request->arg72;
        request->arg12 = 1;
        return Complete(irp, STATUS_SUCCESS, sizeof *request);
    }
    if (code == IOCTL_PAV_WDMIO_CONTROL && request->group == nodral::kGroupDevice &&
        request->command == nodral::kDeviceHandshake) {
        request->handshakeWord1 = g_interfaceStub.handshakeAnswer;
        request->handshakeWord2 = g_interfaceStub.handshakeAnswer;
        return Complete(irp, STATUS_SUCCESS, sizeof *request);
    }
    if (code == IOCTL_PAV_WDMIO_CONTROL && request->group == nodral::kGroupSettings &&
        request->command == nodral::kSettingsRead) {
        nodral::SettingsBlock settings;
        // Zeroing leaves every field the stub does not set at 0.
        RtlZeroMemory(&settings, sizeof settings);
        settings.sampleRate = g_interfaceStub.settingsRate;
        settings.latency = g_interfaceStub.settingsLatency;
        // The block is copied to the address carried in the request. If the copy fails,
        // Information is 0 and nothing of the request goes back.
        NTSTATUS status =
            KmCopyToUser(reinterpret_cast<PVOID>(request->settingsAddress), &settings, sizeof settings);
        return Complete(irp, status, NT_SUCCESS(status) ? sizeof *request : 0);
    }
    if (code == IOCTL_PAV_WDMIO_CONTROL && request->group == nodral::kGroupSettings &&
        request->command == nodral::kSettingsSetBufferSize) {
        g_interfaceStub.lastBufferSizeAsked = request->bufferSize;
        return Complete(irp, STATUS_SUCCESS, sizeof *request);
    }
    if (code == IOCTL_PAV_WDMIO_CONTROL && request->group == nodral::kGroupSettings &&
        request->command == nodral::kSettingsBufferSize) {
        request->bufferSize = g_interfaceStub.bufferSizeAnswer;
        return Complete(irp, STATUS_SUCCESS, sizeof *request);
    }
    if (code == IOCTL_PAV_WDMIO_CONTROL && request->group == nodral::kGroupAsio &&
        request->command == nodral::kAsioOwner) {
        // Reports no owner.
        request->asioOwner = 0;
        return Complete(irp, STATUS_SUCCESS, sizeof *request);
    }
    // Everything else (the status block mapping among them) is refused.
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Create, register the interface (which needs the PDO), then attach. Each failure undoes the
// earlier steps in reverse order. The interface stays disabled until IRP_MN_START_DEVICE.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(StubExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    StubExtension* ext = Ext(device);
    ext->started = false;
    status = IoRegisterDeviceInterface(pdo, &g_interfaceStub.interfaceClass, nullptr, &ext->link);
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
    // Cleared last, so I/O reaches the device only once lower and link are set.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

}  // namespace

// Fills AddDevice and six major functions; the registry path is not used.
NTSTATUS InterfaceStubEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING)
{
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    return STATUS_SUCCESS;
}
