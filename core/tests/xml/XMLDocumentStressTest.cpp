#include "core/xml/XMLDocument.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/xml/XMLNode.h"
#include "faultscribe/FaultScribe.h"

// Frees of one watched block are counted. The watch ends when the block's
// address is handed out again, so a second free counts only when it frees
// the same block twice. The sanitizers bring their own allocator and catch
// a double free or a body never freed themselves.
#ifndef CORVANE_SANITIZER_BUILD
#define CORVANE_COUNTED_FREES 1
namespace {

std::atomic<void*> g_pWatchedBlock{nullptr};
std::atomic<int> g_iWatchedFrees{0};

void* Allocate(size_t size)
{
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    void* pExpected = p;
    g_pWatchedBlock.compare_exchange_strong(pExpected, nullptr);
    return p;
}

void Free(void* p) noexcept
{
    if (p != nullptr && p == g_pWatchedBlock.load())
        g_iWatchedFrees.fetch_add(1);
    std::free(p);
}

} // namespace

void* operator new(size_t size)
{
    return Allocate(size);
}
void* operator new[](size_t size)
{
    return Allocate(size);
}
void operator delete(void* p) noexcept
{
    Free(p);
}
void operator delete[](void* p) noexcept
{
    Free(p);
}
void operator delete(void* p, size_t) noexcept
{
    Free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    Free(p);
}
#else
namespace {
std::atomic<void*> g_pWatchedBlock{nullptr};
std::atomic<int> g_iWatchedFrees{1};
} // namespace
#endif

namespace {

constexpr int kThreads = 8;
constexpr int kCopyRounds = 20000;

CXMLDocument MakeDocument()
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", L"urn:test");
    root.SetAttribute(L"cvn:Text", L"urn:test", std::wstring(L"shared"));
    return document;
}

// Every thread copies the one document, by construction and by assignment,
// and drops the copies again, as the log recorder's readers and writers do.
TEST(XMLDocumentStress, CopiesAndDropsOnSeveralThreadsKeepTheCount)
{
    CXMLDocument document = MakeDocument();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            CXMLDocument other;
            for (int i = 0; i < kCopyRounds; ++i) {
                CXMLDocument copy(document);
                other = copy;
                if (i % 2 == 0)
                    other = CXMLDocument();
            }
        });
    }
    go.store(true);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(document.GetBody()->iRefCount.load(), 1);
    std::wstring text;
    ASSERT_TRUE(document.ToText(text));
    EXPECT_NE(text.find(L"shared"), std::wstring::npos);
}

// The body goes away on whichever thread drops the last handle, once.
TEST(XMLDocumentStress, LastHandleDroppedOnAnyThreadFreesTheBodyOnce)
{
    for (int round = 0; round < 50; ++round) {
        std::vector<CXMLDocument> copies(kThreads, MakeDocument());
        CXMLDocumentBody* pBody = copies[0].GetBody();
#ifdef CORVANE_COUNTED_FREES
        g_iWatchedFrees.store(0);
#endif
        g_pWatchedBlock.store(pBody);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load())
                    std::this_thread::yield();
                for (int i = 0; i < 100; ++i) {
                    CXMLDocument copy(copies[static_cast<size_t>(t)]);
                }
                // Reading the shared tree while others release their handles.
                std::wstring text;
                copies[static_cast<size_t>(t)].ToText(text);
                copies[static_cast<size_t>(t)] = CXMLDocument();
                // Writing the text registered the thread for the state
                // reports; it leaves the registry as it ends.
                FreeThreadExVarsStorage();
            });
        }
        go.store(true);
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(g_iWatchedFrees.load(), 1) << "round " << round;
        g_pWatchedBlock.store(nullptr);
        for (const CXMLDocument& copy : copies)
            EXPECT_NE(copy.GetBody(), pBody);
    }
}

} // namespace

#undef CORVANE_COUNTED_FREES
