// The settings program's panel and window in this process, on an X display of
// the test's own: a machine with the simulated device (or a stand-in) behind
// the in-process link, the framework's message loop and the Win32 model's
// queue pumped on this thread, as the program's own loop does.
#include <gtest/gtest.h>

#include <juce_gui_extra/juce_gui_extra.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <thread>

#include "common/panel_device.h"
#include "panel/application.h"
#include "panel/main_component.h"
#include "panel/pipe_message.h"
#include "shared/guids.h"
#include "tests/common/common_fixture.h"
#include "tests/panel/display.h"

namespace {

using nodral::MainComponent;
using MainWindow = nodral::Nodral25Application::MainWindow;

// Non-null only when the display and its tray came up. PanelTest::SetUp asserts this, so the tests
// use it without further checks.
panel_test::Display* g_display = nullptr;

// One display and one framework instance for the whole test program.
class FrameworkEnvironment : public ::testing::Environment {
  public:
    // Runs once before any test. The folder is named by process id, so that test programs running
    // at once keep their tray logs apart. If start-up fails, the display is dropped and `started`
    // records why.
    void SetUp() override
    {
        folder = ::testing::TempDir() + "panel-" + std::to_string(getpid());
        std::filesystem::create_directories(folder);
        display = std::make_unique<panel_test::Display>();
        started = display->Start(folder);
        if (started != panel_test::Started::yes) {
            display.reset();
            return;
        }
        g_display = display.get();
        // As a program would be: the framework installs its X error handlers
        // only for one (without them an X error ends the process).
        juce::JUCEApplicationBase::createInstance = [] { return static_cast<juce::JUCEApplicationBase*>(nullptr); };
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override
    {
        // The framework is shut down before the display, so that it lets go of the X server while
        // that server still runs.
        juce.reset();
        g_display = nullptr;
        display.reset();
        std::filesystem::remove_all(folder);
    }

    // Xvfb missing skips the tests; one that did not come up fails them.
    panel_test::Started started = panel_test::Started::failed;

  private:
    std::string folder;
    std::unique_ptr<panel_test::Display> display;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};
// Registered during static initialisation. gtest owns the environment; the pointer is kept only to
// read `started`.
FrameworkEnvironment* const kEnvironment =
    static_cast<FrameworkEnvironment*>(::testing::AddGlobalTestEnvironment(new FrameworkEnvironment));

class PanelTest : public common_test::CommonTest {
  protected:
    void SetUp() override
    {
        // Skips when Xvfb is missing. A display that was installed but did not come up leaves
        // g_display null, and the next assertion fails the test.
        if (kEnvironment->started == panel_test::Started::notInstalled) {
            GTEST_SKIP() << "no Xvfb: the panel tests need an X display (scripts/setup.sh installs it)";
        }
        ASSERT_NE(g_display, nullptr) << "the X display or its tray did not come up";
        // Each test program writes its configuration under its own temporary folder, which
        // TearDown removes.
        config = ::testing::TempDir() + "panel-config-" + std::to_string(getpid());
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
    void TearDown() override
    {
        // The window goes first, before its configuration folder is removed.
        window.reset();
        std::filesystem::remove_all(config);
    }

    // Valid only after OpenWindow. Tests that build a MainComponent of their own do not use it.
    MainComponent& Panel() { return *window->panel(); }

    void OpenWindow() { window = std::make_unique<MainWindow>(nodral::kApplicationName, true); }

    // Runs the framework's messages and the Win32 model's until `done`.
    bool RunUntil(const std::function<bool()>& done, int seconds = 60)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            PumpMessages();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
        }
    }
    void RunFor(int milliseconds) { juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds); }

    // The buttons that are on, by text, in display order.
    std::vector<std::string> OnButtons()
    {
        std::vector<std::string> on;
        auto add = [&](juce::TextButton& b) {
            if (b.getToggleState()) on.push_back(b.getButtonText().toStdString());
        };
        add(Panel().sampleRate());
        for (int i = 0; i < 6; ++i) add(Panel().usbBuffer(i));
        for (int i = 0; i < 6; ++i) add(Panel().latency(i));
        return on;
    }
    int EnabledButtons()
    {
        // 1 + 6 + 6 = 13 when every button is enabled, which is the count the tests wait for after
        // plugging in.
        int enabled = Panel().sampleRate().isEnabled() ? 1 : 0;
        for (int i = 0; i < 6; ++i) enabled += (Panel().usbBuffer(i).isEnabled() ? 1 : 0) + (Panel().latency(i).isEnabled() ? 1 : 0);
        return enabled;
    }

