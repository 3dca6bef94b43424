// The I/O manager: driver and device objects, IRPs, IoCallDriver and the
// unwinding of completion routines, cancellation, object references.
#include <cstdlib>
#include <cstring>

#include "platform/km/internal.h"

#if defined(__SANITIZE_ADDRESS__)
// KM_IO_ASAN is defined when either __SANITIZE_ADDRESS__ or __has_feature(address_sanitizer)
// reports AddressSanitizer, and it gates the poisoning and unpoisoning of retired IRPs in
// RetireIrp.
#define KM_IO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KM_IO_ASAN 1
#endif
#endif
#if defined(KM_IO_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace km {

namespace {
// Type value that NewDriverObject writes into each new driver object.
constexpr CSHORT kIoTypeDriver = 4;
// Number of retired IRPs that RetireIrp keeps recorded before the oldest one's memory is actually
// released. While an IRP sits in this queue its record survives, so CheckIrp reports a driver
// touching it as use of a freed IRP.
constexpr size_t kIrpQuarantine = 4096;
// Pool tag for the SystemBuffer that IoBuildDeviceIoControlRequest allocates for METHOD_BUFFERED
// requests.
constexpr ULONG kSystemBufferTag = 0x66427249;  // 'IrBf'

// Default handler in every MajorFunction slot of a new driver object. A request for a major
// function the driver never set completes at once with STATUS_INVALID_DEVICE_REQUEST and zero
// bytes, and IoCallDriver returns that same status to its caller.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Prefixes the IRP's address, as formatted by Hex, for use in failure messages.
std::string IrpName(PIRP irp)
{
    return "IRP " + Hex(reinterpret_cast<uintptr_t>(irp));
}
}  // namespace

// Builds a zeroed driver object whose extension points back to it. The name is accepted but not
// stored, and nothing is indexed until IndexDriverObject is called.
PDRIVER_OBJECT Kernel::Impl::NewDriverObject(const std::string& name)
{
    auto* driver = new DRIVER_OBJECT{};
    driver->Type = kIoTypeDriver;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = new DRIVER_EXTENSION{};
    driver->DriverExtension->DriverObject = driver;
    // Every slot starts non-null, so IoCallDriver can always call through MajorFunction for any
    // major code.
    for (auto& dispatch : driver->MajorFunction) dispatch = InvalidDeviceRequest;
    (void)name;
    return driver;
}

// When live is true, both the driver object and its extension are added to the range index;
// otherwise both are removed by their start addresses.
void Kernel::Impl::IndexDriverObject(PDRIVER_OBJECT driver, bool live)
{
    if (live) {
        kernelRanges.Add(KernelRangeIndex::Kind::Driver, driver, sizeof(DRIVER_OBJECT));
        kernelRanges.Add(KernelRangeIndex::Kind::Driver, driver->DriverExtension, sizeof(DRIVER_EXTENSION));
    } else {
        kernelRanges.Remove(KernelRangeIndex::Kind::Driver, driver);
        kernelRanges.Remove(KernelRangeIndex::Kind::Driver, driver->DriverExtension);
    }
}

// Stores the header under objectMutex and indexes the object's bytes. A second insert at the same
// address replaces the earlier header.
void Kernel::Impl::InsertObject(void* object, ObjectHeader header)
{
    std::lock_guard lock(objectMutex);
    const ObjectHeader::Type type = header.type;
    objects[object] = std::move(header);
    // The type was copied out before the move, because header is moved-from at this point.
    kernelRanges.Add(KernelRangeIndex::Kind::Object, object, ObjectBytes(object, type));
}

// Allocates pool with the thread's current driver cleared, so AllocatePool sees no driver as the
// requester. The previous driver is restored afterwards, even when the block is null.
void* Kernel::Impl::AllocateSystemPool(SIZE_T bytes, ULONG tag)
{
    ThreadState& thread = CurrentThread();
    PDRIVER_OBJECT driver = thread.driver;
    thread.driver = nullptr;
    void* block = AllocatePool(true, bytes, tag, true);
    thread.driver = driver;
    return block;
}

// Takes no lock itself; every caller here holds objectMutex. It returns null for an address never
// allocated as an IRP or already dropped from the quarantine.
IrpRecord* Kernel::Impl::FindIrp(PIRP irp)
{
    auto it = irps.find(irp);
    return it == irps.end() ? nullptr : &it->second;
}

// The IRP is initialized before the lock is taken, since no one else can see it yet. It is then
// recorded with its kind, its size and the allocating driver (the thread's current driver) as
// owner, and its range is indexed.
PIRP Kernel::Impl::AllocateIrp(CCHAR stackSize, IrpKind kind)
{
    // For example, stackSize 3 gives sizeof(IRP) + 3 * sizeof(IO_STACK_LOCATION) bytes.
    size_t bytes = IoSizeOfIrp(stackSize);
    auto* irp = static_cast<PIRP>(operator new(bytes));
    IoInitializeIrp(irp, static_cast<USHORT>(bytes), stackSize);
    std::lock_guard lock(objectMutex);
    IrpRecord record;
    record.kind = kind;
    record.owner = CurrentThread().driver;
    record.bytes = bytes;
    irps[irp] = std::move(record);
    kernelRanges.Add(KernelRangeIndex::Kind::Irp, irp, bytes);
    return irp;
}

