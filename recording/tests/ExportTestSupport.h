#pragma once
// Recording sets for the export tests: sets written record by record (each
// block filled with its own number, so a copied block shows where it came
// from), their index and description read back, and file times.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/io/FileWrappers.h"
#include "core/text/DateTime.h"
#include "core/xml/XMLDocument.h"
#include "recording/tests/TransferTestSupport.h"
#include "core/xml/XMLSystemNamespace.h"
#include "recording/MediaIndexRecord.h"
#include "recording/RecordingFileSet.h"
#include "recording/tests/WriterTestSupport.h"

struct SBlockSpec {
    double dSeconds;  // index time
    uint32_t dwFlags = 0;
    uint32_t dwSize = 16;
    uint8_t byKind = MEDIA_INDEX_KIND_VIDEO;
};

struct SSetSpec {
    int32_t iDevice = 7;
    int32_t iVideo = 0;
    int32_t iAudio = -1;
    std::wstring extension = L".H264";
    std::wstring start = L"2026/05/17 10:20:30";
    int iDurationSeconds = 60;       // index creation to last write
    std::vector<uint8_t> header;     // the container's own header
    std::vector<SBlockSpec> blocks;
    uint8_t byFillBase = 0;          // block n is filled with byFillBase + n
};

inline uint64_t FileTimeOf(const SDateTime& local)
{
    uint64_t qwTime = 0;
    DateTimeToFileTime(qwTime, local);
    return qwTime;
}

inline SDateTime ParsedTime(const std::wstring& text)
{
    SDateTime time{};
    ParseDateTimeText(text, time);
    return time;
}

// Writes folder/base .mfd, .mif and data; the index's times give the set
// its duration.
inline void WriteSet(const std::wstring& folder, const std::wstring& base, const SSetSpec& spec)
{
    ASSERT_TRUE(CreateDirectoryPath(folder));
    const std::wstring path = folder + L"/" + base;
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:MediaFileDescription", wszURI);
    root.AppendChild(L"cvn:MediaFileExtension", wszURI).SetText(spec.extension);
    root.AppendChild(L"cvn:DeviceID", wszURI).SetTextInt(spec.iDevice);
    root.AppendChild(L"cvn:StartingTime", wszURI).SetText(spec.start);
    root.SetAttributeBool(L"cvn:LocalDevice", wszURI, false);
    if (spec.iAudio >= 0) {
        SAudioChannelParameters audio;
        audio.Index = spec.iAudio;
        audio.WriteXML(root);
    }
    if (spec.iVideo >= 0) {
        SVideoChannelParameters video;
        video.Index = spec.iVideo;
        video.WriteXML(root);
    }
    const int32_t iType = GetRecordingMediaFileType(spec.iAudio >= 0, spec.iVideo >= 0);
    root.AppendChild(L"cvn:MediaFileType", wszURI).SetText(FindEnumName(g_aMediaFileTypeNames, g_nMediaFileTypeNames, iType));
    ASSERT_TRUE(document.SaveToFile(path + kDescriptionExtension));

    std::vector<uint8_t> data = spec.header;
    std::vector<uint8_t> index = {2, 0, 0, 0};
    for (size_t n = 0; n < spec.blocks.size(); ++n) {
        const SBlockSpec& b = spec.blocks[n];
        SMediaIndexRecord record;
        record.recordType = 2;
        record.kind = b.byKind;
        record.time = static_cast<uint64_t>(b.dSeconds * 1000000 + 0.5);
        record.offset = data.size();
        record.size = b.dwSize;
        record.flags = b.dwFlags;
        uint8_t bytes[25];
        record.Encode(bytes);
        index.insert(index.end(), bytes, bytes + 25);
        data.insert(data.end(), b.dwSize, static_cast<uint8_t>(spec.byFillBase + n));
    }
    std::ofstream(NarrowPath(path + kIndexExtension), std::ios::binary)
        .write(reinterpret_cast<const char*>(index.data()), static_cast<std::streamsize>(index.size()));
    std::ofstream(NarrowPath(path + spec.extension), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    const uint64_t qwCreated = FileTimeOf(ParsedTime(spec.start));
    const uint64_t qwWritten = qwCreated + uint64_t(spec.iDurationSeconds) * 10000000;
    ASSERT_TRUE(SetFileTimes(path + kIndexExtension, &qwCreated, &qwWritten, &qwWritten));
}

// Orders sets for the exports, which sort descriptions by creation time.
inline void SetCreationTime(const std::wstring& path, uint64_t qwCreated)
{
    ASSERT_TRUE(SetFileTimes(path, &qwCreated, nullptr, nullptr));
}

// Gives recorded sets (base paths, in recording order) creation times a
// second apart from 10:20:30 of the test day, each last written
// iWrittenSeconds after its creation, so the exports take them in order.
inline void StampSetsInOrder(const std::vector<std::string>& sets, int iWrittenSeconds)
{
    uint64_t qwCreated = FileTimeOf({2026, 5, 17, 10, 20, 30});
    for (const std::string& base : sets) {
        const std::wstring path(base.begin(), base.end());
        const uint64_t qwWritten = qwCreated + uint64_t(iWrittenSeconds) * 10000000;
        EXPECT_TRUE(SetFileTimes(path + kIndexExtension, &qwCreated, nullptr, &qwWritten));
        EXPECT_TRUE(SetFileTimes(path + kDescriptionExtension, &qwCreated, nullptr, nullptr));
        qwCreated += 10000000;
    }
}

inline std::vector<SMediaIndexRecord> IndexOf(const std::wstring& basePath)
{
    return ReadIndexRecords(basePath + kIndexExtension);
}

// The bytes of one block of a set's data file, by its index record.
inline std::vector<uint8_t> BlockBytes(const std::vector<uint8_t>& data, const SMediaIndexRecord& record)
{
    if (record.offset + record.size > data.size())
        return {};
    return std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(record.offset),
                                data.begin() + static_cast<std::ptrdiff_t>(record.offset + record.size));
}

inline std::vector<std::string> FilesUnder(const std::string& folder)
{
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
        if (entry.is_regular_file())
            files.push_back(std::filesystem::relative(entry.path(), folder).string());
    std::sort(files.begin(), files.end());
    return files;
}
