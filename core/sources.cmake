list(APPEND orvane_sources
    core/Clock.cpp
    core/Log.cpp
    core/PluginProcessor.cpp
    core/PluginState.cpp
    core/SessionController.cpp
    core/StreamingLock.cpp
    core/StudioIdentity.cpp
    core/VersionCheck.cpp)
