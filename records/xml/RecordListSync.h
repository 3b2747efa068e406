#pragma once
// Lists of structured items: one item element per entry inside a container
// element, both directions through one item routine.
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/xml/XMLElement.h"
#include "core/xml/XMLSystemNamespace.h"

// Writing removes the container's children of the item name and appends one
// item per entry in list order; reading empties the list and then reads, in
// document order, every child of exactly the item name into a new entry
// (which starts from TItem's defaults). An empty container handle writes
// nothing and reads an empty list. syncItem(CXMLElement&, bool, TItem&)
// returns void, or bool where false on reading drops that item.
template <typename TItem, typename FSyncItem>
void SerializeItemList(CXMLElement& container, const wchar_t* wszItemName, const wchar_t* wszURI, bool bWrite,
                       std::vector<TItem>& items, FSyncItem syncItem)
{
    if (bWrite) {
        if (!container.IsValid())
            return;
        container.RemoveChildrenByName(wszItemName);
        for (TItem& item : items) {
            CXMLElement element = container.AppendChild(wszItemName, wszURI);
            syncItem(element, true, item);
        }
        return;
    }
    items.clear();
    std::wstring name;
    for (CXMLElement child = container.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        if (!child.GetName(name) || name != wszItemName)
            continue;
        TItem item{};
        if constexpr (std::is_same_v<decltype(syncItem(child, false, item)), bool>) {
            if (!syncItem(child, false, item))
                continue;
        } else {
            syncItem(child, false, item);
        }
        items.push_back(std::move(item));
    }
}

// The child that holds a group of fields: found or appended on writing,
// only found on reading (an empty handle when absent).
inline CXMLElement SyncGroupElement(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite)
{
    return bWrite ? element.FindOrCreateChild(wszName, wszURI, true) : element.FindChild(wszName);
}

// A container child of element in the system namespace and its items: the
// container is found or appended on writing, only found on reading.
template <typename TItem, typename FSyncItem>
void SyncItemContainer(CXMLElement& element, const wchar_t* wszContainer, const wchar_t* wszItem, bool bWrite,
                       std::vector<TItem>& items, FSyncItem syncItem)
{
    CXMLElement container = SyncGroupElement(element, wszContainer, GetSystemXMLNamespaceURI(), bWrite);
    SerializeItemList(container, wszItem, GetSystemXMLNamespaceURI(), bWrite, items, syncItem);
}
