list(APPEND orvane_sources
    ui/EditorLookAndFeels.cpp
    ui/EditorReadouts.cpp
    ui/FineDragSlider.cpp
    ui/Logo.cpp
    ui/PluginEditor.cpp
    ui/VuMeterComponent.cpp)
