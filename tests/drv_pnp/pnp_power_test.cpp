// The function device as power policy owner and through its PnP states.
#include <string>
#include <vector>

#include "shared/control_codes.h"
#include "shared/control_request.h"
#include "tests/drv_pnp/pnp_fixture.h"

namespace pnptest {
namespace {

// Watches the power requests that reach the USB device's PDO, below NODRALDRV.
struct PdoPowerSpy {
    // Each set-power request seen, as "S" or "D" and the state number less one. PowerSystemWorking
    // and PowerDeviceD0 are 1 in their enums, so they show as S0 and D0, and PowerSystemSleeping3
    // shows as S3.
    std::vector<std::string> log;
    nodral::ControlDeviceExtension* control = nullptr;
    std::vector<DEVICE_POWER_STATE> recordedWhenSeen;  // the FDO's state as each device request arrives
    NTSTATUS failDeviceD0 = STATUS_SUCCESS;             // answer of a device D0 request instead of the PDO
    sim::Uac2Device* device = nullptr;
    size_t classRequestsAtD0 = 0;                       // class requests the device had seen when D0 arrived
    PDRIVER_DISPATCH original = nullptr;
};

// Global because SpyPower is a plain dispatch function with no context of its own; SpyOnPdo resets
// it for each test.
PdoPowerSpy g_spy;

// Runs in place of the hub driver's power dispatch. It logs set-power requests and, for device
// requests, snapshots the FDO's recorded state and the device's class-request count before handing
// the request to the saved routine.
NTSTATUS SpyPower(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        if (stack->Parameters.Power.Type == SystemPowerState) {
            g_spy.log.push_back("S" + std::to_string(stack->Parameters.Power.State.SystemState - 1));
        } else {
            const DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
            g_spy.log.push_back("D" + std::to_string(state - 1));
            if (g_spy.control != nullptr) g_spy.recordedWhenSeen.push_back(g_spy.control->devicePowerState);
            if (state == PowerDeviceD0 && g_spy.device != nullptr) {
                g_spy.classRequestsAtD0 = g_spy.device->ClassRequests().size();
            }
            // A D0 request is completed here with the chosen failure and never reaches the hub, so
            // the FDO's wake path sees a failing lower status. PoStartNextPowerIrp comes first
            // because a power dispatch that completes a request must let the next one start.
            if (state == PowerDeviceD0 && g_spy.failDeviceD0 != STATUS_SUCCESS) {
                PoStartNextPowerIrp(irp);
                irp->IoStatus.Status = g_spy.failDeviceD0;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return g_spy.failDeviceD0;
            }
        }
    }
    return g_spy.original(device, irp);
}

class FunctionPower : public PnpFixture {
protected:
    // Replaces the power entry of the driver that owns the device node's PDO, so every power
    // request that passes below NODRALDRV goes through SpyPower. The old entry is kept, both to
    // forward to and to put back.
    void SpyOnPdo()
    {
        g_spy = PdoPowerSpy{};
        g_spy.control = machine.Control();
        g_spy.device = &machine.Device();
        PDRIVER_OBJECT hub = machine.Kernel().Pnp().Pdo(machine.DeviceNode())->DriverObject;
        g_spy.original = hub->MajorFunction[IRP_MJ_POWER];
        hub->MajorFunction[IRP_MJ_POWER] = SpyPower;
        hubDriver_ = hub;
    }
    void TearDown() override
    {
        // Restores the hub's power entry before the base teardown unplugs, so removal traffic
        // reaches the hub directly.
        if (hubDriver_ != nullptr) hubDriver_->MajorFunction[IRP_MJ_POWER] = g_spy.original;
        PnpFixture::TearDown();
    }
    PDRIVER_OBJECT hubDriver_ = nullptr;
};

// The FDO, as power policy owner, requests D3 and finishes it before passing the S3 request on. On
// wake, the S0 request goes down first and D0 follows it.
TEST_F(FunctionPower, SleepRequestsD3FirstAndWakePassesTheSystemRequestFirst)
{
    Plug();
    // The engine runs for 20 ms before the spy is attached, so the sleep starts from a streaming
    // device.
    machine.AdvanceMs(20);
    SpyOnPdo();
    km::PowerManager& power = machine.Kernel().Power();
    PDEVICE_OBJECT fdo = machine.FunctionDevice();

    ASSERT_TRUE(power.SetSystemState(PowerSystemSleeping3));
    machine.AdvanceMs(1);
    EXPECT_EQ(g_spy.log, (std::vector<std::string>{"D3", "S3"}));
    ASSERT_EQ(g_spy.recordedWhenSeen.size(), 1u);
    EXPECT_EQ(g_spy.recordedWhenSeen[0], PowerDeviceD3);  // recorded before the request went down
    EXPECT_EQ(machine.Control()->devicePowerState, PowerDeviceD3);
    EXPECT_EQ(machine.Control()->systemPowerState, PowerSystemSleeping3);
    EXPECT_EQ(power.DeviceState(fdo), PowerDeviceD3);

    g_spy.log.clear();
    // Class requests seen while asleep. If the count at D0 later equals this, no class request
    // reached the device between sleep and the D0 request.
    const size_t classRequestsAsleep = machine.Device().ClassRequests().size();
    ASSERT_TRUE(power.SetSystemState(PowerSystemWorking));
    EXPECT_EQ(g_spy.log, (std::vector<std::string>{"S0", "D0"}));
    ASSERT_EQ(g_spy.recordedWhenSeen.size(), 2u);
    EXPECT_EQ(g_spy.recordedWhenSeen[1], PowerDeviceD3);  // D0 only after the lower driver
    EXPECT_EQ(machine.Control()->devicePowerState, PowerDeviceD0);
    EXPECT_EQ(machine.Control()->systemPowerState, PowerSystemWorking);

    // Back in D0 the engine restarts and the endpoint streams again.
    const uint64_t framesBefore = machine.Device().PlaybackReport().framesReceived;
    ResetCaptureCheck();
    machine.AdvanceMs(100);
    // More than 8000 additional playback frames in 100 ms of virtual time shows that the engine
    // restarted after D0.
    EXPECT_GT(machine.Device().PlaybackReport().framesReceived, framesBefore + 8000);
    EXPECT_GT(Endpoint().captureFrames, 8000u);
    EXPECT_EQ(Endpoint().captureErrors, 0u);
    // The engine addressed the device (its sample rate request) only once D0 had reached it.
    EXPECT_EQ(g_spy.classRequestsAtD0, classRequestsAsleep);
    EXPECT_GT(machine.Device().ClassRequests().size(), classRequestsAsleep);
}

// The system wake request completes with the failed D0 status, so SetSystemState returns false
// while the FDO stays in D3.
TEST_F(FunctionPower, WakeCompletesWithTheStatusOfTheD0Request)
{
    Plug();
    SpyOnPdo();
    km::PowerManager& power = machine.Kernel().Power();
    ASSERT_TRUE(power.SetSystemState(PowerSystemHibernate));
    // Set after the hibernate so that only the wake's D0 is failed. The log therefore holds D3 and
    // S4 from the sleep, then S0 and D0 from the wake.
    g_spy.failDeviceD0 = STATUS_DEVICE_NOT_READY;
    EXPECT_FALSE(power.SetSystemState(PowerSystemWorking));
    EXPECT_EQ(g_spy.log, (std::vector<std::string>{"D3", "S4", "S0", "D0"}));
    EXPECT_EQ(machine.Control()->devicePowerState, PowerDeviceD3);
    // The system state went up with the lower drivers; the device stayed down.
    EXPECT_EQ(machine.Control()->systemPowerState, PowerSystemWorking);

    g_spy.failDeviceD0 = STATUS_SUCCESS;
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    // The power policy owner asks again; the device comes back.
    bool done = false;
    // The request is issued as NODRALDRV, the power policy owner. It targets the device node's
    // PDO, and the completion callback sets done through its context.
    km::CallAsDriver(machine.Kernel().LoadedDriver("NODRALDRV"), "request D0", [&] {
        PoRequestPowerIrp(machine.Kernel().Pnp().Pdo(machine.DeviceNode()), IRP_MN_SET_POWER, d0,
                          [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
                              *static_cast<bool*>(context) = true;
                          },
                          &done, nullptr);
    });
    // The requested IRP is sent later, not inside PoRequestPowerIrp, so virtual time must pass
    // before done and the D0 state can be checked.
    machine.AdvanceMs(20);
    EXPECT_TRUE(done);
    EXPECT_EQ(machine.Control()->devicePowerState, PowerDeviceD0);
}

class FunctionPnp : public PnpFixture {};

// The open control handle holds the function device in SurpriseRemoved, while its child is removed
// and deleted at once.
TEST_F(FunctionPnp, SurpriseRemovalDeletesTheChildAndHaltsStreaming)
{
    Plug();
    machine.AdvanceMs(20);
    // A control handle keeps the function device until it closes.
    km::Process& process = machine.Kernel().CreateProcess("panel");
    HANDLE handle = nullptr;
    ASSERT_EQ(process.OpenDevice(machine.ControlInterfaceLink(), &handle), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = machine.FunctionDevice();
    auto* control = nodral::FunctionExtension(fdo);

    machine.Unplug();
    // Gives the PnP manager 5 ms to run the surprise removal and the child's removal.
    machine.AdvanceMs(5);
    EXPECT_EQ(control->pnpState, nodral::PnpState::SurpriseRemoved);
    EXPECT_EQ(control->child, nullptr);
    EXPECT_EQ(Endpoint().surpriseRemovals, 1);
    EXPECT_EQ(Endpoint().removals, 1);  // the child's stack went first and the child with it
    EXPECT_EQ(control->interfaceRefCount, 0);
    ASSERT_NE(control->device, nullptr);
    EXPECT_NE(control->device->engine.stopRequested, 0);
    // No new playback frames over another 20 ms confirms that the stream stopped.
    const uint64_t frames = machine.Device().PlaybackReport().framesReceived;
    machine.AdvanceMs(20);
    EXPECT_EQ(machine.Device().PlaybackReport().framesReceived, frames);

    // A device-group control request on the still-open handle. After surprise removal it is
    // refused with STATUS_INVALID_DEVICE_REQUEST.
    auto* request = static_cast<nodral::ControlRequest*>(process.AllocateUserMemory(sizeof(nodral::ControlRequest)));
    *request = {};
    request->group = nodral::kGroupDevice;
    request->command = 1;
    ULONG_PTR information = 0;
    EXPECT_EQ(process.DeviceIoControl(handle, IOCTL_PAV_WDMIO_CONTROL, request, sizeof *request, request,
                                      sizeof *request, &information),
              STATUS_INVALID_DEVICE_REQUEST);
    // Closing the last handle and destroying the process lets the removal go on; after 5 ms
    // NODRALDRV is no longer loaded.
    EXPECT_EQ(process.CloseHandle(handle), STATUS_SUCCESS);
    machine.Kernel().DestroyProcess(process);
    machine.AdvanceMs(5);
    EXPECT_EQ(machine.Kernel().LoadedDriver("NODRALDRV"), nullptr);
}

TEST_F(FunctionPnp, RebalanceKeepsTheChildAndReplacesTheEngine)
{
    Plug();
    // The endpoint driver holds the interface: no stop while it is bound.
    EXPECT_FALSE(machine.Kernel().Pnp().Rebalance(machine.DeviceNode()));
    EXPECT_EQ(machine.Control()->pnpState, nodral::PnpState::Started);

    // Disabling the child unbinds the endpoint driver from the interface, so the second rebalance
    // can stop and restart the function device.
    ASSERT_TRUE(machine.Kernel().Pnp().Disable(machine.ChildNode()));
    PDEVICE_OBJECT child = machine.Control()->child;
    ASSERT_TRUE(machine.Kernel().Pnp().Rebalance(machine.DeviceNode())) << machine.DebugText();
    EXPECT_EQ(machine.Control()->pnpState, nodral::PnpState::Started);
    // The child object is the same after the restart: a stop does not delete the child or drop the
    // control link.
    EXPECT_EQ(machine.Control()->child, child);
    EXPECT_FALSE(machine.ControlInterfaceLink().empty());

    ASSERT_TRUE(machine.Kernel().Pnp().Enable(machine.ChildNode()));
    // After re-enabling, the endpoint is bound to the engine the restarted function device now
    // has.
    EXPECT_EQ(Endpoint().iface.engine, machine.Engine());
    ResetCaptureCheck();
    machine.AdvanceMs(50);
    EXPECT_GT(Endpoint().captureFrames, 3000u);
    EXPECT_EQ(Endpoint().captureErrors, 0u);
}

}  // namespace
}  // namespace pnptest
