/*
 * Turns the headless host's command line into HostOptions. The arguments are copied into a
 * juce::StringArray and walked once from left to right: flags set booleans, and every other option
 * takes the argument after it as its value. Range and file checks run only after the whole line
 * has been read. Any error prints the reason and then the usage text to standard error and returns
 * nothing. --help prints the usage to standard output and also returns nothing, so callers see
 * help and errors the same way.
 */
#include "HostOptions.h"

#include <iostream>

const char* HostOptions::usage()
{
    return "Usage: orvane-headless-host [options]\n"
           "Drives the Orvane Pelko processor like a DAW and streams its master bus.\n"
           "  --wav <file>           play a WAV file in a loop (default: a 440 Hz left / 880 Hz right demo "
           "signal)\n"
           "  --rate <hz>            host sample rate (default 48000; 44100 and others are resampled)\n"
           "  --block <samples>      host block size (default 512)\n"
           "  --service-url <url>    listening service base URL (default: the plug-in's built-in one,\n"
           "                         or ORVANE_SERVICE_URL from the environment)\n"
           "  --ca-file <pem>        trust these certificate authorities for the service instead of the\n"
           "                         system's store (a local service with a test certificate)\n"
           "  --stun-host <host>     STUN server used when the service hands out no TURN server\n"
           "                         (default: the plug-in's public one)\n"
           "  --buffer-ms <ms>       listeners' playback buffer (0 = automatic)\n"
           "  --beep                 play the connection beep when a listener connects\n"
           "  --click-every <ms>     inject a short click this often (latency measurements)\n"
           "  --click-log <file>     write the wall-clock time of every click to this file\n"
           "  --seconds <s>          stop by itself after this long (default: run until Ctrl-C)\n"
           "  --plain-status         print a status line on every change instead of refreshing one line\n"
           "  --verbose              also print the diagnostic log's lines (they always go to the log "
           "file)\n";
}

std::optional<HostOptions> HostOptions::parse (int argc, char** argv)
{
    HostOptions options;
    juce::StringArray args;
    // Starts at 1 so the program's own name is not treated as an option.
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    auto fail = [] (const juce::String& why) -> std::optional<HostOptions>
    {
        std::cerr << "orvane-headless-host: " << why << "\n\n" << usage();
        return std::nullopt;
    };

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        // Checked before any value option reads, so a value option given as the last argument is
        // refused instead of reading past the end. The three flags are tested first, so a flag at
        // the end of the line is still accepted.
        const bool hasValue = i + 1 < args.size();
        // Pre-increments i so the loop's own ++i moves past the consumed value. For "--rate 44100
        // --beep": i=0 reads --rate, value() moves i to 1, and the next pass starts at 2.
        auto value = [&] { return args[++i]; };

        // Returns at once, so options after --help are never parsed or checked.
        if (arg == "--help" || arg == "-h")
        {
            std::cout << usage();
            return std::nullopt;
        }
        if (arg == "--beep")
            options.beep = true;
        else if (arg == "--plain-status")
            options.quietStatus = true;
        else if (arg == "--verbose")
            options.verbose = true;
        else if (! hasValue)
            return fail ("missing value after " + arg);
        else if (arg == "--wav")
            options.wavFile = juce::File::getCurrentWorkingDirectory().getChildFile (value());
        else if (arg == "--rate")
            options.sampleRate = value().getDoubleValue();
        else if (arg == "--block")
            options.blockSize = value().getIntValue();
        else if (arg == "--service-url")
            options.serviceUrl = value();
        else if (arg == "--ca-file")
            options.caFile = juce::File::getCurrentWorkingDirectory().getChildFile (value());
        else if (arg == "--stun-host")
            options.stunHost = value();
        else if (arg == "--buffer-ms")
            options.bufferMs = value().getIntValue();
        else if (arg == "--click-every")
            options.clickIntervalMs = value().getIntValue();
        else if (arg == "--click-log")
            options.clickLog = juce::File::getCurrentWorkingDirectory().getChildFile (value());
        else if (arg == "--seconds")
            options.runSeconds = value().getDoubleValue();
        else
            return fail ("unknown option " + arg);
    }

    // Non-numeric text parses as 0, so "--rate abc" or "--block abc" is caught here as out of
    // range.
    if (options.sampleRate < 8000.0 || options.sampleRate > 384000.0)
        return fail ("the sample rate must be between 8000 and 384000 Hz");
    if (options.blockSize < 16 || options.blockSize > 16384)
        return fail ("the block size must be between 16 and 16384 samples");
    // A default juce::File means the option was not given, so a file's existence is checked only
    // when one was named.
    if (options.wavFile != juce::File() && ! options.wavFile.existsAsFile())
        return fail ("no such WAV file: " + options.wavFile.getFullPathName());
    if (options.caFile != juce::File() && ! options.caFile.existsAsFile())
        return fail ("no such certificate file: " + options.caFile.getFullPathName());
    return options;
}
