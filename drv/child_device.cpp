/*
 * Manages the child device object created by the function device, on which the endpoint driver
 * loads. CreateChildDevice makes it, AppendChildRelations reports it in the parent's bus
 * relations, and DispatchChildPnp and DispatchChildPower answer its requests. A query for the
 * control interface is answered here with a table whose context is the parent's extension and
 * whose reference routines count on interfaceRefCount. The bus interface is filled by
 * FillBusInterface, while other interface types and a set of minor functions are sent as new
 * requests to the top of the parent's stack. The flags reportedMissing and removalAgreed connect
 * both sides: ReportChildMissing before the child's removal makes RemoveChild delete it, and
 * otherwise DeleteChildDevice deletes it at the parent's removal.
 */
#include "drv/child_device.h"

#include "drv/dma_adapter.h"
#include "drv/endpoint_messages.h"
#include "drv/usb_audio_device.h"
#include "shared/endpoint_interface.h"
#include "shared/guids.h"

namespace nodral {
namespace {

ChildDeviceExtension* ChildExtension(PDEVICE_OBJECT device)
{
    return static_cast<ChildDeviceExtension*>(device->DeviceExtension);
}

ControlDeviceExtension* ParentExtension(PDEVICE_OBJECT child)
{
    // The child's parent field is the function device object, so this yields the function device's
    // extension.
    return FunctionExtension(ChildExtension(child)->parent);
}

NTSTATUS CompleteWithCurrentStatus(PIRP irp)
{
    // The request keeps the status and information it already carries, so a request nobody handles
    // leaves its initial status unchanged.
    return CompleteRequest(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

// Reference routines placed in the control interface table; the context they receive is the parent
// extension stored there.
void InterfaceReference(PVOID context)
{
    InterlockedIncrement(&static_cast<ControlDeviceExtension*>(context)->interfaceRefCount);
}

void InterfaceDereference(PVOID context)
{
    InterlockedDecrement(&static_cast<ControlDeviceExtension*>(context)->interfaceRefCount);
}

// Minor functions whose unanswered (not supported) result is reported as a failure.
bool NotSupportedBecomesUnsuccessful(UCHAR minor)
{
    // Besides the listed codes, any minor number above the legacy bus query maps as well; a
    // forwarded capabilities query gives false, so an unanswered one is not turned into a failure.
    switch (minor) {
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
    case IRP_MN_EJECT:
    case IRP_MN_SET_LOCK:
    case IRP_MN_QUERY_BUS_INFORMATION:
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
        return true;
    default:
        return minor > IRP_MN_QUERY_LEGACY_BUS_INFORMATION;
    }
}

NTSTATUS ForwardedCompletion(PDEVICE_OBJECT, PIRP forwarded, PVOID context)
{
    // Our own stack location of the new request remembers the child's request and the top device.
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(forwarded);
    // The two arguments were stored by ForwardToParentStack in the extra stack location it
    // reserved.
    auto* childIrp = static_cast<PIRP>(own->Parameters.Others.Argument1);
    // Releases the reference that IoGetAttachedDeviceReference took on the top device.
    ObDereferenceObject(static_cast<PDEVICE_OBJECT>(own->Parameters.Others.Argument2));

    // An unanswered request still holds the STATUS_NOT_SUPPORTED preset. The child's request then
    // keeps its own earlier status unless a non-null context marks the minor, in which case it
    // reports STATUS_UNSUCCESSFUL.
    if (forwarded->IoStatus.Status != STATUS_NOT_SUPPORTED) {
        childIrp->IoStatus.Status = forwarded->IoStatus.Status;
    } else if (context != nullptr) {
        childIrp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    }
    childIrp->IoStatus.Information = forwarded->IoStatus.Information;
    // The new request belongs to this driver, so it is freed here, and
    // STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from touching it afterwards.
    IoFreeIrp(forwarded);
    IoCompleteRequest(childIrp, IO_NO_INCREMENT);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a copy of the child's request to the top of the parent's stack; the
// child's request completes with the answer.
NTSTATUS ForwardToParentStack(PDEVICE_OBJECT child, PIRP irp)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(ChildExtension(child)->parent);
    // One location more than the top device needs, so that this driver has a current location to
    // hold its context.
    PIRP forwarded = IoAllocateIrp(CCHAR(top->StackSize + 1), FALSE);
    if (forwarded == nullptr) {
        ObDereferenceObject(top);
        // Without a new request, the child's request completes with whatever status it already
        // has.
        return CompleteWithCurrentStatus(irp);
    }
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    // Moves to the extra location, making it current; the copied parameters go into the location
    // below it, which the top device receives.
    IoSetNextIrpStackLocation(forwarded);
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(forwarded);
    own->DeviceObject = top;
    own->Parameters.Others.Argument1 = irp;
    own->Parameters.Others.Argument2 = top;

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(forwarded);
    // Copies the parameters but stops before the completion routine and context fields, and
    // Control is cleared, so nothing of the child's stack completion setup is carried over.
    RtlCopyMemory(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
    const bool mapNotSupported = NotSupportedBecomesUnsuccessful(current->MinorFunction);
    // The context is used only as a flag, and its pointer value is never read. The routine runs on
    // success, error and cancel, so the child's request is completed in every case.
    IoSetCompletionRoutine(forwarded, ForwardedCompletion, mapNotSupported ? forwarded : nullptr, TRUE, TRUE, TRUE);
    // The PnP convention presets NOT_SUPPORTED, so drivers that do not handle the minor pass it
    // through untouched.
    forwarded->IoStatus.Status = STATUS_NOT_SUPPORTED;

    // The child's request may be completed in the completion routine before IoCallDriver returns,
    // so it is marked pending first, and the dispatch returns STATUS_PENDING whatever IoCallDriver
    // returns.
    IoMarkIrpPending(irp);
    IoCallDriver(top, forwarded);
    return STATUS_PENDING;
}

NTSTATUS QueryControlInterface(PDEVICE_OBJECT child, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // A version-0 query completes with the request's existing status and fills nothing.
    if (stack->Parameters.QueryInterface.Version == 0) return CompleteWithCurrentStatus(irp);
    if (stack->Parameters.QueryInterface.Size < sizeof(ControlInterface)) {
        return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
    }
    ControlDeviceExtension* parent = ParentExtension(child);
    auto* table = reinterpret_cast<ControlInterface*>(stack->Parameters.QueryInterface.Interface);
    table->size = kControlInterfaceSize;
    table->version = kControlInterfaceVersion;
    // The parent extension becomes the context the reference routines cast back.
    table->context = parent;
    table->interfaceReference = InterfaceReference;
    table->interfaceDereference = InterfaceDereference;
    table->messageDispatch = MessageDisPatch;
    table->engine = parent->device;
    table->instanceNumber = ChildExtension(child)->instanceNumber;
    table->startSampleRate = parent->startSampleRate;
    table->reservedOne = 1;
    // The handed-out interface starts with one reference, released by interfaceDereference or when
    // RemoveChild removes the child.
    InterlockedIncrement(&parent->interfaceRefCount);
    return CompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS QueryInterface(PDEVICE_OBJECT child, PIRP irp)
{
    const GUID* type = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface.InterfaceType;
    if (IsEqualGUID(*type, kControlInterfaceGuid)) return QueryControlInterface(child, irp);
    if (IsEqualGUID(*type, GUID_BUS_INTERFACE_STANDARD)) return FillBusInterface(child, irp);
    return ForwardToParentStack(child, irp);
}

// A wide string for the PnP manager in paged pool, followed by 4 zero bytes so
// that a hardware ID list ends with two terminators.
NTSTATUS AllocateIdString(PCWSTR text, PIRP irp)
{
    // Counts the bytes before the terminator; for the instance ID "0001" that is 8 bytes, so 12
    // are allocated and the last 4 form two zero WCHARs.
    size_t bytes = 0;
    while (text[bytes / sizeof(WCHAR)] != 0) bytes += sizeof(WCHAR);
    auto* copy = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, bytes + 4, kPnpTag));
    if (copy == nullptr) return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
    RtlZeroMemory(copy, bytes + 4);
    RtlCopyMemory(copy, text, bytes);
    // The buffer's address travels in Information, and its ownership passes with the completed
    // request.
    return CompleteRequest(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(copy));
}

NTSTATUS QueryId(PDEVICE_OBJECT child, PIRP irp)
{
    const ULONG instance = ChildExtension(child)->instanceNumber;
    WCHAR text[64];
    NTSTATUS status = STATUS_SUCCESS;
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        // With instance 1, the device ID and the hardware ID both come out as the same text ending
        // in "_01", and the instance ID is "0001".
        status = RtlStringCbPrintfW(text, sizeof text, WSTR("%ws\\%ws_%02d"), WSTR("ZEL"), WSTR("NODRAL"), instance);
        break;
    case BusQueryHardwareIDs:
        status = RtlStringCbPrintfW(text, sizeof text, WSTR("%ws%02d"), WSTR("ZEL\\NODRAL_"), instance);
        break;
    case BusQueryInstanceID:
        status = RtlStringCbPrintfW(text, sizeof text, WSTR("%04d"), instance);
        break;
    default:
        // Compatible IDs and every other ID type are not supported.
        return CompleteRequest(irp, STATUS_NOT_SUPPORTED);
    }
    if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);
    return AllocateIdString(text, irp);
}

NTSTATUS QueryTargetRelation(PDEVICE_OBJECT child, PIRP irp)
{
    // Only the target relation is answered; other relation types complete with what the request
    // already carries.
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) {
        return CompleteWithCurrentStatus(irp);
    }
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPnpTag));
    if (relations == nullptr) return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
    auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    // A list already in the request is freed and replaced by the one-entry list.
    if (old != nullptr) ExFreePool(old);
    relations->Count = 1;
    relations->Objects[0] = child;
    // The returned object carries a reference for the receiver of the list.
    ObReferenceObject(child);
    return CompleteRequest(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
}

}  // namespace

