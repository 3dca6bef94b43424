// Driver entry and unload, AddDevice and StartDevice, the dispatch routines
// the driver takes over from PortCls, and the binding to the control driver
// (the direct-call interface queried on the child device at start).
#include "wdm/private.h"

namespace nodral::wdm {

WDFDRIVER g_wdfDriver = nullptr;

namespace {

inline constexpr ULONG kInvertedIoCode = 0x002A3BA8;  // IOCTL_PAV_WDMIO_INVERTED_IO

UNICODE_STRING g_registryPath = {};
UNICODE_STRING g_interfaceLink = {};
PDRIVER_UNLOAD g_portClsUnload = nullptr;
// The formatted subdevice names, each in its own slot; valid while the driver is loaded.
WCHAR g_captureNames[2][64] = {};
WCHAR g_renderNames[2][64] = {};

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Asks the device's stack (the control driver's child below PortCls) for the
// direct-call interface, filled into the driver area of the extension.
NTSTATUS QueryControlInterface(PDEVICE_OBJECT device)
{
    PASSIVE_CODE();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device, nullptr, 0, nullptr, &event, &ioStatus);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &kControlInterfaceGuid;
    next->Parameters.QueryInterface.Size = kControlInterfaceSize;
    next->Parameters.QueryInterface.Version = kControlInterfaceVersion;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&AreaOf(device)->control);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

// Takes the adapter out of the slot; the caller releases the slot's reference.
IAdapterPrivate* TakeAdapter(PDEVICE_OBJECT device)
{
    DriverArea* area = AreaOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&area->slotLock, &irql);
    IAdapterPrivate* adapter = area->adapter;
    area->adapter = nullptr;
    KeReleaseSpinLock(&area->slotLock, irql);
    return adapter;
}

void InstallEndpoints(IAdapterPrivate* adapter, PIRP irp, EndpointDescriptor* list, ULONG count,
                      WCHAR (*names)[64], PCWSTR topologyFormat, PCWSTR waveFormat, NTSTATUS* status)
{
    ControlInterface* control = ControlOf(adapter);
    for (ULONG i = 0; i < count && NT_SUCCESS(*status); ++i) {
        control->instanceNumber = i;
        WCHAR name[64];
        RtlStringCchPrintfW(name, 64, topologyFormat, i + 1);
        RtlStringCchCopyW(names[0], 64, name);
        RtlStringCchPrintfW(name, 64, waveFormat, i + 1);
        RtlStringCchCopyW(names[1], 64, name);
        list[i].topologyName = names[0];
        list[i].waveName = names[1];
        PUNKNOWN topologyPort = nullptr, wavePort = nullptr;
        *status = adapter->InstallEndpoint(irp, &list[i], &topologyPort, &wavePort);
        if (!NT_SUCCESS(*status)) break;
        if (wavePort != nullptr) {
            PPORTCLSETWHELPER helper = nullptr;
            if (NT_SUCCESS(wavePort->QueryInterface(IID_IPortClsEtwHelper, reinterpret_cast<PVOID*>(&helper)))) {
                adapter->SetEtwHelper(helper);
                helper->Release();
            }
            wavePort->Release();
        }
        if (topologyPort != nullptr) topologyPort->Release();
    }
    control->instanceNumber = 0;
}

NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources)
{
    PASSIVE_CODE();
    UNREFERENCED_PARAMETER(resources);
    DriverArea* area = AreaOf(device);
    QueryControlInterface(device);  // without it streams fail; the endpoints are installed anyway
    area->control.notWritten48 = 0;

    PUNKNOWN unknown = nullptr;
    NTSTATUS status = CreateAudioAdapter(&unknown);
    if (!NT_SUCCESS(status)) return status;
    IAdapterPrivate* adapter = nullptr;
    status = unknown->QueryInterface(kAdapterPrivateInterfaceGuid, reinterpret_cast<PVOID*>(&adapter));
    if (NT_SUCCESS(status)) status = adapter->Initialize(device);
    if (NT_SUCCESS(status)) status = PcRegisterAdapterPowerManagement(unknown, device);
    if (NT_SUCCESS(status)) {
        InstallEndpoints(adapter, nullptr, g_captureEndpoints, kCaptureEndpointCount, g_captureNames,
                         WSTR("TopologyMic%d"), WSTR("WaveMic%d"), &status);
    }
    if (NT_SUCCESS(status)) {
        InstallEndpoints(adapter, irp, g_renderEndpoints, kRenderEndpointCount, g_renderNames,
                         WSTR("TopologySpeaker%d"), WSTR("WaveSpeaker%d"), &status);
    }
    area->control.instanceNumber = 0;
    if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&g_interfaceLink, TRUE);
    if (adapter != nullptr) {
        // The slot takes the private interface's reference; a start after a
        // stop finds the slot empty, and a leftover one is released.
        KIRQL irql;
        KeAcquireSpinLock(&area->slotLock, &irql);
        IAdapterPrivate* previous = area->adapter;
        area->adapter = adapter;
        KeReleaseSpinLock(&area->slotLock, irql);
        if (previous != nullptr) previous->Release();
    }
    unknown->Release();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PASSIVE_CODE();
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, WSTR("NODRALPortClassRefName"));
    if (g_interfaceLink.Buffer != nullptr) RtlFreeUnicodeString(&g_interfaceLink);
    IoRegisterDeviceInterface(pdo, &kEndpointInterfaceGuid, &reference, &g_interfaceLink);
    NTSTATUS status =
        PcAddAdapterDevice(driver, pdo, StartDevice, 4, PORT_CLASS_DEVICE_EXTENSION_SIZE + kDriverAreaSize);
    if (NT_SUCCESS(status)) {
        // PortCls's device is now the top of the stack.
        KeInitializeSpinLock(&AreaOf(IoGetAttachedDevice(pdo))->slotLock);
    }
    return status;
}

// The driver's own interface (opened by the settings program and the ASIO
// driver at every rate notification) is no KS object: KS attaches no object
// header to its file objects, and every later request on them would make KS
// read one from FsContext. The driver marks them at create and handles their
// whole life itself: cleanup and close succeed, the rate notification is
// served, anything else is refused; none of it reaches PortCls.
UCHAR g_ownFileMarker = 0;

bool IsOwnFile(PIO_STACK_LOCATION stack)
{
    return stack->FileObject != nullptr && stack->FileObject->FsContext == &g_ownFileMarker;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UNICODE_STRING own;
    RtlInitUnicodeString(&own, WSTR("\\NODRALPortClassRefName"));
    if (stack->FileObject != nullptr && RtlEqualUnicodeString(&stack->FileObject->FileName, &own, TRUE)) {
        stack->FileObject->FsContext = &g_ownFileMarker;
        return CompleteRequest(irp, STATUS_SUCCESS);
    }
    return PcDispatchIrp(device, irp);
}

NTSTATUS DispatchCleanupClose(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (!IsOwnFile(stack)) return PcDispatchIrp(device, irp);
    if (stack->MajorFunction == IRP_MJ_CLOSE) stack->FileObject->FsContext = nullptr;
    return CompleteRequest(irp, STATUS_SUCCESS);
}

// Every other request: the own file objects' are refused, the rest are PortCls's.
NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp)
{
    if (IsOwnFile(IoGetCurrentIrpStackLocation(irp))) return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    return PcDispatchIrp(device, irp);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != kInvertedIoCode) return DispatchOther(device, irp);
    // Group (offset 0) 1 with command (offset 8) 15 or 16: the sample rate is
    // about to change or has changed. A block too short to hold both words is
    // not read.
    const auto* block = static_cast<const ULONG*>(irp->AssociatedIrp.SystemBuffer);
    if (block != nullptr && stack->Parameters.DeviceIoControl.InputBufferLength >= 12 && block[0] == 1 &&
        (block[2] == 15 || block[2] == 16)) {
        IAdapterPrivate* adapter = ReferenceAdapter(device);
        if (adapter != nullptr) {
            adapter->SignalFormatChange();
            adapter->Release();
        }
    }
    return CompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    IAdapterPrivate* adapter = ReferenceAdapter(device);
    if (adapter != nullptr) {
        adapter->SignalFormatChange();
        adapter->Release();
    }
    return DispatchOther(device, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_STOP_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL) {
        IAdapterPrivate* adapter = TakeAdapter(device);
        if (adapter != nullptr) {
            adapter->ReleaseSubdevices();
            adapter->Release();  // the slot's reference: nothing of the adapter outlives the stop
        }
    }
    return PcDispatchIrp(device, irp);
}

