// Device fundamentals in virtual time: each PnP and power scenario runs many
// cycles while the endpoint streams a counter ramp both ways. After every
// cycle the streams must resume bit-exact and the settings in the registry
// must be unchanged; when the device finally goes away no pool is left.
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/drv_pnp/pnp_fixture.h"

namespace pnptest {
namespace {

// Each scenario runs this many times unless the device stops being started.
constexpr int kCycles = 100;

struct Scenario {
    const char* name;
    std::function<bool()> cycle;  // false: the sequence itself did not go through
};

class Fundamentals : public PnpFixture {
protected:
    km::PnpManager& Pnp() { return machine.Kernel().Pnp(); }

    // Reads the settings value from the function device's driver key; it is empty when the value
    // is missing.
    std::vector<uint8_t> SettingsValue()
    {
        km::RegistryValue value;
        const std::string key = km::DriverKeyPath(Pnp().InstanceId(machine.DeviceNode()));
        if (!machine.Kernel().Registry().GetValue(key, u"MixerNODRAL100", &value)) return {};
        return value.data;
    }

    // Streams must run again and bit-exact: silence drains what was queued
    // before the cycle, then a fresh ramp must arrive unchanged both ways.
    std::string CheckStreaming(const std::vector<uint8_t>& settings)
    {
        if (machine.DeviceState() != km::NodeState::Started) return "device not started";
        if (!Endpoint().streaming) return "endpoint not streaming";
        if (Endpoint().iface.engine != machine.Engine()) return "endpoint holds a stale engine";
        SetPlaybackSilent(true);
        // Silent playback for 12 ms drains the ramp frames that were queued before the cycle. The
        // expected ramp is set afterwards, so those frames are never compared.
        machine.AdvanceMs(12);
        machine.Device().SetPlaybackExpected(std::make_shared<sim::CounterRamp>());
        // Only the frames compared after this baseline count, so earlier errors or counts don't
        // affect the result.
        const sim::SinkReport before = machine.Device().PlaybackReport();
        RestartPlaybackRamp();
        ResetCaptureCheck();
        machine.AdvanceMs(20);
        const sim::SinkReport after = machine.Device().PlaybackReport();
        // At least 500 new frames must be compared in each direction within the 20 ms.
        if (after.comparedFrames - before.comparedFrames < 500) return "playback did not resume";
        if (after.sampleErrors != before.sampleErrors) return "playback not bit-exact";
        if (Endpoint().captureFrames < 500) return "capture did not resume";
        if (Endpoint().captureErrors != 0) return "capture not bit-exact: " + Endpoint().firstCaptureError;
        if (SettingsValue() != settings) return "registry settings changed";
        return {};
    }

    // Sends a PnP request to one node as the PnP manager would.
    bool Send(km::DeviceNode* node, UCHAR minor)
    {
        return NT_SUCCESS(Pnp().SendPnpIrp(node, minor, nullptr, nullptr));
    }

