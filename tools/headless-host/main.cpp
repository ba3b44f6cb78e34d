// The headless host: drives the Orvane Pelko processor as a DAW would, at real-time pace, presses Start,
// prints the listen link and the live status, and on Ctrl-C stops streaming cleanly before it exits.

#include "HostOptions.h"
#include "SignalSource.h"

#include "core/Log.h"
#include "core/PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

namespace
{
// Written only by the signal handler and read by StatusMonitor's 250 ms tick. A Ctrl-C reaches the
// shutdown sequence only through this flag.
std::atomic<bool> stopRequested{false};

// Installed for SIGINT and SIGTERM. It only raises the flag; the stop itself runs on the message
// thread at the monitor's next tick, up to 250 ms later.
extern "C" void onStopSignal (int)
{
    stopRequested = true;
}

// Maps the processor's streaming state to the status-line word. Main also treats 3 right after
// startStreaming as a failure to start.
const char* stateName (int state)
{
    switch (state)
    {
    case 0:
        return "Idle";
    case 1:
        return "Waiting for listeners";
    case 2:
        return "Live";
    case 3:
        return "Error";
    default:
        return "Unknown";
    }
}

/** Feeds the processor block after block at the host's sample rate on its own thread. */
class RealtimeDriver
{
public:
    // Holds references only. Main declares the driver after the processor and the source, so it is
    // destroyed before them.
    RealtimeDriver (OrvanepelkoAudioProcessor& p, SignalSource& s, const HostOptions& o)
        : processor (p), source (s), options (o)
    {
    }

    // Joins the thread before the references it uses go away. A std::thread that is still joinable
    // when destroyed ends the program.
    ~RealtimeDriver() { stop(); }

    void start()
    {
        // Set before the thread exists, so the loop's first check already sees true.
        running = true;
        thread = std::thread ([this] { run(); });
    }

    void stop()
    {
        // The loop exits after the block and sleep it is in, so the join waits about one block at
        // most. A second call finds the thread not joinable and returns.
        running = false;
        if (thread.joinable())
            thread.join();
    }

    /** Wall-clock milliseconds at which the block holding this sample was handed to the processor. */
    juce::int64 wallClockOf (juce::int64 samplePosition) const
    {
        // Example: at 48000 Hz, sample 96000 maps to startWallMs + 2000. Clicks are reported from
        // render inside run, after startWallMs has been set.
        return startWallMs + static_cast<juce::int64> (samplePosition * 1000.0 / options.sampleRate);
    }

private:
    // Each block sleeps until the absolute deadline start + (n + 1) block durations rather than
    // for a fixed time, so time spent in render and processBlock does not build up as drift. A
    // late block makes sleep_until return at once and the following blocks catch up. Example: 512
    // samples at 48000 Hz is 10.667 ms, so block 99 is due 1.0667 s after start.
    void run()
    {
        using namespace std::chrono;
        // Two channels, matching the stereo layout main sets on the processor. The same buffer is
        // reused for every block.
        juce::AudioBuffer<float> block (2, options.blockSize);
        // Stays empty: the processor never receives MIDI here.
        juce::MidiBuffer midi;
        const auto blockDuration = duration<double> (options.blockSize / options.sampleRate);
        const auto start = steady_clock::now();
        // Taken next to the steady start so sample positions can be turned into system-clock times
        // for the click log. Pacing uses steady_clock, which does not jump when the system clock
        // is changed.
        startWallMs = juce::Time::currentTimeMillis();

        for (juce::int64 blocks = 0; running; ++blocks)
        {
            source.render (block);
            // Runs on this thread, as on a host's audio thread, not on the message thread.
            processor.processBlock (block, midi);
            std::this_thread::sleep_until (
                start + duration_cast<steady_clock::duration> (blockDuration * (blocks + 1)));
        }
    }

