list(APPEND orvane_sources
    signalling/HttpTransport.cpp
    signalling/JsonMessages.cpp
    signalling/ListenerPoll.cpp
    signalling/ServicePaths.cpp
    signalling/SessionRequests.cpp
    signalling/SignalingClient.cpp
    signalling/SignalingCore.cpp
    signalling/SignalingThread.cpp)
