// NODRALDRV: device kinds, extensions and the routines shared across its files.
#pragma once

#include "platform/kernel.h"

namespace nodral {

// A pool tag from its four characters, as a pool dump shows them.
constexpr ULONG MakePoolTag(const char (&text)[5])
{
    return ULONG(UCHAR(text[0])) | ULONG(UCHAR(text[1])) << 8 | ULONG(UCHAR(text[2])) << 16 |
           ULONG(UCHAR(text[3])) << 24;
}

// Pool tags, one per kind of object, so that a leak report names its owner.
inline constexpr ULONG kDeviceTag = MakePoolTag("NdDv");  // the UsbAudioDevice
inline constexpr ULONG kEngineTag = MakePoolTag("NdEn");  // transfer area, period rings, mixer, route FIFOs
inline constexpr ULONG kStatusTag = MakePoolTag("NdSb");  // the StatusBlock's page
inline constexpr ULONG kSharedTag = MakePoolTag("NdSh");  // the ASIO client's shared buffer
inline constexpr ULONG kRingTag = MakePoolTag("NdRg");    // isochronous rings, their transfers and URBs
inline constexpr ULONG kUsbTag = MakePoolTag("NdUb");     // USB requests, descriptors, interface information
inline constexpr ULONG kPowerTag = MakePoolTag("NdPw");   // power request contexts
inline constexpr ULONG kDmaTag = MakePoolTag("NdDm");     // the child's software DMA buffers
inline constexpr ULONG kPnpTag = MakePoolTag("NdPp");     // IDs and relations handed to the PnP manager
inline constexpr ULONG kPoolTags[] = {kDeviceTag, kEngineTag, kStatusTag, kSharedTag, kRingTag,
                                      kUsbTag,    kPowerTag,  kDmaTag,    kPnpTag};

enum DeviceKind : ULONG {
    kFunctionDeviceKind = 0,
    kChildDeviceKind = 1,
};

enum class PnpState : ULONG {
    NotStarted = 0,
    Started = 1,
    StopPending = 2,
    RemovePending = 3,
    SurpriseRemoved = 4,
    Removed = 5,
};

struct UsbAudioDevice;


// Open handles of one process on the control device: what the process has
// mapped goes when its last handle closes, not with the first.
struct ProcessHandleCount {
    PEPROCESS process;
    LONG handles;
};
inline constexpr ULONG kTrackedProcesses = 16;

// Extension of the function device (one per USB device).
struct ControlDeviceExtension {
    ULONG kind;  // kFunctionDeviceKind; first word of every extension of this driver
    LONG openCount;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lowerDevice;     // requests passed on go here
    PDEVICE_OBJECT physicalDevice;  // USB requests go straight to the PDO
    PDRIVER_OBJECT driverObject;
    PnpState pnpState;
    PnpState stateBeforeRemove;
    DEVICE_POWER_STATE devicePowerState;
    SYSTEM_POWER_STATE systemPowerState;
    DEVICE_CAPABILITIES capabilities;
    IO_REMOVE_LOCK removeLock;
    LIST_ENTRY pendingQueue;  // parked notification requests
    KSPIN_LOCK queueLock;
    IO_CSQ cancelSafeQueue;
    PDEVICE_OBJECT child;  // the one child the endpoint driver loads on; null when none
    volatile LONG interfaceRefCount;  // direct-call interface references held by the endpoint driver
    UsbAudioDevice* device;           // exists between a successful start and removal
    // Held while `device` is replaced (start) and by handle cleanup while it
    // releases what the closing process holds on the device.
    KEVENT deviceLock;
    // Held by every request that uses `device`; a start waits it out before it
    // replaces the device, and requests arriving meanwhile are refused.
    EX_RUNDOWN_REF deviceRundown;
    ULONG startSampleRate;
    UNICODE_STRING interfaceName;
    KSPIN_LOCK openersLock;
    ProcessHandleCount openers[kTrackedProcesses];
};

// Extension of the child device on which the endpoint driver loads.
struct ChildDeviceExtension {
    ULONG kind;  // kChildDeviceKind
    ULONG instanceNumber;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT parent;  // the function device
    bool removalAgreed;     // its stack succeeded a query-remove that was not cancelled
    bool reportedMissing;   // the parent is gone; deleted at its own remove
};

// PnP requests write the state while every request reads it: whole-word
// atomic accesses.
inline PnpState CurrentPnpState(const ControlDeviceExtension* extension)
{
    return PnpState(ReadAcquire(reinterpret_cast<LONG const volatile*>(&extension->pnpState)));
}

inline void SetPnpState(ControlDeviceExtension* extension, PnpState state)
{
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&extension->pnpState), LONG(state));
}

