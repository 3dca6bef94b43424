// The main panel: construction, layout, painting, clicks, timers, menus, the
// tray icon and the device events.
#include "panel/main_component.h"

#include "BinaryData.h"
#include "common/device_listener.h"
#include "common/panel_device.h"
#include "panel/application.h"
#include "panel/pipe_message.h"

namespace nodral {

namespace {

// The only rate the sample-rate button selects, and the only one that shows it as on.
constexpr uint32_t kSampleRate = 96000;
// USB buffer button i stands for the value 2 + i, which its label also shows.
constexpr uint32_t kFirstUsbBufferValue = 2;
constexpr uint32_t kFactoryUsbBufferValue = 4;
// Latency button i stands for 32 << i samples: 32, 64, 128 and so on.
constexpr uint32_t kSmallestLatency = 32;

// The program's command manager: no commands, only attached to the panel's
// keys and watched by the menu bar; one per process, deleted with the panel.
std::unique_ptr<juce::ApplicationCommandManager>& CommandManagerSlot()
{
    // A function-local static, so it is created on first use by CommandManager and deleted by the
    // panel's destructor; a later call would create it again.
    static std::unique_ptr<juce::ApplicationCommandManager> manager;
    return manager;
}

juce::ApplicationCommandManager& CommandManager()
{
    auto& slot = CommandManagerSlot();
    if (slot == nullptr) slot = std::make_unique<juce::ApplicationCommandManager>();
    return *slot;
}

// The user's application-data folder (%APPDATA% on Windows). JUCE's Linux
// code reads it from ~/.config/user-dirs.dirs only; $XDG_CONFIG_HOME, when
// set, comes first, as the desktop's base-directory rules say.
juce::File ApplicationDataFolder()
{
#if JUCE_LINUX
    const juce::String configured = juce::SystemStats::getEnvironmentVariable("XDG_CONFIG_HOME", {});
    // isAbsolutePath rejects an unset, empty or relative value, which falls back to JUCE's
    // location.
    if (juce::File::isAbsolutePath(configured)) return juce::File(configured);
#endif
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory);
}

juce::PropertiesFile::Options SettingsFileOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = kApplicationName;
    options.filenameSuffix = ".settings";
    // The settings live in a folder named after the application inside the user's application-data
    // folder.
    options.folderName = ApplicationDataFolder().getChildFile(kApplicationName).getFullPathName();
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = 3000;
    // No inter-process lock is placed on the settings file.
    options.processLock = nullptr;
    return options;
}

void DeviceEventCallback(void* context, ControlDeviceSet*, DeviceEvent event)
{
    // The context is the MainComponent given to device_listener::Create; a null context drops the
    // event.
    if (context != nullptr) static_cast<MainComponent*>(context)->handleDeviceEvent(event);
}

// Word 2 as the device reports it, 0 when it cannot be read.
uint32_t ReadUsbBufferValue()
{
    // A failed read yields 0, which matches no USB buffer button, so the column shows none as on.
    return panel_device::ReadSettings() ? panel_device::Settings().latency : 0;
}

juce::String ApplicationVersion()
{
    auto* app = juce::JUCEApplicationBase::getInstance();
    // Without a running application object the built-in version string is used.
    return app != nullptr ? app->getApplicationVersion() : juce::String(kApplicationVersion);
}

}  // namespace

juce::Image BackgroundImage()
{
    // ImageCache hands back the same decoded image on repeated calls; resized rescales a copy from
    // it each time.
    return juce::ImageCache::getFromMemory(BinaryData::background_png, BinaryData::background_pngSize);
}

juce::Image TrayImage()
{
    return juce::ImageCache::getFromMemory(BinaryData::zel_png, BinaryData::zel_pngSize);
}