NTSTATUS CreateChildDevice(ControlDeviceExtension* extension)
{
    PDEVICE_OBJECT child = nullptr;
    const NTSTATUS status =
        IoCreateDevice(extension->driverObject, sizeof(ChildDeviceExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                       FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &child);
    // On failure the extension's child pointer is left as it was.
    if (!NT_SUCCESS(status)) return status;
    ChildDeviceExtension* childExtension = ChildExtension(child);
    childExtension->kind = kChildDeviceKind;
    childExtension->instanceNumber = kChildInstanceNumber;
    childExtension->self = child;
    childExtension->parent = extension->self;
    child->Flags &= ~DO_DEVICE_INITIALIZING;
    extension->child = child;
    return STATUS_SUCCESS;
}

void DeleteChildDevice(ControlDeviceExtension* extension)
{
    // Afterwards the pointer is null, so a second call does nothing.
    if (extension->child != nullptr) IoDeleteDevice(extension->child);
    extension->child = nullptr;
}

void ReportChildMissing(ControlDeviceExtension* extension)
{
    if (extension->child != nullptr) ChildExtension(extension->child)->reportedMissing = true;
}

bool ChildAgreesToRemoval(const ControlDeviceExtension* extension)
{
    // With no child there is nothing to object, which counts as agreement.
    return extension->child == nullptr || ChildExtension(extension->child)->removalAgreed;
}

NTSTATUS AppendChildRelations(ControlDeviceExtension* extension, PIRP irp)
{
    auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    const ULONG oldCount = old != nullptr ? old->Count : 0;
    PDEVICE_OBJECT child = extension->child;
    const bool present = child != nullptr && !ChildExtension(child)->reportedMissing;
    const ULONG count = oldCount + (present ? 1 : 0);
    // Room for at least one pointer even when the list is empty; for example, two old entries plus
    // a present child give a count of 3 and three pointer slots.
    const SIZE_T size = offsetof(DEVICE_RELATIONS, Objects) + (count == 0 ? 1 : count) * sizeof(PDEVICE_OBJECT);
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kPnpTag));
    if (relations == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    relations->Count = count;
    // The old entries move over with the references they already hold; only the new child entry
    // takes a fresh reference.
    for (ULONG i = 0; i < oldCount; ++i) relations->Objects[i] = old->Objects[i];
    if (present) {
        relations->Objects[oldCount] = child;
        ObReferenceObject(child);
    }
    if (old != nullptr) ExFreePool(old);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return STATUS_SUCCESS;
}

