// The About dialog's content: a picture composed once at start from the
// embedded "nodral_about.png", with the program's name, version and
// copyright drawn into it.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace nodral {

inline const juce::Colour kAboutFill{0xFF808080};

class AboutWindow : public juce::Component, public juce::Button::Listener {
  public:
    explicit AboutWindow(const juce::String& text);
    void paint(juce::Graphics& g) override;
    void resized() override {}
    void buttonClicked(juce::Button*) override {}

    void setImage(const juce::Image& picture) { image = picture; }
    const juce::Image& getImage() const { return image; }

  private:
    juce::String text;
    int textX = 0;
    int textY = 0;
    juce::Image image;
};

// The About dialog from its launch options, hidden, its client area exactly
// the content. The framework's own create() sizes the dialog for its drawn
// title bar before switching to the native one (a grey band below the
// content) and, on Linux, maps the re-created native window of a dialog it
// keeps hidden.
std::unique_ptr<juce::DialogWindow> CreateHiddenDialog(juce::DialogWindow::LaunchOptions& options);

// The About picture: the embedded image rescaled to 513 x 212 with the
// name, "v" + version and the copyright line drawn into it.
juce::Image ComposeAboutPicture(const juce::String& name, const juce::String& version);

}  // namespace nodral