MainComponent::MainComponent()
{
    sampleRateButton = std::make_unique<juce::TextButton>("96000 Hz");
    for (int i = 0; i < kUsbBufferChoices; ++i) {
        usbBufferButtons[static_cast<size_t>(i)] = std::make_unique<juce::TextButton>(juce::String(i + 2));
    }
    for (int i = 0; i < kLatencyChoices; ++i) {
        latencyButtons[static_cast<size_t>(i)] =
            std::make_unique<juce::TextButton>(juce::String(kSmallestLatency << i) + " samples");
    }
    sampleRateLabel = std::make_unique<juce::Label>();
    usbBufferLabel = std::make_unique<juce::Label>();
    latencyLabel = std::make_unique<juce::Label>();
    menuBar = std::make_unique<juce::MenuBarComponent>(this);
    appProperties.setStorageParameters(SettingsFileOptions());
    addKeyListener(CommandManager().getKeyMappings());
    setApplicationCommandManagerToWatch(&CommandManager());
    addAndMakeVisible(*menuBar);
    // Taken once from the default look and feel; paint, resized and the initial size all rely on
    // this height.
    menuBarHeight = juce::LookAndFeel::getDefaultLookAndFeel().getDefaultMenuBarHeight();
    background = BackgroundImage();

    // The About content is built once; the dialog is created hidden and reused by showAboutDialog,
    // and it does not own the content, so the destructor releases the dialog before the window.
    aboutWindow = std::make_unique<AboutWindow>(juce::String());
    aboutWindow->setImage(ComposeAboutPicture(kApplicationName, ApplicationVersion()));
    aboutWindow->setSize(aboutWindow->getImage().getWidth(), aboutWindow->getImage().getHeight());
    juce::DialogWindow::LaunchOptions about;
    about.dialogTitle = "About";
    about.dialogBackgroundColour = kWindowBackground;
    about.content.setNonOwned(aboutWindow.get());
    about.componentToCentreAround = nullptr;
    about.escapeKeyTriggersCloseButton = true;
    about.useNativeTitleBar = true;
    about.resizable = false;
    about.useBottomRightCornerResizer = false;
    aboutDialog = CreateHiddenDialog(about);

    // The initial size is the background picture plus the menu bar strip above it.
    setSize(background.getWidth(), menuBarHeight + background.getHeight());

    const juce::Font headingFont = sampleRateLabel->getFont();
    const std::pair<juce::Label*, const char*> headings[] = {
        {sampleRateLabel.get(), "Sample Rate"}, {usbBufferLabel.get(), "USB Buffer Size"}, {latencyLabel.get(), "Latency"}};
    for (auto [label, text] : headings) {
        label->setFont(headingFont);
        label->setJustificationType(juce::Justification::centred);
        label->setText(text, juce::dontSendNotification);
        label->setColour(juce::Label::textColourId, kLabelText);
        addAndMakeVisible(*label);
    }
    forEachButton([this](juce::TextButton& button) {
        button.setClickingTogglesState(true);
        addAndMakeVisible(button);
        button.addListener(this);
        // Every button stays disabled until the device listener reports a device.
        button.setEnabled(false);
        button.setColour(juce::TextButton::buttonColourId, kButtonOff);
        button.setColour(juce::TextButton::buttonOnColourId, kButtonOn);
        button.setColour(juce::TextButton::textColourOffId, kButtonTextOff);
        button.setColour(juce::TextButton::textColourOnId, kButtonTextOn);
    });

    // With a device attached this reports it at once (handleDeviceEvent(1)).
    device_listener::Create(this, DeviceEventCallback);
    resized();
    // One-shot timer: its callback stops it and hides the window and the panel, so the program
    // runs hidden until the tray icon is clicked.
    startTimer(hideTimerId, 500);
}

MainComponent::~MainComponent()
{
    // Polling stops before the device layer shuts down, so no poll reaches the device afterwards.
    stopTimer(pollTimerId);
    panel_device::ShutDown();
    juce::PopupMenu::dismissAllActiveMenus();
    // Detached before the manager goes, so that neither keeps a dangling pointer.
    setApplicationCommandManagerToWatch(nullptr);
    removeKeyListener(CommandManager().getKeyMappings());
    CommandManagerSlot().reset();
    background = juce::Image();
    menuBar.reset();
    removeTrayIcon();
    sampleRateLabel.reset();
    usbBufferLabel.reset();
    latencyLabel.reset();
    sampleRateButton.reset();
    for (auto& button : usbBufferButtons) button.reset();
    for (auto& button : latencyButtons) button.reset();
    aboutDialog.reset();
    aboutWindow.reset();
}

