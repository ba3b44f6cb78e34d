list(APPEND orvane_sources
    ui/Logo.cpp
    ui/PluginEditor.cpp
    ui/UpdateRequiredComponent.cpp)
