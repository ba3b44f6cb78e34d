/*
 * Builds the HTML of the two public information pages. Both pages go through page(), which wraps a
 * body in one fixed styled document and puts the escaped title in both the title and the h1.
 * Configured texts are passed through escapeHtml before they go into the body.
 */
#include "InfoPages.h"

namespace orvane::service
{
namespace
{
// The title is escaped here, but the body is inserted as given, so callers must escape anything in
// it that comes from configuration.
std::string page (std::string_view title, const std::string& body)
{
    const auto heading = escapeHtml (title);
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           heading +
           "</title>\n<style>body{font-family:sans-serif;background:#111;color:#ddd;max-width:40em;"
           "margin:3em auto;padding:0 1em;line-height:1.5}a{color:#4ade80}h1{color:#fff}</style>\n"
           "</head>\n<body>\n<h1>" +
           heading + "</h1>\n" + body + "</body>\n</html>\n";
}
} // namespace

std::string escapeHtml (std::string_view text)
{
    std::string escaped;
    // Reserving the input size covers text with nothing to escape; each special character then
    // grows the output, so "a&b" becomes "a&amp;b", 7 characters.
    escaped.reserve (text.size());
    for (const char c : text)
    {
        switch (c)
        {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            // Escaping the apostrophe also makes the text safe inside a single-quoted attribute.
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string productPageHtml (const VersionReply& version)
{
    std::string body = "<p>Stream your DAW's master bus to web browsers in real time.</p>\n";
    // Each optional paragraph is left out when its text is empty; the required flag only adds a
    // note after the version.
    if (! version.latestVersion.empty())
        body += "<p>Current version: <strong id=\"version\">" + escapeHtml (version.latestVersion) +
                "</strong>" + (version.required ? " (required update)" : "") + "</p>\n";
    if (! version.message.empty())
        body += "<p id=\"message\">" + escapeHtml (version.message) + "</p>\n";
    // Only an https address is ever configured (checked when the configuration is read).
    if (version.downloadUrl.starts_with ("https://"))
        body += "<p><a id=\"download\" href=\"" + escapeHtml (version.downloadUrl) +
                "\" rel=\"noopener noreferrer\">Download Orvane Pelko</a></p>\n";
    // The support link is always present, even when nothing is configured.
    body += "<p><a href=\"/pelko/support\">Support</a></p>\n";
    return page ("Orvane Pelko", body);
}

std::string supportPageHtml()
{
    return page ("Orvane Pelko support",
                 "<p>Something not working? Send a diagnostic report from the plug-in: open the settings "
                 "(the gear in the plug-in window), choose the Updates tab and press "
                 "\"Send diagnostic report\". The report's reference is copied to your clipboard; "
                 "quote it when you contact us.</p>\n"
                 "<p>Listeners who hear nothing: check that the listen link is complete, press "
                 "\"Click to listen\" if the page shows it, and reload the page.</p>\n"
                 "<p><a href=\"/pelko\">Orvane Pelko</a></p>\n");
}
} // namespace orvane::service
