#pragma once
// Where the push service's XMPP endpoint is and how it is trusted. Settings
// of the push application connections; the defaults are the public service.
#include <cstdint>
#include <string>
#include <vector>

class CXMLElement;

struct SFCMServiceSettings {
    // The endpoint the clients connect to (port 5235) and whose certificate
    // they verify.
    std::string endpointHost = "fcm-xmpp.googleapis.com";
    // The host part of the SASL identity and the stream header's "to".
    std::string senderDomain = "fcm.googleapis.com";
    // Certificates the endpoint's chain must lead to, in OpenSSL's hashed
    // folder layout. Without anchors no endpoint is trusted.
    std::string trustAnchorFolder = "/etc/ssl/certs";
};

constexpr int kFCMServicePort = 5235;

// One push application the relay knows; the server key is a secret and is
// never logged.
struct SFCMApplication {
    int64_t llSenderID = 0;
    std::string name;
    std::string serverKey;
};

// The "cvn:PushService" settings element: attributes "cvn:EndpointHost",
// "cvn:SenderDomain" and "cvn:TrustAnchorFolder", and one
// "cvn:Application" child per application ("cvn:Name", "cvn:SenderID",
// "cvn:Key", the key protected for this user). Reading leaves the defaults
// of missing values and takes a key written in clear by an older file.
bool ReadFCMServiceSettings(const CXMLElement& element, SFCMServiceSettings& settings,
                            std::vector<SFCMApplication>& applications);
// A new "cvn:PushService" under the parent; false when a key cannot be
// protected (that application is then written without its key).
bool WriteFCMServiceSettings(const CXMLElement& parent, const SFCMServiceSettings& settings,
                             const std::vector<SFCMApplication>& applications);
