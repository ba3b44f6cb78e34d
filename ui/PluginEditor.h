#pragma once

#include "core/PluginProcessor.h"
#include "ui/EditorLookAndFeels.h"
#include "ui/EditorReadouts.h"
#include "ui/FineDragSlider.h"
#include "ui/SettingsPanel.h"
#include "ui/UpdateRequiredComponent.h"
#include "ui/VuMeterComponent.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

/** The plug-in window: header with logo and settings, status row, gain knob and level meter, the start/stop
    and mute buttons, the listen link with Copy, and the version footer. Every child carries its member name
    as component ID. */
class OrvanepelkoAudioProcessorEditor : public juce::AudioProcessorEditor,
                                        public OrvanepelkoAudioProcessor::Listener,
                                        public juce::Timer
{
public:
    explicit OrvanepelkoAudioProcessorEditor (OrvanepelkoAudioProcessor& processor);
    ~OrvanepelkoAudioProcessorEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** Processor notifications; any thread. Each is handed to the message thread. */
    void streamingStateChanged (int state) override;
    void listenUrlChanged (const juce::String& url) override;

    /** The status text, its colour and the status dot for a streaming state. */
    void showStreamingState (int state);

    /** The window's refresh, every 33 ms: meter, listener line, live details, blink, readouts, footer. */
    void timerCallback() override;

    /** Shows or hides the main controls (hidden while the update screen covers the window). */
    void setMainControlsVisible (bool visible);

    /** Opens the download page the service named, if it is one of ours; otherwise the product page. */
    void openDownloadPage();

    /** The blink phase of a muted button. */
    bool isMuteBlinkOn() const noexcept { return muteBlink; }

    static constexpr int windowWidth = 500;
    static constexpr int windowHeight = 330;
    static constexpr int timerIntervalMs = 33;

private:
    /** Alt+click on the knob returns the gain to 0 dB. */
    class GainSliderAltClickHandler : public juce::MouseListener
    {
    public:
        explicit GainSliderAltClickHandler (juce::Slider& knob) : slider (knob) {}
        void mouseDown (const juce::MouseEvent& e) override;

    private:
        juce::Slider& slider;
    };

    void configureChildren();
    void configureLabel (juce::Label& label, const juce::String& text, float fontHeight, juce::Colour colour,
                         juce::Justification justification);
    void configureGainKnob();
    void configureLinkField();
    void addChild (juce::Component& child, const juce::String& name);

    void configureOverlays();
    void openSettings();
    void linkWasReset();

    void startStopClicked();
    void muteClicked();
    void copyClicked();
    void updateStartStopText();
    void updateMuteText();
    void showLink (const juce::String& url);
    void repaintStatusDot();
    void paintHeader (juce::Graphics& g);

    void refreshMeter();
    void refreshListenerLine();
    void refreshIdleStop();
    void refreshLiveDetails();
    void refreshBlink();
    void refreshGainReadout();
    void refreshPeakReadout();
    void refreshErrorFlash();
    void refreshLinkResetHold();
    void refreshOfflineRender();
    void refreshUpdateScreen();
    void refreshFooter();

    OrvanepelkoAudioProcessor& processor;
    // Copied by the notifications of other threads; made here so that no other thread creates it.
    const juce::Component::SafePointer<OrvanepelkoAudioProcessorEditor> self{this};

    MenuLookAndFeel menuLookAndFeel;
    StartStopButtonLookAndFeel startStopLookAndFeel;
    CopyButtonLookAndFeel copyLookAndFeel;
    MuteButtonLookAndFeel muteLookAndFeel{*this};
    PeakLedLookAndFeel peakLedLookAndFeel;
    SettingsIconLookAndFeel settingsIconLookAndFeel;
    GainKnobLookAndFeel gainKnobLookAndFeel;

    juce::TextButton settingsButton;
    juce::Label statusLabel, listenerCountLabel;
    juce::TextButton startStopButton, muteButton;
    juce::TextEditor linkField;
    juce::TextButton copyButton{"Copy"};
    juce::Label versionLabel, gainCaption, gainValueLabel;
    FineDragSlider gainKnob;
    juce::Label peakLabel;
    VuMeterComponent meter{processor};
    juce::TextButton peakLedButton;
    GainSliderAltClickHandler altClickHandler{gainKnob};

    SettingsPanel settingsPanel{processor, [this] { settingsPanel.setVisible (false); }};
    UpdateRequiredComponent updateScreen{[this] { openDownloadPage(); }};

    std::unique_ptr<juce::Drawable> logoDrawable;
    juce::Rectangle<float> logoBounds;
    juce::Rectangle<int> statusDotBounds, panelBounds, linkBackgroundBounds, channelCaptionBounds;
    int dividerX = 0;
    juce::Colour statusDotColour{0xff696969};
    bool mainControlsVisible = true;

    // Timer-driven state, message thread only.
    int tickCount = 0;
    bool muteBlink = false;
    float smoothedLeft = 0.0f, smoothedRight = 0.0f;
    PeakHold peakHold;
    int errorFlashTicks = 0;
    int linkResetHoldTicks = 0;
    bool lastOfflineRender = false;
    bool lastUpdateRequired = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OrvanepelkoAudioProcessorEditor)
};
