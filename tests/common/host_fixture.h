// A device host (`nodral host`) started as an OS process of its own for each
// test, and this test process attached to it as a client.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/um/model.h"
#include "platform/um/socket_link.h"

extern char** environ;

namespace host_test {

// Starts a program; with `output`, its standard output is the write end of a
// pipe whose read end `*output` receives. -1 when it cannot start.
inline pid_t Spawn(const std::vector<std::string>& words, int* output = nullptr)
{
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    int ends[2] = {-1, -1};
    if (output != nullptr && pipe2(ends, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != nullptr) posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    pid_t pid = 0;
    const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (output != nullptr) {
        close(ends[1]);
        *output = ends[0];
    }
    return started ? pid : -1;
}

class HostFixture : public ::testing::Test {
  protected:
    void SetUp() override
    {
        path = "/tmp/nodral-test-" + std::to_string(getpid()) + ".sock";
        setenv("NODRAL_MACHINE", path.c_str(), 1);
        host = Spawn({NODRAL_TOOL, "host"});
        ASSERT_GT(host, 0);
        // The host is ready once it accepts a connection. Booting a machine
        // under the sanitizers on a loaded machine can take seconds: wait long.
        for (int attempt = 0; attempt < 6000 && !link; ++attempt) {
            link = um::SocketLink::Connect(path);
            if (!link) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(link) << "no device host at " << path;
        um::AttachLink(link.get());
    }
    void TearDown() override
    {
        um::AttachLink(nullptr);
        link.reset();
        if (host > 0) {
            kill(host, SIGTERM);
            int status = 0;
            ASSERT_EQ(waitpid(host, &status, 0), host);
            // Clean: the device removed in order, no verifier failure.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        unlink((path + ".registry").c_str());
    }

    std::string path;
    pid_t host = -1;
    std::unique_ptr<um::SocketLink> link;
};

}  // namespace host_test
