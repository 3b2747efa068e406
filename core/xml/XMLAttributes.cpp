#include "core/xml/XMLAttributes.h"

#include <algorithm>
#include <iterator>

namespace {

// The UTF-16 units of a wide text, one at a time.
class CAttributeTextUnits {
public:
    explicit CAttributeTextUnits(std::wstring_view text) : m_text(text) {}

    // False at the end.
    bool Next(uint32_t& unit)
    {
        if (m_pendingLow != 0) {
            unit = m_pendingLow;
            m_pendingLow = 0;
            return true;
        }
        if (m_index >= m_text.size())
            return false;
        const uint32_t ch = static_cast<uint32_t>(m_text[m_index++]);
        if (ch >= 0x10000 && ch <= 0x10FFFF) {
            unit = 0xD800 + ((ch - 0x10000) >> 10);
            m_pendingLow = 0xDC00 + ((ch - 0x10000) & 0x3FF);
        } else {
            unit = ch;
        }
        return true;
    }

private:
    std::wstring_view m_text;
    size_t m_index = 0;
    uint32_t m_pendingLow = 0;
};

bool Less(const SXMLAttribute& a, const SXMLAttribute& b)
{
    return CompareUTF16Order(a.name, b.name) < 0;
}

} // namespace

int CompareUTF16Order(std::wstring_view a, std::wstring_view b)
{
    // Equal code points are equal units: skip the common prefix, then
    // compare unit by unit only from the first difference on.
    const size_t common = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < common && a[i] == b[i])
        ++i;
    if (i == common)
        return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    const uint32_t ca = static_cast<uint32_t>(a[i]);
    const uint32_t cb = static_cast<uint32_t>(b[i]);
    if (ca < 0xD800 && cb < 0xD800)
        return ca < cb ? -1 : 1;
    CAttributeTextUnits unitsA(a.substr(i));
    CAttributeTextUnits unitsB(b.substr(i));
    for (;;) {
        uint32_t ua = 0;
        uint32_t ub = 0;
        const bool hasA = unitsA.Next(ua);
        const bool hasB = unitsB.Next(ub);
        if (!hasA && !hasB)
            break;
        if (!hasA || !hasB)
            return hasA ? 1 : -1;
        if (ua != ub)
            return ua < ub ? -1 : 1;
    }
    // Lone surrogates written as two wide units give the same units as the
    // code point they would pair to; the texts still differ, so order them
    // by code point to keep names unique.
    return ca < cb ? -1 : 1;
}

thread_local std::vector<uint32_t> CXMLAttributes::m_scratchOrder;

std::vector<SXMLAttribute>::iterator CXMLAttributes::LowerBound(std::wstring_view name)
{
    return std::lower_bound(m_items.begin(), m_items.end(), name, [](const SXMLAttribute& item, std::wstring_view key) {
        return CompareUTF16Order(item.name, key) < 0;
    });
}

const std::wstring* CXMLAttributes::Find(std::wstring_view name) const
{
    const auto it = const_cast<CXMLAttributes*>(this)->LowerBound(name);
    if (it == m_items.end() || it->name != name)
        return nullptr;
    return &it->value;
}

void CXMLAttributes::Set(std::wstring_view name, std::wstring value)
{
    const auto it = LowerBound(name);
    if (it != m_items.end() && it->name == name)
        it->value = std::move(value);
    else
        m_items.insert(it, SXMLAttribute{std::wstring(name), std::move(value)});
}

bool CXMLAttributes::Remove(std::wstring_view name)
{
    const auto it = LowerBound(name);
    if (it == m_items.end() || it->name != name)
        return false;
    m_items.erase(it);
    return true;
}

void CXMLAttributes::AddRead(std::vector<SXMLAttribute>& read)
{
    if (read.empty())
        return;
    // The order of the read list, by index: text that this system wrote is
    // in order already (one pass), short lists sort by insertion without
    // moving any text, long ones by a stable sort.
    std::vector<uint32_t>& order = m_scratchOrder;
    order.resize(read.size());
    for (size_t i = 0; i < read.size(); ++i)
        order[i] = static_cast<uint32_t>(i);
    bool bOrdered = true;
    for (size_t i = 1; bOrdered && i < read.size(); ++i)
        bOrdered = Less(read[i - 1], read[i]);
    auto lessByIndex = [&read](uint32_t a, uint32_t b) { return Less(read[a], read[b]); };
    if (!bOrdered && read.size() <= 32) {
        for (size_t i = 1; i < order.size(); ++i) {
            const uint32_t moving = order[i];
            size_t j = i;
            for (; j > 0 && lessByIndex(moving, order[j - 1]); --j)
                order[j] = order[j - 1];
            order[j] = moving;
        }
    } else if (!bOrdered) {
        std::stable_sort(order.begin(), order.end(), lessByIndex);
    }

    std::vector<SXMLAttribute> merged;
    merged.reserve(m_items.size() + read.size());
    size_t i = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        SXMLAttribute& next = read[order[k]];
        if (!merged.empty() && merged.back().name == next.name)
            continue;  // the first of equal names wins, one that was here first of all
        while (i < m_items.size() && !Less(next, m_items[i]))
            merged.push_back(std::move(m_items[i++]));
        if (!merged.empty() && merged.back().name == next.name)
            continue;
        merged.push_back(std::move(next));
    }
    while (i < m_items.size())
        merged.push_back(std::move(m_items[i++]));
    m_items.swap(merged);
    read.clear();
}