// Creates a Manager IRP whose onTop callback runs when completion unwinds past its last location.
// AllocateIrp has already released objectMutex, so the lock is taken again here to store the
// callback.
PIRP AllocateManagerIrp(Kernel::Impl& k, CCHAR stackSize, std::function<void(PIRP)> onTop)
{
    PIRP irp = k.AllocateIrp(stackSize, IrpKind::Manager);
    std::lock_guard lock(k.objectMutex);
    k.irps[irp].onTop = std::move(onTop);
    return irp;
}

namespace {
// Marks an IRP freed without releasing its memory. The record stays in irps, and under
// AddressSanitizer the bytes are poisoned. Only when more than kIrpQuarantine IRPs are queued is
// the oldest one unpoisoned, forgotten, unindexed and deleted: with 4096, the 4097th retirement
// frees the first.
void RetireIrp(Kernel::Impl& k, PIRP irp)
{
    std::lock_guard lock(k.objectMutex);
    IrpRecord* record = k.FindIrp(irp);
    record->state = IrpState::Freed;
    // Clearing onTop releases whatever the callback captured, such as SendAndWait's shared wait
    // state.
    record->onTop = nullptr;
#if defined(KM_IO_ASAN)
    ASAN_POISON_MEMORY_REGION(irp, record->bytes);
#endif
    k.freedIrps.push_back(irp);
    if (k.freedIrps.size() > kIrpQuarantine) {
        PIRP oldest = k.freedIrps.front();
        k.freedIrps.pop_front();
        // The size is read before the record is erased. Only the AddressSanitizer build uses it,
        // hence the void cast.
        size_t bytes = k.irps[oldest].bytes;
        k.irps.erase(oldest);
        k.kernelRanges.Remove(KernelRangeIndex::Kind::Irp, oldest);
#if defined(KM_IO_ASAN)
        ASAN_UNPOISON_MEMORY_REGION(oldest, bytes);
#endif
        (void)bytes;
        operator delete(static_cast<void*>(oldest));
    }
}
}  // namespace

// Finishes an IRP whose last stack location has unwound. A driver-allocated IRP should have been
// stopped by its own completion routine, so reaching here is reported and the IRP is left
// untouched. A threaded IRP copies back buffered output, frees its system buffer, fills the
// caller's status block, retires and then signals its event. A manager IRP runs its onTop callback
// and retires.
void CompleteAtTop(Kernel::Impl& k, PIRP irp, IrpRecord& record)
{
    switch (record.kind) {
        case IrpKind::DriverAllocated:
            k.Fail(rule::kIrpMisuse, IrpName(irp) +
                                         ", allocated by a driver, was completed to the top: its completion routine "
                                         "must return STATUS_MORE_PROCESSING_REQUIRED");
            return;
        case IrpKind::Threaded: {
            // Output is copied back only when the status is not an error, and only up to the
            // smaller of Information and the caller's output length. For example, Information 200
            // with a 64-byte output buffer copies 64 bytes.
            if (record.bufferedOutput && !NT_ERROR(irp->IoStatus.Status)) {
                size_t bytes = irp->IoStatus.Information < record.bufferedOutputLength ? irp->IoStatus.Information
                                                                                       : record.bufferedOutputLength;
                memcpy(record.bufferedOutput, irp->AssociatedIrp.SystemBuffer, bytes);
            }
            if (record.freeSystemBuffer) ExFreePool(irp->AssociatedIrp.SystemBuffer);
            if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
            // The event pointer is read before RetireIrp, after which the IRP's memory may be
            // poisoned.
            PKEVENT event = irp->UserEvent;
            RetireIrp(k, irp);
            // Signalled last, so a waiter that wakes finds the status block already filled and the
            // IRP already retired.
            if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
            return;
        }
        case IrpKind::Manager: {
            // The callback is moved out of the record and run without objectMutex held; RetireIrp
            // then marks the IRP freed.
            auto onTop = std::move(record.onTop);
            if (onTop) onTop(irp);
            RetireIrp(k, irp);
            return;
        }
    }
}

// Sends irp to device and blocks until its onTop callback fires, then returns the final
// IoStatus.Status. Any existing onTop still runs first. Only the Manager branch of CompleteAtTop
// invokes onTop, so the wait ends only for IRPs finished through that path.
NTSTATUS SendAndWait(Kernel::Impl& k, PDEVICE_OBJECT device, PIRP irp)
{
    // Shared with the completion: a wait the verifier ends early must not
    // leave the completion writing to a dead stack frame.
    struct Wait {
        KEVENT done;
        // Remains STATUS_PENDING if the wait ends before the completion runs.
        NTSTATUS status = STATUS_PENDING;
    };
    // Owned jointly by this frame and the onTop lambda, so the event and status outlive whichever
    // of the two finishes first.
    auto wait = std::make_shared<Wait>();
    KeInitializeEvent(&wait->done, NotificationEvent, FALSE);
    {
        std::lock_guard lock(k.objectMutex);
        auto& record = k.irps[irp];
        auto previous = std::move(record.onTop);
        record.onTop = [wait, previous](PIRP completed) {
            if (previous) previous(completed);
            wait->status = completed->IoStatus.Status;
            KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
        };
    }
    IoCallDriver(device, irp);
    k.WaitForEvent(&wait->done, nullptr, "waiting for a request sent by the system");
    return wait->status;
}

