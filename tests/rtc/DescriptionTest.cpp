/*
 * Exercises rtc::Description on SDP text. A send-only Opus audio section is built and its
 * generated lines checked. Two sample browser answers are parsed: one with CRLF line ends and no
 * candidates, one with LF line ends, candidates inside and end-of-candidates. Further tests cover
 * the role when setup is missing, round trips through generateSdp, duplicate payload types and
 * type-name conversion. A table of damaged answers must each throw std::invalid_argument; most are
 * chromiumAnswer() with one substring swapped by replaced().
 */
#include "rtc/description.hpp"
#include "support/CapturedLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace
{

using rtc::Description;

// Splits with testsupport::splitLines and needs an exact whole-line match, so a line that merely
// contains the expected text does not count.
bool hasLine (const std::string& sdp, const std::string& line)
{
    const auto lines = testsupport::splitLines (sdp);
    return std::find (lines.begin(), lines.end(), line) != lines.end();
}

// Shared by both sample answers as algorithm name, a space, then the value. ReadsChromiumsAnswer
// rebuilds this whole string from the parsed algorithm and value.
const char* const Fingerprint =
    "sha-256 "
    "3F:1A:55:0B:9C:2D:7E:8F:60:41:22:13:04:F5:E6:D7:C8:B9:AA:9B:8C:7D:6E:5F:40:31:22:"
    "13:04:F5:E6:D7";

// What Chromium answers to our offer (candidates trickled separately, so none inside).
std::string chromiumAnswer()
{
    // Starts as std::string so the following + joins const char* pieces. There are no candidate
    // lines, so candidates() is empty and ended() is false for this answer.
    return std::string ("v=0\r\n"
                        "o=- 5497960370345536581 2 IN IP4 127.0.0.1\r\n"
                        "s=-\r\n"
                        "t=0 0\r\n"
                        "a=group:BUNDLE audio\r\n"
                        "a=extmap-allow-mixed\r\n"
                        "a=msid-semantic: WMS\r\n"
                        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                        "c=IN IP4 0.0.0.0\r\n"
                        "a=rtcp:9 IN IP4 0.0.0.0\r\n"
                        "a=ice-ufrag:Qx1n\r\n"
                        "a=ice-pwd:7qvmSX2rTy9hTqtlNXIx6KFp\r\n"
                        "a=ice-options:trickle\r\n"
                        "a=fingerprint:") +
           Fingerprint +
           "\r\n"
           "a=setup:active\r\n"
           "a=mid:audio\r\n"
           "a=recvonly\r\n"
           "a=rtcp-mux\r\n"
           "a=rtpmap:111 opus/48000/2\r\n"
           "a=rtcp-fb:111 transport-cc\r\n"
           "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1\r\n";
}

// What Firefox answers once it has gathered: session-level fingerprint, candidates inside, LF line ends.
std::string firefoxAnswer()
{
    // The fingerprint sits at session level before the m= line, line ends are LF only, and a=mid
    // comes after the candidates and end-of-candidates.
    return std::string ("v=0\n"
                        "o=mozilla...THIS_IS_SDPARTA-99.0 7470346436446432530 0 IN IP4 0.0.0.0\n"
                        "s=-\n"
                        "t=0 0\n"
                        "a=fingerprint:") +
           Fingerprint +
           "\n"
           "a=group:BUNDLE audio\n"
           "a=ice-options:trickle\n"
           "a=msid-semantic:WMS *\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"
           "c=IN IP4 0.0.0.0\n"
           "a=candidate:0 1 UDP 2122252543 10.200.0.1 49603 typ host\n"
           "a=candidate:2 1 TCP 2105524479 10.200.0.1 9 typ host tcptype active\n"
           "a=candidate:1 1 UDP 2122187007 3b5c4a0e-1e5b-4c0e-9b55-d0f1e4f7a5b1.local 49604 typ host\n"
           "a=end-of-candidates\n"
           "a=recvonly\n"
           "a=fmtp:111 maxplaybackrate=48000;stereo=1;useinbandfec=1\n"
           "a=ice-pwd:b8f0e6a3c1d24e5f8a9b0c1d2e3f4a5b\n"
           "a=ice-ufrag:6f3c1a2b\n"
           "a=mid:audio\n"
           "a=rtcp-mux\n"
           "a=rtpmap:111 opus/48000/2\n"
           "a=setup:active\n"
           "a=ssrc:3453786 cname:{1b6f0c2e-5c8d-4e7a-9f3b-2a1d0c9b8e7f}\n";
}

// Replaces only the first occurrence. `from` must occur in the text: a find that returns npos
// makes std::string::replace throw std::out_of_range, not the invalid_argument the malformed table
// expects.
std::string replaced (std::string text, const std::string& from, const std::string& to)
{
    text.replace (text.find (from), from.size(), to);
    return text;
}

// The section is built directly with the API, then added to a minimal parsed session to check the
// lines it writes.
TEST (Description, AudioSectionCarriesTheCodecTheSsrcAndRtcpMux)
{
    Description::Audio audio ("audio", Description::Direction::SendOnly);
    audio.addOpusCodec (111,
                        "stereo=1;sprop-stereo=1;minptime=20;maxaveragebitrate=96000;useinbandfec=1;cbr=0;"
                        "maxplaybackrate=48000");
    audio.addSSRC (1, "OrvanePelko", "stream1", "audio1");

    // description() is the m-line without "m=": port 9, the profile, then the payload types.
    EXPECT_EQ (audio.description(), "audio 9 UDP/TLS/RTP/SAVPF 111");
    EXPECT_TRUE (audio.hasSSRC (1));
    EXPECT_EQ (audio.getCNameForSsrc (1), "OrvanePelko");
    ASSERT_NE (audio.rtpMap (111), nullptr);
    EXPECT_EQ (audio.rtpMap (111)->format, "opus");
    EXPECT_EQ (audio.rtpMap (111)->clockRate, 48000);
    // encParams keeps the text after the clock rate in "opus/48000/2", as a string.
    EXPECT_EQ (audio.rtpMap (111)->encParams, "2");

    // A session of only v, o, s and t lines parses as an offer with no media.
    const Description parsed ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n",
                              Description::Type::Offer);
    // Copied because `parsed` is const; the media is added only to the copy.
    auto withAudio = parsed;
    withAudio.addMedia (audio);
    const auto sdp = withAudio.generateSdp();
    // Each line must appear whole. The BUNDLE group line is expected even though the parsed
    // session had none, so it comes from the added section's mid.
    for (const char* line :
         {"m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=mid:audio", "a=sendonly", "a=rtcp-mux",
          "a=rtpmap:111 opus/48000/2",
          "a=fmtp:111 stereo=1;sprop-stereo=1;minptime=20;maxaveragebitrate=96000;useinbandfec=1;cbr=0;"
          "maxplaybackrate=48000",
          "a=ssrc:1 cname:OrvanePelko", "a=ssrc:1 msid:stream1 audio1", "a=msid:stream1 audio1",
          "a=group:BUNDLE audio"})
        EXPECT_TRUE (hasLine (sdp, line)) << line << "\n" << sdp;
}

