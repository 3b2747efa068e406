/*
 * Keeps a registry of keys and values in one XML file and offers it through functions shaped like
 * the Windows ones. Each call that needs the stored trees opens a CStoreSession, which takes the
 * process mutex and a file lock and brings the cached trees up to date; the call then walks to its
 * key by folded names. Changes are made in the cached trees first and then written out whole by
 * Save. The key for serial devices is the exception: it is made from the devices present and is
 * not stored.
 */
#include "platform/RegistryStore.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <cwctype>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "platform/FileSystem.h"
#include "platform/ServiceLog.h"

// A handle holds the way to a key, not a pointer to it, because the trees may be read anew between
// two calls. A handle to a key deleted meanwhile therefore stays usable, and calls on it find no
// such key.
struct HKEY__ {
    bool bMachine = false;
    std::vector<std::wstring> path;  // folded names
    bool bSerialComm = false;
};

namespace {

struct SNamedValue {
    std::wstring name;
    SRegistryValue value;
};

// The maps are keyed by folded name, which makes lookups blind to case, while the name inside
// keeps the spelling for display and saving. Map order is also the order of enumeration.
struct SKey {
    std::wstring name;
    std::map<std::wstring, std::unique_ptr<SKey>> keys;  // by folded name
    std::map<std::wstring, SNamedValue> values;
};

struct STrees {
    SKey user;
    SKey machine;
};

// Keys nest at most this deep (Windows allows 512), so a saved store always
// stays within what its reader takes.
constexpr size_t kMaximumKeyDepth = 200;
// The reader counts elements, not keys: registry is at depth 0, root at 1, so a key on level 200
// is at 201, its value at 202 and the string inside at 203, within the limit of 208.
constexpr int kMaximumDepth = static_cast<int>(kMaximumKeyDepth) + 8;

// Names must pass through here before they meet the maps or SerialCommPath, or a key spelled
// differently would be missed. towlower follows the process's locale.
std::wstring Fold(const std::wstring& name)
{
    std::wstring folded = name;
    for (wchar_t& c : folded)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return folded;
}

// --- UTF-8 -------------------------------------------------------------

void AppendUtf8(std::string& out, wchar_t wc)
{
    uint32_t c = static_cast<uint32_t>(wc);
    // Surrogates and numbers past the last code point have no UTF-8 form and become U+FFFD, so the
    // output can be decoded again.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Three bytes carry 4 + 6 + 6 bits: U+20AC gives E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool DecodeUtf8(const std::string& in, std::wstring& out)
{
    out.clear();
    for (size_t i = 0; i < in.size();) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. C3 A9 then gives
        // (3 << 6) | 0x29 = 0xE9. A stray continuation byte gets length 0 and fails the text.
        const size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > in.size())
            return false;
        uint32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < length; ++k) {
            const unsigned char cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp > 0x10FFFF)
            return false;
        out += static_cast<wchar_t>(cp);
        i += length;
    }
    return true;
}

// --- XML ---------------------------------------------------------------

// Characters XML 1.0 cannot carry at all, not even as references.
bool IsXmlChar(wchar_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsXmlText(const std::wstring& text)
{
    for (wchar_t c : text) {
        if (!IsXmlChar(c))
            return false;
    }
    return true;
}

void AppendEscaped(std::string& out, const std::wstring& text)
{
    for (wchar_t c : text) {
        switch (c) {
        case L'&': out += "&amp;"; break;
        case L'<': out += "&lt;"; break;
        case L'>': out += "&gt;"; break;
        case L'"': out += "&quot;"; break;
        // Written as references because an XML parser may turn plain tabs and line ends in
        // attributes into spaces, and carriage returns into newlines.
        case L'\t': out += "&#9;"; break;
        case L'\n': out += "&#10;"; break;
        case L'\r': out += "&#13;"; break;
        default: AppendUtf8(out, c);
        }
    }
}

const char kHex[] = "0123456789abcdef";

std::string Hex(const uint8_t* p, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
    }
    return out;
}

bool FromHex(const std::string& text, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    // Whole bytes only: "0aFF" gives 10 and 255, while "0aF" fails. Both letter cases are read,
    // though Hex writes small ones.
    if (text.size() % 2 != 0)
        return false;
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
}

