// The application object, the main window and its constrainer.
#include "panel/application.h"

#include <cmath>

#include "panel/main_component.h"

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
    : DocumentWindow(name, kWindowBackground, DocumentWindow::allButtons, true)
{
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
    if (auto* peer = getPeer()) {
        if (auto frame = peer->getFrameSizeIfPresent()) constrainer->frameBorder = *frame;
    }
    constrainer->setFixedAspectRatio(ratio > 0 ? ratio : 0.0);
    const int minimumWidth = std::max(0, static_cast<int>(W));
    const int minimumHeight = std::max(0, static_cast<int>(W / ratio));
    constrainer->setSizeLimits(minimumWidth, minimumHeight, std::max(minimumWidth, static_cast<int>(2 * W)),
                               std::max(minimumHeight, static_cast<int>(2 * W / ratio)));
    setResizable(true, true);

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
        if (auto* content = mainWindow->panel()) content->saveWindowPosition(mainWindow->getWindowStateAsString());
    }
    mainWindow.reset();
}

}  // namespace nodral
