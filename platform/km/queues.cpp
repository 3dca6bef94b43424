// Cancel-safe queues, remove locks and work items.
#include "platform/km/internal.h"

namespace km {
// Bookkeeping for one allocated work item, kept in the kernel's workItems map under the item's
// handle; the queued flag is what refuses a second queueing and flags a free while a callback is
// still pending.
struct WorkItemRecord {
    PDEVICE_OBJECT device = nullptr;
    bool queued = false;
    bool freeRequested = false;
};
}  // namespace km

using km::Kernel;
namespace rule = km::rule;

namespace {
// Every call in this file reaches the running kernel's state through this accessor.
Kernel::Impl& K()
{
    return Kernel::Current().impl();
}

// The queue's context pointer lives in the IRP's last driver context slot,
// either the queue itself or the caller's IO_CSQ_IRP_CONTEXT.
constexpr ULONG kCsqType = 0x43535131;         // marks an IO_CSQ set up by IoCsqInitialize
constexpr ULONG kCsqExType = 0x43535132;       // ... or by IoCsqInitializeEx
constexpr ULONG kCsqContextType = 0x43535143;  // marks an IO_CSQ_IRP_CONTEXT in use

// Reads the leading Type field of whatever the slot points at: the context marker means the slot
// holds the caller's IO_CSQ_IRP_CONTEXT, so the queue is reached through it, otherwise the slot is
// the queue itself. The IRP must currently be queued, because a null slot is not checked here.
PIO_CSQ QueueOf(PIRP irp)
{
    auto* slot = static_cast<ULONG*>(irp->Tail.Overlay.DriverContext[3]);
    if (*slot == kCsqContextType) return static_cast<PIO_CSQ_IRP_CONTEXT>(irp->Tail.Overlay.DriverContext[3])->Csq;
    return static_cast<PIO_CSQ>(irp->Tail.Overlay.DriverContext[3]);
}

// Clearing the context's Irp makes a later IoCsqRemoveIrp on that context return null instead of
// touching an IRP that has left the queue. A null slot is tolerated, and the slot is emptied in
// every case.
void ForgetContext(PIRP irp)
{
    auto* slot = static_cast<ULONG*>(irp->Tail.Overlay.DriverContext[3]);
    if (slot && *slot == kCsqContextType)
        static_cast<PIO_CSQ_IRP_CONTEXT>(irp->Tail.Overlay.DriverContext[3])->Irp = nullptr;
    irp->Tail.Overlay.DriverContext[3] = nullptr;
}

// Runs when the IRP is cancelled, with the cancel spin lock held.
void CsqCancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    // The cancel spin lock is dropped before the queue's lock is taken, so the two are never held
    // together.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PIO_CSQ csq = QueueOf(irp);
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    csq->CsqRemoveIrp(csq, irp);
    ForgetContext(irp);
    csq->CsqReleaseLock(csq, irql);
    // Completion runs after the queue lock is released, so the driver's callback never runs under
    // its own lock.
    csq->CsqCompleteCanceledIrp(csq, irp);
}
}  // namespace

