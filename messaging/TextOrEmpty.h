#pragma once
#include <string>

// Callers may pass null for a text they do not have; it reads as empty.
inline std::string TextOrEmpty(const char* sz)
{
    return sz != nullptr ? sz : "";
}