// Checks the session fields and the single audio section. a=setup:active must give Role::Active.
TEST (Description, ReadsChromiumsAnswer)
{
    const Description answer (chromiumAnswer(), Description::Type::Answer);
    EXPECT_EQ (answer.type(), Description::Type::Answer);
    EXPECT_EQ (answer.role(), Description::Role::Active);
    EXPECT_EQ (answer.iceUfrag(), "Qx1n");
    EXPECT_EQ (answer.icePwd(), "7qvmSX2rTy9hTqtlNXIx6KFp");
    ASSERT_TRUE (answer.fingerprint());
    EXPECT_EQ (answer.fingerprint()->algorithm, rtc::CertificateFingerprint::Algorithm::Sha256);
    // The parsed value holds only the hex part, without the algorithm name.
    EXPECT_EQ ("sha-256 " + answer.fingerprint()->value, Fingerprint);
    EXPECT_TRUE (answer.candidates().empty());
    EXPECT_FALSE (answer.ended());
    ASSERT_EQ (answer.mediaCount(), 1);
    EXPECT_EQ (answer.media (0).mid(), "audio");
    EXPECT_EQ (answer.media (0).direction(), Description::Direction::RecvOnly);
    EXPECT_EQ (answer.media (0).payloadTypes(), std::vector<int>{111});
    // fmtps holds each fmtp line's parameter text as one unsplit string.
    EXPECT_EQ (answer.media (0).rtpMap (111)->fmtps,
               std::vector<std::string>{"minptime=10;useinbandfec=1;stereo=1"});
}

