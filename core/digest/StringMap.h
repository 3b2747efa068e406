#pragma once
// Names to values, both byte strings, ordered by byte-wise comparison of the
// names. A name is held once: the first value added for it stays.
#include <cstddef>
#include <map>
#include <string>

class CStringMap {
public:
    CStringMap() = default;
    virtual ~CStringMap() = default;

    // Adds the pairs of a cookie header value ("a=1; b=2"); names and values
    // are taken as they stand. Adds to what the map holds; reports nothing.
    void FromCookieHeader(const char* pBytes, size_t length);

    // False, with out unchanged, when the name is absent.
    bool GetValue(const std::string& name, std::string& out) const;
    // A value beginning with "#" reads as hexadecimal, any other as decimal;
    // numbers beyond the int range give INT_MIN or INT_MAX. The default when
    // the name is absent.
    int GetIntValue(const std::string& name, int iDefault) const;

protected:
    // Keeps the value already held for the name.
    void Insert(std::string name, std::string value);

    std::map<std::string, std::string> m_pairs;
};
