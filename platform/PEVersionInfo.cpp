/*
 * Digs the version strings out of a Windows executable in two stages. ReadVersionResource follows
 * the headers to the section table, maps the resource directory through it and copies the version
 * resource into memory; ParseVersionTree then walks that copy and no longer touches the image. The
 * memory and the file source feed the same path through ReadAt, whose short count ReadExact turns
 * into a failure. Three kinds of offset must not be mixed: file offsets, RVAs, and offsets into
 * the resource table.
 */
#include "platform/PEVersionInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr uint32_t kResourceTypeVersion = 16;
// Larger version resources do not exist; this bounds what is read.
constexpr uint32_t kMaxVersionResource = 1 << 20;
// Bounds the allocation in CResourceWalk::Entry: two 16-bit counts could ask for 131070 entries,
// while this limit keeps the table at 4096 * 8 = 32768 bytes.
constexpr uint32_t kMaxDirectoryEntries = 4096;

class CMemorySource final : public IPEImageSource {
public:
    CMemorySource(const uint8_t* pData, size_t size) : m_pData(pData), m_size(size) {}
    size_t ReadAt(uint64_t offset, void* pBuffer, size_t size) override
    {
        // An empty read may come with no buffer at all.
        if (offset >= m_size || size == 0)
            return 0;
        // Compares against what is left instead of adding offset and size, which could overflow.
        // With 100 bytes, a read of 16 at offset 96 gives 4.
        const size_t n = static_cast<size_t>(m_size - offset) < size ? static_cast<size_t>(m_size - offset) : size;
        std::memcpy(pBuffer, m_pData + offset, n);
        return n;
    }
    uint64_t GetSize() override { return m_size; }

private:
    const uint8_t* m_pData;
    size_t m_size;
};

