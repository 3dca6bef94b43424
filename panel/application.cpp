// The application object, the main window and its constrainer.
#include "panel/application.h"

#include <cmath>

#include "panel/main_component.h"
#include "panel/x11_desktop.h"

namespace nodral {

namespace {
bool IsSwitch(const juce::String& commandLine, const char* name)
{
    return commandLine.equalsIgnoreCase(name);
}

bool AsksForDefaults(const juce::String& commandLine)
{
    return IsSwitch(commandLine, "/default") || IsSwitch(commandLine, "/defaults");
}
}  // namespace

void BorderBoundsConstrainer::checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previous,
                                          const juce::Rectangle<int>& limits, bool isStretchingTop,
                                          bool isStretchingLeft, bool isStretchingBottom, bool isStretchingRight)
{
    const juce::Point<int> corner = bounds.getPosition();
    juce::Rectangle<int> inner(bounds.getX() + frameBorder.getLeft(), bounds.getY() + frameBorder.getTop(),
                               bounds.getWidth() - frameBorder.getLeftAndRight(),
                               bounds.getHeight() - frameBorder.getTopAndBottom());
    const int strip = std::min(menuBarHeight, inner.getHeight());
    inner.setTop(inner.getY() + strip);  // the bottom edge stays
    ComponentBoundsConstrainer::checkBounds(inner, previous, limits, isStretchingTop, isStretchingLeft,
                                            isStretchingBottom, isStretchingRight);
    const int width = inner.getWidth() + frameBorder.getLeftAndRight();
    const int height = inner.getHeight() + menuBarHeight + frameBorder.getTopAndBottom();
    bounds = {corner.x, corner.y, width, height};
}

Nodral25Application::MainWindow::MainWindow(const juce::String& name, bool resetPosition)
    : DocumentWindow(name, kWindowBackground, DocumentWindow::allButtons, false)
{
    // Every change of a window's style on the desktop (native title bar,
    // resizability) re-creates the native window, and JUCE's Linux peer maps
    // the new one although the window stays hidden: a mapped window that the
    // framework thinks hidden takes no input and paints nothing. So the
    // window is shaped first and placed on the desktop once, unmapped.
    setUsingNativeTitleBar(true);
    setContentOwned(new MainComponent(), true);
    auto* content = panel();
    const int menuBarHeight = juce::LookAndFeel::getDefaultLookAndFeel().getDefaultMenuBarHeight();

    const juce::Image picture = BackgroundImage();
    const double W = picture.getWidth();
    const double H = picture.getHeight();
    const double ratio = W / (H - menuBarHeight);

    constrainer = std::make_unique<BorderBoundsConstrainer>();
    setConstrainer(constrainer.get());
    constrainer->menuBarHeight = menuBarHeight;
    constrainer->setFixedAspectRatio(ratio > 0 ? ratio : 0.0);
    const int minimumWidth = std::max(0, static_cast<int>(W));
    const int minimumHeight = std::max(0, static_cast<int>(W / ratio));
    constrainer->setSizeLimits(minimumWidth, minimumHeight, std::max(minimumWidth, static_cast<int>(2 * W)),
                               std::max(minimumHeight, static_cast<int>(2 * W / ratio)));
    setResizable(true, true);
    addToDesktop();
    if (auto* peer = getPeer()) {
        if (auto frame = peer->getFrameSizeIfPresent()) constrainer->frameBorder = *frame;
    }
    tellWindowManager();

    if (resetPosition) content->saveWindowPosition({});
    const bool restored = restoreWindowStateFromString(content->loadWindowPosition());
    if (!restored || resetPosition) {
        setClientBoundsConstrained({getX(), getY(), getWidth(), static_cast<int>(getHeight() / ratio)});
        centreWithSize(getWidth(), getHeight());
    }
    setClientBoundsConstrained({getX(), getY(), getWidth(), static_cast<int>(getHeight() / ratio)});
    setVisible(false);
    content->resized();
}

