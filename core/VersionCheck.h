#pragma once

#include "signalling/HttpTransport.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

/** What a version reply said about a version newer than this build. */
struct VersionAnswer
{
    bool required = false;
    juce::String message, downloadUrl, latestVersion;
};

/** True when the candidate version is newer than the current one. A leading "v" is ignored, the parts
    between dots compare by their leading integer (a missing part counts as 0), and on equal parts a text
    after "-" makes a version newer than one without, or compares in plain character order. */
bool isNewerVersion (const juce::String& candidate, const juce::String& current);

/** The text of "key":"value" in a reply, found by plain text search as the listening service writes it:
    no white space between the colon and the quote, the value ends at the next double quote. Empty when
    the key is missing or the closing quote is. */
juce::String readReplyText (std::string_view reply, std::string_view key);

/** True when the reply holds "key": followed (after any spaces) by exactly true. */
bool readReplyFlag (std::string_view reply, std::string_view key);

/** The address that the download button opens: the service's download address when it lies under the
    maker's web site or the listening service (exact prefix followed by "/") and is safe to hand to the
    system's browser launcher, else the product page on the web site. */
juce::String chooseDownloadPage (const juce::String& downloadUrl, const juce::String& websiteBaseUrl,
                                 const juce::String& serviceBaseUrl);

/** Asks the listening service which plug-in version is current: first a few seconds after it starts, then
    every half hour, each answer about a newer version handed to the owner. It ends for good when a request
    fails or a reply names no version, and at once when the owner shuts down, aborting a request in flight. */
class VersionCheck
{
public:
    struct Options
    {
        /** One slice of the wait between checks, for tests that count slices instead of sleeping. Empty: the
            worker sleeps the whole wait (slices × sliceDuration) at once, woken early only by join(). */
        std::function<void()> waitOneSlice;
        std::chrono::milliseconds sliceDuration{100};
        /** Slices before the first request (about 3 s) and between later ones (about 30 minutes). */
        int firstWaitSlices = 30;
        int laterWaitSlices = 18000;
        /** Total time-out of one request. */
        std::chrono::milliseconds requestTimeout{10000};
        HttpTransportOptions transport;
    };

    /** Receives an answer about a newer version, on the worker's thread. */
    using AnswerHandler = std::function<void (const VersionAnswer&)>;

    /** Starts the worker against serviceBaseUrl + "/version". shuttingDown belongs to the owner and must
        outlive this object. */
    VersionCheck (juce::String serviceBaseUrl, Options options, const std::atomic<bool>& shuttingDown,
                  AnswerHandler onNewerVersion);

    /** Joins the worker; set the shutdown flag first, or this waits for the worker to end by itself. */
    ~VersionCheck();

    /** Wakes the worker from its wait, so that it sees the shutdown flag at once, and waits for it to end. */
    void join();

    /** True once the worker has ended (after a failure, a reply without a version, or a shutdown). */
    bool hasEnded() const noexcept { return ended.load(); }

private:
    void run();
    bool waitSlices (int count);
    /** One request; false when the transfer failed or was aborted. */
    bool fetch (std::string& body) const;

    const juce::String url;
    const Options options;
    const std::atomic<bool>& shuttingDown;
    const AnswerHandler onNewerVersion;
    std::atomic<bool> ended{false};
    std::mutex waitMutex;           // orders the worker's look at the shutdown flag with join()'s wake-up
    std::condition_variable wakeUp; // notified by join()
    std::thread worker;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VersionCheck)
};
