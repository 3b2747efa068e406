// Addresses of streams pushed to outside servers.
#include <gtest/gtest.h>

#include <string>

#include "relay/guests/ClientStreamAddress.h"

namespace client_stream_address_test {

TEST(ClientStreamAddress, TheUrlGivesHostPortPathAndUser)
{
    struct SCase {
        const char* szUrl;
        bool bValid;
        const char* szHost;
        int iPort;
        const char* szPath;
        const char* szRequestUrl;
        const char* szUser;  // null: none in the URL
    };
    // The refused addresses have port 0, a port above 65535, no path, a scheme not supported here,
    // or a single slash after the scheme.
    const SCase cases[] = {
        {"rtsp://127.0.0.1:8554/live/x", true, "127.0.0.1", 8554, "/live/x", "rtsp://127.0.0.1:8554/live/x", nullptr},
        {"RTSP://cam@host/live", true, "host", 554, "/live", "RTSP://host/live", "cam"},
        {"rtmp://host/app/obj", true, "host", 1935, "/app/obj", "rtmp://host/app/obj", nullptr},
        {"http://host:8080/up", true, "host", 8080, "/up", "http://host:8080/up", nullptr},
        {"rtsp://host:0/live", false, "", 0, "", "", nullptr},
        {"rtsp://host:554", false, "", 0, "", "", nullptr},
        {"rtsp://host", false, "", 0, "", "", nullptr},
        {"ftp://host/file", false, "", 0, "", "", nullptr},
        {"rtsp:/x", false, "", 0, "", "", nullptr},
        {"rtsp://host:99999/x", false, "", 0, "", "", nullptr},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szUrl);
        SClientStreamAddress address;
        ASSERT_EQ(ParseClientStreamAddress(c.szUrl, address), c.bValid);
        // After a refusal the contents of the address are left unchecked, so callers shouldn't
        // count on them.
        if (!c.bValid)
            continue;
        EXPECT_EQ(address.host, c.szHost);
        EXPECT_EQ(address.iPort, c.iPort);
        EXPECT_EQ(address.path, c.szPath);
        EXPECT_EQ(address.requestUrl, c.szRequestUrl);
        // The flag is compared in both directions, the name just when the URL holds one.
        EXPECT_EQ(address.bHasUser, c.szUser != nullptr);
        if (c.szUser != nullptr) {
            EXPECT_EQ(address.user, c.szUser);
        }
    }
}

// The first two parts of the path are the application and the stream, and neither may be empty.
// Further parts are dropped: /live/x/extra gives "live" and "x".
TEST(ClientStreamAddress, AnRtmpPathNeedsApplicationAndStream)
{
    struct SCase {
        const char* szPath;
        bool bValid;
        const char* szApplication;
        const char* szStream;
    };
    const SCase cases[] = {
        {"/live/x", true, "live", "x"},
        {"/live/x/extra", true, "live", "x"},
        {"/live", false, "", ""},
        {"/live/", false, "", ""},
        {"//x", false, "", ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szPath);
        std::string application;
        std::string stream;
        ASSERT_EQ(SplitRtmpStreamPath(c.szPath, application, stream), c.bValid);
        if (c.bValid) {
            EXPECT_EQ(application, c.szApplication);
            EXPECT_EQ(stream, c.szStream);
        }
    }
}

}  // namespace client_stream_address_test
