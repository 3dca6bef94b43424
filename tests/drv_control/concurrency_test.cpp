// Requests from several threads and processes at once, and requests racing
// PnP and power changes. Starts, stops and reconfigurations of one device are
// serialised, a request keeps the device it uses through a start, a stopped
// device does no USB I/O, and nothing is lost, leaked or freed twice. The
// suite runs under AddressSanitizer and ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "drv/usb_audio_device.h"
#include "shared/ring_formats.h"
#include "sim/uac2_descriptors.h"
#include "tests/drv_control/control_client.h"

namespace {

using nodral::ControlRequest;
using nodral::kGroupAsio;
using nodral::kGroupDevice;
using nodral::kGroupSettings;
using nodral_test::ControlClient;

constexpr uint32_t kRingsBytes = 4 * nodral::kChannelRingBytes;

// One request as a table row: group, command and the words it needs.
struct Command {
    uint32_t group, command;
    uint32_t arg40 = 0;
    uint32_t arg72 = 0;
    uint32_t arg96 = 0;
    uint32_t arg100 = 0;
};

NTSTATUS Send(ControlClient& client, const Command& command)
{
    ControlRequest* request = client.Request(command.group, command.command);
    request->arg40 = command.arg40;
    request->arg72 = command.arg72;
    request->arg96 = command.arg96;
    request->arg100 = command.arg100;
    return client.Send(request);
}

const Command kRestart{kGroupAsio, 8, 0, 1};
const Command kStop{kGroupSettings, 21};
const Command kRate{kGroupAsio, 2, 96000};
const Command kBufferSize128{kGroupSettings, 4, 128};
const Command kBufferSize256{kGroupSettings, 4, 256};
const Command kAsioStart{kGroupAsio, 7, 0, 1, 3, 3};
const Command kAsioStop{kGroupAsio, 7, 0, 0, 3, 3};
const Command kReadBufferSize{kGroupSettings, 5};
const Command kHandshake{kGroupDevice, 1};

class Concurrency : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine.PlugIn();
        ASSERT_EQ(machine.DeviceState(), km::NodeState::Started) << machine.DebugText();
    }
    void TearDown() override
    {
        clients.clear();
        machine.Unplug();
        machine.AdvanceMs(5);
        EXPECT_EQ(machine.DriverPool().blocks, 0u);
        const auto failures = machine.VerifierFailures();
        EXPECT_TRUE(failures.empty()) << failures.front();
    }

    ControlClient& NewClient(const std::string& name)
    {
        clients.push_back(std::make_unique<ControlClient>(machine, name));
        return *clients.back();
    }

    // Runs each body on a thread of its own while this thread, the machine's,
    // moves time (and runs `machineWork` between steps, if given).
    void RunWhileTimeMoves(std::vector<std::function<void()>> bodies, const std::function<void()>& machineWork = {})
    {
        std::atomic<size_t> finished{0};
        std::vector<std::thread> threads;
        for (auto& body : bodies) {
            threads.emplace_back([&finished, body] {
                body();
                ++finished;
            });
        }
        while (finished < bodies.size()) {
            if (machineWork) machineWork();
            machine.AdvanceMs(1);
        }
        for (auto& thread : threads) thread.join();
    }

    uint64_t FramesPlayed() { return machine.Device().PlaybackReport().framesReceived; }

    // Streaming runs again after a restart: the device receives frames.
    void ExpectStreamingResumes(ControlClient& client)
    {
        ASSERT_EQ(Send(client, kRestart), STATUS_SUCCESS) << machine.DebugText();
        machine.AdvanceMs(5);
        const uint64_t before = FramesPlayed();
        machine.AdvanceMs(20);
        EXPECT_GT(FramesPlayed(), before + 1000);
    }

    sim::Machine machine;
    std::vector<std::unique_ptr<ControlClient>> clients;
};

TEST_F(Concurrency, ReconfigurationsFromTwoProcessesNeverInterleave)
{
    struct Case {
        const char* name;
        Command first, second;
    };
    const Case cases[] = {
        {"restart against stop", kRestart, kStop},
        {"rate against buffer size", kRate, kBufferSize128},
        {"ASIO start and stop against buffer size", kAsioStart, kBufferSize256},
        {"stop against ASIO stop", kStop, kAsioStop},
    };
    ControlClient& one = NewClient("settings program");
    ControlClient& two = NewClient("asio host");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunWhileTimeMoves({[&] {
                               for (int i = 0; i < 15; ++i) Send(one, c.first);
                           },
                           [&] {
                               for (int i = 0; i < 15; ++i) Send(two, c.second);
                           }});
        ExpectStreamingResumes(one);
    }
}

