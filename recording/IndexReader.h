/*
 * Gives access to the fixed-size records of an index file, singly or in a batched walk. Open must
 * succeed first: it takes the record type from the header and derives the record count from the
 * file size, and both other paths compute their file offsets from these two values. The count is
 * not refreshed later, so records appended after Open are not seen.
 */
#pragma once
// A recording's index file read by record number, or walked from its start.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/io/FileAccess.h"
#include "recording/MediaIndexRecord.h"

class CIndexReader {
public:
    bool Open(const std::wstring& path)
    {
        if (!m_file.Open(path, FILE_ACCESS_READ, true))
            return false;
        // Types without a header, and unknown ones, are refused here, so the offsets below can
        // rely on the type.
        SMediaIndexRecord header;
        if (!header.ReadHeader(m_file) ||
            (header.recordType != MEDIA_INDEX_TYPE_1 && header.recordType != MEDIA_INDEX_TYPE_2))
            return false;
        m_iType = header.recordType;
        m_llCount = GetMediaIndexRecordCount(m_iType, m_file.GetSize());
        return true;
    }
    int32_t Type() const { return m_iType; }
    int64_t Count() const { return m_llCount; }
    bool Read(int64_t n, SMediaIndexRecord& record)
    {
        if (n < 0 || n >= m_llCount || !m_file.Seek(GetMediaIndexRecordOffset(m_iType, n)))
            return false;
        // Clear also resets the type, which selects the layout, so it has to be set again before
        // reading.
        record.Clear();
        record.recordType = m_iType;
        return record.Read(m_file);
    }
    // Calls visit (number, record) for the records from llFirst on, in
    // order, until visit returns false; read in large pieces.
    template <class TVisit>
    void ForEach(int64_t llFirst, TVisit&& visit)
    {
        const int iSize = GetMediaIndexRecordSize(m_iType);
        constexpr int kPiece = 4096;
        std::vector<uint8_t> bytes(static_cast<size_t>(iSize) * kPiece);
        for (int64_t n = llFirst < 0 ? 0 : llFirst; n < m_llCount;) {
            const int iWant = static_cast<int>(std::min<int64_t>(kPiece, m_llCount - n));
            const int iRead = m_file.ReadAt(GetMediaIndexRecordOffset(m_iType, n), bytes.data(), iWant * iSize);
            // A partial record at the end of a piece is dropped and read again, as n advances by
            // whole records only.
            const int iRecords = iRead < 0 ? 0 : iRead / iSize;
            // Without a whole record n would not advance, and the loop would not end.
            if (iRecords == 0)
                return;
            for (int i = 0; i < iRecords; ++i, ++n) {
                SMediaIndexRecord record;
                record.recordType = m_iType;
                record.Decode(bytes.data() + static_cast<size_t>(i) * iSize);
                if (!visit(n, record))
                    return;
            }
        }
    }

private:
    CFileAccess m_file;
    int32_t m_iType = 0;
    int64_t m_llCount = 0;
};
