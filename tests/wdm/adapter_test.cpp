// The adapter: start and endpoint installation, the driver's own device
// interface and the format-change notification, stop, removal and power.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "shared/control_request.h"
#include "shared/guids.h"
#include "tests/wdm/wdm_fixture.h"

namespace wdmtest {
namespace {

using Subdevices = std::vector<std::u16string>;

TEST_F(WdmFixture, StartInstallsBothEndpointsLinkedAndEnablesTheOwnInterface)
{
    Plug();
    EXPECT_EQ(pcm::SubdeviceNames(Fdo()),
              (Subdevices{u"TopologyMic1", u"WaveMic1", u"TopologySpeaker1", u"WaveSpeaker1"}));
    EXPECT_EQ(pcm::PhysicalConnections(Fdo()),
              (std::vector<std::string>{"TopologyMic1:1->WaveMic1:0", "WaveSpeaker1:1->TopologySpeaker1:0"}));
    EXPECT_EQ(machine.Kernel().DeviceInterfaces(&nodral::kEndpointInterfaceGuid).size(), 1u);
    EXPECT_EQ(machine.Kernel().DeviceInterfaces(&KSCATEGORY_AUDIO).size(), 4u);
    // The interface was obtained; the endpoint-index word is 0 after installation.
    const nodral::ControlInterface& control = nodral::wdm::AreaOf(Fdo())->control;
    EXPECT_NE(control.messageDispatch, nullptr);
    EXPECT_EQ(control.instanceNumber, 0u);
    EXPECT_EQ(control.notWritten48, 0u);
    EXPECT_NE(machine.DebugText().find("[NODRAL25][WaveRT Built version - "), std::string::npos);
}

}  // namespace
}  // namespace wdmtest

namespace wdmtest {
namespace {

constexpr ULONG kInvertedIo = 0x002A3BA8;

class AdapterFixture : public WdmFixture {
  protected:
    void SetUp() override
    {
        Plug();
        speaker = OpenFilter(u"WaveSpeaker1");
        mic = OpenFilter(u"WaveMic1");
        ASSERT_EQ(speaker->EnableEvent(KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, 0, speakerEvents),
                  STATUS_SUCCESS);
        ASSERT_EQ(mic->EnableEvent(KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, 1, micEvents),
                  STATUS_SUCCESS);
        process = &machine.Kernel().CreateProcess("panel");
        auto links = machine.Kernel().DeviceInterfaces(&nodral::kEndpointInterfaceGuid);
        ASSERT_EQ(links.size(), 1u);
        ASSERT_EQ(process->OpenDevice(links[0].symbolicLink, &handle), STATUS_SUCCESS);
        block = static_cast<uint8_t*>(process->AllocateUserMemory(sizeof(nodral::ControlRequest)));
    }
    void TearDown() override
    {
        if (handle != nullptr) process->CloseHandle(handle);
        speaker.reset();
        mic.reset();
        WdmFixture::TearDown();
    }

    NTSTATUS InvertedIo(uint32_t group, uint32_t command, ULONG length = sizeof(nodral::ControlRequest))
    {
        std::memset(block, 0, sizeof(nodral::ControlRequest));
        std::memcpy(block, &group, 4);
        std::memcpy(block + 8, &command, 4);
        ULONG_PTR information = 99;
        const NTSTATUS status = process->DeviceIoControl(handle, kInvertedIo, block, length, nullptr, 0, &information);
        EXPECT_EQ(information, 0u);
        return status;
    }

    NTSTATUS InternalDeviceControl(ULONG code)
    {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        km::CallAsDriver(machine.Kernel().LoadedDriver("NODRALDRV"), "internal request", [&] {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IO_STATUS_BLOCK ioStatus{};
            PIRP irp = IoBuildDeviceIoControlRequest(code, Fdo(), nullptr, 0, nullptr, 0, TRUE, &done, &ioStatus);
            status = IoCallDriver(Fdo(), irp);
            if (status == STATUS_PENDING) {
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
                status = ioStatus.Status;
            }
        });
        return status;
    }

