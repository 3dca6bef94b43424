// The device listener through the machine's device and power notifications:
// what the callback is told, and what the settings program's device set holds
// at that moment and after.
#include <cstring>
#include <vector>

#include "shared/guids.h"
#include "tests/common/common_fixture.h"

namespace common_test {
namespace {

using nodral::DeviceEvent;
using nodral::panel_device::Set;

// Records one callback, together with the set and handle state at that moment, so tests can
// compare what the callback saw with the state afterwards.
struct Report {
    DeviceEvent event;
    int count;           // the set's count as the callback saw it (-1: no set)
    size_t openHandles;  // the process's open handles then
};

class DeviceListenerTest : public CommonTest {
  protected:
    // The fixture arrives as context. A null set is recorded as count -1.
    static void Callback(void* context, nodral::ControlDeviceSet* set, DeviceEvent event)
    {
        auto* self = static_cast<DeviceListenerTest*>(context);
        self->reports.push_back({event, set != nullptr ? set->count : -1, um::HandleCount(*self->process)});
    }
    // Passes this fixture as the context, so the listener calls back into it until
    // panel_device::ShutDown runs.
    void CreateListener() { nodral::device_listener::Create(this, Callback); }
    std::vector<DeviceEvent> Events() const
    {
        std::vector<DeviceEvent> events;
        for (const Report& report : reports) events.push_back(report.event);
        return events;
    }
    // Builds a device-interface record for classId and delivers it with SendMessageA. The window
    // procedure's return value comes back directly, with no pumping needed.
    LRESULT SendDeviceChange(WPARAM event, const GUID& classId)
    {
        DEV_BROADCAST_DEVICEINTERFACE_A record{};
        record.dbcc_size = sizeof record;
        record.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        record.dbcc_classguid = classId;
        return SendMessageA(nodral::device_listener::Window(), WM_DEVICECHANGE, event,
                            reinterpret_cast<LPARAM>(&record));
    }

    std::vector<Report> reports;
};

TEST_F(DeviceListenerTest, CreationWithoutADeviceReportsTheInitialCheckAndLeavesNoSet)
{
    CreateListener();
    ASSERT_NE(nodral::device_listener::Window(), nullptr);
    EXPECT_EQ(Events(), std::vector<DeviceEvent>{nodral::kInitialCheck});
    EXPECT_EQ(Set(), nullptr);
    // Created once only.
    CreateListener();
    // A second Create adds no report, so no second initial callback was made.
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(DeviceListenerTest, CreationWithADeviceReportsItPresentAndSelected)
{
    machine.PlugIn();
    CreateListener();
    EXPECT_EQ(Events(), std::vector<DeviceEvent>{nodral::kDevicePresent});
    ASSERT_NE(Set(), nullptr);
    EXPECT_EQ(Set()->count, 1);
    EXPECT_EQ(Set()->selected, 0);
    EXPECT_NE(nodral::panel_device::GetBufferSize(), 0u);
}

TEST_F(DeviceListenerTest, ArrivalOpensTheDeviceAndASecondArrivalDoesNotEnumerateAgain)
{
    CreateListener();
    machine.PlugIn();
    // Arrival reaches the listener as a message, so the queue must be pumped before anything is
    // reported.
    PumpMessages();
    EXPECT_EQ(Events(), (std::vector<DeviceEvent>{nodral::kInitialCheck, nodral::kDevicePresent}));
    ASSERT_NE(Set(), nullptr);
    EXPECT_EQ(Set()->count, 1);

    PlugAnotherDevice();
    PumpMessages();
    EXPECT_EQ(reports.back().event, nodral::kDevicePresent);
    // The second arrival is reported, but the set keeps its one device and one handle, because an
    // already open set is not enumerated again.
    EXPECT_EQ(Set()->count, 1);
    EXPECT_EQ(um::HandleCount(*process), 1u);
}

TEST_F(DeviceListenerTest, RemovalIsReportedBeforeTheHandlesClose)
{
    machine.PlugIn();
    CreateListener();
    machine.Unplug();
    // The device's stack waits for the open handle before it goes.
    EXPECT_NE(machine.DeviceState(), km::NodeState::Removed);
    PumpMessages();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].event, nodral::kDeviceRemoved);
    EXPECT_EQ(reports[1].count, 1);
    // The handle was still open when the callback ran, so the report comes before the handles
    // close.
    EXPECT_EQ(reports[1].openHandles, 1u);
    // The set stays with nothing open, so that the next event reopens.
    ASSERT_NE(Set(), nullptr);
    EXPECT_EQ(Set()->count, 0);
    EXPECT_EQ(um::HandleCount(*process), 0u);
    // With the last handle closed, running the kernel's due work lets the removal finish.
    machine.Kernel().RunDueWork();
    EXPECT_EQ(machine.DeviceState(), km::NodeState::Removed);

