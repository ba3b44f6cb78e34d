/*
 * Parses SDP text into a Description, writes it back out, and handles certificate fingerprints as
 * they appear in a=fingerprint. The constructor walks the text line by line. It keeps ICE
 * credentials, fingerprint, setup role and candidates at description level and hands other media
 * attributes to the current Media entry. When a section closes, its candidates get that section's
 * mid as a hint. generateSdp rebuilds a bundled SDP in which every media section repeats the
 * shared ICE, DTLS and candidate lines. Malformed input throws through impl::malformed.
 */
#include "rtc/description.hpp"

#include "parsing.hpp"
#include "sdptext.hpp"

#include <algorithm>
#include <ostream>
#include <random>
#include <stdexcept>

namespace rtc
{
namespace
{

using impl::appendLine;
using impl::directionName;
using impl::malformed;
using impl::splitAttribute;

const char* roleName (Description::Role role)
{
    switch (role)
    {
    case Description::Role::Active:
        return "active";
    case Description::Role::Passive:
        return "passive";
    case Description::Role::ActPass:
        break;
    }
    // ActPass and any unlisted value are written as "actpass".
    return "actpass";
}

std::optional<CertificateFingerprint::Algorithm> algorithmFromName (std::string_view name)
{
    using Algorithm = CertificateFingerprint::Algorithm;
    // Names match case-insensitively, so "SHA-256" and "sha-256" both give Sha256. Other names
    // give nullopt.
    const auto lower = impl::toLower (name);
    if (lower == "sha-1")
        return Algorithm::Sha1;
    if (lower == "sha-224")
        return Algorithm::Sha224;
    if (lower == "sha-256")
        return Algorithm::Sha256;
    if (lower == "sha-384")
        return Algorithm::Sha384;
    if (lower == "sha-512")
        return Algorithm::Sha512;
    return std::nullopt;
}

CertificateFingerprint parseFingerprint (std::string_view value)
{
    // The value must be exactly two words, the hash name and the hex string: "sha-256 AB:CD"
    // splits into these.
    const auto words = impl::splitWords (value);
    if (words.size() != 2)
        malformed ("bad fingerprint attribute");
    const auto algorithm = algorithmFromName (words[0]);
    if (! algorithm)
        malformed ("unsupported fingerprint algorithm");
    CertificateFingerprint fingerprint;
    fingerprint.algorithm = *algorithm;
    fingerprint.value = std::string (words[1]);
    // Only a-f are upper-cased, so lowercase hex passes isValid, which accepts uppercase digits
    // only.
    std::transform (fingerprint.value.begin(), fingerprint.value.end(), fingerprint.value.begin(),
                    [] (char c) { return static_cast<char> (c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c); });
    if (! fingerprint.isValid())
        malformed ("bad fingerprint value");
    return fingerprint;
}

std::string randomSessionId()
{
    std::random_device device;
    // The range 1 to 2^63 - 1 keeps the decimal id nonzero and within a signed 64-bit integer. The
    // generator is seeded by combining two random_device draws into 64 bits.
    std::uniform_int_distribution<std::uint64_t> distribution (1, 0x7FFFFFFFFFFFFFFFull);
    std::mt19937_64 generator ((std::uint64_t (device()) << 32) | device());
    return std::to_string (distribution (generator));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// CertificateFingerprint

std::string CertificateFingerprint::AlgorithmIdentifier (Algorithm algorithm)
{
    switch (algorithm)
    {
    case Algorithm::Sha1:
        return "sha-1";
    case Algorithm::Sha224:
        return "sha-224";
    case Algorithm::Sha256:
        return "sha-256";
    case Algorithm::Sha384:
        return "sha-384";
    case Algorithm::Sha512:
        return "sha-512";
    }
    // Reached only for a value outside the enumerators.
    return "sha-256";
}

std::size_t CertificateFingerprint::AlgorithmSize (Algorithm algorithm)
{
    switch (algorithm)
    {
    case Algorithm::Sha1:
        return 20;
    case Algorithm::Sha224:
        return 28;
    case Algorithm::Sha256:
        return 32;
    case Algorithm::Sha384:
        return 48;
    case Algorithm::Sha512:
        return 64;
    }
    return 32;
}

bool CertificateFingerprint::isValid() const
{
    const auto size = AlgorithmSize (algorithm);
    // N digest bytes take N pairs of hex digits joined by N - 1 colons, so 3N - 1 characters.
    // SHA-1 needs 59.
    if (value.size() != size * 3 - 1)
        return false;
    for (std::size_t i = 0; i < value.size(); ++i)
    {
        const char c = value[i];
        // Every third character, at index 2, 5, 8 and so on, must be the colon separator.
        if (i % 3 == 2)
        {
            if (c != ':')
                return false;
        }
        else if (! ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Description

Description::Description (const std::string& sdp, std::string typeString)
    : Description (sdp, stringToType (typeString))
{
}

// The given type and role are stored first. An a=setup line in the text overrides the role.
Description::Description (const std::string& sdp, Type type, Role role) : mType (type), mRole (role)
{
    std::string_view rest (sdp);
    bool first = true;
    // currentMedia stays -1 while in the session part. sectionCandidatesStart marks where the
    // current section's candidates begin in mCandidates.
    int currentMedia = -1;
    std::size_t sectionCandidatesStart = 0;

    // Runs when a section ends. It rejects a non-empty mid already used by an earlier section and
    // passes the section's mid as a hint to each candidate read inside it.
    const auto finishSection = [&]
    {
        if (currentMedia < 0)
            return;
        const auto mid = mEntries[static_cast<std::size_t> (currentMedia)].mid();
        for (int other = 0; other < currentMedia && ! mid.empty(); ++other)
            if (mEntries[static_cast<std::size_t> (other)].mid() == mid)
                malformed ("duplicate mid \"" + mid + "\"");
        for (auto i = sectionCandidatesStart; i < mCandidates.size(); ++i)
            mCandidates[i].hintMid (mid);
    };

    while (! rest.empty())
    {
        const auto newline = rest.find ('\n');
        auto line = impl::trim (rest.substr (0, newline));
        // Lines are split at LF and trimmed before any check.
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr (newline + 1);
        if (line.empty())
            continue;
        // Every nonblank line must be a lowercase letter, '=', then the value, as in "a=mid:0".
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
            malformed ("line is not of the form <type>=<value>");
        // Values are text without control characters (RFC 8866 section 9); a stray CR or NUL would
        // otherwise travel into attributes and come out as a different line when written back.
        if (std::any_of (line.begin(), line.end(),
                         [] (char c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7F; }))
            malformed ("control character in a line");
        const char key = line[0];
        const auto value = line.substr (2);
        // The first nonblank line must be "v=0". Input with only blank lines leaves first set and
        // is rejected after the loop.
        if (first)
        {
            if (key != 'v' || impl::trim (value) != "0")
                malformed ("does not begin with v=0");
            first = false;
            continue;
        }

        if (key == 'm')
        {
            finishSection();
            // The whole line, so that exactly its own "m=" is taken off.
            mEntries.emplace_back (std::string (line), std::string(), Direction::Unknown);
            currentMedia = static_cast<int> (mEntries.size()) - 1;
            sectionCandidatesStart = mCandidates.size();
            continue;
        }
        // Only the session-level o= line is read; its second and third words are the session id
        // and version.
        if (key == 'o' && currentMedia < 0)
        {
            const auto words = impl::splitWords (value);
            if (words.size() >= 3)
            {
                mSessionId = std::string (words[1]);
                mSessionVersion = std::string (words[2]);
            }
            continue;
        }
        // Other line types such as c=, s= and t= are dropped, and generateSdp writes its own.
        if (key != 'a')
            continue;

        const auto [name, attributeValue] = splitAttribute (value);
        // True at session level and in the first media section, where these values replace earlier
        // ones. Later sections only fill in a value still missing, so the first section wins.
        const bool firstMedia = currentMedia <= 0;
        // The whole value, including "candidate:", is handed to Candidate.
        if (name == "candidate")
            mCandidates.emplace_back (std::string (value));
        else if (name == "end-of-candidates")
            mEnded = true;
        else if (name == "ice-ufrag")
        {
            if (firstMedia || ! mIceUfrag)
                mIceUfrag = std::string (impl::trim (attributeValue));
        }
        else if (name == "ice-pwd")
        {
            if (firstMedia || ! mIcePwd)
                mIcePwd = std::string (impl::trim (attributeValue));
        }
        else if (name == "ice-options")
        {
            for (auto option : impl::splitWords (attributeValue))
                addIceOption (std::string (option));
        }
        else if (name == "fingerprint")
        {
            // Parsed before the check, so a malformed fingerprint in any section throws even when
            // it would not be kept.
            auto fingerprint = parseFingerprint (attributeValue);
            if (firstMedia || ! mFingerprint)
                mFingerprint = std::move (fingerprint);
        }
        else if (name == "setup")
        {
            // The last a=setup line anywhere in the text decides the role for the whole
            // description.
            const auto setup = impl::trim (attributeValue);
            if (setup == "active")
                mRole = Role::Active;
            else if (setup == "passive")
                mRole = Role::Passive;
            else if (setup == "actpass")
                mRole = Role::ActPass;
            else
                malformed ("bad a=setup");
        }
        else if (currentMedia < 0)
        {
            // Group and msid-semantic are skipped because generateSdp writes its own. Other
            // session attributes are kept as their full name:value text.
            if (name != "group" && name != "msid-semantic")
                mSessionAttributes.emplace_back (value);
        }
        else
            mEntries[static_cast<std::size_t> (currentMedia)].parseAttribute (name, attributeValue, value);
    }
    // Closes the last section, since no m= line follows it.
    finishSection();

    if (first)
        malformed ("empty");
    // Parsed text without an o= line gets a fresh random session id.
    if (mSessionId.empty())
        mSessionId = randomSessionId();
}

void Description::hintType (Type type)
{
    // Only fills in a type that is still unspecified; a known type is never changed.
    if (mType == Type::Unspec)
        mType = type;
}

std::string Description::bundleMid() const
{
    // New candidates are tagged with this mid: the first section's mid, or "0" when there are no
    // sections.
    return mEntries.empty() ? std::string ("0") : mEntries.front().mid();
}

void Description::setIceCredentials (std::string ufrag, std::string pwd)
{
    mIceUfrag = std::move (ufrag);
    mIcePwd = std::move (pwd);
}

void Description::setFingerprint (CertificateFingerprint fingerprint)
{
    if (! fingerprint.isValid())
        throw std::invalid_argument ("Invalid certificate fingerprint");
    mFingerprint = std::move (fingerprint);
}

void Description::addIceOption (std::string option)
{
    if (std::find (mIceOptions.begin(), mIceOptions.end(), option) == mIceOptions.end())
        mIceOptions.push_back (std::move (option));
}

std::vector<Candidate> Description::extractCandidates()
{
    // Moves the candidates out and clears the vector, so it is in a known empty state afterwards.
    auto candidates = std::move (mCandidates);
    mCandidates.clear();
    return candidates;
}

void Description::addCandidate (Candidate candidate)
{
    // Hinted with the bundle mid before the duplicate test, so the comparison sees the candidate
    // as it would be stored.
    candidate.hintMid (bundleMid());
    if (! hasCandidate (candidate))
        mCandidates.push_back (std::move (candidate));
}

void Description::addCandidates (std::vector<Candidate> candidates)
{
    for (auto& candidate : candidates)
        addCandidate (std::move (candidate));
}

bool Description::hasCandidate (const Candidate& candidate) const
{
    return std::find (mCandidates.begin(), mCandidates.end(), candidate) != mCandidates.end();
}

int Description::addMedia (Media media)
{
    // Each section needs a unique non-empty mid because generateSdp lists mids in the BUNDLE group
    // and places candidates by mid.
    if (media.mid().empty())
        throw std::invalid_argument ("Media section without a mid");
    if (hasMid (media.mid()))
        throw std::invalid_argument ("Duplicate mid \"" + media.mid() + "\"");
    mEntries.push_back (std::move (media));
    // Returns the new section's index, usable with media().
    return static_cast<int> (mEntries.size()) - 1;
}

const Description::Media& Description::media (int index) const
{
    if (index < 0 || index >= mediaCount())
        throw std::out_of_range ("Media index out of range");
    return mEntries[static_cast<std::size_t> (index)];
}

bool Description::hasMid (std::string_view mid) const
{
    return std::any_of (mEntries.begin(), mEntries.end(), [&] (const Media& m) { return m.mid() == mid; });
}

std::size_t Description::sectionOf (const Candidate& candidate) const
{
    // A candidate whose mid matches no section is placed in section 0.
    for (std::size_t index = 0; index < mEntries.size(); ++index)
        if (mEntries[index].mid() == candidate.mid())
            return index;
    return 0;
}

std::string Description::generateSdp (std::string_view eol) const
{
    std::string sdp;
    sdp.reserve (1024);
    appendLine (sdp, "v=0", eol);
    appendLine (sdp,
                "o=- " + (mSessionId.empty() ? std::string ("0") : mSessionId) + ' ' + mSessionVersion +
                    " IN IP4 127.0.0.1",
                eol);
    appendLine (sdp, "s=-", eol);
    appendLine (sdp, "t=0 0", eol);
    // All sections join one group listing their mids in order, for example "a=group:BUNDLE 0 1".
    if (! mEntries.empty())
    {
        std::string group = "a=group:BUNDLE";
        for (const auto& entry : mEntries)
            group += ' ' + entry.mid();
        appendLine (sdp, group, eol);
        appendLine (sdp, "a=msid-semantic:WMS *", eol);
    }
    for (const auto& attribute : mSessionAttributes)
        appendLine (sdp, "a=" + attribute, eol);

    // Each section repeats the same setup, ICE credential, option, fingerprint and
    // end-of-candidates lines, because these are held once for the whole description.
    for (std::size_t index = 0; index < mEntries.size(); ++index)
    {
        const auto& entry = mEntries[index];
        appendLine (sdp, "m=" + entry.description(), eol);
        appendLine (sdp, "c=IN IP4 0.0.0.0", eol);
        appendLine (sdp, "a=mid:" + entry.mid(), eol);
        if (const auto* direction = directionName (entry.direction()))
            appendLine (sdp, std::string ("a=") + direction, eol);
        entry.writeAttributes (sdp, eol);
        appendLine (sdp, std::string ("a=setup:") + roleName (mRole), eol);
        if (mIceUfrag)
            appendLine (sdp, "a=ice-ufrag:" + *mIceUfrag, eol);
        if (mIcePwd)
            appendLine (sdp, "a=ice-pwd:" + *mIcePwd, eol);
        if (! mIceOptions.empty())
        {
            std::string options = "a=ice-options:";
            for (std::size_t i = 0; i < mIceOptions.size(); ++i)
                options += (i ? " " : "") + mIceOptions[i];
            appendLine (sdp, options, eol);
        }
        if (mFingerprint)
            appendLine (
                sdp,
                "a=fingerprint:" + CertificateFingerprint::AlgorithmIdentifier (mFingerprint->algorithm) +
                    ' ' + mFingerprint->value,
                eol);
        // Each candidate is written in exactly one section, the one sectionOf picks.
        for (const auto& candidate : mCandidates)
            if (sectionOf (candidate) == index)
                appendLine (sdp, std::string (candidate), eol);
        if (mEnded)
            appendLine (sdp, "a=end-of-candidates", eol);
    }
    return sdp;
}

Description::Type Description::stringToType (const std::string& typeString)
{
    const auto lower = impl::toLower (typeString);
    // Matching is case-insensitive, and unrecognised text gives Unspec.
    if (lower == "offer")
        return Type::Offer;
    if (lower == "answer")
        return Type::Answer;
    if (lower == "pranswer")
        return Type::Pranswer;
    if (lower == "rollback")
        return Type::Rollback;
    return Type::Unspec;
}

std::string Description::typeToString (Type type)
{
    switch (type)
    {
    case Type::Offer:
        return "offer";
    case Type::Answer:
        return "answer";
    case Type::Pranswer:
        return "pranswer";
    case Type::Rollback:
        return "rollback";
    case Type::Unspec:
        break;
    }
    return "unspec";
}

std::ostream& operator<< (std::ostream& out, const Description& description)
{
    // Streaming writes SDP with bare LF line endings.
    return out << description.generateSdp ("\n");
}

std::ostream& operator<< (std::ostream& out, Description::Type type)
{
    return out << Description::typeToString (type);
}

std::ostream& operator<< (std::ostream& out, Description::Role role)
{
    return out << roleName (role);
}

} // namespace rtc
