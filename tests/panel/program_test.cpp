// NodralPan as its own OS process: the command-line switches, the hand-over
// of a second launch to the running instance, the settings file, and the
// device seen through a device host (`nodral host`), on an X display with a
// system tray of the test's own.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <regex>

#include "tests/panel/display.h"

namespace {

using panel_test::ReadFile;
using panel_test::Spawn;
using panel_test::WaitFor;

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        folder = ::testing::TempDir() + "panel-program-" + std::to_string(getpid());
        std::filesystem::create_directories(folder + "/config");
        std::filesystem::create_directories(folder + "/runtime");
        const panel_test::Started started = display.Start(folder);
        if (started == panel_test::Started::notInstalled) {
            GTEST_SKIP() << "no Xvfb: the panel tests need an X display (scripts/setup.sh installs it)";
        }
        ASSERT_EQ(started, panel_test::Started::yes) << "the X display or its tray did not come up: "
                                                     << ReadFile(display.trayLog);
        setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (folder + "/runtime").c_str(), 1);
        setenv("NODRAL_MACHINE", (folder + "/machine").c_str(), 1);
    }
    void TearDown() override
    {
        for (pid_t* pid : {&panel, &host}) panel_test::Stop(*pid);
        std::filesystem::remove_all(folder);
    }

    // Runs the program to its end; its exit status.
    int Run(const std::string& commandLine)
    {
        const pid_t pid = Spawn({NODRAL_PANEL_PROGRAM, commandLine});
        return Wait(pid);
    }
    static int Wait(pid_t pid)
    {
        int status = 0;
        if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void StartPanel(const std::string& commandLine = "")
    {
        panel = commandLine.empty() ? Spawn({NODRAL_PANEL_PROGRAM}) : Spawn({NODRAL_PANEL_PROGRAM, commandLine});
        ASSERT_GT(panel, 0);
        // Ready for a second launch once it listens for one.
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(HandoverSocket()); }));
    }
    int EndPanel()
    {
        EXPECT_EQ(Run("/shutdown"), 0);
        const int status = Wait(panel);
        panel = -1;
        return status;
    }

    void StartHost(bool device)
    {
        host = device ? Spawn({NODRAL_TOOL, "host"}) : Spawn({NODRAL_TOOL, "host", "--no-device"});
        ASSERT_GT(host, 0);
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(folder + "/machine"); }));
    }
    std::string Ctl(const std::vector<std::string>& commands)
    {
        std::vector<std::string> words{NODRAL_TOOL, "ctl", "--host"};
        words.insert(words.end(), commands.begin(), commands.end());
        const std::string out = folder + "/ctl.out";
        Wait(Spawn(words, out.c_str()));
        return ReadFile(out);
    }

    void HostCommand(const char* command) { EXPECT_EQ(Wait(Spawn({NODRAL_TOOL, "host", command})), 0) << command; }

    // Where the running instance of this user and display listens.
    static std::string HandoverSocket()
    {
        return std::string(getenv("XDG_RUNTIME_DIR")) + "/nodral/NodralPan@" + getenv("DISPLAY");
    }
    // Runs the program with a bound on its run; false when it is still
    // running then (it is ended), else its exit status in `status`.
    bool RunBounded(const std::string& commandLine, int* status)
    {
        const pid_t pid = Spawn({NODRAL_PANEL_PROGRAM, commandLine});
        if (pid <= 0) return false;
        int raw = 0;
        const bool ended = WaitFor([&] { return waitpid(pid, &raw, WNOHANG) == pid; });
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return false;
        }
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return true;
    }
    bool PanelRunning() const { return panel > 0 && waitpid(panel, nullptr, WNOHANG) == 0; }

    std::string SettingsFile() const
    {
        return folder + "/config/Nodral Asio Settings/Nodral Asio Settings.settings";
    }
    std::string WindowPosition() const
    {
        std::smatch match;
        const std::string text = ReadFile(SettingsFile());
        return std::regex_search(text, match, std::regex("name=\"WindowPosition\" val=\"([^\"]*)\"")) ? match[1].str()
                                                                                                      : "(none)";
    }

    std::string folder;
    panel_test::Display display;
    pid_t panel = -1;
    pid_t host = -1;
};

