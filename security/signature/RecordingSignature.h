#pragma once
// The signature of every recording: a running SHA-1 of its data file, signed
// on closing (or a whole file hashed and signed in one call) with the key
// read from the signing pass phrase. The text is "<r>:<s>", each number as
// 16-bit words from the most significant down, 4 lower-case hexadecimal
// digits per word. The pass phrase is a setting; it is never logged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "security/signature/CurvePoint.h"
#include "security/signature/RecordingHash.h"

// Default of the signing pass phrase setting (31 characters). Whoever checks
// signatures needs the public key that belongs to the pass phrase in use.
extern const char kDefaultRecordingSigningPassPhrase[];

// A new hash owned by the caller until SignRecordingHash; null when memory
// runs out (the other calls accept null).
SRecordingHash* CreateRecordingHash();
void UpdateRecordingHash(SRecordingHash* pHash, const void* pData, size_t length);
// Finishes and signs the hash, replaces the text with the signature and
// destroys the hash. False, with the hash destroyed and the text unchanged,
// when no hash is given, the hash is corrupted or no random number can be had.
bool SignRecordingHash(SRecordingHash* pHash, const char* szPassPhrase, std::string& signature);

// SHA-1 of the whole file, read until its end. False when it cannot be
// opened or read.
bool HashRecordingFile(const std::wstring& path, uint8_t digest[kRecordingDigestSize]);
// Hashes the whole file and signs it; false (text unchanged) when the file
// cannot be opened or read or signing fails.
bool SignRecordingFile(const std::wstring& path, const char* szPassPhrase, std::string& signature);

// The public key of a pass phrase and the check of a signature text against
// a SHA-1 digest.
SCurvePoint GetRecordingSignaturePublicKey(const char* szPassPhrase);
bool VerifyRecordingSignature(const uint8_t digest[kRecordingDigestSize], const std::string& signature,
                              const SCurvePoint& publicKey);
