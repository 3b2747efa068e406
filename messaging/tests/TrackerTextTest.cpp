// The GPS trackers' text messages: framing of the TCP stream, the two
// message families, and the battery text.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "messaging/tracker/BatteryStatus.h"
#include "messaging/tracker/TrackerMessage.h"
#include "messaging/tracker/TrackerTextReader.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/RunTool.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"
#include "testing/fake_relay/messaging/WebLinkServer.h"

namespace {

constexpr int64_t kJuly15th2015At121314 = 1436962394;  // date -u -d '2015-07-15 12:13:14' +%s

// One message with the full outcome of parsing it. Readings that the message does not give are
// expected as 0, and so is each field of a message that fails to parse.
struct SParseCase {
    const char* name;
    std::string text;
    bool ok;
    int kind;
    const char* id;
    int present;
    int64_t time;
    double latitude;
    double longitude;
    double battery;
    double signal;
};

// The position is written as degrees and minutes without a separator, two digits of degrees for
// latitude and three for longitude. The date is day, month, year: 150715 is 15 July 2015.
const std::string kV1 = "*HQ,865205030330012,V1,121314,A,3150.7223,N,11711.9293,E,0.00,0,150715,FFFFFBFF#";

}  // namespace

TEST(TrackerMessage, KnownFormsGiveTheirFields)
{
    using M = STrackerMessage;
    // 3150.7223 is 31 degrees and 50.7223 minutes, about 31.84537 degrees. The longitude
    // 11711.9293 gives about 117.19882 in the same way.
    const double lat = 31 + 50.7223 / 60;
    const double lon = 117 + 11.9293 / 60;
    // V in place of A drops the position but keeps the time, and south or west turns the sign, in
    // small letters too. The year 40 is 2040, whose time does not fit in 32 signed bits. In V4 a
    // signal of 31 is 1.0 and a battery of 55 is 0.55. The imei form takes only the time of day,
    // 17:23:37 or 62617 seconds, and leaves the date in its third field unused.
    const SParseCase cases[] = {
        {"V1", kV1, true, M::KindHQ, "865205030330012", M::PresentPosition | M::PresentTime, kJuly15th2015At121314,
         lat, lon, 0, 0},
        {"V1 not valid", "*HQ,865205030330012,V1,121314,V,3150.7223,N,11711.9293,E,0.00,0,150715,FFFFFBFF#", true,
         M::KindHQ, "865205030330012", M::PresentTime, kJuly15th2015At121314, 0, 0, 0, 0},
        {"V1 south west", "*HQ,7,V1,000001,A,3150.7223,s,11711.9293,w,0.00,0,150715,0#", true, M::KindHQ, "7",
         M::PresentPosition | M::PresentTime, 1436918401, -lat, -lon, 0, 0},
        {"V1 in 2040", "*HQ,7,V1,235959,A,3150.7223,N,11711.9293,E,0.00,0,311240,0#", true, M::KindHQ, "7",
         M::PresentPosition | M::PresentTime, 2240611199, lat, lon, 0, 0},
        {"V1 too few fields", "*HQ,7,V1,121314,A,3150.7223,N,11711.9293,E,0.00,0#", false, 0, "", 0, 0, 0, 0, 0, 0},
        {"V4", "*HQ,4209,V4,CK,31,7,55,121314,A,3150.7223,N,11711.9293,E,0,0,150715,x#", true, M::KindHQ, "4209",
         M::PresentPosition | M::PresentTime | M::PresentBattery | M::PresentSignal | M::PresentStatusValue,
         kJuly15th2015At121314, lat, lon, 0.55, 1.0},
        {"V4 without CK", "*HQ,4209,V4,XX,31,7,55,121314,A,3150.7223,N,11711.9293,E,0,0,150715,x#", false, 0, "", 0,
         0, 0, 0, 0, 0},
        {"LINK", "*HQ,42,LINK,121314,0,0,84,0,0,150715,x#", true, M::KindHQ, "42",
         M::PresentTime | M::PresentBattery, kJuly15th2015At121314, 0, 0, 0.84, 0},
        {"HQ unknown version", "*HQ,42,V9,121314,A,3150.7223,N,11711.9293,E,0.00,0,150715,0#", false, 0, "", 0, 0, 0,
         0, 0, 0},
        {"HQ empty id", "*HQ,,V1#", false, 0, "", 0, 0, 0, 0, 0, 0},
        {"HQ no comma", "*HQ,123#", false, 0, "", 0, 0, 0, 0, 0, 0},
        {"HQ without end", "*HQ,1,V1,121314,A,3150.7223,N,11711.9293,E,0.00,0,150715,0", false, 0, "", 0, 0, 0, 0, 0,
         0},
        {"bare IMEI", "359710040160473;", true, M::KindImei, "359710040160473", 0, 0, 0, 0, 0, 0},
        {"IMEI with a letter", "35971004016047x;", false, 0, "", 0, 0, 0, 0, 0, 0},
        {"imei F", "imei:359710040160473,tracker,151006012336,,F,172337.000,A,5105.9792,N,11404.9599,W,0.00,0;", true,
         M::KindImei, "359710040160473", M::PresentPosition | M::PresentTime, 17 * 3600 + 23 * 60 + 37,
         51 + 5.9792 / 60, -(114 + 4.9599 / 60), 0, 0},
        {"imei L", "imei:359710040160473,tracker,151006012336,,L,,,5105,,11404,,,;", true, M::KindImei,
         "359710040160473", 0, 0, 0, 0, 0, 0},
        {"imei id only", "imei:359710040160473,tracker;", true, M::KindImei, "359710040160473", 0, 0, 0, 0, 0, 0},
        {"imei without comma", "imei:359710040160473;", false, 0, "", 0, 0, 0, 0, 0, 0},
        {"imei empty id", "imei:,tracker;", false, 0, "", 0, 0, 0, 0, 0, 0},
        {"neither", "$GPRMC,1#", false, 0, "", 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        STrackerMessage m;
        // A wrong verdict ends the test here, since the field checks below would only repeat it.
        ASSERT_EQ(m.Parse(c.text.data(), c.text.size()), c.ok);
        EXPECT_EQ(m.kind, c.kind);
        // For a refused message the id must be empty, even where the text had one, as in "V1 too
        // few fields".
        EXPECT_EQ(m.deviceId, c.id);
        EXPECT_EQ(m.present, c.present);
        EXPECT_EQ(m.time, c.time);
        EXPECT_NEAR(m.latitude, c.latitude, 1e-9);
        EXPECT_NEAR(m.longitude, c.longitude, 1e-9);
        EXPECT_NEAR(m.battery, c.battery, 1e-9);
        EXPECT_NEAR(m.signal, c.signal, 1e-9);
    }
}

namespace {

// Builds a V4 message around the readings under test. The values go in unchecked, so a case can
// place any malformed text in one field while the rest stays valid. The 7 is a fixed status value,
// and the A marks the position as valid.
std::string TrackerV4(const char* signal, const char* battery, const char* latitude, const char* ns,
                      const char* longitude, const char* ew, const char* time = "121314", const char* date = "150715")
{
    return std::string("*HQ,4209,V4,CK,") + signal + ",7," + battery + "," + time + ",A," + latitude + "," + ns +
           "," + longitude + "," + ew + ",0,0," + date + ",x#";
}

}  // namespace

// Impossible readings are left out of the record (and named as refused);
// the message and its other readings still count. The edge values pass.
TEST(TrackerMessage, ImpossibleReadingsAreRefusedAndEdgeValuesPass)
{
    using M = STrackerMessage;
    // The five readings that a full V4 message gives. Each case expects this set without the
    // refused ones.
    const int all = M::PresentPosition | M::PresentTime | M::PresentBattery | M::PresentSignal | M::PresentStatusValue;
    const double lat = 31 + 50.7223 / 60;
    const double lon = 117 + 11.9293 / 60;
    const char* kLat = "3150.7223";
    const char* kLon = "11711.9293";
    // Each case names the refused readings and the values that remain. Several texts would pass a
    // lenient number parser: in "120x1p3" the degrees are 12 and the minutes 0x1p3, which is 8 and
    // within range if hex were taken. "9000.0001" is over 90 degrees by a fraction of a minute. A
    // bad latitude or longitude removes the whole position, so both are then 0. At the south pole
    // the signal and battery are 0 and still count as present: zero is a reading, not a gap.
    struct SCase {
        const char* name;
        std::string text;
        int refused;
        double latitude;
        double longitude;
        double battery;
        double signal;
    } cases[] = {
        {"battery 151 %", TrackerV4("31", "151", kLat, "N", kLon, "E"), M::PresentBattery, lat, lon, 0, 1},
        {"latitude 95", TrackerV4("31", "55", "9530.0000", "N", kLon, "E"), M::PresentPosition, 0, 0, 0.55, 1},
        {"latitude 12nan", TrackerV4("31", "55", "12nan", "N", kLon, "E"), M::PresentPosition, 0, 0, 0.55, 1},
        {"latitude 12inf", TrackerV4("31", "55", "12inf", "S", kLon, "E"), M::PresentPosition, 0, 0, 0.55, 1},
        {"minutes with exponent", TrackerV4("31", "55", "121e300", "N", kLon, "E"), M::PresentPosition, 0, 0, 0.55, 1},
        {"hex minutes", TrackerV4("31", "55", "120x1p3", "N", kLon, "E"), M::PresentPosition, 0, 0, 0.55, 1},
        {"negative minutes", TrackerV4("31", "55", kLat, "N", "117-11.9", "E"), M::PresentPosition, 0, 0, 0.55, 1},
        {"minutes 60", TrackerV4("31", "55", "3160.0000", "N", kLon, "E"), M::PresentPosition, 0, 0, 0.55, 1},
        {"minutes trailing text", TrackerV4("31", "55", "3150.72x", "N", kLon, "E"), M::PresentPosition, 0, 0, 0.55,
         1},
        {"just above 90", TrackerV4("31", "55", "9000.0001", "S", kLon, "E"), M::PresentPosition, 0, 0, 0.55, 1},
        {"longitude 191", TrackerV4("31", "55", kLat, "N", "19100.0000", "W"), M::PresentPosition, 0, 0, 0.55, 1},
        {"longitude 793", TrackerV4("31", "55", kLat, "N", "79300.0000", "E"), M::PresentPosition, 0, 0, 0.55, 1},
        {"signal 32 of 31", TrackerV4("32", "55", kLat, "N", kLon, "E"), M::PresentSignal, lat, lon, 0.55, 0},
        {"hour 25", TrackerV4("31", "55", kLat, "N", kLon, "E", "250000"), M::PresentTime, lat, lon, 0.55, 1},
        {"31 February", TrackerV4("31", "55", kLat, "N", kLon, "E", "121314", "310215"), M::PresentTime, lat, lon,
         0.55, 1},
        {"month 13", TrackerV4("31", "55", kLat, "N", kLon, "E", "121314", "011315"), M::PresentTime, lat, lon, 0.55,
         1},
        {"all at once", TrackerV4("99", "999", "95nan", "N", "79300.0000", "E", "246060"),
         M::PresentPosition | M::PresentTime | M::PresentBattery | M::PresentSignal, 0, 0, 0, 0},
        {"north pole", TrackerV4("31", "100", "9000.0000", "N", "18000.0000", "W"), 0, 90, -180, 1, 1},
        {"south pole", TrackerV4("0", "0", "9000", "S", "180", "E"), 0, -90, 180, 0, 0},
        {"last minute", TrackerV4("31", "100", "8959.9999", "N", "17959.9999", "E", "235959", "291224"), 0,
         89 + 59.9999 / 60, 179 + 59.9999 / 60, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        STrackerMessage m;
        // Even with four readings refused, the message itself has to parse.
        ASSERT_TRUE(m.Parse(c.text.data(), c.text.size()));
        EXPECT_EQ(m.refused, c.refused);
        // Refused and present must not overlap, and together they make up the full set. The status
        // value is refused in none of the cases.
        EXPECT_EQ(m.present, all & ~c.refused);
        EXPECT_EQ(m.GetPlausibleReadings(), m.present);
        EXPECT_DOUBLE_EQ(m.latitude, c.latitude);
        EXPECT_DOUBLE_EQ(m.longitude, c.longitude);
        EXPECT_DOUBLE_EQ(m.battery, c.battery);
        EXPECT_DOUBLE_EQ(m.signal, c.signal);
        // A refused time must be left at 0, not at a value made from the parts that were possible.
        if ((c.refused & M::PresentTime) != 0) {
            EXPECT_EQ(m.time, 0);
        }
    }
    // The other families take the same checks.
    const std::string imei =
        "imei:359710040160473,tracker,151006012336,,F,172337.000,A,9505.9792,N,11404.9599,W,0.00,0;";
    // One object serves both messages below, so the second parse must also clear the position flag
    // that the first one left in refused.
    STrackerMessage m;
    ASSERT_TRUE(m.Parse(imei.data(), imei.size()));
    // 9505.9792 means 95 degrees of latitude. The time of day in the same message is kept.
    EXPECT_EQ(m.refused, M::PresentPosition);
    EXPECT_EQ(m.present, M::PresentTime);
    const std::string link = "*HQ,42,LINK,121314,0,0,151,0,0,150715,x#";
    ASSERT_TRUE(m.Parse(link.data(), link.size()));
    // The 151 stands where a LINK message has its battery percentage, the same excess as in the V4
    // case.
    EXPECT_EQ(m.refused, M::PresentBattery);
    EXPECT_EQ(m.present, M::PresentTime);
}

// The reply repeats the id and the 121314 of the message that was parsed before, so Parse has to
// come first.
TEST(TrackerMessage, ConfirmationCarriesTheIdAndTheTimeOfDay)
{
    STrackerMessage m;
    ASSERT_TRUE(m.Parse(kV1.data(), kV1.size()));
    std::string reply;
    m.BuildConfirmation(reply);
    EXPECT_EQ(reply, "*HQ,865205030330012,CK,121314#");
}

// The first message sets position and time, and the second is a bare IMEI that has neither.
// Whatever is not 0 afterwards was left over from the first.
TEST(TrackerMessage, ParsingAgainClearsTheOldFields)
{
    STrackerMessage m;
    ASSERT_TRUE(m.Parse(kV1.data(), kV1.size()));
    const std::string bare = "359710040160473;";
    ASSERT_TRUE(m.Parse(bare.data(), bare.size()));
    EXPECT_EQ(m.present, 0);
    EXPECT_EQ(m.time, 0);
    EXPECT_EQ(m.latitude, 0);
}

namespace {

// What came out of one stream: the messages in order, the number of overflows, and the sum of the
// byte counts that Feed returned as skipped.
struct SFramed {
    std::vector<std::string> messages;
    int overflows = 0;
    size_t skipped = 0;
};

// Feeds the stream in pieces that end at the given positions, then the rest. The cuts must ascend
// and stay within the stream, because each length is the difference from the cut before. Equal
// cuts, or one at either end, give an empty piece.
SFramed FeedTrackerPieces(const std::string& stream, const std::vector<size_t>& cuts)
{
    SFramed out;
    // One reader takes all the pieces, so a message that is cut in two is completed from what it
    // kept.
    CTrackerTextReader reader;
    auto sink = [&](CTrackerTextReader::EEvent e, const char* text, size_t n) {
        if (e == CTrackerTextReader::EEvent::Message)
            out.messages.emplace_back(text, n);
        else
            ++out.overflows;
    };
    size_t from = 0;
    for (size_t cut : cuts) {
        out.skipped += reader.Feed(stream.data() + from, cut - from, sink);
        from = cut;
    }
    out.skipped += reader.Feed(stream.data() + from, stream.size() - from, sink);
    return out;
}

}  // namespace

TEST(TrackerTextReader, GarbageAndTwoMessagesSplitAnywhereGiveTheSameMessages)
{
    const std::string second = "*HQ,42,LINK,121314,0,0,84,0,0,150715,x#";
    const std::string stream = "junk\r\n" + kV1 + "\n" + second + "tail";
    // Both ends are included: cut 0 begins with an empty piece and the last cut ends with one.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        const SFramed f = FeedTrackerPieces(stream, {cut});
        ASSERT_EQ(f.messages.size(), 2u);
        EXPECT_EQ(f.messages[0], kV1);
        EXPECT_EQ(f.messages[1], second);
        // Six bytes of "junk" with its line end, one newline between the messages, and four of
        // "tail". The sum must not depend on the cut.
        EXPECT_EQ(f.skipped, 6u + 1u + 4u);
        EXPECT_EQ(f.overflows, 0);
    }
    // One byte at a time.
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < stream.size(); ++i)
        everyByte.push_back(i);
    // Now each piece is a single byte, so no message ever arrives with its start and end together.
    EXPECT_EQ(FeedTrackerPieces(stream, everyByte).messages.size(), 2u);
}