// Final teardown of a device object once its last reference is gone. It drops the record, both
// indexed ranges, the extension and the object itself.
void Kernel::Impl::ReleaseDeviceObject(PDEVICE_OBJECT device)
{
    std::lock_guard lock(objectMutex);
    devices.erase(device);
    kernelRanges.Remove(KernelRangeIndex::Kind::Device, device);
    kernelRanges.Remove(KernelRangeIndex::Kind::Device, device->DeviceExtension);
    // free matches the aligned_alloc in IoCreateDevice. When no extension was requested the
    // pointer is null, and free ignores it.
    free(device->DeviceExtension);
    delete device;
}

}  // namespace km

using km::CurrentThread;
using km::Hex;
using km::IrpKind;
using km::IrpState;
using km::Kernel;
namespace rule = km::rule;

namespace {
// The current kernel's implementation, which every exported routine below works through.
Kernel::Impl& K()
{
    return Kernel::Current().impl();
}
std::string Address(const void* p)
{
    return Hex(reinterpret_cast<uintptr_t>(p));
}

// Looks up an IRP a driver hands in; reports a freed or unknown one.
km::IrpRecord* CheckIrp(Kernel::Impl& k, PIRP irp, const char* function)
{
    // The caller holds objectMutex. Failing lookups are reported and return null, so each caller
    // simply stops.
    km::IrpRecord* record = k.FindIrp(irp);
    if (record == nullptr) {
        k.Fail(rule::kIrpMisuse, std::string(function) + " on " + Address(irp) + ", which is not an IRP");
        return nullptr;
    }
    // A freed IRP keeps its record while in quarantine. completedOnce marks a second
    // IoCompleteRequest on an IRP that had been completed, and every other use is reported as use
    // after free.
    if (record->state == IrpState::Freed) {
        k.Fail(record->completedOnce && std::string(function) == "IoCompleteRequest" ? rule::kIrpCompletedTwice
                                                                                     : rule::kFreedIrpInUse,
               std::string(function) + " on IRP " + Address(irp) + " after it was completed and freed");
        return nullptr;
    }
    return record;
}
}  // namespace

