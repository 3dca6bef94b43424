// The sample driver through the PnP manager: start, serve, remove; the
// removal and stop sequences; surprise removal with an open handle; power.
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/model/fixture.h"
#include "tests/model/sample_driver.h"

namespace {

class PnpTest : public KernelTest {
  protected:
    // Resets the knobs shared with the sample driver and installs NODSAMPLE for the TEST\SAMPLE_01
    // hardware ID, so a plugged node with that ID loads it.
    PnpTest()
    {
        g_sampleKnobs = SampleDriverKnobs{};
        K().InstallDriver("NODSAMPLE", SampleDriverEntry, {u"TEST\\SAMPLE_01"});
    }

    // The first registered link for the sample interface, or an empty string when none is
    // registered.
    std::u16string SampleLink()
    {
        auto interfaces = K().DeviceInterfaces(&kSampleInterfaceGuid);
        return interfaces.empty() ? std::u16string() : interfaces[0].symbolicLink;
    }

    // A process that opens the sample's interface.
    km::Process& OpenProcess(HANDLE* handle)
    {
        km::Process& process = K().CreateProcess("client");
        EXPECT_EQ(process.OpenDevice(SampleLink(), handle), STATUS_SUCCESS);
        return process;
    }
};

TEST_F(PnpTest, SampleStartsServesAndIsRemovedWithNoPoolLeft)
{
    TestBus bus;
    km::DeviceNode* node = bus.Plug(u"TEST\\SAMPLE_01");
    ASSERT_EQ(K().Pnp().State(node), km::NodeState::Started);
    EXPECT_EQ(K().DriverLoadCount("NODSAMPLE"), 1);
    // One tagged pool block exists while the device is started; after removal the count must be
    // back to zero.
    EXPECT_EQ(K().PoolByTag(kSampleTag).blocks, 1u);
    EXPECT_NE(K().DebugText().find("[SAMPLE loaded model]"), std::string::npos);
    ASSERT_FALSE(SampleLink().empty());
    // The link names the interface GUID in braces.
    EXPECT_NE(SampleLink().find(u"#{5a1e0001-1234-4bcd-8011-223344556677}"), std::u16string::npos);

    HANDLE handle;
    km::Process& process = OpenProcess(&handle);
    char input[] = "abcdef";
    char output[16] = {};
    // The buffers are registered as user memory of the process before the request uses them.
    process.AddUserRange(input, sizeof input);
    process.AddUserRange(output, sizeof output);
    ULONG_PTR information = 0;
    EXPECT_EQ(process.DeviceIoControl(handle, IOCTL_SAMPLE_REVERSE, input, 6, output, sizeof output, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, 6u);
    // Example: "abcdef" is sent as 6 bytes without its terminator and comes back reversed, with
    // Information 6.
    EXPECT_EQ(std::string(output, 6), "fedcba");
    EXPECT_EQ(process.CloseHandle(handle), STATUS_SUCCESS);

    // The handle was closed first, so the query-remove is not vetoed and the driver unloads.
    ASSERT_TRUE(K().Pnp().QueryAndRemove(node));
    EXPECT_EQ(g_sampleKnobs.unloads, 1);
    EXPECT_EQ(K().LoadedDriver("NODSAMPLE"), nullptr);
    EXPECT_EQ(K().PoolByTag(kSampleTag).blocks, 0u);
    EXPECT_TRUE(K().DeviceInterfaces(&kSampleInterfaceGuid).empty());
    EXPECT_TRUE(failures.empty());
}

TEST_F(PnpTest, VetoedQueryRemoveIsCancelledAndTheDeviceKeepsRunning)
{
    TestBus bus;
    km::DeviceNode* node = bus.Plug(u"TEST\\SAMPLE_01");
    g_sampleKnobs.vetoQueryRemove = true;
    // The veto makes the PnP manager cancel the removal. The node stays Started with its interface
    // registered, and a second attempt without the veto succeeds.
    EXPECT_FALSE(K().Pnp().QueryAndRemove(node));
    EXPECT_EQ(K().Pnp().State(node), km::NodeState::Started);
    EXPECT_EQ(K().DeviceInterfaces(&kSampleInterfaceGuid).size(), 1u);
    g_sampleKnobs.vetoQueryRemove = false;
    EXPECT_TRUE(K().Pnp().QueryAndRemove(node));
}

// An open handle vetoes a removal asked for (disable, query-remove), as on
// Windows: the driver is not unloaded under its caller.
TEST_F(PnpTest, AnOpenHandleVetoesDisableAndQueryRemove)
{
    TestBus bus;
    km::DeviceNode* node = bus.Plug(u"TEST\\SAMPLE_01");
    HANDLE handle;
    km::Process& process = OpenProcess(&handle);
    // Both are refused while the handle is open; after the handle closes, Disable succeeds.
    EXPECT_FALSE(K().Pnp().Disable(node));
    EXPECT_FALSE(K().Pnp().QueryAndRemove(node));
    EXPECT_EQ(K().Pnp().State(node), km::NodeState::Started);
    EXPECT_EQ(K().DriverLoadCount("NODSAMPLE"), 1);
    EXPECT_EQ(process.CloseHandle(handle), STATUS_SUCCESS);
    EXPECT_TRUE(K().Pnp().Disable(node));
    EXPECT_EQ(K().Pnp().State(node), km::NodeState::Disabled);
}

TEST_F(PnpTest, RebalanceStopsAndRestartsOrIsCancelled)
{
    TestBus bus;
    km::DeviceNode* node = bus.Plug(u"TEST\\SAMPLE_01");
    // A rebalance stops and restarts the device: one stop, plus a second start after the one at
    // plug-in.
    EXPECT_TRUE(K().Pnp().Rebalance(node));
    EXPECT_EQ(g_sampleKnobs.stops, 1);
    EXPECT_EQ(g_sampleKnobs.starts, 2);
    g_sampleKnobs.vetoQueryStop = true;
    // A vetoed query-stop cancels the rebalance, so no further stop is counted.
    EXPECT_FALSE(K().Pnp().Rebalance(node));
    EXPECT_EQ(g_sampleKnobs.stops, 1);
    EXPECT_EQ(K().Pnp().State(node), km::NodeState::Started);
}

TEST_F(PnpTest, SurpriseRemovalWaitsForTheLastHandleBeforeRemove)
{
    TestBus bus;
    km::DeviceNode* node = bus.Plug(u"TEST\\SAMPLE_01");
    HANDLE handle;
    km::Process& process = OpenProcess(&handle);
    // The handle keeps the stack after surprise removal. The driver is told but not unloaded, and
    // requests on the handle now fail with STATUS_DEVICE_NOT_READY.
    bus.Unplug(node);
    EXPECT_EQ(g_sampleKnobs.surpriseRemovals, 1);
    EXPECT_EQ(g_sampleKnobs.unloads, 0);  // the handle keeps the stack
    char output[4];
    process.AddUserRange(output, sizeof output);
    EXPECT_EQ(process.DeviceIoControl(handle, IOCTL_SAMPLE_REVERSE, nullptr, 0, output, 4, nullptr),
              STATUS_DEVICE_NOT_READY);
    process.CloseHandle(handle);
    // The PnP manager sends the removal from its own thread, not the closer's.
    EXPECT_EQ(g_sampleKnobs.unloads, 0);
    // Runs the queued PnP work, which sends the removal and unloads the driver.
    K().RunDueWork();
    EXPECT_EQ(g_sampleKnobs.unloads, 1);
    EXPECT_EQ(K().PoolByTag(kSampleTag).blocks, 0u);
}

TEST_F(PnpTest, DisableAndEnableReloadTheDriver)
{
    TestBus bus;
    km::DeviceNode* node = bus.Plug(u"TEST\\SAMPLE_01");
    // Disable unloads the driver and Enable loads it again, making two loads in all.
    ASSERT_TRUE(K().Pnp().Disable(node));
    EXPECT_EQ(K().Pnp().State(node), km::NodeState::Disabled);
    EXPECT_EQ(g_sampleKnobs.unloads, 1);
    ASSERT_TRUE(K().Pnp().Enable(node));
    EXPECT_EQ(K().Pnp().State(node), km::NodeState::Started);
    EXPECT_EQ(K().DriverLoadCount("NODSAMPLE"), 2);
}

TEST_F(PnpTest, DriverKeyValuesSurviveARebootThroughTheSavedRegistry)
{
    std::string file = ::testing::TempDir() + "/km_registry.txt";
    std::string key;
    {
        TestBus bus;
        km::DeviceNode* node = bus.Plug(u"TEST\\SAMPLE_01");
        key = km::DriverKeyPath(K().Pnp().InstanceId(node));
        ASSERT_TRUE(K().Registry().Save(file));
    }
    // Boot emplaces a new kernel, dropping the old one along with its registry; only the saved
    // file carries values over.
    Boot();  // a new machine
    K().InstallDriver("NODSAMPLE", SampleDriverEntry, {u"TEST\\SAMPLE_01"});
    // Loaded before the plug, so the driver's start on the new machine sees the saved value.
    ASSERT_TRUE(K().Registry().Load(file));
    TestBus bus;
    bus.Plug(u"TEST\\SAMPLE_01");
    km::RegistryValue value;
    ASSERT_TRUE(K().Registry().GetValue(key, u"startcount", &value));
    ULONG count = 0;
    memcpy(&count, value.data.data(), sizeof count);
    EXPECT_EQ(value.type, REG_DWORD);
    // A count of 2 shows the value saved on the first machine was read and counted again at the
    // second start.
    EXPECT_EQ(count, 2u);
}

// Covers a default value with an empty name, keys and names with spaces or non-ASCII text, bytes
// that are newlines, spaces or 0xFF, empty data, a multi-string and the highest type number.
TEST(RegistryFile, EveryNameAndValueRoundTripsExactly)
{
    struct Entry {
        std::string key;
        std::u16string name;
        ULONG type;
        std::vector<uint8_t> data;
    };
    const std::vector<Entry> entries = {
        {"HKLM\\SOFTWARE\\Classes\\CLSID\\{X}\\InprocServer32", u"", REG_SZ, {'a', 0, 0, 0}},
        {"HKLM\\SOFTWARE\\Classes\\CLSID\\{X}\\InprocServer32", u"ThreadingModel", REG_SZ, {'B', 0, 0, 0}},
        {"HKLM\\SOFTWARE\\With Spaces\\Key", u"a name with spaces", REG_DWORD, {1, 2, 3, 4}},
        {"HKLM\\SOFTWARE\\Gr\xC3\xBC\xC3\x9F\xC3\xA9", u"Gr\u00FC\u00DFe \u2713", REG_BINARY, {0, '\n', ' ', 0xFF, '.', 0}},
        {"HKLM\\SOFTWARE\\Empty", u"nothing", REG_BINARY, {}},
        {"HKLM\\SOFTWARE\\Multi", u"list", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
        {"HKLM\\SOFTWARE\\Type", u"high type", 0xFFFFFFFFu, {7}},
    };
    km::Registry saved;
    for (const Entry& e : entries) saved.SetValue(e.key, e.name, e.type, e.data);
    // A key with no values must survive the save as well.
    saved.CreateKey("HKLM\\SOFTWARE\\Key Without Values");
    const std::string file = ::testing::TempDir() + "/registry_round_trip.txt";
    ASSERT_TRUE(saved.Save(file));

    // Loaded twice over: a second save and load changes nothing either.
    for (int generation = 0; generation < 2; ++generation) {
        km::Registry loaded;
        ASSERT_TRUE(loaded.Load(file));
        for (const Entry& e : entries) {
            km::RegistryValue value;
            ASSERT_TRUE(loaded.GetValue(e.key, e.name, &value)) << e.key;
            EXPECT_EQ(value.type, e.type) << e.key;
            EXPECT_EQ(value.data, e.data) << e.key;
        }
        EXPECT_TRUE(loaded.KeyExists("HKLM\\SOFTWARE\\Key Without Values"));
        // Saving over the same file on each pass checks that a loaded registry writes back exactly
        // what it read.
        ASSERT_TRUE(loaded.Save(file));
    }
}

// Every malformed file must make Load return false and leave in place what the registry already
// held, here the HKLM\KEPT key.
TEST(RegistryFile, AFileNotWrittenBySaveChangesNothing)
{
    const std::string file = ::testing::TempDir() + "/registry_bad.txt";
    const char* bad[] = {
        "",
        "K 41\nV  1 00\n",                       // no header (the old format)
        "nodral registry 2\nV 4100 1 00\n",       // a value before any key
        "nodral registry 2\nK 4\n",               // odd hex
        "nodral registry 2\nK 41\nV 41 1 0g\n",  // not hex
        "nodral registry 2\nK 41\nV 4100 x 00\n",
        "nodral registry 2\nK 41\nV 4100 99999999999 00\n",
        "nodral registry 2\nK 41\nV 4100 1\n",
    };
    for (const char* text : bad) {
        std::FILE* out = std::fopen(file.c_str(), "w");
        ASSERT_TRUE(out);
        std::fputs(text, out);
        std::fclose(out);
        km::Registry registry;
        registry.SetValue("HKLM\\KEPT", u"v", REG_DWORD, {1, 0, 0, 0});
        EXPECT_FALSE(registry.Load(file)) << text;
        EXPECT_TRUE(registry.KeyExists("HKLM\\KEPT")) << text;
    }
}

TEST_F(PnpTest, OldWdmVersionKeepsTheDriverFromLoading)
{
    // The WDM version set here is enough to make the node fail, and the driver is not left loaded.
    K().SetWdmVersion(1, 0x30);
    TestBus bus;
    km::DeviceNode* node = bus.Plug(u"TEST\\SAMPLE_01");
    EXPECT_EQ(K().Pnp().State(node), km::NodeState::Failed);
    EXPECT_EQ(K().LoadedDriver("NODSAMPLE"), nullptr);
}

TEST_F(PnpTest, SystemSleepAndWakeReachTheStack)
{
    TestBus bus;
    bus.Plug(u"TEST\\SAMPLE_01");
    EXPECT_TRUE(K().Power().SetSystemState(PowerSystemSleeping3));
    // The sample records the last system state it saw; the two transitions give two set-power
    // requests.
    EXPECT_EQ(g_sampleKnobs.lastSystemPowerState, static_cast<ULONG>(PowerSystemSleeping3));
    EXPECT_TRUE(K().Power().SetSystemState(PowerSystemWorking));
    EXPECT_EQ(g_sampleKnobs.lastSystemPowerState, static_cast<ULONG>(PowerSystemWorking));
    EXPECT_EQ(g_sampleKnobs.setPowerIrps, 2);
}

}  // namespace

namespace {

// A function driver that is also the bus driver of one child device, as the
// control driver is: the child appears at start and goes with the parent.
struct ParentExtension {
    // Set only on the child PDO. The function device keeps the false left by IoCreateDevice, which
    // zeroes the extension.
    bool isChild;
    PDEVICE_OBJECT lower;   // function device: the device below
    PDEVICE_OBJECT child;   // function device: its child PDO
    PDEVICE_OBJECT parent;  // child PDO: the parent's function device
};
// Tags the ID strings and relation lists this driver allocates.
constexpr ULONG kParentTag = PoolTag("Prnt");

ParentExtension* ParentExt(PDEVICE_OBJECT device)
{
    return static_cast<ParentExtension*>(device->DeviceExtension);
}

// Creates the function device, attaches it over the PDO, and clears the initializing flag so that
// requests can reach it.
NTSTATUS ParentAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(ParentExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    ParentExt(device)->lower = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Copies the text into pool two characters longer than the text. ExAllocatePool2 zeroes the block,
// so the extra characters end both the string and the list; for example, "0001" takes 6 WCHARs,
// the last two zero. The buffer goes to the requester with the IRP.
PWCHAR ParentMultiSz(const char16_t* text)
{
    size_t length = std::char_traits<char16_t>::length(text);
    auto* buffer = static_cast<PWCHAR>(ExAllocatePool2(POOL_FLAG_PAGED, (length + 2) * sizeof(WCHAR), kParentTag));
    memcpy(buffer, text, length * sizeof(WCHAR));
    return buffer;
}

NTSTATUS ChildPnp(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    // The child PDO is the bottom of its stack, so it completes every request itself.
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_ID:
            // The hardware ID and device ID are the same string, the one the sample driver is
            // installed for. With the instance ID below, the child's instance becomes
            // "TEST\SAMPLE_01\0001".
            if (stack->Parameters.QueryId.IdType == BusQueryHardwareIDs ||
                stack->Parameters.QueryId.IdType == BusQueryDeviceID) {
                irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(ParentMultiSz(u"TEST\\SAMPLE_01"));
                status = STATUS_SUCCESS;
            } else if (stack->Parameters.QueryId.IdType == BusQueryInstanceID) {
                irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(ParentMultiSz(u"0001"));
                status = STATUS_SUCCESS;
            }
            break;
        case IRP_MN_QUERY_DEVICE_RELATIONS:
        // Left with the status they arrived with, since this PDO has nothing to report for them.
        case IRP_MN_QUERY_INTERFACE:
            break;
        default:
            status = STATUS_SUCCESS;  // the child PDO accepts every state change
            break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    (void)device;
    return status;
}

// Signals the waiting start handler and keeps the IRP, so the parent can finish it after the lower
// drivers.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ParentPnp(PDEVICE_OBJECT device, PIRP irp)
{
    ParentExtension* ext = ParentExt(device);
    // The child PDO belongs to this same driver, so its requests arrive at this routine too.
    if (ext->isChild) return ChildPnp(device, irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        // Waits for the lower drivers to start before creating the child. The child is created
        // only once, so a restart keeps the same child.
        case IRP_MN_START_DEVICE: {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
            if (IoCallDriver(ext->lower, irp) == STATUS_PENDING) {
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            }
            NTSTATUS status = irp->IoStatus.Status;
            if (NT_SUCCESS(status) && ext->child == nullptr) {
                status = IoCreateDevice(device->DriverObject, sizeof(ParentExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                        FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &ext->child);
                if (NT_SUCCESS(status)) {
                    ParentExt(ext->child)->isChild = true;
                    ParentExt(ext->child)->parent = device;
                    ext->child->Flags &= ~DO_DEVICE_INITIALIZING;
                }
            }
            irp->IoStatus.Status = status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            // Reports the child as the only bus relation; the reference taken here goes with the
            // list. Without a child, the request passes down unchanged.
            if (stack->Parameters.QueryDeviceRelations.Type == BusRelations && ext->child) {
                auto* relations = static_cast<PDEVICE_RELATIONS>(
                    ExAllocatePool2(POOL_FLAG_PAGED, sizeof(DEVICE_RELATIONS), kParentTag));
                relations->Count = 1;
                relations->Objects[0] = ext->child;
                ObReferenceObject(ext->child);
                irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
                irp->IoStatus.Status = STATUS_SUCCESS;
            }
            break;
        case IRP_MN_REMOVE_DEVICE: {
            // The child was removed first; with the parent it is gone for good.
            if (ext->child) IoDeleteDevice(ext->child);
            irp->IoStatus.Status = STATUS_SUCCESS;
            // The request goes down before the detach and delete, because ext, which holds lower,
            // lives in the device being deleted.
            IoSkipCurrentIrpStackLocation(irp);
            NTSTATUS status = IoCallDriver(ext->lower, irp);
            IoDetachDevice(ext->lower);
            IoDeleteDevice(device);
            return status;
        }
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            // Accepted and passed down; the parent vetoes neither request.
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

NTSTATUS ParentEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverExtension->AddDevice = ParentAddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = ParentPnp;
    return STATUS_SUCCESS;
}

TEST_F(PnpTest, ChildDeviceGetsItsDriverAndGoesWithItsParent)
{
    // The parent starts and reports one child, and the child loads the sample driver by its
    // hardware ID. Removing the parent takes the child and both drivers with it.
    K().InstallDriver("PARENT", ParentEntry, {u"TEST\\PARENT"});
    std::vector<std::pair<km::InterfaceEvent, std::u16string>> events;
    // Records every interface arrival and removal; the sample's interface should arrive and leave
    // once, under the same link.
    int listener = K().AddInterfaceListener([&](km::InterfaceEvent event, const km::DeviceInterfaceInfo& info) {
        events.emplace_back(event, info.symbolicLink);
    });
    TestBus bus;
    km::DeviceNode* parent = bus.Plug(u"TEST\\PARENT");
    ASSERT_EQ(K().Pnp().State(parent), km::NodeState::Started);
    auto children = K().Pnp().Children(parent);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(K().Pnp().State(children[0]), km::NodeState::Started);
    EXPECT_EQ(K().Pnp().InstanceId(children[0]), "TEST\\SAMPLE_01\\0001");
    EXPECT_EQ(g_sampleKnobs.starts, 1);

    ASSERT_TRUE(K().Pnp().QueryAndRemove(parent));
    EXPECT_EQ(g_sampleKnobs.unloads, 1);
    EXPECT_EQ(K().LoadedDriver("PARENT"), nullptr);
    // Zero blocks in all shows that the ID strings and the relation list were freed along with
    // both drivers.
    EXPECT_EQ(K().PoolTotal().blocks, 0u);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, km::InterfaceEvent::Arrival);
    EXPECT_EQ(events[1].first, km::InterfaceEvent::Removal);
    EXPECT_EQ(events[0].second, events[1].second);
    K().RemoveInterfaceListener(listener);
}

int g_powerCallbacks;
NTSTATUS g_powerStatus;
// Records the completion status of the requested power IRP.
void PowerDone(PDEVICE_OBJECT, UCHAR minor, POWER_STATE, PVOID, PIO_STATUS_BLOCK status)
{
    EXPECT_EQ(minor, IRP_MN_SET_POWER);
    ++g_powerCallbacks;
    g_powerStatus = status->Status;
}

TEST_F(PnpTest, RequestedDevicePowerIrpIsSentLaterAndCallsBack)
{
    TestBus bus;
    km::DeviceNode* node = bus.Plug(u"TEST\\SAMPLE_01");
    g_powerCallbacks = 0;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    PIRP irp = nullptr;
    // STATUS_PENDING with an IRP returned means the request is queued, and PowerDone runs only
    // when the due work runs.
    EXPECT_EQ(PoRequestPowerIrp(K().Pnp().Pdo(node), IRP_MN_SET_POWER, state, PowerDone, nullptr, &irp),
              STATUS_PENDING);
    EXPECT_NE(irp, nullptr);
    EXPECT_EQ(g_powerCallbacks, 0);
    K().RunDueWork();
    EXPECT_EQ(g_powerCallbacks, 1);
    EXPECT_EQ(g_powerStatus, STATUS_SUCCESS);
}

}  // namespace