// A text that XML cannot carry is written as the hex of its UTF-8 bytes.
void AppendText(std::string& out, const char* szElement, const std::wstring& text)
{
    // ReadText is the counterpart and tells the two forms apart by the encoding attribute. A text
    // holding U+0001 is written as 01 with that attribute.
    if (IsXmlText(text)) {
        out += std::string("<") + szElement + ">";
        AppendEscaped(out, text);
    } else {
        std::string utf8;
        for (wchar_t c : text)
            AppendUtf8(utf8, c);
        out += std::string("<") + szElement + " encoding=\"hex\">" +
               Hex(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
    }
    out += std::string("</") + szElement + ">";
}

// Writes the values of a key and then its subkeys, each level two spaces further in. Names have no
// hex form as texts do, which is why the functions that take names refuse characters XML cannot
// carry. ReadKey must understand whatever is written here, so the two change together.
void WriteKey(std::string& out, const SKey& key, int depth)
{
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    for (const auto& [folded, named] : key.values) {
        out += indent + "<value name=\"";
        AppendEscaped(out, named.name);
        const SRegistryValue& v = named.value;
        switch (v.type) {
        case REG_DWORD:
            out += "\" type=\"REG_DWORD\">" + std::to_string(v.number) + "</value>\n";
            break;
        case REG_BINARY:
            out += "\" type=\"REG_BINARY\">" + Hex(v.bytes.data(), v.bytes.size()) + "</value>\n";
            break;
        case REG_MULTI_SZ:
            out += "\" type=\"REG_MULTI_SZ\">";
            for (const std::wstring& text : v.texts)
                AppendText(out, "string", text);
            out += "</value>\n";
            break;
        default:
            out += "\" type=\"REG_SZ\">";
            AppendText(out, "string", v.text);
            out += "</value>\n";
        }
    }
    for (const auto& [folded, pChild] : key.keys) {
        out += indent + "<key name=\"";
        AppendEscaped(out, pChild->name);
        out += "\">\n";
        WriteKey(out, *pChild, depth + 1);
        out += indent + "</key>\n";
    }
}

std::string Serialize(const STrees& trees)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<registry>\n";
    out += "  <root name=\"HKEY_CURRENT_USER\">\n";
    WriteKey(out, trees.user, 2);
    out += "  </root>\n  <root name=\"HKEY_LOCAL_MACHINE\">\n";
    WriteKey(out, trees.machine, 2);
    out += "  </root>\n</registry>\n";
    return out;
}

// A small reader for the store's own form; anything else fails it.
struct SElement {
    std::string tag;
    std::map<std::string, std::string> attributes;
    std::string text;
    std::vector<std::unique_ptr<SElement>> children;
};

// A recursive reader with one cursor, m_at, that its methods move forward. A failure at any level
// comes back as null and ends the whole read, so the cursor is never set back. The text is held by
// reference and must outlive the reader.
class CXmlReader {
public:
    explicit CXmlReader(const std::string& text) : m_text(text) {}