// ---- devices ----------------------------------------------------------------

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject)
{
    // Creates a device object, possibly with a generated name, at the head of the driver's device
    // list. The device is recorded, indexed and registered as an object with one reference. A name
    // already in use returns STATUS_OBJECT_NAME_COLLISION and leaves *DeviceObject null.
    auto& k = K();
    k.RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice", rule::kPagedCallAtRaisedIrql);
    *DeviceObject = nullptr;
    std::u16string name = km::FromUnicodeString(DeviceName);
    std::lock_guard lock(k.objectMutex);
    // With FILE_AUTOGENERATED_DEVICE_NAME, the caller's name is replaced by one built from a
    // counter; counter value 26 gives \Device\0000001a. The flag itself is stripped from
    // Characteristics below.
    if ((DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME) != 0) {
        char text[32];
        snprintf(text, sizeof text, "\\Device\\%08x", k.nextAutoDeviceName++);
        name = km::WideString(text);
    }
    // An empty name is never checked against or added to deviceNames, so any number of unnamed
    // devices can exist.
    if (!name.empty() && k.deviceNames.count(name)) return STATUS_OBJECT_NAME_COLLISION;
    auto* device = new DEVICE_OBJECT{};
    device->Type = 3;
    device->Size = sizeof(DEVICE_OBJECT);
    device->DriverObject = DriverObject;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = DeviceCharacteristics & ~FILE_AUTOGENERATED_DEVICE_NAME;
    device->DeviceType = DeviceType;
    // Stays at 1 for a device with nothing below it; IoAttachDeviceToDeviceStack sets it to one
    // more than the device underneath.
    device->StackSize = 1;
    if (DeviceExtensionSize > 0) {
        // Rounded up to a multiple of 16 to match the alignment passed to aligned_alloc. A 20-byte
        // request allocates and zeroes 32 bytes, while the record and the indexed range keep 20.
        size_t bytes = (DeviceExtensionSize + 15) / 16 * 16;
        device->DeviceExtension = aligned_alloc(16, bytes);
        memset(device->DeviceExtension, 0, bytes);
    }
    KeInitializeEvent(&device->DeviceLock, SynchronizationEvent, TRUE);
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    k.devices[device] = km::DeviceRecord{name, nullptr, DeviceExtensionSize, false};
    k.kernelRanges.Add(km::KernelRangeIndex::Kind::Device, device, sizeof(DEVICE_OBJECT));
    k.kernelRanges.Add(km::KernelRangeIndex::Kind::Device, device->DeviceExtension, DeviceExtensionSize);
    if (!name.empty()) k.deviceNames[name] = device;
    // The count starts at 1; IoDeleteDevice drops that reference through ObDereferenceObject.
    k.InsertObject(device, km::ObjectHeader{km::ObjectHeader::Type::Device, 1, false, nullptr});
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

// Deletes a live device. It reports a device still attached below, remove locks in its extension
// still held, and in-flight IRPs still on it, then unlinks the name and the driver list entry and
// drops the creation reference. The memory goes only when the count reaches zero, so holders of
// other references keep a valid object.
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    auto& k = K();
    k.RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice", rule::kPagedCallAtRaisedIrql);
    std::unique_lock lock(k.objectMutex);
    auto it = k.devices.find(DeviceObject);
    // deleted makes a second IoDeleteDevice a reported failure, so the creation reference is
    // dropped only once.
    if (it == k.devices.end() || it->second.deleted) {
        lock.unlock();
        k.Fail(rule::kObject, "IoDeleteDevice of " + Address(DeviceObject) + ", which is not a live device object");
        return;
    }
    km::DeviceRecord& record = it->second;
    if (record.lower != nullptr) {
        k.Fail(rule::kObject, "IoDeleteDevice of a device still attached to a lower device (IoDetachDevice first)");
    }
    // Remove locks inside the extension must have been released and waited for.
    auto* extension = static_cast<uint8_t*>(DeviceObject->DeviceExtension);
    // A remove lock belongs to this device when its address lies in [extension, extension +
    // extensionBytes); an extension at 0x1000 of 64 bytes covers 0x1000 to 0x103f. Outstanding
    // tags are reported and then cleared.
    for (auto& [lockAddress, lockRecord] : k.removeLocks) {
        auto* p = reinterpret_cast<uint8_t*>(lockAddress);
        if (extension && p >= extension && p < extension + record.extensionBytes) {
            if (!lockRecord.tags.empty()) {
                k.Fail(rule::kRemoveLock, "device deleted with " + std::to_string(lockRecord.tags.size()) +
                                              " remove lock acquisition(s) never released");
            }
            lockRecord.tags.clear();
        }
    }
    // An in-flight IRP whose current device is this one is reported, but deletion goes on.
    for (auto& [irp, irpRecord] : k.irps) {
        if (irpRecord.state == IrpState::InFlight && irpRecord.currentDevice == DeviceObject) {
            k.Fail(rule::kIrpNeverCompleted, "device deleted while " + Address(irp) + " is still pending on it");
        }
    }
    record.deleted = true;
    if (!record.name.empty()) k.deviceNames.erase(record.name);
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    // Walks pointers to the links, so removing the head and removing a later entry are the same
    // step.
    for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link; link = &(*link)->NextDevice) {
        if (*link == DeviceObject) {
            *link = DeviceObject->NextDevice;
            break;
        }
    }
    if (DeviceObject->AttachedDevice) {
        // A device above this one keeps its pointer; the object stays until dereferenced.
        auto above = k.devices.find(DeviceObject->AttachedDevice);
        // Clearing lower lets that device be deleted later without the still-attached report.
        if (above != k.devices.end()) above->second.lower = nullptr;
    }
    lock.unlock();
    // If no other reference remains, ObDereferenceObject releases the device through
    // ReleaseDeviceObject.
    ObDereferenceObject(DeviceObject);
}

// Follows AttachedDevice to the top of the stack; a device with nothing attached returns itself.
// It takes no lock.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    while (DeviceObject->AttachedDevice) DeviceObject = DeviceObject->AttachedDevice;
    return DeviceObject;
}

// Same walk under objectMutex, plus a reference on the result that the caller must later drop with
// ObDereferenceObject.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard lock(K().objectMutex);
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    ObReferenceObject(top);
    return top;
}

// Places SourceDevice above the current top of TargetDevice's stack and returns that top device.
// It returns null for an unknown or deleted target. The source's StackSize is one more than the
// top's, so a top of 2 gives 3, one location per device down the stack.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    auto& k = K();
    k.RequireIrqlAtMost(PASSIVE_LEVEL, "IoAttachDeviceToDeviceStack", rule::kPagedCallAtRaisedIrql);
    std::lock_guard lock(k.objectMutex);
    auto target = k.devices.find(TargetDevice);
    if (target == k.devices.end() || target->second.deleted) return nullptr;
    PDEVICE_OBJECT top = IoGetAttachedDevice(TargetDevice);
    top->AttachedDevice = SourceDevice;
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    // A device's own record only: [] would turn any pointer into a device.
    auto source = k.devices.find(SourceDevice);
    if (source != k.devices.end()) source->second.lower = top;
    return top;
}

// Detaches whatever sits directly above TargetDevice. The caller passes the lower device, and the
// upper one's record loses its lower link.
void IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    auto& k = K();
    std::lock_guard lock(k.objectMutex);
    PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
    if (above == nullptr) {
        k.Fail(rule::kObject, "IoDetachDevice on a device with nothing attached");
        return;
    }
    auto record = k.devices.find(above);
    if (record != k.devices.end()) record->second.lower = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion)
{
    auto& k = K();
    return MajorVersion < k.wdmMajor || (MajorVersion == k.wdmMajor && MinorVersion <= k.wdmMinor);
}

