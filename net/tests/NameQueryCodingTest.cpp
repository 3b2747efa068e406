// Query bytes, name codings and answer reading of the resolver's DNS and
// NetBIOS name queries. Expected bytes are written out by hand from the
// record layouts (RFC 1035, RFC 1002), not produced by the code under test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/resolve/NameQueryCoding.h"
#include "net/resolve/NetBIOSName.h"
#include "net/resolve/ResolutionStatus.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints rather than bytes so that computed values such as a size or a shifted id can stand in
// a braced list without a narrowing error; the cast keeps the low 8 bits of each.
void Append(Bytes& bytes, std::initializer_list<int> values)
{
    for (int v : values)
        bytes.push_back(static_cast<uint8_t>(v));
}

// Adds the characters alone, with no length byte or end mark. A NUL inside the std::string is
// copied like any other character, which the 16-byte NetBIOS names rely on.
void AppendText(Bytes& bytes, const std::string& text)
{
    bytes.insert(bytes.end(), text.begin(), text.end());
}

// Cuts the text at its dots and writes each part behind its length byte, then the zero byte that
// ends the name: "a.b" becomes 1 'a' 1 'b' 0. Lengths are not checked, so a part over 63
// characters would give bytes that no longer read as a plain label.
Bytes Label(const std::string& dotted)
{
    Bytes out;
    size_t start = 0;
    for (;;) {
        const size_t dot = dotted.find('.', start);
        const std::string part = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        out.push_back(static_cast<uint8_t>(part.size()));
        AppendText(out, part);
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// The result is 12 bytes: id, flags, question count, answer count and two counts left at zero.
// Only the low byte of a count is filled, so counts stay below 256. The tests patch it in place:
// byte 2 carries the response bit, byte 5 the questions and byte 7 the answers.
Bytes Header(int id, int flags, int questions, int answers)
{
    Bytes out;
    Append(out, {id >> 8, id & 0xFF, flags >> 8, flags & 0xFF, 0, questions, 0, answers, 0, 0, 0, 0});
    return out;
}

// type, class, TTL 60, data length, then the data.
void AppendRecord(Bytes& bytes, int type, const Bytes& data)
{
    // These are the 10 fixed bytes of a record. The caller must have appended the owner name just
    // before, as a pointer or as encoded letters.
    Append(bytes, {type >> 8, type & 0xFF, 0, 1, 0, 0, 0, 60, static_cast<int>(data.size()) >> 8,
                   static_cast<int>(data.size()) & 0xFF});
    bytes.insert(bytes.end(), data.begin(), data.end());
}

// The question name starts right after the header, at offset 12, so the pointer 0xC0 0x0C in the
// records below stands for it. The caller has to append as many records as it announces in the
// answer count; tests of damaged datagrams break that on purpose.
Bytes DNSAnswerHead(const std::string& question, int answers)
{
    Bytes out = Header(0x1234, 0x8180, 1, answers);
    const Bytes name = Label(question);
    out.insert(out.end(), name.begin(), name.end());
    Append(out, {0, 1, 0, 1});
    return out;
}

// The first-level encoding of a 16-byte NetBIOS name, written out by hand.
std::string EncodedLetters(const std::string& sixteen)
{
    // Each byte turns into two letters, high half first: 'A' (0x41) gives "EB" and a space (0x20)
    // gives "CA". Sixteen bytes therefore make 32 letters, the 0x20 written as the label length.
    std::string out;
    for (unsigned char c : sixteen) {
        out += static_cast<char>('A' + (c >> 4));
        out += static_cast<char>('A' + (c & 0x0F));
    }
    return out;
}

// The name may have at most 15 characters, since the padding length is 15 minus its size. The 16th
// byte is NUL. Record data is two zero bytes and then the address, so with four address bytes the
// datagram has 12 + 34 + 10 + 6 = 62 bytes.
Bytes NetBIOSAnswer(const std::string& name, Bytes address)
{
    Bytes out = Header(0x0042, 0x8500, 0, 1);
    out.push_back(0x20);
    AppendText(out, EncodedLetters(name + std::string(15 - name.size(), ' ') + '\0'));
    out.push_back(0);
    Bytes data = {0x00, 0x00};
    data.insert(data.end(), address.begin(), address.end());
    AppendRecord(out, 0x20, data);
    return out;
}

// Reads from a heap block of exactly the datagram's size.
int Read(const Bytes& datagram, bool bNetBIOS, uint32_t& dwAddress)
{
    // A read past the end leaves this allocation, where a memory checker can notice it; a vector's
    // spare capacity could hide it. The copy is skipped for an empty datagram, whose data() may be
    // null.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[datagram.size()]);
    if (!datagram.empty())
        std::memcpy(copy.get(), datagram.data(), datagram.size());
    return ReadNameQueryAnswer(copy.get(), static_cast<int>(datagram.size()), bNetBIOS, dwAddress);
}

// Copies the value as it lies in memory without swapping bytes, so it matches an address that was
// read from a datagram by a plain copy.
Bytes Address(uint32_t dwAddress)
{
    Bytes out(4);
    std::memcpy(out.data(), &dwAddress, 4);
    return out;
}

} // namespace

TEST(NameQueryCoding, DNSQueryBytes)
{
    uint8_t buffer[NAME_QUERY_BUFFER_SIZE];
    // The fill is non-zero, so the zeros expected behind the query can only come from the builder.
    std::memset(buffer, 0xEE, sizeof(buffer));
    const int iLength = BuildDNSQuery(buffer, 0xBEEF, "www.Example.org");
    Bytes expected = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    Append(expected, {3, 'w', 'w', 'w', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0, 0, 1, 0, 1});
    // Three labels: 12 + (sum of label lengths + 3 + 1) + 4.
    ASSERT_EQ(12 + (13 + 3 + 1) + 4, iLength);
    EXPECT_EQ(expected, Bytes(buffer, buffer + iLength));
    for (int i = iLength; i < NAME_QUERY_BUFFER_SIZE; ++i)
        ASSERT_EQ(0, buffer[i]) << i;
}

TEST(NameQueryCoding, DNSQueryThatDoesNotFitIsNotBuilt)
{
    uint8_t buffer[NAME_QUERY_BUFFER_SIZE];
    // 12 + (length + 2) + 4 bytes: 254 characters fit exactly, 255 do not.
    std::string name(254, 'a');
    // Dots at 50, 101, 152 and 203 make five labels of 50 characters, well under the label limit
    // of 63. The extra 'b' only lengthens the last one to 51, so the total size alone decides: 12
    // + 256 + 4 = 272 bytes fit, 273 do not.
    for (size_t i = 50; i < name.size(); i += 51)
        name[i] = '.';
    EXPECT_EQ(NAME_QUERY_BUFFER_SIZE, BuildDNSQuery(buffer, 1, name.c_str()));
    name += 'b';
    EXPECT_EQ(0, BuildDNSQuery(buffer, 1, name.c_str()));
    // The buffer still held the first query, so this also shows that a refused build wipes it
    // instead of leaving old bytes behind.
    EXPECT_EQ(Bytes(NAME_QUERY_BUFFER_SIZE, 0), Bytes(buffer, buffer + NAME_QUERY_BUFFER_SIZE));
}

TEST(NameQueryCoding, NetBIOSQueryBytes)
{
    // The cases cover upper-casing, space padding, the cut after 15 characters and "*", which is
    // padded with NULs instead of spaces. The last NUL is added as a character because a string
    // built from a literal alone would stop at it.
    struct {
        const char* name;
        std::string padded;  // the 16 bytes the letters encode
    } cases[] = {
        {"alpha", std::string("ALPHA          ") + '\0'},
        {"*", std::string("*") + std::string(15, '\0')},
        {"averyveryverylongname", std::string("AVERYVERYVERYLO") + '\0'},
        {"Mixed-9", std::string("MIXED-9        ") + '\0'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t buffer[NAME_QUERY_BUFFER_SIZE];
        std::memset(buffer, 0xEE, sizeof(buffer));
        ASSERT_EQ(NAME_QUERY_BUFFER_SIZE, BuildNetBIOSQuery(buffer, 0x0102, c.name));
        Bytes expected = {0x01, 0x02, 0x01, 0x10, 0, 1, 0, 0, 0, 0, 0, 0, 0x20};
        AppendText(expected, EncodedLetters(c.padded));
        // The first zero ends the name; type 0x0020 and class 1 follow. That makes 12 + 34 + 4 =
        // 50 meaningful bytes, yet the builder returns the whole buffer size, with zeros filling
        // the rest.
        Append(expected, {0, 0x00, 0x20, 0x00, 0x01});
        expected.resize(NAME_QUERY_BUFFER_SIZE, 0);
        EXPECT_EQ(expected, Bytes(buffer, buffer + NAME_QUERY_BUFFER_SIZE));
    }
}

TEST(NameQueryCoding, NetBIOSNameRecord)
{
    SNetBIOSName record;
    // The 17 letters are cut to 15 and upper-cased, and the suffix goes to its own field instead
    // of into the name.
    MakeNetBIOSName(record, "abcdefghijklmnopq", 0x20);
    EXPECT_EQ(std::string("ABCDEFGHIJKLMNO"), std::string(record.name));
    EXPECT_EQ(0x20, record.suffix);
    EXPECT_EQ('\0', record.scope[0]);

    uint8_t padded[16];
    // The padding step alone does not change case: "ab" stays as it is, 13 dashes follow, and the
    // suffix takes the 16th byte.
    PadNetBIOSName(padded, "ab", '-', 0x1B);
    EXPECT_EQ(std::string("ab-------------\x1B"), std::string(reinterpret_cast<char*>(padded), 16));

    // With a scope: 35 bytes plus the scope text.
    std::strcpy(record.scope, "corp.example");
    // With a null buffer only the length is worked out. The 35 bytes are the length byte, the 32
    // letters, the first scope label's length byte and the final zero; each dot in the scope gives
    // way to the next label's length byte.
    EXPECT_EQ(35 + 12, EncodeNetBIOSName(0, nullptr, record));
    uint8_t buffer[64];
    // The result is the size of the name, 47, and not the end position 49, although writing
    // started at offset 2. The scope labels begin after the length byte and 32 letters, hence 2 +
    // 33 below.
    ASSERT_EQ(47, EncodeNetBIOSName(2, buffer, record));
    Bytes scope(buffer + 2 + 33, buffer + 2 + 47);
    Bytes expected = {4, 'c', 'o', 'r', 'p', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    EXPECT_EQ(expected, scope);
}

TEST(NameQueryCoding, NetBIOSNameRoundTrip)
{
    SNetBIOSName record;
    MakeNetBIOSName(record, "server01", 0x20);
    std::strcpy(record.scope, "a.bc");
    uint8_t buffer[80];
    // The encoded size is 35 + 4 = 39. In the loop at the end the buffer keeps all 39 bytes while
    // only the stated length shrinks, so a parser that ignored the length would succeed and be
    // caught.
    const int iLength = EncodeNetBIOSName(0, buffer, record);
    SNetBIOSName parsed;
    ASSERT_EQ(iLength, ParseNetBIOSName(buffer, iLength, 0, parsed));
    EXPECT_STREQ("SERVER01", parsed.name);
    EXPECT_STREQ("a.bc", parsed.scope);
    EXPECT_EQ(0x20, parsed.suffix);
    // Cut anywhere, the name fails instead of reading on.
    for (int i = 0; i < iLength; ++i)
        EXPECT_EQ(0, ParseNetBIOSName(buffer, i, 0, parsed)) << i;
}

TEST(NameQueryCoding, NetBIOSNameRejects)
{
    // Returns the bytes used by the name at the offset, or 0 when it is rejected. Taking the bytes
    // by value lets a case be written as a braced list.
    auto parse = [](Bytes bytes, int iOffset = 0) {
        SNetBIOSName record;
        return ParseNetBIOSName(bytes.data(), static_cast<int>(bytes.size()), iOffset, record);
    };
    Bytes good = {0x20};
    AppendText(good, EncodedLetters(std::string("X               ")));
    good.push_back(0);
    EXPECT_EQ(34, parse(good));

    Bytes badLetter = good;
    // Encoded letters run from 'A' to 'P', sixteen values for half a byte, so 'Q' is the first one
    // that cannot be decoded.
    badLetter[5] = 'Q';
    EXPECT_EQ(0, parse(badLetter));
    Bytes oddLength = {3, 'A', 'B', 'C', 0};
    EXPECT_EQ(0, parse(oddLength));
    Bytes tooLong = {34};
    AppendText(tooLong, std::string(34, 'A'));
    tooLong.push_back(0);
    EXPECT_EQ(0, parse(tooLong));

    // A pointer counts 2 and ends the count; its target lies earlier.
    Bytes pointed = good;
    // The pointer sits at offset 34, right after the 34 bytes of the full name, and leads back to
    // offset 0. Only its own 2 bytes count as used, so a caller can go on with whatever follows
    // it.
    Append(pointed, {0xC0, 0x00});
    EXPECT_EQ(2, parse(pointed, 34));
    // A pointer to its own position loops and fails after the hop limit.
    EXPECT_EQ(0, parse({0xC0, 0x00, 0, 0}));
    // A pointer past length - 2 fails.
    Bytes beyond = good;
    Append(beyond, {0xC0, static_cast<int>(good.size())});
    EXPECT_EQ(0, parse(beyond, 34));

    // A scope of 63 characters fits its field with the NUL; 64 do not.
    for (int iScope : {63, 64}) {
        // Dropping the end byte lets a scope label follow the 33 bytes of length and letters. With
        // 63 characters the name takes 33 + 1 + 63 + 1 = 98 bytes.
        Bytes scoped(good.begin(), good.end() - 1);
        scoped.push_back(static_cast<uint8_t>(iScope));
        AppendText(scoped, std::string(iScope, 's'));
        scoped.push_back(0);
        EXPECT_EQ(iScope == 63 ? 34 + 1 + iScope : 0, parse(scoped)) << iScope;
    }
    // At most 10 scope labels.
    for (int iLabels : {10, 11}) {
        // Each label takes 2 bytes, so ten give 34 + 20 = 54. Eleven labels make only 21
        // characters of scope text, far from filling the field, so it is the label count that
        // fails them.
        Bytes scoped(good.begin(), good.end() - 1);
        for (int i = 0; i < iLabels; ++i)
            Append(scoped, {1, 'x'});
        scoped.push_back(0);
        EXPECT_EQ(iLabels == 10 ? 34 + 2 * iLabels : 0, parse(scoped)) << iLabels;
    }
}

TEST(NameQueryCoding, DNSNameExpansion)
{
    // "mail" + pointer to "example.org" at offset 0.
    Bytes packet = Label("example.org");
    // The first name takes 13 bytes, so the second starts at 13. Its label and pointer take 5 + 2
    // = 7 bytes, and the cursor must stop at 20, on the 0xFF, not behind the pointer's target.
    const int iSecond = static_cast<int>(packet.size());
    Append(packet, {4, 'm', 'a', 'i', 'l', 0xC0, 0x00, 0xFF});

    int iCursor = iSecond;
    std::string text;
    ASSERT_TRUE(ParseDNSName(iCursor, packet.data(), static_cast<int>(packet.size()), text));
    EXPECT_EQ("mail.example.org", text);
    EXPECT_EQ(iSecond + 7, iCursor);

    // Zero bytes before the name are skipped.
    Bytes padded = {0, 0};
    Bytes name = Label("a.b");
    padded.insert(padded.end(), name.begin(), name.end());
    iCursor = 0;
    ASSERT_TRUE(ParseDNSName(iCursor, padded.data(), static_cast<int>(padded.size()), text));
    EXPECT_EQ("a.b", text);
    EXPECT_EQ(static_cast<int>(padded.size()), iCursor);

    struct {
        const char* what;
        Bytes packet;
    } failures[] = {
        {"only zero bytes", {0, 0, 0}},
        {"label runs past the end", {5, 'a', 'b'}},
        {"pointer offset not below the length", {0xC0, 0x03, 0}},
        {"pointer cut off", {1, 'a', 0xC0}},
        {"pointer loop", {1, 'a', 0xC0, 0x00}},
        {"no terminator", {1, 'a'}},
    };
    // Each packet gets a block of its exact size and a fresh cursor, so a failing case can neither
    // borrow bytes beyond its end nor affect the next one.
    for (const auto& f : failures) {
        int iAt = 0;
        std::unique_ptr<uint8_t[]> copy(new uint8_t[f.packet.size()]);
        std::memcpy(copy.get(), f.packet.data(), f.packet.size());
        EXPECT_FALSE(ParseDNSName(iAt, copy.get(), static_cast<int>(f.packet.size()), text)) << f.what;
    }

    // At most 255 bytes of text: three labels of 63, their dots and a last
    // label of 63 make 255.
    for (int iLast : {63, 64}) {
        Bytes longName;
        for (int i = 0; i < 3; ++i) {
            longName.push_back(63);
            AppendText(longName, std::string(63, 'x'));
        }
        // The text has 4 * 63 + 3 = 255 characters with a last label of 63, and 256 with 64.
        longName.push_back(static_cast<uint8_t>(iLast));
        AppendText(longName, std::string(iLast, 'y'));
        longName.push_back(0);
        iCursor = 0;
        const bool bParsed = ParseDNSName(iCursor, longName.data(), static_cast<int>(longName.size()), text);
        EXPECT_EQ(iLast == 63, bParsed) << iLast;
    }
}

TEST(NameQueryCoding, DNSAnswerGivesFirstAddressRecord)
{
    const uint32_t dwWanted = 0x0701000A;  // 10.0.1.7 in memory order
    uint32_t dwAddress = 0;

    Bytes direct = DNSAnswerHead("host.example", 1);
    Append(direct, {0xC0, 0x0C});
    AppendRecord(direct, 1, Address(dwWanted));
    EXPECT_EQ(EResolutionStatusResolved, Read(direct, false, dwAddress));
    EXPECT_EQ(dwWanted, dwAddress);

    // An alias first, then the A record of its target.
    Bytes aliased = DNSAnswerHead("www.example", 2);
    // Taken before the record is appended: the alias data will start after the 2-byte owner
    // pointer and 10 fixed bytes. Here that is 29 + 12 = 41, which the second record uses as its
    // owner pointer.
    const int iAliasData = static_cast<int>(aliased.size()) + 12;
    Append(aliased, {0xC0, 0x0C});
    // The pointer 0x10 leads to offset 16, past the header and the label "www", so the target
    // reads "web.example".
    Bytes target = {3, 'w', 'e', 'b', 0xC0, 0x10};
    AppendRecord(aliased, 5, target);
    Append(aliased, {0xC0, iAliasData});
    AppendRecord(aliased, 1, Address(dwWanted));
    dwAddress = 0;
    EXPECT_EQ(EResolutionStatusResolved, Read(aliased, false, dwAddress));
    EXPECT_EQ(dwWanted, dwAddress);

    // An A record with 16 data bytes is skipped for the next one.
    Bytes wrongSize = DNSAnswerHead("host.example", 2);
    Append(wrongSize, {0xC0, 0x0C});
    AppendRecord(wrongSize, 1, Bytes(16, 9));
    Append(wrongSize, {0xC0, 0x0C});
    AppendRecord(wrongSize, 1, Address(dwWanted));
    dwAddress = 0;
    EXPECT_EQ(EResolutionStatusResolved, Read(wrongSize, false, dwAddress));
    EXPECT_EQ(dwWanted, dwAddress);
}

TEST(NameQueryCoding, DNSAnswerOutcomes)
{
    Bytes good = DNSAnswerHead("host.example", 1);
    Append(good, {0xC0, 0x0C});
    AppendRecord(good, 1, {1, 2, 3, 4});

    Bytes notResponse = good;
    // Each case below changes one thing in a datagram that would otherwise resolve, so the status
    // can be traced to that change.
    notResponse[2] = 0x01;
    Bytes twoQuestions = good;
    twoQuestions[5] = 2;
    Bytes noAnswers = good;
    noAnswers[7] = 0;
    Bytes onlyAlias = DNSAnswerHead("host.example", 1);
    Append(onlyAlias, {0xC0, 0x0C});
    AppendRecord(onlyAlias, 5, {1, 'x', 0});
    Bytes aliasThenNothing = onlyAlias;
    aliasThenNothing[7] = 2;
    Bytes aliasThenMore = onlyAlias;
    aliasThenMore[7] = 2;
    Append(aliasThenMore, {0xC0, 0x0C, 0, 16});  // a second record cut inside its fixed bytes
    Bytes dataPastEnd = good;
    // The last four bytes are the address, so the fifth from the end is the low byte of the data
    // length.
    dataPastEnd[dataPastEnd.size() - 5] = 5;  // data length 5 with 4 bytes left
    Bytes badQuestion = good;
    // The byte at offset 12 is the first label's length; 60 characters from offset 13 would end at
    // 73, while the datagram has 46 bytes.
    badQuestion[12] = 60;

    struct {
        const char* what;
        Bytes datagram;
        int status;
    } cases[] = {
        {"empty", {}, EResolutionStatusEmpty},
        {"25 bytes", Bytes(good.begin(), good.begin() + 25), EResolutionStatusTooShort},
        {"response bit clear", notResponse, EResolutionStatusUnexpected},
        {"two questions", twoQuestions, EResolutionStatusUnexpected},
        {"no answer records", noAnswers, EResolutionStatusNoAnswers},
        // Skipping the last record reaches the end of the datagram.
        {"only an alias", onlyAlias, EResolutionStatusParseError},
        {"second record missing", aliasThenNothing, EResolutionStatusParseError},
        {"second record cut", aliasThenMore, EResolutionStatusParseError},
        {"record data past the end", dataPastEnd, EResolutionStatusParseError},
        {"question runs past the end", badQuestion, EResolutionStatusParseError},
    };
    for (const auto& c : cases) {
        // The marker value shows that an unsuccessful read leaves the caller's address untouched.
        uint32_t dwAddress = 0xAAAAAAAA;
        EXPECT_EQ(c.status, Read(c.datagram, false, dwAddress)) << c.what;
        EXPECT_EQ(0xAAAAAAAAu, dwAddress) << c.what;
    }

    // A usable record after records that do not carry an address.
    Bytes trailing = DNSAnswerHead("host.example", 2);
    Append(trailing, {0xC0, 0x0C});
    AppendRecord(trailing, 16, {2, 'h', 'i'});
    Append(trailing, {0xC0, 0x0C});
    AppendRecord(trailing, 28, Bytes(16, 0));  // AAAA
    Append(trailing, {0, 0});                  // a byte more, so skipping stays inside
    trailing[7] = 2;
    // Neither record is of type A, so both are skipped. Bytes remain after the last one, which
    // gives the unexpected status, whereas the lone alias above ended exactly at the datagram's
    // end and gave a parse error.
    uint32_t dwAddress = 0;
    EXPECT_EQ(EResolutionStatusUnexpected, Read(trailing, false, dwAddress));
}

TEST(NameQueryCoding, NetBIOSAnswer)
{
    const Bytes answer = NetBIOSAnswer("ALPHA", {127, 0, 0, 5});
    uint32_t dwAddress = 0;
    // No question section: read from the answer section directly.
    ASSERT_EQ(EResolutionStatusResolved, Read(answer, true, dwAddress));
    EXPECT_EQ(Address(dwAddress), (Bytes{127, 0, 0, 5}));
    // Outside NetBIOS mode a message without a question is unexpected.
    EXPECT_EQ(EResolutionStatusUnexpected, Read(answer, false, dwAddress));

    // A NetBIOS answer that carries the question is read past it.
    Bytes withQuestion = Header(0x0042, 0x8500, 1, 1);
    // Copies the 34-byte encoded name as the question's name, adds type and class, then appends
    // the whole answer record with its own copy of the name.
    withQuestion.insert(withQuestion.end(), answer.begin() + 12, answer.begin() + 12 + 34);
    Append(withQuestion, {0x00, 0x20, 0x00, 0x01});
    withQuestion.insert(withQuestion.end(), answer.begin() + 12, answer.end());
    dwAddress = 0;
    ASSERT_EQ(EResolutionStatusResolved, Read(withQuestion, true, dwAddress));
    EXPECT_EQ(Address(dwAddress), (Bytes{127, 0, 0, 5}));

    // An owner name that does not decode is a parse error.
    Bytes badOwner = answer;
    // Offset 12 holds the label length and 13 the first letter; 'Z' lies beyond 'P' and has no
    // half-byte value.
    badOwner[13] = 'Z';
    EXPECT_EQ(EResolutionStatusParseError, Read(badOwner, true, dwAddress));
}

TEST(NameQueryCoding, AnswersSplitAtEveryOffset)
{
    // The address record comes last in both datagrams, so every cut, even of a single byte, takes
    // away part of the address. The alias data's pointer 0x11 leads to "example" at offset 17,
    // after the 5 bytes of "host".
    Bytes dns = DNSAnswerHead("host.example", 2);
    Append(dns, {0xC0, 0x0C});
    AppendRecord(dns, 5, {3, 'w', 'e', 'b', 0xC0, 0x11});
    Append(dns, {0xC0, 0x0C});
    AppendRecord(dns, 1, {10, 0, 0, 7});
    const Bytes netbios = NetBIOSAnswer("ALPHA", {127, 0, 0, 5});
    // A datagram cut at any byte gives an outcome, never an address.
    for (const Bytes* pWhole : {static_cast<const Bytes*>(&dns), &netbios}) {
        const bool bNetBIOS = pWhole == &netbios;
        for (size_t cut = 0; cut < pWhole->size(); ++cut) {
            uint32_t dwAddress = 0;
            const int iStatus = Read(Bytes(pWhole->begin(), pWhole->begin() + cut), bNetBIOS, dwAddress);
            EXPECT_NE(EResolutionStatusResolved, iStatus) << cut;
        }
        // The whole datagram must resolve; otherwise the failures above could come from something
        // other than the cut.
        uint32_t dwAddress = 0;
        EXPECT_EQ(EResolutionStatusResolved, Read(*pWhole, bNetBIOS, dwAddress));
    }
}

TEST(NameQueryCoding, QuestionOfAnAnswer)
{
    // With no answer records the datagram ends with the question, so one byte less already cuts
    // into the class. The name must come back with its letter case kept.
    Bytes answer = DNSAnswerHead("Host.Example", 0);
    std::string name;
    uint16_t wType = 0;
    uint16_t wClass = 0;
    ASSERT_TRUE(ReadDNSQuestion(answer.data(), static_cast<int>(answer.size()), name, wType, wClass));
    EXPECT_EQ("Host.Example", name);
    EXPECT_EQ(DNS_TYPE_A, wType);
    EXPECT_EQ(DNS_CLASS_IN, wClass);
    EXPECT_FALSE(ReadDNSQuestion(answer.data(), static_cast<int>(answer.size()) - 1, name, wType, wClass));
    // Clearing the question count makes the read fail even though the question's bytes are still
    // there.
    answer[5] = 0;
    EXPECT_FALSE(ReadDNSQuestion(answer.data(), static_cast<int>(answer.size()), name, wType, wClass));
}
