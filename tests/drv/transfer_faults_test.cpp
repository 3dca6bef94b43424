// Transfers that come back wrong: finished by the controller while they are
// being submitted (their completion then runs on the submitting thread,
// inside the completion that resubmitted them), failed on the bus, or failed
// again and again. Each ring keeps its full depth, by sending the transfer
// again or, when that cannot help, by the watchdog's restart.
#include <gtest/gtest.h>

#include "drv_test_support.h"

namespace {

using nodral::RingRole;

struct RingCase {
    const char* name;
    uint8_t endpoint;
    RingRole role;
};

void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

const RingCase kRings[] = {
    {"Playback", sim::kPlaybackEndpoint, RingRole::Playback},
    {"Capture", sim::kCaptureEndpoint, RingRole::Capture},
    {"Feedback", sim::kFeedbackEndpoint, RingRole::Feedback},
};

class TransferFaults : public drvtest::MachineTest, public ::testing::WithParamInterface<RingCase> {
protected:
    nodral::StreamEngine& Engine() { return machine_.Engine()->engine; }
    const nodral::IsoRing& Ring() { return *Engine().rings[ULONG(GetParam().role)]; }
    LONG Depth() { return LONG(Ring().transferCount); }
    LONG64 Failed() { return Engine().transfersFailed[ULONG(GetParam().role)]; }
    LONG64 SentAgain() { return Engine().transfersResubmitted[ULONG(GetParam().role)]; }
    uint64_t FramesPlayed() { return machine_.Device().PlaybackReport().framesReceived; }
    uint64_t FramesRecorded() { return machine_.Device().CaptureCounts().framesSent; }

    // 100 ms of streaming after the faults have passed: both directions at full rate.
    void ExpectFullRate()
    {
        const uint64_t played = FramesPlayed();
        const uint64_t recorded = FramesRecorded();
        const uint64_t underruns = machine_.Device().PlaybackReport().underrunEvents;
        machine_.AdvanceMs(100);
        EXPECT_GT(FramesPlayed() - played, 100u * 96u - 200u);
        EXPECT_GT(FramesRecorded() - recorded, 100u * 96u - 200u);
        EXPECT_EQ(machine_.Device().PlaybackReport().underrunEvents, underruns);
    }
};

INSTANTIATE_TEST_SUITE_P(Rings, TransferFaults, ::testing::ValuesIn(kRings),
                         [](const auto& info) { return std::string(info.param.name); });

// The controller gives the transfer back before IoCallDriver returns, every
// packet unreached: the reuse rule sends it again. The completion that
// resubmitted it must hold no lock across the call down, or the nested
// completion takes that lock a second time on the same thread.
TEST_P(TransferFaults, AFinishAtSubmissionCompletesOnTheSubmittingThreadAndTheRingGoesOn)
{
    machine_.PlugIn();
    machine_.AdvanceMs(20);
    sim::IsoFault fault;
    fault.packetStatus = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
    fault.urbStatus = GetParam().role == RingRole::Playback ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_CANCELED;
    fault.atSubmission = true;
    for (int round = 0; round < 4; ++round) {
        machine_.Device().Faults().FailIsoTransfers(GetParam().endpoint, 2, fault);
        machine_.AdvanceMs(7);
    }
    EXPECT_EQ(Ring().outstanding, Depth());
    EXPECT_EQ(Failed(), 8);
    EXPECT_EQ(SentAgain(), 8);
    ExpectFullRate();
    EXPECT_EQ(Engine().selfRestarts, 0);
}

// A transaction error loses that millisecond and nothing more: the transfer
// goes round again, so the ring stays at its depth without a restart.
TEST_P(TransferFaults, TransfersThatFailOnTheBusAreSentAgain)
{
    machine_.PlugIn();
    machine_.AdvanceMs(20);
    sim::IsoFault fault;  // a transaction error in every packet
    machine_.Device().Faults().FailIsoTransfers(GetParam().endpoint, 3, fault);
    machine_.AdvanceMs(30);
    EXPECT_EQ(Ring().outstanding, Depth());
    EXPECT_EQ(Failed(), 3);
    EXPECT_EQ(SentAgain(), 3);
    ExpectFullRate();
    EXPECT_EQ(Engine().selfRestarts, 0);
}

// A transfer that keeps failing leaves its ring rather than spin; the
// watchdog finds the ring short of its depth and restarts streaming, as it
// would for an empty one.
TEST_P(TransferFaults, APartlyDepletedRingIsRestarted)
{
    machine_.PlugIn();
    machine_.AdvanceMs(20);
    sim::IsoFault fault;
    fault.atSubmission = true;  // no bus time between the tries: nothing may loop on them
    machine_.Device().Faults().FailIsoTransfers(GetParam().endpoint, 2 * Depth() + 3, fault);
    machine_.AdvanceMs(30);
    ASSERT_LT(Ring().outstanding, Depth());
    ASSERT_GT(Ring().outstanding, 0);
    machine_.AdvanceMs(300);
    EXPECT_GE(Engine().selfRestarts, 1);
    EXPECT_EQ(Ring().outstanding, Depth());
    ExpectFullRate();
}

}  // namespace
