/*
 * Tests how a recording is signed: its SHA-1 hash becomes a message value, a pass phrase becomes
 * the private key, and the signature is a pair of numbers written as hex with a colon between
 * them. Signatures are made from a hash fed in blocks and from whole files, then verified with the
 * public key that belongs to the same pass phrase. The file tests write into a temporary folder,
 * and one of them compares the digests with the output of the sha1sum tool.
 */
#include "security/signature/RecordingSignature.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/RunTool.h"
#include "security/signature/SignatureScheme.h"
#include "security/tests/CryptoTestBytes.h"
#include "security/tests/RecordingHashTestSupport.h"

namespace {

// A private temporary folder, removed with its files.
class CTemporaryFolder {
public:
    // mkdtemp replaces the six X characters in place, so m_path then holds the real name. An unset
    // or empty TMPDIR means /tmp. If the folder can't be made, the path stays empty, and tests
    // have to check GetPath before they write.
    CTemporaryFolder()
    {
        const char* tmp = std::getenv("TMPDIR");
        m_path = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/corvane-sig-XXXXXX";
        if (mkdtemp(m_path.data()) == nullptr)
            m_path.clear();
    }
    ~CTemporaryFolder()
    {
        // The files go first because rmdir removes only an empty folder. A name written twice is
        // listed twice; its second unlink fails without harm.
        for (const std::string& file : m_files)
            unlink(file.c_str());
        if (!m_path.empty())
            rmdir(m_path.c_str());
    }

    const std::string& GetPath() const { return m_path; }

