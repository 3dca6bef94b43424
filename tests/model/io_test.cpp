// IRP semantics drivers rely on: completion order, STATUS_MORE_PROCESSING_REQUIRED,
// pending propagation, reuse from a completion routine, buffered requests,
// invoke-on flags, cancellation and remove locks.
#include <cstring>
#include <string>
#include <vector>

#include "tests/model/fixture.h"

namespace {

// A buffered device-control code shared by every test here. The I/O manager copies input into a
// system buffer and copies output back from it.
constexpr ULONG kCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Names appended by dispatch and completion routines in the order they run; each test starts with
// it cleared.
std::vector<std::string> g_trace;
int g_resubmissions;
KEVENT g_done;
// The bottom of the current stack; ForwardWith walks up from it to find the device under a given
// one.
PDEVICE_OBJECT g_lower;

// Completes at once with success, so the completion routines above run before IoCallDriver
// returns.
NTSTATUS CompleteSuccess(PDEVICE_OBJECT, PIRP irp)
{
    g_trace.push_back("bottom");
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Marks the IRP pending in this location when the lower one returned pending. A completion routine
// that lets completion continue must do this so the pending state reaches the caller.
NTSTATUS Traced(const char* name, PIRP irp, NTSTATUS result)
{
    g_trace.push_back(name);
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return result;
}

NTSTATUS MiddleRoutine(PDEVICE_OBJECT, PIRP irp, PVOID) { return Traced("middle", irp, STATUS_CONTINUE_COMPLETION); }
NTSTATUS TopRoutine(PDEVICE_OBJECT, PIRP irp, PVOID) { return Traced("top", irp, STATUS_CONTINUE_COMPLETION); }
NTSTATUS StopRoutine(PDEVICE_OBJECT, PIRP irp, PVOID) { return Traced("stop", irp, STATUS_MORE_PROCESSING_REQUIRED); }

// Copies the current location to the next, sets the routine for every outcome (success, error and
// cancel), then calls the device below.
NTSTATUS ForwardWith(PDEVICE_OBJECT device, PIRP irp, PIO_COMPLETION_ROUTINE routine)
{
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, routine, nullptr, TRUE, TRUE, TRUE);
    PDEVICE_OBJECT lower = nullptr;
    // The device below is the one this device was attached to.
    for (PDEVICE_OBJECT each = g_lower; each; each = each->AttachedDevice) {
        // Example: with bottom, middle and top attached in that order, a call from top finds
        // middle, whose AttachedDevice is top.
        if (each->AttachedDevice == device) lower = each;
    }
    return IoCallDriver(lower, irp);
}

NTSTATUS MiddleDispatch(PDEVICE_OBJECT device, PIRP irp) { return ForwardWith(device, irp, MiddleRoutine); }
// Takes the IRP back with STATUS_MORE_PROCESSING_REQUIRED, then completes it
// itself, as a driver that waits for the lower drivers does.
NTSTATUS MiddleStops(PDEVICE_OBJECT device, PIRP irp)
{
    // Relies on the bottom completing synchronously. When ForwardWith returns, StopRoutine has
    // already halted completion, and the IRP belongs to this driver again.
    ForwardWith(device, irp, StopRoutine);
    g_trace.push_back("middle completes");
    NTSTATUS status = irp->IoStatus.Status;
    // Restarts completion from this location, so the top's routine runs next.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
NTSTATUS TopDispatch(PDEVICE_OBJECT device, PIRP irp) { return ForwardWith(device, irp, TopRoutine); }

class IoTest : public KernelTest {
protected:
    // These are globals, so each test starts with an empty trace, a zero count and an unsignalled
    // event.
    IoTest()
    {
        g_trace.clear();
        g_resubmissions = 0;
        KeInitializeEvent(&g_done, NotificationEvent, FALSE);
    }
};

// Without STATUS_MORE_PROCESSING_REQUIRED the routines run bottom, middle, top. With it,
// completion halts at the middle until the middle completes the IRP again, and only then does the
// top's routine run.
TEST_F(IoTest, CompletionRoutinesRunBottomUpUntilMoreProcessingRequired)
{
    const std::vector<std::string> expected[] = {
        {"bottom", "middle", "top"},
        {"bottom", "stop", "middle completes", "top"},
    };
    const PDRIVER_DISPATCH middles[] = {MiddleDispatch, MiddleStops};
    for (int i = 0; i < 2; ++i) {
        g_trace.clear();
        // A fresh three-device stack is built on each pass, each device with a driver object of
        // its own.
        g_lower = MakeDevice("bottom", CompleteSuccess);
        PDEVICE_OBJECT middle = MakeDevice("middle", middles[i], g_lower);
        PDEVICE_OBJECT top = MakeDevice("top", TopDispatch, middle);
        EXPECT_EQ(SendIoctl(top, kCode), STATUS_SUCCESS);
        EXPECT_EQ(g_trace, expected[i]);
    }
}

// The bottom driver completes one millisecond later, at DISPATCH_LEVEL, as a
// host controller would.
NTSTATUS CompleteLater(PDEVICE_OBJECT, PIRP irp)
{
    // Marked pending before returning STATUS_PENDING, since completion is deferred to the clock
    // callback.
    IoMarkIrpPending(irp);
    auto& clock = km::Kernel::Current().Clock();
    clock.Schedule(clock.Now() + km::kTicksPerMillisecond, [irp] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KeLowerIrql(old);
    });
    return STATUS_PENDING;
}

// SendIoctl waits on the scheduled completion, so virtual time moves by exactly the 1 ms delay.
// Only "top" is traced because the bottom does not trace.
TEST_F(IoTest, PendingPropagatesUpAndTheCallerWaitsInVirtualTime)
{
    g_lower = MakeDevice("bottom", CompleteLater);
    PDEVICE_OBJECT top = MakeDevice("top", TopDispatch, g_lower);
    km::Ticks start = K().Now();
    EXPECT_EQ(SendIoctl(top, kCode), STATUS_SUCCESS);
    EXPECT_EQ(K().Now() - start, km::kTicksPerMillisecond);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"top"}));
}