// Stores the driver's callbacks; the Type tag is what the insert functions check to pair a queue
// with the matching insert call.
NTSTATUS IoCsqInitialize(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                         PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                         PIO_CSQ_RELEASE_LOCK CsqReleaseLock, PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp)
{
    Csq->Type = kCsqType;
    Csq->CsqInsertIrp = CsqInsertIrp;
    Csq->CsqRemoveIrp = CsqRemoveIrp;
    Csq->CsqPeekNextIrp = CsqPeekNextIrp;
    Csq->CsqAcquireLock = CsqAcquireLock;
    Csq->CsqReleaseLock = CsqReleaseLock;
    Csq->CsqCompleteCanceledIrp = CsqCompleteCanceledIrp;
    Csq->ReservePointer = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS IoCsqInitializeEx(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP_EX CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                           PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                           PIO_CSQ_RELEASE_LOCK CsqReleaseLock, PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp)
{
    // The extended insert callback is stored in the plain slot through a cast. The tag written
    // next must come after this call, which writes kCsqType; InsertIntoQueue reads that tag to
    // cast the callback back before calling it.
    IoCsqInitialize(Csq, reinterpret_cast<PIO_CSQ_INSERT_IRP>(CsqInsertIrp), CsqRemoveIrp, CsqPeekNextIrp,
                    CsqAcquireLock, CsqReleaseLock, CsqCompleteCanceledIrp);
    Csq->Type = kCsqExType;
    return STATUS_SUCCESS;
}

namespace {
// Under the queue's lock: insert through the driver's callback, link the IRP to its queue or
// context, mark it pending and arm the cancel routine. An extended insert that fails returns its
// status with the IRP neither linked nor marked pending.
NTSTATUS InsertIntoQueue(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context, PVOID InsertContext)
{
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    if (Csq->Type == kCsqExType) {
        const NTSTATUS status =
            reinterpret_cast<PIO_CSQ_INSERT_IRP_EX>(Csq->CsqInsertIrp)(Csq, Irp, InsertContext);
        if (!NT_SUCCESS(status)) {
            Csq->CsqReleaseLock(Csq, irql);
            return status;
        }
    } else {
        Csq->CsqInsertIrp(Csq, Irp);
    }
    // With a context, the link runs both ways: the IRP's slot points at the context and the
    // context names the IRP, which is how IoCsqRemoveIrp finds it later.
    if (Context) {
        Context->Type = kCsqContextType;
        Context->Csq = Csq;
        Context->Irp = Irp;
        Irp->Tail.Overlay.DriverContext[3] = Context;
    } else {
        Irp->Tail.Overlay.DriverContext[3] = Csq;
    }
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, CsqCancelRoutine);
    // Cancelled before the cancel routine was in place: take it back out, if
    // IoCancelIrp has not already claimed the routine.
    if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr) {
        // The IRP is completed as cancelled here, yet the insert still reports success.
        Csq->CsqRemoveIrp(Csq, Irp);
        ForgetContext(Irp);
        Csq->CsqReleaseLock(Csq, irql);
        Csq->CsqCompleteCanceledIrp(Csq, Irp);
        return STATUS_SUCCESS;
    }
    Csq->CsqReleaseLock(Csq, irql);
    return STATUS_SUCCESS;
}
}  // namespace

// A queue not tagged by IoCsqInitialize is reported as a rule failure and the IRP is not queued.
void IoCsqInsertIrp(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context)
{
    if (Csq->Type != kCsqType) {
        K().Fail(rule::kObject, "IoCsqInsertIrp on a queue IoCsqInitialize did not set up");
        return;
    }
    InsertIntoQueue(Csq, Irp, Context, nullptr);
}

// A queue not tagged by IoCsqInitializeEx is reported, and the IRP is not queued.
NTSTATUS IoCsqInsertIrpEx(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context, PVOID InsertContext)
{
    if (Csq->Type != kCsqExType) {
        K().Fail(rule::kObject, "IoCsqInsertIrpEx on a queue IoCsqInitializeEx did not set up");
        return STATUS_INVALID_PARAMETER;
    }
    return InsertIntoQueue(Csq, Irp, Context, InsertContext);
}

// Walks the queue from its head, asking the peek callback for the entry after the last one seen,
// and takes the first IRP whose cancel routine it can clear. For example, with A being cancelled
// and B behind it, A is skipped, B is removed and returned. Null means no eligible IRP.
PIRP IoCsqRemoveNextIrp(PIO_CSQ Csq, PVOID PeekContext)
{
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    PIRP irp = Csq->CsqPeekNextIrp(Csq, nullptr, PeekContext);
    while (irp) {
        // An IRP whose cancel routine is already claimed is being cancelled:
        // the cancel routine will remove it.
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            Csq->CsqRemoveIrp(Csq, irp);
            ForgetContext(irp);
            break;
        }
        // A skipped IRP stays queued for its cancel routine, which can run once the lock is
        // released.
        irp = Csq->CsqPeekNextIrp(Csq, irp, PeekContext);
    }
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}