// ---- object references ----------------------------------------------------------

LONG_PTR ObReferenceObject(PVOID Object)
{
    // Increments a registered object's count and returns the new value. An unregistered address is
    // reported and yields 0.
    auto& k = K();
    std::lock_guard lock(k.objectMutex);
    auto it = k.objects.find(Object);
    if (it == k.objects.end()) {
        k.Fail(rule::kObject, "ObReferenceObject of " + Address(Object) + ", which is not an object");
        return 0;
    }
    return ++it->second.references;
}

// Current count of a registered object, or 0 for any other address.
long km::Kernel::ObjectReferences(const void* object) const
{
    std::lock_guard lock(impl_->objectMutex);
    auto it = impl_->objects.find(const_cast<void*>(object));
    return it != impl_->objects.end() ? long(it->second.references) : 0;
}

LONG_PTR ObDereferenceObject(PVOID Object)
{
    // Decrements the count. At zero the object leaves the table and range index: a device is
    // released directly, and any other object runs its destroy callback after objectMutex is
    // unlocked.
    auto& k = K();
    std::unique_lock lock(k.objectMutex);
    auto it = k.objects.find(Object);
    // An unknown object, or one already at zero, is reported and left unchanged.
    if (it == k.objects.end() || it->second.references <= 0) {
        lock.unlock();
        k.Fail(rule::kObject, "ObDereferenceObject of " + Address(Object) + ", which holds no reference");
        return 0;
    }
    LONG_PTR remaining = --it->second.references;
    if (remaining == 0) {
        // The header is moved out before erase, so its destroy callback survives the map entry.
        auto header = std::move(it->second);
        k.objects.erase(it);
        k.kernelRanges.Remove(km::KernelRangeIndex::Kind::Object, Object);
        if (header.type == km::ObjectHeader::Type::Device) {
            k.ReleaseDeviceObject(static_cast<PDEVICE_OBJECT>(Object));
        } else if (header.destroy) {
            lock.unlock();
            header.destroy();
        }
    }
    return remaining;
}

// ---- IRPs -----------------------------------------------------------------------

USHORT IoSizeOfIrp(CCHAR StackSize)
{
    // The stack locations sit directly after the IRP header in the same block.
    return static_cast<USHORT>(sizeof(IRP) + StackSize * sizeof(IO_STACK_LOCATION));
}

// Zeroes the whole packet and sets CurrentLocation and CurrentStackLocation one past the last
// location. The first IoSetNextIrpStackLocation then lands on location StackCount: with StackSize
// 3, CurrentLocation starts at 4 and the pointer at the array start plus 3.
void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    memset(Irp, 0, PacketSize);
    Irp->Type = 6;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    InitializeListHead(&Irp->ThreadListEntry);
    Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
}

// The stack size must be at least 1, and the low-resources setting can make this return null. The
// IRP is DriverAllocated, so CompleteAtTop reports it if completion ever reaches the top.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    UNREFERENCED_PARAMETER(ChargeQuota);
    auto& k = K();
    k.RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp", rule::kIrql);
    if (StackSize < 1) {
        k.Fail(rule::kIrpMisuse, "IoAllocateIrp with a stack size below 1");
        return nullptr;
    }
    if (k.LowResourcesFail(0)) return nullptr;
    return k.AllocateIrp(StackSize, IrpKind::DriverAllocated);
}

// Retires a driver-allocated IRP into quarantine. It refuses another kind of IRP, and one still
// owned below (in flight with CurrentLocation within the stack), unless the call comes from inside
// a completion routine on that IRP.
void IoFreeIrp(PIRP Irp)
{
    auto& k = K();
    {
        std::lock_guard lock(k.objectMutex);
        km::IrpRecord* record = CheckIrp(k, Irp, "IoFreeIrp");
        if (record == nullptr) return;
        if (record->kind != IrpKind::DriverAllocated) {
            k.Fail(rule::kIrpMisuse, "IoFreeIrp of an IRP the driver did not allocate");
            return;
        }
        if (record->state == IrpState::InFlight && Irp->CurrentLocation <= Irp->StackCount &&
            !record->inCompletionRoutine) {
            k.Fail(rule::kIrpMisuse, "IoFreeIrp of " + Address(Irp) + " while a lower driver still owns it");
            return;
        }
        // A cancel routine that is still set is reported, but the IRP is freed anyway.
        if (Irp->CancelRoutine != nullptr) k.Fail(rule::kIrpMisuse, "IoFreeIrp of an IRP with a cancel routine set");
    }
    km::RetireIrp(k, Irp);
}

// Prepares an idle or completed IRP for another send. It reinitializes the IRP with the same Size,
// StackCount and AllocationFlags, stores Iostatus and clears the pending bookkeeping.
void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    auto& k = K();
    std::lock_guard lock(k.objectMutex);
    km::IrpRecord* record = CheckIrp(k, Irp, "IoReuseIrp");
    if (record == nullptr) return;
    if (record->state == IrpState::InFlight && Irp->CurrentLocation <= Irp->StackCount) {
        k.Fail(rule::kIrpMisuse, "IoReuseIrp of " + Address(Irp) + " while a lower driver still owns it");
        return;
    }
    UCHAR allocationFlags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
    record->state = IrpState::Idle;
    // IoCallDriver compares generation after dispatch, so a call still returning from the old use
    // skips its checks.
    record->generation++;
    record->pendingMarked.clear();
    record->returnedPending.clear();
}

