/*
 * Reads two kinds of request text: stream names made of tokens joined by "_", and RTSP Transport
 * headers. ParseStreamSourceIdentifier walks a name token by token, first against the table of
 * number tokens and then against the fixed words, and gives up at the first token it doesn't know.
 * ChooseRtspTransportEntry splits a header at its commas and passes each piece to
 * ParseRtspTransportEntry until one is unicast. EchoRtspTransportEntry rebuilds an entry's text
 * for the reply. The functions share no state; results go into the caller's structures.
 */
#include "relay/guests/StreamSourceIdentifier.h"

#include <climits>
#include <cstring>

namespace {

// The value of the leading decimal digits (0 without any); false above
// INT32_MAX.
bool LeadingValue(const char* p, size_t n, int32_t& iValue)
{
    // The 64-bit sum is checked after each digit, so it can't overflow: 2147483647 passes and
    // 2147483648 is refused.
    int64_t llValue = 0;
    for (size_t i = 0; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
        llValue = llValue * 10 + (p[i] - '0');
        if (llValue > INT32_MAX)
            return false;
    }
    iValue = static_cast<int32_t>(llValue);
    return true;
}

// The length is compared first, so memcmp doesn't read past the n bytes; the text needs no
// terminator.
bool StartsWith(const char* p, size_t n, const char* szPrefix)
{
    const size_t length = std::strlen(szPrefix);
    return n >= length && std::memcmp(p, szPrefix, length) == 0;
}

// The part after a prefix, up to the next "_" or the end.
size_t PartLength(const char* p, size_t n)
{
    const void* pBar = std::memchr(p, '_', n);
    return pBar != nullptr ? static_cast<size_t>(static_cast<const char*>(pBar) - p) : n;
}

// A number token: the prefix, then 1 to iMaxDigits characters.
struct SNumberToken {
    const char* szPrefix;
    size_t maxLength;
    int32_t SStreamSourceIdentifier::*field;
    // Added to the parsed number. Names count channels from 1 and the fields from 0, so "camera_1"
    // stores 0, while "camera_0" stores -1, the value for no channel.
    int32_t iBias;
};

constexpr SNumberToken kNumberTokens[] = {
    {"device_", 10, &SStreamSourceIdentifier::iDeviceID, 0},
    {"camera_", 9, &SStreamSourceIdentifier::iVideoChannel, -1},
    {"mic_", 9, &SStreamSourceIdentifier::iAudioChannel, -1},
};

// The digits after `key` in the text, from the first occurrence; -1 when the
// key is absent or no digit follows.
int DigitsAfter(const std::string& text, const char* szKey)
{
    // The key is matched as plain text anywhere in the entry. Reading stops at the first
    // non-digit, so "client_port=5000-5001" gives 5000, and a value above 65535 gives -1.
    const size_t at = text.find(szKey);
    if (at == std::string::npos)
        return -1;
    size_t i = at + std::strlen(szKey);
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
        return -1;
    int64_t llValue = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        llValue = llValue * 10 + (text[i] - '0');
        if (llValue > 65535)
            return -1;
    }
    return static_cast<int>(llValue);
}

}  // namespace

// In "device_12_camera_1_mic_1" the first token uses 7 + 2 characters and stores 12; the next two
// both store 0. A repeated token overwrites the earlier value. On false, fields set by earlier
// tokens keep their new values, so the caller should not use the source then.
bool ParseStreamSourceIdentifier(const char* szIdentifier, size_t length, SStreamSourceIdentifier& source)
{
    if (szIdentifier == nullptr)
        return length == 0;
    const char* p = szIdentifier;
    size_t n = length;
    while (n > 0) {
        size_t used = 0;
        bool bMatched = false;
        for (const SNumberToken& token : kNumberTokens) {
            if (!StartsWith(p, n, token.szPrefix))
                continue;
            const size_t prefix = std::strlen(token.szPrefix);
            const size_t part = PartLength(p + prefix, n - prefix);
            int32_t iValue = 0;
            // The length limit counts all characters up to the next "_", not just digits. An empty
            // part, as in "mic__", is refused.
            if (part < 1 || part > token.maxLength || !LeadingValue(p + prefix, part, iValue))
                return false;
            source.*token.field = iValue + token.iBias;
            used = prefix + part;
            bMatched = true;
            break;
        }
        if (!bMatched) {
            const size_t part = PartLength(p, n);
            if (StartsWith(p, n, "no_")) {
                const size_t rest = PartLength(p + 3, n - 3);
                // The 9 is the length of "multicast"; characters between that word and the next
                // "_" are accepted and skipped.
                if (rest < 9 || !StartsWith(p + 3, n - 3, "multicast"))
                    return false;
                source.bMulticastAllowed = false;
                used = 3 + rest;
            } else if (part == 3 && (StartsWith(p, n, "tcp") || StartsWith(p, n, "udp"))) {
                source.iCarrier = p[0] == 't' ? 1 : 2;
                used = 3;
            } else {
                return false;
            }
        }
        p += used;
        n -= used;
        if (n > 0) {
            // Tokens are joined by one "_"; a trailing one ends the name.
            if (*p != '_')
                return false;
            ++p;
            --n;
        }
    }
    return true;
}

