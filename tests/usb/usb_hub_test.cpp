// The hub's PDO on the kernel model: what the PnP manager learns from it, URB
// requests as IRPs (synchronous, pending, isochronous at DISPATCH_LEVEL),
// cancellation, power, and the device being pulled out.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <vector>

#include "platform/km/model.h"
#include "platform/usb/usb_hub.h"
#include "platform/usb/usb_ioctl.h"
#include "platform/usb/usbd_lib.h"
#include "sim/host_controller.h"
#include "sim/uac2_descriptors.h"

namespace {

// One millisecond in the model's clock ticks, the length of a USB frame in the tests below.
constexpr km::Ticks kMs = km::kTicksPerMillisecond;

// A minimal function driver for the device: attaches, passes PnP and power
// down, detaches on removal. It records the PnP requests it saw.
std::vector<UCHAR> g_fdoPnp;
// Set in AddDevice and cleared on IRP_MN_REMOVE_DEVICE, so the tests can tell whether the function
// driver's stack is still there.
PDEVICE_OBJECT g_fdo = nullptr;

struct Fdo {
    PDEVICE_OBJECT lower;
};

// Records every PnP minor code, then passes the IRP down unchanged with
// IoSkipCurrentIrpStackLocation. On removal it detaches and deletes its device only after the
// lower driver has seen the IRP, because fdo->lower is still needed for that call.
NTSTATUS FdoPnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto* fdo = static_cast<Fdo*>(device->DeviceExtension);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    g_fdoPnp.push_back(minor);
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(fdo->lower, irp);
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(fdo->lower);
        IoDeleteDevice(device);
        g_fdo = nullptr;
    }
    return status;
}

NTSTATUS FdoPower(PDEVICE_OBJECT device, PIRP irp)
{
    // PoStartNextPowerIrp comes before passing the IRP down, so the power manager can send this
    // device its next power IRP.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(static_cast<Fdo*>(device->DeviceExtension)->lower, irp);
}

// Creates the FDO with room for its extension and attaches it above the PDO. Clearing
// DO_DEVICE_INITIALIZING lets the PnP manager send it requests.
NTSTATUS FdoAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Fdo), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    static_cast<Fdo*>(device->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    g_fdo = device;
    return STATUS_SUCCESS;
}

NTSTATUS FdoDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = FdoPnp;
    driver->MajorFunction[IRP_MJ_POWER] = FdoPower;
    driver->DriverExtension->AddDevice = FdoAddDevice;
    return STATUS_SUCCESS;
}

// One capture URB IRP as the driver's transfer rings keep them: allocated
// once, completed into a routine that keeps it (STATUS_MORE_PROCESSING_REQUIRED)
// and, while `resubmit` is set, sends it again from there.
struct UrbIrp {
    // Allocated on the first Send and reused through IoReuseIrp after that. TearDown frees it.
    PIRP irp = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    USBD_PIPE_HANDLE pipe = nullptr;
    // uint64_t storage keeps the URB 8-byte aligned. The + 1 rounds the size up.
    std::vector<uint64_t> urbStorage = std::vector<uint64_t>(GET_ISO_URB_SIZE(8) / 8 + 1, 0);
    // Eight packets, each at its own 1024-byte offset.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(8192, 0);
    std::vector<NTSTATUS> completions;
    std::vector<KIRQL> irqls;
    std::vector<ULONG> packetBytes;  // of every packet of every completion
    bool cancelled = false;
    // These three are atomic because, in the real-time test, the completion routine runs on the
    // clock's thread while the test thread polls them.
    std::atomic<bool> resubmit{false};
    std::atomic<int> inFlight{0};
    std::atomic<int> completedCount{0};
    URB* urb() { return reinterpret_cast<URB*>(urbStorage.data()); }