// The same process from two threads, with the ASIO client's memory requests
// in between: the shared-buffer record and the mappings stay consistent.
TEST_F(Concurrency, SharedMemoryRequestsFromTwoThreadsOfOneProcess)
{
    ControlClient& client = NewClient("asio host");
    RunWhileTimeMoves({[&] {
                           for (int i = 0; i < 30; ++i) {
                               uint8_t* buffer = nullptr;
                               client.Allocate(7, kRingsBytes, &buffer);
                               client.Free(7);
                           }
                       },
                       [&] {
                           for (int i = 0; i < 30; ++i) {
                               client.MapStatus(kGroupAsio);
                               Send(client, i % 2 ? kRestart : kBufferSize128);
                           }
                       }});
    EXPECT_EQ(client.Free(7), STATUS_SUCCESS);
    EXPECT_LE(client.Process().MappingCount(), 1u);  // at most the last StatusBlock view
    ExpectStreamingResumes(client);
}

// Two threads of one process park on handles of their own at once: however
// they interleave, the process gets exactly its cap and the rest is refused.
TEST_F(Concurrency, ParkingFromTwoThreadsOfOneProcessKeepsItsCap)
{
    ControlClient& client = NewClient("asio host");
    const HANDLE handles[] = {client.Handle(), client.Open()};
    std::vector<std::shared_ptr<km::PendingUserIo>> parked[2];
    std::vector<std::function<void()>> bodies;
    for (int t = 0; t < 2; ++t) {
        bodies.push_back([&, t] {
            for (int i = 0; i < 250; ++i) parked[t].push_back(client.Park(handles[t]));
        });
    }
    RunWhileTimeMoves(bodies);
    size_t waiting = 0;
    for (auto& list : parked) {
        for (auto& io : list) {
            if (!io->done) {
                ++waiting;
            } else {
                EXPECT_EQ(io->status, STATUS_INSUFFICIENT_RESOURCES);
            }
        }
    }
    EXPECT_EQ(waiting, 384u);
    for (HANDLE handle : handles) client.CancelIo(handle);
    for (auto& list : parked) {
        for (auto& io : list) EXPECT_TRUE(io->done);
    }
}

// A host ends (its handles closing) while another switches the ASIO channels
// on and off and asks for the owner: the ending host takes only its own
// channels with it, so the other, ending on a start, still streams.
TEST_F(Concurrency, AHostEndingWhileAnotherSwitchesTheAsioChannels)
{
    ControlClient& other = NewClient("second host");
    const Command owner{kGroupAsio, 9};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        auto ending = std::make_unique<ControlClient>(machine, "ending host");
        ASSERT_NE(ending->MapStatus(kGroupAsio), nullptr);
        uint8_t* shared = nullptr;
        ASSERT_EQ(ending->Allocate(ending->MappingId(), kRingsBytes, &shared), STATUS_SUCCESS);
        for (int i = 0; i < 10; ++i) ending->Park();
        ASSERT_EQ(Send(*ending, kAsioStart), STATUS_SUCCESS);
        machine.AdvanceMs(3);
        RunWhileTimeMoves({[&] { ending->End(); },
                           [&] {
                               for (int i = 0; i < 20; ++i) {
                                   Send(other, i % 2 == 0 ? kAsioStop : kAsioStart);
                                   Send(other, owner);
                               }
                           }});
        ControlRequest* activity = other.Request(kGroupSettings, 10);
        activity->arg48 = nodral::kClientAsio;
        activity->arg52 = -1;
        ASSERT_EQ(other.Send(activity), STATUS_SUCCESS);
        EXPECT_EQ(activity->arg88, 1u);  // the second host's start stands
        ASSERT_EQ(Send(other, kAsioStop), STATUS_SUCCESS);
    }
    ControlRequest* request = other.Request(kGroupAsio, 9);
    ASSERT_EQ(other.Send(request), STATUS_SUCCESS);
    EXPECT_EQ(request->arg72, 0u);
    ExpectStreamingResumes(other);
}

