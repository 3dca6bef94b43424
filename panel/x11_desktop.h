// What JUCE's Linux desktop does not give the program: the X server's own
// view of a native window (not the framework's cached one) and the X events
// its loop leaves waiting. Everything here runs on the message thread; on
// other platforms it does nothing.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

namespace nodral::desktop {

// The framework's Linux loop reads the X connection only when its socket
// has data, but any Xlib call that waits for a reply (a repaint's check for
// its shared-memory completion, a property read) also moves whatever events
// have arrived into Xlib's own queue. Those then wait, unseen, until some
// later event makes the socket readable: without a window manager there may
// be none, and a size set on the window from outside stayed uncorrected.
// Dispatches such events; called from a short timer on the message thread.
void DispatchQueuedEvents();

// Waits until the X server has handled every request so far and dispatches
// every event it sent meanwhile: the framework's view of the windows is then
// the server's (for example before the window's state is saved).
void CatchUpWithServer();

// A native top-level window as the X server has it now.
struct Framing {
    // A window manager runs on the display (it announces itself on the root
    // window); without one nothing moves or frames a window.
    bool windowManager = false;
    // The window manager has taken the window on and shows it: it is mapped
    // with its frame (viewable), has its ICCCM state, and its frame's size
    // is published (_NET_FRAME_EXTENTS). Its placement is then done.
    bool framed = false;
    juce::BorderSize<int> frame;
    juce::Point<int> clientPosition;  // the client area's top-left on the screen
    int physicalWidth = 0, physicalHeight = 0;  // the client area's size in the server's pixels
};
std::optional<Framing> QueryFraming(juce::ComponentPeer& peer);

// Asks for the client area's top-left at `position`, its size kept: a window
// manager places the frame's corner where a window is asked to go, so the
// frame is allowed for (as the framework's own moves do once it knows it).
void MoveClientTo(juce::ComponentPeer& peer, juce::Point<int> position, const Framing& framing);

}  // namespace nodral::desktop
