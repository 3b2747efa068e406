/*
 * Looks for a command on PATH, runs it through the shell on given input bytes and hands back its
 * standard output and exit code. REQUIRE_TOOL asks HasTool first, so that RunTool is reached only
 * when the program is there; the two functions share no state. Both macros return from the
 * function they stand in, so they belong directly in a test body.
 */
#pragma once
// Runs an outside program for the interop suites: stdin from a temporary
// file, stdout captured through a pipe.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

inline bool HasTool(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The bound is inclusive, and the last folder ends the loop by stepping past it:
    // "/usr/bin:/bin" has 13 characters, so start goes 0, 9, 14. An empty entry is passed over.
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

struct SToolResult {
    // Stays -1 when the temporary file, its writing or popen fails, or when the shell ends by a
    // signal.
    int exitCode = -1;
    std::string output;
};

inline SToolResult RunTool(const std::string& command, const std::string& input)
{
    SToolResult result;
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/corvane-tool-XXXXXX";
    // mkstemp writes the chosen name over the X's in place, so path names the real file from here
    // on.
    const int fd = mkstemp(path.data());
    if (fd < 0)
        return result;
    const bool written = write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(fd);
    if (written) {
        FILE* pipe = popen((command + " < '" + path + "'").c_str(), "r");
        if (pipe != nullptr) {
            char chunk[4096];
            size_t n;
            // Reads to the end of the output before pclose, since a tool with more to print than
            // the pipe holds would otherwise be cut off.
            while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
                result.output.append(chunk, n);
            const int status = pclose(pipe);
            result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    unlink(path.c_str());
    return result;
}

// Skips for a missing outside resource, except in CI where that is a failure.
#define SKIP_OUTSIDE_CI(message)                  \
    do {                                          \
        if (std::getenv("CI") != nullptr)         \
            FAIL() << (message);                  \
        GTEST_SKIP() << (message) << "; skipped"; \
    } while (0)

// Skips when the tool is missing, except in CI where that is a failure.
#define REQUIRE_TOOL(name)                                                       \
    do {                                                                         \
        if (!HasTool(name)) {                                                    \
            if (std::getenv("CI") != nullptr)                                    \
                FAIL() << "'" << (name) << "' is not installed";                 \
            GTEST_SKIP() << "'" << (name) << "' is not installed; test skipped"; \
        }                                                                        \
    } while (0)
