// XML parse and write speed beside libxml2, both on the same texts in the
// same run: a 16-channel device status message (the message a relay passes
// most) and a document of 1 MiB. Parsing is UTF-8 bytes to a tree, writing
// a tree to UTF-8 bytes. Prints messages per second for each, best of three
// rounds, and the ratio (above 1: this system is faster). Exit code 1 when
// a text does not parse.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/xml/XMLDocument.h"

namespace {

using Clock = std::chrono::steady_clock;

// Three rounds of 0.25 seconds make at least 0.75 seconds for one rate. With parse and write for
// two libraries, each text takes 3 seconds or more.
constexpr int kRounds = 3;
constexpr double kRoundSeconds = 0.25;

// As a device sends it: one line, no white space between elements.
const char* const kStatusMessage =
    "<cvn:Message xmlns:cvn=\"urn:corvane:cvn\"><cvn:CaptureDeviceStatus cvn:DeviceID=\"1042\" "
    "cvn:Name=\"Unit 42 &amp; trailer\" cvn:State=\"Online\" cvn:Time=\"133502598000000000\" "
    "cvn:Latitude=\"59.3293\" cvn:Longitude=\"18.0686\" cvn:Battery=\"87\" cvn:Temperature=\"41.5\" "
    "cvn:Firmware=\"4.12.7\"><cvn:Channels>"
    "<cvn:Channel cvn:ID=\"1\" cvn:Name=\"Front\" cvn:Kind=\"Video\" cvn:State=\"Recording\" cvn:Codec=\"H264\" cvn:Width=\"1920\" cvn:Height=\"1080\" cvn:FrameRate=\"25\" cvn:BitRate=\"4000000\" cvn:Live=\"True\"/>"
    "<cvn:Channel cvn:ID=\"2\" cvn:Name=\"Rear\" cvn:Kind=\"Video\" cvn:State=\"Recording\" cvn:Codec=\"H264\" cvn:Width=\"1280\" cvn:Height=\"720\" cvn:FrameRate=\"25\" cvn:BitRate=\"2000000\" cvn:Live=\"False\"/>"
    "<cvn:Channel cvn:ID=\"3\" cvn:Name=\"Left\" cvn:Kind=\"Video\" cvn:State=\"Idle\" cvn:Codec=\"H264\" cvn:Width=\"1280\" cvn:Height=\"720\" cvn:FrameRate=\"15\" cvn:BitRate=\"1000000\" cvn:Live=\"False\"/>"
    "<cvn:Channel cvn:ID=\"4\" cvn:Name=\"Right\" cvn:Kind=\"Video\" cvn:State=\"Idle\" cvn:Codec=\"H264\" cvn:Width=\"1280\" cvn:Height=\"720\" cvn:FrameRate=\"15\" cvn:BitRate=\"1000000\" cvn:Live=\"False\"/>"
    "<cvn:Channel cvn:ID=\"5\" cvn:Name=\"Cabin\" cvn:Kind=\"Video\" cvn:State=\"Recording\" cvn:Codec=\"H265\" cvn:Width=\"1920\" cvn:Height=\"1080\" cvn:FrameRate=\"30\" cvn:BitRate=\"3000000\" cvn:Live=\"True\"/>"
    "<cvn:Channel cvn:ID=\"6\" cvn:Name=\"Door 1\" cvn:Kind=\"Video\" cvn:State=\"Recording\" cvn:Codec=\"H264\" cvn:Width=\"640\" cvn:Height=\"480\" cvn:FrameRate=\"10\" cvn:BitRate=\"500000\" cvn:Live=\"False\"/>"
    "<cvn:Channel cvn:ID=\"7\" cvn:Name=\"Door 2\" cvn:Kind=\"Video\" cvn:State=\"Fault\" cvn:Codec=\"H264\" cvn:Width=\"640\" cvn:Height=\"480\" cvn:FrameRate=\"10\" cvn:BitRate=\"0\" cvn:Live=\"False\"/>"
    "<cvn:Channel cvn:ID=\"8\" cvn:Name=\"Cargo\" cvn:Kind=\"Video\" cvn:State=\"Recording\" cvn:Codec=\"H264\" cvn:Width=\"1280\" cvn:Height=\"720\" cvn:FrameRate=\"12.5\" cvn:BitRate=\"800000\" cvn:Live=\"False\"/>"
    "<cvn:Channel cvn:ID=\"9\" cvn:Name=\"Cab mic\" cvn:Kind=\"Audio\" cvn:State=\"Recording\" cvn:Codec=\"AAC\" cvn:SampleRate=\"16000\" cvn:Channels=\"1\" cvn:BitRate=\"32000\" cvn:Live=\"True\"/>"
    "<cvn:Channel cvn:ID=\"10\" cvn:Name=\"Cargo mic\" cvn:Kind=\"Audio\" cvn:State=\"Idle\" cvn:Codec=\"AAC\" cvn:SampleRate=\"16000\" cvn:Channels=\"1\" cvn:BitRate=\"32000\" cvn:Live=\"False\"/>"
    "<cvn:Channel cvn:ID=\"11\" cvn:Name=\"Radio\" cvn:Kind=\"Audio\" cvn:State=\"Recording\" cvn:Codec=\"AAC\" cvn:SampleRate=\"8000\" cvn:Channels=\"1\" cvn:BitRate=\"16000\" cvn:Live=\"False\"/>"
    "<cvn:Channel cvn:ID=\"12\" cvn:Name=\"GPS\" cvn:Kind=\"Position\" cvn:State=\"Fix\" cvn:Satellites=\"11\" cvn:HDOP=\"0.9\" cvn:Speed=\"63.2\" cvn:Heading=\"271\"/>"
    "<cvn:Channel cvn:ID=\"13\" cvn:Name=\"Panic button\" cvn:Kind=\"Input\" cvn:State=\"Off\" cvn:Since=\"133502512000000000\"/>"
    "<cvn:Channel cvn:ID=\"14\" cvn:Name=\"Ignition\" cvn:Kind=\"Input\" cvn:State=\"On\" cvn:Since=\"133502401000000000\"/>"
    "<cvn:Channel cvn:ID=\"15\" cvn:Name=\"Siren\" cvn:Kind=\"Output\" cvn:State=\"Off\" cvn:Since=\"133502000000000000\"/>"
    "<cvn:Channel cvn:ID=\"16\" cvn:Name=\"Temperature &lt;cargo&gt;\" cvn:Kind=\"Sensor\" cvn:State=\"Normal\" cvn:Value=\"-18.5\" cvn:Unit=\"&#xB0;C\"/>"
    "</cvn:Channels><cvn:Storage cvn:Total=\"512000000000\" cvn:Free=\"201345671168\" cvn:Oldest=\"133498560000000000\"/>"
    "<cvn:Network cvn:Interface=\"LTE\" cvn:Address=\"10.44.7.19\" cvn:Signal=\"-71\" cvn:Sent=\"18446744073\" cvn:Received=\"88172635\"/>"
    "<cvn:Text>Door 2 camera: no signal since 10:41</cvn:Text></cvn:CaptureDeviceStatus></cvn:Message>";

// About 1 MiB of records: nested elements, attributes, texts and entities.
std::string MakeMebibyteDocument()
{
    // The loop stops 400 bytes short of 1,048,576. A record here takes less than 300 bytes and the
    // closing tag 18, so the last record and the tag still fit and the document ends just under 1
    // MiB.
    std::string text = "<cvn:LogMessages xmlns:cvn=\"urn:corvane:cvn\">";
    for (int i = 0; text.size() < (1u << 20) - 400; ++i) {
        const std::string n = std::to_string(i);
        text += "<cvn:Message cvn:Level=\"2\" cvn:Time=\"13350259" + n + "\" cvn:Source=\"relay\">"
                "<cvn:Text>Connection " + n + " from 10.0.0." + std::to_string(i % 250) +
                " closed &amp; removed</cvn:Text><cvn:Params><cvn:Param cvn:Name=\"Sent\" cvn:Value=\"" + n +
                "0\"/><cvn:Param cvn:Name=\"Received\" cvn:Value=\"" + n + "1\"/></cvn:Params></cvn:Message>";
    }
    return text + "</cvn:LogMessages>";
}

// The steady clock never goes backwards, so a change of the system time cannot distort a round.
double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best rate of kRounds rounds of at least kRoundSeconds each.
template <class F>
double BestRate(F&& once)
{
    // Runs the callable until the round's time is up and divides the calls by the time really
    // used, not by the nominal 0.25 seconds: 500 calls in 0.2504 seconds give about 1997 per
    // second. The callable runs at least once, so one that takes longer than a round still gets a
    // rate.
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        int count = 0;
        const Clock::time_point start = Clock::now();
        double elapsed = 0;
        do {
            once();
            ++count;
        } while ((elapsed = Seconds(start)) < kRoundSeconds);
        // The divisor is at least kRoundSeconds here, so it cannot be zero. Taking the maximum
        // drops rounds slowed by other work on the machine.
        best = std::max(best, count / elapsed);
    }
    return best;
}