// Transfers that the controller finishes while they are being submitted, or
// fails on the bus, while requests from two processes restart and resize
// streaming: the completions that resubmit meet the starts and stops that
// retire rings. Nothing is held across a call down, nothing is lost, and the
// rings end at their depth.
TEST_F(Concurrency, TransfersFinishingAtSubmissionWhileStreamingRestarts)
{
    ControlClient& first = NewClient("settings");
    ControlClient& second = NewClient("asio host");
    std::mt19937 random(7);
    int armed = 0;
    const uint8_t endpoints[] = {sim::kPlaybackEndpoint, sim::kCaptureEndpoint, sim::kFeedbackEndpoint};
    RunWhileTimeMoves({[&] {
                           for (int i = 0; i < 15; ++i) Send(first, i % 2 ? kBufferSize128 : kBufferSize256);
                       },
                       [&] {
                           for (int i = 0; i < 15; ++i) Send(second, i % 3 ? kRestart : kStop);
                       }},
                      [&] {
                          // A fault in about every fourth millisecond, 60 in all: the
                          // requests take as long as the threads are scheduled, not a
                          // fixed stretch of machine time.
                          if (armed == 60 || random() % 4 != 0) return;
                          ++armed;
                          sim::IsoFault fault;
                          fault.packetStatus = random() % 2 ? USBD_STATUS_ISO_NOT_ACCESSED_BY_HW : USBD_STATUS_XACT_ERROR;
                          fault.atSubmission = random() % 2 == 0;
                          machine.Device().Faults().FailIsoTransfers(endpoints[random() % 3], 1 + random() % 2, fault);
                      });
    machine.AdvanceMs(300);  // the faults still armed are used up; the watchdog refills a ring they left short
    ExpectStreamingResumes(first);
    const nodral::StreamEngine& engine = machine.Engine()->engine;
    for (const nodral::IsoRing* ring : engine.rings) {
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(ring->outstanding, LONG(ring->transferCount));
    }
}

// An event is replaced and released while the engine signals it.
TEST_F(Concurrency, EventSlotsAreSignalledWhileTheyAreReplaced)
{
    ControlClient& registrar = NewClient("settings program");
    ControlClient& rates = NewClient("asio host");
    RunWhileTimeMoves({[&] {
                           for (int i = 0; i < 40; ++i) {
                               HANDLE event = registrar.Process().CreateEvent(false, false);
                               ControlRequest* request = registrar.Request(kGroupSettings, 7);
                               request->arg80 = reinterpret_cast<uint64_t>(event);
                               EXPECT_EQ(registrar.Send(request), STATUS_SUCCESS);
                               registrar.Process().CloseHandle(event);  // the slot holds the last reference
                               ControlRequest* clear = registrar.Request(kGroupSettings, 7);
                               EXPECT_EQ(registrar.Send(clear), STATUS_SUCCESS);
                           }
                       },
                       [&] {
                           for (int i = 0; i < 20; ++i) Send(rates, kRate);  // slot 0 is signalled each time
                       }});
}

