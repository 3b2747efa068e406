// The storage folders on the web: a folder as an HTML listing with icons,
// times and sizes, and a file sent by an upload agent with byte ranges.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/DateTime.h"
#include "core/text/http/MIMETypes.h"
#include "core/text/NumberText.h"
#include "core/text/http/URLEncoding.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLEscape.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "recording/transfer/FileUploadAgent.h"
#include "recording/transfer/FileUploadAgentsCollection.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/web/WebRequest.h"

namespace {

// The storage source number is the index here. A new name at the end also needs the upper bound of
// 3 in GetHtmlFileList raised, or the source is titled "Undefined".
const char* const kSourceNames[] = {"Undefined", "Recording", "Software Update", "Downloads"};

// The extensions of a row are separated by commas, without dots or spaces, since each piece is
// compared whole with the extension of the file.
struct SIconRow {
    const wchar_t* wszExtensions;
    const char* szIcon;
};
const SIconRow kIcons[] = {
    {L"H264,flv,mp4", "/images/film.png"}, {L"mif", "/images/hand_point.png"}, {L"AAC", "/images/tape.png"},
    {L"txt", "/images/text.jpg"},          {L"xml,mfd", "/images/xml.jpg"},    {L"exe", "/images/windows_small.jpg"},
};

std::string Utf8(const std::wstring& text)
{
    std::string out;
    WideToUTF8(text.data(), text.size(), out);
    return out;
}

// UTF-8 and XML-escaped, for the page text.
// A relative link to the name: percent-encoded, so "+", "%", "#" and "?"
// come back as they are, then XML-escaped for the attribute.
std::string LinkText(const std::wstring& name)
{
    // Percent-encoding must come first. If the name "a&b" were XML-escaped first, the "&amp;"
    // would itself be encoded and the link would name another file.
    std::string out = Utf8(name);
    URLEncodeInPlace(out);
    XMLEscapeBytesInPlace(out);
    return out;
}

// The icon by the exact (case-sensitive) extension after the last dot.
const char* GetFileIconImage(const std::wstring& name)
{
    const size_t dot = name.rfind(L'.');
    // A name without a dot has no icon. A name ending in a dot gives an empty extension, which
    // matches no entry either.
    if (dot == std::wstring::npos)
        return nullptr;
    const std::wstring extension = name.substr(dot + 1);
    for (const SIconRow& row : kIcons) {
        const std::wstring list = row.wszExtensions;
        size_t start = 0;
        while (start <= list.size()) {
            // For the last entry find gives npos, which is cut to the length of the list. For
            // "flv" in "H264,flv,mp4", the first round compares 0 to 4, the next starts at 5,
            // finds the comma at 8 and matches. After the last entry start is 13, past the length
            // of 12, and the loop ends.
            const size_t comma = std::min(list.find(L',', start), list.size());
            if (list.compare(start, comma - start, extension) == 0)
                return row.szIcon;
            start = comma + 1;
        }
    }
    return nullptr;
}

// The local time of the last write, or empty.
std::string ModifiedTime(const std::wstring& path)
{
    // Either step may fail, for instance when the file vanishes after the folder was read. The
    // text then stays empty and the row appears without a time.
    uint64_t qwWritten = 0;
    SDateTime local{};
    std::string text;
    if (GetFileTimes(path, nullptr, nullptr, &qwWritten) && FileTimeToLocalDateTime(qwWritten, local))
        DateTimeToString(local, text);
    return text;
}

}  // namespace

