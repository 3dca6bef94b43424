// The About picture and its window.
#include "panel/about_window.h"

#include "BinaryData.h"

namespace nodral {

namespace {
constexpr int kPictureWidth = 513;
constexpr int kPictureHeight = 212;
constexpr char kCopyright[] = "\xc2\xa9 2026 ZEL. All rights reserved.";
}  // namespace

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
    g.drawSingleLineText(name, 50, 165, juce::Justification::left);
    g.drawSingleLineText("v" + version, 463, 165, juce::Justification::right);

    font = g.getCurrentFont();
    font.setBold(false);
    font.setTypefaceName("Arial");
    font.setHeight(juce::jlimit(0.1f, 10000.0f, defaultHeight - 2.0f));
    font.setHorizontalScale(1.15f);
    g.setFont(font);
    g.drawSingleLineText(juce::String::fromUTF8(kCopyright), 463, 190, juce::Justification::right);
    return picture;
}

}  // namespace nodral
