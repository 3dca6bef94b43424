// NODRALDRV under Driver Verifier's low resources simulation: each of its
// allocations through start, streaming, a PnP stop and restart and removal
// fails in turn. Every run must end without a crash, a leak or a verifier
// failure, and a start that fails reports a resource status.
#include <gtest/gtest.h>

#include "drv_test_support.h"
#include "sim/endpoint_client.h"

namespace {

struct RunResult {
    km::LowResourcesCounts counts;
    bool started = false;
};

RunResult RunWithTheNthAllocationFailing(uint64_t n)
{
    RunResult result;
    sim::Machine machine;
    km::LowResources low;
    low.failNth = n;
    machine.SimulateLowResources(low);
    const auto startFailedCleanly = [&] {
        const NTSTATUS status = machine.Kernel().Pnp().StartStatus(machine.DeviceNode());
        // AddDevice failing leaves no start status; a failed start says why.
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_NO_MEMORY)
            << "allocation " << n << ": " << km::StatusName(status);
        EXPECT_EQ(machine.FunctionDevice(), nullptr) << "allocation " << n;
    };

    machine.PlugIn();
    machine.AdvanceMs(10);
    result.started = machine.DeviceState() == km::NodeState::Started;
    if (result.started) {
        sim::EndpointClient client(machine);
        client.FeedPlayback(4096);
        client.Start();
        for (int ms = 0; ms < 20; ++ms) {
            machine.AdvanceMs(1);
            client.DrainCapture();
            client.FeedPlayback(4096);
        }
        client.Stop();
        if (machine.Kernel().Pnp().Rebalance(machine.DeviceNode())) {
            machine.AdvanceMs(10);
            EXPECT_TRUE(machine.Kernel().Pnp().QueryAndRemove(machine.DeviceNode())) << "allocation " << n;
        } else if (machine.DeviceState() == km::NodeState::Failed) {
            startFailedCleanly();
        }
    } else {
        startFailedCleanly();
    }
    machine.Unplug();
    machine.AdvanceMs(5);
    result.counts = machine.Kernel().LowResourcesCounted();
    EXPECT_EQ(machine.DriverPool().blocks, 0u) << "allocation " << n << ": pool left under NODRALDRV's tag";
    for (const std::string& failure : machine.VerifierFailures())
        ADD_FAILURE() << "allocation " << n << ": " << failure;
    return result;
}

TEST(LowResources, EveryAllocationFailingInTurnLeavesNothingBehind)
{
    uint64_t runs = 0;
    uint64_t startsFailed = 0;
    for (uint64_t n = 1;; ++n) {
        const RunResult result = RunWithTheNthAllocationFailing(n);
        if (::testing::Test::HasFatalFailure()) return;
        if (result.counts.failed == 0) break;  // the run made fewer than n allocations
        ++runs;
        if (!result.started) ++startsFailed;
    }
    EXPECT_GT(runs, 20u);
    EXPECT_GT(startsFailed, 0u);
}

}  // namespace
