#pragma once

#include "ServiceConfig.h"

#include <string>
#include <string_view>

namespace orvane::service
{
/** Text made safe to stand in HTML text or in a double-quoted attribute: & < > " ' become references. */
std::string escapeHtml (std::string_view text);

/** The product page at /pelko: the product, the newest version and, when one is configured, its download
    link. Every configured text is escaped. */
std::string productPageHtml (const VersionReply& version);

/** The support page at /pelko/support: how to send a diagnostic report from the plug-in. */
std::string supportPageHtml();
} // namespace orvane::service
