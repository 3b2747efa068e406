// What the media streams ask of the relay core about their device, codec
// headers for guests and recorders, and packets to a device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/io/MemBlockPtr.h"
#include "relay/tests/MediaRelayTestSupport.h"

namespace relay_media_services_test {

using media_test::CDevicesRelay;
using media_test::CMediaRelayFixture;

namespace {

constexpr int32_t kDevice = 520;

// Walks a table of stream keys through the estimate, then repeats one with no packet size, then
// asks for the codecs of a known and an unknown device.
TEST(RelayMediaServicesTest, PacketRatesAndCodecsComeFromTheDeviceStatus)
{
    CMediaRelayFixture fixture(8);
    CCaptureDeviceStatus status = CDevicesRelay::DefaultStatus(kDevice);
    status.MaxPacketSize = 100;
    SSerialPortStatus serial;
    serial.BaudRate = 115200;
    status.SerialPorts.push_back(serial);
    fixture.Relay()->AddConnectedDevice(kDevice);
    fixture.Relay()->SetDeviceStatus(kDevice, status);
    struct SCase {
        int32_t iDeviceID;
        int32_t iType;
        int32_t iIndex;
        int iRate;
    };
    // The video row expects 30 + 122 = 152 and the audio row 43, since the shifts drop the
    // remainder. The serial row expects 115200 / 800 = 144, where 800 is eight times the packet
    // size of 100 set above. The last three rows expect 0, so a key that matches nothing gives a
    // number and not a failure.
    const SCase cases[] = {
        {kDevice, 1, 0, 30 + (1000000 >> 13)},
        {kDevice, 2, 0, 44100 >> 10},
        {kDevice, 13, 0, 115200 / 800},
        {kDevice, 1, 4, 0},   // no such channel
        {kDevice, 12, 0, 0},  // no rate for the type
        {999, 1, 0, 0},       // unknown device
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.iDeviceID << "/" << c.iType << "/" << c.iIndex);
        EXPECT_EQ(fixture.Relay()->EstimatePacketRate(SMediaStreamKey{c.iDeviceID, c.iType, c.iIndex}), c.iRate);
    }
    // A packet size of zero cannot serve as a divisor. The serial stream then has the fixed
    // estimate of 10 in place of 144.
    status.MaxPacketSize = 0;
    fixture.Relay()->SetDeviceStatus(kDevice, status);
    EXPECT_EQ(fixture.Relay()->EstimatePacketRate(SMediaStreamKey{kDevice, 13, 0}), 10);

    int iCodec0 = -1;
    int iCodec1 = -1;
    fixture.Relay()->GetChannelCodec(SMediaStreamKey{kDevice, 2, 0}, iCodec0, iCodec1);
    EXPECT_EQ(iCodec0, CDevicesRelay::kAacCodec);
    EXPECT_EQ(iCodec1, CDevicesRelay::kAacCodec);
    // Both are reset so that the values of the call before cannot pass for an answer to this one.
    iCodec0 = iCodec1 = -1;
    fixture.Relay()->GetChannelCodec(SMediaStreamKey{999, 1, 0}, iCodec0, iCodec1);
    EXPECT_EQ(iCodec0, -1) << "left as it was";
}

TEST(RelayMediaServicesTest, AMissingCodecHeaderIsReportedOnceAndItsArrivalOnce)
{
    CMediaRelayFixture fixture(8);
    fixture.Relay()->AddConnectedDevice(kDevice);
    CMediaStream* pAudio = fixture.Stream(kDevice, 2);
    const SMediaStreamKey key{kDevice, 2, 0};
    // Starts as true so that the check after the loop shows the call itself cleared it. The same
    // variable goes into every call, which lets the relay tell a first miss from a repeated one.
    bool bReported = true;
    CMemBlockPtr header;
    // The second round is the point: it fails in the same way but must not log again, as the count
    // of 1 further down shows.
    for (int i = 0; i < 2; ++i)
        EXPECT_LT(fixture.Relay()->GetGuestCodecHeader(key, 0, header, bReported), 1);
    EXPECT_FALSE(bReported);
    // One audio packet fed to the stream is enough for the header to be found. From then on both
    // calls return 2 and the flag is true again.
    fixture.Feed(pAudio, 1, 2000000);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(fixture.Relay()->GetGuestCodecHeader(key, 0, header, bReported), 2);
    EXPECT_TRUE(bReported);
    EXPECT_EQ(fixture.logger.Count("Missing requested MP4 stream header"), 1);
    EXPECT_EQ(fixture.logger.Count("Found missing requested MP4 stream header"), 1);
    EXPECT_EQ(fixture.logger.Count("Has Status=\"True\" Channel enabled=\"True\""), 1);
}

TEST(RelayMediaServicesTest, APacketForADeviceGoesOutOnItsLinkOrCompletesWithoutOne)
{
    for (const bool bLinked : {false, true}) {
        SCOPED_TRACE(bLinked);
        CMediaRelayFixture fixture(8);
        if (bLinked)
            fixture.ConnectDevice(kDevice, fixture.AddLink(true));
        else
            fixture.Relay()->AddConnectedDevice(kDevice);
        // Takes one of the eight pool packets, so a free count of 8 after sending means that this
        // one has come back.
        SBinaryPacketFields* pPacket = fixture.Relay()->AllocateBinaryPacket(43);
        pPacket->m_bptPacketType = 43;
        pPacket->m_dwDeviceID = kDevice;
        EXPECT_TRUE(fixture.Relay()->SendPacketToDevice(pPacket));
        // The result is read before anything else is allocated, as a later allocation could reuse
        // the packet. Without a link the send still returns true, and only the -1 here tells that
        // nothing went out.
        EXPECT_EQ(pPacket->m_iLastResult.load(), bLinked ? 0 : -1);
        EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), 8) << "completed once";
        EXPECT_EQ(fixture.Relay()->GetDeviceChannelFlag(kDevice), bLinked);
    }
}

TEST(RelayMediaServicesTest, SkippedPacketsAddUpInFourTotals)
{
    CMediaRelayFixture fixture(4);
    // The arguments are gaps, long delay, long queue and many packets, in that order. The sums
    // 3+4, 1+0, 0+5 and 2+0 all differ, so two swapped totals would show.
    fixture.Relay()->AddSkippedPacketsStatistics(3, 1, 0, 2);
    fixture.Relay()->AddSkippedPacketsStatistics(4, 0, 5, 0);
    int64_t llGaps = 0, llDelay = 0, llQueue = 0, llMany = 0;
    fixture.Relay()->GetSkippedPacketsStatistics(llGaps, llDelay, llQueue, llMany);
    EXPECT_EQ(llGaps, 7);
    EXPECT_EQ(llDelay, 1);
    EXPECT_EQ(llQueue, 5);
    EXPECT_EQ(llMany, 2);
    std::vector<char> text(64 * 1024);
    // The returned length bounds the text below, so the check does not depend on a terminator in
    // the buffer.
    const int n = fixture.Relay()->WriteStatusReport(text.data(), static_cast<int>(text.size()));
    EXPECT_NE(std::string(text.data(), static_cast<size_t>(n))
                  .find("Skipped packets: Gaps=7 Long-delay=1 Long-queue=5 Many-packets=2\r\n"),
              std::string::npos);
}

}  // namespace

}  // namespace relay_media_services_test
