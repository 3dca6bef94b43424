// The sample driver through the PnP manager: start, serve, remove; the
// removal and stop sequences; surprise removal with an open handle; power.
#include <cstring>

#include "tests/model/fixture.h"
#include "tests/model/sample_driver.h"

namespace {

class PnpTest : public KernelTest {
protected:
    PnpTest()
    {
        g_sampleKnobs = SampleDriverKnobs{};
        K().InstallDriver("NODSAMPLE", SampleDriverEntry, {u"TEST\\SAMPLE_01"});
    }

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
    EXPECT_EQ(K().PoolByTag(kSampleTag).blocks, 1u);
    EXPECT_NE(K().DebugText().find("[SAMPLE loaded model]"), std::string::npos);
    ASSERT_FALSE(SampleLink().empty());
    EXPECT_NE(SampleLink().find(u"#{5a1e0001-1234-4bcd-8011-223344556677}"), std::u16string::npos);

    HANDLE handle;
    km::Process& process = OpenProcess(&handle);
    char input[] = "abcdef";
    char output[16] = {};
    process.AddUserRange(input, sizeof input);
    process.AddUserRange(output, sizeof output);
    ULONG_PTR information = 0;
    EXPECT_EQ(process.DeviceIoControl(handle, IOCTL_SAMPLE_REVERSE, input, 6, output, sizeof output, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, 6u);
    EXPECT_EQ(std::string(output, 6), "fedcba");
    EXPECT_EQ(process.CloseHandle(handle), STATUS_SUCCESS);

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
    EXPECT_FALSE(K().Pnp().QueryAndRemove(node));
    EXPECT_EQ(K().Pnp().State(node), km::NodeState::Started);
    EXPECT_EQ(K().DeviceInterfaces(&kSampleInterfaceGuid).size(), 1u);
    g_sampleKnobs.vetoQueryRemove = false;
    EXPECT_TRUE(K().Pnp().QueryAndRemove(node));
}

TEST_F(PnpTest, RebalanceStopsAndRestartsOrIsCancelled)
{
    TestBus bus;
    km::DeviceNode* node = bus.Plug(u"TEST\\SAMPLE_01");
    EXPECT_TRUE(K().Pnp().Rebalance(node));
    EXPECT_EQ(g_sampleKnobs.stops, 1);
    EXPECT_EQ(g_sampleKnobs.starts, 2);
    g_sampleKnobs.vetoQueryStop = true;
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
    bus.Unplug(node);
    EXPECT_EQ(g_sampleKnobs.surpriseRemovals, 1);
    EXPECT_EQ(g_sampleKnobs.unloads, 0);  // the handle keeps the stack
    char output[4];
    process.AddUserRange(output, sizeof output);
    EXPECT_EQ(process.DeviceIoControl(handle, IOCTL_SAMPLE_REVERSE, nullptr, 0, output, 4, nullptr),
              STATUS_DEVICE_NOT_READY);
    process.CloseHandle(handle);
    EXPECT_EQ(g_sampleKnobs.unloads, 1);
    EXPECT_EQ(K().PoolByTag(kSampleTag).blocks, 0u);
}

TEST_F(PnpTest, DisableAndEnableReloadTheDriver)
{
    TestBus bus;
    km::DeviceNode* node = bus.Plug(u"TEST\\SAMPLE_01");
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
    Boot();  // a new machine
    K().InstallDriver("NODSAMPLE", SampleDriverEntry, {u"TEST\\SAMPLE_01"});
    ASSERT_TRUE(K().Registry().Load(file));
    TestBus bus;
    bus.Plug(u"TEST\\SAMPLE_01");
    km::RegistryValue value;
    ASSERT_TRUE(K().Registry().GetValue(key, u"startcount", &value));
    ULONG count = 0;
    memcpy(&count, value.data.data(), sizeof count);
    EXPECT_EQ(value.type, REG_DWORD);
    EXPECT_EQ(count, 2u);
}

TEST_F(PnpTest, OldWdmVersionKeepsTheDriverFromLoading)
{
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
    EXPECT_EQ(g_sampleKnobs.lastSystemPowerState, static_cast<ULONG>(PowerSystemSleeping3));
    EXPECT_TRUE(K().Power().SetSystemState(PowerSystemWorking));
    EXPECT_EQ(g_sampleKnobs.lastSystemPowerState, static_cast<ULONG>(PowerSystemWorking));
    EXPECT_EQ(g_sampleKnobs.setPowerIrps, 2);
}

}  // namespace
