/*
 * Replaces the slider's own drag with a linear vertical drag that accumulates an unrounded value,
 * while Alt-clicks go to the base slider. mouseDown picks the path for the whole gesture, and
 * mouseDrag and mouseUp follow that choice through fineDragActive.
 */
#include "ui/FineDragSlider.h"

#include "core/Log.h"

void FineDragSlider::mouseDown (const juce::MouseEvent& e)
{
    logMessage (juce::String ("FineDragSlider::mouseDown alt=") + (e.mods.isAltDown() ? "1" : "0") +
                " shift=" + (e.mods.isShiftDown() ? "1" : "0"));

    if (e.mods.isAltDown())
    {
        fineDragActive = false;
        juce::Slider::mouseDown (e);
        return;
    }

    fineDragActive = true;
    lastDragY = e.position.y;
    dragValue = getValue();
}

void FineDragSlider::mouseDrag (const juce::MouseEvent& e)
{
    if (! fineDragActive)
    {
        juce::Slider::mouseDrag (e);
        return;
    }

    // Upward movement is positive; e.g. 25 px up without Shift over the -60..12 range adds 25 /
    // 250 * 72 = 7.2.
    const auto dy = static_cast<double> (lastDragY - e.position.y);
    lastDragY = e.position.y;
    const auto pixelsPerRange = e.mods.isShiftDown() ? finePixelsPerRange : coarsePixelsPerRange;
    dragValue = juce::jlimit (getMinimum(), getMaximum(),
                              dragValue + dy / pixelsPerRange * (getMaximum() - getMinimum()));
    setValue (dragValue, juce::sendNotificationSync);
}

void FineDragSlider::mouseUp (const juce::MouseEvent& e)
{
    if (! fineDragActive)
    {
        juce::Slider::mouseUp (e);
        return;
    }
    fineDragActive = false;
}
