/*
 * Provides the small text helpers used to parse session descriptions and candidates. They split on
 * blanks, trim, compare prefixes, compare ignoring case and lowercase text. They also test whether
 * all characters are allowed as an SDP token or an ICE string. They work on string_views, so each
 * result points into the caller's text and must not outlive it.
 */
#include "parsing.hpp"

#include <algorithm>
#include <cctype>

namespace rtc::impl
{

std::vector<std::string_view> splitWords (std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size())
    {
        // Runs of blanks are skipped, so "a  b" gives two words, not three.
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
            ++pos;
        const auto start = pos;
        while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t')
            ++pos;
        // Trailing blanks give no empty last word, and text made only of blanks gives no words at
        // all.
        if (pos > start)
            words.push_back (text.substr (start, pos - start));
    }
    return words;
}

std::string_view trim (std::string_view text)
{
    // Unlike splitWords, trimming also removes CR and LF, so a line ending in "\r\n" loses both.
    const auto isSpace = [] (char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (! text.empty() && isSpace (text.front()))
        text.remove_prefix (1);
    while (! text.empty() && isSpace (text.back()))
        text.remove_suffix (1);
    return text;
}

bool startsWith (std::string_view text, std::string_view prefix)
{
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of throwing.
    return text.substr (0, prefix.size()) == prefix;
}

bool equalsIgnoreCase (std::string_view a, std::string_view b)
{
    // The length check comes first, so std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal (a.begin(), a.end(), b.begin(),
                                               [] (char x, char y) {
                                                   // Casting to unsigned char keeps negative char
                                                   // values, which tolower does not accept, away from
                                                   // it.
                                                   return std::tolower (static_cast<unsigned char> (x)) ==
                                                          std::tolower (static_cast<unsigned char> (y));
                                               });
}

std::string toLower (std::string_view text)
{
    std::string lower (text);
    std::transform (lower.begin(), lower.end(), lower.begin(),
                    [] (char c)
                    { return static_cast<char> (std::tolower (static_cast<unsigned char> (c))); });
    return lower;
}

bool isToken (std::string_view text)
{
    static constexpr std::string_view punctuation = "!#$%&'*+-.^_`{|}~";
    // Empty text is never a token. Every other character must be an ASCII letter or digit, or one
    // of the listed punctuation marks.
    return ! text.empty() && std::all_of (text.begin(), text.end(),
                                          [] (char c) {
                                              return std::isalnum (static_cast<unsigned char> (c)) ||
                                                     punctuation.find (c) != std::string_view::npos;
                                          });
}

bool isIceChars (std::string_view text)
{
    // Allows letters, digits, '+' and '/' only; empty text is rejected.
    return ! text.empty() &&
           std::all_of (text.begin(), text.end(),
                        [] (char c)
                        { return std::isalnum (static_cast<unsigned char> (c)) || c == '+' || c == '/'; });
}

} // namespace rtc::impl