void MainComponent::forEachButton(const std::function<void(juce::TextButton&)>& action)
{
    action(*sampleRateButton);
    for (auto& button : usbBufferButtons) action(*button);
    for (auto& button : latencyButtons) action(*button);
}

void MainComponent::paint(juce::Graphics& g)
{
    // Drawing is skipped when nothing is to be repainted.
    if (background.isValid() && !g.getClipBounds().isEmpty()) g.drawImageAt(background, 0, menuBarHeight);
}

void MainComponent::resized()
{
    const int W = getWidth();
    const int H = getHeight();
    const int mb = menuBarHeight;
    // The menu bar is never taller than the component; P is the panel height below it, and 0 when
    // H does not exceed the menu bar height.
    const int strip = std::min(H, mb);
    const float P = static_cast<float>(H - strip);
    const auto scaled = [](float value, float factor) { return static_cast<int>(value * factor); };

    if (W > 0 && H > 0) {
        // Rescaled from the cached original each time, so repeated resizes do not compound
        // resampling losses.
        background = BackgroundImage().rescaled(W, H - mb, juce::Graphics::highResamplingQuality);
    }
    menuBar->setBounds(0, 0, W, strip);

    const float width = static_cast<float>(W);
    // The casts truncate; e.g. W = 960 gives columns at x 34, 334 and 634, each 250 wide.
    const int x1 = scaled(width, 0.0364583f);
    const int x2 = scaled(width, 0.348958f);
    const int x3 = scaled(width, 0.661458f);
    const int cw = scaled(width, 0.260417f);

    // e.g. P = 408 gives heading height 60 and a = 9, so the headings sit at mb + 4.
    const int h = scaled(P, 0.147059f);
    const int a = scaled(P, 0.0245098f);
    const int y = mb - 5 + a;
    sampleRateLabel->setBounds(x1, y, cw, h);
    usbBufferLabel->setBounds(x2, y, cw, h);
    latencyLabel->setBounds(x3, y, cw, h);

    // For P = 408: (79 - 9) / 3.2 = 21.875, which is truncated to 21, so base = mb - 21; button
    // height b is 49 and row(0) is mb + 53, with later rows about 56 apart.
    const int base = mb - static_cast<int>((scaled(P, 0.196078f) - a) / 3.2);
    const int b = scaled(P, 0.122549f);
    static constexpr float kRows[6] = {0.181373f, 0.318627f, 0.455882f, 0.593137f, 0.730392f, 0.867647f};
    const auto row = [&](int i) { return base + scaled(P, kRows[i]); };
    sampleRateButton->setBounds(x1, row(0), cw, b);
    for (int i = 0; i < kUsbBufferChoices; ++i) usbBufferButtons[static_cast<size_t>(i)]->setBounds(x2, row(i), cw, b);
    for (int i = 0; i < kLatencyChoices; ++i) latencyButtons[static_cast<size_t>(i)]->setBounds(x3, row(i), cw, b);
}

void MainComponent::showSampleRate(double rate)
{
    // The comparison is exact: any other rate, including the 0 passed when no device is set, shows
    // the button as off.
    sampleRateButton->setToggleState(rate == static_cast<double>(kSampleRate), juce::dontSendNotification);
    menuItemsChanged();
}

void MainComponent::showUsbBuffer(uint32_t value)
{
    for (int i = 0; i < kUsbBufferChoices; ++i) {
        // e.g. the value 4 lights the third button, labelled "4"; 0 lights none.
        usbBufferButtons[static_cast<size_t>(i)]->setToggleState(value == kFirstUsbBufferValue + static_cast<uint32_t>(i),
                                                                 juce::dontSendNotification);
    }
    menuItemsChanged();
}

void MainComponent::showLatency(uint32_t samples)
{
    for (int i = 0; i < kLatencyChoices; ++i) {
        // e.g. 128 samples lights button 2, since 32 << 2 = 128.
        latencyButtons[static_cast<size_t>(i)]->setToggleState(samples == (kSmallestLatency << i),
                                                               juce::dontSendNotification);
    }
    menuItemsChanged();
}

