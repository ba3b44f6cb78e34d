list(APPEND orvane_sources
    ui/Logo.cpp
    ui/PluginEditor.cpp)

# The settings panel, its overlays and look-and-feels, and the diagnostic report.
list(APPEND orvane_sources
    ui/CardOverlay.cpp
    ui/ResetLinkConfirmOverlay.cpp
    ui/BeepWarningOverlay.cpp
    ui/SettingsPanelLookAndFeels.cpp
    ui/SettingsPanel.cpp
    ui/DiagnosticReport.cpp)
