/*
 * Models one SDP media section in three layers. Entry holds the media type, port, protocol, format
 * list, mid, direction and the remaining attribute lines. Media adds rtpmap, fmtp and rtcp-fb data
 * per payload type, plus a=ssrc lines. Audio builds an audio section whose codecs are fixed at 48
 * kHz and two channels. Parsing goes through parseAttribute: Media takes the payload-type and ssrc
 * attributes and hands the rest down to Entry. Writing goes back up through writeAttributes in the
 * same layering, so Entry's lines come first, then per-payload-type lines in format order, then
 * ssrc lines.
 */
#include "parsing.hpp"
#include "rtc/description.hpp"
#include "sdptext.hpp"

#include <algorithm>
#include <stdexcept>

namespace rtc
{

using impl::appendLine;
using impl::directionFromName;
using impl::malformed;
using impl::parseUnsigned;
using impl::splitAttribute;

// ---------------------------------------------------------------------------------------------------------
// Entry

Description::Entry::Entry (std::string type, std::string protocol, std::string mid, Direction direction)
    : mType (std::move (type)), mProtocol (std::move (protocol)), mMid (std::move (mid)),
      mDirection (direction)
{
}

// Builds the m-line body without "m=": type "audio", port 9, protocol "UDP/TLS/RTP/SAVPF" and
// formats "111", "0" give "audio 9 UDP/TLS/RTP/SAVPF 111 0".
std::string Description::Entry::description() const
{
    std::string line = mType + ' ' + std::to_string (mPort) + ' ' + mProtocol;
    for (const auto& format : mFormats)
        line += ' ' + format;
    return line;
}

void Description::Entry::addAttribute (std::string attribute)
{
    // Only exact whole-text duplicates are dropped, so "msid:a b" and "msid:a c" are both kept.
    if (std::find (mAttributes.begin(), mAttributes.end(), attribute) == mAttributes.end())
        mAttributes.push_back (std::move (attribute));
}

void Description::Entry::removeAttribute (const std::string& attribute)
{
    // Matches on the name part splitAttribute gives, not the whole text, so one call can remove
    // several lines that share a name.
    mAttributes.erase (std::remove_if (mAttributes.begin(), mAttributes.end(),
                                       [&] (const std::string& a)
                                       { return splitAttribute (a).first == attribute; }),
                       mAttributes.end());
}

bool Description::Entry::hasAttribute (std::string_view name) const
{
    return std::any_of (mAttributes.begin(), mAttributes.end(),
                        [&] (const std::string& a) { return splitAttribute (a).first == name; });
}

void Description::Entry::parseAttribute (std::string_view name, std::string_view value,
                                         std::string_view whole)
{
    // A mid or direction attribute becomes a field and is not kept as a line; a repeated mid keeps
    // the last value. Any other attribute is stored verbatim from `whole`, so it is written back
    // exactly as it came.
    if (name == "mid")
    {
        if (value.empty())
            malformed ("empty mid");
        mMid = std::string (value);
    }
    else if (auto direction = directionFromName (name))
        mDirection = *direction;
    else
        mAttributes.emplace_back (whole);
}

void Description::Entry::writeAttributes (std::string& sdp, std::string_view eol) const
{
    // Only the stored lines are written here; mid and direction are not among them.
    for (const auto& attribute : mAttributes)
        appendLine (sdp, "a=" + attribute, eol);
}

// ---------------------------------------------------------------------------------------------------------
// Media

Description::Media::Media (const std::string& mline, std::string mid, Direction direction)
    : Entry ({}, {}, std::move (mid), direction)
{
    // Accepts the line with or without "m=". For "m=video 0 UDP/TLS/RTP/SAVPF 96 97" the result is
    // type video, port 0, that protocol and formats "96" and "97".
    auto words = impl::splitWords (mline);
    if (! words.empty() && impl::startsWith (words[0], "m="))
        words[0].remove_prefix (2);
    if (words.size() < 2 || ! impl::isToken (words[0]))
        malformed ("bad media line");
    mType = std::string (words[0]);
    std::size_t next = 1;
    // The port is optional. If the second word, up to any '/', is all digits it is the port:
    // "audio 9/2 RTP/AVP 0" gives port 9 and drops the "/2". Otherwise the second word is taken as
    // the protocol. A digit string above 65535 is malformed.
    const auto portText = words[1].substr (0, words[1].find ('/'));
    if (! portText.empty() &&
        std::all_of (portText.begin(), portText.end(), [] (char c) { return c >= '0' && c <= '9'; }))
    {
        const auto port = parseUnsigned<std::uint16_t> (portText);
        if (! port)
            malformed ("bad media port");
        mPort = *port;
        next = 2;
    }
    if (words.size() <= next)
        malformed ("media line without protocol");
    mProtocol = std::string (words[next]);
    for (auto i = next + 1; i < words.size(); ++i)
        mFormats.emplace_back (words[i]);
}

Description::Media::RtpMap& Description::Media::rtpMapFor (int payloadType)
{
    // operator[] creates an empty map for a new payload type. Setting payloadType here means a map
    // first created by an fmtp or rtcp-fb line, before any rtpmap, carries the right number.
    auto& map = mRtpMaps[payloadType];
    map.payloadType = payloadType;
    return map;
}

void Description::Media::addRtpMap (RtpMap map)
{
    const auto format = std::to_string (map.payloadType);
    // The payload type is appended to the formats only when absent. Any existing map for that type
    // is replaced whole, which drops fmtp lines parsed before.
    if (std::find (mFormats.begin(), mFormats.end(), format) == mFormats.end())
        mFormats.push_back (format);
    mRtpMaps[map.payloadType] = std::move (map);
}

bool Description::Media::hasPayloadType (int payloadType) const
{
    // This is a text comparison: a format spelt "0111" does not match payload type 111 here.
    const auto format = std::to_string (payloadType);
    return std::find (mFormats.begin(), mFormats.end(), format) != mFormats.end();
}

std::vector<int> Description::Media::payloadTypes() const
{
    // A payload type listed twice (or spelt "0111" beside "111") is still one payload type.
    std::vector<int> types;
    for (const auto& format : mFormats)
        if (auto pt = parseUnsigned<std::uint8_t> (format);
            pt && *pt < 128 && std::find (types.begin(), types.end(), *pt) == types.end())
            types.push_back (*pt);
    return types;
}

const Description::Media::RtpMap* Description::Media::rtpMap (int payloadType) const
{
    const auto it = mRtpMaps.find (payloadType);
    return it == mRtpMaps.end() ? nullptr : &it->second;
}

void Description::Media::addSSRC (SSRC ssrc, std::optional<std::string> name, std::optional<std::string> msid,
                                  std::optional<std::string> trackId)
{
    // addSSRC (1234, "c", "s", "t") stores "cname:c" and "msid:s t" for SSRC 1234 and adds a
    // section-level "msid:s t". With neither name nor msid, a bare line is stored so hasSSRC and
    // getSSRCs still see the SSRC.
    if (name)
        mSsrcLines.emplace_back (ssrc, "cname:" + *name);
    if (msid)
    {
        const auto value = *msid + (trackId ? " " + *trackId : std::string());
        mSsrcLines.emplace_back (ssrc, "msid:" + value);
        addAttribute ("msid:" + value);
    }
    if (! name && ! msid)
        mSsrcLines.emplace_back (ssrc, std::string());
}

bool Description::Media::hasSSRC (SSRC ssrc) const
{
    return std::any_of (mSsrcLines.begin(), mSsrcLines.end(),
                        [&] (const auto& line) { return line.first == ssrc; });
}

std::vector<SSRC> Description::Media::getSSRCs() const
{
    std::vector<SSRC> ssrcs;
    // SSRCs come out in order of first appearance, each once, though one may have several lines.
    for (const auto& line : mSsrcLines)
        if (std::find (ssrcs.begin(), ssrcs.end(), line.first) == ssrcs.end())
            ssrcs.push_back (line.first);
    return ssrcs;
}

std::optional<std::string> Description::Media::getCNameForSsrc (SSRC ssrc) const
{
    // The first cname line for the SSRC wins; its value is returned without the "cname:" prefix.
    for (const auto& [lineSsrc, value] : mSsrcLines)
        if (lineSsrc == ssrc && impl::startsWith (value, "cname:"))
            return value.substr (6);
    return std::nullopt;
}

void Description::Media::parseAttribute (std::string_view name, std::string_view value,
                                         std::string_view whole)
{
    if (name == "rtpmap" || name == "fmtp" || name == "rtcp-fb")
    {
        const auto space = value.find (' ');
        // The payload type is the text up to the first space and must be 0 to 127; the rest is
        // trimmed. The data attaches to that payload type's map whether or not its rtpmap has been
        // seen yet.
        const auto pt = parseUnsigned<std::uint8_t> (value.substr (0, space));
        if (! pt || *pt > 127)
            malformed ("bad payload type in a=" + std::string (name));
        const auto rest =
            space == std::string_view::npos ? std::string_view() : impl::trim (value.substr (space + 1));
        auto& map = rtpMapFor (*pt);
        if (name == "rtpmap")
        {
            // encoding name "/" clock rate [ "/" encoding parameters ] (RFC 8866 section 6.6)
            const auto slash = rest.find ('/');
            if (slash == std::string_view::npos || slash == 0)
                malformed ("bad a=rtpmap");
            const auto rateAndParams = rest.substr (slash + 1);
            const auto secondSlash = rateAndParams.find ('/');
            // "opus/48000/2" gives format "opus", clock rate 48000 and parameters "2", while
            // "PCMU/8000" leaves the parameters empty. The bounds reject a zero rate and keep the
            // rate within int for the cast below.
            const auto rate = parseUnsigned<std::uint32_t> (rateAndParams.substr (0, secondSlash));
            if (! rate || *rate == 0 || *rate > 10'000'000)
                malformed ("bad clock rate in a=rtpmap");
            map.format = std::string (rest.substr (0, slash));
            map.clockRate = static_cast<int> (*rate);
            map.encParams = secondSlash == std::string_view::npos
                                ? std::string()
                                : std::string (rateAndParams.substr (secondSlash + 1));
        }
        else if (name == "fmtp")
            map.fmtps.emplace_back (rest);
        else
            map.rtcpFbs.emplace_back (rest);
    }
    else if (name == "ssrc")
    {
        const auto space = value.find (' ');
        const auto ssrc = parseUnsigned<std::uint32_t> (value.substr (0, space));
        if (! ssrc)
            malformed ("bad a=ssrc");
        // The SSRC number is the text up to the first space; the trimmed rest becomes the line's
        // value, and it stays empty when there is none.
        mSsrcLines.emplace_back (*ssrc, space == std::string_view::npos
                                            ? std::string()
                                            : std::string (impl::trim (value.substr (space + 1))));
    }
    else
        Entry::parseAttribute (name, value, whole);
}

void Description::Media::writeAttributes (std::string& sdp, std::string_view eol) const
{
    Entry::writeAttributes (sdp, eol);
    // Going through payloadTypes writes each payload type once, in format order. Types with no map
    // are skipped. A map without a format, built only from fmtp or rtcp-fb lines, writes those
    // lines but no rtpmap.
    for (const auto pt : payloadTypes())
    {
        const auto it = mRtpMaps.find (pt);
        if (it == mRtpMaps.end())
            continue;
        const auto& map = it->second;
        const auto ptText = std::to_string (pt);
        if (! map.format.empty())
            appendLine (sdp,
                        "a=rtpmap:" + ptText + ' ' + map.format + '/' + std::to_string (map.clockRate) +
                            (map.encParams.empty() ? std::string() : '/' + map.encParams),
                        eol);
        for (const auto& fb : map.rtcpFbs)
            appendLine (sdp, "a=rtcp-fb:" + ptText + ' ' + fb, eol);
        for (const auto& fmtp : map.fmtps)
            appendLine (sdp, "a=fmtp:" + ptText + ' ' + fmtp, eol);
    }
    for (const auto& [ssrc, value] : mSsrcLines)
        appendLine (sdp, "a=ssrc:" + std::to_string (ssrc) + (value.empty() ? std::string() : ' ' + value),
                    eol);
}

// ---------------------------------------------------------------------------------------------------------
// Audio

Description::Audio::Audio (std::string mid, Direction direction)
    : Media ("audio 9 UDP/TLS/RTP/SAVPF", std::move (mid), direction)
{
    // RTP and RTCP share the ICE flow; browsers refuse offers without it.
    addAttribute ("rtcp-mux");
}

void Description::Audio::addAudioCodec (int payloadType, std::string codec,
                                        std::optional<std::string> profile)
{
    // The range check runs before anything is added, so a rejected call leaves the section
    // unchanged.
    if (payloadType < 0 || payloadType > 127)
        throw std::invalid_argument ("RTP payload type out of range");
    RtpMap map;
    map.payloadType = payloadType;
    map.format = std::move (codec);
    // Every codec added here gets a 48000 Hz clock and two channels, whatever its name; a
    // non-empty profile becomes its single fmtp line.
    map.clockRate = 48000;
    map.encParams =
        std::string ("2"); // channels (assigned from a std::string: GCC 12 misreads the char* overload)
    if (profile && ! profile->empty())
        map.fmtps.push_back (*profile);
    addRtpMap (std::move (map));
}

void Description::Audio::addOpusCodec (int payloadType, std::optional<std::string> profile)
{
    addAudioCodec (payloadType, "opus", std::move (profile));
}

} // namespace rtc
