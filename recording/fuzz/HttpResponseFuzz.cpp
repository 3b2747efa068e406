// Bytes from a web server through the response reader, whole and split in
// two at a point the input chooses: both must end in the same state with the
// same body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/HttpResponseParser.h"

namespace {

struct SOutcome {
    int state = 0;
    int status = 0;
    std::string body;
};

SOutcome Parse(const std::vector<uint8_t>& bytes, size_t split)
{
    SOutcome outcome;
    CHttpResponseParser parser([&](const uint8_t* p, size_t n) {
        outcome.body.append(reinterpret_cast<const char*>(p), n);
        if (outcome.body.size() > bytes.size())
            std::abort();
        return true;
    });
    CHttpResponseParser::EState state = parser.Feed(bytes.data(), split);
    if (state == CHttpResponseParser::StateIncomplete)
        state = parser.Feed(bytes.data() + split, bytes.size() - split);
    if (state == CHttpResponseParser::StateIncomplete)
        state = parser.FinishAtClose();
    outcome.state = state;
    outcome.status = parser.GetStatus();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    if (size == 0)
        return 0;
    std::vector<uint8_t> bytes(pData + 1, pData + size);
    const size_t split = bytes.empty() ? 0 : pData[0] % (bytes.size() + 1);
    const SOutcome whole = Parse(bytes, bytes.size());
    const SOutcome parts = Parse(bytes, split);
    if (whole.state != parts.state || whole.body != parts.body || whole.status != parts.status)
        std::abort();
    return 0;
}
