/*
 * Handles Basic and Digest authorization for both ends of a connection. The server side builds a
 * challenge, wraps it in an HTTP or RTSP 401 reply, parses the client's answer into a record and
 * checks its digest. The client side turns a record holding the challenge's values into an
 * Authorization line. Both ends share ComputeDigestResponse, so their hashes agree. A nonce is its
 * own issue time written as hex, so its age can be judged without a list of issued nonces.
 */
#include "messaging/web/HttpAuthorization.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/digest/MD5.h"
#include "core/text/Base64.h"
#include "core/text/DateTime.h"
#include "core/text/HexText.h"
#include "messaging/TextOrEmpty.h"
#include "platform/SecureRandom.h"

namespace {

constexpr size_t kChallengeLimit = 1024;
constexpr size_t kRtspReplyLimit = 1280;
constexpr size_t kNonceLength = 16;

bool IsSeparator(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == ',';
}

std::string MD5Hex(const std::string& text)
{
    std::string hex;
    MD5ToHexString(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0, hex);
    return hex;
}

// The issue time a nonce carries; false for a foreign one.
bool ReadNonceTime(const std::string& nonce, uint64_t& qwTime)
{
    // Undoes MakeDigestNonce: two hex characters a byte, lowest byte first, so the two functions
    // must change together.
    if (nonce.size() != kNonceLength)
        return false;
    qwTime = 0;
    for (size_t i = 0; i < kNonceLength / 2; ++i) {
        const int iByte = HexByteValue(nonce.c_str() + 2 * i);
        if (iByte < 0)
            return false;
        qwTime |= static_cast<uint64_t>(iByte) << (8 * i);
    }
    return true;
}

void StoreDigestParameter(SHttpAuthorization& record, const std::string& name, std::string value)
{
    struct SField {
        const char* szName;
        std::string SHttpAuthorization::*field;
    };
    static const SField kFields[] = {
        {"username", &SHttpAuthorization::userName}, {"realm", &SHttpAuthorization::realm},
        {"nonce", &SHttpAuthorization::nonce},       {"uri", &SHttpAuthorization::uri},
        {"qop", &SHttpAuthorization::qop},           {"nc", &SHttpAuthorization::nc},
        {"cnonce", &SHttpAuthorization::cnonce},     {"opaque", &SHttpAuthorization::opaque},
        {"response", &SHttpAuthorization::response},
    };
    // Names must match exactly, case included. Unknown ones, such as "algorithm", are dropped, and
    // a repeated name overwrites the earlier value.
    for (const SField& field : kFields) {
        if (name != field.szName)
            continue;
        record.*field.field = std::move(value);
        // The value has been moved away by now, so the check reads record.nonce. Freshness is
        // fixed at parse time: the issue time, in microseconds, must not lie in the future, and
        // its lifetime must not have run out.
        if (field.field == &SHttpAuthorization::nonce) {
            uint64_t qwIssued = 0;
            const uint64_t qwNow = GetSystemTimeMicroseconds();
            record.bNonceFresh = ReadNonceTime(record.nonce, qwIssued) && qwIssued <= qwNow &&
                                 qwIssued + static_cast<uint64_t>(kNonceLifetime) > qwNow;
        }
        return;
    }
}

void ParseDigestParameters(SHttpAuthorization& record, const std::string& text, size_t at)
{
    bool bFirst = true;
    while (at < text.size()) {
        if (!bFirst) {
            while (at < text.size() && IsSeparator(text[at]))
                ++at;
            if (at >= text.size())
                break;
        }
        bFirst = false;
        // A name ends at "=", a comma or a blank. Without "=" it is dropped, and the next round
        // skips the separator it stopped at.
        const size_t nameEnd = text.find_first_of("=, ", at);
        if (nameEnd == std::string::npos)
            break;
        const std::string name = text.substr(at, nameEnd - at);
        at = nameEnd;
        if (text[nameEnd] != '=')
            continue;
        ++at;
        std::string value;
        if (at < text.size() && text[at] == '"') {
            // Commas and blanks inside quotes belong to the value, so realm="a, b" stays whole.
            // Without a closing quote the rest of the text is the value.
            const size_t close = text.find('"', at + 1);
            const size_t end = close == std::string::npos ? text.size() : close;
            value = text.substr(at + 1, end - at - 1);
            at = close == std::string::npos ? text.size() : close + 1;
        } else {
            // Unquoted values end at the next separator, so "a=1,b=2" and
            // "a=1, b=2" read alike.
            size_t end = at;
            while (end < text.size() && !IsSeparator(text[end]))
                ++end;
            value = text.substr(at, end - at);
            at = end;
        }
        StoreDigestParameter(record, name, std::move(value));
    }
}

void ParseBasic(SHttpAuthorization& record, const std::string& text, size_t blank)
{
    constexpr char kRealm[] = "realm=\"";
    constexpr size_t kRealmLength = sizeof(kRealm) - 1;
    // Text that starts with a realm is a server's challenge; anything else is read as a client's
    // credentials. "Basic realm=" plus the opening quote takes 13 characters, so 14 asks for at
    // least one more.
    if (text.size() >= 14 && text.compare(blank + 1, kRealmLength, kRealm) == 0) {
        const size_t start = blank + 1 + kRealmLength;
        const size_t close = text.find('"', start);
        record.realm = text.substr(start, close == std::string::npos ? std::string::npos : close - start);
        return;
    }
    const size_t comma = text.find(',', blank + 1);
    const std::string encoded =
        text.substr(blank + 1, comma == std::string::npos ? std::string::npos : comma - blank - 1);
    // Four characters decode to three bytes, and the extra 3 cover an incomplete last group: 10
    // characters get 2 * 3 + 3 = 9 bytes.
    std::vector<uint8_t> decoded(encoded.size() / 4 * 3 + 3);
    const size_t length = Base64Decode(encoded.data(), encoded.size(), decoded.data(), decoded.size());
    const std::string plain(reinterpret_cast<const char*>(decoded.data()), length);
    // Splitting at the first colon lets the password contain colons: "ann:a:b" gives user "ann"
    // and "a:b". For Basic, response holds the password itself, not a hash.
    const size_t colon = plain.find(':');
    if (colon == std::string::npos)
        return;
    record.userName = plain.substr(0, colon);
    record.response = plain.substr(colon + 1);
}

bool ConstantTimeEquals(const std::string& a, const std::string& b)
{
    // Every byte of the longer text is looked at, whatever differs first.
    const size_t length = a.size() > b.size() ? a.size() : b.size();
    // Unequal lengths must count from the start: the shorter text is padded with zero bytes, so
    // "a" would otherwise equal "a" followed by a zero byte.
    unsigned int uDifference = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char chA = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char chB = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        uDifference |= static_cast<unsigned int>(chA ^ chB);
    }
    return uDifference == 0;
}

}  // namespace

