// An X display of the test's own (Xvfb, picked with -displayfd so that tests
// running at once never share one) with a system tray on it, and helpers to
// spawn and wait for programs. A test without Xvfb is skipped, saying so.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace panel_test {

// Spawned programs write to `out` (or nowhere), never to the test's own
// output, which the test runner waits on.
inline pid_t Spawn(const std::vector<std::string>& words, const char* out = nullptr)
{
    std::vector<char*> argv;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out != nullptr ? out : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int result = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

inline void Stop(pid_t& pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

// Waits for `done` with a generous limit (loaded machines, sanitizers).
inline bool WaitFor(const std::function<bool()>& done, int seconds = 60)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool HaveProgram(const char* name)
{
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The display's programs end with the test program, also when it ends
// through exit() (as Xlib's default error handler does).
inline std::vector<pid_t>& DisplayPrograms()
{
    static std::vector<pid_t> programs;
    return programs;
}
inline void EndDisplayPrograms()
{
    // Never a pid of 0 or below: kill(-1) signals every process there is.
    for (pid_t pid : DisplayPrograms()) {
        if (pid > 0) kill(pid, SIGTERM);
    }
}

class Display {
  public:
    // Starts Xvfb and the tray; `folder` receives the tray's log.
    bool Start(const std::string& folder)
    {
        if (!HaveProgram("Xvfb")) return false;
        int fds[2];
        if (pipe(fds) != 0) return false;
        const std::string fd = std::to_string(fds[1]);
        xvfb = Spawn({"Xvfb", "-displayfd", fd, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (DisplayPrograms().empty()) std::atexit(EndDisplayPrograms);
        if (xvfb > 0) DisplayPrograms().push_back(xvfb);
        if (xvfb <= 0 || number.empty()) return false;
        name = ":" + number;
        setenv("DISPLAY", name.c_str(), 1);
        trayLog = folder + "/tray.log";
        // Debian's interpreter: the Xlib binding is its package.
        tray = Spawn({"/usr/bin/python3", NODRAL_TRAY_MANAGER}, trayLog.c_str());
        if (tray > 0) DisplayPrograms().push_back(tray);
        return tray > 0 && WaitFor([&] { return ReadFile(trayLog).find("ready") != std::string::npos; });
    }
    ~Display()
    {
        Stop(tray);
        Stop(xvfb);
    }
    // The tray's "dock" and "gone" lines so far.
    int Count(const std::string& what) const
    {
        const std::string log = ReadFile(trayLog);
        int count = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++count;
        return count;
    }

    std::string name;
    std::string trayLog;

  private:
    pid_t xvfb = -1;
    pid_t tray = -1;
};

}  // namespace panel_test