TEST(TrackerTextReader, AFullBufferWithoutEndIsDroppedAndTheSearchGoesOn)
{
    // With its star and hash this text is exactly kMaxText long and must still pass. The next one
    // is two bytes over and must be dropped.
    const std::string fits = "*" + std::string(CTrackerTextReader::kMaxText - 2, 'a') + "#";
    const std::string tooLong = "*" + std::string(CTrackerTextReader::kMaxText, 'b') + "#";
    const std::string stream = fits + tooLong + kV1;
    // The cuts fall just after the first star, between the two long texts, at two neighbouring
    // places deep in the overlong one, and before the last byte of the stream.
    for (size_t cut : {size_t(1), fits.size(), fits.size() + 4095, fits.size() + 4096, stream.size() - 1}) {
        SCOPED_TRACE(cut);
        const SFramed f = FeedTrackerPieces(stream, {cut});
        ASSERT_EQ(f.messages.size(), 2u);
        EXPECT_EQ(f.messages[0], fits);
        // The valid message right behind the overlong text is found, so the remaining b characters
        // and their end mark neither join it nor come out as a message.
        EXPECT_EQ(f.messages[1], kV1);
        // One overlong text is reported once, however its bytes were split.
        EXPECT_EQ(f.overflows, 1);
    }
}