    machine.PlugIn();
    PumpMessages();
    EXPECT_EQ(reports.back().event, nodral::kDevicePresent);
    // Plugging in again reopens into the same set rather than a new one.
    EXPECT_EQ(Set()->count, 1);
}

TEST_F(DeviceListenerTest, ResumeIsReportedWithOrWithoutADevice)
{
    CreateListener();
    // Sleeping and waking gives a resume report even when no set exists.
    ASSERT_TRUE(machine.Kernel().Power().SetSystemState(PowerSystemSleeping3));
    ASSERT_TRUE(machine.Kernel().Power().SetSystemState(PowerSystemWorking));
    PumpMessages();
    EXPECT_EQ(Events(), (std::vector<DeviceEvent>{nodral::kInitialCheck, nodral::kSystemResumed}));
    EXPECT_EQ(Set(), nullptr);

    machine.PlugIn();
    PumpMessages();
    ASSERT_TRUE(machine.Kernel().Power().SetSystemState(PowerSystemSleeping3));
    ASSERT_TRUE(machine.Kernel().Power().SetSystemState(PowerSystemWorking));
    PumpMessages();
    EXPECT_EQ(reports.back().event, nodral::kSystemResumed);
    // With a device present, the set already held it during the resume callback.
    EXPECT_EQ(reports.back().count, 1);
    ASSERT_NE(Set(), nullptr);
    EXPECT_EQ(Set()->count, 1);
}

TEST_F(DeviceListenerTest, AnotherInterfaceClassIsAnsweredWithZeroAndChangesNothing)
{
    machine.PlugIn();
    CreateListener();
    PlugStub(nodral::kEndpointInterfaceGuid);  // not broadcast to the listener at all
    PumpMessages();
    // A change for another class returns 0, as does an arrival with no record.
    EXPECT_EQ(SendDeviceChange(DBT_DEVICEREMOVECOMPLETE, nodral::kEndpointInterfaceGuid), 0);
    EXPECT_EQ(SendMessageA(nodral::device_listener::Window(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0), 0);
    // A record of another type is too short to hold a class identifier.
    DEV_BROADCAST_HDR volume{sizeof volume, DBT_DEVTYP_VOLUME, 0};
    EXPECT_EQ(SendMessageA(nodral::device_listener::Window(), WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE,
                           reinterpret_cast<LPARAM>(&volume)),
              0);
    // None of the three messages added a report or touched the set.
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(Set()->count, 1);
    EXPECT_EQ(um::HandleCount(*process), 1u);
}

TEST_F(DeviceListenerTest, OtherChangesOfTheWatchedClassAreOnlyTraced)
{
    machine.PlugIn();
    CreateListener();
    // Clears the output so that only the traces from these messages are compared.
    um::ClearDebugOutput(*process);
    struct Case {
        WPARAM event;
        const char* trace;
    };
    const Case cases[] = {
        {DBT_QUERYCHANGECONFIG, "DBT_QUERYCHANGECONFIG\n"},
        {DBT_CONFIGCHANGED, "DBT_CONFIGCHANGED\n"},
        {DBT_CONFIGCHANGECANCELED, "DBT_CONFIGCHANGECANCELED\n"},
        {DBT_DEVICEQUERYREMOVEFAILED, "DBT_DEVICEQUERYREMOVEFAILED\n"},
        {DBT_DEVICEREMOVEPENDING, "DBT_DEVICEREMOVEPENDING\n"},
        {DBT_DEVICETYPESPECIFIC, "DBT_DEVICETYPESPECIFIC\n"},
        {DBT_USERDEFINED, "DBT_USERDEFINED\n"},
        {DBT_DEVICEQUERYREMOVE, nullptr},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        EXPECT_EQ(SendDeviceChange(c.event, nodral::kControlInterfaceGuid), 0);
        if (c.trace != nullptr) expected.emplace_back(c.trace);
    }
    // DBT_DEVICEQUERYREMOVE still returns 0 but writes no trace, which is why its case carries
    // nullptr.
    EXPECT_EQ(um::DebugOutput(*process), expected);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(Set()->count, 1);
}

TEST_F(DeviceListenerTest, ShutDownReleasesTheDeviceAndTheWindow)
{
    machine.PlugIn();
    CreateListener();
    HWND window = nodral::device_listener::Window();
    // ShutDown must destroy the window, forget it, free the set and close every handle.
    nodral::panel_device::ShutDown();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(nodral::device_listener::Window(), nullptr);
    EXPECT_EQ(Set(), nullptr);
    EXPECT_EQ(um::HandleCount(*process), 0u);
    // Nothing reaches a listener that is gone.
    machine.Unplug();
    PumpMessages();
    // Once the window is gone, the unplug produces no report.
    EXPECT_EQ(reports.size(), 1u);
}

}  // namespace
}  // namespace common_test