std::string MakeDigestNonce(uint64_t qwIssueTime)
{
    uint8_t abTime[8];
    // Lowest byte first: time 258 (0x0102) gives "0201000000000000".
    for (int i = 0; i < 8; ++i)
        abTime[i] = static_cast<uint8_t>(qwIssueTime >> (8 * i));
    std::string nonce;
    BytesToHexString(abTime, sizeof(abTime), 1, nonce);
    return nonce;
}

int BuildAuthenticateChallenge(char* szBuffer, size_t size, int iScheme, const char* szRealm)
{
    if (szBuffer == nullptr || size == 0)
        return 0;
    int iLength;
    if (iScheme == HttpAuthBasic) {
        iLength = std::snprintf(szBuffer, size, "Basic realm=\"%s\"", szRealm != nullptr ? szRealm : "");
    } else if (iScheme == HttpAuthDigest) {
        const std::string nonce = MakeDigestNonce(GetSystemTimeMicroseconds());
        iLength = std::snprintf(szBuffer, size, "Digest realm=\"%s\",qop=\"auth\",nonce=\"%s\"",
                                szRealm != nullptr ? szRealm : "", nonce.c_str());
    } else {
        szBuffer[0] = '\0';
        return 0;
    }
    // snprintf returns the length it wanted to write, without the terminator, so a result equal to
    // size is already cut. A cut challenge is emptied rather than returned half written.
    if (iLength < 0 || static_cast<size_t>(iLength) >= size) {
        szBuffer[0] = '\0';
        return 0;
    }
    return iLength;
}

bool BuildHttpUnauthorizedReply(const char* szRealm, int iScheme, const char* szContentType, const char* szBody,
                                std::string& reply)
{
    char challenge[kChallengeLimit];
    // On failure the caller's reply keeps its old content.
    if (BuildAuthenticateChallenge(challenge, sizeof(challenge), iScheme, szRealm) <= 0)
        return false;
    const std::string body = TextOrEmpty(szBody);
    reply = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + std::string(challenge) +
            "\r\nContent-Type: " + TextOrEmpty(szContentType) + "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
    return true;
}

bool BuildRtspUnauthorizedReply(int32_t iCSeq, const char* szRealm, int iScheme, std::string& reply)
{
    char challenge[kChallengeLimit];
    if (BuildAuthenticateChallenge(challenge, sizeof(challenge), iScheme, szRealm) <= 0)
        return false;
    std::string text = "RTSP/1.0 401 Unauthorized\r\nCSeq: " + std::to_string(iCSeq) +
                       "\r\nWWW-Authenticate: " + std::string(challenge) + "\r\n\r\n";
    // The text is built aside first, so reply changes only when the whole answer is below the
    // limit.
    if (text.size() >= kRtspReplyLimit)
        return false;
    reply = std::move(text);
    return true;
}

