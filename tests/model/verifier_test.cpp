// Each verifier rule fires, with its name, on a small faulty driver.
#include "tests/model/fixture.h"

namespace {

// The one control code every test here sends. None of the dispatch routines below reads it, so it
// only has to be a valid buffered code.
constexpr ULONG kCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x950, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Sets the status and completes in one step, and returns that same status so that a dispatch
// routine can end with it. The IRP must not be touched after this returns.
NTSTATUS Complete(PIRP irp, NTSTATUS status = STATUS_SUCCESS)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The event starts signalled, so the wait would return at once; only the IRQL at the call matters.
// The case table expects kWaitAtRaisedIrql.
NTSTATUS WaitsAtDispatchLevel(PDEVICE_OBJECT, PIRP irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    KeLowerIrql(old);
    return Complete(irp);
}

// The allocation is made while the spin lock holds the IRQL at DISPATCH_LEVEL, and the free comes
// after the release. The case table expects kPagedCallAtRaisedIrql.
NTSTATUS PagedCallUnderSpinLock(PDEVICE_OBJECT, PIRP irp)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    PVOID block = ExAllocatePoolWithTag(PagedPool, 16, PoolTag("Pged"));
    KeReleaseSpinLock(&lock, old);
    ExFreePool(block);
    return Complete(irp);
}

// Global so that it outlives the dispatch routine. The test loop re-initialises it before each
// case, because ReturnsHoldingSpinLock leaves it acquired.
KSPIN_LOCK g_keptLock;
// Completes the IRP but returns with g_keptLock still acquired and the IRQL still raised. The case
// table expects kSpinLockHeldOnReturn.
NTSTATUS ReturnsHoldingSpinLock(PDEVICE_OBJECT, PIRP irp)
{
    KIRQL old;
    KeAcquireSpinLock(&g_keptLock, &old);
    return Complete(irp);
}

// (Writing the status again would touch a freed IRP, which the address
// sanitizer build reports on its own.)
NTSTATUS CompletesTwice(PDEVICE_OBJECT, PIRP irp)
{
    // The first completion goes through the helper. The bare IoCompleteRequest after it is what
    // kIrpCompletedTwice is expected to name.
    Complete(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Returns success without completing or pending the IRP. The test loop completes it afterwards
// itself.
NTSTATUS ForgetsToComplete(PDEVICE_OBJECT, PIRP)
{
    return STATUS_SUCCESS;
}

// Busy-waits as if the stall were a sleep.
void WaitsForItsLock()
{
    // The case table expects kIrql when this runs at DISPATCH_LEVEL and nothing when it runs at
    // PASSIVE_LEVEL, so the check sits in PASSIVE_CODE.
    PASSIVE_CODE();
}

NTSTATUS CallsPassiveCodeAtDispatchLevel(PDEVICE_OBJECT, PIRP irp)
{
    WaitsForItsLock();  // at PASSIVE_LEVEL: fine
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // This second call, made at DISPATCH_LEVEL, is the one expected to report. Together with the
    // first call, it shows that the check depends on the IRQL at the call, not on the function
    // alone.
    WaitsForItsLock();
    KeLowerIrql(old);
    return Complete(irp);
}

NTSTATUS StallsTooLong(PDEVICE_OBJECT, PIRP irp)
{
    KeStallExecutionProcessor(50);  // the longest stall allowed
    // The argument is in microseconds. A stall of 100 is twice the 50 allowed, so kLongStall is
    // expected from this call and not from the one above.
    KeStallExecutionProcessor(100);
    return Complete(irp);
}

PIRP g_kept;
NTSTATUS PendsWithoutMarking(PDEVICE_OBJECT, PIRP irp)
{
    // Keeps the IRP so that the test can complete it later. STATUS_PENDING is returned without
    // IoMarkIrpPending.
    g_kept = irp;
    return STATUS_PENDING;
}

// Extension layout for KeepsRemoveLock. MakeDevice is given sizeof(LockExtension), so every device
// made for that test carries one.
struct LockExtension {
    IO_REMOVE_LOCK lock;
};
// Acquires the remove lock with the IRP as its tag and never releases it, so one acquisition stays
// outstanding after the call.
NTSTATUS KeepsRemoveLock(PDEVICE_OBJECT device, PIRP irp)
{
    auto* ext = static_cast<LockExtension*>(device->DeviceExtension);
    IoAcquireRemoveLock(&ext->lock, irp);
    return Complete(irp);
}

NTSTATUS CompletesAtOnce(PDEVICE_OBJECT, PIRP irp)
{
    return Complete(irp);
}

// Set by the test before the upper device is made, because CallsDownUnderSpinLock reads it on
// every call.
PDEVICE_OBJECT g_lower;
NTSTATUS CallsDownUnderSpinLock(PDEVICE_OBJECT, PIRP irp)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    // The lock is local and is released only after IoCallDriver has returned. The whole call down,
    // including a lower driver that completes at once, therefore runs with it held.
    KeAcquireSpinLock(&lock, &old);
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(g_lower, irp);
    KeReleaseSpinLock(&lock, old);
    return status;
}

class VerifierTest : public KernelTest {};

// The lower driver completes at once, so the caller's completion routine would
// run under the caller's lock: the call down itself is the fault.
TEST_F(VerifierTest, CallingDownWithASpinLockHeldIsReported)
{
    g_lower = MakeDevice("lower", CompletesAtOnce);
    PDEVICE_OBJECT upper = MakeDevice("upper", CallsDownUnderSpinLock, g_lower);
    // CompletesAtOnce makes the final status success, so the fault leaves the result unchanged;
    // only the rule list shows it.
    EXPECT_EQ(SendIoctl(upper, kCode), STATUS_SUCCESS);
    const auto rules = TakeRules();
    // Exactly one report is expected, kSpinLock, and no second rule for the same call.
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules.front(), km::rule::kSpinLock);
}

