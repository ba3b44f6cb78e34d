#pragma once

#include "candidate.hpp"
#include "common.hpp"

#include <iosfwd>
#include <map>
#include <string_view>

namespace rtc
{

/** The hash of a DTLS certificate as announced in "a=fingerprint" (RFC 8122). */
struct CertificateFingerprint
{
    enum class Algorithm
    {
        Sha1,
        Sha224,
        Sha256,
        Sha384,
        Sha512
    };

    /** "sha-256" and so on. */
    static std::string AlgorithmIdentifier (Algorithm algorithm);

    /** Digest length in bytes. */
    static std::size_t AlgorithmSize (Algorithm algorithm);

    /** True when `value` holds AlgorithmSize() upper-case hexadecimal pairs separated by colons. */
    bool isValid() const;

    Algorithm algorithm = Algorithm::Sha256;
    std::string value;
};

/** A session description (RFC 8866, with the WebRTC usage of RFC 8829): parsed from SDP text or built up
    by the offering side, and written back out as SDP. */
class Description
{
public:
    enum class Type
    {
        Unspec,
        Offer,
        Answer,
        Pranswer,
        Rollback
    };

    /** DTLS role announced by "a=setup" (RFC 5763). */
    enum class Role
    {
        ActPass,
        Passive,
        Active
    };

    enum class Direction
    {
        Unknown = 0,
        SendOnly = 1,
        RecvOnly = 2,
        SendRecv = 3,
        Inactive = 4
    };

    /** One media section ("m=" line and its attributes). */
    class Entry
    {
    public:
        virtual ~Entry() = default;

        /** The media type: "audio", "video" or "application". */
        std::string type() const { return mType; }

        /** The "m=" line's value without the port, e.g. "audio 9 UDP/TLS/RTP/SAVPF 111". */
        std::string description() const;

        std::string mid() const { return mMid; }
        Direction direction() const { return mDirection; }
        void setDirection (Direction direction) { mDirection = direction; }

        /** True when the section was rejected (port 0). */
        bool isRemoved() const { return mPort == 0; }

        std::string protocol() const { return mProtocol; }

        /** Attributes other than those the description models itself, without "a=". */
        std::vector<std::string> attributes() const { return mAttributes; }
        void addAttribute (std::string attribute);
        void removeAttribute (const std::string& attribute);
        bool hasAttribute (std::string_view name) const;

    protected:
        Entry (std::string type, std::string protocol, std::string mid, Direction direction);

        virtual void parseAttribute (std::string_view name, std::string_view value, std::string_view whole);
        virtual void writeAttributes (std::string& sdp, std::string_view eol) const;

        std::string mType;
        std::uint16_t mPort = 9;
        std::string mProtocol;
        std::vector<std::string> mFormats;
        std::string mMid;
        Direction mDirection = Direction::Unknown;
        std::vector<std::string> mAttributes;

        friend class Description;
    };

    /** An RTP media section. */
    class Media : public Entry
    {
    public:
        /** `mline` is "<type> <port> <proto> [formats...]" or "<type> <proto>..." as in an "m=" line. Throws
            std::invalid_argument when it is malformed. */
        Media (const std::string& mline, std::string mid, Direction direction = Direction::SendOnly);

        /** One payload type's "a=rtpmap", "a=fmtp" and "a=rtcp-fb" lines. */
        struct RtpMap
        {
            int payloadType = 0;
            std::string format;    ///< encoding name, e.g. "opus"
            int clockRate = 0;     ///< Hz
            std::string encParams; ///< e.g. "2" channels
            std::vector<std::string> fmtps;
            std::vector<std::string> rtcpFbs;
        };

        void addRtpMap (RtpMap map);
        bool hasPayloadType (int payloadType) const;
        std::vector<int> payloadTypes() const;
        const RtpMap* rtpMap (int payloadType) const;

        /** Adds "a=ssrc:<ssrc> cname:<name>" and, with an msid, "a=ssrc:<ssrc> msid:<msid> <trackId>" plus
           the section's "a=msid" (RFC 8830). */
        void addSSRC (SSRC ssrc, std::optional<std::string> name,
                      std::optional<std::string> msid = std::nullopt,
                      std::optional<std::string> trackId = std::nullopt);
        bool hasSSRC (SSRC ssrc) const;
        std::vector<SSRC> getSSRCs() const;
        std::optional<std::string> getCNameForSsrc (SSRC ssrc) const;