    std::unique_ptr<SElement> Document()
    {
        SkipSpace();
        if (m_text.compare(m_at, 5, "<?xml") == 0) {
            const size_t end = m_text.find("?>", m_at);
            if (end == std::string::npos)
                return nullptr;
            m_at = end + 2;
        }
        SkipSpace();
        auto pRoot = Element(0);
        SkipSpace();
        // Anything but white space after the root element makes the document fail.
        return pRoot != nullptr && m_at == m_text.size() ? std::move(pRoot) : nullptr;
    }

private:
    void SkipSpace()
    {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\n' || m_text[m_at] == '\r' || m_text[m_at] == '\t'))
            ++m_at;
    }
    static bool IsNameChar(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }
    bool Name(std::string& name)
    {
        const size_t start = m_at;
        while (m_at < m_text.size() && IsNameChar(m_text[m_at]))
            ++m_at;
        name = m_text.substr(start, m_at - start);
        return !name.empty();
    }
    bool Unescape(const std::string& raw, std::string& out)
    {
        out.clear();
        for (size_t i = 0; i < raw.size(); ++i) {
            // Element text is cut at the next '<' before it comes here, so this test matters for
            // attribute values.
            if (raw[i] == '<')
                return false;
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            const size_t end = raw.find(';', i);
            // At most nine characters between '&' and ';' leave room for '#' and eight digits,
            // which std::stoul can hold without overflow. The range test below then refuses
            // numbers such as 99999999.
            if (end == std::string::npos || end - i > 10)
                return false;
            const std::string entity = raw.substr(i + 1, end - i - 1);
            if (entity == "amp") out += '&';
            else if (entity == "lt") out += '<';
            else if (entity == "gt") out += '>';
            else if (entity == "quot") out += '"';
            else if (entity == "apos") out += '\'';
            else if (entity.size() > 1 && entity[0] == '#' && entity.find_first_not_of("0123456789", 1) == std::string::npos) {
                const unsigned long code = std::stoul(entity.substr(1));
                if (code > 0x10FFFF || !IsXmlChar(static_cast<wchar_t>(code)))
                    return false;
                AppendUtf8(out, static_cast<wchar_t>(code));
            } else {
                return false;
            }
            i = end;
        }
        return true;
    }
    // Reads one element from its '<' to the end of its closing tag and leaves the cursor behind
    // it. The depth limit bounds the recursion, and with it the stack a file can use up. Comments
    // and CDATA fail, since '!' cannot start a name here.
    std::unique_ptr<SElement> Element(int depth)
    {
        if (depth > kMaximumDepth || m_at >= m_text.size() || m_text[m_at] != '<')
            return nullptr;
        ++m_at;
        auto pElement = std::make_unique<SElement>();
        if (!Name(pElement->tag))
            return nullptr;
        for (;;) {
            SkipSpace();
            if (m_at >= m_text.size())
                return nullptr;
            if (m_text.compare(m_at, 2, "/>") == 0) {
                m_at += 2;
                return pElement;
            }
            if (m_text[m_at] == '>') {
                ++m_at;
                break;
            }
            std::string name;
            if (!Name(name) || m_at + 1 >= m_text.size() || m_text[m_at] != '=' || m_text[m_at + 1] != '"')
                return nullptr;
            m_at += 2;
            const size_t end = m_text.find('"', m_at);
            // Values need double quotes, with no space around the '='. Of two attributes with the
            // same name the last one stays, as Unescape clears its output first.
            if (end == std::string::npos || !Unescape(m_text.substr(m_at, end - m_at), pElement->attributes[name]))
                return nullptr;
            m_at = end + 1;
        }
        for (;;) {
            const size_t next = m_text.find('<', m_at);
            if (next == std::string::npos)
                return nullptr;
            std::string text;
            if (!Unescape(m_text.substr(m_at, next - m_at), text))
                return nullptr;
            // Text around children is joined into one string; for elements with children this is
            // mostly the indentation, which ReadKey does not look at.
            pElement->text += text;
            m_at = next;
            if (m_text.compare(m_at, 2, "</") == 0) {
                m_at += 2;
                std::string tag;
                if (!Name(tag) || tag != pElement->tag || m_at >= m_text.size() || m_text[m_at] != '>')
                    return nullptr;
                ++m_at;
                return pElement;
            }
            auto pChild = Element(depth + 1);
            if (pChild == nullptr)
                return nullptr;
            pElement->children.push_back(std::move(pChild));
        }
    }

    const std::string& m_text;
    size_t m_at = 0;
};

bool ReadText(const SElement& element, std::wstring& text)
{
    const auto encoding = element.attributes.find("encoding");
    if (encoding == element.attributes.end())
        return DecodeUtf8(element.text, text);
    std::vector<uint8_t> bytes;
    return encoding->second == "hex" && FromHex(element.text, bytes) &&
           DecodeUtf8(std::string(bytes.begin(), bytes.end()), text);
}

