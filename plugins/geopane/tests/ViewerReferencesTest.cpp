/*
 * Checks the reference counts of the viewer and of the logger it holds. Objects start with one
 * reference taken by hand, and Release returns the number left, so 0 means that the object has
 * been deleted. One test works the count from several threads; the other follows a logger through
 * the two ways a viewer gives it up.
 */
#include <thread>

#include "core/AutoDeleteObject.h"
#include "plugins/geopane/WebBrowserLocationsViewer.h"
#include "testing/browser/FakeBrowserHost.h"

namespace {

// A counted logger that knows when its last reference went.
class CGeoPaneOwnedLogger : public ITextLogger {
public:
    // The destructor writes through this pointer, so the flag has to outlive the logger.
    explicit CGeoPaneOwnedLogger(bool* pbGone) : m_pbGone(pbGone) {}
    ~CGeoPaneOwnedLogger() override { *m_pbGone = true; }
    int GetLogLevel() override { return 1; }
    void LogText(int, const char*) override { ++m_nMessages; }
    void LogFormat(int, const char*, ...) override { ++m_nMessages; }
    void LogFormatV(int, const char*, va_list) override { ++m_nMessages; }

private:
    bool* m_pbGone;
    int m_nMessages = 0;
};

CWebBrowserLocationsViewer* MakeCountedViewer()
{
    // The caller receives the one reference taken here and must release it.
    auto* pViewer = new AutoDeleteThreadObjectImpl<CWebBrowserLocationsViewer>([] { return std::make_unique<CFakeBrowserHost>(); });
    pViewer->AddRef();
    return pViewer;
}

} // namespace

TEST(GeoPaneReferencesStress, AddRefAndReleaseFromFourThreadsLeaveOneReference)
{
    CWebBrowserLocationsViewer* pViewer = MakeCountedViewer();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([pViewer] {
            // The pairs are balanced and the first reference stays throughout, so the count cannot
            // reach 0 in a thread. A lost update among the 80000 pairs would show in the exact
            // counts below.
            for (int i = 0; i < 20000; ++i) {
                pViewer->AddRef();
                pViewer->Release();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(pViewer->AddRef(), 2);
    EXPECT_EQ(pViewer->Release(), 1);
    EXPECT_EQ(pViewer->Release(), 0);
}

// The viewer holds its own reference: the host's owner going first leaves
// the logger alive until the viewer lets it go.
TEST(GeoPaneReferences, TheLoggerLivesUntilTheViewerLetsItGo)
{
    bool bGone = false;
    auto* pLogger = new AutoDeleteThreadObjectImpl<CGeoPaneOwnedLogger>(&bGone);
    pLogger->AddRef();
    CWebBrowserLocationsViewer* pViewer = MakeCountedViewer();
    pViewer->SetLogger(pLogger);
    EXPECT_EQ(pLogger->Release(), 1) << "the owner's reference went; the viewer's is left";
    EXPECT_FALSE(bGone);
    // The viewer's own deletion releases the logger.
    EXPECT_EQ(pViewer->Release(), 0);
    EXPECT_TRUE(bGone);

    bGone = false;
    pLogger = new AutoDeleteThreadObjectImpl<CGeoPaneOwnedLogger>(&bGone);
    pLogger->AddRef();
    pViewer = MakeCountedViewer();
    pViewer->SetLogger(pLogger);
    // Here the viewer lives on after Close, so the owner's Release is the last one.
    pViewer->Close();
    EXPECT_EQ(pLogger->Release(), 0) << "Close let it go";
    EXPECT_TRUE(bGone);
    EXPECT_EQ(pViewer->Release(), 0);
}