// The page is built for the rights of pViewer, so two users may see different lists of the same
// folder. The result is true in every case: a folder that can't be resolved is shown as one
// without entries.
bool CMessagingProtocolManagement::GetHtmlFileList(int32_t iStorageSource, const std::wstring& relativeFolder,
                                                   std::string& page, CMessagingConnectionContext* pViewer)
{
    CTraceScope trace("MPM::GHTMLFL");
    // A source outside 0 to 3 falls back to the first name instead of reading past the array.
    std::string title = iStorageSource >= 0 && iStorageSource <= 3 ? kSourceNames[iStorageSource] : kSourceNames[0];
    if (!relativeFolder.empty())
        title += " directory of " + EscapedPageText(relativeFolder);
    page = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>" + title +
           "</title></head><body><H1>" + title + "</H1><br/><p>";
    std::wstring folder;
    std::vector<std::wstring> folders;
    std::vector<std::wstring> files;
    // The names are later appended to this path directly, so it has to end with a separator. On
    // failure both lists stay empty.
    if (GetStorageDirectoryPath(iStorageSource, relativeFolder, folder)) {
        FindFolders(folder, folders);
        FindFiles(folder, L"", files);
    }
    // The order is by character value, so capitals come before small letters.
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());
    // A file is listed only to whom may download it (the updates are
    // open), each recording set judged once by its base name.
    std::vector<std::wstring> shown;
    // The verdicts are kept for this one page only, so a change of rights shows at the next
    // request.
    std::map<std::wstring, bool> sets;
    for (const std::wstring& name : files) {
        std::wstring extension;
        GetFileExtension(name, extension);
        // Text and JPEG files do not share a verdict; each is checked under its own name and never
        // entered in the map.
        const bool bSetMember = extension != L".txt" && extension != L".jpg";
        // The extension includes its dot, so "a.H264" and "a.AAC" both have the base "a". The
        // first of them in sorted order is checked, and the second takes over that answer.
        const std::wstring base = name.substr(0, name.size() - extension.size());
        auto known = bSetMember ? sets.find(base) : sets.end();
        bool bAllowed = false;
        if (known != sets.end()) {
            bAllowed = known->second;
        } else {
            bAllowed = CheckServerFileAccess(pViewer, iStorageSource, relativeFolder, name, L"HTTP Download",
                                             DevicePermissionUndefined, AccessLevelPassive, false);
            if (bSetMember)
                sets.emplace(base, bAllowed);
        }
        if (bAllowed)
            shown.push_back(name);
    }
    // Only the root can be reported as empty; a subfolder gets the table even without entries,
    // because its link back is a row of it. The test looks at the files shown, so a root whose
    // files are all withheld reads as empty.
    if (relativeFolder.empty() && folders.empty() && shown.empty()) {
        page += "Folder is empty.<br/>";
    } else {
        page += "<table><tr><td></td><th>Name</th><th>Modified Time</th><th>Size</th></tr>";
        if (!relativeFolder.empty())
            page += "<tr><td><img src='/images/back.gif'/></td><td><a href='../'>../</a></td></tr>";
        // The slash at the end of the link makes DoHttpUpload find no file name and answer with
        // the listing of that folder.
        for (const std::wstring& name : folders) {
            page += "<tr><td><img src='/images/folder.gif'/></td><td><a href='" + LinkText(name) + "/'>" +
                    EscapedPageText(name) + "</a></td><td>" + ModifiedTime(folder + name) + "</td></tr>";
        }
        for (const std::wstring& name : shown) {
            page += "<tr><td>";
            if (IsImageFileName(name)) {
                // An image is its own icon: the browser fetches the file through the same link and
                // scales it down to 22 by 20.
                page += "<img src='" + LinkText(name) + "' width='22' height='20'/>";
            } else if (const char* szIcon = GetFileIconImage(name)) {
                page += std::string("<img src='") + szIcon + "'/>";
            }
            // A negative size is raised to 0 before the cast, since -1 as an unsigned number would
            // be shown as an enormous size.
            page += "</td><td><a href='" + LinkText(name) + "'>" + EscapedPageText(name) + "</a></td><td>" +
                    ModifiedTime(folder + name) + "</td><td style='text-align:right'>" +
                    FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(0, GetFileSizeByName(folder + name)))) +
                    "</td></tr>";
        }
        page += "</table>";
    }
    page += "</p></body></html>";
    return true;
}

// The result of GetHtmlFileList is not needed, as it gives a complete page in every case.
bool CMessagingProtocolManagement::SendHtmlFileList(CMessagingConnectionContext* pContext, int32_t iStorageSource,
                                                    const std::wstring& relativeFolder, bool bSendBody)
{
    CTraceScope trace("MPM::SHTMLFL");
    std::string page;
    GetHtmlFileList(iStorageSource, relativeFolder, page, pContext);
    return pContext->SendHttpContent("text/html", false, page.data(), static_cast<int64_t>(page.size()), bSendBody);
}