// Returns null when the context's IRP was already removed or cancelled (ForgetContext cleared it)
// or when a cancellation has claimed the cancel routine first; in that case the cancel routine
// does the removal.
PIRP IoCsqRemoveIrp(PIO_CSQ Csq, PIO_CSQ_IRP_CONTEXT Context)
{
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    PIRP irp = Context->Irp;
    if (irp) {
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            Csq->CsqRemoveIrp(Csq, irp);
            ForgetContext(irp);
        } else {
            irp = nullptr;
        }
    }
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}

// ---- remove locks ----------------------------------------------------------------

void IoInitializeRemoveLock(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes, ULONG HighWatermark)
{
    UNREFERENCED_PARAMETER(AllocateTag);
    UNREFERENCED_PARAMETER(MaxLockedMinutes);
    UNREFERENCED_PARAMETER(HighWatermark);
    // The count starts at 1, a base reference that only IoReleaseRemoveLockAndWait drops, so an
    // idle lock reads 1 and each acquisition adds one.
    Lock->Common.Removed = FALSE;
    Lock->Common.IoCount = 1;
    // A synchronization event, set when the count reaches zero, which wakes the thread in
    // IoReleaseRemoveLockAndWait.
    KeInitializeEvent(&Lock->Common.RemoveEvent, SynchronizationEvent, FALSE);
    auto& k = K();
    std::lock_guard lock(k.objectMutex);
    // Each lock gets a record of the tags holding it; initialising again replaces that record.
    k.removeLocks[Lock] = km::RemoveLockRecord{};
}

// Increments before testing Removed, so a concurrent IoReleaseRemoveLockAndWait always counts this
// caller. If removal has begun, the increment is undone and the call fails with
// STATUS_DELETE_PENDING.
NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag)
{
    auto& k = K();
    LONG count = InterlockedIncrement(&RemoveLock->Common.IoCount);
    if (RemoveLock->Common.Removed) {
        // Undoing the increment may drop the last reference after removal; the waiter must then be
        // woken.
        if (InterlockedDecrement(&RemoveLock->Common.IoCount) == 0) {
            KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
        }
        return STATUS_DELETE_PENDING;
    }
    // An initialised lock reads at least 1 before this increment, so 1 or less afterwards means it
    // was never initialised.
    if (count <= 1) k.Fail(rule::kRemoveLock, "IoAcquireRemoveLock on a lock that was never initialised");
    std::lock_guard lock(k.objectMutex);
    // The tag is recorded so a release with a tag that holds nothing can be caught.
    k.removeLocks[RemoveLock].tags.insert(Tag);
    return STATUS_SUCCESS;
}

namespace {
// Checks that the lock was initialised and that the tag holds an acquisition, then erases that tag
// entry. On failure it reports and returns false, and the caller leaves the count untouched.
bool ForgetAcquisition(Kernel::Impl& k, PIO_REMOVE_LOCK lockAddress, PVOID tag, const char* function)
{
    std::lock_guard lock(k.objectMutex);
    auto it = k.removeLocks.find(lockAddress);
    if (it == k.removeLocks.end()) {
        k.Fail(rule::kRemoveLock, std::string(function) + " on a lock that was never initialised");
        return false;
    }
    auto held = it->second.tags.find(tag);
    if (held == it->second.tags.end()) {
        k.Fail(rule::kRemoveLock, std::string(function) + " with tag " + km::Hex(reinterpret_cast<uintptr_t>(tag)) +
                                      ", which holds no acquisition (released more often than acquired)");
        return false;
    }
    it->second.tags.erase(held);
    return true;
}
}  // namespace

void IoReleaseRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag)
{
    auto& k = K();
    if (!ForgetAcquisition(k, RemoveLock, Tag, "IoReleaseRemoveLock")) return;
    // Because of the base reference, reaching zero is only expected after removal has begun.
    if (InterlockedDecrement(&RemoveLock->Common.IoCount) == 0) {
        if (!RemoveLock->Common.Removed) k.Fail(rule::kRemoveLock, "remove lock count reached zero before removal");
        KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
}

// Sets Removed before decrementing so new acquisitions fail, then drops the caller's acquisition
// and the base reference. Example: idle 1, caller acquires (2), another holder (3); this call goes
// 3, 2, 1 and waits; the other release reaches 0 and sets the event.
void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK RemoveLock, PVOID Tag)
{
    auto& k = K();
    k.RequireIrqlAtMost(PASSIVE_LEVEL, "IoReleaseRemoveLockAndWait", rule::kWaitAtRaisedIrql);
    if (!ForgetAcquisition(k, RemoveLock, Tag, "IoReleaseRemoveLockAndWait")) return;
    RemoveLock->Common.Removed = TRUE;
    InterlockedDecrement(&RemoveLock->Common.IoCount);
    if (InterlockedDecrement(&RemoveLock->Common.IoCount) > 0) {
        k.WaitForEvent(&RemoveLock->Common.RemoveEvent, nullptr, "IoReleaseRemoveLockAndWait");
    }
    std::lock_guard lock(k.objectMutex);
    // Marks in the lock's record that the wait was made.
    k.removeLocks[RemoveLock].waited = true;
}

// ---- rundown protection -----------------------------------------------------------

namespace {
// The low bit marks a rundown in progress; each reference adds 2. Three references during rundown
// read 2*3+1 = 7.
constexpr ULONG_PTR kRundownActive = 1;
constexpr ULONG_PTR kRundownHolder = 2;

ULONG_PTR RundownCount(PEX_RUNDOWN_REF ref)
{
    return __atomic_load_n(&ref->Count, __ATOMIC_ACQUIRE);
}
}  // namespace

void ExInitializeRundownProtection(PEX_RUNDOWN_REF RunRef)
{
    __atomic_store_n(&RunRef->Count, ULONG_PTR{0}, __ATOMIC_RELEASE);
}

// Held references are reported, but the count is reset all the same.
void ExReInitializeRundownProtection(PEX_RUNDOWN_REF RunRef)
{
    if (RundownCount(RunRef) > kRundownActive) {
        K().Fail(rule::kObject, "ExReInitializeRundownProtection while references are still held");
    }
    ExInitializeRundownProtection(RunRef);
}