// Moves Irp one location down and calls DeviceObject's dispatch routine as that driver. Beforehand
// it validates the IRP and device and marks the IRP in flight. Afterwards it checks that the
// returned status agrees with whether the routine marked its location pending.
NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto& k = K();
    k.RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver", rule::kIrql);
    // A driver below may complete the request before IoCallDriver returns, on
    // this thread: a completion routine that takes the same lock would spin on
    // it for good at DISPATCH_LEVEL.
    if (!CurrentThread().heldLocks.empty()) {
        k.Fail(rule::kSpinLock, "IoCallDriver with a spin lock held (the completion may run on this thread)");
    }
    uint32_t generation;
    int level;
    {
        std::lock_guard lock(k.objectMutex);
        km::IrpRecord* record = CheckIrp(k, Irp, "IoCallDriver");
        if (record == nullptr) return STATUS_INVALID_PARAMETER;
        auto device = k.devices.find(DeviceObject);
        if (device == k.devices.end()) {
            k.Fail(rule::kObject, "IoCallDriver to " + Address(DeviceObject) + ", which is not a device object");
            return STATUS_INVALID_PARAMETER;
        }
        if (device->second.deleted) {
            // Its driver has let it go; the object lives on only through references.
            k.Fail(rule::kObject, "IoCallDriver to " + Address(DeviceObject) + ", which has been deleted");
        }
        if (record->state == IrpState::Completed) {
            k.Fail(rule::kIrpMisuse, "IoCallDriver of " + Address(Irp) + " after it was completed");
            return STATUS_INVALID_PARAMETER;
        }
        // At location 1 there is no location left below to move to.
        if (Irp->CurrentLocation <= 1) {
            k.Fail(rule::kIrpMisuse, "IoCallDriver with no stack location left (NO_MORE_IRP_STACK_LOCATIONS)");
            return STATUS_INVALID_PARAMETER;
        }
        // A new use of the IRP starts its pending bookkeeping afresh.
        if (record->state == IrpState::Idle || Irp->CurrentLocation > Irp->StackCount) {
            record->generation++;
            record->pendingMarked.clear();
            record->returnedPending.clear();
        }
        record->state = IrpState::InFlight;
        record->currentDevice = DeviceObject;
        generation = record->generation;
    }
    // Done outside objectMutex. For a fresh IRP with StackCount 2, CurrentLocation goes from 3 to
    // 2, and level keeps 2 for the checks below.
    IoSetNextIrpStackLocation(Irp);
    level = Irp->CurrentLocation;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->DeviceObject = DeviceObject;
    // The major code was written into this location by the sender while it was still the next
    // location.
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    NTSTATUS status = STATUS_SUCCESS;
    km::CallAsDriver(DeviceObject->DriverObject, "dispatch routine", [&] { status = dispatch(DeviceObject, Irp); });

    // A dispatch routine returns STATUS_PENDING exactly when it marked its
    // stack location pending; any other status means the IRP was completed
    // through its level. A level not yet unwound is checked when it is.
    std::lock_guard lock(k.objectMutex);
    km::IrpRecord* record = k.FindIrp(Irp);
    // A missing record or a changed generation means the IRP was freed or reused meanwhile, so its
    // state no longer describes this call.
    if (record == nullptr || record->generation != generation) return status;
    bool unwound =
        record->state == IrpState::Freed || record->state == IrpState::Completed ||
        __atomic_load_n(&Irp->CurrentLocation, __ATOMIC_ACQUIRE) > level;
    if (!unwound) {
        if (status == STATUS_PENDING) {
            // Counted here, and checked by IoCompleteRequest when this level unwinds.
            record->returnedPending[level]++;
        } else {
            k.Fail(rule::kIrpNeverCompleted, "dispatch routine returned " + km::StatusName(status) +
                                                 " without completing the IRP or returning STATUS_PENDING");
        }
    } else {
        // IoCompleteRequest stored this from SL_PENDING_RETURNED when it unwound the level.
        bool marked = record->pendingMarked[level];
        if (status == STATUS_PENDING && !marked) {
            k.Fail(rule::kPendingMismatch, "dispatch routine returned STATUS_PENDING without IoMarkIrpPending");
        } else if (status != STATUS_PENDING && marked) {
            k.Fail(rule::kPendingMismatch,
                   "dispatch routine marked the IRP pending but returned " + km::StatusName(status));
        }
    }
    return status;
}