TEST_F(VerifierTest, EachRuleFiresOnItsFaultyDriver)
{
    struct Case {
        const char* driver;
        PDRIVER_DISPATCH dispatch;
        std::string rule;
    };
    const Case cases[] = {
        {"waits", WaitsAtDispatchLevel, km::rule::kWaitAtRaisedIrql},
        {"paged", PagedCallUnderSpinLock, km::rule::kPagedCallAtRaisedIrql},
        {"lock", ReturnsHoldingSpinLock, km::rule::kSpinLockHeldOnReturn},
        {"twice", CompletesTwice, km::rule::kIrpCompletedTwice},
        {"forgets", ForgetsToComplete, km::rule::kIrpNeverCompleted},
        {"stalls", StallsTooLong, km::rule::kLongStall},
        {"passive only", CallsPassiveCodeAtDispatchLevel, km::rule::kIrql},
    };
    for (const Case& c : cases) {
        // Re-initialised for each case, so that the lock left held by the "lock" driver does not
        // carry into the next case.
        KeInitializeSpinLock(&g_keptLock);
        PDEVICE_OBJECT device = MakeDevice(c.driver, c.dispatch);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // Built by hand with a local event and status block. The status returned by IoCallDriver
        // is ignored, because the test only reads the rules reported during the call.
        PIRP irp = IoBuildDeviceIoControlRequest(kCode, device, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
        IoCallDriver(device, irp);
        auto rules = TakeRules();
        // Only the first reported rule is compared. Any later reports from the same case are taken
        // and dropped with it.
        ASSERT_FALSE(rules.empty()) << c.driver;
        EXPECT_EQ(rules.front(), c.rule) << c.driver;
        if (c.dispatch == ForgetsToComplete) Complete(irp);  // let the machine stop cleanly
    }
}

TEST_F(VerifierTest, PendingReturnedWithoutMarkingIsReported)
{
    PDEVICE_OBJECT device = MakeDevice("pends", PendsWithoutMarking);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(kCode, device, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    // No report while the IRP is still pending. The mismatch is expected to appear only once
    // Complete runs on the kept IRP.
    EXPECT_TRUE(TakeRules().empty());
    Complete(g_kept);
    EXPECT_EQ(TakeRules(), std::vector<std::string>{km::rule::kPendingMismatch});
}

TEST_F(VerifierTest, FreedIrpInUseIsReported)
{
    PDEVICE_OBJECT device = MakeDevice("any", ForgetsToComplete);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    // Freed before it is sent, so kFreedIrpInUse is expected from IoCallDriver itself, whatever
    // the dispatch routine does.
    IoFreeIrp(irp);
    IoCallDriver(device, irp);
    EXPECT_EQ(TakeRules(), std::vector<std::string>{km::rule::kFreedIrpInUse});
}

TEST_F(VerifierTest, UnbalancedRemoveLockIsReported)
{
    PDEVICE_OBJECT device = MakeDevice("keeps", KeepsRemoveLock, nullptr, sizeof(LockExtension));
    auto* ext = static_cast<LockExtension*>(device->DeviceExtension);
    // The test initialises the lock itself, since the dispatch routine only acquires it.
    IoInitializeRemoveLock(&ext->lock, 0, 0, 0);
    EXPECT_EQ(SendIoctl(device, kCode), STATUS_SUCCESS);
    static int stranger;
    // Releasing with a tag that never acquired the lock is expected to be the first kRemoveLock
    // report. The IRP's acquisition is still held after this.
    IoReleaseRemoveLock(&ext->lock, &stranger);
    EXPECT_EQ(TakeRules(), std::vector<std::string>{km::rule::kRemoveLock});
    IoDeleteDevice(device);  // one acquisition was never released
    EXPECT_EQ(TakeRules(), std::vector<std::string>{km::rule::kRemoveLock});
}

TEST_F(VerifierTest, InfiniteWaitWithNothingToSignalIsReported)
{
    km::KernelOptions options;
    // A short grace period, so that a wait nothing can signal is cut off quickly. It then returns
    // STATUS_TIMEOUT even though no timeout was passed.
    options.stuckWaitGraceMilliseconds = 50;
    Boot(options);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr), STATUS_TIMEOUT);
    EXPECT_EQ(TakeRules(), std::vector<std::string>{km::rule::kWaitNeverEnds});
}

