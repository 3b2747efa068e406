/*
 * Gives Windows shell calls a Linux form on top of environment variables, the password database
 * and the process launcher. ShellExecute settles a path first, from the folder or from PATH, then
 * hands program and arguments to the launcher as separate strings, and logs the starts that fail.
 * The folder calls prefer an absolute path from the environment and fall back to a default.
 * CommandLineToArgvW is a scanner of its own that shares nothing with the rest. The only state
 * kept between calls here is the last set of execution flags.
 */
#include "platform/Shell.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/ProcessLauncher.h"
#include "platform/ServiceLog.h"

namespace {

bool HasDisplay()
{
    const char* szDisplay = getenv("DISPLAY");
    const char* szWayland = getenv("WAYLAND_DISPLAY");
    return (szDisplay != nullptr && *szDisplay != '\0') || (szWayland != nullptr && *szWayland != '\0');
}

// An absolute file ignores the folder, and with an empty folder a relative file stays relative to
// the current one. "/srv/" and "/srv" both give "/srv/a.txt" for "a.txt".
std::string UnderFolder(const std::string& folder, const std::string& file)
{
    if (file.empty() || file[0] == '/' || folder.empty())
        return file;
    return folder.back() == '/' ? folder + file : folder + '/' + file;
}

// $HOME counts only when absolute; otherwise the effective user's password entry decides. The
// entry's strings point into the local buffer, so the result must be copied out as a std::string
// before returning.
std::string HomeFolder()
{
    const char* szHome = getenv("HOME");
    if (szHome != nullptr && szHome[0] == '/')
        return szHome;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* pResult = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &pResult) == 0 && pResult != nullptr &&
        pResult->pw_dir != nullptr && pResult->pw_dir[0] == '/')
        return pResult->pw_dir;
    return {};
}

// One value for the whole process, not one per thread; the first caller gets ES_CONTINUOUS back as
// the previous state.
std::atomic<uint32_t> g_executionState{ES_CONTINUOUS};

}  // namespace