    uint64_t Fired() { return speakerEvents->fired + micEvents->fired; }

    std::unique_ptr<pcm::Filter> speaker, mic;
    std::shared_ptr<pcm::EventSink> speakerEvents = std::make_shared<pcm::EventSink>();
    std::shared_ptr<pcm::EventSink> micEvents = std::make_shared<pcm::EventSink>();
    km::Process* process = nullptr;
    HANDLE handle = nullptr;
    uint8_t* block = nullptr;
};

TEST_F(AdapterFixture, RateNotificationsFireTheFormatChangeOnEveryWaveFilter)
{
    struct Case {
        uint32_t group, command;
        ULONG length;
        uint64_t fires;  // per wave filter
    } cases[] = {{1, 15, 136, 1}, {1, 16, 136, 1}, {1, 16, 12, 1}, {1, 14, 136, 0},
                 {2, 15, 136, 0}, {1, 15, 11, 0},  {1, 15, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.group << "," << c.command << " in " << c.length << " bytes");
        const uint64_t speakerBefore = speakerEvents->fired, micBefore = micEvents->fired;
        EXPECT_EQ(InvertedIo(c.group, c.command, c.length), STATUS_SUCCESS);
        EXPECT_EQ(speakerEvents->fired - speakerBefore, c.fires);
        EXPECT_EQ(micEvents->fired - micBefore, c.fires);
    }
    // Other codes on the driver's own handle are refused by the driver: KS has
    // no object header on that file object, and the verifier would report
    // any request on it that reached PortCls (its close included).
    ULONG_PTR information = 0;
    EXPECT_EQ(process->DeviceIoControl(handle, 0x002F0003, block, 8, nullptr, 0, &information),
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(AdapterFixture, InternalDeviceControlFiresBeforePortClsSeesIt)
{
    EXPECT_EQ(InternalDeviceControl(0x002F0007), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(speakerEvents->fired, 1u);
    EXPECT_EQ(micEvents->fired, 1u);
}

TEST_F(AdapterFixture, CreatesByName)
{
    // The own interface opened above; every other name is PortCls's.
    for (auto& info : machine.Kernel().DeviceInterfaces(&KSCATEGORY_AUDIO)) {
        HANDLE filter = nullptr;
        EXPECT_EQ(process->OpenDevice(info.symbolicLink, &filter), STATUS_SUCCESS) << km::NarrowString(info.referenceString);
        process->CloseHandle(filter);
    }
}

TEST_F(AdapterFixture, PowerStateStaysWithinD0ToD3)
{
    nodral::wdm::IAdapterPrivate* adapter = nodral::wdm::ReferenceAdapter(Fdo());
    ASSERT_NE(adapter, nullptr);
    IAdapterPowerManagement* power = nullptr;
    ASSERT_EQ(adapter->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power)), STATUS_SUCCESS);
    const struct {
        DEVICE_POWER_STATE to, kept;
    } cases[] = {{PowerDeviceD3, PowerDeviceD3},          {PowerDeviceMaximum, PowerDeviceD3},
                 {PowerDeviceD2, PowerDeviceD2},          {PowerDeviceUnspecified, PowerDeviceD2},
                 {PowerDeviceD0, PowerDeviceD0}};
    for (const auto& c : cases) {
        POWER_STATE state;
        state.DeviceState = c.to;
        power->PowerChangeState(state);
        EXPECT_EQ(adapter->GetPowerState(), c.kept) << c.to;
        EXPECT_EQ(power->QueryPowerChangeState(state), STATUS_SUCCESS);
    }
    // PortCls tells it about sleep and wake.
    machine.Kernel().Power().SetSystemState(PowerSystemSleeping3);
    EXPECT_EQ(adapter->GetPowerState(), PowerDeviceD3);
    machine.Kernel().Power().SetSystemState(PowerSystemWorking);
    EXPECT_EQ(adapter->GetPowerState(), PowerDeviceD0);
    power->Release();
    adapter->Release();
}

TEST_F(AdapterFixture, StopReleasesTheAdapterAndStartBuildsItAgain)
{
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(machine.Kernel().Pnp().Rebalance(machine.ChildNode()));
        ASSERT_NE(Fdo(), nullptr);
        EXPECT_EQ(pcm::SubdeviceNames(Fdo()).size(), 4u);
        // One adapter, four records: nothing of the stopped adapter is left.
        EXPECT_EQ(machine.Kernel().PoolByTag(nodral::wdm::kAdapterTag).blocks, 1u);
        EXPECT_EQ(machine.Kernel().PoolByTag(nodral::wdm::kRecordTag).blocks, 4u);
    }
    // Filters opened before the stop lost their subdevice; new ones work.
    EXPECT_EQ(InvertedIo(1, 15), STATUS_SUCCESS);
    EXPECT_EQ(Fired(), 0u);
    auto fresh = OpenFilter(u"WaveSpeaker1");
    auto events = std::make_shared<pcm::EventSink>();
    ASSERT_EQ(fresh->EnableEvent(KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, 0, events), STATUS_SUCCESS);
    EXPECT_EQ(InvertedIo(1, 16), STATUS_SUCCESS);
    EXPECT_EQ(events->fired, 1u);
}

// Rate notifications keep arriving while the device is stopped, started again
// and finally pulled out.
TEST_F(AdapterFixture, RateNotificationsDuringStopAndRemoval)
{
    std::atomic<bool> done{false};
    std::atomic<uint64_t> sent{0};
    std::thread sender([&] {
        km::ProcessScope scope(process);
        while (!done) {
            if (InvertedIo(1, 15) == STATUS_SUCCESS) ++sent;
        }
    });
    for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(machine.Kernel().Pnp().Rebalance(machine.ChildNode()));
        machine.AdvanceMs(2);
    }
    while (sent < 20) std::this_thread::yield();
    speaker.reset();  // open filters would hold the driver
    mic.reset();
    machine.Unplug();
    machine.AdvanceMs(2);
    done = true;
    sender.join();
    process->CloseHandle(handle);
    handle = nullptr;
}

// Driver Verifier's low resources simulation fails each allocation in turn.
// Whatever fails, nothing leaks or breaks a rule; and where the control
// driver's interface could not be asked for, streams fail cleanly.
TEST(WdmLowResources, EachFailedAllocation)
{
    bool sawMissingInterface = false;
    for (uint64_t n = 1; n < 200; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n);
        sim::Machine machine(EndpointMachine());
        km::LowResources low;
        low.driver = "Nodral25WDM";
        low.failNth = n;
        machine.SimulateLowResources(low);
        machine.PlugIn();
        if (PDEVICE_OBJECT fdo = machine.EndpointDevice()) {
            if (nodral::wdm::AreaOf(fdo)->control.messageDispatch == nullptr) {
                sawMissingInterface = true;
                auto filter = pcm::Filter::Open(fdo, u"WaveSpeaker1");
                ASSERT_NE(filter, nullptr);
                auto format = MakeFormat({});
                std::unique_ptr<pcm::Pin> pin;
                EXPECT_EQ(filter->CreatePin(0, &format.DataFormat, &pin), STATUS_NO_MATCH);
                std::vector<uint8_t> proposed;
                KSDATARANGE client = format.DataFormat;
                // No rate to offer without the control driver: nothing, rather than 0 Hz.
                EXPECT_EQ(filter->Intersect(0, &client, &proposed), STATUS_NO_MATCH);
            }
        }
        const bool exhausted = machine.Kernel().LowResourcesCounted().failed == 0;
        machine.Kernel().ClearLowResources();
        machine.Unplug();
        machine.AdvanceMs(5);
        for (ULONG tag : nodral::wdm::kPoolTags) EXPECT_EQ(machine.Kernel().PoolByTag(tag).blocks, 0u);
        const auto failures = machine.VerifierFailures();
        EXPECT_TRUE(failures.empty()) << failures.front();
        if (exhausted) break;
    }
    EXPECT_TRUE(sawMissingInterface);
}

}  // namespace
}  // namespace wdmtest