// A driver that allocates pool in AddDevice and never frees it.
PVOID g_leaked;
// The extension holds only the pointer to the lower device. The 40-byte block tagged 'Leak' is
// kept in g_leaked, and the driver never frees it.
NTSTATUS LeakyAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device;
    IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension) = IoAttachDeviceToDeviceStack(device, pdo);
    g_leaked = ExAllocatePool2(POOL_FLAG_NON_PAGED, 40, PoolTag("Leak"));
    // Clearing the flag marks the device as ready, after the attach and the allocation.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
NTSTATUS LeakyPnp(PDEVICE_OBJECT device, PIRP irp)
{
    PDEVICE_OBJECT lower = *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    // Start, query-remove and remove get success set before being passed down. Every other minor
    // code is passed down with its status as it stands.
    if (minor == IRP_MN_START_DEVICE || minor == IRP_MN_QUERY_REMOVE_DEVICE || minor == IRP_MN_REMOVE_DEVICE) {
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(lower, irp);
    // Detach and delete come after IoCallDriver, and `lower` was read from the extension before
    // IoDeleteDevice frees it.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}
NTSTATUS LeakyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverExtension->AddDevice = LeakyAddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = LeakyPnp;
    return STATUS_SUCCESS;
}

TEST_F(VerifierTest, PoolLeftAtUnloadIsReportedByTag)
{
    K().InstallDriver("LEAKY", LeakyEntry, {u"TEST\\LEAKY"});
    TestBus bus;
    km::DeviceNode* node = bus.Plug(u"TEST\\LEAKY");
    ASSERT_EQ(K().Pnp().State(node), km::NodeState::Started);
    // The removal unloads the driver with the tagged block still allocated. The single failure
    // must be kPoolLeak, and its detail must carry the tag in quotes.
    ASSERT_TRUE(K().Pnp().QueryAndRemove(node));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rule, km::rule::kPoolLeak);
    EXPECT_NE(failures[0].detail.find("'Leak'"), std::string::npos);
    // The expected failure is cleared and the block freed here, so that neither is left over once
    // the test ends.
    failures.clear();
    ExFreePool(g_leaked);
}