    protected:
        void parseAttribute (std::string_view name, std::string_view value, std::string_view whole) override;
        void writeAttributes (std::string& sdp, std::string_view eol) const override;

    private:
        RtpMap& rtpMapFor (int payloadType);

        std::map<int, RtpMap> mRtpMaps;
        std::vector<std::pair<SSRC, std::string>> mSsrcLines;

        friend class Description;
    };

    /** An audio section over UDP/TLS/RTP/SAVPF. */
    class Audio : public Media
    {
    public:
        Audio (std::string mid = "audio", Direction direction = Direction::SendOnly);

        /** Adds a codec at 48000 Hz with two channels, as WebRTC announces Opus and its relatives. */
        void addAudioCodec (int payloadType, std::string codec,
                            std::optional<std::string> profile = std::nullopt);

        /** Adds "opus/48000/2" (RFC 7587) with the given format parameters. */
        void addOpusCodec (int payloadType, std::optional<std::string> profile =
                                                "minptime=10;maxaveragebitrate=96000;stereo=1;"
                                                "sprop-stereo=1;useinbandfec=1");
    };

    /** Parses SDP text; lines may end in CRLF or LF. Throws std::invalid_argument when the text is not a
        session description this library can represent. `role` is the DTLS role assumed when the text has no
        "a=setup". */
    Description (const std::string& sdp, Type type = Type::Unspec, Role role = Role::ActPass);
    Description (const std::string& sdp, std::string typeString);

    Type type() const { return mType; }
    std::string typeString() const { return typeToString (mType); }
    Role role() const { return mRole; }
    void hintType (Type type);
    void setRole (Role role) { mRole = role; }

    /** The mid of the first media section, which a single BUNDLE group is tagged with. */
    std::string bundleMid() const;

    std::optional<std::string> iceUfrag() const { return mIceUfrag; }
    std::optional<std::string> icePwd() const { return mIcePwd; }
    std::vector<std::string> iceOptions() const { return mIceOptions; }
    std::optional<CertificateFingerprint> fingerprint() const { return mFingerprint; }

    void setIceCredentials (std::string ufrag, std::string pwd);
    void setFingerprint (CertificateFingerprint fingerprint);
    void addIceOption (std::string option);

    /** Candidates carried inside the description. */
    std::vector<Candidate> candidates() const { return mCandidates; }
    std::vector<Candidate> extractCandidates();
    void addCandidate (Candidate candidate);
    void addCandidates (std::vector<Candidate> candidates);
    bool hasCandidate (const Candidate& candidate) const;

    /** True when the description says that no more candidates follow ("a=end-of-candidates"). */
    bool ended() const { return mEnded; }
    void endCandidates() { mEnded = true; }

    int addMedia (Media media);
    int mediaCount() const { return static_cast<int> (mEntries.size()); }
    const Media& media (int index) const;
    bool hasMid (std::string_view mid) const;

    operator std::string() const { return generateSdp(); }
    std::string generateSdp (std::string_view eol = "\r\n") const;

    static Type stringToType (const std::string& typeString);
    static std::string typeToString (Type type);

private:
    Description() = default;

    /** The media section a candidate is written into: the one with its mid, else the first. */
    std::size_t sectionOf (const Candidate& candidate) const;

    Type mType = Type::Unspec;
    Role mRole = Role::ActPass;
    std::string mSessionId;
    std::string mSessionVersion = "1";
    std::optional<std::string> mIceUfrag;
    std::optional<std::string> mIcePwd;
    std::vector<std::string> mIceOptions;
    std::optional<CertificateFingerprint> mFingerprint;
    std::vector<std::string> mSessionAttributes;
    std::vector<Media> mEntries;
    std::vector<Candidate> mCandidates;
    bool mEnded = false;

    friend class impl::PeerConnection;
};

std::ostream& operator<< (std::ostream& out, const Description& description);
std::ostream& operator<< (std::ostream& out, Description::Type type);
std::ostream& operator<< (std::ostream& out, Description::Role role);

} // namespace rtc