// Fills key from the element's children and calls itself for subkeys. An unknown tag or type, or a
// missing name, fails the whole file rather than dropping the entry, which the next save would
// lose. A value may have an empty name, a key may not. When two names fold to the same text, the
// later one replaces the earlier.
bool ReadKey(const SElement& element, SKey& key)
{
    for (const auto& pChild : element.children) {
        const auto nameIt = pChild->attributes.find("name");
        std::wstring name;
        if (nameIt == pChild->attributes.end() || !DecodeUtf8(nameIt->second, name))
            return false;
        if (pChild->tag == "key") {
            auto pKey = std::make_unique<SKey>();
            pKey->name = name;
            if (name.empty() || !ReadKey(*pChild, *pKey))
                return false;
            key.keys[Fold(name)] = std::move(pKey);
        } else if (pChild->tag == "value") {
            const auto typeIt = pChild->attributes.find("type");
            if (typeIt == pChild->attributes.end())
                return false;
            SNamedValue named;
            named.name = name;
            SRegistryValue& v = named.value;
            const std::string& type = typeIt->second;
            if (type == "REG_DWORD") {
                v.type = REG_DWORD;
                // Ten digits cannot overflow std::stoull, but can pass 32 bits: 4294967296 gets
                // through here and is refused by the range test.
                if (pChild->text.empty() || pChild->text.size() > 10 || pChild->text.find_first_not_of("0123456789") != std::string::npos)
                    return false;
                const unsigned long long number = std::stoull(pChild->text);
                if (number > 0xFFFFFFFFull)
                    return false;
                v.number = static_cast<uint32_t>(number);
            } else if (type == "REG_BINARY") {
                v.type = REG_BINARY;
                if (!FromHex(pChild->text, v.bytes))
                    return false;
            } else if (type == "REG_SZ" || type == "REG_MULTI_SZ") {
                v.type = type == "REG_SZ" ? REG_SZ : REG_MULTI_SZ;
                for (const auto& pString : pChild->children) {
                    std::wstring text;
                    if (pString->tag != "string" || !ReadText(*pString, text))
                        return false;
                    v.texts.push_back(std::move(text));
                }
                // Both text types are gathered in texts first; a REG_SZ takes the single string
                // from there, or is empty when there is none.
                if (v.type == REG_SZ) {
                    if (v.texts.size() > 1)
                        return false;
                    v.text = v.texts.empty() ? L"" : v.texts[0];
                    v.texts.clear();
                }
            } else {
                return false;
            }
            key.values[Fold(name)] = std::move(named);
        } else {
            return false;
        }
    }
    return true;
}

