#include "core/xml/XMLMerge.h"

#include <memory>

namespace {

constexpr std::wstring_view kMergeOptions = L"__merge_options";

// Steps that touch only the node itself, out of line so that the frame of
// each level of the recursion stays small.
__attribute__((noinline)) void MergeOwnFields(CXMLNode* pTarget, const CXMLNode* pSource)
{
    for (const SXMLAttribute& attribute : pSource->attributes)
        pTarget->attributes.Set(attribute.name, attribute.value);
    pTarget->text = pSource->text;
    if (const std::wstring* pOptions = pTarget->attributes.Find(kMergeOptions)) {
        if (*pOptions == L"erase_children")
            pTarget->RemoveAllChildren();
        pTarget->attributes.Remove(kMergeOptions);
    }
}

struct SMatch {
    CXMLNode* pNode;
    size_t cursor;  // where the next search starts
};

__attribute__((noinline)) SMatch FindOrAppendMatch(CXMLNode* pTarget, const CXMLNode* pChild, size_t count,
                                                   size_t cursor)
{
    for (size_t step = 0; step < count; ++step) {
        const size_t i = cursor + step < count ? cursor + step : cursor + step - count;
        if (pTarget->children[i]->name == pChild->name)
            return SMatch{pTarget->children[i], i + 1};
    }
    CXMLNode* pAppended = new CXMLNode(pChild->name, pTarget->pDocument);
    pTarget->AdoptChild(pAppended);
    return SMatch{pAppended, 0};
}

// One level of the recursion: plain indexes and pointers only, since
// iterator objects would each take a stack slot (and sanitizer red zones)
// per level.
void MergeNodes(CXMLNode* pTarget, const CXMLNode* pSource)
{
    MergeOwnFields(pTarget, pSource);
    const size_t count = pTarget->children.size();
    size_t cursor = 0;
    const size_t sourceCount = pSource->children.size();
    for (size_t i = 0; i < sourceCount; ++i) {
        const CXMLNode* pChild = pSource->children[i];
        const SMatch match = FindOrAppendMatch(pTarget, pChild, count, cursor);
        cursor = match.cursor;
        MergeNodes(match.pNode, pChild);
    }
}

__attribute__((noinline)) CXMLNode* CopyOwnFields(const CXMLNode* pSource, CXMLDocumentBody* pBody)
{
    CXMLNode* pCopy = new CXMLNode(pSource->name, pBody);
    pCopy->attributes = pSource->attributes;
    pCopy->text = pSource->text;
    pCopy->children.reserve(pSource->children.size());
    return pCopy;
}

} // namespace

void MergeXMLTree(CXMLNode* pTarget, const CXMLNode* pSource)
{
    if (pTarget == nullptr || pSource == nullptr)
        return;
    // A source that overlaps the target (one inside the other) would change
    // under the merge, or grow without end: merge from a copy of it.
    if (pTarget->IsWithin(pSource) || pSource->IsWithin(pTarget)) {
        const std::unique_ptr<CXMLNode> copy(CopyXMLSubtree(pSource, pTarget->pDocument));
        MergeNodes(pTarget, copy.get());
        return;
    }
    MergeNodes(pTarget, pSource);
}

CXMLNode* CopyXMLSubtree(const CXMLNode* pSource, CXMLDocumentBody* pBody)
{
    CXMLNode* pCopy = CopyOwnFields(pSource, pBody);
    const size_t count = pSource->children.size();
    for (size_t i = 0; i < count; ++i)
        pCopy->AdoptChild(CopyXMLSubtree(pSource->children[i], pBody));
    return pCopy;
}
