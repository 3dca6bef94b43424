// The settings program's one panel: three columns of toggle buttons (sample
// rate, USB buffer size value, buffer size in samples) over the background
// picture, the menu bar, the tray icon, the device events and the settings
// file. Every column shows what the device reports back, never what was
// clicked. All of it runs on the framework's message thread, the device
// listener's callback included.
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <array>
#include <cstdint>
#include <memory>

#include "panel/about_window.h"
#include "panel/tray_icon.h"

namespace nodral {

inline const juce::Colour kLabelText{0xFFF5F5F5};
inline const juce::Colour kButtonOff{0xFF808080};
inline const juce::Colour kButtonOn{0xFFFFFFFF};
inline const juce::Colour kButtonTextOff{0xFFFFFFFF};
inline const juce::Colour kButtonTextOn{0xFF000000};

enum MenuItem : int {
    kMenuAlwaysOnTop = 0x2000,
    kMenuExit = 0x2002,
    kMenuFactoryDefaults = 0x2003,
    kMenuAbout = 0x2004,
};

class MainComponent : public juce::Component,
                      public juce::Button::Listener,
                      public juce::MenuBarModel,
                      public juce::ChangeBroadcaster,
                      public juce::ActionListener,
                      public juce::MultiTimer {
  public:
    static constexpr int hideTimerId = 4097;
    static constexpr int pollTimerId = 4098;
    static constexpr int kUsbBufferChoices = 6;
    static constexpr int kLatencyChoices = 6;

    MainComponent();
    ~MainComponent() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void buttonClicked(juce::Button* button) override;
    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex(int index, const juce::String& name) override;
    void menuItemSelected(int id, int topLevelIndex) override;
    void menuBarActivated(bool) override {}
    void actionListenerCallback(const juce::String& message) override;
    void timerCallback(int id) override;

    void saveWindowPosition(const juce::String& state);
    juce::String loadWindowPosition();
    void showSampleRate(double rate);
    void showUsbBuffer(uint32_t value);
    void showLatency(uint32_t samples);
    void setControlsEnabled(bool enabled);
    void restoreFactoryDefaults();
    void handleDeviceEvent(int event);
    void createTrayIcon();
    void removeTrayIcon();
    void showAboutDialog();

    // For the shell and the tests: the parts as they stand.
    int getMenuBarHeight() const { return menuBarHeight; }
    juce::TextButton& sampleRate() { return *sampleRateButton; }
    juce::TextButton& usbBuffer(int i) { return *usbBufferButtons[static_cast<size_t>(i)]; }
    juce::TextButton& latency(int i) { return *latencyButtons[static_cast<size_t>(i)]; }
    juce::Label& sampleRateHeading() { return *sampleRateLabel; }
    juce::Label& usbBufferHeading() { return *usbBufferLabel; }
    juce::Label& latencyHeading() { return *latencyLabel; }
    juce::MenuBarComponent& getMenuBar() { return *menuBar; }
    ZELSystemTrayIconComponent* getTrayIcon() const { return trayIcon.get(); }
    juce::DialogWindow* getAboutDialog() const { return aboutDialog.get(); }
    AboutWindow* getAboutWindow() const { return aboutWindow.get(); }
    juce::PropertiesFile* settingsFile() { return appProperties.getUserSettings(); }

  private:
    void forEachButton(const std::function<void(juce::TextButton&)>& action);

    juce::ApplicationProperties appProperties;
    std::unique_ptr<juce::TextButton> sampleRateButton;
    std::array<std::unique_ptr<juce::TextButton>, kUsbBufferChoices> usbBufferButtons;
    std::array<std::unique_ptr<juce::TextButton>, kLatencyChoices> latencyButtons;
    std::unique_ptr<juce::Label> sampleRateLabel, usbBufferLabel, latencyLabel;
    std::unique_ptr<ZELSystemTrayIconComponent> trayIcon;
    std::unique_ptr<juce::MenuBarComponent> menuBar;
    int menuBarHeight = 0;
    juce::Image background;
    std::unique_ptr<juce::DialogWindow> aboutDialog;
    std::unique_ptr<AboutWindow> aboutWindow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainComponent)
};

// The embedded background picture, decoded once through the image cache.
juce::Image BackgroundImage();
juce::Image TrayImage();

}  // namespace nodral