// The two roots may come in either order, and a missing one leaves its tree as it was. After a
// failure the trees may be partly filled, so Load empties them.
bool Parse(const std::string& text, STrees& trees)
{
    CXmlReader reader(text);
    auto pRoot = reader.Document();
    if (pRoot == nullptr || pRoot->tag != "registry")
        return false;
    for (const auto& pTree : pRoot->children) {
        const auto name = pTree->attributes.find("name");
        if (pTree->tag != "root" || name == pTree->attributes.end())
            return false;
        if (name->second == "HKEY_CURRENT_USER") {
            if (!ReadKey(*pTree, trees.user))
                return false;
        } else if (name->second == "HKEY_LOCAL_MACHINE") {
            if (!ReadKey(*pTree, trees.machine))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// --- The store ---------------------------------------------------------

struct SStoreCache {
    std::mutex lock;  // one session of this process at a time
    STrees trees;
    std::string path;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    std::vector<std::string> extraSerialDevices;
};

SStoreCache& Cache()
{
    // Allocated once and not destroyed, so that calls made while the program's static objects are
    // torn down still find it.
    static SStoreCache* pCache = new SStoreCache;
    return *pCache;
}

// Holds the process lock and the file lock; the trees are the file's last
// save while it lives.
class CStoreSession {
public:
    // The mutex is taken before the file lock, and the file is looked at after both, so the trees
    // cannot change under the session from another thread. The mutex is not recursive: a second
    // session in the same thread would wait for itself, so no function may call another Reg
    // function while it holds one.
    explicit CStoreSession(bool bWrite) : m_cache(Cache()), m_guard(m_cache.lock), m_bWrite(bWrite)
    {
        m_path = PlatformRegistryFilePath();
        const std::string folder = m_path.substr(0, m_path.rfind('/'));
        if (bWrite) {
            const std::string parent = folder.substr(0, folder.rfind('/'));
            // Results are not looked at, as the folders exist most of the time; a real failure
            // shows when the lock file cannot be opened. Two levels are made, the settings folder
            // and the one below it.
            mkdir(parent.c_str(), 0700);
            mkdir(folder.c_str(), 0700);
        }
        // The lock lies on a file of its own because Save puts a new file in place of the store
        // with rename; a lock on the store itself would stay with the replaced one.
        const std::string lockPath = m_path + ".lock";
        m_lockFd = open(lockPath.c_str(), (bWrite ? O_CREAT : 0) | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_lockFd >= 0) {
            while (flock(m_lockFd, bWrite ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        }
        Load();
    }
    ~CStoreSession()
    {
        // Closing the descriptor gives up the file lock. The mutex goes afterwards, when the
        // members are destroyed.
        if (m_lockFd >= 0)
            close(m_lockFd);
    }
    CStoreSession(const CStoreSession&) = delete;
    CStoreSession& operator=(const CStoreSession&) = delete;

    STrees& Trees() { return m_cache.trees; }
    const std::vector<std::string>& ExtraSerialDevices() const { return m_cache.extraSerialDevices; }

    // Writes all of both trees to a temporary file and renames it over the store, so another
    // process sees either the old file or the new one, not a half-written one. The write lock
    // keeps two savers from sharing the temporary name.
    bool Save()
    {
        if (!m_bWrite || m_lockFd < 0) {
            PlatformServiceLog(1, "Registry store " + m_path + " cannot be locked: " + std::strerror(errno));
            return false;
        }
        const std::string text = Serialize(m_cache.trees);
        const std::string temp = m_path + ".tmp";
        // Removes what an interrupted save may have left; O_EXCL would otherwise make the open
        // fail.
        unlink(temp.c_str());
        const int fd = open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
        bool bOk = fd >= 0;
        for (size_t done = 0; bOk && done < text.size();) {
            const ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // A write of zero bytes counts as failure, since trying again might not end.
            bOk = n > 0;
            if (bOk)
                done += static_cast<size_t>(n);
        }
        // The data must be on the disk before rename gives it the store's name; otherwise a crash
        // could leave a store with its content missing.
        bOk = bOk && fsync(fd) == 0;
        if (fd >= 0 && close(fd) != 0)
            bOk = false;
        bOk = bOk && rename(temp.c_str(), m_path.c_str()) == 0;
        if (!bOk) {
            PlatformServiceLog(1, "Registry store " + m_path + " not saved: " + std::strerror(errno));
            unlink(temp.c_str());
            // The cached trees hold a change that the file does not. No file has size -1, so the
            // next Load cannot match and drops the change.
            m_cache.size = -1;  // read again next time
            return false;
        }
        struct stat st {};
        // Notes the new file's identity, so that the next session does not parse what this one has
        // just written.
        if (stat(m_path.c_str(), &st) == 0)
            Remember(st);
        return true;
    }

private:
    void Remember(const struct stat& st)
    {
        m_cache.path = m_path;
        m_cache.inode = st.st_ino;
        m_cache.size = st.st_size;
        m_cache.modified = st.st_mtim;
    }

    void Load()
    {
        struct stat st {};
        if (stat(m_path.c_str(), &st) != 0) {
            m_cache.trees = STrees();
            m_cache.size = -1;
            m_cache.path.clear();
            return;
        }
        // The path is compared as well, because it is asked for anew in each session. A save by
        // another process shows as a new inode, size or time.
        if (m_cache.path == m_path && m_cache.inode == st.st_ino && m_cache.size == st.st_size &&
            m_cache.modified.tv_sec == st.st_mtim.tv_sec && m_cache.modified.tv_nsec == st.st_mtim.tv_nsec)
            return;  // our own last save, or the one we read last
        m_cache.trees = STrees();
        std::string text;
        const int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        bool bRead = fd >= 0;
        char buffer[65536];
        while (bRead) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                bRead = n == 0;
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
        if (fd >= 0)
            close(fd);
        if (!bRead || !Parse(text, m_cache.trees)) {
            PlatformServiceLog(1, "Registry store " + m_path + " cannot be read; it is taken as empty");
            m_cache.trees = STrees();
        }
        // st was taken before the file was opened, so a change made during the read shows as a
        // difference next time. An unreadable file is remembered too; it is logged once and not
        // again at each call until it changes.
        Remember(st);
    }

    // Declared ahead of m_guard, which locks the mutex inside it: members are built in the order
    // of their declaration.
    SStoreCache& m_cache;
    std::lock_guard<std::mutex> m_guard;
    bool m_bWrite;
    std::string m_path;
    int m_lockFd = -1;
};

bool IsRoot(HKEY hKey)
{
    return hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE;
}

// The handle's key path and root, or false for a handle that is none.
bool Resolve(HKEY hKey, bool& bMachine, std::vector<std::wstring>& path)
{
    // The roots are told by the handle's value alone; their fields are not read.
    if (hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE) {
        bMachine = hKey == HKEY_LOCAL_MACHINE;
        path.clear();
        return true;
    }
    if (hKey == nullptr)
        return false;
    bMachine = hKey->bMachine;
    path = hKey->path;
    return true;
}

// Splits "A\B\C" into names; false for empty components but at the ends
// or names XML cannot carry.
bool SplitSubKey(const std::wstring& subKey, std::vector<std::wstring>& names, std::vector<std::wstring>& display)
{
    // "\Soft\App\" gives the folded names soft and app and the display names Soft and App, since
    // empty parts at the ends are skipped. An empty text gives no names and so stands for the key
    // of the handle itself. Results are appended, so callers pass empty lists.
    size_t start = 0;
    while (start <= subKey.size()) {
        size_t end = subKey.find(L'\\', start);
        if (end == std::wstring::npos)
            end = subKey.size();
        const std::wstring name = subKey.substr(start, end - start);
        if (name.empty()) {
            if (start != 0 && end != subKey.size())
                return false;
        } else {
            for (wchar_t c : name) {
                // Stricter than IsXmlChar alone: tabs and line ends are refused in names too.
                if (c < 0x20 || !IsXmlChar(c))
                    return false;
            }
            names.push_back(Fold(name));
            display.push_back(name);
        }
        start = end + 1;
    }
    return true;
}

// The pointer leads into the cached trees and is good while the session lives and the key is not
// erased. An empty path gives the root itself.
SKey* Walk(STrees& trees, bool bMachine, const std::vector<std::wstring>& path)
{
    SKey* pKey = bMachine ? &trees.machine : &trees.user;
    for (const std::wstring& name : path) {
        const auto it = pKey->keys.find(name);
        if (it == pKey->keys.end())
            return nullptr;
        pKey = it->second.get();
    }
    return pKey;
}

const std::vector<std::wstring>& SerialCommPath()
{
    static const std::vector<std::wstring> path = {L"hardware", L"devicemap", L"serialcomm"};
    return path;
}

bool IsSerialComm(bool bMachine, const std::vector<std::wstring>& path)
{
    // Matches this one key under the machine root; its parents and anything below it are ordinary
    // stored keys.
    return bMachine && path == SerialCommPath();
}

// The serial devices there are now, in name order.
std::vector<std::string> SerialDevices(const std::vector<std::string>& extra)
{
    std::vector<std::string> devices;
    for (const char* szPattern : {"/dev/ttyS*", "/dev/ttyUSB*", "/dev/ttyACM*"}) {
        glob_t found{};
        if (glob(szPattern, 0, nullptr, &found) == 0) {
            for (size_t i = 0; i < found.gl_pathc; ++i)
                devices.push_back(found.gl_pathv[i]);
        }
        // Run also when glob found nothing, which works because found starts zeroed.
        globfree(&found);
    }
    for (const std::string& path : extra) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
            devices.push_back(path);
    }
    // unique removes neighbours only, so the sort must come first; it drops extra devices that the
    // patterns had found already. The order is by text: /dev/ttyS10 comes before /dev/ttyS2.
    std::sort(devices.begin(), devices.end());
    devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
    return devices;
}

HKEY NewHandle(bool bMachine, std::vector<std::wstring> path)
{
    HKEY hKey = new HKEY__;
    hKey->bMachine = bMachine;
    hKey->bSerialComm = IsSerialComm(bMachine, path);
    hKey->path = std::move(path);
    return hKey;
}

}  // namespace

std::string PlatformRegistryFilePath()
{
    return PlatformGetSettingsFolder() + "/CVN/registry.xml";
}

void PlatformSetExtraSerialDevices(const std::vector<std::string>& paths)
{
    // Takes the mutex without a session, as the list lives in memory alone and the file is not
    // needed.
    SStoreCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    cache.extraSerialDevices = paths;
}

LSTATUS RegCreateKeyEx(HKEY hKey, const std::wstring& subKey, REGSAM, HKEY* phResult, uint32_t* pDisposition)
{
    if (phResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phResult = nullptr;
    bool bMachine = false;
    std::vector<std::wstring> path;
    std::vector<std::wstring> names, display;
    if (!Resolve(hKey, bMachine, path))
        return ERROR_INVALID_HANDLE;
    if (!SplitSubKey(subKey, names, display))
        return ERROR_INVALID_PARAMETER;
    std::vector<std::wstring> full = path;
    full.insert(full.end(), names.begin(), names.end());
    if (full.size() > kMaximumKeyDepth)
        return ERROR_INVALID_PARAMETER;
    // Decided before a session is opened, so this key is never written into the store.
    if (IsSerialComm(bMachine, full)) {
        *phResult = NewHandle(bMachine, full);
        if (pDisposition != nullptr)
            *pDisposition = REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    }
    CStoreSession session(true);
    SKey* pKey = Walk(session.Trees(), bMachine, path);
    if (pKey == nullptr)
        return ERROR_FILE_NOT_FOUND;
    bool bCreated = false;
    // Missing keys are made on the way down, as many levels as the path names. An existing key
    // keeps the spelling it was created with.
    for (size_t i = 0; i < names.size(); ++i) {
        auto& slot = pKey->keys[names[i]];
        if (slot == nullptr) {
            slot = std::make_unique<SKey>();
            slot->name = display[i];
            bCreated = true;
        }
        pKey = slot.get();
    }
    // Without a new key the file is left alone. When saving fails, the caller gets no handle.
    if (bCreated && !session.Save())
        return ERROR_CANTWRITE;
    if (pDisposition != nullptr)
        *pDisposition = bCreated ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *phResult = NewHandle(bMachine, std::move(full));
    return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyEx(HKEY hKey, const std::wstring& subKey, REGSAM, HKEY* phResult)
{
    if (phResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phResult = nullptr;
    bool bMachine = false;
    std::vector<std::wstring> path;
    std::vector<std::wstring> names, display;
    if (!Resolve(hKey, bMachine, path))
        return ERROR_INVALID_HANDLE;
    // A malformed name cannot belong to a stored key, so here it is reported as not found, while
    // RegCreateKeyEx calls it an invalid parameter.
    if (!SplitSubKey(subKey, names, display))
        return ERROR_FILE_NOT_FOUND;
    path.insert(path.end(), names.begin(), names.end());
    if (!IsSerialComm(bMachine, path)) {
        // The session lasts just for the check; the handle needs nothing from the trees, and a
        // later call may still find the key gone.
        CStoreSession session(false);
        if (Walk(session.Trees(), bMachine, path) == nullptr)
            return ERROR_FILE_NOT_FOUND;
    }
    *phResult = NewHandle(bMachine, std::move(path));
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey)
{
    if (hKey == nullptr)
        return ERROR_INVALID_HANDLE;
    // The root handles were not made by NewHandle and must not be deleted; closing them does
    // nothing.
    if (!IsRoot(hKey))
        delete hKey;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueEx(HKEY hKey, const std::wstring& name, SRegistryValue* pValue)
{
    bool bMachine = false;
    std::vector<std::wstring> path;
    if (!Resolve(hKey, bMachine, path))
        return ERROR_INVALID_HANDLE;
    CStoreSession session(false);
    if (IsSerialComm(bMachine, path)) {
        // Each device is a value whose name and text are both its path. A null pValue asks whether
        // the value exists.
        for (const std::string& device : SerialDevices(session.ExtraSerialDevices())) {
            const std::wstring wide(device.begin(), device.end());
            if (Fold(wide) == Fold(name)) {
                if (pValue != nullptr) {
                    *pValue = SRegistryValue();
                    pValue->text = wide;
                }
                return ERROR_SUCCESS;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    }
    SKey* pKey = Walk(session.Trees(), bMachine, path);
    if (pKey == nullptr)
        return ERROR_FILE_NOT_FOUND;
    const auto it = pKey->values.find(Fold(name));
    if (it == pKey->values.end())
        return ERROR_FILE_NOT_FOUND;
    if (pValue != nullptr)
        *pValue = it->second.value;
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueEx(HKEY hKey, const std::wstring& name, const SRegistryValue& value)
{
    bool bMachine = false;
    std::vector<std::wstring> path;
    if (!Resolve(hKey, bMachine, path))
        return ERROR_INVALID_HANDLE;
    if (value.type != REG_SZ && value.type != REG_DWORD && value.type != REG_BINARY && value.type != REG_MULTI_SZ)
        return ERROR_INVALID_PARAMETER;
    // Refused before the store is touched: the name goes into an XML attribute, and one bad
    // character would make the whole file unreadable.
    for (wchar_t c : name) {
        if (c < 0x20 || !IsXmlChar(c))
            return ERROR_INVALID_PARAMETER;
    }
    if (IsSerialComm(bMachine, path))
        return ERROR_ACCESS_DENIED;  // made from the devices, never stored
    CStoreSession session(true);
    SKey* pKey = Walk(session.Trees(), bMachine, path);
    if (pKey == nullptr)
        return ERROR_FILE_NOT_FOUND;
    SNamedValue& named = pKey->values[Fold(name)];
    named.name = name;
    // Reset first, then just the field for the type is copied, so nothing of an older value with
    // another type stays behind. The spelling of the name follows the latest call.
    named.value = SRegistryValue();
    named.value.type = value.type;
    switch (value.type) {
    case REG_SZ: named.value.text = value.text; break;
    case REG_MULTI_SZ: named.value.texts = value.texts; break;
    case REG_DWORD: named.value.number = value.number; break;
    default: named.value.bytes = value.bytes;
    }
    return session.Save() ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LSTATUS RegDeleteValue(HKEY hKey, const std::wstring& name)
{
    bool bMachine = false;
    std::vector<std::wstring> path;
    if (!Resolve(hKey, bMachine, path))
        return ERROR_INVALID_HANDLE;
    if (IsSerialComm(bMachine, path))
        return ERROR_ACCESS_DENIED;
    CStoreSession session(true);
    SKey* pKey = Walk(session.Trees(), bMachine, path);
    // Erasing nothing counts as not found and leaves the file unwritten.
    if (pKey == nullptr || pKey->values.erase(Fold(name)) == 0)
        return ERROR_FILE_NOT_FOUND;
    return session.Save() ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LSTATUS RegDeleteKey(HKEY hKey, const std::wstring& subKey)
{
    bool bMachine = false;
    std::vector<std::wstring> path;
    std::vector<std::wstring> names, display;
    if (!Resolve(hKey, bMachine, path))
        return ERROR_INVALID_HANDLE;
    // An empty list would mean the handle's own key, which cannot be deleted this way; the steps
    // below also rely on a last name being there.
    if (!SplitSubKey(subKey, names, display) || names.empty())
        return ERROR_INVALID_PARAMETER;
    path.insert(path.end(), names.begin(), names.end() - 1);
    CStoreSession session(true);
    SKey* pParent = Walk(session.Trees(), bMachine, path);
    if (pParent == nullptr)
        return ERROR_FILE_NOT_FOUND;
    const auto it = pParent->keys.find(names.back());
    if (it == pParent->keys.end())
        return ERROR_FILE_NOT_FOUND;
    // A key with subkeys stays, so callers delete from the bottom up. Its values do not hold it
    // back and go with it.
    if (!it->second->keys.empty())
        return ERROR_ACCESS_DENIED;
    pParent->keys.erase(it);
    return session.Save() ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LSTATUS RegEnumKeyEx(HKEY hKey, uint32_t index, std::wstring& name)
{
    name.clear();
    bool bMachine = false;
    std::vector<std::wstring> path;
    if (!Resolve(hKey, bMachine, path))
        return ERROR_INVALID_HANDLE;
    if (IsSerialComm(bMachine, path))
        return ERROR_NO_MORE_ITEMS;
    CStoreSession session(false);
    SKey* pKey = Walk(session.Trees(), bMachine, path);
    if (pKey == nullptr)
        return ERROR_FILE_NOT_FOUND;
    // The index counts in the order of folded names and each call looks at the store anew.
    // Deleting a key moves the later ones down, so a loop that deletes must ask for index 0 again
    // or run backwards.
    if (index >= pKey->keys.size())
        return ERROR_NO_MORE_ITEMS;
    auto it = pKey->keys.begin();
    std::advance(it, index);
    name = it->second->name;
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValue(HKEY hKey, uint32_t index, std::wstring& name, SRegistryValue* pValue)
{
    name.clear();
    bool bMachine = false;
    std::vector<std::wstring> path;
    if (!Resolve(hKey, bMachine, path))
        return ERROR_INVALID_HANDLE;
    CStoreSession session(false);
    if (IsSerialComm(bMachine, path)) {
        // The devices are looked up again at each call, so plugging one in or out between two
        // calls can shift the indexes.
        const std::vector<std::string> devices = SerialDevices(session.ExtraSerialDevices());
        if (index >= devices.size())
            return ERROR_NO_MORE_ITEMS;
        name.assign(devices[index].begin(), devices[index].end());
        if (pValue != nullptr) {
            *pValue = SRegistryValue();
            pValue->text = name;
        }
        return ERROR_SUCCESS;
    }
    SKey* pKey = Walk(session.Trees(), bMachine, path);
    if (pKey == nullptr)
        return ERROR_FILE_NOT_FOUND;
    if (index >= pKey->values.size())
        return ERROR_NO_MORE_ITEMS;
    auto it = pKey->values.begin();
    std::advance(it, index);
    name = it->second.name;
    if (pValue != nullptr)
        *pValue = it->second.value;
    return ERROR_SUCCESS;
}
