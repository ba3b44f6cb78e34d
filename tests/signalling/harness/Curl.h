#pragma once

#include <curl/curl.h>

#include <mutex>

/** libcurl's process-wide set-up, which the processor's constructor does in the plug-in. */
inline void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once (once, [] { curl_global_init (CURL_GLOBAL_ALL); });
}
