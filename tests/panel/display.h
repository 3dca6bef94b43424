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
#include <filesystem>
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

// Runs a program to its end; what it wrote to stdout.
inline std::string Output(const std::vector<std::string>& words)
{
    char path[] = "/tmp/panel-output-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    const pid_t pid = Spawn(words, path);
    if (pid > 0) waitpid(pid, nullptr, 0);
    std::string out = ReadFile(path);
    unlink(path);
    return out;
}

inline bool HaveProgram(const char* name)
{
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A top-level X window as xwininfo reports it: the client area's position
// on the screen (inside any frame) and size.
struct XWindow {
    std::string id;
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0;
};

inline int Field(const std::string& text, const std::string& name)
{
    const size_t at = text.find(name);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size());
}

// The windows titled exactly `title`, mapped or not.
inline std::vector<XWindow> Windows(const std::string& title)
{
    std::vector<XWindow> windows;
    const std::string ids = Output({"xdotool", "search", "--name", "^" + title + "$"});
    for (size_t at = 0; at < ids.size();) {
        const size_t end = ids.find('\n', at);
        const std::string id = ids.substr(at, end - at);
        at = end == std::string::npos ? ids.size() : end + 1;
        if (id.empty()) continue;
        const std::string info = Output({"xwininfo", "-id", id});
        if (info.find("Map State") == std::string::npos) continue;  // gone meanwhile
        XWindow w;
        w.id = id;
        w.viewable = info.find("Map State: IsViewable") != std::string::npos;
        w.x = Field(info, "Absolute upper-left X:");
        w.y = Field(info, "Absolute upper-left Y:");
        w.width = Field(info, "Width:");
        w.height = Field(info, "Height:");
        windows.push_back(w);
    }
    return windows;
}

inline std::vector<XWindow> Viewable(const std::string& title)
{
    std::vector<XWindow> shown;
    for (const XWindow& w : Windows(title)) {
        if (w.viewable) shown.push_back(w);
    }
    return shown;
}

// A click of the left button at a point of the screen, and keys, as a user's.
// Away again after a click on a button, so that it is not drawn lit by the
// pointer over it; not after opening a menu, which follows the pointer.
inline void Click(int x, int y, bool away = true)
{
    Output({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
    if (away) Output({"xdotool", "mousemove", "--sync", "0", "0"});
}
inline void Keys(const std::vector<std::string>& keys)
{
    std::vector<std::string> words{"xdotool", "key", "--delay", "50"};
    words.insert(words.end(), keys.begin(), keys.end());
    Output(words);
}

// A screenshot of the screen kept under `path` (PNG); the colour of the
// pixel at (x, y) as "rrggbb".
inline std::string Screenshot(const std::string& path, int x = 0, int y = 0)
{
    const std::string out = Output({"/usr/bin/python3", NODRAL_SCREENSHOT, path,
                                    "--pixel=" + std::to_string(x) + "," + std::to_string(y)});
    const size_t at = out.rfind(' ');
    return at == std::string::npos ? std::string() : out.substr(at + 1, 6);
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
    for (pid_t pid : DisplayPrograms()) {
        if (pid > 0) kill(pid, SIGTERM);  // never -1: that is every process of the user
    }
}
inline void AddDisplayProgram(pid_t pid)
{
    static const bool registered = std::atexit(EndDisplayPrograms) == 0;
    (void)registered;
    if (pid > 0) DisplayPrograms().push_back(pid);
}

// How a display, or its window manager, came up: a program that is not
// installed skips a test; one that is there and does not come up fails it.
enum class Started { yes, notInstalled, failed };

// Starting an X server and a Python program on a machine busy with other
// builds can take long: the wait for them is longer than for the rest.
constexpr int kStartSeconds = 180;

class Display {
  public:
    // Starts Xvfb and the tray; `folder` receives the tray's log.
    Started Start(const std::string& folder)
    {
        if (!HaveProgram("Xvfb")) return Started::notInstalled;
        int fds[2];
        if (pipe(fds) != 0) return Started::failed;
        const std::string fd = std::to_string(fds[1]);
        xvfb = Spawn({"Xvfb", "-displayfd", fd, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        AddDisplayProgram(xvfb);
        if (xvfb <= 0 || number.empty()) return Started::failed;
        name = ":" + number;
        setenv("DISPLAY", name.c_str(), 1);
        std::filesystem::create_directories(folder);
        trayLog = folder + "/tray.log";
        // Debian's interpreter: the Xlib binding is its package.
        tray = Spawn({"/usr/bin/python3", NODRAL_TRAY_MANAGER}, trayLog.c_str());
        AddDisplayProgram(tray);
        const bool ready =
            tray > 0 && WaitFor([&] { return ReadFile(trayLog).find("ready") != std::string::npos; }, kStartSeconds);
        return ready ? Started::yes : Started::failed;
    }
    // A real window manager (openbox) on the display, for the faults that
    // show only with one: frames, placement, size hints, the close button.
    Started StartWindowManager()
    {
        if (!HaveProgram("openbox")) return Started::notInstalled;
        wm = Spawn({"openbox", "--sm-disable"});
        AddDisplayProgram(wm);
        // Ready once it has announced itself on the root window.
        const bool ready = wm > 0 && WaitFor([] {
            return Output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
        }, kStartSeconds);
        return ready ? Started::yes : Started::failed;
    }
    ~Display()
    {
        Stop(wm);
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
    pid_t wm = -1;
};

}  // namespace panel_test
