#pragma once
// Where the push service's XMPP endpoint is and how it is trusted. Settings
// of the push application connections; the defaults are the public service.
#include <string>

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
