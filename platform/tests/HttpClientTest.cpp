/*
 * Runs two tables of addresses through the URL parser and the redirect resolver, with no network
 * in use. The first table gives the parts expected from an accepted URL, the second what a
 * Location value becomes against one fixed base. Refused rows check the return value alone, so
 * their other columns are fillers.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/HttpClient.h"

TEST(HttpUrl, ParsesAndRefuses)
{
    // The port defaults to 80 or 443, the fragment is dropped, the brackets of an IPv6 host are
    // removed, and a query straight after the host gets a "/" before it. Port 65536 is one past
    // the 16-bit range. Blanks and line ends are refused, since they would break up the request
    // line.
    struct SCase {
        const char* url;
        bool ok;
        bool secure;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"http://example.org", true, false, "example.org", 80, "/"},
        {"https://example.org/dlds/", true, true, "example.org", 443, "/dlds/"},
        {"http://127.0.0.1:8080/a?b=c#frag", true, false, "127.0.0.1", 8080, "/a?b=c"},
        {"http://[::1]:81/x", true, false, "::1", 81, "/x"},
        {"http://host?q", true, false, "host", 80, "/?q"},
        {"ftp://host/", false, false, "", 0, ""},
        {"http://", false, false, "", 0, ""},
        {"http://user@host/", false, false, "", 0, ""},
        {"http://host:0/", false, false, "", 0, ""},
        {"http://host:65536/", false, false, "", 0, ""},
        {"http://host:8a/", false, false, "", 0, ""},
        {"http://host/a b", false, false, "", 0, ""},
        {"http://host/a\r\nX: y", false, false, "", 0, ""},
        {"http://[::1/", false, false, "", 0, ""},
    };
    for (const SCase& c : cases) {
        SHttpUrl url;
        ASSERT_EQ(ParseHttpUrl(c.url, url), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(url.secure, c.secure) << c.url;
            EXPECT_EQ(url.host, c.host) << c.url;
            EXPECT_EQ(url.port, c.port) << c.url;
            EXPECT_EQ(url.path, c.path) << c.url;
        }
    }
}

TEST(HttpUrl, ResolvesLocations)
{
    SHttpUrl base;
    ASSERT_TRUE(ParseHttpUrl("https://site:444/dlds/CVN_1/page?x", base));
    // A relative location replaces what follows the last slash of the base path: "page?x" gives
    // way to "next/". A full URL may change the scheme, but the form that starts with two slashes
    // is refused.
    struct SCase {
        const char* location;
        bool ok;
        bool secure;
        const char* host;
        const char* path;
    } cases[] = {
        {"/other", true, true, "site", "/other"},
        {"next/", true, true, "site", "/dlds/CVN_1/next/"},
        {"http://plain/x", true, false, "plain", "/x"},
        {"//elsewhere/x", false, false, "", ""},
        {"", false, false, "", ""},
        {"a b", false, false, "", ""},
    };
    for (const SCase& c : cases) {
        SHttpUrl out;
        ASSERT_EQ(ResolveHttpLocation(base, c.location, out), c.ok) << c.location;
        if (c.ok) {
            EXPECT_EQ(out.secure, c.secure) << c.location;
            EXPECT_EQ(out.host, c.host) << c.location;
            EXPECT_EQ(out.path, c.path) << c.location;
        }
    }
}