// The child's own removal. A child whose parent was surprise-removed is gone
// for good and deleted now; otherwise it stays for a later start, or until the
// parent's removal deletes it.
NTSTATUS RemoveChild(PDEVICE_OBJECT device, PIRP irp)
{
    ChildDeviceExtension* child = ChildExtension(device);
    ControlDeviceExtension* parent = ParentExtension(device);
    // Clears the agreement so that a later query-remove has to set it again.
    child->removalAgreed = false;
    // The endpoint driver's reference ends with its device.
    if (parent->interfaceRefCount > 0) InterlockedDecrement(&parent->interfaceRefCount);
    // The request completes before any deletion, so the device object is no longer needed by it.
    const NTSTATUS status = CompleteRequest(irp, STATUS_SUCCESS);
    if (!child->reportedMissing) return status;
    // Clearing the parent's pointer keeps DeleteChildDevice from deleting the same object again.
    if (parent->child == device) parent->child = nullptr;
    IoDeleteDevice(device);
    return status;
}

NTSTATUS DispatchChildPnp(PDEVICE_OBJECT device, PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // ChildAgreesToRemoval reads this flag on the parent's side.
        ChildExtension(device)->removalAgreed = true;
        return CompleteRequest(irp, STATUS_SUCCESS);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        ChildExtension(device)->removalAgreed = false;
        return CompleteRequest(irp, STATUS_SUCCESS);
    case IRP_MN_START_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
    case 0x0E:  // unassigned minor function, answered like its neighbours
    case IRP_MN_SURPRISE_REMOVAL:
        // These are accepted without any work by the child.
        return CompleteRequest(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
        return RemoveChild(device, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return QueryTargetRelation(device, irp);
    case IRP_MN_QUERY_INTERFACE:
        return QueryInterface(device, irp);
    case IRP_MN_QUERY_ID:
        return QueryId(device, irp);
    case IRP_MN_QUERY_CAPABILITIES:
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
    case IRP_MN_EJECT:
    case IRP_MN_SET_LOCK:
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
    case IRP_MN_QUERY_BUS_INFORMATION:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
        // The parent's stack answers these, through a new request.
        return ForwardToParentStack(device, irp);
    default:  // device text and every minor function above the legacy bus query
        return CompleteWithCurrentStatus(irp);
    }
}

NTSTATUS DispatchChildPower(PDEVICE_OBJECT device, PIRP irp)
{
    // Called first for every power request, before it is completed here.
    PoStartNextPowerIrp(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        return CompleteRequest(irp, STATUS_NOT_SUPPORTED);
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState) {
            // Only a device power state is recorded with the power manager; system power
            // transitions just succeed.
            PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
        }
        return CompleteRequest(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_POWER:
        return CompleteRequest(irp, STATUS_SUCCESS);
    default:  // power sequence and anything else
        return CompleteWithCurrentStatus(irp);
    }
}

}  // namespace nodral
