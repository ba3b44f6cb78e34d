#pragma once

// Everything a sender of WebRTC audio needs from the media transport.

#include "candidate.hpp"
#include "configuration.hpp"
#include "description.hpp"
#include "global.hpp"
#include "mediahandler.hpp"
#include "peerconnection.hpp"
#include "rtcpsrreporter.hpp"
#include "rtppacketizationconfig.hpp"
#include "rtppacketizer.hpp"
#include "track.hpp"