void Nodral25Application::MainWindow::setClientBoundsConstrained(juce::Rectangle<int> client)
{
    // The constrainer works on the outer rectangle, as the native window hands it over.
    const juce::BorderSize<int> frame = constrainer->frameBorder;
    juce::Rectangle<int> outer = frame.addedTo(client);
    constrainer->checkBounds(outer, frame.addedTo(getBounds()), {}, false, false, false, false);
    setBounds(frame.subtractedFrom(outer));
}

void Nodral25Application::MainWindow::resized()
{
    DocumentWindow::resized();
    if (constrainer == nullptr || constraining || isFullScreen() || isMinimised()) return;
    // On Windows the native window passes every size change through the
    // constrainer. On Linux JUCE gives a window manager only minimum and
    // maximum sizes, and with the native title bar it hides the corner
    // resizer, so a size the window manager chose (an edge dragged, a
    // maximise, a tiling) is put through the constrainer here.
    const juce::ScopedValueSetter<bool> once(constraining, true);
    setClientBoundsConstrained(getBounds());
    tellWindowManager();
}

// The framework gives the peer the window's constrainer back whenever the
// window shows, moves or is sized; the peer keeps the limits made for it.
void Nodral25Application::MainWindow::moved()
{
    DocumentWindow::moved();
    keepPlacement();
    tellWindowManager();
}

void Nodral25Application::MainWindow::visibilityChanged()
{
    if (newPeer && isShowing() && !placement) {
        placement = getPosition();
        placementPolls = 0;
        startTimer(kPlacementPollMilliseconds);
    }
    DocumentWindow::visibilityChanged();
    tellWindowManager();
}

// On Linux every new native window (at start, and at each change of the
// always-on-top state, which JUCE's Linux peer can only make by re-creating
// the window) is mapped before the peer knows its frame; a window manager
// then takes the requested position for the frame's and the client area
// lands one frame lower and to the right, at every start and toggle. The
// window is put back where it was asked to show once the window manager has
// framed it; from then on JUCE's peer allows for the frame itself.
juce::ComponentPeer* Nodral25Application::MainWindow::createNewPeer(int styleFlags, void* nativeWindowToAttachTo)
{
    newPeer = true;
    placementPolls = 0;
    // Re-created while shown: mapped at once. A placement still pending (a
    // second re-creation before the first window was framed) keeps its
    // target, since the framework's idea of the position may not be the
    // window's yet.
    if (isVisible()) {
        if (!placement) placement = getPosition();
        startTimer(kPlacementPollMilliseconds);
    } else {
        placement.reset();
    }
    return DocumentWindow::createNewPeer(styleFlags, nativeWindowToAttachTo);
}

// Runs from a short poll while a placement is pending (and at every move),
// and decides on what the X server says now, never on the order in which
// the window manager's events (its configure event, its frame extents, its
// state) reach the framework: with no window manager nothing moves the
// window and the placement is done; until the window manager has framed and
// shown the window it waits; then the window is moved until its client area
// is where it was asked to show, and the placement is done.
void Nodral25Application::MainWindow::keepPlacement()
{
    if (!placement) {  // none pending (a window not shown since its peer was made waits for its showing)
        stopTimer();
        return;
    }
    auto* peer = getPeer();
    if (peer == nullptr) return;
    const auto framing = desktop::QueryFraming(*peer);
    if (!framing || !framing->windowManager) {
        endPlacement();  // not an X desktop, or nothing there to move the window
        return;
    }
    if (!framing->framed) {
        if (++placementPolls > kPlacementPolls) endPlacement();  // never framed: left as it is
        return;
    }
    if (framing->clientPosition == *placement) {
        endPlacement();
        return;
    }
    desktop::MoveClientTo(*peer, *placement, *framing);
}

