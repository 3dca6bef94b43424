// The ASIO host program in its own OS process against a device host
// (`nodral host`) in another: the driver found through the device host's
// registry, created through its class factory, initialised and queried.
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

#include "platform/um/model.h"
#include "platform/um/socket_link.h"

extern char** environ;

namespace {

using ::testing::HasSubstr;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program started with its output (stdout and stderr) going to `output`.
pid_t Spawn(const std::vector<std::string>& words, const std::string& output = "/dev/null")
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
        if (host > 0) {
            kill(host, SIGTERM);
            int status = 0;
            ASSERT_EQ(waitpid(host, &status, 0), host);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(hostLog);
        }
        for (const std::string& file : {path + ".registry", hostLog, output, json}) unlink(file.c_str());
    }

    // A device host of its own machine, ready once it accepts a connection
    // (booting under the sanitizers on a loaded machine can take seconds).
    void StartDeviceHost(std::vector<std::string> arguments = {})
    {
        const std::string stem = "/tmp/nodral-asio-host-test-" + std::to_string(getpid());
        path = stem + ".sock";
        hostLog = stem + ".host.log";
        output = stem + ".out";
        json = stem + ".json";
        setenv("NODRAL_MACHINE", path.c_str(), 1);
        std::vector<std::string> words = {NODRAL_TOOL, "host"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        host = Spawn(words, hostLog);
        ASSERT_GT(host, 0);
        std::unique_ptr<um::SocketLink> probe;
        for (int attempt = 0; attempt < 6000 && !probe; ++attempt) {
            probe = um::SocketLink::Connect(path);
            if (!probe) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(probe) << "no device host at " << path;
    }

    // Runs the ASIO host program to its end; its exit status.
    int RunAsioHost(std::vector<std::string> arguments, int seconds = 300)
    {
        std::vector<std::string> words = {NODRAL_ASIO_HOST, "--json", json};
        words.insert(words.end(), arguments.begin(), arguments.end());
        const pid_t pid = Spawn(words, output);
        EXPECT_GT(pid, 0);
        return pid > 0 ? Wait(pid, seconds) : -1;
    }

    std::string path, hostLog, output, json;
    pid_t host = -1;
};

TEST_F(AsioHostSystemTest, FindsCreatesInitialisesAndQueriesTheDriverThroughTheDeviceHost)
{
    ASSERT_NO_FATAL_FAILURE(StartDeviceHost());
    ASSERT_EQ(RunAsioHost({"--init-only"}), 0) << ReadFile(output);
    const std::string text = ReadFile(output);
    EXPECT_THAT(text, HasSubstr("class {E574AA69-9173-4FFF-A848-0D07B53F00B6}, module " NODRAL_ASIO_MODULE));
    EXPECT_THAT(text, HasSubstr("driver name: Nodral, version 2"));
    EXPECT_THAT(text, HasSubstr("channels: 2 in (Nodral L, Nodral R), 2 out (Nodral L, Nodral R)"));
    EXPECT_THAT(text, HasSubstr("buffer sizes: min 32, max 1024, preferred 256, granularity -1"));
    EXPECT_THAT(text, HasSubstr("sample rate: 96000 Hz; clock sources: Nodral Clock (current)"));
    EXPECT_THAT(text, HasSubstr("latencies: input 704, output 896 samples"));
    const std::string report = ReadFile(json);
    EXPECT_THAT(report, HasSubstr("\"ok\": true"));
    EXPECT_THAT(report, HasSubstr("\"latencies\": {\"input\": 704, \"output\": 896}"));
}

TEST_F(AsioHostSystemTest, WithoutTheDeviceInitFailsWithTheDriversNoHardwareText)
{
    ASSERT_NO_FATAL_FAILURE(StartDeviceHost({"--no-device"}));
    EXPECT_EQ(RunAsioHost({"--init-only"}), 1);
    EXPECT_THAT(ReadFile(output), HasSubstr("init failed: NodralOpen ASIO failed: Could not open HW driver: no hardware!?"));
    EXPECT_THAT(ReadFile(json), HasSubstr("\"ok\": false"));
}

}  // namespace
