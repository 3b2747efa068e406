#pragma once
// A part of the program that keeps a file of the storage folders open to
// write more into it. A clean-up that deletes old files leaves such a file
// alone: deleting it would free no space while it is open, and what it
// holds would be lost.
#include <string>

class IOpenFileHolder {
public:
    // Whether the path names the file this holder keeps (the same file, by
    // its identity on disk, however the path is spelled).
    virtual bool HoldsFile(const std::wstring& path) = 0;

protected:
    ~IOpenFileHolder() = default;
};
