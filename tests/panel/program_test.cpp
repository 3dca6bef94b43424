// NodralPan as its own OS process: the command-line switches, the hand-over
// of a second launch to the running instance, the settings file, and the
// device seen through a device host (`nodral host`), on an X display with a
// system tray of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>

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
        if (!display.Start(folder)) GTEST_SKIP() << "no Xvfb: the panel tests need an X display (scripts/setup.sh installs it)";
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
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(folder + "/runtime/nodral/NodralPan"); }));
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
// window was never shown, so the framework's state string is still its
// initial one. The next start restores that 256 x 256 through the
// constrainer, which keeps the height and fits the width to the ratio
// (panel area 495 x 232).
TEST_F(ProgramTest, InitStoresTheWindowStateAndEndsWithItsExitCode)
{
    EXPECT_EQ(Run("/init"), 4321 & 0xFF);
    EXPECT_EQ(WindowPosition(), "50 50 256 256");
    StartPanel("/TOFRONT");
    EXPECT_EQ(EndPanel(), 0);
    EXPECT_EQ(WindowPosition(), "50 50 495 256");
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
    EXPECT_FALSE(std::filesystem::exists(folder + "/runtime/nodral/NodralPan"));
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