    // Returns the full path. Writing to a name again replaces the old content, which the
    // flipped-byte test relies on.
    std::string Write(const std::string& name, const std::string& data)
    {
        const std::string path = m_path + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(fd);
        m_files.push_back(path);
        return path;
    }

private:
    std::string m_path;
    std::vector<std::string> m_files;
};

std::wstring Wide(const std::string& path)
{
    // Widens each char on its own, so the path has to be plain ASCII.
    return std::wstring(path.begin(), path.end());
}

TEST(RecordingSignatureTest, MessageValueTakesNineWordsOfTheHash)
{
    SRecordingHash hash;
    ASSERT_TRUE(hash.Finish());  // the empty input: da39a3ee 5e6b4b0d 3255bfef 95601890 afd80709
    // The words are stored lowest first and printed highest first. The first hash word ends up
    // lowest (da39 a3ee at the right), and of the last word, afd80709, only the low half 0709 is
    // kept, as the top word. That makes 4 * 2 + 1 = 9 words of 16 bits.
    const SWordNumber e = MessageValueFromHash(hash.intermediateHash);
    EXPECT_EQ(e.count, 9);
    EXPECT_EQ(NumberToHex(e), "0709" "9560" "1890" "3255" "bfef" "5e6b" "4b0d" "da39" "a3ee");
    // The low half of the last word is zero here, so the top word is zero. The count must stay 9
    // all the same: the value is not shortened to its highest non-zero word.
    const uint32_t topless[5] = {1, 2, 3, 4, 0xFFFF0000u};
    const SWordNumber withZeroTop = MessageValueFromHash(topless);
    EXPECT_EQ(withZeroTop.count, 9);
    EXPECT_EQ(withZeroTop.words[8], 0);
}

TEST(RecordingSignatureTest, PassPhraseReadsAsBaseSixteenDigits)
{
    struct SCase {
        const char* a;
        const char* b;
        bool bEqual;
    };
    // Blanks are skipped, case doesn't matter, and reading ends at a character such as '-' or a
    // non-ASCII byte. Letters after f go on counting, so g is 16 and equals "10", and z is 35,
    // which is 0x23. A phrase with no digits before the end gives zero, hence "" equals "-x".
    const SCase cases[] = {
        {"a b", "ab", true},      {"ab-cd", "ab", true},  {"\tab\n", "ab", true},  {"A", "a", true},
        {"g", "10", true},        {"ab\xC3\xA9", "ab", true}, {"ab", "ba", false}, {"ab.c", "abc", false},
        {"z", "23", true},        {"", "-x", true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(NumberCompare(PrivateKeyFromPassPhrase(c.a), PrivateKeyFromPassPhrase(c.b)) == 0, c.bEqual);
    }
    EXPECT_EQ(NumberToHex(PrivateKeyFromPassPhrase("g")), "0010");
    // A digit above 15 carries into the next place: 1 * 16 + 35 = 51 = 0x33.
    EXPECT_EQ(NumberToHex(PrivateKeyFromPassPhrase("1z")), "0033");
    EXPECT_EQ(std::string(kDefaultRecordingSigningPassPhrase).size(), 31u);
}

TEST(RecordingSignatureTest, SignaturesVerifyAndDifferEachTime)
{
    const SCurvePoint publicKey = GetRecordingSignaturePublicKey(kDefaultRecordingSigningPassPhrase);
    const std::string data = RandomBytes(10000, 2);
    std::string texts[2];
    for (std::string& text : texts) {
        SRecordingHash* pHash = CreateRecordingHash();
        ASSERT_NE(pHash, nullptr);
        // Ten blocks of 1000 bytes make up the data exactly. The digest for verifying is computed
        // below from one single input, so both ways of feeding must agree.
        for (size_t at = 0; at < data.size(); at += 1000)
            UpdateRecordingHash(pHash, data.data() + at, 1000);
        ASSERT_TRUE(SignRecordingHash(pHash, kDefaultRecordingSigningPassPhrase, text));
    }
    // Data and pass phrase are the same both times, so the difference has to come from a value
    // chosen anew for each signature.
    EXPECT_NE(texts[0], texts[1]);
    SRecordingHash hash;
    hash.Input(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ASSERT_TRUE(hash.Finish());
    uint8_t digest[kRecordingDigestSize];
    hash.GetDigest(digest);
    const SCurvePoint otherKey = GetRecordingSignaturePublicKey("anotherpassphrase");
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const size_t colon = text.find(':');
        ASSERT_NE(colon, std::string::npos);
        // Both numbers are written in whole 16-bit words of four digits, so the length on either
        // side of the colon is a multiple of four.
        EXPECT_EQ(colon % 4, 0u);
        EXPECT_EQ((text.size() - colon - 1) % 4, 0u);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef:"), std::string::npos);
        EXPECT_TRUE(VerifyRecordingSignature(digest, text, publicKey));
        EXPECT_FALSE(VerifyRecordingSignature(digest, text, otherKey));
        uint8_t changed[kRecordingDigestSize];
        std::copy(digest, digest + kRecordingDigestSize, changed);
        // Byte 19 lies in the low half of the last hash word, the half that goes into the message
        // value.
        changed[19] ^= 1;
        EXPECT_FALSE(VerifyRecordingSignature(changed, text, publicKey));
    }
}

TEST(RecordingSignatureTest, SignatureTextHasFourDigitsPerWord)
{
    SWordNumber r, s;
    // Sixteen words with 0001 on top give 15 * 16 + 1 = 241 bits. Shifted right by one, the number
    // needs only 15 words, so the two halves of the text differ in length: 64 digits, the colon
    // and 60 digits.
    ASSERT_TRUE(NumberFromHex("0001" "0000" "ffff" "1234" "5678" "9abc" "def0" "1111" "2222" "3333" "4444" "5555"
                              "6666" "7777" "8888" "9999",
                              64, r));
    NumberNormalise(r);
    s = NumberShiftRight(r, 1);  // 240 bits
    EXPECT_EQ(NumberBitLength(r), 241);
    EXPECT_EQ(NumberBitLength(s), 240);
    const std::string text = SignatureToText(r, s);
    EXPECT_EQ(text.size(), 64u + 1 + 60);
    SWordNumber r2, s2;
    ASSERT_TRUE(SignatureFromText(text, r2, s2));
    EXPECT_EQ(NumberCompare(r, r2), 0);
    EXPECT_EQ(NumberCompare(s, s2), 0);
    const std::string n = NumberToHex(GetCurveOrder());
    // In order: no text, no colon, a number that is not in groups of four digits, a character that
    // is not hex, r and then s equal to the curve order (both must be below it), and a second
    // colon.
    const std::string bad[] = {"", "abcd", "abcd:12", "abcd:xyz0", n + ":0001", "0001:" + n, "abcd:0001:0001"};
    for (const std::string& candidate : bad)
        EXPECT_FALSE(SignatureFromText(candidate, r2, s2)) << candidate;
}

TEST(RecordingSignatureTest, FailuresLeaveTheTextAlone)
{
    std::string text = "untouched";
    EXPECT_FALSE(SignRecordingHash(nullptr, kDefaultRecordingSigningPassPhrase, text));
    SRecordingHash* pCorrupted = CreateRecordingHash();
    ASSERT_NE(pCorrupted, nullptr);
    ASSERT_TRUE(pCorrupted->Finish());
    // The hash has already given its result, so this input corrupts it and signing must refuse.
    UpdateRecordingHash(pCorrupted, "late", 4);
    EXPECT_FALSE(SignRecordingHash(pCorrupted, kDefaultRecordingSigningPassPhrase, text));
    // A null hash is ignored; the test asks only that the call returns.
    UpdateRecordingHash(nullptr, "ignored", 7);

    CTemporaryFolder folder;
    ASSERT_FALSE(folder.GetPath().empty());
    EXPECT_FALSE(SignRecordingFile(Wide(folder.GetPath() + "/missing.bin"), kDefaultRecordingSigningPassPhrase, text));
    // A folder opens for reading but every read fails.
    EXPECT_FALSE(SignRecordingFile(Wide(folder.GetPath()), kDefaultRecordingSigningPassPhrase, text));
    uint8_t digest[kRecordingDigestSize];
    EXPECT_FALSE(HashRecordingFile(Wide(folder.GetPath()), digest));
    // Four failing calls were given this string, and none may have cleared or partly filled it.
    EXPECT_EQ(text, "untouched");
}

TEST(RecordingSignatureTest, SignsWholeFiles)
{
    CTemporaryFolder folder;
    ASSERT_FALSE(folder.GetPath().empty());
    const SCurvePoint publicKey = GetRecordingSignaturePublicKey(kDefaultRecordingSigningPassPhrase);
    // An empty file, the sizes just below, at and above 4096, and one of several such blocks with
    // a rest: 20000 = 4 * 4096 + 3616.
    for (size_t size : {size_t{0}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{20000}}) {
        SCOPED_TRACE(size);
        const std::string data = RandomBytes(size, static_cast<uint32_t>(size));
        const std::string path = folder.Write("file" + std::to_string(size), data);
        std::string text;
        ASSERT_TRUE(SignRecordingFile(Wide(path), kDefaultRecordingSigningPassPhrase, text));
        uint8_t digest[kRecordingDigestSize];
        ASSERT_TRUE(HashRecordingFile(Wide(path), digest));
        EXPECT_EQ(HexDigest(digest), DigestOf(data));
        EXPECT_TRUE(VerifyRecordingSignature(digest, text, publicKey));
    }
}

TEST(Interop_sha1sum, FileDigestsMatchAndSignaturesCatchAFlippedByte)
{
    REQUIRE_TOOL("sha1sum");
    CTemporaryFolder folder;
    ASSERT_FALSE(folder.GetPath().empty());
    const SCurvePoint publicKey = GetRecordingSignaturePublicKey(kDefaultRecordingSigningPassPhrase);
    // SHA-1 works on blocks of 64 bytes and adds one marker byte and an 8-byte length. 55 bytes
    // just fit (55 + 1 + 8 = 64), while 56 need a second block.
    for (size_t size : {0, 1, 55, 56, 63, 64, 65, 4095, 4096, 4097, 12293, 100000}) {
        SCOPED_TRACE(size);
        std::string data = RandomBytes(size, static_cast<uint32_t>(size) + 7);
        const std::string path = folder.Write("data" + std::to_string(size), data);
        uint8_t digest[kRecordingDigestSize];
        ASSERT_TRUE(HashRecordingFile(Wide(path), digest));
        const SToolResult tool = RunTool("sha1sum '" + path + "'", "");
        ASSERT_EQ(tool.exitCode, 0);
        // sha1sum prints the 40 hex digits first and the file name after them.
        EXPECT_EQ(tool.output.substr(0, 40), HexDigest(digest));

        std::string signature;
        ASSERT_TRUE(SignRecordingFile(Wide(path), kDefaultRecordingSigningPassPhrase, signature));
        EXPECT_TRUE(VerifyRecordingSignature(digest, signature, publicKey));
        // An empty file has no byte to flip.
        if (size == 0)
            continue;
        // One bit in the middle changes. The file is rewritten under the same name and hashed
        // again, and the signature of the old content must no longer verify.
        data[size / 2] = static_cast<char>(data[size / 2] ^ 0x01);
        folder.Write("data" + std::to_string(size), data);
        uint8_t flipped[kRecordingDigestSize];
        ASSERT_TRUE(HashRecordingFile(Wide(path), flipped));
        const SToolResult flippedTool = RunTool("sha1sum '" + path + "'", "");
        EXPECT_EQ(flippedTool.output.substr(0, 40), HexDigest(flipped));
        EXPECT_FALSE(VerifyRecordingSignature(flipped, signature, publicKey));
    }
}

} // namespace
