#pragma once
// Where whois lookups start and how long they wait.
#include <cstdint>
#include <string>

struct SAddressLookupSettings {
    // The registry's first whois server (a public default; tests point it
    // at loopback).
    std::string firstServer = "whois.iana.org";
    // The wait for a connection, and for the server to close after the
    // query (at that bound the answer so far is used).
    uint32_t dwConnectWaitMs = 60000;
    uint32_t dwReplyWaitMs = 60000;
};
