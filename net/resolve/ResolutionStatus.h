#pragma once
// Outcome of a host name lookup and of reading one answer to it. 0 means
// resolved; every other value means not resolved. The resolver stores 0, 4,
// 5, 8, 9, 10, 11, 14, 18 or 19; the other values are only returned by its
// query steps.
enum EResolutionStatus : int {
    EResolutionStatusResolved = 0,
    EResolutionStatusServerNotNumeric = 1,  // the DNS server address is not a dotted IPv4 text
    EResolutionStatusNotSentWhole = 4,      // the query was not sent whole (or not built)
    EResolutionStatusParsing = 5,           // an answer is being read
    EResolutionStatusEmpty = 8,             // an empty datagram
    EResolutionStatusTooShort = 9,          // shorter than 26 bytes
    EResolutionStatusUnexpected = 10,       // not an answer to the lookup, or no usable record
    EResolutionStatusNoAnswers = 11,        // an answer without answer records
    EResolutionStatusParseError = 14,       // the answer failed to parse
    EResolutionStatusNoProvider = 15,
    EResolutionStatusNoListener = 16,       // the provider gave no datagram listener
    EResolutionStatusNoSender = 17,         // the listener gave no sender
    EResolutionStatusWaiting = 18,          // a query was sent; waiting for the answer
    EResolutionStatusNoLookup = 19,         // no lookup yet
    EResolutionStatusNoDNSServer = 20,      // no DNS server is known for the interface
};