void MainComponent::setControlsEnabled(bool enabled)
{
    forEachButton([enabled](juce::TextButton& button) { button.setEnabled(enabled); });
}

void MainComponent::buttonClicked(juce::Button* button)
{
    // The click has already toggled the button; the state set here is overwritten below from the
    // device's readings, so a write that failed leaves the device's actual value on show.
    if (button == sampleRateButton.get()) {
        panel_device::SetSampleRate(kSampleRate);
    }
    for (int i = 0; i < kUsbBufferChoices; ++i) {
        if (button == usbBufferButtons[static_cast<size_t>(i)].get()) {
            panel_device::SetLatencyValue(kFirstUsbBufferValue + static_cast<uint32_t>(i));
        }
    }
    for (int i = 0; i < kLatencyChoices; ++i) {
        if (button == latencyButtons[static_cast<size_t>(i)].get()) ApplyBufferSize(kSmallestLatency << i);
    }
    // The display follows the device, whatever was clicked.
    showLatency(panel_device::GetBufferSize());
    showUsbBuffer(ReadUsbBufferValue());
    // Its result is ignored; the rate shown is 0 when no device set exists.
    panel_device::ReadSettings();
    showSampleRate(panel_device::Set() != nullptr ? panel_device::Settings().sampleRate : 0);
    menuItemsChanged();
}

void MainComponent::timerCallback(int id)
{
    if (id == hideTimerId) {
        stopTimer(hideTimerId);
        // The hosting window is hidden along with the panel.
        if (auto* parent = getParentComponent()) parent->setVisible(false);
        setVisible(false);
    } else if (id == pollTimerId) {
        showLatency(panel_device::GetBufferSizeOnFreshHandle());
        // Word 2 changes from other processes too (another settings program,
        // `nodral ctl`); a column left showing an old value would be wrong.
        showUsbBuffer(ReadUsbBufferValue());
    }
}

void MainComponent::saveWindowPosition(const juce::String& state)
{
    // Kept under "WindowPosition" in the user's settings file, which PropertiesFile writes after
    // its delay.
    if (auto* settings = appProperties.getUserSettings()) settings->setValue("WindowPosition", state);
}

juce::String MainComponent::loadWindowPosition()
{
    auto* settings = appProperties.getUserSettings();
    return settings != nullptr ? settings->getValue("WindowPosition") : juce::String();
}

void MainComponent::handleDeviceEvent(int event)
{
    // Device events can arrive off the message thread; the lock makes the component calls below
    // safe, and on the message thread it is taken at once.
    const juce::MessageManagerLock lock;
    if (event == kDevicePresent) {
        createTrayIcon();
        setControlsEnabled(true);
        panel_device::ReadSettings();
        showSampleRate(panel_device::Settings().sampleRate);
        showUsbBuffer(ReadUsbBufferValue());
        showLatency(panel_device::GetBufferSize());
        // Polling runs only while a device is present.
        startTimer(pollTimerId, 750);
    } else if (event == kDeviceRemoved) {
        // Nothing is sent to the device while it goes.
        removeTrayIcon();
        setControlsEnabled(false);
        // Toggle states are cleared so that nothing looks selected while the controls are
        // disabled.
        sampleRateButton->setToggleState(false, juce::dontSendNotification);
        for (auto& button : usbBufferButtons) button->setToggleState(false, juce::dontSendNotification);
        menuItemsChanged();
        for (auto& button : latencyButtons) button->setToggleState(false, juce::dontSendNotification);
        menuItemsChanged();
        stopTimer(pollTimerId);
    }
}

