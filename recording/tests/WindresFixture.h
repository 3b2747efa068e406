/*
 * Turns name and value pairs into a resource script, links it into a tiny 32-bit executable and
 * reads the strings back with an independent parser. A test calls REQUIRE_MINGW_TOOLS first, then
 * passes the result of VersionScript to BuildVersionExecutable and the built path to
 * PefileStrings.
 */
#pragma once
// Windows executables with a version block, made at test time by the MinGW
// tools from a VERSIONINFO script, and their strings as python3-pefile reads
// them.
#include <string>
#include <vector>

#include "recording/tests/TransferTestSupport.h"
#include "testing/RunTool.h"

struct SVersionValue {
    std::string name;
    std::string value;
};

inline std::string VersionScript(const std::vector<SVersionValue>& values, const std::string& table = "040904b0")
{
    // The default table name is the language and code page in hex: 0409 and 04b0, which is 1200,
    // the same pair as in Translation below. Another table name leaves Translation as it is. Names
    // and values go in unescaped, so a quote in them must already be escaped for the script.
    std::string script = "1 VERSIONINFO\nFILEVERSION 1,0,0,0\nPRODUCTVERSION 1,0,0,0\nBEGIN\n"
                         "  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"" + table + "\"\n    BEGIN\n";
    for (const SVersionValue& v : values)
        script += "      VALUE \"" + v.name + "\", \"" + v.value + "\"\n";
    script += "    END\n  END\n  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x409, 1200\n  END\nEND\n";
    return script;
}

// Builds <dir>/<name> from the script; true when all three tools worked.
inline bool BuildVersionExecutable(const std::string& dir, const std::string& name, const std::string& script)
{
    const std::string base = dir + "/" + name;
    WriteFileBytes(base + ".rc", script);
    WriteFileBytes(base + ".s", ".globl _start\n_start:\n ret\n");
    // The steps are chained, so the first failing tool stops the rest and leaves the intermediate
    // files in place.
    return Shell("i686-w64-mingw32-windres --preprocessor=cpp -i '" + base + ".rc' -o '" + base + ".res.o' && " +
                 "i686-w64-mingw32-as '" + base + ".s' -o '" + base + ".text.o' && " +
                 "i686-w64-mingw32-ld -e _start '" + base + ".text.o' '" + base + ".res.o' -o '" + base +
                 "' && rm -f '" + base + ".rc' '" + base + ".s' '" + base + ".res.o' '" + base + ".text.o'");
}

// "table|name|value" lines of every string table, as pefile reads them.
inline std::string PefileStrings(const std::string& path)
{
    const SToolResult result = RunTool(
        "/usr/bin/python3 -c \"import pefile,sys\n"
        "pe=pefile.PE(sys.argv[1])\n"
        "for fi in getattr(pe,'FileInfo',[]):\n"
        "  for e in fi:\n"
        "    for st in getattr(e,'StringTable',[]):\n"
        "      for k,v in st.entries.items():\n"
        "        print(st.LangID.decode()+'|'+k.decode()+'|'+v.decode())\" '" + path + "'",
        "");
    // A file without string tables gives an empty output with exit code 0, so the word "error"
    // keeps a failed run apart from it.
    return result.exitCode == 0 ? result.output : "error";
}

#define REQUIRE_MINGW_TOOLS()                      \
    do {                                           \
        REQUIRE_TOOL("i686-w64-mingw32-windres");  \
        REQUIRE_TOOL("i686-w64-mingw32-as");       \
        REQUIRE_TOOL("i686-w64-mingw32-ld");       \
        REQUIRE_TOOL("python3");                   \
    } while (0)
