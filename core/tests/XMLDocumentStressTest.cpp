#include "core/xml/XMLDocument.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/xml/XMLNode.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 20000;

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
            for (int i = 0; i < kRounds; ++i) {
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
            });
        }
        go.store(true);
        for (std::thread& thread : threads)
            thread.join();
    }
}

} // namespace
