// The settings program's shell: the application object, its one main window
// and the constrainer that keeps the panel area at the background picture's
// proportions. Everything runs on the framework's message thread.
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>
#include <optional>

namespace nodral {

class MainComponent;

inline constexpr char kApplicationName[] = "Nodral Asio Settings";
inline constexpr char kApplicationVersion[] = "1.0.0.0";
inline constexpr int kInitExitCode = 4321;
inline const juce::Colour kWindowBackground{0xFFD3D3D3};

// Corrects only the size of a proposed outer window rectangle, never its
// position: the panel area below the menu bar keeps the limits and the
// aspect ratio of the base constrainer.
class BorderBoundsConstrainer : public juce::ComponentBoundsConstrainer {
  public:
    void checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previous,
                     const juce::Rectangle<int>& limits, bool isStretchingTop, bool isStretchingLeft,
                     bool isStretchingBottom, bool isStretchingRight) override;
    void resizeStart() override {}

    juce::BorderSize<int> frameBorder;  // the native frame around the client area
    int menuBarHeight = 0;
};

class Nodral25Application : public juce::JUCEApplication {
  public:
    class MainWindow : public juce::DocumentWindow, private juce::Timer {
      public:
        MainWindow(const juce::String& name, bool resetPosition);
        void closeButtonPressed() override;

        void resized() override;
        void moved() override;
        void visibilityChanged() override;

        MainComponent* panel() const;
        BorderBoundsConstrainer* boundsConstrainer() const { return constrainer.get(); }
        // The client area through the constrainer, as the native window does
        // with every size change on Windows, and then applied.
        void setClientBoundsConstrained(juce::Rectangle<int> client);
        // The framework's window state string, its position the window's own
        // (see the definition).
        juce::String windowState();

      protected:
        juce::ComponentPeer* createNewPeer(int styleFlags, void* nativeWindowToAttachTo) override;

      private:
        void tellWindowManager();
        void keepPlacement();
        void endPlacement();
        void timerCallback() override { keepPlacement(); }

        std::unique_ptr<BorderBoundsConstrainer> constrainer;
        // What the native peer is given: the client area's limits plus the
        // native frame, since JUCE's Linux peer takes a constrainer's limits
        // for the outer size and hands the window manager those less the frame.
        juce::ComponentBoundsConstrainer peerLimits;
        bool constraining = false;
        // A new native window is placed by a window manager as if its
        // position were its frame's; where it should show, until it has.
        std::optional<juce::Point<int>> placement;
        bool newPeer = false;
        int placementPolls = 0;
        static constexpr int kPlacementPollMilliseconds = 50;
        // How long a window manager may take to frame a new window (a
        // loaded machine): 15 s.
        static constexpr int kPlacementPolls = 300;
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainWindow)
    };

    const juce::String getApplicationName() override { return kApplicationName; }
    const juce::String getApplicationVersion() override { return kApplicationVersion; }
    bool moreThanOneInstanceAllowed() override { return false; }
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void systemRequestedQuit() override { quit(); }
    void suspended() override {}
    void resumed() override {}

    MainWindow* window() const { return mainWindow.get(); }

  private:
    std::unique_ptr<MainWindow> mainWindow;
};

}  // namespace nodral
