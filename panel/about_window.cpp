// The About picture and its window.
#include "panel/about_window.h"

#include "BinaryData.h"

namespace nodral {

namespace {
constexpr int kPictureWidth = 513;
constexpr int kPictureHeight = 212;
constexpr char kCopyright[] = "\xc2\xa9 2026 ZEL. All rights reserved.";

// Draws one line of text whose ink, not its advance box, starts at x (or
// ends there): the glyphs' side bearings would leave the ink 2 to 6 pixels
// inside the x the picture's layout gives, more with a wider scale.
void DrawInkAt(juce::Graphics& g, const juce::String& text, float x, float baseline, bool ending)
{
    juce::GlyphArrangement glyphs;
    // The line is laid out at x 0, so the ink bounds measured below give its offset from the
    // origin.
    glyphs.addLineOfText(g.getCurrentFont(), text, 0.0f, baseline);
    juce::Path outline;
    glyphs.createPath(outline);
    const juce::Rectangle<float> ink = outline.getBounds();
    // The shift is x minus the ink's left edge, or its right edge when ending. For example, ink
    // starting at 3 with x at 50 moves the line by 47.
    glyphs.draw(g, juce::AffineTransform::translation(x - (ending ? ink.getRight() : ink.getX()), 0.0f));
}

class HiddenDialog final : public juce::DialogWindow {
  public:
    // The base class is given false for adding to the desktop, so style, resizability and content
    // are all set before any native window exists.
    explicit HiddenDialog(juce::DialogWindow::LaunchOptions& options)
        : DialogWindow(options.dialogTitle, options.dialogBackgroundColour, options.escapeKeyTriggersCloseButton, false)
    {
        setUsingNativeTitleBar(options.useNativeTitleBar);
        setResizable(options.resizable, options.useBottomRightCornerResizer);
        if (options.content.willDeleteObject()) {
            setContentOwned(options.content.release(), true);
        } else {
            setContentNonOwned(options.content.release(), true);
        }
        centreAroundComponent(options.componentToCentreAround, getWidth(), getHeight());
        // Added without setVisible, so the dialog stays hidden until it is shown.
        addToDesktop();
    }
    // Closing only hides the dialog, so it keeps its content and can be shown again.
    void closeButtonPressed() override { setVisible(false); }
};
}  // namespace

std::unique_ptr<juce::DialogWindow> CreateHiddenDialog(juce::DialogWindow::LaunchOptions& options)
{
    return std::make_unique<HiddenDialog>(options);
}

AboutWindow::AboutWindow(const juce::String& initialText) : text(initialText), textX(285), textY(181)
{
    setSize(0, 0);
}

void AboutWindow::paint(juce::Graphics& g)
{
    g.fillAll(kAboutFill);
    if (image.isValid() && !g.getClipBounds().isEmpty()) g.drawImageAt(image, 0, 0);
    g.drawFittedText(text, textX, textY, 200, 20, juce::Justification::left, 1);
}

juce::Image ComposeAboutPicture(const juce::String& name, const juce::String& version)
{
    const juce::Image source =
        juce::ImageCache::getFromMemory(BinaryData::nodral_about_png, BinaryData::nodral_about_pngSize);
    juce::Image picture = source.rescaled(kPictureWidth, kPictureHeight, juce::Graphics::highResamplingQuality);
    juce::Graphics g(picture);
    g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);

    juce::Font font = g.getCurrentFont();
    const float defaultHeight = font.getHeight();
    font.setHeight(juce::jlimit(0.1f, 10000.0f, defaultHeight + 2.0f));
    font.setBold(true);
    g.setFont(font);
    g.setColour(juce::Colour(0xFF000000));
    DrawInkAt(g, name, 50.0f, 165.0f, false);
    DrawInkAt(g, "v" + version, 463.0f, 165.0f, true);

    font = g.getCurrentFont();
    font.setBold(false);
    font.setTypefaceName("Arial");
    font.setHeight(juce::jlimit(0.1f, 10000.0f, defaultHeight - 2.0f));
    font.setHorizontalScale(1.15f);
    g.setFont(font);
    DrawInkAt(g, juce::String::fromUTF8(kCopyright), 463.0f, 190.0f, true);
    return picture;
}

}  // namespace nodral
