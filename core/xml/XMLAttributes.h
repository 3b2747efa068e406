#pragma once
// The attributes of one element: unique qualified names kept in ascending
// order of their UTF-16 code units, which is also the order they are
// written in. A sorted vector: elements carry a handful of attributes, and
// lookups are binary searches without allocation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Negative, 0 or positive as a sorts before, equal to or after b when both
// are compared as UTF-16 code units: a code point above U+FFFF takes the
// place of its two surrogates (so it sorts below U+E000). Texts that differ
// never compare equal.
int CompareUTF16Order(std::wstring_view a, std::wstring_view b);

struct SXMLAttribute {
    std::wstring name;
    std::wstring value;
};

class CXMLAttributes {
public:
    using const_iterator = std::vector<SXMLAttribute>::const_iterator;

    const_iterator begin() const { return m_items.begin(); }
    const_iterator end() const { return m_items.end(); }
    size_t size() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }
    const SXMLAttribute& operator[](size_t index) const { return m_items[index]; }

    const std::wstring* Find(std::wstring_view name) const;
    // Inserts the attribute or replaces its value.
    void Set(std::wstring_view name, std::wstring value);
    bool Remove(std::wstring_view name);
    void Clear() { m_items.clear(); }

    // Adds attributes read from text, in text order: of equal names the
    // first wins, and a name already here keeps its value. The list is left
    // empty, its capacity kept for the next one.
    void AddRead(std::vector<SXMLAttribute>& read);

private:
    std::vector<SXMLAttribute>::iterator LowerBound(std::wstring_view name);

    std::vector<SXMLAttribute> m_items;
    static thread_local std::vector<uint32_t> m_scratchOrder;
};
