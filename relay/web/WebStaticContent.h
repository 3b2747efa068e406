#pragma once
// Files of the web interface compiled into the program (relay/web/static),
// served from memory.
#include <cstddef>
#include <string_view>

struct SEmbeddedFile {
    const char* szName;  // relative to the static folder
    const unsigned char* pData;
    size_t nLength;
};

extern const SEmbeddedFile g_aWebStaticFiles[];
extern const size_t g_nWebStaticFiles;

// Null for a name that was not compiled in.
const SEmbeddedFile* FindWebStaticFile(std::string_view name);