    void Replug()
    {
        machine.Unplug();
        machine.AdvanceMs(2);
        machine.PlugIn();
    }
};

TEST_F(Fundamentals, StreamingSurvivesEveryPnpAndPowerCycle)
{
    Plug();
    machine.AdvanceMs(20);
    const std::vector<uint8_t> settings = SettingsValue();
    ASSERT_FALSE(settings.empty());
    ASSERT_EQ(CheckStreaming(settings), "");

    // A fixed seed makes the client-open choice and the unplug delay repeat identically on every
    // run.
    std::mt19937 random(8);
    // Disables the child first so that the endpoint releases its interface before the function
    // device changes state. The result is true only if disable, the body and re-enable all
    // succeed.
    auto withChildUnbound = [this](const std::function<bool()>& body) {
        if (!Pnp().Disable(machine.ChildNode())) return false;
        const bool ok = body();
        return Pnp().Enable(machine.ChildNode()) && ok;
    };
    const std::vector<Scenario> scenarios = {
        {"disable / enable", [&] { return Pnp().Disable(machine.DeviceNode()) && Pnp().Enable(machine.DeviceNode()); }},
        {"query-remove, remove, re-plug",
         [&] {
             const bool removed = Pnp().QueryAndRemove(machine.DeviceNode());
             Replug();
             return removed;
         }},
        {"cancelled remove",
         [&] {
             km::DeviceNode* child = machine.ChildNode();
             // The query goes to the child before its parent, and the cancel goes to the parent
             // before the child. The control state is checked after each half.
             const bool queried = Send(child, IRP_MN_QUERY_REMOVE_DEVICE) &&
                                  Send(machine.DeviceNode(), IRP_MN_QUERY_REMOVE_DEVICE) &&
                                  machine.Control()->pnpState == nodral::PnpState::RemovePending;
             const bool cancelled = Send(machine.DeviceNode(), IRP_MN_CANCEL_REMOVE_DEVICE) &&
                                    Send(child, IRP_MN_CANCEL_REMOVE_DEVICE);
             return queried && cancelled && machine.Control()->pnpState == nodral::PnpState::Started;
         }},
        {"stop / start (rebalance)",
         [&] { return withChildUnbound([&] { return Pnp().Rebalance(machine.DeviceNode()); }); }},
        {"cancelled stop",
         [&] {
             return withChildUnbound([&] {
                 const bool queried = Send(machine.DeviceNode(), IRP_MN_QUERY_STOP_DEVICE) &&
                                      machine.Control()->pnpState == nodral::PnpState::StopPending;
                 return Send(machine.DeviceNode(), IRP_MN_CANCEL_STOP_DEVICE) && queried &&
                        machine.Control()->pnpState == nodral::PnpState::Started;
             });
         }},
        {"surprise removal, re-plug",
         [&] {
             // Every other cycle a client still has the control device open:
             // the function device's remove then waits for its close.
             km::Process* client = nullptr;
             HANDLE handle = nullptr;
             if (random() % 2 == 0) {
                 client = &machine.Kernel().CreateProcess("client");
                 if (client->OpenDevice(machine.ControlInterfaceLink(), &handle) != STATUS_SUCCESS) return false;
             }
             machine.AdvanceMicroseconds(std::uniform_int_distribution<int>(0, 3000)(random));
             machine.Unplug();
             machine.AdvanceMs(2);
             if (client != nullptr) {
                 client->CloseHandle(handle);
                 machine.Kernel().DestroyProcess(*client);
             }
             machine.PlugIn();
             return true;
         }},
        {"S3 sleep / wake",
         [&] {
             const bool slept = machine.Kernel().Power().SetSystemState(PowerSystemSleeping3);
             machine.AdvanceMs(5);
             return machine.Kernel().Power().SetSystemState(PowerSystemWorking) && slept;
         }},
        {"S4 hibernate / wake",
         [&] {
             const bool slept = machine.Kernel().Power().SetSystemState(PowerSystemHibernate);
             machine.AdvanceMs(5);
             return machine.Kernel().Power().SetSystemState(PowerSystemWorking) && slept;
         }},
    };

    std::string table = "scenario                          cycles  failures  first failure\n";
    int totalFailures = 0;
    for (const Scenario& scenario : scenarios) {
        int failures = 0;
        std::string first;
        for (int i = 0; i < kCycles; ++i) {
            // A refused sequence counts as a failure without checking the streams; otherwise the
            // first failing check sets the message.
            std::string failure = scenario.cycle() ? "" : "sequence refused";
            if (failure.empty()) failure = CheckStreaming(settings);
            // Only the first verifier failure is reported.
            if (failure.empty() && !machine.VerifierFailures().empty()) failure = machine.VerifierFailures().front();
            if (failure.empty()) continue;
            if (failures++ == 0) first = "cycle " + std::to_string(i) + ": " + failure;
            // Once the device is not started, further cycles would only repeat the same failure,
            // so this scenario ends and the next one runs.
            if (machine.DeviceState() != km::NodeState::Started) break;  // nothing left to cycle
        }
        totalFailures += failures;
        char row[160];
        snprintf(row, sizeof row, "%-33s %6d  %8d  %s\n", scenario.name, kCycles, failures, first.c_str());
        table += row;
    }
    printf("%s", table.c_str());
    EXPECT_EQ(totalFailures, 0) << table;

    // The device goes away for good: nothing of either driver is left.
    machine.Unplug();
    machine.AdvanceMs(5);
    // After the final unplug, the driver pool, the endpoint's tag and the total pool must each
    // hold no blocks.
    EXPECT_EQ(machine.DriverPool().blocks, 0u);
    EXPECT_EQ(machine.Kernel().PoolByTag(kEndpointPoolTag).blocks, 0u);
    EXPECT_EQ(machine.Kernel().PoolTotal().blocks, 0u);
}

}  // namespace
}  // namespace pnptest
