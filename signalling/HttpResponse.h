#pragma once

#include <string>

/** The outcome of one request to the listening service. */
struct HttpResponse
{
    /** HTTP status of a completed transfer; -1 when the transfer failed (name resolution, connection, TLS,
        time-out, an oversized reply) or no handle could be made. */
    int status = 0;

    /** The response body as received; empty when status is -1. Read as UTF-8 wherever it is logged or
        parsed. */
    std::string body;
};