std::string PlatformFindProgramOnPath(const std::string& name)
{
    // A name with a '/' is a path already and is refused here; callers resolve it themselves.
    if (name.empty() || name.find('/') != std::string::npos)
        return {};
    const char* szPath = getenv("PATH");
    const std::string path = szPath != nullptr ? szPath : "/usr/bin:/bin";
    size_t start = 0;
    // With "/usr/bin::bin:/bin", the empty entry and the relative "bin" are skipped, and only
    // "/usr/bin" and "/bin" are tried. The last entry sets start to size + 1, which ends the loop.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        // An empty entry would mean the current folder: never searched.
        if (end > start && path[start] == '/') {
            const std::string candidate = path.substr(start, end - start) + '/' + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

bool ShellExecute(const std::string& verb, const std::string& file, const std::vector<std::string>& parameters,
                  const std::string& folder)
{
    if (file.empty())
        return false;
    if (verb.empty() || verb == "open") {
        std::string target = UnderFolder(folder, file);
        // A name that starts with '-' would be read as an option.
        if (target[0] == '-')
            target = "./" + target;
        // The display is checked first, so without one PATH is not searched; an empty result
        // covers both cases, and the log line below tells them apart.
        const std::string xdgOpen = HasDisplay() ? PlatformFindProgramOnPath("xdg-open") : std::string();
        if (xdgOpen.empty()) {
            PlatformServiceLog(2, "Open of \"" + target + "\" not done: " +
                                      (HasDisplay() ? "xdg-open is not installed" : "no display"));
            return false;
        }
        // One argument, whatever the name holds: no shell sees it.
        if (!PlatformGetProcessLauncher().Launch(xdgOpen, {target})) {
            PlatformServiceLog(1, "Open of \"" + target + "\" failed: xdg-open did not start");
            return false;
        }
        return true;
    }
    if (verb == "runas") {
        // A bare name goes to PATH even when a folder is given; "tools/run" is put under the
        // folder instead. Only the PATH lookup can leave the program empty, as the file was
        // checked above.
        std::string program = file.find('/') == std::string::npos ? PlatformFindProgramOnPath(file) : UnderFolder(folder, file);
        if (program.empty()) {
            PlatformServiceLog(1, "Start of \"" + file + "\" failed: not found on PATH");
            return false;
        }
        if (!PlatformGetProcessLauncher().Launch(program, parameters)) {
            PlatformServiceLog(1, "Start of \"" + program + "\" failed");
            return false;
        }
        return true;
    }
    PlatformServiceLog(1, "ShellExecute: unknown verb \"" + verb + "\"");
    return false;
}

bool SHGetKnownFolderPath(EKnownFolder folder, std::string& path)
{
    // Cleared first, so a false return leaves an empty path rather than the caller's old value.
    path.clear();
    struct SUserFolder {
        EKnownFolder folder;
        const char* szVariable;
        const char* szDefault;
    };
    static const SUserFolder kUserFolders[] = {
        {EKnownFolder::Desktop, "XDG_DESKTOP_DIR", "Desktop"},
        {EKnownFolder::Documents, "XDG_DOCUMENTS_DIR", "Documents"},
        {EKnownFolder::Downloads, "XDG_DOWNLOAD_DIR", "Downloads"},
        {EKnownFolder::Music, "XDG_MUSIC_DIR", "Music"},
        {EKnownFolder::Pictures, "XDG_PICTURES_DIR", "Pictures"},
        {EKnownFolder::Videos, "XDG_VIDEOS_DIR", "Videos"},
    };
    if (folder == EKnownFolder::RoamingAppData || folder == EKnownFolder::LocalAppData) {
        path = PlatformGetAppDataFolder();
        return !path.empty();
    }
    const std::string home = HomeFolder();
    if (folder == EKnownFolder::Profile) {
        path = home;
        return !path.empty();
    }
    for (const SUserFolder& entry : kUserFolders) {
        if (entry.folder != folder)
            continue;
        const char* szOverride = getenv(entry.szVariable);
        // A relative override is ignored like an unset one. An absolute one works even when no
        // home folder is known.
        if (szOverride != nullptr && szOverride[0] == '/') {
            path = szOverride;
        } else if (!home.empty()) {
            path = home + '/' + entry.szDefault;
        }
        // "/data/docs//" becomes "/data/docs", while a lone "/" is kept because the size must stay
        // above 1.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return !path.empty();
    }
    return false;
}

std::string GetTempPath()
{
    return PlatformGetTempFolder() + '/';
}

std::vector<std::wstring> CommandLineToArgvW(const std::wstring& commandLine)
{
    std::vector<std::wstring> args;
    const size_t n = commandLine.size();
    size_t i = 0;
    if (n == 0) {
        std::string program;
        PlatformGetProgramPath(program);
        args.emplace_back(program.begin(), program.end());
        return args;
    }
    // The program name: no escapes in it.
    std::wstring first;
    // Backslashes are plain characters in the program name, so a quoted folder ending in '\' still
    // closes at the next quote. A line that starts with a blank gives an empty first argument.
    if (commandLine[0] == L'"') {
        i = 1;
        while (i < n && commandLine[i] != L'"')
            first += commandLine[i++];
        if (i < n)
            ++i;
    } else {
        while (i < n && commandLine[i] != L' ' && commandLine[i] != L'\t')
            first += commandLine[i++];
    }
    args.push_back(first);
    for (;;) {
        while (i < n && (commandLine[i] == L' ' || commandLine[i] == L'\t'))
            ++i;
        if (i >= n)
            break;
        std::wstring arg;
        bool bQuoted = false;
        // One pass builds one argument, and quotes may open and close inside it: a" "b gives the
        // single argument "a b". A pair of quotes alone gives an empty argument, and an unclosed
        // quote runs to the end of the line.
        while (i < n) {
            const wchar_t c = commandLine[i];
            if (!bQuoted && (c == L' ' || c == L'\t'))
                break;
            if (c == L'\\') {
                size_t backslashes = 0;
                while (i < n && commandLine[i] == L'\\') {
                    ++backslashes;
                    ++i;
                }
                // Three backslashes before a quote give one backslash and a literal quote, which
                // is consumed here. Four give two backslashes, and the quote then opens or closes
                // a part.
                if (i < n && commandLine[i] == L'"') {
                    arg.append(backslashes / 2, L'\\');
                    if (backslashes % 2 == 1) {
                        arg += L'"';
                        ++i;
                    }
                    // An even count leaves the quote for the next round.
                } else {
                    arg.append(backslashes, L'\\');
                }
                continue;
            }
            if (c == L'"') {
                ++i;
                // The doubled quote also ends the quoted part, so "a""b c" splits at the blank
                // into a"b and c.
                if (bQuoted && i < n && commandLine[i] == L'"') {
                    arg += L'"';
                    ++i;
                    bQuoted = false;
                } else {
                    bQuoted = !bQuoted;
                }
                continue;
            }
            arg += c;
            ++i;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

// Asks for the effective user, so the name may differ from $USER, which is read only when the
// database gives no name.
std::string GetUserName()
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* pResult = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &pResult) == 0 && pResult != nullptr &&
        pResult->pw_name != nullptr && pResult->pw_name[0] != '\0')
        return pResult->pw_name;
    const char* szUser = getenv("USER");
    return szUser != nullptr ? szUser : "";
}

HRESULT CoInitialize(void*)
{
    return S_OK;
}

void CoUninitialize() {}

uint32_t SetThreadExecutionState(uint32_t flags)
{
    return g_executionState.exchange(flags);
}
