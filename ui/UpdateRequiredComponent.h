#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** The screen that covers the whole window while the listening service requires a newer version: it says
    so, names the versions, offers the download and blocks every control behind it. */
class UpdateRequiredComponent : public juce::Component
{
public:
    /** onDownload runs when the download button is clicked (the editor opens the download page). */
    explicit UpdateRequiredComponent (std::function<void()> onDownload);

    /** The service's message; an empty one shows the built-in explanation. */
    void setMessage (const juce::String& text);
    /** The version the service requires, shown next to this build's; empty shows only this build's. */
    void setRequiredVersion (const juce::String& text);

    juce::String getMessage() const { return message; }
    juce::String getRequiredVersion() const { return requiredVersion; }

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    const std::function<void()> onDownload;
    juce::String message, requiredVersion;

    juce::Label titleLabel, messageLabel, versionLabel, footerLabel;
    juce::TextButton downloadButton;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateRequiredComponent)
};