void ParseRtspTransportEntry(const std::string& text, bool bServerSide, SRtspTransportEntry& entry)
{
    // Starting from a fresh entry keeps values of an earlier parse from showing through where this
    // text has no such parameter.
    entry = SRtspTransportEntry();
    entry.text = text;
    entry.bMulticast = text.find("multicast") != std::string::npos;
    const size_t destination = text.find("destination=");
    if (destination != std::string::npos) {
        // 12 is the length of "destination="; the value runs to the next ";" or the end of the
        // entry.
        const size_t begin = destination + 12;
        const size_t end = text.find(';', begin);
        entry.destination = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    const char* szKey = bServerSide ? "client_port=" : "server_port=";
    if (text.find(szKey) == std::string::npos)
        szKey = "port=";
    entry.iPort = DigitsAfter(text, szKey);
    // "RTP/AVP/TCP" has 11 characters. A bare "RTP/AVP" is shorter and leaves the carrier at 0,
    // while "RTP/AVP;unicast" is long enough and counts as UDP.
    if (text.size() > 10) {
        if (text.compare(0, 11, "RTP/AVP/TCP") == 0) {
            entry.iCarrier = 1;
            entry.iInterleaved = DigitsAfter(text, "interleaved=");
            // Interleaved RTSP frames carry the channel in a single byte, so larger numbers are
            // treated as absent.
            if (entry.iInterleaved > 255)
                entry.iInterleaved = -1;
        } else {
            entry.iCarrier = 2;
        }
    }
}

bool ChooseRtspTransportEntry(const std::string& header, bool bServerSide, bool bMulticastAllowed,
                              SRtspTransportEntry& entry)
{
    SRtspTransportEntry first;
    bool bHaveFirst = false;
    size_t at = 0;
    for (;;) {
        const size_t comma = header.find(',', at);
        const std::string text = header.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        SRtspTransportEntry candidate;
        ParseRtspTransportEntry(text, bServerSide, candidate);
        // Unicast means that "multicast" doesn't occur. An empty header yields one empty entry,
        // which therefore is accepted.
        if (!candidate.bMulticast) {
            entry = std::move(candidate);
            return true;
        }
        if (!bHaveFirst) {
            first = std::move(candidate);
            bHaveFirst = true;
        }
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    // Reached when all entries are multicast. The first is handed over even when the result is
    // false, so the return value has to be checked.
    entry = std::move(first);
    return bMulticastAllowed;
}

std::string EchoRtspTransportEntry(const std::string& text)
{
    std::string echo;
    size_t at = 0;
    for (;;) {
        const size_t semicolon = text.find(';', at);
        const std::string parameter = text.substr(at, semicolon == std::string::npos ? std::string::npos : semicolon - at);
        // The parse takes a destination wherever it stands, so the echo
        // leaves out every parameter that holds one.
        if (parameter.find("destination=") == std::string::npos && parameter != "destination") {
            // The separator is written before a parameter, not after it, so a dropped one leaves
            // no double ";": "RTP/AVP;destination=x;unicast" becomes "RTP/AVP;unicast".
            if (!echo.empty())
                echo += ';';
            echo += parameter;
        }
        if (semicolon == std::string::npos)
            break;
        at = semicolon + 1;
    }
    return echo;
}
