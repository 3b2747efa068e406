/*
 * Turns a crash report into a mailto: link and hands it to the desktop's shell. The link is built
 * in one static buffer, so each call overwrites the link before it.
 */
#include "faultscribe/ReportMail.h"

#include <cstddef>
#include <cstring>

#include "core/text/http/URLEncoding.h"
#include "platform/ReportHooks.h"

namespace {

constexpr size_t kMailLinkSize = 8192;
constexpr char kSupportMailAddress[] = "support@corvane.example";

// Only one fatal report runs at a time.
char g_mailLink[kMailLinkSize];

size_t Append(size_t length, const char* szText)
{
    const size_t count = strnlen(szText, kMailLinkSize - 1 - length);
    memcpy(g_mailLink + length, szText, count);
    return length + count;
}

const char* BuildReportMailLink(const char* report, int length)
{
    // The fixed parts take 7 + 23 + 29 = 59 bytes, which leaves 8133 of the 8192 for the encoded
    // body and its NUL.
    size_t used = Append(0, "mailto:");
    used = Append(used, kSupportMailAddress);
    used = Append(used, "?subject=crash%20report&body=");
    // Ends the link here, so that a null or empty report still gives a complete link with an empty
    // body.
    g_mailLink[used] = '\0';
    if (report != nullptr && length > 0)
        URLEncode(report, static_cast<size_t>(length), g_mailLink + used, sizeof(g_mailLink) - used);
    return g_mailLink;
}

} // namespace

void SendReportByMail(const char* report, int length)
{
    PlatformShellOpen(BuildReportMailLink(report, length));
}
