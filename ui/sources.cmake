list(APPEND orvane_sources
    ui/EditorLookAndFeels.cpp
    ui/EditorReadouts.cpp
    ui/FineDragSlider.cpp
    ui/Logo.cpp
    ui/PluginEditor.cpp
    ui/UpdateRequiredComponent.cpp
    ui/VuMeterComponent.cpp)

# The settings panel, its overlays and look-and-feels, and the diagnostic report.
list(APPEND orvane_sources
    ui/CardOverlay.cpp
    ui/ResetLinkConfirmOverlay.cpp
    ui/BeepWarningOverlay.cpp
    ui/SettingsPanelLookAndFeels.cpp
    ui/SettingsPanel.cpp
    ui/DiagnosticReport.cpp)