    // The controller reports back in the URB, so it is built for every submission.
    void Build()
    {
        // Zeroing clears the lengths, statuses and error count the controller wrote on the last
        // round, so nothing carries over.
        std::fill(urbStorage.begin(), urbStorage.end(), 0);
        _URB_ISOCH_TRANSFER& iso = urb()->UrbIsochronousTransfer;
        iso.Hdr.Length = USHORT(GET_ISO_URB_SIZE(8));
        iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.PipeHandle = pipe;
        iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
        iso.TransferBuffer = buffer.data();
        iso.TransferBufferLength = 8192;
        iso.NumberOfPackets = 8;
        for (ULONG k = 0; k < 8; ++k) iso.IsoPacket[k].Offset = k * 1024;
    }

    // Records the status, the IRQL and every packet length. It resubmits only on success and only
    // while resubmit is set. STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from finishing
    // the IRP, so the test keeps it for reuse.
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* self = static_cast<UrbIrp*>(context);
        self->completions.push_back(irp->IoStatus.Status);
        self->irqls.push_back(KeGetCurrentIrql());
        const _URB_ISOCH_TRANSFER& iso = self->urb()->UrbIsochronousTransfer;
        for (ULONG k = 0; k < iso.NumberOfPackets; ++k) self->packetBytes.push_back(iso.IsoPacket[k].Length);
        if (self->resubmit && NT_SUCCESS(irp->IoStatus.Status)) {
            self->Build();
            // Send increments inFlight before this round's decrement below, so a resubmitted IRP
            // never lets the count touch zero between rounds.
            self->Send(self->pdo);
        }
        ++self->completedCount;
        --self->inFlight;  // last: a reader that sees 0 sees everything above
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    NTSTATUS Send(PDEVICE_OBJECT target)
    {
        pdo = target;
        // Counted before IoCallDriver, because the completion can run before the call returns, as
        // the at-submission test shows.
        ++inFlight;
        if (irp == nullptr) {
            irp = IoAllocateIrp(pdo->StackSize, FALSE);
        } else {
            IoReuseIrp(irp, STATUS_PENDING);
        }
        // The URB goes in the next stack location, the one the PDO will see as its current one.
        // The completion routine is set to run on success, on error and on cancel.
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb();
        IoSetCompletionRoutine(irp, Completed, this, TRUE, TRUE, TRUE);
        return IoCallDriver(target, irp);
    }
};

class UsbHubTest : public ::testing::Test {
  protected:
    // The verifier handler is installed before anything else, so failures seen while installing or
    // running are collected too. The driver installed for the device's hardware id is the minimal
    // FDO above, and the hub is built on the kernel.
    explicit UsbHubTest(km::ClockMode mode = km::ClockMode::Virtual)
    {
        g_fdoPnp.clear();
        km::KernelOptions options;
        options.clockMode = mode;
        kernel.emplace(options);
        kernel->SetVerifierHandler(
            [this](const km::VerifierFailure& f) { failures.push_back(f.rule + ": " + f.detail); });
        kernel->InstallDriver("NODUSBTEST", FdoDriverEntry, {sim::HardwareId()});
        hub.emplace(*kernel);
    }

    // Test-owned IRPs are freed first, then the hub that was built on the kernel, then the kernel.
    // Verifier failures are reported last, so any that happen during teardown are included.
    void TearDown() override
    {
        for (auto& u : irps) {
            if (u->irp) IoFreeIrp(u->irp);
        }
        hub.reset();
        kernel.reset();
        for (auto& failure : failures) ADD_FAILURE() << "VERIFIER: " << failure;
    }