// Borrows the descriptor: whoever opened it closes it, after the last read.
class CFileSource final : public IPEImageSource {
public:
    explicit CFileSource(int fd) : m_fd(fd)
    {
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            m_size = static_cast<uint64_t>(st.st_size);
    }
    size_t ReadAt(uint64_t offset, void* pBuffer, size_t size) override
    {
        size_t got = 0;
        while (got < size) {
            // pread takes its own offset, so no file position is shared between reads. The loop
            // gathers partial reads; end of file and errors both end it with a short count.
            const ssize_t n = pread(m_fd, static_cast<uint8_t*>(pBuffer) + got, size - got,
                                    static_cast<off_t>(offset + got));
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        return got;
    }
    uint64_t GetSize() override { return m_size; }

private:
    int m_fd;
    uint64_t m_size = 0;
};

uint16_t U16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t U32(const uint8_t* p)
{
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
    // fit a signed int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

bool ReadExact(IPEImageSource& source, uint64_t offset, void* pBuffer, size_t size)
{
    return source.ReadAt(offset, pBuffer, size) == size;
}

struct SSection {
    uint32_t virtualAddress;
    uint32_t virtualSize;
    uint32_t rawSize;
    uint32_t rawOffset;
};

// File offset of size bytes at an RVA, all inside one section's raw data.
bool MapRva(const std::vector<SSection>& sections, uint32_t rva, uint32_t size, uint64_t& offset)
{
    // With a section at RVA 0x1000, raw offset 0x400 and raw size 0x200, RVA 0x1010 maps to 0x410;
    // 16 bytes at RVA 0x11F8 would end at 0x208, past the raw data, and are refused. The sum is
    // made in 64 bits so that a large RVA or size cannot wrap round the test.
    for (const SSection& s : sections) {
        if (rva < s.virtualAddress)
            continue;
        const uint64_t within = static_cast<uint64_t>(rva) - s.virtualAddress;
        if (within + size > s.rawSize)
            continue;
        offset = static_cast<uint64_t>(s.rawOffset) + within;
        return true;
    }
    return false;
}

// Goes from the DOS header to the PE header (its offset lies at 0x3C), then the optional header
// and the section table right behind it. An image without a resource table fails here like a
// malformed one.
bool ReadSections(IPEImageSource& source, std::vector<SSection>& sections, uint32_t& resourceRva,
                  uint32_t& resourceSize)
{
    uint8_t dos[64];
    if (!ReadExact(source, 0, dos, sizeof(dos)) || dos[0] != 'M' || dos[1] != 'Z')
        return false;
    const uint64_t peOffset = U32(dos + 0x3C);
    uint8_t coff[24];
    if (!ReadExact(source, peOffset, coff, sizeof(coff)) || std::memcmp(coff, "PE\0\0", 4) != 0)
        return false;
    const uint16_t sectionCount = U16(coff + 6);
    const uint16_t optionalSize = U16(coff + 20);
    const uint64_t optionalOffset = peOffset + sizeof(coff);
    std::vector<uint8_t> optional(optionalSize);
    if (optionalSize < 2 || !ReadExact(source, optionalOffset, optional.data(), optional.size()))
        return false;
    // The directory count lies at 92 in a PE32 header and at 108 in PE32+, whose address fields
    // are wider.
    size_t directoryCountAt;
    if (U16(optional.data()) == 0x10B)
        directoryCountAt = 92;
    else if (U16(optional.data()) == 0x20B)
        directoryCountAt = 108;
    else
        return false;
    // The resource table is the third data directory.
    const size_t resourceAt = directoryCountAt + 4 + 2 * 8;
    // For PE32 the resource entry lies at 92 + 4 + 16 = 112, so the header needs 120 bytes; for
    // PE32+ it lies at 128 and needs 136. The count must be 3 or more for the third entry to
    // exist.
    if (optionalSize < resourceAt + 8 || U32(optional.data() + directoryCountAt) < 3)
        return false;
    resourceRva = U32(optional.data() + resourceAt);
    resourceSize = U32(optional.data() + resourceAt + 4);
    if (resourceRva == 0 || resourceSize == 0 || sectionCount == 0)
        return false;
    std::vector<uint8_t> table(static_cast<size_t>(sectionCount) * 40);
    if (!ReadExact(source, optionalOffset + optionalSize, table.data(), table.size()))
        return false;
    sections.clear();
    for (size_t i = 0; i < sectionCount; ++i) {
        const uint8_t* p = table.data() + i * 40;
        // The fields are picked in the order of SSection, which is not their order in the file:
        // the virtual size (8) comes before the virtual address (12) there.
        sections.push_back({U32(p + 12), U32(p + 8), U32(p + 16), U32(p + 20)});
    }
    return true;
}

// Directory entries hold offsets from the start of the resource table, which Read checks against
// the table's size; the data entry at the end holds an RVA of the image, which goes to ReadData.
// The source and the sections are borrowed and must outlive the walk.
class CResourceWalk {
public:
    CResourceWalk(IPEImageSource& source, const std::vector<SSection>& sections, uint32_t rva, uint32_t size)
        : m_source(source), m_sections(sections), m_rva(rva), m_size(size) {}

    // The first entry of a directory (the one with the id when bById), at
    // an offset into the resource table; its data field.
    bool Entry(uint32_t directory, bool bById, uint32_t id, uint32_t& data)
    {
        uint8_t head[16];
        if (!Read(directory, head, sizeof(head)))
            return false;
        // Named entries and entries with an id are counted apart but lie in one run, so the sum
        // covers both.
        const uint32_t count = static_cast<uint32_t>(U16(head + 12)) + U16(head + 14);
        if (count == 0 || count > kMaxDirectoryEntries)
            return false;
        std::vector<uint8_t> entries(static_cast<size_t>(count) * 8);
        if (!Read(directory + 16, entries.data(), entries.size()))
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* p = entries.data() + i * 8;
            if (!bById || U32(p) == id) {
                data = U32(p + 4);
                return true;
            }
        }
        return false;
    }

    bool Read(uint32_t offset, void* pBuffer, size_t size)
    {
        // The second test subtracts only after the first has shown that the offset is not past the
        // end, so it cannot wrap.
        if (offset > m_size || size > m_size - offset)
            return false;
        uint64_t fileOffset = 0;
        return MapRva(m_sections, m_rva + offset, static_cast<uint32_t>(size), fileOffset) &&
               ReadExact(m_source, fileOffset, pBuffer, size);
    }

    bool ReadData(uint32_t rva, uint32_t size, std::vector<uint8_t>& out)
    {
        uint64_t fileOffset = 0;
        // The size comes from the image, so it is bounded and mapped before memory is taken for
        // it.
        if (size > kMaxVersionResource || !MapRva(m_sections, rva, size, fileOffset))
            return false;
        out.resize(size);
        return ReadExact(m_source, fileOffset, out.data(), size);
    }

private:
    IPEImageSource& m_source;
    const std::vector<SSection>& m_sections;
    uint32_t m_rva;
    uint32_t m_size;
};

bool ReadVersionResource(IPEImageSource& source, std::vector<uint8_t>& block)
{
    std::vector<SSection> sections;
    uint32_t rva = 0;
    uint32_t size = 0;
    if (!ReadSections(source, sections, rva, size))
        return false;
    CResourceWalk walk(source, sections, rva, size);
    constexpr uint32_t kSubdirectory = 0x80000000u;
    // Three levels: type, name, language; then the data entry.
    uint32_t data = 0;
    // The high bit of a data field marks a subdirectory and the other 31 bits are its offset. It
    // must be set on the first two levels and clear on the third; with the depth fixed,
    // directories that point back at each other cannot cause a loop.
    if (!walk.Entry(0, true, kResourceTypeVersion, data) || (data & kSubdirectory) == 0)
        return false;
    if (!walk.Entry(data & ~kSubdirectory, false, 0, data) || (data & kSubdirectory) == 0)
        return false;
    if (!walk.Entry(data & ~kSubdirectory, false, 0, data) || (data & kSubdirectory) != 0)
        return false;
    uint8_t leaf[16];
    if (!walk.Read(data, leaf, sizeof(leaf)))
        return false;
    return walk.ReadData(U32(leaf), U32(leaf + 4), block);
}

// One block of the version tree: length, value length, type, key, value,
// children; all within its parent.
struct SVersionBlock {
    // Offsets count from the start of the resource's bytes. ParseBlock keeps start < valueStart <=
    // childrenStart <= end.
    size_t start = 0;
    size_t end = 0;
    std::wstring key;
    size_t valueStart = 0;
    size_t childrenStart = 0;
};

size_t Align4(size_t at, size_t base)
{
    // Rounds up to a multiple of four counted from base: with base 0, 38 becomes 40 and 40 stays.
    return base + ((at - base + 3) & ~size_t(3));
}

// UTF-16LE units from at up to a NUL (which must come before end), as code
// points; at is left after the NUL.
bool ReadUTF16(const std::vector<uint8_t>& bytes, size_t& at, size_t end, std::wstring& out)
{
    out.clear();
    while (at + 2 <= end) {
        uint32_t unit = U16(bytes.data() + at);
        at += 2;
        if (unit == 0)
            return true;
        // A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600. A half without its partner is kept as it is.
        if (unit >= 0xD800 && unit < 0xDC00 && at + 2 <= end) {
            const uint32_t low = U16(bytes.data() + at);
            if (low >= 0xDC00 && low < 0xE000) {
                at += 2;
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
        }
        out.push_back(static_cast<wchar_t>(unit));
    }
    return false;
}

bool ParseBlock(const std::vector<uint8_t>& bytes, size_t start, size_t parentEnd, size_t base, SVersionBlock& block)
{
    if (start + 6 > parentEnd)
        return false;
    const size_t length = U16(bytes.data() + start);
    // At least the six header bytes, so that ForEachChild moves forward with each block and must
    // come to an end.
    if (length < 6 || length > parentEnd - start)
        return false;
    block.start = start;
    block.end = start + length;
    size_t at = start + 6;
    if (!ReadUTF16(bytes, at, block.end, block.key))
        return false;
    block.valueStart = Align4(at, base);
    const size_t valueLength = U16(bytes.data() + start + 2);
    const size_t type = U16(bytes.data() + start + 4);
    // Text values count their length in characters, binary ones in bytes.
    const size_t valueBytes = type == 1 ? valueLength * 2 : valueLength;
    // Padding may reach past the end of the last block, so the aligned offsets are cut back to it.
    if (block.valueStart > block.end)
        block.valueStart = block.end;
    // A value length that runs past the block is cut at its end rather than refused.
    const size_t valueEnd = valueBytes > block.end - block.valueStart ? block.end : block.valueStart + valueBytes;
    block.childrenStart = Align4(valueEnd, base);
    if (block.childrenStart > block.end)
        block.childrenStart = block.end;
    return true;
}

// Folds A to Z alone and leaves other letters as they are, whatever the locale; b must end with a
// NUL.
bool EqualNoCase(const std::wstring& a, const wchar_t* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i) {
        wchar_t x = a[i];
        wchar_t y = b[i];
        if (x >= L'A' && x <= L'Z')
            x = static_cast<wchar_t>(x + 32);
        if (y >= L'A' && y <= L'Z')
            y = static_cast<wchar_t>(y + 32);
        if (x != y)
            return false;
    }
    return i == a.size() && b[i] == 0;
}

// Children of a block, each parsed; stops at the first malformed one.
template <typename F>
bool ForEachChild(const std::vector<uint8_t>& bytes, const SVersionBlock& parent, size_t base, F&& f)
{
    // Each child starts at the next multiple of four after the one before. Fewer than six bytes at
    // the end are taken as padding. A false from f ends the walk as a malformed child does.
    size_t at = parent.childrenStart;
    while (at + 6 <= parent.end) {
        SVersionBlock child;
        if (!ParseBlock(bytes, at, parent.end, base, child))
            return false;
        if (!f(child))
            return false;
        at = Align4(child.end, base);
    }
    return true;
}

bool ParseVersionTree(const std::vector<uint8_t>& bytes, std::vector<SPEVersionString>& strings)
{
    // VS_VERSIONINFO, StringFileInfo, string tables, strings: no deeper.
    SVersionBlock root;
    // The list is cleared after this test, so a wrong root leaves the caller's list as it was; a
    // failure deeper in the tree leaves the strings found up to there.
    if (!ParseBlock(bytes, 0, bytes.size(), 0, root) || root.key != L"VS_VERSION_INFO")
        return false;
    strings.clear();
    return ForEachChild(bytes, root, 0, [&](const SVersionBlock& info) {
        // True here means go on: other children of the root are passed over, not treated as
        // errors.
        if (info.key != L"StringFileInfo")
            return true;
        return ForEachChild(bytes, info, 0, [&](const SVersionBlock& table) {
            return ForEachChild(bytes, table, 0, [&](const SVersionBlock& entry) {
                SPEVersionString item;
                item.table = table.key;
                item.name = entry.key;
                // The text runs to its NUL or the end of the block; the stored value length serves
                // to find the children, not to cut the text.
                size_t at = entry.valueStart;
                // A value without its NUL ends with its block.
                ReadUTF16(bytes, at, entry.end, item.value);
                strings.push_back(std::move(item));
                return true;
            });
        });
    });
}

}  // namespace