namespace wdmtest {
namespace {

// The driver binds to KMDF 1.15 through the framework loader when it loads
// and releases the binding when it unloads; all its framework calls go
// through the table the loader gave it.
TEST_F(WdmFixture, BoundToKmdfWhileLoaded)
{
    Plug();
    const auto bindings = pcm::KmdfBindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].driver, machine.Kernel().LoadedDriver("Nodral25WDM"));
    EXPECT_EQ(bindings[0].major, 1u);
    EXPECT_EQ(bindings[0].minor, 15u);
    machine.Unplug();
    machine.AdvanceMs(5);
    EXPECT_TRUE(pcm::KmdfBindings().empty());
}

// The modelled framework refuses what KMDF refuses: deleting the WDFDRIVER
// (a miniport-mode driver calls WdfDriverMiniportUnload instead), and
// unbinding with framework objects left.
TEST(WdmKmdf, TheFrameworkRefusesDeletingTheDriverObject)
{
    sim::Machine machine(EndpointMachine());
    DRIVER_OBJECT driver{};
    UNICODE_STRING path{};
    RtlInitUnicodeString(&path, WSTR("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Probe"));
    WDFFUNC* table = nullptr;
    WCHAR component[] = u"KmdfLibrary";
    WDF_BIND_INFO info{sizeof(WDF_BIND_INFO), component, {1, 15, 0}, 444, reinterpret_cast<WDFFUNC*>(&table), nullptr};
    PWDF_DRIVER_GLOBALS globals = nullptr;
    ASSERT_EQ(WdfVersionBind(&driver, &path, &info, reinterpret_cast<PWDF_COMPONENT_GLOBALS*>(&globals)),
              STATUS_SUCCESS);
    ASSERT_NE(table, nullptr);
    using DriverCreate = NTSTATUS (*)(PWDF_DRIVER_GLOBALS, PDRIVER_OBJECT, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES,
                                      PWDF_DRIVER_CONFIG, WDFDRIVER*);
    using ObjectCall = void (*)(PWDF_DRIVER_GLOBALS, void*);
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, WDF_NO_EVENT_CALLBACK);
    config.DriverInitFlags = WdfDriverInitNoDispatchOverride;
    WDFDRIVER wdfDriver = nullptr;
    ASSERT_EQ(reinterpret_cast<DriverCreate>(table[116])(globals, &driver, &path, nullptr, &config, &wdfDriver),
              STATUS_SUCCESS);

    reinterpret_cast<ObjectCall>(table[208])(globals, wdfDriver);  // WdfObjectDelete
    auto failures = machine.VerifierFailures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("WdfDriverMiniportUnload"), std::string::npos) << failures[0];
    // Unbinding with the WDFDRIVER still there is refused too.
    PWDF_COMPONENT_GLOBALS bound = reinterpret_cast<PWDF_COMPONENT_GLOBALS>(globals);
    WdfVersionUnbind(&path, &info, bound);
    failures = machine.VerifierFailures();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_NE(failures[1].find("left when the driver unbinds"), std::string::npos) << failures[1];
    reinterpret_cast<ObjectCall>(table[201])(globals, wdfDriver);  // WdfDriverMiniportUnload: too late, but cleans up
    EXPECT_EQ(machine.VerifierFailures().size(), 2u);
    EXPECT_TRUE(pcm::KmdfBindings().empty());
}

}  // namespace
}  // namespace wdmtest