// A stopped device answers what needs no device but starts nothing: no
// request may put transfers in flight on it.
TEST_F(Concurrency, AStoppedDeviceRefusesWhatWouldStartItAndDoesNoUsbIo)
{
    ControlClient& client = NewClient("asio host");
    auto& pnp = machine.Kernel().Pnp();
    ASSERT_EQ(pnp.SendPnpIrp(machine.DeviceNode(), IRP_MN_QUERY_STOP_DEVICE, nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(pnp.SendPnpIrp(machine.DeviceNode(), IRP_MN_STOP_DEVICE, nullptr, nullptr), STATUS_SUCCESS);
    machine.AdvanceMs(5);
    ASSERT_EQ(machine.Port()->UrbIrpsInFlight(), 0u);

    struct Case {
        Command command;
        NTSTATUS status;
    };
    const Case cases[] = {
        {kRestart, STATUS_DEVICE_NOT_READY},       {kRate, STATUS_DEVICE_NOT_READY},
        {kBufferSize128, STATUS_DEVICE_NOT_READY}, {kAsioStart, STATUS_DEVICE_NOT_READY},
        {kStop, STATUS_SUCCESS},                   {kReadBufferSize, STATUS_SUCCESS},
        {kHandshake, STATUS_SUCCESS},              {kAsioStop, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Send(client, c.command), c.status) << c.command.group << "," << c.command.command;
        machine.AdvanceMs(2);
        EXPECT_EQ(machine.Port()->UrbIrpsInFlight(), 0u) << c.command.group << "," << c.command.command;
    }
    ControlRequest* park = client.Request(kGroupAsio, nodral::kParkNotification);
    auto parked = client.SendNotification(park);
    EXPECT_TRUE(parked->done);  // it could never complete on a stopped device
    EXPECT_EQ(parked->status, STATUS_DEVICE_NOT_READY);

    ASSERT_EQ(pnp.SendPnpIrp(machine.DeviceNode(), IRP_MN_START_DEVICE, nullptr, nullptr), STATUS_SUCCESS);
    ExpectStreamingResumes(client);
}

// Requests keep arriving while the PnP manager stops and restarts the device.
TEST_F(Concurrency, RequestsRacingStopAndStartUseOnlyALiveDevice)
{
    ControlClient& client = NewClient("asio host");
    ControlClient& panel = NewClient("settings program");
    std::atomic<bool> done{false};
    const Command mix[] = {kRestart, kBufferSize128, kRate, kAsioStart, kReadBufferSize, kBufferSize256, kAsioStop};
    int rebalances = 0;
    RunWhileTimeMoves({[&] {
                           for (int i = 0; !done; ++i) {
                               Send(client, mix[i % 7]);
                               client.MapStatus(i % 2 ? kGroupAsio : kGroupSettings);
                           }
                       },
                       [&] {
                           for (int i = 0; !done; ++i) Send(panel, mix[(i + 3) % 7]);
                       }},
                      [&] {
                          if (rebalances < 4) {
                              EXPECT_TRUE(machine.Kernel().Pnp().Rebalance(machine.DeviceNode()));
                              ++rebalances;
                          } else {
                              done = true;
                          }
                      });
    EXPECT_EQ(machine.Control()->pnpState, nodral::PnpState::Started);
    ExpectStreamingResumes(client);
}

// An ASIO-style client streams with notifications parked and views mapped
// while the device is pulled at a random moment; another thread keeps
// sending requests. Every parked request ends, every view goes.
TEST_F(Concurrency, SurpriseRemovalAtRandomPointsWhileAClientStreams)
{
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        if (!machine.PluggedIn()) {
            machine.PlugIn();
            ASSERT_EQ(machine.DeviceState(), km::NodeState::Started);
        }
        std::mt19937 random(seed);
        auto client = std::make_unique<ControlClient>(machine, "asio host");
        ASSERT_NE(client->MapStatus(kGroupAsio), nullptr);
        const uint64_t token = client->MappingId();
        uint8_t* shared = nullptr;
        ASSERT_EQ(client->Allocate(token, kRingsBytes, &shared), STATUS_SUCCESS);
        std::vector<std::shared_ptr<km::PendingUserIo>> parked;
        for (int i = 0; i < 20; ++i) parked.push_back(client->Park());
        ASSERT_EQ(Send(*client, kAsioStart), STATUS_SUCCESS);
        machine.AdvanceMs(random() % 7);

        std::atomic<bool> pulled{false};
        ControlClient& panel = NewClient("settings program");
        RunWhileTimeMoves({[&] {
                              while (!pulled) {
                                  Send(panel, random() % 2 ? kBufferSize128 : kRestart);
                                  panel.MapStatus(kGroupSettings);
                              }
                          }},
                          [&, countdown = int(random() % 10)]() mutable {
                              if (countdown-- == 0) {
                                  machine.Unplug();
                                  pulled = true;
                              }
                          });
        machine.AdvanceMs(5);
        for (auto& io : parked) EXPECT_TRUE(io->done);  // completed by a notification or at removal
        auto late = client->Park();  // nothing could ever complete it
        EXPECT_TRUE(late->done);
        EXPECT_NE(late->status, STATUS_SUCCESS);
        client.reset();  // the process ends: its handles close
        clients.clear();
        EXPECT_EQ(machine.DriverPool().blocks, 0u);
    }
}

// Sleep and wake with requests arriving while the device sleeps; the ASIO
// path works again after the wake.
TEST_F(Concurrency, SleepAndWakeWithRequestsArriving)
{
    ControlClient& client = NewClient("asio host");
    ControlClient& panel = NewClient("settings program");
    ASSERT_NE(client.MapStatus(kGroupAsio), nullptr);
    const uint64_t token = client.MappingId();
    uint8_t* shared = nullptr;
    ASSERT_EQ(client.Allocate(token, kRingsBytes, &shared), STATUS_SUCCESS);
    std::atomic<bool> done{false};
    bool slept = false;
    RunWhileTimeMoves({[&] {
                          for (int i = 0; !done; ++i) Send(panel, i % 2 ? kReadBufferSize : kRestart);
                      }},
                      [&] {
                          if (slept) {
                              done = true;
                              return;
                          }
                          auto& power = machine.Kernel().Power();
                          EXPECT_TRUE(power.SetSystemState(PowerSystemSleeping3));
                          EXPECT_TRUE(power.SetSystemState(PowerSystemWorking));
                          slept = true;
                      });
    machine.AdvanceMs(10);

    ASSERT_EQ(Send(client, kAsioStart), STATUS_SUCCESS);
    std::vector<std::shared_ptr<km::PendingUserIo>> parked;
    for (int i = 0; i < 8; ++i) parked.push_back(client.Park());
    machine.AdvanceMs(10);  // a period or more completes while requests are parked
    for (auto& io : parked) {
        ASSERT_TRUE(io->done);
        EXPECT_EQ(io->status, STATUS_SUCCESS);
    }
    EXPECT_GT(machine.Engine()->status->pendingSamples, 0u);
    ASSERT_EQ(Send(client, kAsioStop), STATUS_SUCCESS);
    EXPECT_EQ(client.Free(token), STATUS_SUCCESS);
}

}  // namespace
