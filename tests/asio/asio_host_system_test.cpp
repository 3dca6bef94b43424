// The ASIO host program in its own OS process against a device host
// (`nodral host`) in another, in virtual time: the driver found through the
// device host's registry, created, initialised and queried; the device's ramp
// recorded and a WAV file played bit-exact at each buffer size; a second host
// refused while the first streams; a surprise removal and a new buffer size
// from another process, each answered with the whole tear-down and set-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/panel_device.h"
#include "platform/um/model.h"
#include "platform/um/socket_link.h"
#include "tests/asio/ramp_recording.h"
#include "tests/asio/settings_pipe_client.h"

extern char** environ;

namespace asio_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Virtual time across processes runs about 1.25 times real time here (a
// step waits for every client): a minute at the default size, 20 s at the others.
int StreamSeconds(int bufferSize)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    (void)bufferSize;
    return 5;  // the sanitizers look at the threads, not the minutes
#else
    return bufferSize == 256 ? 60 : 20;
#endif
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A program started with its output (stdout and stderr) going to `output`.
pid_t Spawn(const std::vector<std::string>& words, const std::string& output)
{
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// The exit status, or -1 when the program had to be killed after `seconds`.
int Wait(pid_t pid, int seconds)
{
    int status = 0;
    for (int i = 0; i < seconds * 100; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

class AsioHostSystemTest : public ::testing::Test {
  protected:
    void TearDown() override
    {
        for (pid_t pid : programs) Wait(pid, 0);  // kills what is left
        um::AttachLink(nullptr);
        link.reset();
        control.reset();
        if (host > 0) {
            kill(host, SIGTERM);
            int status = 0;
            ASSERT_EQ(waitpid(host, &status, 0), host);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(File("host.log"));
        }
        for (const std::string& file : files) unlink(file.c_str());
    }

    // A file of this test, removed at the end.
    std::string File(const std::string& name)
    {
        const std::string path = stem + "." + name;
        if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
        return path;
    }

    // A device host of its own machine, ready once it accepts a connection
    // (booting under the sanitizers on a loaded machine can take seconds).
    void StartDeviceHost(std::vector<std::string> arguments)
    {
        socket = File("sock");
        File("sock.registry");
        setenv("NODRAL_MACHINE", socket.c_str(), 1);
        std::vector<std::string> words = {NODRAL_TOOL, "host"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        host = Spawn(words, File("host.log"));
        ASSERT_GT(host, 0);
        for (int attempt = 0; attempt < 6000 && !link; ++attempt) {
            link = um::SocketLink::Connect(socket);
            if (!link) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(link) << "no device host at " << socket;
        control = um::HostControl::Connect(socket);
        ASSERT_TRUE(control);
    }

    // Starts the ASIO host program `name`: its output in File(name + ".out"),
    // its report in File(name + ".json").
    pid_t StartAsioHost(const std::string& name, std::vector<std::string> arguments)
    {
        std::vector<std::string> words = {NODRAL_ASIO_HOST, "--json", File(name + ".json"), "--timeout", "600"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        const pid_t pid = Spawn(words, File(name + ".out"));
        EXPECT_GT(pid, 0);
        programs.push_back(pid);
        return pid;
    }
    int RunAsioHost(const std::string& name, std::vector<std::string> arguments)
    {
        const pid_t pid = StartAsioHost(name, arguments);
        return pid > 0 ? Wait(pid, 600) : -1;
    }

    // Waits (bounded) until the program's output holds `text` `count` times,
    // running the paused clock `stepMs` at a time meanwhile.
    bool WaitForOutput(const std::string& name, const std::string& text, size_t count = 1, uint64_t stepMs = 0)
    {
        for (int i = 0; i < 60000; ++i) {
            if (Count(ReadFile(File(name + ".out")), text) >= count) return true;
            if (stepMs > 0) {
                EXPECT_EQ(control->Run(stepMs), 0);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return false;
    }

    std::string stem = "/tmp/nodral-asio-host-test-" + std::to_string(getpid());
    std::string socket;
    std::vector<std::string> files;
    std::vector<pid_t> programs;
    pid_t host = -1;
    std::unique_ptr<um::SocketLink> link;
    std::unique_ptr<um::HostControl> control;
};

TEST_F(AsioHostSystemTest, FindsCreatesInitialisesAndQueriesTheDriverThroughTheDeviceHost)
{
    ASSERT_NO_FATAL_FAILURE(StartDeviceHost({}));
    ASSERT_EQ(RunAsioHost("a", {"--init-only"}), 0) << ReadFile(File("a.out"));
    const std::string text = ReadFile(File("a.out"));
    EXPECT_THAT(text, HasSubstr("class {E574AA69-9173-4FFF-A848-0D07B53F00B6}, module " NODRAL_ASIO_MODULE));
    EXPECT_THAT(text, HasSubstr("driver name: Nodral, version 2"));
    EXPECT_THAT(text, HasSubstr("channels: 2 in (Nodral L, Nodral R), 2 out (Nodral L, Nodral R)"));
    EXPECT_THAT(text, HasSubstr("buffer sizes: min 32, max 1024, preferred 256, granularity -1"));
    EXPECT_THAT(text, HasSubstr("sample rate: 96000 Hz; clock sources: Nodral Clock (current)"));
    EXPECT_THAT(text, HasSubstr("latencies: input 280, output 1076 samples"));
    const std::string report = ReadFile(File("a.json"));
    EXPECT_THAT(report, HasSubstr("\"ok\": true"));
    EXPECT_THAT(report, HasSubstr("\"latencies\": {\"input\": 280, \"output\": 1076}"));
}

TEST_F(AsioHostSystemTest, WithoutTheDeviceInitFailsWithTheDriversNoHardwareText)
{
    ASSERT_NO_FATAL_FAILURE(StartDeviceHost({"--no-device"}));
    EXPECT_EQ(RunAsioHost("a", {"--init-only"}), 1);
    EXPECT_THAT(ReadFile(File("a.out")),
                HasSubstr("init failed: NodralOpen ASIO failed: Could not open HW driver: no hardware!?"));
    EXPECT_THAT(ReadFile(File("a.json")), HasSubstr("\"ok\": false"));
}

class AsioHostStreamTest : public AsioHostSystemTest, public ::testing::WithParamInterface<int> {};

TEST_P(AsioHostStreamTest, RecordsTheDevicesRampBitExact)
{
    ASSERT_NO_FATAL_FAILURE(StartDeviceHost({"--virtual"}));
    const int seconds = StreamSeconds(GetParam());
    const std::string wav = File("recording.wav");
    ASSERT_EQ(RunAsioHost("a", {"--record", wav, "--seconds", std::to_string(seconds), "--buffer-size",
                                std::to_string(GetParam())}),
              0)
        << ReadFile(File("a.out"));
    const RampRecording recording = CheckRamp(wav);
    EXPECT_EQ(recording.breaks, 0u);
    EXPECT_GE(recording.cleanTail, uint64_t(seconds) * 96000 - 4000);
    const std::string report = ReadFile(File("a.json"));
    EXPECT_THAT(report, HasSubstr("\"lateSwitches\": 0,"));  // virtual time: every switch on time
    EXPECT_THAT(report, HasSubstr("\"resets\": 0,"));
}

// The device's capture carries its playback (`nodral host --loopback`): what
// the host records is what reached the device's sink, a round trip later.
TEST_P(AsioHostStreamTest, PlaysAWavFileThatReachesTheDeviceBitExact)
{
    ASSERT_NO_FATAL_FAILURE(StartDeviceHost({"--virtual", "--loopback"}));
    const int seconds = StreamSeconds(GetParam());
    const std::string played = File("played.wav");
    const std::string recorded = File("recorded.wav");
    ASSERT_TRUE(WriteRampWav(played, uint64_t(seconds) * 96000));
    ASSERT_EQ(RunAsioHost("a", {"--play", played, "--record", recorded, "--buffer-size", std::to_string(GetParam())}),
              0)
        << ReadFile(File("a.out"));
    // The file from its first frame on, without a break, up to where the recording ends.
    const RampRecording recording = CheckRamp(recorded);
    EXPECT_EQ(recording.firstIndex, 0);
    EXPECT_EQ(recording.breaks, 0u);
    EXPECT_GE(recording.cleanTail, uint64_t(seconds) * 96000 - 4 * 2048);
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, AsioHostStreamTest, ::testing::Values(32, 64, 256, 1024));

TEST_F(AsioHostSystemTest, ASecondHostIsRefusedWhileTheFirstStreams)
{
    ASSERT_NO_FATAL_FAILURE(StartDeviceHost({"--virtual", "--paused"}));
    const pid_t first = StartAsioHost("first", {"--tone", "--seconds", "2"});
    ASSERT_TRUE(WaitForOutput("first", "streaming:")) << ReadFile(File("first.out"));
    ASSERT_EQ(control->Run(100), 0);  // its channels run
    EXPECT_EQ(RunAsioHost("second", {"--init-only"}), 1);
    EXPECT_THAT(ReadFile(File("second.out")), HasSubstr("Open ASIO failed: Could not open HW driver:  Asio is running!?"));
    ASSERT_EQ(control->RunFree(), 0);
    EXPECT_EQ(Wait(first, 600), 0) << ReadFile(File("first.out"));
    EXPECT_THAT(ReadFile(File("first.json")), HasSubstr("\"ok\": true"));
}

// A music program that crashes mid-stream leaves nothing that keeps the next
// one out.
TEST_F(AsioHostSystemTest, AHostKilledMidStreamLetsTheNextOneOpenAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartDeviceHost({"--virtual", "--paused"}));
    const pid_t first = StartAsioHost("first", {"--tone", "--seconds", "30"});
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitForOutput("first", "streaming:")) << ReadFile(File("first.out"));
    ASSERT_EQ(control->Run(100), 0);
    kill(first, SIGKILL);
    EXPECT_EQ(Wait(first, 10), 128);  // ended by the signal
    ASSERT_EQ(control->RunFree(), 0);
    EXPECT_EQ(RunAsioHost("second", {"--tone", "--seconds", "1"}), 0) << ReadFile(File("second.out"));
    EXPECT_THAT(ReadFile(File("second.json")), HasSubstr("\"ok\": true"));
}

// The resets, by the program's careful host and by one that behaves as
// others do: it tears down inside the driver's message (on the driver's
// thread), polls from a thread of its own, calls outputReady when the driver
// takes it and releases the driver on another thread than init's.
struct HostBehaviour {
    const char* name;
    std::vector<std::string> options;
};

class AsioHostResetTest : public AsioHostSystemTest, public ::testing::WithParamInterface<HostBehaviour> {
  protected:
    pid_t StartHost(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
        return StartAsioHost("a", arguments);
    }
};

INSTANTIATE_TEST_SUITE_P(Hosts, AsioHostResetTest,
                         ::testing::Values(HostBehaviour{"Careful", {}},
                                           HostBehaviour{"AsOthersDo",
                                                         {"--reset-in-callback", "--poll-thread", "--output-ready",
                                                          "--release-on-another-thread"}}),
                         [](const ::testing::TestParamInfo<HostBehaviour>& info) { return info.param.name; });

TEST_P(AsioHostResetTest, SurpriseRemovalEndsInAResetAndAfterThePlugInTheHostStreamsBitExactAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartDeviceHost({"--virtual", "--paused"}));
    const std::string wav = File("recording.wav");
    const pid_t pid = StartHost({"--record", wav, "--seconds", "3", "--buffer-size", "256"});
    ASSERT_TRUE(WaitForOutput("a", "streaming:")) << ReadFile(File("a.out"));
    ASSERT_EQ(control->Run(500), 0);
    ASSERT_EQ(control->Unplug(), 0);
    ASSERT_TRUE(WaitForOutput("a", "waiting for the device", 1, 10)) << ReadFile(File("a.out"));
    EXPECT_THAT(ReadFile(File("a.out")), HasSubstr("reset: the driver asked for it"));
    ASSERT_EQ(control->PlugIn(), 0);
    ASSERT_TRUE(WaitForOutput("a", "streaming:", 2, 10)) << ReadFile(File("a.out"));
    ASSERT_EQ(control->RunFree(), 0);
    ASSERT_EQ(Wait(pid, 600), 0) << ReadFile(File("a.out"));
    const std::string report = ReadFile(File("a.json"));
    EXPECT_THAT(report, HasSubstr("\"resets\": 1,"));
    EXPECT_THAT(report, HasSubstr("\"used\": [256, 256]"));
    if (!GetParam().options.empty()) EXPECT_THAT(report, Not(HasSubstr("\"polls\": 0,")));
    const RampRecording recording = CheckRamp(wav);
    EXPECT_EQ(recording.breaks, 1u);  // where the device's ramp went on while it was away
    EXPECT_GE(recording.cleanTail, 96000u);
}

// The settings program's "lc" message, from this test's process: a client of
// the same device host, as the settings program would be.
TEST_P(AsioHostResetTest, ANewBufferSizeFromAnotherProcessResetsTheHostToIt)
{
    ASSERT_NO_FATAL_FAILURE(StartDeviceHost({"--virtual", "--paused"}));
    const std::string wav = File("recording.wav");
    const pid_t pid = StartHost({"--record", wav, "--seconds", "3", "--buffer-size", "64"});
    ASSERT_TRUE(WaitForOutput("a", "streaming:")) << ReadFile(File("a.out"));
    ASSERT_EQ(control->Run(300), 0);
    um::AttachLink(link.get());
    {
        um::Process& panel = um::CreateProcess("panel");
        {
            um::ProcessScope scope(panel);
            EXPECT_TRUE(nodral::panel_device::SetBufferSizeOnFreshHandle(256));
            EXPECT_TRUE(SendPipeMessage(PipeMessage("lc256")));
            nodral::panel_device::ShutDown();
        }
        um::EndProcess(panel);
    }
    ASSERT_TRUE(WaitForOutput("a", "streaming: silence, buffer size 256", 1, 10)) << ReadFile(File("a.out"));
    ASSERT_EQ(control->RunFree(), 0);
    ASSERT_EQ(Wait(pid, 600), 0) << ReadFile(File("a.out"));
    const std::string text = ReadFile(File("a.out"));
    EXPECT_THAT(text, HasSubstr("reset: the buffer size changed (256)"));
    EXPECT_EQ(Count(text, "streaming: silence, buffer size 64"), 1u);
    EXPECT_THAT(ReadFile(File("a.json")), HasSubstr("\"latencies\": {\"input\": 280, \"output\": 1076}"));
    const RampRecording recording = CheckRamp(wav);
    EXPECT_GE(recording.cleanTail, 96000u);
}

}  // namespace
}  // namespace asio_test