void DriverUnload(PDRIVER_OBJECT driver)
{
    PASSIVE_CODE();
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, 0, "NODRAL25 WDM MME [DriverUnload] >>>>>> \n");
    if (g_interfaceLink.Buffer != nullptr) {
        IoSetDeviceInterfaceState(&g_interfaceLink, FALSE);
        RtlFreeUnicodeString(&g_interfaceLink);
        g_interfaceLink = UNICODE_STRING{};
    }
    if (g_registryPath.Buffer != nullptr) {
        ExFreePoolWithTag(g_registryPath.Buffer, kRegistryPathTag);
        g_registryPath = UNICODE_STRING{};
    }
    if (g_portClsUnload != nullptr) g_portClsUnload(driver);
    // KMDF forbids deleting the WDFDRIVER; a driver that keeps its own dispatch
    // table (WdfDriverInitNoDispatchOverride) tells the framework it unloads.
    if (g_wdfDriver != nullptr) {
        WdfDriverMiniportUnload(g_wdfDriver);
        g_wdfDriver = nullptr;
    }
}

}  // namespace

IAdapterPrivate* ReferenceAdapter(PDEVICE_OBJECT device)
{
    DriverArea* area = AreaOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&area->slotLock, &irql);
    IAdapterPrivate* adapter = area->adapter;
    if (adapter != nullptr) adapter->AddRef();
    KeReleaseSpinLock(&area->slotLock, irql);
    return adapter;
}

ControlInterface* ControlOf(IAdapterPrivate* adapter)
{
    return &AreaOf(adapter->GetDeviceObject())->control;
}

}  // namespace nodral::wdm

namespace nodral::wdm {

NTSTATUS DriverMain(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    PASSIVE_CODE();
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, 0, "[%s][WaveRT Built version - %s %s]----------------------------------\n",
               "NODRAL25", __DATE__, __TIME__);
    const USHORT bytes = static_cast<USHORT>(registryPath->Length + sizeof(WCHAR));
    g_registryPath.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kRegistryPathTag));
    if (g_registryPath.Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(g_registryPath.Buffer, bytes);
    RtlCopyMemory(g_registryPath.Buffer, registryPath->Buffer, registryPath->Length);
    g_registryPath.Length = registryPath->Length;
    g_registryPath.MaximumLength = bytes;

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, WDF_NO_EVENT_CALLBACK);
    config.DriverInitFlags |= WdfDriverInitNoDispatchOverride;
    config.DriverPoolTag = kKmdfTag;
    NTSTATUS status = WdfDriverCreate(driver, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, &g_wdfDriver);
    if (NT_SUCCESS(status)) status = PcInitializeAdapterDriver(driver, registryPath, AddDevice);
    if (!NT_SUCCESS(status)) {
        if (g_wdfDriver != nullptr) {
            WdfDriverMiniportUnload(g_wdfDriver);
            g_wdfDriver = nullptr;
        }
        ExFreePoolWithTag(g_registryPath.Buffer, kRegistryPathTag);
        g_registryPath = UNICODE_STRING{};
        return status;
    }
    // PortCls took every request; power and system control carry no file object.
    for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
        if (major != IRP_MJ_POWER && major != IRP_MJ_SYSTEM_CONTROL) driver->MajorFunction[major] = DispatchOther;
    }
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanupClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCleanupClose;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    g_portClsUnload = driver->DriverUnload;
    driver->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;
}

}  // namespace nodral::wdm