    std::string config;
    std::unique_ptr<MainWindow> window;
};

struct LayoutCase {
    int width, height;
    int columns[3], columnWidth;
    int labelY, labelHeight;
    int rows[6], rowHeight;
};

TEST_F(PanelTest, LayoutOfTheLiveComponentsAtThreeSizes)
{
    // 384 x 228 is the panel's default size and 384 x 204 the reset window's. 768 x 384 is the
    // largest the constrainer allows: 360 plus the 24-pixel menu bar. Columns are 120 apart at 384
    // wide and 240 apart at 768 wide.
    const LayoutCase cases[] = {
        {384, 228, {13, 133, 253}, 100, 23, 30, {51, 78, 106, 134, 162, 190}, 24},
        {384, 204, {13, 133, 253}, 100, 23, 26, {47, 72, 97, 121, 146, 171}, 22},
        {768, 384, {27, 267, 507}, 200, 27, 52, {70, 119, 169, 218, 267, 317}, 44},
    };
    MainComponent panel;
    EXPECT_EQ(panel.getWidth(), 384);
    EXPECT_EQ(panel.getHeight(), 228);
    EXPECT_EQ(panel.getMenuBarHeight(), 24);
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        panel.setSize(c.width, c.height);
        // The menu bar keeps its 24-pixel height at every size; only its width follows the panel.
        EXPECT_EQ(panel.getMenuBar().getBounds(), juce::Rectangle<int>(0, 0, c.width, 24));
        juce::Label* labels[] = {&panel.sampleRateHeading(), &panel.usbBufferHeading(), &panel.latencyHeading()};
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(labels[k]->getBounds(), juce::Rectangle<int>(c.columns[k], c.labelY, c.columnWidth, c.labelHeight));
        }
        EXPECT_EQ(panel.sampleRate().getBounds(), juce::Rectangle<int>(c.columns[0], c.rows[0], c.columnWidth, c.rowHeight));
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(panel.usbBuffer(i).getBounds(), juce::Rectangle<int>(c.columns[1], c.rows[i], c.columnWidth, c.rowHeight));
            EXPECT_EQ(panel.latency(i).getBounds(), juce::Rectangle<int>(c.columns[2], c.rows[i], c.columnWidth, c.rowHeight));
        }
    }
}

TEST_F(PanelTest, AResetWindowHasThePanelAreaOfTheBackgroundCentredAndHidden)
{
    OpenWindow();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(Panel().getWidth(), 384);
    EXPECT_EQ(Panel().getHeight(), 204);
    const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    // The window is centred on the primary display's user area, not on the whole screen.
    EXPECT_EQ(window->getBounds().getCentre(), screen.getCentre()) << window->getBounds().toString();
    auto* constrainer = window->boundsConstrainer();
    ASSERT_NE(constrainer, nullptr);
    // Limits and ratio apply to the panel below the menu bar. 204 minus 24 is 180, so the ratio is
    // 384 / 180 and the maximum of 768 x 360 is exactly twice the minimum.
    EXPECT_EQ(constrainer->menuBarHeight, 24);
    EXPECT_EQ(constrainer->getMinimumWidth(), 384);
    EXPECT_EQ(constrainer->getMinimumHeight(), 180);
    EXPECT_EQ(constrainer->getMaximumWidth(), 768);
    EXPECT_EQ(constrainer->getMaximumHeight(), 360);
    EXPECT_DOUBLE_EQ(constrainer->getFixedAspectRatio(), 384.0 / 180.0);
}

