#pragma once
// The container of a merged recording export. The sets of a group are
// appended to the first one's data file; per format, the joined file is
// then made one container that plays from start to end: FLV tag times
// continue from part to part, one MP4 movie box covers the samples of all
// parts, the AVI headers and chunk index count every chunk, and the WAV
// sizes cover all samples.
#include <cstdint>
#include <memory>
#include <string>

class CFileAccess;

struct SMergePart {
    std::wstring indexPath;            // the source set's index
    bool bFirst = false;               // the part starts the output
    int64_t llFirstOutputRecord = 0;   // records in the output index before the part
    int64_t llIndexTimeShift = 0;      // added to the part's index times
};

class CMergedContainer {
public:
    // None for data without a container of its own (raw streams).
    static std::unique_ptr<CMergedContainer> ForExtension(const std::wstring& extension);
    virtual ~CMergedContainer() = default;

    // The bytes of the source data file to append, [llStart, llEnd), llEnd
    // -1 for all the rest. False when the source is not of the container
    // (the output is then joined byte for byte from this part on).
    virtual bool PlanPart(CFileAccess& source, const SMergePart& part, int64_t& llStart, int64_t& llEnd) = 0;
    // After the planned bytes went to the output at llDataShift + their
    // source position, and the part's index records were written.
    virtual void AfterPart(CFileAccess& output, int64_t llDataShift) = 0;
    // The output index is complete and closed; the data file is still open.
    virtual void Finish(CFileAccess& output, const std::wstring& outputIndexPath) = 0;
};