TEST_F(ProgramTest, ShutdownWithNoInstanceRunningEndsAtOnceAndCreatesNothing)
{
    EXPECT_EQ(Run("/shutdown"), 0);
    EXPECT_FALSE(std::filesystem::exists(folder + "/config/Nodral Asio Settings"));
}

// Linux keeps 8 bits of an exit status: 4321 arrives as 4321 & 0xFF. The
// window was never shown; what is stored is where it was built, centred on
// the 1280 x 1024 screen, and the next start keeps it there.
TEST_F(ProgramTest, InitStoresTheCentredWindowAndEndsWithItsExitCode)
{
    EXPECT_EQ(Run("/init"), 4321 & 0xFF);
    EXPECT_EQ(WindowPosition(), "448 410 384 204");
    StartPanel("/TOFRONT");
    EXPECT_EQ(EndPanel(), 0);
    EXPECT_EQ(WindowPosition(), "448 410 384 204");
}

TEST_F(ProgramTest, ASecondLaunchHandsItsCommandLineToTheRunningInstance)
{
    StartPanel("/TOFRONT");  // shown centred, 384 x 204 on the 1280 x 1024 screen
    EXPECT_EQ(Run("/TOFRONT"), 0);  // only brings the window up
    EXPECT_EQ(Run("anything"), 0);
    EXPECT_EQ(waitpid(panel, nullptr, WNOHANG), 0) << "the first instance ended";
    EXPECT_EQ(Run("/SHUTDOWN"), 0);  // the case does not matter
    int status = 0;
    ASSERT_EQ(waitpid(panel, &status, 0), panel);
    panel = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Written at shutdown: where the window was shown.
    EXPECT_EQ(WindowPosition(), "448 410 384 204");
    // Restored at the next start, and kept although never shown.
    StartPanel();
    EXPECT_EQ(EndPanel(), 0);
    EXPECT_EQ(WindowPosition(), "448 410 384 204");
    EXPECT_FALSE(std::filesystem::exists(HandoverSocket()));
}

TEST_F(ProgramTest, TheDeviceOfTheDeviceHostBringsTheTrayIconAndDefaultRestoresIt)
{
    StartHost(true);
    ASSERT_NE(Ctl({"set-buffer", "512", "set-latency", "6", "get"}).find("buffer=512"), std::string::npos);
    StartPanel();
    EXPECT_TRUE(WaitFor([&] { return display.Count("dock") == 1; })) << ReadFile(display.trayLog);
    // A running instance launched with "/default" runs Factory Defaults on the device.
    EXPECT_EQ(Run("/default"), 0);
    EXPECT_TRUE(WaitFor([&] {
        const std::string state = Ctl({"get"});
        return state.find("buffer=256") != std::string::npos && state.find("latency=4") != std::string::npos;
    }));
    EXPECT_EQ(EndPanel(), 0);
    EXPECT_TRUE(WaitFor([&] { return display.Count("gone") == 1; }));
}

TEST_F(ProgramTest, ADeviceHostWithoutTheDeviceGivesNoTrayIcon)
{
    StartHost(false);
    StartPanel();
    EXPECT_EQ(Run("/TOFRONT"), 0);
    EXPECT_EQ(EndPanel(), 0);
    EXPECT_EQ(display.Count("dock"), 0);
}

}  // namespace

namespace {

// Unplugging and plugging the device through the device host: the tray icon
// goes and comes back.
TEST_F(ProgramTest, UnpluggingAndPluggingTheDeviceRemovesAndCreatesTheTrayIcon)
{
    StartHost(true);
    StartPanel();
    ASSERT_TRUE(WaitFor([&] { return display.Count("dock") == 1; })) << ReadFile(display.trayLog);
    HostCommand("unplug");
    EXPECT_TRUE(WaitFor([&] { return display.Count("gone") == 1; })) << ReadFile(display.trayLog);
    HostCommand("plug-in");
    EXPECT_TRUE(WaitFor([&] { return display.Count("dock") == 2; })) << ReadFile(display.trayLog);
    EXPECT_EQ(EndPanel(), 0);
    EXPECT_TRUE(WaitFor([&] { return display.Count("gone") == 2; })) << ReadFile(display.trayLog);
}

}  // namespace