    // A synchronous URB request as the driver's submit routine sends it.
    NTSTATUS SubmitAndWait(PDEVICE_OBJECT pdo, URB* urb)
    {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // With InternalDeviceIoControl set to TRUE the IRP is IRP_MJ_INTERNAL_DEVICE_CONTROL. Its
        // event is signalled and its iosb filled when it completes, which covers the pending case.
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE,
                                                 &event, &iosb);
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
        NTSTATUS status = IoCallDriver(pdo, irp);
        // Kept so tests can check which path the controller took.
        lastCallReturnedPending = status == STATUS_PENDING;
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        return status;
    }

    // Configuration and both streaming interfaces, through IRPs.
    void Configure(PDEVICE_OBJECT pdo)
    {
        // Kept in the fixture: the parsed interface descriptors point into these bytes.
        config = sim::ConfigurationDescriptorBytes();
        auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        // Three interfaces fill the list; the zeroed fourth entry ends it.
        USBD_INTERFACE_LIST_ENTRY list[4] = {};
        for (LONG i = 0; i < 3; ++i)
            list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, i, 0, -1, -1, -1);
        PURB select = USBD_CreateConfigurationRequestEx(descriptor, list);
        ASSERT_NE(select, nullptr);
        ASSERT_EQ(SubmitAndWait(pdo, select), STATUS_SUCCESS);
        USBD_CONFIGURATION_HANDLE handle = select->UrbSelectConfiguration.ConfigurationHandle;
        // USBD_CreateConfigurationRequestEx allocates from pool, so the URB is returned with
        // ExFreePool.
        ExFreePool(select);

        // The room past sizeof(URB) leaves space for the interface's pipe information.
        std::vector<uint64_t> storage(sizeof(URB) / 8 + 8, 0);
        auto* urb = reinterpret_cast<URB*>(storage.data());
        // Interface 2 at alternate setting 1, which the device test shows exists. Its first pipe
        // becomes the pipe for the capture URBs.
        UsbBuildSelectInterfaceRequest(urb, USHORT(GET_SELECT_INTERFACE_REQUEST_SIZE(1)), handle, 2, 1);
        ASSERT_EQ(SubmitAndWait(pdo, urb), STATUS_SUCCESS);
        capturePipe = urb->UrbSelectInterface.Interface.Pipes[0].PipeHandle;
    }

    UrbIrp& CaptureIrp()
    {
        // Each UrbIrp lives behind a unique_ptr, so its address, the completion routine's context,
        // stays fixed as irps grows.
        irps.push_back(std::make_unique<UrbIrp>());
        UrbIrp& u = *irps.back();
        u.pipe = capturePipe;
        u.Build();
        return u;
    }

    // The simulated device on a new port, behind a host controller of its own.
    usb::UsbPort& PlugDevice()
    {
        // Each plug gets its own controller on the kernel's clock, talking to the same device
        // object. The hub takes ownership; controller only points at the latest one.
        auto made = std::make_unique<sim::HostController>(kernel->Clock(), device);
        controller = made.get();
        return hub->Plug(std::move(made));
    }

    // optionals let the constructor build these in order and TearDown destroy them in the order it
    // needs.
    std::optional<km::Kernel> kernel;
    std::optional<usb::UsbHub> hub;
    sim::Uac2Device device;
    sim::HostController* controller = nullptr;  // the last port's
    std::vector<std::string> failures;
    std::vector<std::unique_ptr<UrbIrp>> irps;
    std::vector<uint8_t> config;
    USBD_PIPE_HANDLE capturePipe = nullptr;
    bool lastCallReturnedPending = false;
};

TEST_F(UsbHubTest, ThePnpManagerFindsStartsAndQueriesTheDevice)
{
    usb::UsbPort& port = PlugDevice();
    km::DeviceNode* node = port.Node();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(kernel->Pnp().State(node), km::NodeState::Started);
    // Both the plain hardware id and the form with a revision find the node.
    EXPECT_EQ(kernel->Pnp().FindNodeByHardwareId(u"USB\\VID_1209&PID_4E25"), node);
    EXPECT_EQ(kernel->Pnp().FindNodeByHardwareId(u"USB\\VID_1209&PID_4E25&REV_0100"), node);
    // rfind with position 0 tests whether the instance id starts with the hardware id and a
    // backslash.
    EXPECT_EQ(kernel->Pnp().InstanceId(node).rfind("USB\\VID_1209&PID_4E25\\", 0), 0u);

    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    ASSERT_EQ(kernel->Pnp().SendPnpIrp(
                  node, IRP_MN_QUERY_CAPABILITIES,
                  [&](IO_STACK_LOCATION& s) { s.Parameters.DeviceCapabilities.Capabilities = &caps; }, nullptr),
              STATUS_SUCCESS);
    EXPECT_TRUE(caps.Removable);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) EXPECT_EQ(caps.DeviceState[s], PowerDeviceD3);
    EXPECT_EQ(caps.DeviceWake, PowerDeviceUnspecified);
    EXPECT_EQ(caps.Address, 1u);

    // Power requests reach the PDO and set its state.
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    // The power IRP is sent as kernel work, so it only reaches the PDO when RunDueWork runs.
    ASSERT_EQ(PoRequestPowerIrp(port.Pdo(), IRP_MN_SET_POWER, d3, nullptr, nullptr, nullptr), STATUS_PENDING);
    kernel->RunDueWork();
    EXPECT_EQ(port.PowerState(), PowerDeviceD3);

    // A removal while the device stays plugged in keeps the PDO.
    ASSERT_TRUE(kernel->Pnp().QueryAndRemove(node));
    EXPECT_TRUE(port.Present());
    EXPECT_EQ(g_fdo, nullptr);
}

