#pragma once
// The raw recording: the blocks back to back with no framing; the index
// file delimits them.
#include "recording/writers/FileFormatStreamWriter.h"

class CRawFileFormatWriter : public CFileFormatStreamWriter {
public:
    CRawFileFormatWriter() = default;

    int Write(const void* pData, int iLength) override;
    bool WriteFileHeader() override { return true; }
    void Close() override;

private:
    bool m_bStart = true;
};