namespace {

// A raw connection to the running instance's hand-over socket.
int ConnectTo(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A peer that connects and says nothing does not hold a launch up for good,
// one that sends megabytes is cut off, and the instance keeps serving.
TEST_F(ProgramTest, TheHandOverOutlastsASilentPeerAndRefusesGarbage)
{
    StartPanel();
    const int silent = ConnectTo(HandoverSocket());
    ASSERT_GE(silent, 0);
    int status = -1;
    EXPECT_TRUE(RunBounded("/TOFRONT", &status)) << "a second launch still waits behind a silent peer";
    EXPECT_EQ(status, 0);
    close(silent);

    const int garbage = ConnectTo(HandoverSocket());
    ASSERT_GE(garbage, 0);
    const std::string block(1 << 16, 'x');
    size_t sent = 0;
    for (ssize_t wrote = 0; sent < (size_t{64} << 20); sent += static_cast<size_t>(wrote)) {
        wrote = send(garbage, block.data(), block.size(), MSG_NOSIGNAL);
        if (wrote <= 0) break;
    }
    close(garbage);
    EXPECT_LT(sent, size_t{64} << 20) << "64 MiB taken as a command line";
    EXPECT_TRUE(RunBounded("/TOFRONT", &status));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(PanelRunning());
    EXPECT_EQ(EndPanel(), 0);
}

// One instance per user session: another display, or another user (here
// another runtime folder, which is per user), gets an instance of its own.
TEST_F(ProgramTest, OneInstancePerUserAndDisplay)
{
    StartPanel();
    const std::string firstDisplay = getenv("DISPLAY");
    const std::string firstRuntime = getenv("XDG_RUNTIME_DIR");
    panel_test::Display other;
    ASSERT_EQ(other.Start(folder + "/other"), panel_test::Started::yes);  // now $DISPLAY
    std::filesystem::create_directories(folder + "/runtime2");
    struct Session {
        std::string display, runtime;
    };
    for (const Session& session : {Session{other.name, firstRuntime}, Session{firstDisplay, folder + "/runtime2"}}) {
        SCOPED_TRACE(session.display + " " + session.runtime);
        setenv("DISPLAY", session.display.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", session.runtime.c_str(), 1);
        pid_t second = Spawn({NODRAL_PANEL_PROGRAM});
        EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(HandoverSocket()); }))
            << "the launch ended: " << (waitpid(second, nullptr, WNOHANG) == second);
        EXPECT_EQ(Run("/shutdown"), 0);
        EXPECT_EQ(Wait(second), 0);
    }
    setenv("DISPLAY", firstDisplay.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", firstRuntime.c_str(), 1);
    EXPECT_TRUE(PanelRunning());
    EXPECT_EQ(EndPanel(), 0);
}

// As a user meets the program, with a window manager and without one.
class DesktopTest : public ProgramTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        if (IsSkipped()) return;
        if (!GetParam()) return;
        const panel_test::Started started = display.StartWindowManager();
        if (started == panel_test::Started::notInstalled) GTEST_SKIP() << "no openbox (scripts/setup.sh installs it)";
        ASSERT_EQ(started, panel_test::Started::yes) << "openbox did not come up";
    }
    std::string Shot(const std::string& name, int x = 0, int y = 0)
    {
        return panel_test::Screenshot(std::string(NODRAL_SCREENSHOTS) + "/" + name + (GetParam() ? "-wm" : "") + ".png",
                                      x, y);
    }
    // The one window of that title on screen, once there is one.
    panel_test::XWindow Shown(const std::string& title = "Nodral Asio Settings")
    {
        panel_test::XWindow shown;
        EXPECT_TRUE(WaitFor([&] { return One(&shown, title); })) << title;
        return shown;
    }
    // The one main window, once it shows at (x, y) at the least size: a
    // window manager frames a new window a moment after it is mapped, and
    // the program then puts it back where it asked for it. Clicks and sizes
    // go to the window only once it is there.
    bool ShownAt(int x, int y, panel_test::XWindow* window)
    {
        const bool there = WaitFor([&] {
            return One(window) && window->x == x && window->y == y && window->width == 384 && window->height == 204;
        });
        EXPECT_TRUE(there) << window->x << " " << window->y << " " << window->width << " x " << window->height;
        return there;
    }
    // Keys reach the menu only once it is up (JUCE names its window "menu").
    void OpenFileMenu(const panel_test::XWindow& window)
    {
        panel_test::Click(window.x + 15, window.y + 12, false);
        EXPECT_TRUE(WaitFor([] { return !panel_test::Viewable("menu").empty(); }));
    }
    static bool One(panel_test::XWindow* window, const std::string& title = "Nodral Asio Settings")
    {
        const std::vector<panel_test::XWindow> shown = panel_test::Viewable(title);
        if (shown.size() != 1) return false;
        *window = shown.front();
        return true;
    }
};