TEST_F(PanelTest, TheConstrainerKeepsTheCornerAndThePanelRatioWhileAnEdgeIsDragged)
{
    OpenWindow();
    nodral::BorderBoundsConstrainer& c = *window->boundsConstrainer();
    struct Drag {
        juce::Rectangle<int> proposal;
        bool top, left, bottom, right;
        juce::Rectangle<int> expected;
    };
    const juce::BorderSize<int> frames[] = {{0, 0, 0, 0}, {30, 4, 6, 5}};
    for (const auto& frame : frames) {
        // The same drags are run with and without a window frame. The frame is added to both the
        // proposal and the expectation, so it never enters the ratio.
        c.frameBorder = frame;
        const int fw = frame.getLeftAndRight();
        const int fh = frame.getTopAndBottom();
        // For example, the right edge out to 500 gives 500 * 180 / 384 = 234.375, so 234, plus 24
        // for the menu bar. The bottom edge to 264 gives (264 - 24) * 384 / 180 = 512 wide. The
        // left edge at 424 wide gives 198.75, so 199.
        const Drag drags[] = {
            // Right edge out: the height follows the width.
            {{100, 50, 500 + fw, 228 + fh}, false, false, false, true, {100, 50, 500 + fw, 234 + 24 + fh}},
            // Bottom edge down: the width follows the height.
            {{100, 50, 384 + fw, 264 + fh}, false, false, true, false, {100, 50, 512 + fw, 264 + fh}},
            // Left edge: the proposed corner stays where it was proposed.
            {{60, 50, 424 + fw, 204 + fh}, false, true, false, false, {60, 50, 424 + fw, 199 + 24 + fh}},
            // Top edge, far too small and far too large.
            {{100, 90, 384 + fw, 60 + fh}, true, false, false, false, {100, 90, 384 + fw, 204 + fh}},
            {{100, 50, 2000 + fw, 1500 + fh}, false, false, true, true, {100, 50, 768 + fw, 384 + fh}},
        };
        for (const Drag& drag : drags) {
            SCOPED_TRACE(drag.proposal.toString() + " frame " + std::to_string(frame.getTop()));
            juce::Rectangle<int> bounds = drag.proposal;
            // The previous bounds are the reset window's 384 x 204 at (100, 50). The edge flags
            // tell the constrainer which side is moving, and so which size follows the other.
            c.checkBounds(bounds, {100, 50, 384 + fw, 204 + fh}, {}, drag.top, drag.left, drag.bottom, drag.right);
            EXPECT_EQ(bounds, drag.expected) << bounds.toString();
        }
    }
}

TEST(PipeMessage, TheRecordIsLcTheDigitsANulAndZeros)
{
    const struct {
        uint32_t samples;
        const char* text;
    } cases[] = {{128, "lc128"}, {32, "lc32"}, {1024, "lc1024"}, {0, "lc0"}, {4294967295u, "lc4294967295"}};
    for (const auto& c : cases) {
        const nodral::BufferSizeRecord record = nodral::BuildBufferSizeMessage(c.samples);
        ASSERT_EQ(record.size(), 20u);
        nodral::BufferSizeRecord expected{};
        std::memcpy(expected.data(), c.text, std::strlen(c.text));
        EXPECT_EQ(record, expected) << c.samples;
    }
}

TEST_F(PanelTest, WithoutADeviceEveryButtonIsDisabledAndNoTrayIconExists)
{
    OpenWindow();
    EXPECT_EQ(EnabledButtons(), 0);
    EXPECT_TRUE(OnButtons().empty());
    EXPECT_EQ(Panel().getTrayIcon(), nullptr);
    // With no device there is no polling. The hide timer is still running, since it starts with
    // the window.
    EXPECT_FALSE(Panel().isTimerRunning(MainComponent::pollTimerId));
    EXPECT_TRUE(Panel().isTimerRunning(MainComponent::hideTimerId));
}

