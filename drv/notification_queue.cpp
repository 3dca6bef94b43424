// The cancel-safe queue of parked notification requests.
#include "drv/driver.h"

namespace nodral {
namespace {

ControlDeviceExtension* QueueOwner(PIO_CSQ queue)
{
    return CONTAINING_RECORD(queue, ControlDeviceExtension, cancelSafeQueue);
}

void InsertIrp(PIO_CSQ queue, PIRP irp)
{
    InsertTailList(&QueueOwner(queue)->pendingQueue, &irp->Tail.Overlay.ListEntry);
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
        if (context == nullptr || IoGetCurrentIrpStackLocation(candidate)->FileObject == context) return candidate;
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

void CompleteCanceledIrp(PIO_CSQ, PIRP irp)
{
    CompleteRequest(irp, STATUS_CANCELLED);
}

}  // namespace

NTSTATUS InitializeCancelSafeQueue(ControlDeviceExtension* extension)
{
    KeInitializeSpinLock(&extension->queueLock);
    InitializeListHead(&extension->pendingQueue);
    return IoCsqInitialize(&extension->cancelSafeQueue, InsertIrp, RemoveIrp, PeekNextIrp, AcquireLock, ReleaseLock,
                           CompleteCanceledIrp);
}

}  // namespace nodral
