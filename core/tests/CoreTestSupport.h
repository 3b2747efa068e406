#pragma once
// Small helpers the core tests share: byte strings, wide texts, files on
// disk, and the text of a JSON object or an XML document.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/json/JSONObject.h"
#include "core/xml/XMLDocument.h"

using Bytes = std::vector<uint8_t>;

inline const uint8_t* Data(const std::string& bytes)
{
    return reinterpret_cast<const uint8_t*>(bytes.data());
}

inline std::string AllByteValues()
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    return bytes;
}

// ASCII only: each char becomes one wide char.
inline std::wstring Widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

inline void MakeFile(const std::wstring& path, const std::string& content = "x")
{
    std::ofstream(std::string(path.begin(), path.end()), std::ios::binary) << content;
}

inline std::string ReadBytes(const std::wstring& path)
{
    std::ifstream in(std::string(path.begin(), path.end()), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::wstring Text(const CJSONObject& object)
{
    std::wstring text;
    object.ToText(text);
    return text;
}

// "(none)" shows a document that wrote no text.
inline std::wstring Text(const CXMLDocument& document)
{
    std::wstring text = L"(none)";
    document.ToText(text);
    return text;
}

inline constexpr const wchar_t* kURI = L"urn:corvane:cvn";