// Calls per second, one call handling the whole text once. The values count only when the
// measuring function returned true.
struct SRates {
    double parse;
    double write;
};

// Loads the text once outside the timing. That load decides whether the text parses at all, and
// its tree is what the write rounds turn back into text.
bool MeasureOurs(const std::string& text, SRates& rates)
{
    CXMLDocument document;
    if (!document.LoadFromText(text.data(), static_cast<int32_t>(text.size())).IsValid())
        return false;
    // A new document for each call puts building and destroying the tree into the measured time,
    // as xmlFreeDoc does on the libxml2 side. The result needs no check, since the same text has
    // already loaded above.
    rates.parse = BestRate([&text] {
        CXMLDocument parsed;
        parsed.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
    });
    std::string written;
    rates.write = BestRate([&] { document.ToUTF8Text(written); });
    // Guards against a write rate for a writer that produced nothing.
    return !written.empty();
}

// Follows the same steps as MeasureOurs, so the two rates compare like with like: one untimed
// parse as the check, timed parses that free their tree, then timed writes of the first tree.
bool MeasureLibxml2(const std::string& text, SRates& rates)
{
    // The explicit encoding takes the place of detection, and XML_PARSE_NONET forbids network
    // access while parsing. This tree belongs to the function and must live until the write rounds
    // are over.
    xmlDocPtr pDocument = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", XML_PARSE_NONET);
    if (pDocument == nullptr)
        return false;
    rates.parse = BestRate([&text] {
        xmlFreeDoc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", XML_PARSE_NONET));
    });
    // libxml2 allocates a new buffer for every dump and leaves it to the caller, so each call must
    // free it with xmlFree or the rounds would pile up copies of the text.
    rates.write = BestRate([pDocument] {
        xmlChar* pText = nullptr;
        int size = 0;
        xmlDocDumpMemoryEnc(pDocument, &pText, &size, "UTF-8");
        xmlFree(pText);
    });
    xmlFreeDoc(pDocument);
    return true;
}