// One path serves folders, files, HEAD requests and byte ranges. For a file, an agent is created,
// opened, given the range and then started; it stays in the collection when the upload has started
// and is dropped on the other ways out. False means that no answer was sent from here, or that
// sending it failed.
bool CMessagingProtocolManagement::DoHttpUpload(CMessagingConnectionContext* pContext, int32_t iStorageSource,
                                                const std::string& relativePath, bool bSendBody)
{
    CTraceScope trace("MPM::DHTTPU");
    std::wstring folder;
    UTF8ToWide(relativePath.data(), relativePath.size(), folder);
    // Decoding stops at a bad sequence and takes overlong forms as written:
    // only a path that is its own UTF-8 names what it shows.
    const bool bUTF8 = MakeUTF8String(folder) == relativePath;
    std::wstring name;
    // Up to here folder holds the whole path. The split moves the last part into name and leaves
    // the folder, so the parent check below covers the folder and IsAcceptedFileName the name.
    SplitFileName(folder, name);
    std::wstring directory;
    if (!bUTF8 || !HasNoParentReference(folder) || !GetStorageDirectoryPath(iStorageSource, folder, directory)) {
        CStickyPtr<IXMLLogger> logger;
        IXMLLogger* pLogger = GetLogger(logger);
        if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING)) {
            CXMLLogMessage message(L"Send http file invalid relative directory");
            message.AddStringParameter(L"Directory", relativePath);
            message.Log(pLogger, LOG_LEVEL_WARNING);
        }
        return false;
    }
    // An empty path, or one ending in a slash, names a folder. Its listing needs no access check
    // here because it filters the files one by one.
    if (name.empty())
        return SendHtmlFileList(pContext, iStorageSource, folder, bSendBody);
    if (!IsAcceptedFileName(name))
        return false;
    // The refusal is the delayed 401, so the result tells whether that answer could be scheduled.
    if (!IsLocalServerFileAccessAllowed(pContext, iStorageSource, folder, name, L"HTTP Download",
                                        DevicePermissionUndefined, AccessLevelPassive))
        return RequestAuthentication(pContext);
    if (!m_pUploadAgents)
        return false;
    CLockedAgent<CFileUploadAgent> agent = m_pUploadAgents->CreateAgent();
    if (!agent)
        return false;
    // The index is noted while the agent is held, because drop gives up the handle before it
    // removes the agent by its index.
    const int iAgent = agent->GetIndex();
    auto drop = [&] {
        agent.Reset();
        m_pUploadAgents->RemoveAgent(iAgent);
    };
    agent->SetProtocol(UploadModeHttp);
    agent->SetConnection(pContext);
    if (!agent->Open(iStorageSource, folder, name)) {
        drop();
        return false;
    }
    int64_t llStart = 0;
    int64_t llLength = 0;
    bool bSuffix = false;
    // A request without a range takes the same way: SetHttpRange is told so through bRange and
    // must still give UploadRangeServed for the upload to go on.
    const bool bRange = pContext->GetHttpRange(llStart, llLength, bSuffix);
    const int iRange = agent->SetHttpRange(bRange, llStart, llLength, bSuffix);
    if (iRange == UploadRangeNotSatisfiable) {
        drop();
        // What the client may ask instead (RFC 7233 4.4).
        const std::string body = "Range Not Satisfiable\r\n";
        char szHeader[256];
        std::snprintf(szHeader, sizeof(szHeader),
                      "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%" PRId64
                      "\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n\r\n",
                      std::max<int64_t>(0, GetFileSizeByName(directory + name)), body.size());
        // Without a body the header still announces its 23 bytes, as a HEAD answer describes what
        // a GET would bring.
        const std::string reply = bSendBody ? szHeader + body : std::string(szHeader);
        return pContext->SendMessageOrToGuest(reply.data(), static_cast<int>(reply.size()));
    }
    if (iRange != UploadRangeServed) {
        drop();
        return false;
    }
    // A HEAD request needs the opened agent only for the size and range in the header, so the
    // agent is removed at once and never attached to the connection.
    if (!bSendBody) {
        const bool bSent = agent->SendHTTPHeader();
        drop();
        return bSent;
    }
    // The connection gets the agent before the upload starts, so that it is already known there
    // when data begins to flow. If the start fails, the pointer is cleared before the agent is
    // removed; otherwise it would point to an agent that is gone.
    pContext->SetHttpUploadAgent(agent.Get());
    if (!agent->StartUpload()) {
        pContext->SetHttpUploadAgent(nullptr);
        drop();
        return false;
    }
    return true;
}

bool CMessagingProtocolManagement::SendStorageRoute(SWebRequest& request, const SWebRoute& route)
{
    // The prefix is cut before decoding, because its length counts characters of the path as it
    // was sent. Decoding comes before DoHttpUpload, so its checks see ".." even where the request
    // had "%2e%2e". The request path must begin with the route's path.
    std::string path = request.path.substr(std::char_traits<char>::length(route.szPath));
    URLDecodeInPlace(path);
    return DoHttpUpload(request.pContext, route.iStorageSource, path, request.bSendBody);
}

// The listing uses relative links, which need the slash at the end of the page address. From "/a"
// the link "b" leads to "/b", from "/a/" to "/a/b".
bool CMessagingProtocolManagement::SendStorageRedirect(SWebRequest& request, const SWebRoute& route)
{
    const std::string target = std::string(route.szPath) + "/";
    return request.pContext->SendHttpRedirectPage(0, target.c_str(), request.bSendBody);
}