bool PlatformReadPEVersionStrings(IPEImageSource& source, std::vector<SPEVersionString>& strings)
{
    std::vector<uint8_t> block;
    return ReadVersionResource(source, block) && ParseVersionTree(block, strings);
}

bool PlatformReadPEVersionStrings(const uint8_t* pData, size_t size, std::vector<SPEVersionString>& strings)
{
    CMemorySource source(pData, size);
    return PlatformReadPEVersionStrings(source, strings);
}

bool PlatformReadFileVersionStrings(const char* szPath, std::vector<SPEVersionString>& strings)
{
    // Non-blocking, so that a pipe put in place of a file cannot stall us.
    const int fd = open(szPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    // The source reads through fd, so the descriptor is closed after the parse has finished,
    // whatever its result.
    CFileSource source(fd);
    const bool bRead = PlatformReadPEVersionStrings(source, strings);
    close(fd);
    return bRead;
}

bool PlatformFindVersionString(const std::vector<SPEVersionString>& strings, const wchar_t* wszTable,
                               const wchar_t* wszName, std::wstring& value)
{
    // The first match in list order wins; value is left alone when there is none.
    for (const SPEVersionString& s : strings) {
        if (EqualNoCase(s.table, wszTable) && EqualNoCase(s.name, wszName)) {
            value = s.value;
            return true;
        }
    }
    return false;
}