TEST_F(UsbHubTest, UrbRequestsCompleteSynchronouslyOrPending)
{
    usb::UsbPort& port = PlugDevice();
    std::vector<uint8_t> data(18);
    std::vector<uint64_t> storage(sizeof(URB) / 8 + 1, 0);
    auto* urb = reinterpret_cast<URB*>(storage.data());
    UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 data.data(), nullptr, 18, nullptr);
    EXPECT_EQ(SubmitAndWait(port.Pdo(), urb), STATUS_SUCCESS);
    EXPECT_FALSE(lastCallReturnedPending);
    EXPECT_EQ(data, sim::DeviceDescriptorBytes());

    // In Pending mode the controller returns STATUS_PENDING and completes later, so SubmitAndWait
    // waits on the event.
    controller->SetControlCompletion(sim::ControlCompletionMode::Pending);
    std::fill(data.begin(), data.end(), 0);
    EXPECT_EQ(SubmitAndWait(port.Pdo(), urb), STATUS_SUCCESS);
    EXPECT_TRUE(lastCallReturnedPending);
    EXPECT_EQ(data, sim::DeviceDescriptorBytes());

    // A stalled request fails; a missing URB is refused.
    device.Faults().FailDescriptorReads(1);
    EXPECT_EQ(SubmitAndWait(port.Pdo(), urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(SubmitAndWait(port.Pdo(), nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port.UrbIrpsInFlight(), 0u);
}

TEST_F(UsbHubTest, IsochronousIrpsCompleteAtDispatchLevelAndCancelOnce)
{
    usb::UsbPort& port = PlugDevice();
    Configure(port.Pdo());
    // Ten IRPs of 8 packets each. After 4 ms, frames 1 to 3 have been transferred, so three IRPs
    // have completed.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(CaptureIrp().Send(port.Pdo()), STATUS_PENDING);
    kernel->AdvanceBy(4 * kMs);
    // Frames 1 to 3 are over.
    int completed = 0;
    for (auto& u : irps) completed += int(u->completions.size());
    EXPECT_EQ(completed, 3);
    for (auto& u : irps) {
        for (KIRQL irql : u->irqls) EXPECT_EQ(irql, DISPATCH_LEVEL);
        for (NTSTATUS status : u->completions) EXPECT_EQ(status, STATUS_SUCCESS);
    }

    for (auto& u : irps) {
        // IoCancelIrp returns TRUE only for IRPs the hub can still cancel; all seven still waiting
        // are expected to be.
        if (u->completions.empty()) u->cancelled = IoCancelIrp(u->irp);
    }
    kernel->AdvanceBy(20 * kMs);
    int cancelled = 0;
    for (auto& u : irps) {
        // Whether it finished or was cancelled, each IRP completes exactly once.
        ASSERT_EQ(u->completions.size(), 1u);
        if (!u->cancelled) continue;
        ++cancelled;
        EXPECT_EQ(u->completions[0], STATUS_CANCELLED);
        EXPECT_EQ(u->urb()->UrbHeader.Status, USBD_STATUS_CANCELED);
    }
    EXPECT_EQ(cancelled, 7);
    EXPECT_EQ(port.UrbIrpsInFlight(), 0u);

    // A kept IRP goes round again.
    irps[0]->Build();
    EXPECT_EQ(irps[0]->Send(port.Pdo()), STATUS_PENDING);
    kernel->AdvanceBy(3 * kMs);
    EXPECT_EQ(irps[0]->completions.back(), STATUS_SUCCESS);
}

// As Windows may, the controller finishes a URB while it is being submitted:
// the completion routine runs on the submitting thread, at DISPATCH_LEVEL,
// before IoCallDriver returns, and the IRP still counts as pending.
TEST_F(UsbHubTest, AUrbFinishedAtSubmissionCompletesOnTheSubmittingThread)
{
    usb::UsbPort& port = PlugDevice();
    Configure(port.Pdo());
    // One capture transfer fails as it is submitted, with every packet marked as not reached by
    // the hardware.
    sim::IsoFault notReached;
    notReached.packetStatus = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
    notReached.atSubmission = true;
    device.Faults().FailIsoTransfers(sim::kCaptureEndpoint, 1, notReached);
    UrbIrp& u = CaptureIrp();
    // STATUS_PENDING is still returned, although the completion has already run on this thread.
    EXPECT_EQ(u.Send(port.Pdo()), STATUS_PENDING);
    ASSERT_EQ(u.completions.size(), 1u);  // already, on this thread
    EXPECT_EQ(u.irqls[0], DISPATCH_LEVEL);
    EXPECT_EQ(u.completions[0], STATUS_UNSUCCESSFUL);
    const _URB_ISOCH_TRANSFER& iso = u.urb()->UrbIsochronousTransfer;
    EXPECT_EQ(iso.Hdr.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    // All 8 packets failed, so the error count is 8.
    EXPECT_EQ(iso.ErrorCount, 8u);
    for (ULONG k = 0; k < 8; ++k) EXPECT_EQ(iso.IsoPacket[k].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
    EXPECT_EQ(port.UrbIrpsInFlight(), 0u);

    // The next submission goes to the bus as usual.
    u.Build();
    EXPECT_EQ(u.Send(port.Pdo()), STATUS_PENDING);
    // Without a fault the IRP goes to the bus and is still waiting when Send returns.
    EXPECT_EQ(u.completions.size(), 1u);
    kernel->AdvanceBy(3 * kMs);
    ASSERT_EQ(u.completions.size(), 2u);
    EXPECT_EQ(u.completions[1], STATUS_SUCCESS);
}

TEST_F(UsbHubTest, PullingTheDeviceFailsItsIrpsAndRemovesItsStack)
{
    usb::UsbPort& port = PlugDevice();
    Configure(port.Pdo());
    // After 2 ms only frame 1 is over, so one IRP succeeded and the unplug fails the other nine.
    for (int i = 0; i < 10; ++i) CaptureIrp().Send(port.Pdo());
    kernel->AdvanceBy(2 * kMs);
    // Free the IRPs before the stack goes: they belong to the test, not a driver.
    port.Unplug();
    for (auto& u : irps) {
        ASSERT_EQ(u->completions.size(), 1u);
    }
    int gone = 0;
    for (auto& u : irps) gone += u->completions[0] == STATUS_DEVICE_NOT_CONNECTED;
    EXPECT_EQ(gone, 9);
    EXPECT_FALSE(port.Present());
    EXPECT_EQ(kernel->Pnp().State(port.Node()), km::NodeState::Removed);
    // The function driver saw a surprise removal and then the removal itself.
    EXPECT_EQ(g_fdoPnp[g_fdoPnp.size() - 2], IRP_MN_SURPRISE_REMOVAL);
    EXPECT_EQ(g_fdoPnp.back(), IRP_MN_REMOVE_DEVICE);
}

TEST_F(UsbHubTest, ADevicePluggedInAgainStartsAfresh)
{
    usb::UsbPort& first = PlugDevice();
    Configure(first.Pdo());
    EXPECT_EQ(device.Configuration(), 1);
    first.Unplug();
    usb::UsbPort& second = PlugDevice();
    EXPECT_EQ(device.Configuration(), 0);  // the bus reset of the new attachment
    EXPECT_EQ(kernel->Pnp().State(second.Node()), km::NodeState::Started);
    Configure(second.Pdo());
    UrbIrp& u = CaptureIrp();
    EXPECT_EQ(u.Send(second.Pdo()), STATUS_PENDING);
    kernel->AdvanceBy(3 * kMs);
    ASSERT_EQ(u.completions.size(), 1u);
    EXPECT_EQ(u.completions[0], STATUS_SUCCESS);
}

// The disconnect is scheduled on the clock and takes effect once time passes 2 ms.
TEST_F(UsbHubTest, AScriptedDisconnectReachesThePnpManager)
{
    usb::UsbPort& port = PlugDevice();
    Configure(port.Pdo());
    for (int i = 0; i < 4; ++i) CaptureIrp().Send(port.Pdo());
    device.Faults().DisconnectAt(2 * kMs);
    kernel->AdvanceBy(10 * kMs);
    for (auto& u : irps) ASSERT_EQ(u->completions.size(), 1u);
    // The last IRP had not finished when the device went away.
    EXPECT_EQ(irps[3]->completions[0], STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(kernel->Pnp().State(port.Node()), km::NodeState::Removed);
    EXPECT_EQ(g_fdoPnp.back(), IRP_MN_REMOVE_DEVICE);
}

}  // namespace

namespace {

class UsbHubRealTimeTest : public UsbHubTest {
  protected:
    // The same fixture, built with a real-time clock.
    UsbHubRealTimeTest() : UsbHubTest(km::ClockMode::RealTime) {}
};

// The same controller and device on the real-time clock: the frame timer runs
// on its own thread while completion routines resubmit at DISPATCH_LEVEL.
TEST_F(UsbHubRealTimeTest, CaptureRunsOnTheRealTimeClock)
{
    usb::UsbPort& port = PlugDevice();
    Configure(port.Pdo());
    for (int i = 0; i < 10; ++i) {
        UrbIrp& u = CaptureIrp();
        // Set before Send, so the first completion already resubmits.
        u.resubmit = true;
        EXPECT_EQ(u.Send(port.Pdo()), STATUS_PENDING);
    }
    auto total = [&](auto count) {
        int sum = 0;
        for (auto& u : irps) sum += count(*u);
        return sum;
    };
    auto completed = [](UrbIrp& u) { return u.completedCount.load(); };
    auto inFlight = [](UrbIrp& u) { return u.inFlight.load(); };
    // Until the completions have gone round the ring a few times, then drained.
    LARGE_INTEGER step;
    // KeDelayExecutionThread reads a negative value as a relative wait, here ten milliseconds in
    // the model's ticks.
    step.QuadPart = -10 * kMs;
    // Polls until the IRPs have completed 50 times in all; the 500-try limit bounds the wait if
    // completions stop coming.
    for (int i = 0; i < 500 && total(completed) < 50; ++i) KeDelayExecutionThread(KernelMode, FALSE, &step);
    for (auto& u : irps) u->resubmit = false;
    // With resubmission off, the in-flight count drains to zero. The completion routine decrements
    // it last, so seeing 0 means its records are written.
    for (int i = 0; i < 500 && total(inFlight) > 0; ++i) KeDelayExecutionThread(KernelMode, FALSE, &step);
    ASSERT_EQ(total(inFlight), 0);
    EXPECT_EQ(port.UrbIrpsInFlight(), 0u);

    EXPECT_GE(total(completed), 50);
    for (auto& u : irps) {
        for (NTSTATUS status : u->completions) EXPECT_EQ(status, STATUS_SUCCESS);
        for (KIRQL irql : u->irqls) EXPECT_EQ(irql, DISPATCH_LEVEL);
        // At the nominal rate each microframe carries 12 frames of 6 bytes, which is 72 bytes per
        // packet.
        for (ULONG bytes : u->packetBytes) EXPECT_EQ(bytes, 72u);
    }
}

}  // namespace