// Button faces on screen (panel 384 x 204: columns at 13, 133, 253, 100
// wide; rows at 47, 72, 97, 121, 146, 171, 22 high), read 6 pixels in from
// the left edge: white when on, grey when off.
constexpr int kColumns[] = {13, 133, 253};
constexpr int kRows[] = {47, 72, 97, 121, 146, 171};

TEST_P(DesktopTest, StartsHiddenAndTheWindowItShowsWorks)
{
    StartHost(true);
    StartPanel();
    ASSERT_TRUE(WaitFor([&] { return display.Count("dock") == 1; })) << ReadFile(display.trayLog);
    ASSERT_TRUE(WaitFor([&] {
        return panel_test::Windows("Nodral Asio Settings").size() == 1 && panel_test::Windows("About").size() == 1;
    }));
    Shot("start");
    EXPECT_TRUE(panel_test::Viewable("Nodral Asio Settings").empty()) << "the main window shows at start";
    EXPECT_TRUE(panel_test::Viewable("About").empty()) << "the About window shows at start";

    EXPECT_EQ(Run("/TOFRONT"), 0);
    panel_test::XWindow window;
    ASSERT_TRUE(ShownAt(448, 410, &window));  // centred on the 1280 x 1024 screen
    const auto face = [&](int column, int row, const std::string& name) {
        return Shot(name, window.x + kColumns[column] + 6, window.y + kRows[row] + 11);
    };
    // A click on "128 samples" reaches the device and the display follows it.
    panel_test::Click(window.x + kColumns[2] + 50, window.y + kRows[2] + 11);
    EXPECT_TRUE(WaitFor([&] { return Ctl({"get"}).find("buffer=128") != std::string::npos; }));
    EXPECT_TRUE(WaitFor([&] { return face(2, 2, "clicked") == "ffffff"; }));
    // Another process changes the USB buffer size value: the column follows.
    Ctl({"set-latency", "3"});
    EXPECT_TRUE(WaitFor([&] { return face(1, 1, "latency-3") == "ffffff" && face(1, 2, "latency-3") != "ffffff"; }));

    if (!GetParam()) {
        // "File", then "About" by keys: the dialog is the picture alone, and
        // Escape closes it. Without a window manager only: under openbox the
        // File menu opened by an xdotool click does not come up reliably on a
        // busy machine (not yet understood: it fails as often with the window
        // placed and active first), and a test must give one verdict.
        OpenFileMenu(window);
        panel_test::Keys({"Down", "Down", "Return"});
        const panel_test::XWindow about = Shown("About");
        EXPECT_EQ(about.width, 513);
        EXPECT_EQ(about.height, 212);
        Shot("about-shown");
        panel_test::Keys({"Escape"});
        EXPECT_TRUE(WaitFor([&] { return panel_test::Viewable("About").empty(); }));
    } else {
        // The window manager's close hides the window; the program runs on.
        // Alt+F4 closes the window the window manager holds active, which it
        // records on the root window once it has handled the click.
        panel_test::Click(window.x + 100, window.y + 12, false);
        EXPECT_TRUE(WaitFor([&] { return panel_test::Output({"xdotool", "getactivewindow"}) == window.id + "\n"; }));
        panel_test::Keys({"Escape", "alt+F4"});
        EXPECT_TRUE(WaitFor([&] { return panel_test::Viewable("Nodral Asio Settings").empty(); }));
    }
    EXPECT_TRUE(PanelRunning());
    EXPECT_EQ(EndPanel(), 0);
}