// The record is cleared first, so text without a blank or with another scheme leaves it empty.
// Scheme names are compared with their case. The parsers take the parameters of a challenge as
// well as those of a client's answer.
void ParseAuthorization(SHttpAuthorization& record, const char* szValue)
{
    record.Clear();
    const std::string text = TextOrEmpty(szValue);
    const size_t blank = text.find(' ');
    if (blank == std::string::npos)
        return;
    const std::string scheme = text.substr(0, blank);
    if (scheme == "Basic") {
        record.iScheme = HttpAuthBasic;
        ParseBasic(record, text, blank);
    } else if (scheme == "Digest") {
        record.iScheme = HttpAuthDigest;
        ParseDigestParameters(record, text, blank + 1);
    }
}

void ComputeDigestResponse(const SHttpAuthorization& record, const char* szMethod, const char* szPassword,
                           std::string& response)
{
    // User, realm and password form the first hash, method and uri the second; a third joins them
    // with the nonce. With a qop, the count and client nonce go in as well, as the exact text in
    // the record, because the other end hashed those same characters.
    const std::string ha1 = MD5Hex(record.userName + ":" + record.realm + ":" + TextOrEmpty(szPassword));
    const std::string ha2 = MD5Hex(TextOrEmpty(szMethod) + ":" + record.uri);
    if (!record.qop.empty())
        response = MD5Hex(ha1 + ":" + record.nonce + ":" + record.nc + ":" + record.cnonce + ":" + record.qop + ":" +
                          ha2);
    else
        response = MD5Hex(ha1 + ":" + record.nonce + ":" + ha2);
}

bool DigestUriNamesTarget(const std::string& uri, const char* szTarget)
{
    const std::string target = TextOrEmpty(szTarget);
    if (target.empty())
        return false;
    if (uri == target)
        return true;
    const size_t scheme = target.find("://");
    if (scheme == std::string::npos)
        return false;
    const size_t slash = target.find('/', scheme + 3);
    const std::string path = slash == std::string::npos ? std::string("/") : target.substr(slash);
    return uri == path;
}

bool VerifyDigest(const SHttpAuthorization& record, const char* szMethod, const char* szPassword,
                  const char* szTarget)
{
    if (record.iScheme != HttpAuthDigest || !record.bNonceFresh)
        return false;
    // The digest covers the uri the client wrote, not the one it requested. Without this
    // comparison, an answer made for one target would also pass for another.
    if (!DigestUriNamesTarget(record.uri, szTarget))
        return false;
    std::string expected;
    ComputeDigestResponse(record, szMethod, szPassword, expected);
    return ConstantTimeEquals(expected, record.response);
}

// The record is input and output: it brings the user, uri and challenge values, and with Digest
// takes the new response and, when there is a qop, the count and client nonce. Keep the same
// record for further requests so that the count goes on.
bool BuildAuthorizationHeader(SHttpAuthorization& record, const char* szMethod, const char* szPassword,
                              std::string& line)
{
    line = "Authorization: ";
    if (record.iScheme == HttpAuthBasic) {
        const std::string plain = record.userName + ":" + TextOrEmpty(szPassword);
        // Three bytes encode to four characters, with 8 spare for the padded last group: 10 bytes
        // need 16 and get 3 * 4 + 8 = 20.
        std::vector<char> encoded(plain.size() / 3 * 4 + 8);
        const size_t length = Base64Encode(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                                           encoded.data(), encoded.size());
        line += "Basic " + std::string(encoded.data(), length);
    } else if (record.iScheme == HttpAuthDigest) {
        if (!record.qop.empty()) {
            // An existing client nonce is kept; a new one is drawn only when the field is empty.
            if (record.cnonce.empty()) {
                uint8_t abRandom[16];
                if (!PlatformGetRandomBytes(abRandom, sizeof(abRandom))) {
                    line.clear();
                    return false;
                }
                BytesToHexString(abRandom, sizeof(abRandom), 1, record.cnonce);
            }
            // The count rises before use, so each header made from this record carries a new one.
            // A count of 9 becomes 10 and is sent as "0000000A": eight digits, with the ninth byte
            // for the terminator.
            ++record.iNonceCount;
            char nc[9];
            std::snprintf(nc, sizeof(nc), "%08X", static_cast<unsigned int>(record.iNonceCount));
            record.nc = nc;
        }
        // This has to follow the lines above, because the hash includes nc and cnonce.
        ComputeDigestResponse(record, szMethod, szPassword, record.response);
        line += "Digest username=\"" + record.userName + "\", realm=\"" + record.realm;
        // Each piece up to the nonce begins by closing the quote the previous one left open, so
        // leaving one out keeps the quotes paired.
        if (!record.qop.empty())
            line += "\", qop=\"" + record.qop;
        line += "\", algorithm=\"MD5";
        line += "\", uri=\"" + record.uri;
        line += "\", nonce=\"" + record.nonce + "\"";
        if (!record.nc.empty())
            line += ", nc=" + record.nc;
        if (!record.cnonce.empty())
            line += ", cnonce=\"" + record.cnonce + "\"";
        if (!record.opaque.empty())
            line += ", opaque=\"" + record.opaque + "\"";
        line += ", response=\"" + record.response + "\"";
    } else {
        line.clear();
        return false;
    }
    line += "\r\n";
    return true;
}
