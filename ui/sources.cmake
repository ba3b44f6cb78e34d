list(APPEND orvane_sources
    ui/PluginEditor.cpp)