void Nodral25Application::MainWindow::endPlacement()
{
    stopTimer();
    newPeer = false;
    placement.reset();
    placementPolls = 0;
}

void Nodral25Application::MainWindow::tellWindowManager()
{
    auto* peer = getPeer();
    if (peer == nullptr || constrainer == nullptr) return;
    const auto frame = peer->getFrameSizeIfPresent();
    const int frameWidth = frame ? frame->getLeftAndRight() : 0;
    const int frameHeight = frame ? frame->getTopAndBottom() : 0;
    const int strip = constrainer->menuBarHeight;
    peerLimits.setSizeLimits(constrainer->getMinimumWidth() + frameWidth,
                             constrainer->getMinimumHeight() + strip + frameHeight,
                             constrainer->getMaximumWidth() + frameWidth,
                             constrainer->getMaximumHeight() + strip + frameHeight);
    peer->setConstrainer(&peerLimits);
}

juce::String Nodral25Application::MainWindow::windowState()
{
    // The framework records the bounds only while the window shows, so a
    // window never shown since it was built (a hidden start, "/init") would
    // be saved at the framework's initial 50 50 256 256. A hidden window does
    // not move, so its bounds are what the user last saw.
    const juce::String state = getWindowStateAsString();
    if (isFullScreen() || isMinimised()) return state;
    // Without the framework's Linux "frame" words: a restore would move the
    // window by them before it shows, and the placement above already puts
    // the client area where it was. A window that a window manager has not
    // yet framed (a "/shutdown" handed over brings the window up, which
    // re-creates it, and quits at once) is where it is being put back to.
    return getBounds().withPosition(placement.value_or(getPosition())).toString();
}

MainComponent* Nodral25Application::MainWindow::panel() const
{
    return dynamic_cast<MainComponent*>(getContentComponent());
}

void Nodral25Application::MainWindow::closeButtonPressed()
{
    setVisible(false);
    if (auto* content = panel()) content->setVisible(false);
}

void Nodral25Application::initialise(const juce::String& commandLine)
{
    if (IsSwitch(commandLine, "/shutdown")) {
        quit();
        return;
    }
    const bool init = IsSwitch(commandLine, "/init");
    const bool resetPosition = AsksForDefaults(commandLine) || init;
    mainWindow.reset();
    mainWindow = std::make_unique<MainWindow>(kApplicationName, resetPosition);
    if (IsSwitch(commandLine, "/TOFRONT")) {
        mainWindow->setVisible(true);
        mainWindow->toFront(true);
        if (auto* content = mainWindow->panel()) content->setVisible(true);
        mainWindow->setVisible(true);
        mainWindow->toFront(true);
    }
    if (init) {
        setApplicationReturnValue(kInitExitCode);
        quit();
    }
}

void Nodral25Application::anotherInstanceStarted(const juce::String& commandLine)
{
    if (mainWindow != nullptr) {
        if (auto* content = mainWindow->panel()) {
            if (AsksForDefaults(commandLine)) content->restoreFactoryDefaults();
            const bool wasOnTop = mainWindow->isAlwaysOnTop();
            // A launch within the first half second would otherwise see the
            // window come up and then go with the start-up hide: the user has
            // asked for it since.
            content->stopTimer(MainComponent::hideTimerId);
            content->setVisible(true);
            mainWindow->setVisible(true);
            mainWindow->setAlwaysOnTop(true);
            juce::Thread::sleep(200);
            mainWindow->setAlwaysOnTop(wasOnTop);
        }
    }
    if (IsSwitch(commandLine, "/shutdown")) quit();
}

void Nodral25Application::shutdown()
{
    if (mainWindow != nullptr) {
        // The window's last move (a window manager's, or the placement's)
        // may not have reached the framework yet.
        desktop::CatchUpWithServer();
        if (auto* content = mainWindow->panel()) content->saveWindowPosition(mainWindow->windowState());
    }
    mainWindow.reset();
}

}  // namespace nodral