// The window shows where it was, to the pixel: after a second launch (which
// sets "always on top" and back, re-creating the native window each time;
// the menu's "Always on top" does the same) and at the next start from the
// saved position.
TEST_P(DesktopTest, TheWindowStaysWhereItWasAcrossStartsAndAlwaysOnTop)
{
    const auto at = [&](int x, int y) {
        panel_test::XWindow w;
        return ShownAt(x, y, &w);
    };
    StartPanel();
    EXPECT_EQ(Run("/TOFRONT"), 0);
    at(448, 410);  // centred on the 1280 x 1024 screen
    EXPECT_EQ(Run("/TOFRONT"), 0);
    at(448, 410);
    Shot("kept");
    EXPECT_EQ(EndPanel(), 0);
    EXPECT_EQ(WindowPosition(), "448 410 384 204");
    StartPanel();
    EXPECT_EQ(Run("/TOFRONT"), 0);
    at(448, 410);
    EXPECT_EQ(EndPanel(), 0);
    EXPECT_EQ(WindowPosition(), "448 410 384 204");
}

// However the window is sized (here as a window manager or another program
// asks the X server), the client area stays within 384 x 204 and 768 x 384
// with the panel area below the menu bar at 384 : 180; a window manager is
// told those limits.
TEST_P(DesktopTest, EveryResizeKeepsTheLimitsAndTheRatio)
{
    StartPanel();
    EXPECT_EQ(Run("/TOFRONT"), 0);
    panel_test::XWindow window;
    ASSERT_TRUE(ShownAt(448, 410, &window));
    if (GetParam()) {
        std::string hints;
        EXPECT_TRUE(WaitFor([&] {
            hints = panel_test::Output({"xprop", "-id", window.id, "WM_NORMAL_HINTS"});
            return hints.find("minimum size: 384 by 204") != std::string::npos &&
                   hints.find("maximum size: 768 by 384") != std::string::npos;
        })) << hints;
    }
    const auto kept = [](const panel_test::XWindow& w) {
        const int panelHeight = w.height - 24;
        return w.width >= 384 && w.width <= 768 && std::abs(panelHeight * 384 - w.width * 180) <= 384;
    };
    const struct {
        int width, height;
    } asks[] = {{2000, 1500}, {300, 100}, {600, 260}, {400, 380}};
    for (const auto& ask : asks) {
        SCOPED_TRACE(std::to_string(ask.width) + " x " + std::to_string(ask.height));
        const panel_test::XWindow before = window;
        panel_test::Output({"xdotool", "windowsize", window.id, std::to_string(ask.width), std::to_string(ask.height)});
        EXPECT_TRUE(WaitFor([&] {
            return One(&window) && (window.width != before.width || window.height != before.height) && kept(window);
        })) << window.width << " x " << window.height;
        EXPECT_EQ(window.x, before.x);
        EXPECT_EQ(window.y, before.y);
    }
    Shot("resized");
    EXPECT_EQ(EndPanel(), 0);
}

INSTANTIATE_TEST_SUITE_P(WindowManager, DesktopTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "openbox" : "none"; });

}  // namespace

namespace {

// A device host that ends (SIGTERM) or is killed is a removed device to the
// program, and one that starts again an arrival, as Windows reports a
// device unplugged and plugged in.
TEST_F(ProgramTest, ALostDeviceHostIsARemovedDeviceAndOneThatComesBackAnArrival)
{
    StartHost(true);
    StartPanel();
    ASSERT_TRUE(WaitFor([&] { return display.Count("dock") == 1; })) << ReadFile(display.trayLog);
    int docks = 1;
    for (int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
        kill(host, signal);
        Wait(host);
        host = -1;
        std::filesystem::remove(folder + "/machine");  // a killed host leaves its socket
        EXPECT_TRUE(WaitFor([&] { return display.Count("gone") == docks; })) << ReadFile(display.trayLog);
        StartHost(true);
        ++docks;
        EXPECT_TRUE(WaitFor([&] { return display.Count("dock") == docks; })) << ReadFile(display.trayLog);
    }
    // The device of the new host is the one the program works with.
    ASSERT_NE(Ctl({"set-buffer", "512", "get"}).find("buffer=512"), std::string::npos);
    EXPECT_EQ(Run("/default"), 0);
    EXPECT_NE(Ctl({"get"}).find("buffer=256"), std::string::npos);
    EXPECT_EQ(EndPanel(), 0);
}

}  // namespace