// Several flags can be set, and the first in a fixed order decides the text: 0x10 full, 0x08
// charging, 0x01 voltage, 0x04 percentage. So 0x18 is "Full" although 0x08 is set too, and 0x05
// shows the voltage and not the 50%. Without flags the text is "Unknown", even with values filled
// in.
TEST(BatteryStatus, TextFollowsTheFirstFlagInItsOrder)
{
    struct SCase {
        uint8_t flags;
        double voltage;
        double fraction;
        const char* text;
    } cases[] = {
        {0x04, 0, 0.5, "50%"},      {0x18, 0, 0.5, "Full"},   {0x0D, 3.7, 0.5, "Charging"},
        {0x05, 3.7, 0.5, "3.70v"}, {0x00, 3.7, 0.5, "Unknown"},
    };
    for (const auto& c : cases) {
        SBatteryStatus s;
        s.Clear();
        s.flags = c.flags;
        s.voltage = c.voltage;
        s.fraction = c.fraction;
        char text[32];
        s.FormatText(text, sizeof text);
        // The cast makes a failure print the flags as a number; a uint8_t would be printed as a
        // character.
        EXPECT_STREQ(text, c.text) << int(c.flags);
    }
}

// A tracker on a real accepted link: two messages with garbage between
// them in one segment; both reach the relay core, and one confirmation comes back.

