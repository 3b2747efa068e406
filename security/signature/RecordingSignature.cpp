/*
 * Joins the running hash to the signature scheme. Data arrive either in pieces through a hash held
 * by the caller or from a file read in blocks, and both ways end in SignFinishedHash, which
 * derives the private key, signs the five hash words and makes the text. Verification goes the
 * other way: text to numbers, digest bytes to words, then the check against a public key.
 */
#include "security/signature/RecordingSignature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "core/TraceScope.h"
#include "core/text/ByteOrder.h"
#include "core/text/UTF8.h"
#include "security/signature/FieldElement.h"
#include "security/signature/SignatureScheme.h"

const char kDefaultRecordingSigningPassPhrase[] = "q7mz2hv9kc4tw8xr1bn6jd3pf5ys0ga";
// sizeof counts the terminating zero too: 31 characters and 1 make 32.
static_assert(sizeof(kDefaultRecordingSigningPassPhrase) == 32, "the pass phrase has 31 characters");

namespace {

constexpr size_t kFileBlockSize = 4096;

// True means that the hash is already finished, so callers can use its words at once.
bool HashFile(const std::wstring& path, SRecordingHash& hash)
{
    std::string utf8Path;
    WideToUTF8(path.data(), path.size(), utf8Path);
    const int fd = open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A failed allocation skips the reading loop but still reaches close, so the descriptor is not
    // leaked.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kFileBlockSize]);
    bool bOk = buffer != nullptr;
    // To the end of the file, whatever sizes the reads come back with.
    while (bOk) {
        // A read broken off by a signal returns -1 with EINTR and is tried again; another error
        // ends the loop with a false result.
        const ssize_t got = read(fd, buffer.get(), kFileBlockSize);
        if (got > 0)
            hash.Input(buffer.get(), static_cast<size_t>(got));
        else if (got == 0)
            break;
        else if (errno != EINTR)
            bOk = false;
    }
    close(fd);
    return bOk && hash.Finish();
}

bool SignFinishedHash(const SRecordingHash& hash, const char* szPassPhrase, std::string& signature)
{
    SWordNumber x = PrivateKeyFromPassPhrase(szPassPhrase);
    SWordNumber r, s;
    const bool bSigned = SignMessageValue(MessageValueFromHash(hash.intermediateHash), x, r, s);
    x = SWordNumber{};
    if (!bSigned)
        return false;
    // Assigned only after signing has succeeded, which is what leaves the caller's text unchanged
    // on failure.
    signature = SignatureToText(r, s);
    return true;
}

} // namespace

SRecordingHash* CreateRecordingHash()
{
    CTraceScope scope("RS::CRH");
    // The tables are built when hashing starts; the later call in SignMessageValue then finds them
    // ready.
    InitFieldTables();
    return new (std::nothrow) SRecordingHash();
}

void UpdateRecordingHash(SRecordingHash* pHash, const void* pData, size_t length)
{
    if (pHash != nullptr)
        pHash->Input(static_cast<const uint8_t*>(pData), length);
}

bool SignRecordingHash(SRecordingHash* pHash, const char* szPassPhrase, std::string& signature)
{
    CTraceScope scope("RS::SRH");
    if (pHash == nullptr)
        return false;
    // Ownership is taken before anything can fail, so the hash is deleted on success and on
    // failure alike, and the caller's pointer must not be used again.
    std::unique_ptr<SRecordingHash> hash(pHash);
    return hash->Finish() && SignFinishedHash(*hash, szPassPhrase, signature);
}

bool HashRecordingFile(const std::wstring& path, uint8_t digest[kRecordingDigestSize])
{
    CTraceScope scope("RS::HRF");
    SRecordingHash hash;
    if (!HashFile(path, hash))
        return false;
    hash.GetDigest(digest);
    return true;
}

bool SignRecordingFile(const std::wstring& path, const char* szPassPhrase, std::string& signature)
{
    CTraceScope scope("RS::SRF");
    InitFieldTables();
    SRecordingHash hash;
    return HashFile(path, hash) && SignFinishedHash(hash, szPassPhrase, signature);
}

SCurvePoint GetRecordingSignaturePublicKey(const char* szPassPhrase)
{
    CTraceScope scope("RS::GPK");
    return PublicKeyFromPassPhrase(szPassPhrase);
}

bool VerifyRecordingSignature(const uint8_t digest[kRecordingDigestSize], const std::string& signature,
                              const SCurvePoint& publicKey)
{
    CTraceScope scope("RS::VRS");
    SWordNumber r, s;
    if (!SignatureFromText(signature, r, s))
        return false;
    // Undoes GetDigest: the scheme signs the hash as five words, so the big-endian bytes must
    // become the same words before the message value is formed.
    uint32_t words[5];
    for (int i = 0; i < 5; ++i)
        words[i] = ReadU32BE(digest + 4 * i);
    return VerifyMessageValue(MessageValueFromHash(words), r, s, publicKey);
}
