// The notification-area icon: a release of either mouse button over it asks
// the panel (its action listener) to bring the main window up.
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

namespace nodral {

inline constexpr char kTrayClickedMessage[] = "try_icon_clicked";

class ZELSystemTrayIconComponent : public juce::SystemTrayIconComponent, public juce::ActionBroadcaster {
  public:
    void mouseDown(const juce::MouseEvent&) override {}
    void mouseUp(const juce::MouseEvent&) override { sendActionMessage(kTrayClickedMessage); }
    void mouseDoubleClick(const juce::MouseEvent&) override {}
};

}  // namespace nodral
