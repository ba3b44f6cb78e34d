#pragma once

#include <juce_core/juce_core.h>

/** A throwaway certificate authority and server certificates, written as PEM files into a temporary folder
    once per test process. Tests hand the CA file to the client instead of touching the machine's trust
    store. */
struct TestCertificates
{
    juce::File folder;

    /** The test CA; trusted only by clients given this file. */
    juce::File caCert;

    /** Signed by the test CA, valid for 127.0.0.1 and localhost. */
    juce::File serverCert, serverKey;

    /** Signed by the test CA, but for another host name only. */
    juce::File wrongNameCert, wrongNameKey;

    /** Self-signed for 127.0.0.1: trusted by nobody. */
    juce::File selfSignedCert, selfSignedKey;

    /** The process's certificates, made on first use and deleted at exit. */
    static const TestCertificates& shared();
};