TEST (Description, ReadsFirefoxsAnswerWithCandidatesAndTheirEnd)
{
    // The type is given by its name here, not by the enum, and must map to Answer.
    const Description answer (firefoxAnswer(), "answer");
    EXPECT_EQ (answer.type(), Description::Type::Answer);
    EXPECT_EQ (answer.role(), Description::Role::Active);
    EXPECT_EQ (answer.iceUfrag(), "6f3c1a2b");
    ASSERT_TRUE (answer.fingerprint());
    EXPECT_TRUE (answer.ended());
    const auto candidates = answer.candidates();
    ASSERT_EQ (candidates.size(), 3u);
    // Every candidate gets mid "audio" although a=mid follows them in the text, so the mid is
    // applied after the whole section has been read.
    for (const auto& candidate : candidates)
        EXPECT_EQ (candidate.mid(), "audio") << "the mid comes after the candidates in Firefox's answers";
    EXPECT_EQ (candidates[0].address(), "10.200.0.1");
    EXPECT_EQ (candidates[1].transportType(), rtc::Candidate::TransportType::TcpActive);
    EXPECT_FALSE (candidates[2].isResolved());
    // The SSRC comes from the a=ssrc line; its cname text is not checked.
    EXPECT_EQ (answer.media (0).getSSRCs(), std::vector<rtc::SSRC>{3453786});
}

// 16 is the length of "a=setup:active\r\n". With no setup line, the role passed to the constructor
// is kept, whichever it is.
TEST (Description, WithoutSetupTheGivenRoleHolds)
{
    auto text = chromiumAnswer();
    text.erase (text.find ("a=setup:active\r\n"), 16);
    EXPECT_EQ (Description (text, Description::Type::Answer, Description::Role::ActPass).role(),
               Description::Role::ActPass);
    EXPECT_EQ (Description (text, Description::Type::Answer, Description::Role::Passive).role(),
               Description::Role::Passive);
}

// Parse, generate, parse again, generate again: the two outputs must be identical, and the three
// candidates and end-of-candidates must survive.
TEST (Description, SurvivesItsOwnOutput)
{
    Description answer (firefoxAnswer(), Description::Type::Answer);
    const Description again (answer.generateSdp(), Description::Type::Answer);
    EXPECT_EQ (again.generateSdp(), answer.generateSdp());
    EXPECT_EQ (again.candidates().size(), 3u);
    EXPECT_TRUE (again.ended());
}