TEST(Interop_socat, TrackerMessagesInOneSegmentAreBothHandledAndConfirmedOnce)
{
    if (!HasTool("socat"))
        GTEST_SKIP() << "socat is not installed";
    // The server holds pointers to the relay and the logger, so both are declared before it and
    // destroyed after it.
    CFakeRelayMessaging relay;
    CCapturingXMLLogger logger{2};
    CWebLinkServer server(&relay, &logger);
    ASSERT_TRUE(server.IsListening());
    // The first byte must be the "*" that makes the link a tracker's.
    const std::string input = kV1 + "noise\r\n*HQ,865205030330012,V1,121315,A,3150.7223,N,11711.9293,E,0,0,150715,0#";
    // The -t 2 lets socat wait up to two seconds for the reply after its own input has ended;
    // timeout bounds the whole run.
    const SToolResult r = RunTool("timeout 20 socat -t 2 - TCP:127.0.0.1:" + std::to_string(server.GetPort()), input);
    EXPECT_EQ(r.exitCode, 0);
    // Only the time of the first message, 121314, comes back. The second one, a second later, is
    // handled without a reply.
    EXPECT_EQ(r.output, "*HQ,865205030330012,CK,121314#");
    EXPECT_EQ(relay.CountCalls("HandleTrackerPacket"), 2);
    // Both messages belong to one tracker session; the noise between them does not start another.
    EXPECT_EQ(logger.Count("Tracker TCP Session Beginning"), 1);
}
