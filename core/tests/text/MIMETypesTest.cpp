// MIME types of extensions, paths and image file names.
#include "core/text/http/MIMETypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(MIMETypes, Extensions)
{
    struct SCase {
        const char* szExtension;
        bool bFound;
        const char* szType;
    };
    // An unlisted extension made of letters, digits, dots, plus and minus signs is put in small
    // letters after "application/" and reported as not found. Any other character, such as a
    // space, slash, comma or line break, gives the general binary type, so it cannot get into a
    // header line.
    const SCase cases[] = {
        {"JPEG", true, "image/jpeg"},
        {"jpg", true, "image/jpeg"},
        {"Html", true, "text/html"},
        {"htm", true, "text/html"},
        {"h264", true, "video/H264"},
        {"exe", true, "application/vnd.microsoft.portable-executable"},
        {"bin", false, "application/bin"},
        {"X-Tar.GZ+1", false, "application/x-tar.gz+1"},
        {"", false, "application/"},
        // Listed names match whole, never a part of a list entry.
        {"jp", false, "application/jp"},
        {"jpg,jpeg", false, "application/octet-stream"},
        {"x\r\nSet-Cookie: a", false, "application/octet-stream"},
        {"a b", false, "application/octet-stream"},
        {"a/b", false, "application/octet-stream"},
        {"\xC3\xA9", false, "application/octet-stream"},
    };
    for (const SCase& c : cases) {
        // Old content shows that the type is replaced even when the extension is not found.
        std::string type = "stale";
        EXPECT_EQ(GetMIMEType(c.szExtension, static_cast<int>(std::strlen(c.szExtension)), type), c.bFound)
            << c.szExtension;
        EXPECT_EQ(type, c.szType) << c.szExtension;
    }
    std::string type;
    // A null extension and a negative length both count as an empty extension.
    EXPECT_FALSE(GetMIMEType(nullptr, 4, type));
    EXPECT_EQ(type, "application/");
    EXPECT_FALSE(GetMIMEType("png", -1, type));
    // The length decides, not the terminator: only the first three characters of "pngx" are read.
    EXPECT_TRUE(GetMIMEType("pngx", 3, type));
    EXPECT_EQ(type, "image/png");
}

TEST(MIMETypes, Paths)
{
    struct SCase {
        const char* szPath;
        bool bFound;
        const char* szType;
    };
    // Only a dot in the last path part counts, and the last such dot wins: "archive.tar.gz" is
    // looked up as "gz", while the dot in "/a.b/file" belongs to a directory.
    const SCase cases[] = {
        {"/a.b/file", false, "application/"}, {"/x/y.HTML", true, "text/html"}, {"index.css", true, "text/css"},
        {"/x/archive.tar.gz", true, "application/gzip"}, {"/x/", false, "application/"}, {"", false, "application/"},
        {"/x/file.", false, "application/"}, {"/x/a.<b>", false, "application/octet-stream"},
    };
    for (const SCase& c : cases) {
        std::string type;
        EXPECT_EQ(GetMIMETypeOfPath(c.szPath, type), c.bFound) << c.szPath;
        EXPECT_EQ(type, c.szType) << c.szPath;
    }
}

TEST(MIMETypes, Images)
{
    EXPECT_TRUE(IsImageExtension("GIF", 3));
    EXPECT_FALSE(IsImageExtension("mp4", 3));
    // "image" begins the type names but is no extension itself.
    EXPECT_FALSE(IsImageExtension("image", 5));
    EXPECT_TRUE(IsImageFileName(L"C:\\snap\\a.PNG"));
    EXPECT_TRUE(IsImageFileName(L"/snap/b.jpeg"));
    EXPECT_FALSE(IsImageFileName(L"C:\\snap\\a.mp4"));
    EXPECT_FALSE(IsImageFileName(L"C:\\snap\\a"));
    // The directory ends in ".png" here, but the file has no extension.
    EXPECT_FALSE(IsImageFileName(L"/snap.png/a"));
    EXPECT_FALSE(IsImageFileName(L""));
}