TEST_F(PanelTest, ArrivalShowsTheDeviceAndRemovalClearsItAndThePollFollowsAnotherProcess)
{
    OpenWindow();
    machine.PlugIn();
    // Plugging in enables all 13 buttons once the arrival has been handled on this thread's loops.
    ASSERT_TRUE(RunUntil([&] { return EnabledButtons() == 13; }));
    ASSERT_TRUE(nodral::panel_device::ReadSettings());
    const std::string usbValue = std::to_string(nodral::panel_device::Settings().latency);
    const std::string samples = std::to_string(nodral::panel_device::GetBufferSize()) + " samples";
    EXPECT_EQ(OnButtons(), (std::vector<std::string>{"96000 Hz", usbValue, samples}));
    ASSERT_NE(Panel().getTrayIcon(), nullptr);
    EXPECT_TRUE(Panel().getTrayIcon()->isOnDesktop());
    // The tray log gains exactly one "dock" line for the new icon.
    EXPECT_TRUE(RunUntil([&] { return g_display->Count("dock") == 1; }));
    EXPECT_TRUE(Panel().isTimerRunning(MainComponent::pollTimerId));
    // The poll re-reads the device every 750 ms, which is how a change made by another process
    // reaches the screen.
    EXPECT_EQ(Panel().getTimerInterval(MainComponent::pollTimerId), 750);

    // Another process (an ASIO host, say) changes the buffer size.
    um::Process& other = um::CreateProcess("asio host");
    {
        um::ProcessScope otherScope(other);
        // Made from a separate modelled process, so the panel learns of it only through its poll.
        // latency(i) stands for 32 << i samples, so 64 is latency(1).
        ASSERT_TRUE(nodral::panel_device::SetBufferSizeOnFreshHandle(64));
    }
    um::EndProcess(other);
    EXPECT_TRUE(RunUntil([&] { return Panel().latency(1).getToggleState(); }));
    EXPECT_EQ(OnButtons(), (std::vector<std::string>{"96000 Hz", usbValue, "64 samples"}));

    machine.Unplug();
    ASSERT_TRUE(RunUntil([&] { return EnabledButtons() == 0; }));
    EXPECT_TRUE(OnButtons().empty());
    EXPECT_EQ(Panel().getTrayIcon(), nullptr);
    EXPECT_FALSE(Panel().isTimerRunning(MainComponent::pollTimerId));
    // Every icon docked so far has reported "gone", so none is left in the tray.
    EXPECT_TRUE(RunUntil([&] { return g_display->Count("gone") == g_display->Count("dock"); }));

    // A device that comes back gets a new icon.
    machine.PlugIn();
    // Waiting for both conditions guards against the buttons being enabled before the new icon
    // exists.
    ASSERT_TRUE(RunUntil([&] { return EnabledButtons() == 13 && Panel().getTrayIcon() != nullptr; }));
}

// A pipe server in another modelled process that takes one connection.
class PipeServer {
  public:
    // The pipe is created inside the other process's scope, so it belongs to that process. It
    // allows one instance with 64-byte buffers.
    PipeServer()
    {
        process = &um::CreateProcess("asio host");
        um::ProcessScope scope(*process);
        pipe = CreateNamedPipeA(nodral::kSettingsPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 64, 64, 0,
                                nullptr);
        thread = std::thread([this] {
            um::ProcessScope scope(*process);
            // A client that connected, wrote and closed before this thread
            // got here makes ConnectNamedPipe fail; what it wrote is still there.
            ConnectNamedPipe(pipe, nullptr);
            uint8_t buffer[64];
            DWORD got = 0;
            // Reads until the client closes, which makes ReadFile fail or return zero bytes. Every
            // byte received is kept in order.
            while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
                received.insert(received.end(), buffer, buffer + got);
            }
            // Read from the test thread by RunUntil, which is why `done` is atomic.
            done = true;
        });
    }
    ~PipeServer()
    {
        // If no client ever came, one is connected and closed, so that ConnectNamedPipe and the
        // reads return and join does not block. The process ends only after the thread is done
        // with it.
        if (!done) {
            // Unblock the server with a connection of our own.
            HANDLE client = CreateFileA(nodral::kSettingsPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
        }
        thread.join();
        um::EndProcess(*process);
    }
    std::vector<uint8_t> received;
    std::atomic<bool> done{false};

  private:
    um::Process* process = nullptr;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    std::thread thread;
};

TEST_F(PanelTest, AClickOnALatencyButtonSetsTheDeviceAndTellsTheAsioDriverWhatItTook)
{
    OpenWindow();
    machine.PlugIn();
    ASSERT_TRUE(RunUntil([&] { return EnabledButtons() == 13; }));
    {
        PipeServer server;
        // latency(2) stands for 32 << 2 = 128 samples. The server should receive the 20-byte
        // record for 128 and nothing else.
        Panel().latency(2).triggerClick();
        ASSERT_TRUE(RunUntil([&] { return server.done.load(); }));
        const nodral::BufferSizeRecord record = nodral::BuildBufferSizeMessage(128);
        EXPECT_EQ(server.received, std::vector<uint8_t>(record.begin(), record.end()));
    }
    EXPECT_EQ(nodral::panel_device::GetBufferSize(), 128u);
    EXPECT_TRUE(Panel().latency(2).getToggleState());
    EXPECT_FALSE(Panel().latency(3).getToggleState());

    // Without a pipe server the device changes all the same.
    Panel().latency(0).triggerClick();
    // With no pipe server the click still sets the device: latency(0) is 32 samples.
    ASSERT_TRUE(RunUntil([&] { return Panel().latency(0).getToggleState(); }));
    EXPECT_EQ(nodral::panel_device::GetBufferSize(), 32u);
}