// A failed compare-exchange reloads count, so the loop checks the rundown bit again on each retry.
// The weak form may fail spuriously, which the loop absorbs.
BOOLEAN ExAcquireRundownProtection(PEX_RUNDOWN_REF RunRef)
{
    K().RequireIrqlAtMost(DISPATCH_LEVEL, "ExAcquireRundownProtection", rule::kIrql);
    ULONG_PTR count = RundownCount(RunRef);
    do {
        if (count & kRundownActive) return FALSE;
    } while (!__atomic_compare_exchange_n(&RunRef->Count, &count, count + kRundownHolder, true, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    return TRUE;
}

// Drops one reference with the same compare-exchange loop; a count below 2 means none is held,
// which is reported without any change.
void ExReleaseRundownProtection(PEX_RUNDOWN_REF RunRef)
{
    auto& k = K();
    k.RequireIrqlAtMost(DISPATCH_LEVEL, "ExReleaseRundownProtection", rule::kIrql);
    ULONG_PTR count = RundownCount(RunRef);
    do {
        if (count < kRundownHolder) {
            k.Fail(rule::kObject, "ExReleaseRundownProtection without a reference held");
            return;
        }
    } while (!__atomic_compare_exchange_n(&RunRef->Count, &count, count - kRundownHolder, true, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    // Only the last reference dropped during a rundown leaves exactly the active bit (3 minus 2
    // gives 1), so only then is a registered waiter woken.
    if (count - kRundownHolder != kRundownActive) return;
    std::lock_guard lock(k.objectMutex);
    auto waiter = k.rundownWaiters.find(RunRef);
    if (waiter != k.rundownWaiters.end()) KeSetEvent(waiter->second, IO_NO_INCREMENT, FALSE);
}

// Sets the rundown bit so new acquisitions fail, then waits for held references to drain.
void ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF RunRef)
{
    auto& k = K();
    k.RequireIrqlAtMost(APC_LEVEL, "ExWaitForRundownProtectionRelease", rule::kWaitAtRaisedIrql);
    __atomic_fetch_or(&RunRef->Count, kRundownActive, __ATOMIC_ACQ_REL);
    KEVENT released;
    KeInitializeEvent(&released, NotificationEvent, FALSE);
    {
        std::lock_guard lock(k.objectMutex);
        // The count is checked again under the same mutex ExReleaseRundownProtection takes for its
        // waiter lookup. A release before this point is seen here, and one after it finds the
        // registered event.
        if (RundownCount(RunRef) == kRundownActive) return;
        k.rundownWaiters[RunRef] = &released;
    }
    // The event lives on this stack, so its map entry must be erased before returning.
    k.WaitForEvent(&released, nullptr, "ExWaitForRundownProtectionRelease");
    std::lock_guard lock(k.objectMutex);
    k.rundownWaiters.erase(RunRef);
}

// Leaves only the rundown bit set, so later acquisitions keep failing.
void ExRundownCompleted(PEX_RUNDOWN_REF RunRef)
{
    __atomic_store_n(&RunRef->Count, kRundownActive, __ATOMIC_RELEASE);
}

// ---- work items -------------------------------------------------------------------

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    auto& k = K();
    k.RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem", rule::kIrql);
    // A simulated low-resource failure makes the allocation return null.
    if (k.LowResourcesFail(0)) return nullptr;
    auto record = std::make_shared<km::WorkItemRecord>();
    record->device = DeviceObject;
    // The handle is an address of its own; drivers never look inside.
    auto* item = reinterpret_cast<PIO_WORKITEM>(new char[1]);
    std::lock_guard lock(k.objectMutex);
    k.workItems[item] = record;
    return item;
}

void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context)
{
    UNREFERENCED_PARAMETER(QueueType);
    auto& k = K();
    k.RequireIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem", rule::kIrql);
    std::shared_ptr<km::WorkItemRecord> record;
    {
        std::lock_guard lock(k.objectMutex);
        auto it = k.workItems.find(IoWorkItem);
        if (it == k.workItems.end()) {
            k.Fail(rule::kObject, "IoQueueWorkItem of a work item that is not allocated");
            return;
        }
        record = it->second;
        if (record->queued) {
            k.Fail(rule::kObject, "IoQueueWorkItem of a work item that is already queued");
            return;
        }
        record->queued = true;
    }
    // The device stays referenced while its work item is queued.
    ObReferenceObject(record->device);
    // The callback holds its own shared copy of the record, so it stays valid even if the item is
    // freed from the map meanwhile.
    k.QueueSystemWork([record, WorkerRoutine, Context] {
        auto& kernel = K();
        {
            std::lock_guard lock(kernel.objectMutex);
            // The flag is cleared before the routine runs, so the routine may queue or free its
            // own item.
            record->queued = false;
        }
        PDEVICE_OBJECT device = record->device;
        km::CallAsDriver(device->DriverObject, "work item", [&] { WorkerRoutine(device, Context); });
        // The reference taken at queueing time is dropped only after the routine returns.
        ObDereferenceObject(device);
    });
}

// Removes the record and releases the handle. A still-queued item is reported as a rule failure,
// but the record is removed and the handle released all the same.
void IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    auto& k = K();
    std::lock_guard lock(k.objectMutex);
    auto it = k.workItems.find(IoWorkItem);
    if (it == k.workItems.end()) {
        k.Fail(rule::kObject, "IoFreeWorkItem of a work item that is not allocated");
        return;
    }
    if (it->second->queued) {
        k.Fail(rule::kObject, "IoFreeWorkItem of a work item that is still queued");
    }
    k.workItems.erase(it);
    delete[] reinterpret_cast<char*>(IoWorkItem);
}
