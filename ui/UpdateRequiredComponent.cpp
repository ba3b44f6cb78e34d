/*
 * Builds the full-window screen shown while an update is required. The constructor styles and adds
 * four labels and a download button, then fills the message and version lines through the same
 * setters the owner calls later. The setters keep the trimmed text for the getters and rewrite
 * their label. paint draws a dark background with a red bar along the top, and resized stacks the
 * children in a column centred vertically.
 */
#include "ui/UpdateRequiredComponent.h"

#include "ui/Palette.h"

namespace
{
// In pixels: the column's inset on each side, the block height used for centring, the button's
// fixed width and the red bar's thickness.
constexpr int sideMargin = 28;
constexpr int contentHeight = 190;
constexpr int buttonWidth = 200;
constexpr int redBarHeight = 3;

void styleLabel (juce::Label& label, const juce::String& id, const juce::Font& font, juce::Colour colour,
                 juce::Justification justification)
{
    label.setComponentID (id);
    label.setFont (font);
    label.setColour (juce::Label::textColourId, colour);
    label.setJustificationType (justification);
}
} // namespace

UpdateRequiredComponent::UpdateRequiredComponent (std::function<void()> onDownloadClicked)
    : onDownload (std::move (onDownloadClicked))
{
    // Opaque and catching every click, itself and through its children, so that nothing behind it works.
    setOpaque (true);
    setInterceptsMouseClicks (true, true);

    styleLabel (titleLabel, "titleLabel", Fonts::bold (19.0f), Palette::primaryText,
                juce::Justification::centred);
    titleLabel.setText ("Update required", juce::dontSendNotification);

    styleLabel (messageLabel, "messageLabel", Fonts::plain (13.0f), Palette::secondaryText,
                juce::Justification::centredTop);
    // A scale of 1.0 forbids squeezing the glyphs horizontally, so a long message keeps full-width
    // letters.
    messageLabel.setMinimumHorizontalScale (1.0f);

    styleLabel (versionLabel, "versionLabel", Fonts::plain (11.0f), Palette::footerText,
                juce::Justification::centred);

    styleLabel (footerLabel, "footerLabel", Fonts::plain (11.0f), Palette::footerText,
                juce::Justification::centred);
    footerLabel.setText ("Streaming is disabled until you update.", juce::dontSendNotification);

    downloadButton.setComponentID ("downloadButton");
    downloadButton.setButtonText ("Download update");
    downloadButton.setColour (juce::TextButton::buttonColourId, Palette::accentGreen);
    downloadButton.setColour (juce::TextButton::textColourOffId, Palette::darkFill);
    downloadButton.setColour (juce::TextButton::textColourOnId, Palette::darkFill);
    // Checked on each click, so an empty callback makes the button do nothing.
    downloadButton.onClick = [this]
    {
        if (onDownload)
            onDownload();
    };

    for (auto* child : std::initializer_list<juce::Component*>{&titleLabel, &messageLabel, &versionLabel,
                                                               &downloadButton, &footerLabel})
        addAndMakeVisible (child);

    // Empty texts show the built-in explanation and a version line with only this build's version.
    setMessage ({});
    setRequiredVersion ({});
}

void UpdateRequiredComponent::setMessage (const juce::String& text)
{
    // Whitespace-only text trims to empty and also falls back to the built-in explanation;
    // getMessage returns the trimmed text, not the shown default.
    message = text.trim();
    messageLabel.setText (message.isNotEmpty() ? message
                                               : "This version can no longer be used. Install the latest "
                                                 "version to keep streaming to your listeners.",
                          juce::dontSendNotification);
}

void UpdateRequiredComponent::setRequiredVersion (const juce::String& text)
{
    requiredVersion = text.trim();
    auto line = "You have v" + juce::String (ORVANE_VERSION);
    if (requiredVersion.isNotEmpty())
        line << juce::String (juce::CharPointer_UTF8 ("  \xc2\xb7  required: v")) << requiredVersion;
    versionLabel.setText (line, juce::dontSendNotification);
}

void UpdateRequiredComponent::paint (juce::Graphics& g)
{
    g.fillAll (Palette::darkFill);
    g.setColour (Palette::alertRed);
    g.fillRect (0, 0, getWidth(), redBarHeight);
}

void UpdateRequiredComponent::resized()
{
    // The block of texts and the button, 190 pixels high, centred vertically between 28-pixel margins.
    const auto column = getLocalBounds().reduced (sideMargin, 0);
    const int left = column.getX();
    const int width = column.getWidth();
    // For a 400-pixel-high window, top = (400 − 190) / 2 = 105, so the title sits at 105 and the
    // button at 243; a window shorter than 190 gives a negative top.
    const int top = (std::max (0, getHeight()) - contentHeight) / 2;

    titleLabel.setBounds (left, top, width, 26);
    messageLabel.setBounds (left, top + 36, width, 58);
    versionLabel.setBounds (left, top + 106, width, 16);
    // In a 500-pixel-wide window the column is 444 wide from x 28, so the button starts at 28 +
    // (444 − 200) / 2 = 150.
    downloadButton.setBounds (left + (width - buttonWidth) / 2, top + 138, buttonWidth, 38);
    footerLabel.setBounds (left, top + 188, width, 16);
}