// The m-line lists 111, 0111 and 111. The leading zero still reads as 111, so all three collapse
// into one payload type and its attribute lines are written once. Re-parsing the output must
// reproduce it exactly.
TEST (Description, APayloadTypeListedTwiceIsWrittenOnceAndStaysSoOnEveryRoundTrip)
{
    const auto text = replaced (chromiumAnswer(), "m=audio 9 UDP/TLS/RTP/SAVPF 111",
                                "m=audio 9 UDP/TLS/RTP/SAVPF 111 0111 111");
    const Description answer (text, Description::Type::Answer);
    EXPECT_EQ (answer.media (0).payloadTypes(), std::vector<int>{111});
    const auto written = answer.generateSdp();
    // Counts occurrences by restarting the search one character past each hit.
    const auto count = [&] (const std::string& what)
    {
        std::size_t n = 0;
        for (auto at = written.find (what); at != std::string::npos; at = written.find (what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ (count ("a=rtpmap:111 "), 1u);
    EXPECT_EQ (count ("a=rtcp-fb:111 transport-cc"), 1u);
    EXPECT_EQ (Description (written, Description::Type::Answer).generateSdp(), written);
}

// All four named types must survive a round trip through their names. An unknown name gives Unspec
// and does not throw.
TEST (Description, TypeNamesRoundTrip)
{
    for (auto type : {Description::Type::Offer, Description::Type::Answer, Description::Type::Pranswer,
                      Description::Type::Rollback})
        EXPECT_EQ (Description::stringToType (Description::typeToString (type)), type);
    EXPECT_EQ (Description::stringToType ("nonsense"), Description::Type::Unspec);
}

// The parameter is std::string, not const char*, so inputs with an embedded NUL keep every byte.
class MalformedDescription : public testing::TestWithParam<std::string>
{
};

// Every row is parsed as an answer and must throw exactly std::invalid_argument.
TEST_P (MalformedDescription, IsRejectedWithInvalidArgument)
{
    EXPECT_THROW (Description (GetParam(), Description::Type::Answer), std::invalid_argument);
}

// The rows are empty, blank and non-SDP text; a wrong or missing version; a damaged or upper-cased
// s line; an m-line missing fields or with port 99999 and no formats; a doubled "m="; a stray byte
// in the media type; fingerprints shortened, non-hex, with md5 or with no algorithm; an unknown
// setup value; rtpmap with a non-number, no rate, rate 0 or type 300; an empty mid; garbage
// candidate or ssrc lines; a candidate missing its type; NUL or CR inside a line; a second section
// repeating mid "audio".
INSTANTIATE_TEST_SUITE_P (
    Answers, MalformedDescription,
    testing::Values (std::string(), std::string ("\r\n\r\n"), std::string ("hello"),
                     std::string ("{\"sdp\":1}"), replaced (chromiumAnswer(), "v=0", "v=1"),
                     replaced (chromiumAnswer(), "v=0\r\n", ""), replaced (chromiumAnswer(), "s=-", "s-"),
                     replaced (chromiumAnswer(), "s=-", "S=-"),
                     replaced (chromiumAnswer(), "m=audio 9 UDP/TLS/RTP/SAVPF 111", "m=audio"),
                     replaced (chromiumAnswer(), "m=audio 9 UDP/TLS/RTP/SAVPF 111",
                               "m=audio 99999 UDP/TLS/RTP/SAVPF"),
                     replaced (chromiumAnswer(), "m=audio", "m=m=audio"),
                     replaced (chromiumAnswer(), "m=audio", "m=au\xff" "dio"),
                     replaced (chromiumAnswer(), "sha-256 3F:1A", "sha-256 3F"),
                     replaced (chromiumAnswer(), "sha-256 3F:1A", "sha-256 ZZ:1A"),
                     replaced (chromiumAnswer(), "sha-256", "md5"),
                     replaced (chromiumAnswer(), "a=fingerprint:sha-256 ", "a=fingerprint:"),
                     replaced (chromiumAnswer(), "setup:active", "setup:sideways"),
                     replaced (chromiumAnswer(), "rtpmap:111 opus/48000/2", "rtpmap:abc opus/48000/2"),
                     replaced (chromiumAnswer(), "rtpmap:111 opus/48000/2", "rtpmap:111 opus"),
                     replaced (chromiumAnswer(), "rtpmap:111 opus/48000/2", "rtpmap:111 opus/0"),
                     replaced (chromiumAnswer(), "rtpmap:111", "rtpmap:300"),
                     replaced (chromiumAnswer(), "a=mid:audio", "a=mid:"),
                     replaced (chromiumAnswer(), "a=rtcp-mux", "a=candidate:garbage"),
                     replaced (chromiumAnswer(), "a=rtcp-mux", "a=ssrc:x cname:y"),
                     replaced (firefoxAnswer(), "typ host\n", "typ\n"),
                     replaced (chromiumAnswer(), "s=-", std::string ("s=a\0b", 5)),
                     replaced (chromiumAnswer(), "o=- 5497960370345536581", "o=- 549796\r0370345536581"),
                     chromiumAnswer() + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio\r\n"));

} // namespace