    OrvanepelkoAudioProcessor& processor;
    SignalSource& source;
    const HostOptions& options;
    std::atomic<bool> running{false};
    // Atomic so wallClockOf can read it from a thread other than the one that writes it.
    std::atomic<juce::int64> startWallMs{0};
    std::thread thread;
};

/** Prints the status and watches for the end of the run on the message thread. */
class StatusMonitor final : private juce::Timer
{
public:
    // A Timer needs the message manager, so the monitor must be made after the JUCE initialiser.
    // Ticks arrive every 250 ms on the message thread.
    StatusMonitor (OrvanepelkoAudioProcessor& p, const HostOptions& o) : processor (p), options (o)
    {
        startedAt = juce::Time::getMillisecondCounterHiRes();
        startTimer (250);
    }

private:
    void timerCallback() override
    {
        const auto elapsed = (juce::Time::getMillisecondCounterHiRes() - startedAt) / 1000.0;
        // A runSeconds of 0 or less means run until a signal. Example: with 30 the first tick at
        // or after 30 s ends the run, within 250 ms of the deadline.
        if (stopRequested || (options.runSeconds > 0.0 && elapsed >= options.runSeconds))
        {
            // Stopped first so no later tick prints a status line or calls finish again.
            stopTimer();
            finish();
            return;
        }
        printStatus();
    }

    void printStatus()
    {
        const auto url = processor.getListenUrl();
        // The link is printed only when it first appears or when it changes, not on every tick.
        if (url.isNotEmpty() && url != shownUrl)
        {
            shownUrl = url;
            // Outside quiet mode, the newline moves off the status line that is rewritten in
            // place, so the link does not overwrite it.
            std::cout << (options.quietStatus ? "" : "\n") << "Listen link: " << url << std::endl;
        }

        const auto state = processor.getStreamingState();
        juce::String line;
        line << "status: " << stateName (state) << " | listeners: " << processor.getConnectedListenerCount()
             << " / 8";
        if (processor.isConnectionLost())
            line << " | connection to the service lost, retrying";
        if (const auto text = processor.getStatusText(); text.isNotEmpty())
            line << " | " << text;

        // Quiet mode prints a line only when the status changes, which suits logs and pipes.
        // Otherwise one terminal line is redrawn after "\r".
        if (options.quietStatus)
        {
            if (line != lastLine)
                std::cout << line << std::endl;
        }
        else
        {
            // Padding to the longer of the two lengths blanks leftovers: a 60-character line
            // followed by a 45-character one gets 15 spaces over its old tail.
            std::cout << "\r" << line.paddedRight (' ', std::max (lastLine.length(), line.length()))
                      << std::flush;
        }
        lastLine = line;
    }

    // stopStreaming is called while the dispatch loop still runs. Ending the loop lets
    // runDispatchLoop in main return, and main then destroys the monitor, stops the driver and
    // frees the processor.
    void finish()
    {
        std::cout << (options.quietStatus ? "" : "\n")
                  << "Stopping: ending the session on the listening service..." << std::endl;
        processor.stopStreaming (3, false);
        std::cout << "Stopped." << std::endl;
        // The peers the stop closed are released by the WebRTC manager when the processor goes, and a
        // release it had scheduled for later is dropped with JUCE's shutdown objects: nothing to wait for.
        juce::MessageManager::getInstance()->stopDispatchLoop();
    }

    OrvanepelkoAudioProcessor& processor;
    const HostOptions& options;
    double startedAt = 0.0;
    juce::String shownUrl, lastLine;
};
} // namespace

/** Keeps the diagnostic log's lines off the terminal, where they would break up the status line; the log
    file still receives every one of them. */
class QuietLogger final : public juce::Logger
{
    // Drops every message handed to this logger.
    void logMessage (const juce::String&) override {}
};

