/*
 * Seals byte strings with a per-user key and opens them again. Both directions get the key from
 * GetUserKey, which keeps the last one in memory under g_keyLock and otherwise reads the key file.
 * Only protecting may create that file, because a fresh key could not open an existing value. Both
 * work on a local copy of the key, so the lock is not held during the cipher work.
 */
#include "platform/DataProtection.h"

#include <fcntl.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/FileSystem.h"
#include "platform/SecureRandom.h"

namespace {

constexpr char kMagic[4] = {'C', 'V', 'P', '1'};
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = GCM_DIGEST_SIZE;
// 4 + 12 + 16 = 32 bytes are added to the plain size, so a 10-byte secret becomes 42 bytes.
constexpr size_t kOverhead = sizeof(kMagic) + kNonceSize + kTagSize;

// The key of the last path used: settings folders change only in tests.
std::mutex g_keyLock;
// These three are guarded by g_keyLock. g_key belongs to g_keyPath only while g_bKeyLoaded is
// true.
std::string g_keyPath;
uint8_t g_key[kKeySize];
bool g_bKeyLoaded = false;

// Succeeds only when the file holds exactly size bytes: after the loop, one more read must report
// the end of the file.
bool ReadWhole(int fd, uint8_t* pBuffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t got = read(fd, pBuffer + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    uint8_t extra;
    return read(fd, &extra, 1) == 0;
}

// O_NOFOLLOW refuses a symbolic link as the last part of the path. On failure the key buffer may
// be partly overwritten, so callers must not use it.
bool ReadKeyFile(const std::string& path, uint8_t key[kKeySize])
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st;
    const bool bOk = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKeySize) &&
                     ReadWhole(fd, key, kKeySize);
    close(fd);
    return bOk;
}

bool WriteWhole(int fd, const uint8_t* pData, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t put = write(fd, pData + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// A new key goes to a private temporary file that is linked into place, so
// no reader ever sees half a key and two processes agree on one key.
bool MakeFolderPath(const std::string& folder)
{
    // Starting at 1 skips the root slash. For "/home/u/.config" the loop makes "/home" and
    // "/home/u", and the last mkdir makes the full path; parts that already exist are accepted.
    for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1)) {
        const std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool CreateKeyFile(const std::string& folder, const std::string& path, uint8_t key[kKeySize])
{
    if (!MakeFolderPath(folder))
        return false;
    uint8_t fresh[kKeySize];
    if (!PlatformGetRandomBytes(fresh, sizeof(fresh)))
        return false;
    std::string temp = path + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // The data is flushed before the file gets its final name, so a crash should not leave that
    // name on an unwritten key.
    const bool bWritten = fchmod(fd, 0600) == 0 && WriteWhole(fd, fresh, sizeof(fresh)) && fsync(fd) == 0;
    close(fd);
    bool bOk = false;
    if (bWritten) {
        // Unlike rename, link fails when the name exists. A process that loses the race therefore
        // drops its own key and reads the winner's.
        if (link(temp.c_str(), path.c_str()) == 0) {
            memcpy(key, fresh, kKeySize);
            bOk = true;
        } else if (errno == EEXIST) {
            bOk = ReadKeyFile(path, key);
        }
    }
    unlink(temp.c_str());
    memset(fresh, 0, sizeof(fresh));
    return bOk;
}

bool GetUserKey(bool bCreate, uint8_t key[kKeySize])
{
    const std::string path = PlatformGetUserKeyPath();
    if (path.empty())
        return false;
    std::lock_guard<std::mutex> lock(g_keyLock);
    if (!g_bKeyLoaded || g_keyPath != path) {
        // Cleared first because a failed read may leave g_key half overwritten; the old key must
        // not count as loaded then.
        g_bKeyLoaded = false;
        if (!ReadKeyFile(path, g_key)) {
            // This is also reached when a key file exists but cannot be used. The link then fails
            // with EEXIST and the second read fails too, so the existing file is never replaced.
            if (!bCreate || !CreateKeyFile(path.substr(0, path.rfind('/')), path, g_key))
                return false;
        }
        g_keyPath = path;
        g_bKeyLoaded = true;
    }
    memcpy(key, g_key, kKeySize);
    return true;
}

}  // namespace

std::string PlatformGetUserKeyPath()
{
    const std::string settings = PlatformGetSettingsFolder();
    if (settings.empty())
        return std::string();
    return settings + "/CVN/user.key";
}

bool PlatformProtectUserData(const void* pData, size_t size, std::string& protectedBytes)
{
    uint8_t key[kKeySize];
    uint8_t nonce[kNonceSize];
    if (!GetUserKey(true, key))
        return false;
    // Each value needs its own nonce, since GCM loses its protection when a nonce repeats under
    // the same key.
    if (!PlatformGetRandomBytes(nonce, sizeof(nonce))) {
        memset(key, 0, sizeof(key));
        return false;
    }
    std::string out(kOverhead + size, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(out.data());
    memcpy(p, kMagic, sizeof(kMagic));
    memcpy(p + sizeof(kMagic), nonce, sizeof(nonce));
    struct gcm_aes256_ctx ctx;
    gcm_aes256_set_key(&ctx, key);
    gcm_aes256_set_iv(&ctx, sizeof(nonce), nonce);
    // The magic is authenticated too, so a value cannot change its form.
    gcm_aes256_update(&ctx, sizeof(kMagic), p);
    uint8_t* pCipher = p + sizeof(kMagic) + kNonceSize;
    if (size > 0)
        gcm_aes256_encrypt(&ctx, size, pCipher, static_cast<const uint8_t*>(pData));
    gcm_aes256_digest(&ctx, kTagSize, pCipher + size);
    memset(&ctx, 0, sizeof(ctx));
    memset(key, 0, sizeof(key));
    // The output is replaced only here, so a failed call leaves the caller's string as it was.
    protectedBytes.swap(out);
    return true;
}

bool PlatformUnprotectUserData(const void* pData, size_t size, std::string& plainBytes)
{
    plainBytes.clear();
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    // The size test comes first: it keeps memcmp inside the buffer and the subtraction below from
    // wrapping. Exactly 32 bytes is valid and stands for an empty secret.
    if (size < kOverhead || memcmp(p, kMagic, sizeof(kMagic)) != 0)
        return false;
    uint8_t key[kKeySize];
    if (!GetUserKey(false, key))
        return false;
    const size_t length = size - kOverhead;
    const uint8_t* pCipher = p + sizeof(kMagic) + kNonceSize;
    std::string out(length, '\0');
    struct gcm_aes256_ctx ctx;
    gcm_aes256_set_key(&ctx, key);
    gcm_aes256_set_iv(&ctx, kNonceSize, p + sizeof(kMagic));
    // The calls must mirror the protecting side: key, nonce, magic, then cipher text. Otherwise
    // the computed tag would not match.
    gcm_aes256_update(&ctx, sizeof(kMagic), p);
    if (length > 0)
        gcm_aes256_decrypt(&ctx, length, reinterpret_cast<uint8_t*>(out.data()), pCipher);
    uint8_t tag[kTagSize];
    gcm_aes256_digest(&ctx, kTagSize, tag);
    memset(&ctx, 0, sizeof(ctx));
    memset(key, 0, sizeof(key));
    // The comparison takes the same time wherever the tags differ. Decrypted bytes reach the
    // caller only after it succeeds.
    if (!nettle_memeql_sec(tag, pCipher + length, kTagSize)) {
        memset(out.data(), 0, out.size());
        return false;
    }
    plainBytes.swap(out);
    return true;
}
