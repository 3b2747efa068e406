#pragma once
// Whether a file belongs to a set that a recorder has open: the same folder
// and base name as the open set, so its description counts too. Deleting
// it would lose the recording without giving space back.
#include <string>

class IRecordingFilesInUse {
public:
    virtual bool IsFileOfOpenSet(const std::wstring& path) = 0;

protected:
    ~IRecordingFilesInUse() = default;
};