TEST_F(PanelTest, ADeviceThatKeeps256AfterARequestFor512Is256OnThePipeAndOnScreen)
{
    // The stub answers 256 whatever buffer size it is asked for, so the panel must report what the
    // device kept rather than what it asked.
    g_interfaceStub.settingsRate = 96000;
    g_interfaceStub.settingsLatency = 3;
    g_interfaceStub.bufferSizeAnswer = 256;
    PlugStub(nodral::kControlInterfaceGuid);
    OpenWindow();
    ASSERT_TRUE(RunUntil([&] { return EnabledButtons() == 13; }));
    EXPECT_EQ(OnButtons(), (std::vector<std::string>{"96000 Hz", "3", "256 samples"}));
    PipeServer server;
    // latency(4) asks for 32 << 4 = 512 samples. The pipe record and the lit button both follow
    // the 256 the stub kept, so latency(3) stays on.
    Panel().latency(4).triggerClick();
    ASSERT_TRUE(RunUntil([&] { return server.done.load(); }));
    EXPECT_EQ(g_interfaceStub.lastBufferSizeAsked, 512u);
    const nodral::BufferSizeRecord record = nodral::BuildBufferSizeMessage(256);
    EXPECT_EQ(server.received, std::vector<uint8_t>(record.begin(), record.end()));
    EXPECT_EQ(OnButtons(), (std::vector<std::string>{"96000 Hz", "3", "256 samples"}));
}

TEST_F(PanelTest, FactoryDefaultsWithADeviceAndWithout)
{
    OpenWindow();
    // Without a device the two columns are cleared and nothing is sent.
    Panel().showUsbBuffer(5);
    Panel().showLatency(64);
    // With no device, factory defaults only clears the two columns that showUsbBuffer and
    // showLatency lit just before.
    Panel().menuItemSelected(nodral::kMenuFactoryDefaults, 1);
    EXPECT_TRUE(OnButtons().empty());

    machine.PlugIn();
    ASSERT_TRUE(RunUntil([&] { return EnabledButtons() == 13; }));
    auto& settings = nodral::panel_device::Settings();
    ASSERT_TRUE(nodral::panel_device::ReadSettings());
    // Moves every value away from its default before restoring, so that each later check sees a
    // real change.
    settings.unitAMute[0] = settings.unitAMute[1] = 1;
    settings.unitAVolume[0] = settings.unitAVolume[1] = 0x100;
    settings.latency = 6;
    nodral::panel_device::WriteSettings();
    ASSERT_TRUE(nodral::panel_device::SetBufferSizeOnFreshHandle(1024));

    Panel().menuItemSelected(nodral::kMenuFactoryDefaults, 1);
    ASSERT_TRUE(nodral::panel_device::ReadSettings());
    EXPECT_EQ(settings.unitAMute[0], 0u);
    EXPECT_EQ(settings.unitAMute[1], 0u);
    EXPECT_EQ(settings.unitAVolume[0], 0u);
    EXPECT_EQ(settings.unitAVolume[1], 0u);
    EXPECT_EQ(settings.sampleRate, 96000u);
    EXPECT_EQ(settings.latency, 4u);
    // 256 samples is latency(3), 32 << 3, and that button is lit again.
    EXPECT_EQ(nodral::panel_device::GetBufferSize(), 256u);
    EXPECT_TRUE(Panel().usbBuffer(2).getToggleState());
    EXPECT_TRUE(Panel().latency(3).getToggleState());
}

// A synthetic mouse-up at (4, 4) inside the icon, with `buttons` held and a click count of 1. The
// tests pass it straight to mouseUp.
juce::MouseEvent TrayRelease(juce::Component& icon, juce::ModifierKeys buttons)
{
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    const juce::Point<float> at(4.0f, 4.0f);
    return juce::MouseEvent(source, at, buttons, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &icon, &icon, juce::Time::getCurrentTime(),
                            at, juce::Time::getCurrentTime(), 1, false);
}