inline ULONG DeviceKindOf(PDEVICE_OBJECT device)
{
    return *static_cast<const ULONG*>(device->DeviceExtension);
}

inline ControlDeviceExtension* FunctionExtension(PDEVICE_OBJECT device)
{
    return static_cast<ControlDeviceExtension*>(device->DeviceExtension);
}

// Zeroed nonpaged pool under `tag`; NULL when the pool is exhausted.
inline void* AllocateNonPaged(SIZE_T size, ULONG tag)
{
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, size, tag);
    if (memory != nullptr) RtlZeroMemory(memory, size);
    return memory;
}

// Whole zeroed pages of nonpaged pool, for memory a process maps: its view
// covers whole pages, so nothing else of the kernel may share them.
inline void* AllocatePages(SIZE_T size, ULONG tag)
{
    return AllocateNonPaged((size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1), tag);
}

inline void FreePool(void* memory, ULONG tag)
{
    if (memory != nullptr) ExFreePoolWithTag(memory, tag);
}

// A lock for PASSIVE_LEVEL paths that wait while they hold it (USB requests,
// the registry, draining transfers): a synchronization event, signalled when free.
inline void InitializePassiveLock(KEVENT* lock)
{
    KeInitializeEvent(lock, SynchronizationEvent, TRUE);
}

class PassiveLockScope {
public:
    explicit PassiveLockScope(KEVENT* lock) : lock_(lock)
    {
        PASSIVE_CODE();
        KeWaitForSingleObject(lock_, Executive, KernelMode, FALSE, nullptr);
    }
    ~PassiveLockScope() { KeSetEvent(lock_, IO_NO_INCREMENT, FALSE); }
    PassiveLockScope(const PassiveLockScope&) = delete;
    PassiveLockScope& operator=(const PassiveLockScope&) = delete;

private:
    KEVENT* lock_;
};

// Completes `irp` with `status` and `information`; returns `status`.
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

// Passes `irp` unchanged to the next lower driver of `device` (the lower
// device for the function device, the parent function device for the child).
NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp);

// Handlers implemented in other files.
NTSTATUS DispatchFunctionPnp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchFunctionPower(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchChildPnp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchChildPower(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS InitializeCancelSafeQueue(ControlDeviceExtension* extension);
// Parks a notification request (STATUS_PENDING), or completes it with the
// reason it cannot be parked.
NTSTATUS ParkNotification(ControlDeviceExtension* extension, PIRP irp);
// The oldest parked request (of `file`, or of any file when NULL), or NULL.
PIRP TakeParkedNotification(ControlDeviceExtension* extension, PFILE_OBJECT file);
// Completes a request taken from the queue and drops the remove lock it held.
void CompleteParkedNotification(ControlDeviceExtension* extension, PIRP irp, NTSTATUS status, ULONG_PTR information);
void CompleteParkedNotifications(ControlDeviceExtension* extension, PFILE_OBJECT file, NTSTATUS status);
// Whether `process` has a handle open on the function device.
bool ProcessHasHandle(ControlDeviceExtension* extension, PEPROCESS process);
// A handle of the current process opens on the function device.
void NoteProcessOpened(ControlDeviceExtension* extension, PEPROCESS process);

// The driver's entry point; the Windows image exports it as DriverEntry.
NTSTATUS ControlDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace nodral
