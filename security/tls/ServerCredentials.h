#pragma once
// The TLS server's own key and certificate when the settings hold none: an
// RSA key and a self-signed certificate made at first start and kept in a
// file of mode 0600. Neither text is ever logged.
#include <string>

// A new RSA key of that many bits and a self-signed certificate for it
// issued to the name; both as standard base64 of their DER forms (the key
// as a PKCS #1 RSAPrivateKey).
bool GenerateServerCredentials(int iBits, const char* szCommonName, std::string& certificateText,
                               std::string& privateKeyText);

// Reads the certificate and key texts (one line each) from the file, or
// generates them and stores them there first (mode 0600, written to a
// temporary file and renamed). False when neither works.
bool LoadOrCreateServerCredentials(const std::string& path, int iBits, const char* szCommonName,
                                   std::string& certificateText, std::string& privateKeyText);
