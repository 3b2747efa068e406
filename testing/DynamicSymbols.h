#pragma once
// The names a shared object exports, as `nm -D --defined-only` lists them.
#include <set>
#include <sstream>
#include <string>

#include "testing/RunTool.h"

// Empty when nm fails; its output goes to *pOutput for the failure message.
inline std::set<std::string> DefinedDynamicSymbols(const std::string& path, std::string* pOutput = nullptr)
{
    const SToolResult result = RunTool("nm -D --defined-only '" + path + "'", "");
    if (pOutput != nullptr)
        *pOutput = result.output;
    std::set<std::string> names;
    if (result.exitCode != 0)
        return names;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        const size_t space = line.rfind(' ');
        names.insert(line.substr(space == std::string::npos ? 0 : space + 1));
    }
    return names;
}
