// Driver entry, AddDevice and the routing of every request type.
#include "drv/asio_client.h"
#include "drv/audio/sample_kernels.h"
#include "drv/driver.h"
#include "shared/guids.h"

namespace nodral {
namespace {

// Requests are routed by the role of the device they reach: the function
// device serves the control interface and passes on what it does not own;
// the child is a bus-enumerated PDO and completes what reaches it itself,
// so none of its requests runs through the function device's handlers.
bool IsChild(PDEVICE_OBJECT device)
{
    // Reads the first word of the extension, which holds the kind in both the function and the
    // child extension.
    return DeviceKindOf(device) == kChildDeviceKind;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    if (!IsChild(device)) {
        // Only the function device counts opens and records the opening process for per-process
        // cleanup; opens of the child complete with no bookkeeping.
        InterlockedIncrement(&FunctionExtension(device)->openCount);
        NoteProcessOpened(FunctionExtension(device), IoGetCurrentProcess());
    }
    return CompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp)
{
    // Mirrors the increment in DispatchCreate, on the function device only.
    if (!IsChild(device)) InterlockedDecrement(&FunctionExtension(device)->openCount);
    return CompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCleanupByRole(PDEVICE_OBJECT device, PIRP irp)
{
    if (IsChild(device)) return CompleteRequest(irp, STATUS_SUCCESS);
    return DispatchCleanup(device, irp);
}

// WMI: the function device passes it on; the child registers no WMI
// provider and leaves the request as it came.
NTSTATUS DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp)
{
    if (!IsChild(device)) return PassDown(device, irp);
    // Completes with whatever status the IRP already carries, leaving the request as it came.
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchInternalControl(PDEVICE_OBJECT, PIRP irp)
{
    // The endpoint driver reaches this driver through direct calls, not internal requests.
    return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    return IsChild(device) ? DispatchChildPnp(device, irp) : DispatchFunctionPnp(device, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    return IsChild(device) ? DispatchChildPower(device, irp) : DispatchFunctionPower(device, irp);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    // The child accepts no device control requests; only the function device serves the control
    // interface.
    if (IsChild(device)) return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    return DispatchControl(device, irp);
}

void DriverUnload(PDRIVER_OBJECT)
{
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "DRV DriverUnload >>>>>>\n");
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice)
{
    PDEVICE_OBJECT device = nullptr;
    // The extension is sized for ControlDeviceExtension. The device is unnamed, so the control
    // interface is reached through the registered device interface.
    NTSTATUS status = IoCreateDevice(driver, sizeof(ControlDeviceExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;

    auto* extension = FunctionExtension(device);
    // Zeroing first makes every pointer null and interfaceName empty, which the failure path below
    // relies on when it frees the name and tests lowerDevice.
    RtlZeroMemory(extension, sizeof *extension);
    extension->kind = kFunctionDeviceKind;
    extension->self = device;
    extension->physicalDevice = physicalDevice;
    extension->driverObject = driver;
    SetPnpState(extension, PnpState::NotStarted);
    // The remove lock, openers lock, rundown protection and passive lock are set up before the
    // device joins the stack and before any request can use them.
    IoInitializeRemoveLock(&extension->removeLock, 0, 0, 0);
    KeInitializeSpinLock(&extension->openersLock);
    ExInitializeRundownProtection(&extension->deviceRundown);
    InitializePassiveLock(&extension->deviceLock);

    // The interface is enabled only once the device has started.
    status = IoRegisterDeviceInterface(physicalDevice, &kControlInterfaceGuid, nullptr, &extension->interfaceName);
    if (NT_SUCCESS(status)) {
        extension->lowerDevice = IoAttachDeviceToDeviceStack(device, physicalDevice);
        if (extension->lowerDevice == nullptr) status = STATUS_NO_SUCH_DEVICE;
    }
    if (!NT_SUCCESS(status)) {
        RtlFreeUnicodeString(&extension->interfaceName);
        // Detaches only if the attach succeeded; a failed registration never reaches the attach.
        if (extension->lowerDevice != nullptr) IoDetachDevice(extension->lowerDevice);
        IoDeleteDevice(device);
        return status;
    }

    // Power requests for this device arrive at PASSIVE_LEVEL.
    device->Flags |= DO_POWER_PAGABLE;
    extension->systemPowerState = PowerSystemWorking;
    extension->devicePowerState = PowerDeviceD0;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    // Reports the initial D0 state to the power manager, matching what the extension records.
    PoSetPowerState(device, DevicePowerState, state);
    // Clearing this flag lets the I/O manager send requests to the new device.
    device->Flags &= ~DO_DEVICE_INITIALIZING;

    // The queue's setup status becomes the result of AddDevice.
    return InitializeCancelSafeQueue(extension);
}

}  // namespace

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    // Information defaults to 0, so a caller passing only a status reports no bytes transferred.
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp)
{
    PDEVICE_OBJECT next = nullptr;
    // Child requests go to the parent function device, and function-device requests go to the
    // device it is attached above. Skipping the stack location hands the next driver the same
    // parameters.
    if (DeviceKindOf(device) & kChildDeviceKind) {
        next = static_cast<ChildDeviceExtension*>(device->DeviceExtension)->parent;
    } else {
        next = FunctionExtension(device)->lowerDevice;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(next, irp);
}

NTSTATUS ControlDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL,
               "[CNTRL Built version - " __DATE__ " " __TIME__ " NODRAL]\n"
               "----------------------------------------\n");
    // Refuses to load on a system without WDM 6.0 support.
    if (!IoIsWdmVersionAvailable(6, 0)) return STATUS_UNSUCCESSFUL;
    InitializeAsioClientState();
    // The sample kernels are chosen once, from the processor's SSSE3 and SSE4.1 support, before
    // any dispatch routine is registered.
    SelectSampleKernels(BestSampleKernelLevel(ExIsProcessorFeaturePresent(PF_SSSE3_INSTRUCTIONS_AVAILABLE),
                                              ExIsProcessorFeaturePresent(PF_SSE4_1_INSTRUCTIONS_AVAILABLE)));

    // Every major function is routed through the role dispatchers above, so one table serves both
    // the function device and the child.
    driver->DriverUnload = DriverUnload;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanupByRole;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    return STATUS_SUCCESS;
}

}  // namespace nodral
