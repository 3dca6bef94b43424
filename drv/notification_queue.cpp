// The cancel-safe queue of parked notification requests (the inverted call).
// A parked request holds the remove lock until it completes, so removal
// waits for it; a file object may park at most kMaxParkedPerFile of them and
// a process, whatever handles it opens, at most kMaxParkedPerProcess. A
// parked request carries its process in DriverContext[0] (the queue keeps
// its own context in DriverContext[3]).
#include "drv/driver.h"

namespace nodral {
namespace {

// The ASIO driver keeps about a hundred in flight; this leaves room and
// bounds what one process can pin in nonpaged pool.
constexpr ULONG kMaxParkedPerFile = 256;
// Handles cost a process nothing: without this a process could pin the
// per-handle cap times its handles.
constexpr ULONG kMaxParkedPerProcess = 384;

ControlDeviceExtension* QueueOwner(PIO_CSQ queue)
{
    return CONTAINING_RECORD(queue, ControlDeviceExtension, cancelSafeQueue);
}

PFILE_OBJECT FileOf(PIRP irp)
{
    return IoGetCurrentIrpStackLocation(irp)->FileObject;
}

// Called with queueLock held; `process` is the parking process.
NTSTATUS InsertIrp(PIO_CSQ queue, PIRP irp, PVOID process)
{
    PLIST_ENTRY head = &QueueOwner(queue)->pendingQueue;
    ULONG parkedByFile = 0;
    ULONG parkedByProcess = 0;
    for (PLIST_ENTRY entry = head->Flink; entry != head; entry = entry->Flink) {
        PIRP parked = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (FileOf(parked) == FileOf(irp)) ++parkedByFile;
        if (parked->Tail.Overlay.DriverContext[0] == process) ++parkedByProcess;
    }
    if (parkedByFile >= kMaxParkedPerFile || parkedByProcess >= kMaxParkedPerProcess) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->Tail.Overlay.DriverContext[0] = process;
    InsertTailList(head, &irp->Tail.Overlay.ListEntry);
    return STATUS_SUCCESS;
}

void RemoveIrp(PIO_CSQ, PIRP irp)
{
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
}

// The first request after `irp` (or from the head) whose file object is
// `context`; any request when the context is NULL.
PIRP PeekNextIrp(PIO_CSQ queue, PIRP irp, PVOID context)
{
    PLIST_ENTRY head = &QueueOwner(queue)->pendingQueue;
    for (PLIST_ENTRY entry = irp != nullptr ? irp->Tail.Overlay.ListEntry.Flink : head->Flink; entry != head;
         entry = entry->Flink) {
        PIRP candidate = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (context == nullptr || FileOf(candidate) == context) return candidate;
    }
    return nullptr;
}

void AcquireLock(PIO_CSQ queue, PKIRQL irql)
{
    KeAcquireSpinLock(&QueueOwner(queue)->queueLock, irql);
}

void ReleaseLock(PIO_CSQ queue, KIRQL irql)
{
    KeReleaseSpinLock(&QueueOwner(queue)->queueLock, irql);
}

void CompleteCanceledIrp(PIO_CSQ queue, PIRP irp)
{
    CompleteParkedNotification(QueueOwner(queue), irp, STATUS_CANCELLED, 0);
}

}  // namespace

NTSTATUS InitializeCancelSafeQueue(ControlDeviceExtension* extension)
{
    KeInitializeSpinLock(&extension->queueLock);
    InitializeListHead(&extension->pendingQueue);
    return IoCsqInitializeEx(&extension->cancelSafeQueue, InsertIrp, RemoveIrp, PeekNextIrp, AcquireLock, ReleaseLock,
                             CompleteCanceledIrp);
}

NTSTATUS ParkNotification(ControlDeviceExtension* extension, PIRP irp)
{
    NTSTATUS status = IoAcquireRemoveLock(&extension->removeLock, irp);
    if (NT_SUCCESS(status)) {
        // Device control runs in the caller's context: this is the parking process.
        status = IoCsqInsertIrpEx(&extension->cancelSafeQueue, irp, nullptr, IoGetCurrentProcess());
        if (NT_SUCCESS(status)) return STATUS_PENDING;
        IoReleaseRemoveLock(&extension->removeLock, irp);
    }
    return CompleteRequest(irp, status);
}

PIRP TakeParkedNotification(ControlDeviceExtension* extension, PFILE_OBJECT file)
{
    return IoCsqRemoveNextIrp(&extension->cancelSafeQueue, file);
}

void CompleteParkedNotification(ControlDeviceExtension* extension, PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    CompleteRequest(irp, status, information);
    IoReleaseRemoveLock(&extension->removeLock, irp);
}

void CompleteParkedNotifications(ControlDeviceExtension* extension, PFILE_OBJECT file, NTSTATUS status)
{
    for (PIRP parked = TakeParkedNotification(extension, file); parked != nullptr;
         parked = TakeParkedNotification(extension, file)) {
        CompleteParkedNotification(extension, parked, status, 0);
    }
}

}  // namespace nodral