TEST_F(PanelTest, MenusAndTheTrayIcon)
{
    OpenWindow();
    machine.PlugIn();
    ASSERT_TRUE(RunUntil([&] { return Panel().getTrayIcon() != nullptr; }));
    // Let the start-up timer hide the window first.
    ASSERT_TRUE(RunUntil([&] { return !Panel().isTimerRunning(MainComponent::hideTimerId); }));
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(Panel().isVisible());

    const auto ticked = [&] {
        const juce::PopupMenu menu = Panel().getMenuForIndex(0, "File");
        juce::PopupMenu::MenuItemIterator items(menu);
        // The always-on-top item must be the first item of the File menu, and its tick must follow
        // the window's state.
        return items.next() && items.getItem().itemID == nodral::kMenuAlwaysOnTop && items.getItem().isTicked;
    };
    EXPECT_EQ(Panel().getMenuBarNames(), juce::StringArray("File", "Config"));
    EXPECT_FALSE(ticked());
    Panel().menuItemSelected(nodral::kMenuAlwaysOnTop, 0);
    EXPECT_TRUE(window->isAlwaysOnTop());
    EXPECT_TRUE(ticked());
    Panel().menuItemSelected(nodral::kMenuAlwaysOnTop, 0);
    EXPECT_FALSE(window->isAlwaysOnTop());
    EXPECT_FALSE(ticked());

    // Any other action message is ignored; a release of either button shows the window.
    Panel().actionListenerCallback("something else");
    EXPECT_FALSE(window->isVisible());
    // Each button's release must show the window. Exit here only hides it again, so the next
    // button starts from a hidden window.
    for (auto buttons : {juce::ModifierKeys::leftButtonModifier, juce::ModifierKeys::rightButtonModifier}) {
        Panel().getTrayIcon()->mouseUp(TrayRelease(*Panel().getTrayIcon(), juce::ModifierKeys(buttons)));
        ASSERT_TRUE(RunUntil([&] { return window->isVisible() && Panel().isVisible(); }));
        Panel().menuItemSelected(nodral::kMenuExit, 0);
        EXPECT_FALSE(window->isVisible());
    }
}

TEST_F(PanelTest, TheAboutDialogOpensBelowThePanelAndEscapeClosesIt)
{
    OpenWindow();
    window->setVisible(true);
    Panel().setVisible(true);
    juce::DialogWindow* dialog = Panel().getAboutDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->getName(), "About");
    EXPECT_EQ(Panel().getAboutWindow()->getImage().getBounds(), juce::Rectangle<int>(0, 0, 513, 212));
    for (int round = 0; round < 2; ++round) {
        juce::Rectangle<int> shown;
        // menuItemSelected runs the dialog modally and returns only when it closes. The queued
        // call runs inside that loop, records where the dialog opened, and presses Escape.
        juce::MessageManager::callAsync([&] {
            shown = dialog->getBounds();
            static_cast<juce::Component*>(dialog)->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
        });
        Panel().menuItemSelected(nodral::kMenuAbout, 0);  // returns when the dialog closes
        // The dialog opens 50 pixels below the panel's top-left corner. The second round, after
        // the window has moved, checks that it follows the panel and that the same dialog is
        // reused.
        EXPECT_EQ(shown.getPosition(), Panel().getScreenPosition() + juce::Point<int>(0, 50));
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(Panel().getAboutDialog(), dialog);
        window->setTopLeftPosition(200, 150);
    }
}

// The painted panel, kept as screenshots: each button's face by its colour
// at its computed rectangle (on white, off grey, disabled neither).
void SaveScreenshot(const juce::Image& image, const std::string& name)
{
    juce::File file(juce::String(NODRAL_SCREENSHOTS) + "/" + name + ".png");
    // Deleted first because FileOutputStream writes at the end of an existing file. Without this,
    // an older picture would be left in front of the new one.
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat().writeImageToStream(image, out);
}