// Runs on each completion of the reused IRP. The first two reset it with IoReuseIrp, which clears
// its locations, so the next location and this routine must be set again before resending; the
// third signals g_done. Returning STATUS_MORE_PROCESSING_REQUIRED every time keeps the IRP with
// the test, which frees it.
NTSTATUS ResubmitRoutine(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    if (++g_resubmissions < 3) {
        IoReuseIrp(irp, STATUS_SUCCESS);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = kCode;
        IoSetCompletionRoutine(irp, ResubmitRoutine, nullptr, TRUE, TRUE, TRUE);
        IoCallDriver(g_lower, irp);
    } else {
        KeSetEvent(&g_done, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IoTest, ReusedIrpIsResubmittedFromItsCompletionRoutine)
{
    g_lower = MakeDevice("bottom", CompleteLater);
    PIRP irp = IoAllocateIrp(g_lower->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = kCode;
    IoSetCompletionRoutine(irp, ResubmitRoutine, nullptr, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(g_lower, irp), STATUS_PENDING);
    // Each pass takes 1 ms, so three completions fit in the 10 ms: counts 1 and 2 resubmit, and
    // count 3 signals.
    K().AdvanceBy(10 * km::kTicksPerMillisecond);
    EXPECT_EQ(g_resubmissions, 3);
    EXPECT_NE(KeReadStateEvent(&g_done), 0);
    IoFreeIrp(irp);
}

// Reverses the input in place in the system buffer and reports its length. The I/O manager then
// copies Information bytes back to the caller's output.
NTSTATUS ReverseBuffered(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
    auto* buffer = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
    std::reverse(buffer, buffer + length);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = length;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

TEST_F(IoTest, BufferedRequestCopiesInputInAndOutputBack)
{
    PDEVICE_OBJECT device = MakeDevice("reverse", ReverseBuffered);
    char input[] = "1234";
    char output[8] = {};
    ULONG_PTR information = 0;
    // Example: "1234" is copied in and reversed to "4321", and 4 bytes come back to output, while
    // input itself stays "1234".
    EXPECT_EQ(SendIoctl(device, kCode, input, 4, output, sizeof output, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 4u);
    EXPECT_EQ(std::string(output, 4), "4321");
    EXPECT_EQ(std::string(input, 4), "1234");
}

NTSTATUS g_completeWith;
bool g_cancelFirst;
// Sets Cancel before completing when asked, so the completion counts as a cancel rather than an
// error.
NTSTATUS CompleteWithStatus(PDEVICE_OBJECT, PIRP irp)
{
    if (g_cancelFirst) irp->Cancel = TRUE;
    irp->IoStatus.Status = g_completeWith;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return g_completeWith;
}

NTSTATUS Invoked(PDEVICE_OBJECT, PIRP, PVOID)
{
    g_trace.push_back("invoked");
    return STATUS_CONTINUE_COMPLETION;
}

// Each case completes with one outcome and enables a set of invoke flags. The routine must run
// only when the outcome's flag is set, while the originator's event and status block are filled in
// every case.
TEST_F(IoTest, CompletionRoutineRunsOnlyForTheOutcomesItAskedFor)
{
    struct Case {
        NTSTATUS status;
        bool cancelled;
        BOOLEAN onSuccess, onError, onCancel;
        bool invoked;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},      {STATUS_SUCCESS, false, FALSE, TRUE, TRUE, false},
        {STATUS_UNSUCCESSFUL, false, FALSE, TRUE, FALSE, true}, {STATUS_UNSUCCESSFUL, false, TRUE, FALSE, FALSE, false},
        {STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},     {STATUS_CANCELLED, true, TRUE, FALSE, FALSE, false},
    };
    PDEVICE_OBJECT device = MakeDevice("bottom", CompleteWithStatus);
    // The top has no dispatch of its own; the test drives its stack location by hand below.
    PDEVICE_OBJECT top = MakeDevice("top", nullptr, device);
    for (const Case& c : cases) {
        g_trace.clear();
        g_completeWith = c.status;
        g_cancelFirst = c.cancelled;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // The originator's request has a location for the top device, whose
        // routine is the one under test.
        PIRP irp = IoBuildDeviceIoControlRequest(kCode, top, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
        // Moves to the top's location as if the top had been called, then copies it down for the
        // bottom, so the routine set next sits in the top's location.
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->DeviceObject = top;
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, Invoked, nullptr, c.onSuccess, c.onError, c.onCancel);
        IoCallDriver(device, irp);
        EXPECT_EQ(!g_trace.empty(), c.invoked) << "status " << km::StatusName(c.status);
        EXPECT_NE(KeReadStateEvent(&done), 0);
        EXPECT_EQ(iosb.Status, c.status);
    }
}

PIRP g_held;
// Called holding the cancel spin lock. It releases the lock at the IRQL saved in the IRP before
// completing, and clears g_held to show it ran.
void CancelHeld(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    g_held = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS HoldWithCancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    g_held = irp;
    // The IRP is held with a cancel routine set, so IoCancelIrp has a routine to call and returns
    // TRUE.
    IoSetCancelRoutine(irp, CancelHeld);
    return STATUS_PENDING;
}

TEST_F(IoTest, CancelCallsTheCancelRoutineOnce)
{
    PDEVICE_OBJECT device = MakeDevice("holder", HoldWithCancelRoutine);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(kCode, device, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(g_held, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
    // Being at PASSIVE_LEVEL after the cancel shows the routine released the cancel spin lock.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(IoTest, RemoveLockWaitEndsWhenTheLastHolderReleases)
{
    // Static, like the tags below, so the captureless scheduled lambda can reach them.
    static IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, 0, 0, 0);
    static int holder, remover;
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &holder), STATUS_SUCCESS);
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &remover), STATUS_SUCCESS);
    K().Clock().Schedule(K().Now() + 7 * km::kTicksPerMillisecond, [] { IoReleaseRemoveLock(&lock, &holder); });
    km::Ticks start = K().Now();
    // Two holders are outstanding. The wait returns only once the release of holder, scheduled at
    // 7 ms, drops the count, so exactly 7 ms of virtual time passes.
    IoReleaseRemoveLockAndWait(&lock, &remover);
    EXPECT_EQ(K().Now() - start, 7 * km::kTicksPerMillisecond);
    // After the wait, the lock refuses new holders.
    EXPECT_EQ(IoAcquireRemoveLock(&lock, &holder), STATUS_DELETE_PENDING);
}

}  // namespace

namespace {

constexpr GUID kQueriedInterface = {0x5a1e0002, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr GUID kOtherInterface = {0x5a1e0003, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
// Counts references taken through the interface answer.
int g_interfaceReferences;
void ReferenceInterface(PVOID) { ++g_interfaceReferences; }

// A bus-side handler of IRP_MN_QUERY_INTERFACE for one interface type.
NTSTATUS AnswerQueryInterface(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    // Answers only the known type, and only when the request has room for an INTERFACE; any other
    // query keeps the status the IRP arrived with. The answer is referenced once before it is
    // returned, as a handed-out interface must be.
    if (stack->MinorFunction == IRP_MN_QUERY_INTERFACE &&
        IsEqualGUID(*stack->Parameters.QueryInterface.InterfaceType, kQueriedInterface) &&
        stack->Parameters.QueryInterface.Size >= sizeof(INTERFACE)) {
        INTERFACE* answer = stack->Parameters.QueryInterface.Interface;
        answer->Size = sizeof(INTERFACE);
        answer->Version = stack->Parameters.QueryInterface.Version;
        answer->Context = &g_interfaceReferences;
        answer->InterfaceReference = ReferenceInterface;
        answer->InterfaceReference(answer->Context);
        status = STATUS_SUCCESS;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// IoBuildSynchronousFsdRequest carries a PnP request built by a driver; the
// caller presets STATUS_NOT_SUPPORTED, as PnP requests require.
TEST_F(IoTest, DriverBuiltPnpRequestQueriesAnInterface)
{
    PDRIVER_OBJECT driver = K().CreateDriverObject("answers");
    driver->MajorFunction[IRP_MJ_PNP] = AnswerQueryInterface;
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    g_interfaceReferences = 0;
    for (const GUID* type : {&kQueriedInterface, &kOtherInterface}) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device, nullptr, 0, nullptr, &done, &iosb);
        // Preset because a PnP request that no driver handles must come back with
        // STATUS_NOT_SUPPORTED; the unknown GUID relies on this.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        INTERFACE answer{};
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MinorFunction = IRP_MN_QUERY_INTERFACE;
        next->Parameters.QueryInterface.InterfaceType = type;
        next->Parameters.QueryInterface.Size = sizeof(INTERFACE);
        next->Parameters.QueryInterface.Version = 1;
        next->Parameters.QueryInterface.Interface = &answer;
        // Waits only when the call pended; the answering driver here completes at once.
        if (IoCallDriver(device, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        bool known = type == &kQueriedInterface;
        EXPECT_EQ(iosb.Status, known ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
        EXPECT_EQ(answer.Context != nullptr, known);
    }
    // One reference: the known query took it, and the unknown one got no answer.
    EXPECT_EQ(g_interfaceReferences, 1);
}

}  // namespace