// Measures both libraries on one text and prints only when both succeeded. When our parser rejects
// the text, libxml2 is not run, and the message does not tell which of the two failed.
bool Report(const char* szName, const std::string& text)
{
    SRates ours{};
    SRates theirs{};
    if (!MeasureOurs(text, ours) || !MeasureLibxml2(text, theirs)) {
        std::printf("%s: does not parse\n", szName);
        return false;
    }
    std::printf("%s (%zu bytes)\n", szName, text.size());
    // The ratio is our rate over libxml2's: 30000 against 20000 messages per second prints 1.50.
    std::printf("  parse: %12.1f messages/s, libxml2 %12.1f messages/s, ratio %.2f\n", ours.parse, theirs.parse,
                ours.parse / theirs.parse);
    std::printf("  write: %12.1f messages/s, libxml2 %12.1f messages/s, ratio %.2f\n", ours.write, theirs.write,
                ours.write / theirs.write);
    return true;
}

} // namespace

int main()
{
    // Sets up libxml2's global state once, before anything is timed.
    xmlInitParser();
    bool bOK = Report("16-channel device status message", kStatusMessage);
    // Report stands left of the && so that the second text is measured even when the first one
    // failed.
    bOK = Report("1 MiB document", MakeMebibyteDocument()) && bOK;
    // Must come last, after every libxml2 document has been freed, because it releases the
    // library's global state.
    xmlCleanupParser();
    return bOK ? 0 : 1;
}