void MainComponent::restoreFactoryDefaults()
{
    auto& settings = panel_device::Settings();
    // Each word is zeroed on freshly read settings and written back at once; when the read fails,
    // `onlyAfterARead` decides whether the older cached settings are still written with that word
    // zeroed.
    const auto zeroWord = [&](uint32_t& word, bool onlyAfterARead) {
        const bool read = panel_device::ReadSettings();
        if (onlyAfterARead && !read) return;
        word = 0;
        panel_device::WriteSettings();
    };
    if (panel_device::Set() != nullptr) {
        // Mutes are cleared only with a device set and a successful read; the volumes below are
        // written even when the read failed.
        zeroWord(settings.unitAMute[0], true);
        zeroWord(settings.unitAMute[1], true);
    }
    // The sample rate is set whether or not a device set exists.
    panel_device::SetSampleRate(kSampleRate);
    uint32_t current = 0;
    if (panel_device::Set() != nullptr) {
        zeroWord(settings.unitAVolume[0], false);
        zeroWord(settings.unitAVolume[1], false);
        if (panel_device::ReadSettings()) {
            settings.latency = kFactoryUsbBufferValue;
            panel_device::WriteSettings();
        }
        panel_device::RestoreDefaultBufferSize();
        current = panel_device::GetBufferSize();
    }
    // Without a device `current` stays 0, so no latency button shows as on.
    showLatency(current);
    showUsbBuffer(ReadUsbBufferValue());
}

void MainComponent::createTrayIcon()
{
    // Repeated device-present events add no second icon.
    if (trayIcon != nullptr) return;
    trayIcon = std::make_unique<ZELSystemTrayIconComponent>();
    const juce::Image image = TrayImage();
    trayIcon->setIconImage(image, image);
    trayIcon->setIconTooltip(kApplicationName);
    trayIcon->addActionListener(this);
}

void MainComponent::removeTrayIcon()
{
    if (trayIcon == nullptr) return;
    trayIcon->removeActionListener(this);
    trayIcon.reset();
}

void MainComponent::actionListenerCallback(const juce::String& message)
{
    // Only the tray icon's click message is acted on; any other message is ignored.
    if (message != kTrayClickedMessage) return;
    auto* window = getParentComponent();
    if (window == nullptr) return;
    // A visible window is brought to the front; a hidden one, after the start-up hide or Exit, is
    // shown again together with the panel.
    if (window->isVisible()) {
        window->toFront(true);
    } else {
        window->setVisible(true);
        setVisible(true);
    }
}

juce::StringArray MainComponent::getMenuBarNames()
{
    return {"File", "Config"};
}

juce::PopupMenu MainComponent::getMenuForIndex(int index, const juce::String&)
{
    juce::PopupMenu menu;
    if (index == 0) {
        auto* window = getParentComponent();
        // The tick reflects the window's state at the moment the menu is built.
        menu.addItem(kMenuAlwaysOnTop, "Always on top", true, window != nullptr && window->isAlwaysOnTop());
        menu.addSeparator();
        menu.addItem(kMenuAbout, "About");
        menu.addSeparator();
        menu.addItem(kMenuExit, "Exit");
    } else if (index == 1) {
        menu.addItem(kMenuFactoryDefaults, "Factory Defaults");
    }
    return menu;
}

void MainComponent::menuItemSelected(int id, int)
{
    auto* window = getParentComponent();
    switch (id) {
    case kMenuFactoryDefaults: restoreFactoryDefaults(); break;
    case kMenuAbout: showAboutDialog(); break;
    case kMenuExit:
        // Exit only hides the window; the tray icon can bring it back.
        if (window != nullptr) window->setVisible(false);
        break;
    case kMenuAlwaysOnTop:
        if (window != nullptr) window->setAlwaysOnTop(!window->isAlwaysOnTop());
        break;
    default: break;
    }
    menuItemsChanged();
}

void MainComponent::showAboutDialog()
{
    aboutDialog->setVisible(true);
    const juce::Point<int> origin = getScreenPosition();
    // The dialog is shown first, then placed 50 px below the panel's screen origin.
    aboutDialog->setBounds(origin.x, origin.y + 50, aboutDialog->getWidth(), aboutDialog->getHeight());
    aboutDialog->setResizable(false, false);
    // runModalLoop blocks until the dialog closes; it is then hidden again for the next use.
    aboutDialog->runModalLoop();
    aboutDialog->setVisible(false);
}

}  // namespace nodral
