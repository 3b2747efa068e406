// Window and web threads copy a device's records while its polling thread
// reads new ones from the device and applies events to them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/tests/LinkTestSupport.h"

namespace {

// A status element named long enough that a torn copy would show.
std::wstring StatusName(int i)
{
    // One letter repeated 64 times, chosen by i modulo 26: 0 gives a, 1 gives b, 26 gives a again.
    // A copy mixed from two names would hold two letters.
    return std::wstring(64, static_cast<wchar_t>(L'a' + i % 26));
}

}  // namespace

TEST(ChannelRecordsStress, CopiesAreWholeWhileTheRecordsAreRewritten)
{
    constexpr int kRounds = 400;
    CFakeRelayStreams relay;
    CTestLinks links(relay);
    CStickyPtr<CCaptureDeviceChannel> device(new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>());
    device->AddConnection(links.Add(false, 1));
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = 7;
    device->SetConfiguration(configuration);

    // Kept for the whole test, because the elements collected below belong to these documents and
    // are read again in every round.
    CXMLDocument documents[4];
    std::vector<CXMLElement> elements;
    for (int i = 0; i < 4; ++i) {
        CCaptureDeviceStatus status;
        status.DeviceID = 7;
        status.Name = StatusName(i);
        CXMLElement root = documents[i].CreateRootElement(L"cvn:Message",
                                                                              GetSystemXMLNamespaceURI());
        ASSERT_TRUE(status.WriteXML(root));
        elements.push_back(root.FindChild(L"cvn:CaptureDeviceStatus"));
        ASSERT_TRUE(elements.back().IsValid());
    }

    // Shared with the reader threads by reference, so both must outlive the joins below.
    std::atomic<bool> bDone{false};
    std::atomic<int> iTorn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&] {
            while (!bDone.load()) {
                const CCaptureDeviceStatus status = device->CopyStatus();
                const std::wstring name = device->CopyDeviceName();
                CCaptureDeviceConfiguration copied;
                CCaptureDeviceStatusExtension extension;
                device->CopyRecords(&copied, nullptr, nullptr, &extension, nullptr);
                // Each character must equal the first. An empty name passes, since a reader may
                // copy before the first status is read.
                for (const std::wstring* pName : {&status.Name, &name})
                    if (!pName->empty() && *pName != std::wstring(pName->size(), (*pName)[0]))
                        iTorn.fetch_add(1);
                device->CopyRules();
                device->CopyGeoFences();
            }
        });
    for (int i = 0; i < kRounds; ++i) {
        // Goes round the four names, so consecutive rounds replace the name with a different
        // letter.
        device->ReadStatus(elements[static_cast<size_t>(i) % elements.size()]);
        SCaptureDeviceEvent event;
        event.m_iDeviceID = 7;
        // Runs through the types 1 to 80, five times each in 400 rounds, so that many kinds of
        // event are applied while readers copy.
        event.m_eType = static_cast<ECaptureDeviceEventType>(1 + i % 80);
        device->ApplyEvent(event);
        device->SetOnlineTime(1700000000 + i);
        device->SetConfiguration(configuration);
    }
    // The readers loop until they see this, so it has to come before the joins.
    bDone = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(iTorn.load(), 0);
    EXPECT_EQ(device->CopyStatus().DeviceID, 7);
    // Drops the device's connections while the links and the relay still exist.
    device->Connections().ReleaseAll();
}