TEST_F(PanelTest, ScreenshotsShowEachButtonsStateAtItsRectangle)
{
    OpenWindow();
    const auto face = [&](const juce::Image& shot, juce::TextButton& button) {
        const auto r = button.getBounds();
        // Samples 6 pixels in from the button's left edge, on its centre row, to stay clear of the
        // centred text.
        return shot.getPixelAt(r.getX() + 6, r.getCentreY()).getARGB();
    };
    const auto check = [&](const std::string& name, const std::function<juce::uint32(juce::TextButton&)>& expected) {
        const juce::Image shot = Panel().createComponentSnapshot(Panel().getLocalBounds());
        SaveScreenshot(shot, name);
        const auto expect = [&](juce::TextButton& button) {
            EXPECT_EQ(face(shot, button), expected(button)) << name << ": " << button.getButtonText();
        };
        expect(Panel().sampleRate());
        for (int i = 0; i < 6; ++i) expect(Panel().usbBuffer(i));
        for (int i = 0; i < 6; ++i) expect(Panel().latency(i));
    };
    // Without a device: grey at half opacity over the dark background, so
    // darker than an enabled button that is off.
    const juce::Image withoutDevice = Panel().createComponentSnapshot(Panel().getLocalBounds());
    SaveScreenshot(withoutDevice, "panel-without-device");
    for (auto* button : {&Panel().sampleRate(), &Panel().usbBuffer(0), &Panel().latency(5)}) {
        // A disabled face must be darker than an enabled button that is off, but still lighter
        // than the dark background.
        const juce::Colour disabled(face(withoutDevice, *button));
        EXPECT_LT(disabled.getRed(), nodral::kButtonOff.getRed()) << button->getButtonText();
        EXPECT_GT(disabled.getRed(), 0x20) << button->getButtonText();
    }

    machine.PlugIn();
    ASSERT_TRUE(RunUntil([&] { return EnabledButtons() == 13; }));
    check("panel-with-device", [&](juce::TextButton& button) {
        return (button.getToggleState() ? nodral::kButtonOn : nodral::kButtonOff).getARGB();
    });
    EXPECT_EQ(OnButtons().size(), 3u);

    // The About picture and the tray icon.
    SaveScreenshot(Panel().getAboutWindow()->createComponentSnapshot(Panel().getAboutWindow()->getLocalBounds()), "about");
    auto* tray = Panel().getTrayIcon();
    ASSERT_NE(tray, nullptr);
    // Given a size so that the snapshot is 24 x 24. Its centre pixel must not be fully
    // transparent.
    tray->setSize(24, 24);
    const juce::Image icon = tray->createComponentSnapshot(tray->getLocalBounds());
    SaveScreenshot(icon, "tray-icon");
    EXPECT_GT(icon.getPixelAt(12, 12).getAlpha(), 0);
}

// The texts' ink where the picture's layout puts it: the name from x = 50,
// the version and the copyright line to x = 463 (the last column with ink is
// 462), whatever their lengths.
TEST_F(PanelTest, TheAboutTextsInkStartsAt50AndEndsAt463)
{
    MainComponent panel;
    const juce::Image& picture = panel.getAboutWindow()->getImage();
    const auto dark = [&](int x, int y) { return picture.getPixelAt(x, y).getBrightness() < 0.5f; };
    const struct {
        const char* what;
        int fromX, toX, topY, bottomY;
        bool leftEdge;
        int expected;
    } texts[] = {
        {"name", 0, 256, 150, 168, true, 50},
        {"version", 380, 513, 150, 168, false, 462},
        {"copyright", 256, 513, 178, 193, false, 462},
    };
    for (const auto& t : texts) {
        // For a left edge, the start value is far to the right, so any dark pixel lowers it; for a
        // right edge it starts at -1. With no ink in the band, the result stays far off and the
        // test fails.
        int edge = t.leftEdge ? 1 << 20 : -1;
        for (int y = t.topY; y <= t.bottomY; ++y) {
            for (int x = t.fromX; x < t.toX; ++x) {
                if (dark(x, y)) edge = t.leftEdge ? std::min(edge, x) : std::max(edge, x);
            }
        }
        // One pixel of slack is allowed either way on each edge.
        EXPECT_NEAR(edge, t.expected, 1) << t.what;
    }
}

}  // namespace

namespace {

// Last in this file: once the application has quit, this process's message
// loop runs no more (ctest runs each test in a process of its own).
TEST_F(PanelTest, InitResetsThePositionSetsTheExitCode4321AndQuits)
{
    nodral::Nodral25Application app;
    // "/INIT" must clear the saved window position, set the return value to 4321, and send the
    // quit message during initialise itself.
    app.initialise("/INIT");
    ASSERT_NE(app.window(), nullptr);
    EXPECT_EQ(app.window()->panel()->loadWindowPosition(), "");
    EXPECT_EQ(app.getApplicationReturnValue(), 4321);
    EXPECT_TRUE(juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    app.shutdown();
    // Shutdown deletes the window, so nothing of the application outlives it.
    EXPECT_EQ(app.window(), nullptr);
}

}  // namespace