int main (int argc, char** argv)
{
    const auto options = HostOptions::parse (argc, argv);
    // parse gives nothing for bad arguments or a help request. Help exits with 0 and anything else
    // with 2.
    if (! options)
        return argc > 1 && (juce::String (argv[1]) == "--help" || juce::String (argv[1]) == "-h") ? 0 : 2;

    if (options->serviceUrl.isNotEmpty())
        setenv ("ORVANE_SERVICE_URL", options->serviceUrl.toRawUTF8(), 1);

    // Installed before JUCE starts. A signal that comes before the monitor exists leaves the flag
    // set, and the monitor's first tick then stops the run.
    std::signal (SIGINT, onStopSignal);
    std::signal (SIGTERM, onStopSignal);

    // MessageManager and Timer need this to exist for the rest of main.
    juce::ScopedJuceInitialiser_GUI juce;
    QuietLogger quietLogger;
    if (! options->verbose)
        juce::Logger::setCurrentLogger (&quietLogger);
    // Declared after quietLogger, so it is destroyed first: the global logger is reset to null
    // before quietLogger is gone.
    const struct LoggerReset
    {
        ~LoggerReset() { juce::Logger::setCurrentLogger (nullptr); }
    } loggerReset;

    std::unique_ptr<SignalSource> source;
    // A default File means no WAV was given, so the demo signal plays.
    if (options->wavFile == juce::File())
    {
        source = std::make_unique<SignalSource> (options->sampleRate);
    }
    else
    {
        juce::String error;
        source = SignalSource::fromWav (options->wavFile, options->sampleRate, error);
        // Exits with 2, the same code as for bad arguments.
        if (source == nullptr)
        {
            std::cerr << "orvane-headless-host: " << error << std::endl;
            return 2;
        }
    }

    // Only options that were given override the processor's defaults.
    OrvanepelkoAudioProcessor::Options processorOptions;
    if (options->caFile != juce::File())
        processorOptions.signalling.transport.caFile = options->caFile.getFullPathName();
    if (options->stunHost.isNotEmpty())
        processorOptions.webrtc.stunHost = options->stunHost.toStdString();
    auto processor = std::make_unique<OrvanepelkoAudioProcessor> (std::move (processorOptions));
    // Stereo in and out at the host's rate and block size, set before prepareToPlay as a host
    // would.
    processor->setPlayConfigDetails (2, 2, options->sampleRate, options->blockSize);
    processor->prepareToPlay (options->sampleRate, options->blockSize);
    processor->setReconnectBeepEnabled (options->beep);
    // A negative bufferMs leaves the processor's jitter buffer setting as it is.
    if (options->bufferMs >= 0)
        processor->setJitterBufferMs (options->bufferMs);

    // Created before the click callback, which captures it by reference and runs on the driver
    // thread inside render.
    RealtimeDriver driver (*processor, *source, *options);
    std::unique_ptr<juce::FileOutputStream> clickLog;
    if (options->clickIntervalMs > 0)
    {
        if (options->clickLog != juce::File())
        {
            // createOutputStream appends to an existing file, so deleting it first makes each
            // run's log start empty.
            options->clickLog.deleteFile();
            clickLog = options->clickLog.createOutputStream();
        }
        source->enableClicks (options->clickIntervalMs,
                              [&] (juce::int64 position)
                              {
                                  if (clickLog != nullptr)
                                  {
                                      // Each line is the wall-clock millisecond of the block
                                      // holding a click's start. The flush after each line lets a
                                      // reader see it before the stream closes.
                                      clickLog->writeText (juce::String (driver.wallClockOf (position)) +
                                                               "\n",
                                                           false, false, nullptr);
                                      clickLog->flush();
                                  }
                              });
    }

    std::cout << "Orvane Pelko headless host: " << options->sampleRate << " Hz, " << options->blockSize
              << "-sample blocks, "
              << (options->wavFile == juce::File() ? juce::String ("demo signal (440 Hz left, 880 Hz right)")
                                                   : options->wavFile.getFileName())
              << std::endl;
    std::cout << "Listening service: " << processor->getServiceBaseUrl() << std::endl;
    std::cout << "Diagnostic log: " << diagnosticlog::logFile().getFullPathName() << std::endl;

    // Started before streaming, so the processor is already getting blocks when it begins to
    // stream.
    driver.start();
    processor->startStreaming();
    // A state of 3 is reported, but the host keeps running and showing the status.
    if (processor->getStreamingState() == 3)
        std::cerr << "Could not start streaming: " << processor->getStatusText() << std::endl;

    {
        // Scoped so the monitor and its timer are gone before the driver is stopped and the
        // processor is released.
        StatusMonitor monitor (*processor, *options);
        // Returns once finish calls stopDispatchLoop.
        juce::MessageManager::getInstance()->runDispatchLoop();
    }

    // The driver stops first, so no processBlock runs on a released or deleted processor.
    driver.stop();
    processor->releaseResources();
    processor.reset();
    return 0;
}