// Unwinds from the current location upward. Each pass records the pending mark, clears the
// location, moves up one, and calls the routine stored in the location just left if its invoke
// flags match the status or cancellation. STATUS_MORE_PROCESSING_REQUIRED stops the unwind and
// leaves the IRP with that driver; otherwise the IRP is marked completed and goes to
// CompleteAtTop.
void IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    UNREFERENCED_PARAMETER(PriorityBoost);
    auto& k = K();
    k.RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest", rule::kIrql);
    {
        std::lock_guard lock(k.objectMutex);
        km::IrpRecord* record = CheckIrp(k, Irp, "IoCompleteRequest");
        if (record == nullptr) return;
        if (record->state == IrpState::Completed) {
            k.Fail(rule::kIrpCompletedTwice, "IoCompleteRequest of " + Address(Irp) + ", already completed");
            return;
        }
        if (record->state == IrpState::Idle || Irp->CurrentLocation > Irp->StackCount) {
            k.Fail(rule::kIrpMisuse, "IoCompleteRequest of " + Address(Irp) + ", which no driver was sent");
            return;
        }
        if (Irp->IoStatus.Status == STATUS_PENDING) {
            k.Fail(rule::kIrpMisuse, "IoCompleteRequest with status STATUS_PENDING");
        }
        if (Irp->CancelRoutine != nullptr) {
            k.Fail(rule::kIrpMisuse, "IoCompleteRequest of an IRP whose cancel routine is still set");
        }
    }
    // Unwind from the current location up: each location's completion routine
    // runs once the location above it becomes current.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        UCHAR control = stack->Control;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        int level = Irp->CurrentLocation;
        // The completion routine that runs next reads PendingReturned to learn whether the layer
        // below returned pending.
        Irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0;
        {
            std::lock_guard lock(k.objectMutex);
            km::IrpRecord& record = k.irps[Irp];
            record.pendingMarked[level] = Irp->PendingReturned;
            // Location `level + 1` (1-based) is the one above, current once this one unwinds.
            auto* locations = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1);
            // With StackCount 3 and level 2, locations[2] is location 3, the device above. At
            // level 3 there is none, so the value is null.
            record.currentDevice = level < Irp->StackCount ? locations[level].DeviceObject : nullptr;
            auto returned = record.returnedPending.find(level);
            if (returned != record.returnedPending.end()) {
                record.returnedPending.erase(returned);
                if (!Irp->PendingReturned) {
                    k.Fail(rule::kPendingMismatch, "dispatch routine returned STATUS_PENDING without IoMarkIrpPending");
                }
            }
        }
        // Cleared before the routine runs, so a later use of this location carries no stale
        // routine.
        stack->Control = 0;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        IoSkipCurrentIrpStackLocation(Irp);
        NTSTATUS status = Irp->IoStatus.Status;
        // A routine set only with SL_INVOKE_ON_ERROR runs for STATUS_UNSUCCESSFUL but not for
        // STATUS_SUCCESS, unless the IRP is cancelled and SL_INVOKE_ON_CANCEL is also set.
        bool invoke = routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                             (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                             (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (!invoke) {
            // With no routine to run, the pending mark is copied up, so the next layer also sees
            // PendingReturned.
            if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) IoMarkIrpPending(Irp);
            continue;
        }
        PDEVICE_OBJECT device =
            Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
        PDRIVER_OBJECT owner;
        {
            std::lock_guard lock(k.objectMutex);
            // Above the last location there is no device, so the routine is run as the driver that
            // allocated the IRP.
            owner = device ? device->DriverObject : k.irps[Irp].owner;
        }
        NTSTATUS result = STATUS_SUCCESS;
        {
            std::lock_guard lock(k.objectMutex);
            // This flag lets IoFreeIrp accept a free from inside the routine, even though
            // CurrentLocation is still within the stack.
            k.irps[Irp].inCompletionRoutine = true;
        }
        km::CallAsDriver(owner, "completion routine", [&] { result = routine(device, Irp, context); });
        {
            std::lock_guard lock(k.objectMutex);
            // Looked up again, since the routine may have freed the IRP; a quarantined record is
            // still found and cleared.
            if (km::IrpRecord* after = k.FindIrp(Irp)) after->inCompletionRoutine = false;
        }
        // The IRP now belongs to the routine's driver: its state is left unchanged and
        // CompleteAtTop is not called.
        if (result == STATUS_MORE_PROCESSING_REQUIRED) return;
    }
    km::IrpRecord* record;
    {
        std::lock_guard lock(k.objectMutex);
        record = k.FindIrp(Irp);
        record->state = IrpState::Completed;
        record->completedOnce = true;
    }
    km::CompleteAtTop(k, Irp, *record);
}

// The device argument is ignored and the result is always STATUS_SUCCESS.
NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                  PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    IoSetCompletionRoutine(Irp, CompletionRoutine, Context, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
    return STATUS_SUCCESS;
}

namespace {

// The common start of the IoBuild* requests: a threaded IRP that signals
// `event` and fills `ioStatus` when it completes.
PIRP BuildThreadedIrp(Kernel::Impl& k, const char* caller, PDEVICE_OBJECT device, PKEVENT event,
                      PIO_STATUS_BLOCK ioStatus)
{
    // Requires PASSIVE_LEVEL. The IRP is sized from the target device's StackSize, giving one
    // location per device in its stack.
    k.RequireIrqlAtMost(PASSIVE_LEVEL, caller, rule::kPagedCallAtRaisedIrql);
    if (k.LowResourcesFail(0)) return nullptr;
    PIRP irp = k.AllocateIrp(device->StackSize, IrpKind::Threaded);
    irp->RequestorMode = KernelMode;
    irp->UserIosb = ioStatus;
    irp->UserEvent = event;
    return irp;
}

}  // namespace

