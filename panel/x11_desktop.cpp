// The X server's view of the program's windows, through JUCE's own X
// connection and its lazily loaded Xlib (see x11_desktop.h).
#include <juce_core/system/juce_TargetPlatform.h>

#if JUCE_LINUX
// Must be defined before the framework's GUI header is included, so that the Xlib types used below
// (Display, Window, Atom, XWindowAttributes) are declared.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#endif

#include "panel/x11_desktop.h"

#include <algorithm>
#include <cstring>

#if JUCE_LINUX
#include <juce_events/native/juce_linux_EventLoopInternal.h>
#endif

namespace nodral::desktop {

#if JUCE_LINUX

namespace {
::Display* XDisplay()
{
    // Does not create the window system. Null is returned before the framework has made it, or
    // when X is not available, and every caller then does nothing.
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    return system != nullptr && system->isX11Available() ? system->getDisplay() : nullptr;
}

// Reads `words` items of a property stored in 32-bit format. It returns false when the atom was
// never interned, the read fails, the format differs or fewer items came back.
bool HasProperty(::Display* display, ::Window window, const char* name, long words, Atom type,
                 unsigned long* values = nullptr)
{
    // An atom nobody interned cannot name a property on any window, so there is nothing to read.
    const Atom atom = juce::XWindowSystemUtilities::Atoms::getIfExists(display, name);
    if (atom == None) return false;
    juce::XWindowSystemUtilities::GetXProperty property(display, window, atom, 0, words, false, type);
    if (!property.success || property.actualFormat != 32 || property.numItems < static_cast<unsigned long>(words))
        return false;
    if (values != nullptr) {
        for (long i = 0; i < words; ++i) {
            // Xlib returns format-32 items as longs, so the stride is sizeof(unsigned long), not
            // four bytes.
            std::memcpy(&values[i], property.data + i * sizeof(unsigned long), sizeof(unsigned long));
        }
    }
    return true;
}
}  // namespace

// Runs the framework's X handler only when Xlib already holds events, so nothing blocks when none
// are waiting.
void DispatchQueuedEvents()
{
    ::Display* display = XDisplay();
    if (display == nullptr) return;
    auto* x = juce::X11Symbols::getInstance();
    int queued = 0;
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        queued = x->xEventsQueued(display, QueuedAlready);  // no I/O: what Xlib holds
    }
    // The framework's own handler for its X connection, which drains the queue.
    if (queued > 0) juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(x->xConnectionNumber(display));
}

// xSync waits for the server's replies, so every event the server sent so far sits in Xlib's queue
// before it is dispatched.
void CatchUpWithServer()
{
    ::Display* display = XDisplay();
    if (display == nullptr) return;
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        juce::X11Symbols::getInstance()->xSync(display, False);  // every event so far now queued
    }
    DispatchQueuedEvents();
}

// Returns nullopt when there is no display, no native window yet, or when the attribute read or
// the coordinate translation fails.
std::optional<Framing> QueryFraming(juce::ComponentPeer& peer)
{
    ::Display* display = XDisplay();
    const auto window = reinterpret_cast<::Window>(peer.getNativeHandle());
    if (display == nullptr || window == 0) return std::nullopt;
    auto* x = juce::X11Symbols::getInstance();
    juce::XWindowSystemUtilities::ScopedXLock lock;
    const ::Window root = x->xDefaultRootWindow(display);
    Framing framing;
    framing.windowManager = HasProperty(display, root, "_NET_SUPPORTING_WM_CHECK", 1, XA_WINDOW);

    XWindowAttributes attributes{};
    if (x->xGetWindowAttributes(display, window, &attributes) == 0) return std::nullopt;
    ::Window child = 0;
    int rootX = 0, rootY = 0;
    if (!x->xTranslateCoordinates(display, window, root, 0, 0, &rootX, &rootY, &child)) return std::nullopt;
    // Server pixels become logical ones: at scale 2, a rootX of 200 gives a client x of 100.
    const double scale = peer.getPlatformScaleFactor();
    framing.physicalWidth = attributes.width;
    framing.physicalHeight = attributes.height;
    framing.clientPosition = juce::Point<int>(juce::roundToInt(rootX / scale), juce::roundToInt(rootY / scale));

    unsigned long extents[4] = {};  // left, right, top, bottom
    const bool extentsKnown = HasProperty(display, window, "_NET_FRAME_EXTENTS", 4, XA_CARDINAL, extents);
    if (extentsKnown) {
        // The extents come as left, right, top, bottom, and BorderSize takes top, left, bottom,
        // right. So {4, 4, 30, 4} gives top 30, left 4, bottom 4, right 4, which halves to 15, 2,
        // 2, 2 at scale 2.
        framing.frame = juce::BorderSize<int>(static_cast<int>(extents[2]), static_cast<int>(extents[0]),
                                              static_cast<int>(extents[3]), static_cast<int>(extents[1]))
                            .multipliedBy(1.0 / scale);
    }
    const Atom wmState = juce::XWindowSystemUtilities::Atoms::getIfExists(display, "WM_STATE");
    // The WM_STATE property's type is the WM_STATE atom itself.
    const bool managed = wmState != None && HasProperty(display, window, "WM_STATE", 1, wmState);
    framing.framed = attributes.map_state == IsViewable && managed && extentsKnown;
    return framing;
}

void MoveClientTo(juce::ComponentPeer& peer, juce::Point<int> position, const Framing& framing)
{
    ::Display* display = XDisplay();
    const auto window = reinterpret_cast<::Window>(peer.getNativeHandle());
    if (display == nullptr || window == 0) return;
    const double scale = peer.getPlatformScaleFactor();
    auto* x = juce::X11Symbols::getInstance();
    juce::XWindowSystemUtilities::ScopedXLock lock;
    // With a position of (100, 50), a frame of left 4 and top 30, and scale 1, the window is asked
    // to go to (96, 20). The size is kept at least 1, since an X window cannot have zero size.
    x->xMoveResizeWindow(display, window, juce::roundToInt((position.x - framing.frame.getLeft()) * scale),
                         juce::roundToInt((position.y - framing.frame.getTop()) * scale),
                         static_cast<unsigned int>(std::max(1, framing.physicalWidth)),
                         static_cast<unsigned int>(std::max(1, framing.physicalHeight)));
    // Sends the request at once without waiting for the server's reply.
    x->xFlush(display);
}

#else

// Off Linux there is no X server, so these functions do nothing and QueryFraming reports nothing.
void DispatchQueuedEvents() {}
void CatchUpWithServer() {}
std::optional<Framing> QueryFraming(juce::ComponentPeer&) { return std::nullopt; }
void MoveClientTo(juce::ComponentPeer&, juce::Point<int>, const Framing&) {}

#endif

}  // namespace nodral::desktop
