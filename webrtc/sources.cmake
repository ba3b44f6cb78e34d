list(APPEND orvane_sources
    webrtc/AnswerCandidates.cpp
    webrtc/DtlsCertificate.cpp
    webrtc/IceServers.cpp
    webrtc/ListenerAdmission.cpp
    webrtc/ListenerOffer.cpp
    webrtc/ListenerPeer.cpp
    webrtc/ListenerRemoval.cpp
    webrtc/MessageThreadPoster.cpp
    webrtc/OfferCandidates.cpp
    webrtc/RtpBroadcast.cpp
    webrtc/TurnCredentials.cpp
    webrtc/WebRTCManager.cpp)
