#pragma once
// Plain HTTP/1.1 requests on one kept-alive loopback link, for the web
// login tests.
#include <cstdio>
#include <string>

#include "relay/tests/GuestTestSupport.h"

namespace web_link_test {

struct SReply {
    int iStatus = 0;
    std::string head;
    std::string body;
};

// One request on the link and its answer (a 401 comes a second late).
inline SReply Ask(guest_test::CRtspClient& link, const std::string& request)
{
    SReply reply;
    guest_test::SRtspMessage message;
    if (!link.Send(request) || !link.ReadReply(message, 15000))
        return reply;
    std::sscanf(message.head.c_str(), "HTTP/1.1 %d", &reply.iStatus);
    reply.head = message.head;
    reply.body = message.body;
    return reply;
}

inline std::string Get(const std::string& target, const std::string& headers = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

inline std::string FormLogin(const std::string& form)
{
    return "POST /userlogin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form;
}

// The headers that make a GET of "/websocket" an accepted upgrade.
inline constexpr char kUpgradeHeaders[] =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: cvn\r\n";

}  // namespace web_link_test