// Builds a threaded device-control IRP with its first location filled in. METHOD_BUFFERED gets a
// single system buffer sized to the larger of input and output and preloaded with the input;
// CompleteAtTop copies the output back. Other methods pass the caller's buffers through as they
// are.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    auto& k = K();
    PIRP irp = BuildThreadedIrp(k, "IoBuildDeviceIoControlRequest", DeviceObject, Event, IoStatusBlock);
    if (irp == nullptr) return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    if (METHOD_FROM_CTL_CODE(IoControlCode) == METHOD_BUFFERED) {
        // For example, 16 bytes in and 256 bytes out allocate 256 bytes.
        ULONG bytes = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
        if (bytes > 0) {
            void* buffer = k.AllocateSystemPool(bytes, km::kSystemBufferTag);
            if (buffer == nullptr) {
                // No driver has seen this IRP yet, so it is removed and deleted directly rather
                // than retired.
                std::lock_guard lock(k.objectMutex);
                k.irps.erase(irp);
                k.kernelRanges.Remove(km::KernelRangeIndex::Kind::Irp, irp);
                operator delete(static_cast<void*>(irp));
                return nullptr;
            }
            if (InputBuffer && InputBufferLength) memcpy(buffer, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            std::lock_guard lock(k.objectMutex);
            auto& record = k.irps[irp];
            record.freeSystemBuffer = true;
            record.bufferedOutput = OutputBuffer;
            record.bufferedOutputLength = OutputBufferLength;
        }
    } else {
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
    }
    return irp;
}

// Reads and writes get the length, the optional offset and the caller's buffer; other major codes
// get only the major code.
PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    PIRP irp = BuildThreadedIrp(K(), "IoBuildSynchronousFsdRequest", DeviceObject, Event, IoStatusBlock);
    if (irp == nullptr) return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(MajorFunction);
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        next->Parameters.Read.Length = Length;
        if (StartingOffset) next->Parameters.Read.ByteOffset = *StartingOffset;
        irp->UserBuffer = Buffer;
    }
    return irp;
}

// ---- cancellation -----------------------------------------------------------------

void IoAcquireCancelSpinLock(PKIRQL Irql)
{
    // A single cancel spin lock per kernel; the prior IRQL is stored through Irql for the release.
    KeAcquireSpinLock(&K().cancelLock, Irql);
}

void IoReleaseCancelSpinLock(KIRQL Irql)
{
    KeReleaseSpinLock(&K().cancelLock, Irql);
}

// Sets Cancel and takes the cancel routine under the cancel spin lock and objectMutex, once live()
// confirms the IRP. If a routine was set, it runs with the cancel lock held and is expected to
// release it. Returns TRUE only when a routine ran.
BOOLEAN km::CancelIrp(Kernel::Impl& k, PIRP Irp, const std::function<bool()>& live)
{
    k.RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp", rule::kIrql);
    // The cancel spin lock orders this against a driver setting its routine; the
    // object lock against the IRP's retirement, so a live IRP stays live here.
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PDRIVER_CANCEL routine = nullptr;
    {
        std::lock_guard lock(k.objectMutex);
        if (!live()) {
            IoReleaseCancelSpinLock(irql);
            return FALSE;
        }
        Irp->Cancel = TRUE;
        routine = IoSetCancelRoutine(Irp, nullptr);
    }
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The routine passes CancelIrql to IoReleaseCancelSpinLock to restore the caller's IRQL.
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
    // The cancel routine runs with the cancel spin lock held and releases it.
    km::ThreadState& thread = CurrentThread();
    PDRIVER_OBJECT previous = thread.driver;
    size_t locks = thread.heldLocks.size();
    // The routine runs as the driver of the device at the current location, so checks made inside
    // it are charged to that driver.
    thread.driver = device ? device->DriverObject : nullptr;
    routine(device, Irp);
    thread.driver = previous;
    // An unchanged held-lock count means the routine kept the cancel lock, which is released here.
    // Otherwise the IRQL must be back at the value saved on acquire, and it is reset if not.
    if (thread.heldLocks.size() >= locks) {
        k.Fail(rule::kSpinLockHeldOnReturn, "cancel routine returned without releasing the cancel spin lock");
        IoReleaseCancelSpinLock(irql);
    } else if (thread.irql != irql) {
        k.Fail(rule::kIrql, "cancel routine returned at IRQL " + std::to_string(thread.irql));
        thread.irql = irql;
    }
    return TRUE;
}

BOOLEAN IoCancelIrp(PIRP Irp)
{
    auto& k = K();
    // CheckIrp runs inside CancelIrp's locked region, so an unknown or freed IRP is reported and
    // FALSE is returned.
    return km::CancelIrp(k, Irp, [&] { return CheckIrp(k, Irp, "IoCancelIrp") != nullptr; });
}