TEST(VerifierDefault, PrintsTheRuleAndStopsTheMachine)
{
    // No fixture here, so the kernel keeps its default reaction. Releasing a lock the thread never
    // acquired prints the message and ends the process, which EXPECT_DEATH observes in a child.
    EXPECT_DEATH(
        {
            km::Kernel kernel;
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
        },
        "VERIFIER: spin lock misuse: spin lock released by a thread that does not hold it");
}

}  // namespace

namespace {

// The low resources simulation fails what the verified driver asks for, and
// nothing another driver or the system asks for.
TEST(LowResources, FailsTheChosenAllocationsOfTheVerifiedDriverOnly)
{
    km::Kernel kernel;
    PDRIVER_OBJECT verified = kernel.CreateDriverObject("VERIFIED");
    PDRIVER_OBJECT other = kernel.CreateDriverObject("OTHER");
    // Allocates 16 bytes as `driver`, frees the block at once, and reports whether the allocation
    // succeeded. Each call therefore counts once and leaves no pool behind.
    const auto allocate = [&](PDRIVER_OBJECT driver, ULONG tag) {
        PVOID block = nullptr;
        km::CallAsDriver(driver, "allocate", [&] { block = ExAllocatePoolWithTag(NonPagedPoolNx, 16, tag); });
        if (block != nullptr) ExFreePool(block);
        return block != nullptr;
    };

    km::LowResources low;
    low.driver = "VERIFIED";
    // Only the verified driver's allocations count. The OTHER driver's call is not counted; the
    // verified driver's calls go 1 succeeds, 2 fails, 3 succeeds, which gives allocations 3 and
    // failed 1.
    low.failNth = 2;
    kernel.SetLowResources(low);
    EXPECT_TRUE(allocate(other, PoolTag("Othr")));
    EXPECT_TRUE(allocate(verified, PoolTag("Vrfd")));
    EXPECT_FALSE(allocate(verified, PoolTag("Vrfd")));  // the second of the verified driver's
    EXPECT_TRUE(allocate(verified, PoolTag("Vrfd")));
    EXPECT_EQ(kernel.LowResourcesCounted().allocations, 3u);
    EXPECT_EQ(kernel.LowResourcesCounted().failed, 1u);

    // IRPs, MDLs and work items count as its allocations too.
    low.failNth = 0;
    // failNth 0 with probability 1.0 fails every counted allocation. Setting the options again
    // restarts the counts, so the IRP and MDL failures bring failed to 2, not 3.
    low.probability = 1.0;
    kernel.SetLowResources(low);
    static char buffer[64];
    km::CallAsDriver(verified, "allocate", [&] {
        EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr);
        EXPECT_EQ(IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr), nullptr);
    });
    EXPECT_EQ(kernel.LowResourcesCounted().failed, 2u);

    // With a tag, only pool of that tag fails.
    low.tag = PoolTag("Vrfd");
    kernel.SetLowResources(low);
    EXPECT_TRUE(allocate(verified, PoolTag("Kept")));
    EXPECT_FALSE(allocate(verified, PoolTag("Vrfd")));
    km::CallAsDriver(verified, "allocate", [&] {
        PIRP irp = IoAllocateIrp(2, FALSE);
        EXPECT_NE(irp, nullptr);
        IoFreeIrp(irp);
    });

    // Once cleared, nothing fails any more, including the tag that failed just before.
    kernel.ClearLowResources();
    EXPECT_TRUE(allocate(verified, PoolTag("Vrfd")));
}

}  // namespace
