/*
 * Checks reading and writing of picture files, first as a round trip through the program's own
 * encoder and decoder, then against ffmpeg and ffprobe run as outside programs. The tests write
 * into one temporary folder, which is made on first use and removed at exit. Lossless formats are
 * compared byte for byte once row padding is taken out, while JPEG is compared by signal-to-noise
 * ratio. One test feeds headers that claim huge pictures and, under AddressSanitizer, also watches
 * the largest block allocated. The last test sends a decoded picture through bitmap calls to
 * compare a scaled-down copy.
 */
#include "platform/ui/Image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/ui/Surface.h"
#include "testing/RunTool.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator calls these on every allocation (g++ ships no
// header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t), void (*)(const volatile void*));
#endif

namespace {

// The program's pictures go with it: the name has no destructor that could
// run before the removal.
char g_ImageTestFolderPath[] = "/tmp/corvane-image-XXXXXX";

// mkdtemp writes the final name into the global array in place, so it may run only once; the
// function-local static sees to that. If it fails, the tests use /tmp itself and nothing is
// removed at exit.
std::string ImageTestFolder()
{
    static const bool bMade = [] {
        if (mkdtemp(g_ImageTestFolderPath) == nullptr)
            return false;
        // Registered only after mkdtemp succeeds, so the removal never runs on the unfilled
        // template name. The lambda captures nothing, which lets it convert to the plain function
        // pointer that atexit takes.
        std::atexit([] { std::filesystem::remove_all(g_ImageTestFolderPath); });
        return true;
    }();
    return bMade ? std::string(g_ImageTestFolderPath) : std::string("/tmp");
}

// A file that can't be opened gives an empty vector, which Psnr scores as 0, so a missing file
// fails a minimum above zero.
std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream closes on return, so the bytes are in the file before a decoder opens it.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Bars of colour, a gradient and a few sharp edges.
SUiImage TestPattern(int32_t width, int32_t height)
{
    SUiImage image;
    image.width = width;
    image.height = height;
    // Rows have no padding here, but a decoded picture may have some, which is why comparisons go
    // through PackedBytes.
    image.stride = width * 4;
    image.pixels.resize(static_cast<size_t>(image.stride) * static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(image.stride) + static_cast<size_t>(x) * 4;
            // Gives eight bars, 0 to 7, even when the width is not a multiple of 8. At width 97, x
            // = 12 gives 96 / 97 = 0, x = 13 gives 104 / 97 = 1 and x = 96 gives 768 / 97 = 7.
            const int bar = x * 8 / width;
            p[0] = static_cast<uint8_t>(bar & 1 ? 255 : 0);
            // Bars with bit 1 set are full; the others run down a gradient. At height 31 it goes
            // from 0 in row 0 to 30 * 255 / 31 = 246 in the last row.
            p[1] = static_cast<uint8_t>(bar & 2 ? 255 : y * 255 / height);
            p[2] = static_cast<uint8_t>(bar & 4 ? 255 : 0);
            // Opaque, because JPEG and 24-bit BMP store no alpha and the round trip compares all
            // four bytes.
            p[3] = 255;
        }
    return image;
}

// Peak signal-to-noise ratio in dB; higher means closer. Different sizes or empty input score 0
// and so fail a positive minimum, and identical input scores 100 instead of dividing by zero. If
// every byte is off by one, the mean square error is 1 and the result about 48.1 dB.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    return mse == 0 ? 100 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The picture's bytes without row padding.
std::vector<uint8_t> PackedBytes(const SUiImage& image)
{
    std::vector<uint8_t> bytes;
    for (int32_t y = 0; y < image.height; ++y) {
        // Steps by the stride but copies only width * 4 bytes, so pictures with different strides
        // compare equal when their pixels do.
        const uint8_t* p = image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(image.stride);
        bytes.insert(bytes.end(), p, p + static_cast<size_t>(image.width) * 4);
    }
    return bytes;
}

// With -nostdin the tool leaves the terminal's input alone, and -y lets it replace a file without
// asking. Only exit code 0 counts as success.
bool Ffmpeg(const std::string& arguments)
{
    return RunTool("ffmpeg -nostdin -v error -y " + arguments + " 2>&1", "").exitCode == 0;
}

// Most significant byte first, the order PNG uses. 100000 is 0x000186A0 and gives 0x00, 0x01,
// 0x86, 0xA0.
std::vector<uint32_t> BigEndian32(uint32_t value)
{
    return {value >> 24, value >> 16 & 0xFF, value >> 8 & 0xFF, value & 0xFF};
}

// The CRC-32 that ends each PNG chunk, worked out bit by bit. With a correct checksum the forged
// header can't be turned down as merely damaged.
uint32_t Crc32(const uint8_t* p, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

#if defined(__SANITIZE_ADDRESS__)
size_t g_largestAllocation = 0;
// Runs inside the allocator, so it only compares and stores; allocating here would enter the hook
// again.
void NoteAllocation(const volatile void*, size_t size)
{
    if (size > g_largestAllocation)
        g_largestAllocation = size;
}
void NoteFree(const volatile void*) {}
#endif

} // namespace

TEST(UiImageFiles, PicturesGoThroughPngAndBmpUnchangedAndAnUnknownExtensionIsRefused)
{
    // At 97 pixels a 24-bit BMP row has 291 bytes and is padded to 292, so an error in row padding
    // would show up.
    const SUiImage pattern = TestPattern(97, 31);
    for (const char* szName : {"/pattern.png", "/pattern.BMP"}) {
        SCOPED_TRACE(szName);
        const std::string path = ImageTestFolder() + szName;
        ASSERT_TRUE(UiEncodeImage(pattern, path));
        SUiImage back;
        ASSERT_TRUE(UiDecodeImage(path, &back));
        EXPECT_EQ(back.width, 97);
        EXPECT_EQ(back.height, 31);
        EXPECT_EQ(PackedBytes(back), PackedBytes(pattern));
    }
    const std::string jpeg = ImageTestFolder() + "/pattern.Jpeg";
    ASSERT_TRUE(UiEncodeImage(pattern, jpeg));
    SUiImage back;
    ASSERT_TRUE(UiDecodeImage(jpeg, &back));
    // Sharp colour edges lose most to the halved chroma.
    EXPECT_GT(Psnr(PackedBytes(back), PackedBytes(pattern)), 18);
    // An unknown extension, no extension, a folder that doesn't exist, a missing file and plain
    // text under a picture's name must each be refused.
    EXPECT_FALSE(UiEncodeImage(pattern, ImageTestFolder() + "/pattern.tiff"));
    EXPECT_FALSE(UiEncodeImage(pattern, ImageTestFolder() + "/pattern"));
    EXPECT_FALSE(UiEncodeImage(pattern, ImageTestFolder() + "/no/such/folder/pattern.png"));
    EXPECT_FALSE(UiDecodeImage(ImageTestFolder() + "/missing.png", &back));
    WriteBytes(ImageTestFolder() + "/text.png", std::vector<uint8_t>{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'});
    EXPECT_FALSE(UiDecodeImage(ImageTestFolder() + "/text.png", &back));
}

namespace {

// A BMP header for a 24-bit picture of the size, and a few bytes of it.
std::vector<uint8_t> BmpClaiming(uint32_t width, uint32_t height)
{
    // The pixel data offset is 0x36 = 54: 14 bytes of file header and 40 of info header, whose own
    // size field ends this list.
    std::vector<uint8_t> bmp = {'B', 'M', 0x36, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 40, 0, 0, 0};
    for (const uint32_t value : {width, height}) {
        // BMP stores numbers least significant byte first, so 100000 becomes A0 86 01 00.
        for (int i = 0; i < 4; ++i)
            bmp.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    const uint8_t rest[] = {1, 0, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bmp.insert(bmp.end(), std::begin(rest), std::end(rest));
    // Just 64 bytes of pixels follow, far fewer than the header claims.
    bmp.resize(bmp.size() + 64, 0x55);
    return bmp;
}

} // namespace

TEST(UiImageFiles, APictureClaimingTenGigapixelsIsRefusedWithoutALargeAllocation)
{
    // A BMP header and a PNG header, each for 100000 x 100000 pixels, and
    // a BMP header for 80 megapixels, which FFmpeg's own checks would take.
    const std::vector<uint8_t> bmp = BmpClaiming(100000, 100000);
    // At four bytes a pixel this would need 320,000,000 bytes, well above the limit checked at the
    // end.
    const std::vector<uint8_t> bmpAboveOurBound = BmpClaiming(10000, 8000);
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
    // The chunk is built apart from the length before it because the checksum covers the type and
    // the data but not the length.
    std::vector<uint8_t> chunk = {'I', 'H', 'D', 'R'};
    for (const uint32_t value : {100000u, 100000u})
        for (const uint32_t byte : BigEndian32(value))
            chunk.push_back(static_cast<uint8_t>(byte));
    // Eight bits a channel and colour type 2, which is RGB.
    chunk.insert(chunk.end(), {8, 2, 0, 0, 0});
    png.insert(png.end(), chunk.begin(), chunk.end());
    for (const uint32_t byte : BigEndian32(Crc32(chunk.data(), chunk.size())))
        png.push_back(static_cast<uint8_t>(byte));
    png.resize(png.size() + 64, 0);

#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_install_malloc_and_free_hooks(&NoteAllocation, &NoteFree);
#endif
    for (const auto& [szName, bytes] :
         {std::pair{"/huge.bmp", bmp}, std::pair{"/huge.png", png}, std::pair{"/above-bound.bmp", bmpAboveOurBound}}) {
        SCOPED_TRACE(szName);
        WriteBytes(ImageTestFolder() + szName, bytes);
        SUiImage image;
        EXPECT_FALSE(UiDecodeImage(ImageTestFolder() + szName, &image));
        // A refused picture must also leave the output without pixels.
        EXPECT_TRUE(image.pixels.empty());
    }
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
    // Nothing near a picture of that size; the demuxers' probe buffers are
    // the largest blocks.
    EXPECT_GT(g_largestAllocation, 0u);
    // The limit is 16 MiB, while 100000 x 100000 pixels at four bytes each would take 40 GB.
    EXPECT_LT(g_largestAllocation, size_t{16} << 20);
#endif
}

TEST(Interop_ffprobe, SavedPicturesHaveTheirCodecAndSize)
{
    REQUIRE_TOOL("ffprobe");
    // Both sides are odd, so halved chroma planes have to round.
    const SUiImage pattern = TestPattern(321, 123);
    const std::pair<const char*, const char*> cases[] = {
        {"/probe.jpg", "mjpeg"}, {"/probe.JPEG", "mjpeg"}, {"/probe.png", "png"}, {"/probe.bmp", "bmp"}, {"/probe.gif", "gif"}};
    for (const auto& [szName, szCodec] : cases) {
        SCOPED_TRACE(szName);
        const std::string path = ImageTestFolder() + szName;
        ASSERT_TRUE(UiEncodeImage(pattern, path));
        const SToolResult probe =
            RunTool("ffprobe -v error -show_entries stream=codec_name,width,height,pix_fmt -of csv=p=0 '" + path + "'", "");
        EXPECT_EQ(probe.exitCode, 0);
        // rfind with position 0 tests for a prefix. The line must start like "png,321,123," and
        // the pixel format follows.
        EXPECT_EQ(probe.output.rfind(std::string(szCodec) + ",321,123,", 0), 0u) << probe.output;
        if (std::string(szCodec) == "bmp") {
            EXPECT_NE(probe.output.find("bgr24"), std::string::npos) << probe.output;
        }
    }
}

TEST(Interop_ffmpeg, PicturesFromFfmpegDecodeToItsOwnBgraBytes)
{
    REQUIRE_TOOL("ffmpeg");
    // A minimum of 0 asks for identical bytes. JPEG decoders may round differently, so that format
    // gets a limit in dB.
    const std::pair<const char*, double> cases[] = {{"png", 0}, {"bmp", 0}, {"gif", 0}, {"jpg", 45}};
    for (const auto& [szExtension, minimumPsnr] : cases) {
        SCOPED_TRACE(szExtension);
        const std::string picture = ImageTestFolder() + "/testsrc." + szExtension;
        const std::string raw = ImageTestFolder() + "/testsrc-" + szExtension + ".bgra";
        ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=320x240:rate=1 -frames:v 1 -q:v 2 '" + picture + "'"));
        // Raw BGRA output has neither header nor row padding, so it lines up with PackedBytes.
        ASSERT_TRUE(Ffmpeg("-i '" + picture + "' -f rawvideo -pix_fmt bgra '" + raw + "'"));
        SUiImage image;
        ASSERT_TRUE(UiDecodeImage(picture, &image));
        EXPECT_EQ(image.width, 320);
        EXPECT_EQ(image.height, 240);
        const std::vector<uint8_t> expected = ReadBytes(raw);
        if (minimumPsnr == 0) {
            EXPECT_TRUE(PackedBytes(image) == expected);
        } else {
            EXPECT_GE(Psnr(PackedBytes(image), expected), minimumPsnr);
        }
    }
}

TEST(Interop_ffmpeg, AHalftoneThumbnailMatchesFfmpegsAreaScaling)
{
    REQUIRE_TOOL("ffmpeg");
    const std::string picture = ImageTestFolder() + "/snapshot.jpg";
    const std::string raw = ImageTestFolder() + "/thumbnail.bgra";
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=640x480:rate=1 -frames:v 1 '" + picture + "'"));
    ASSERT_TRUE(Ffmpeg("-i '" + picture + "' -vf scale=160:120:flags=area -f rawvideo -pix_fmt bgra '" + raw + "'"));
    SUiImage image;
    ASSERT_TRUE(UiDecodeImage(picture, &image));
    HBITMAP hPicture = UiCreateBitmapFromImage(image);
    HDC hSource = CreateCompatibleDC(nullptr);
    SelectObject(hSource, hPicture);
    HDC hThumbnail = CreateCompatibleDC(nullptr);
    HBITMAP hThumbnailBitmap = CreateCompatibleBitmap(hThumbnail, 160, 120);
    SelectObject(hThumbnail, hThumbnailBitmap);
    // From 640 x 480 to 160 x 120, each thumbnail pixel stands for a 4 x 4 block of the source.
    // HALFTONE averages such blocks, which makes the result comparable with area scaling.
    SetStretchBltMode(hThumbnail, HALFTONE);
    ASSERT_TRUE(StretchBlt(hThumbnail, 0, 0, 160, 120, hSource, 0, 0, 640, 480, SRCCOPY));
    // The DCs go first, so neither bitmap is still selected when it is read or deleted.
    DeleteDC(hSource);
    DeleteDC(hThumbnail);
    SUiImage thumbnail;
    ASSERT_TRUE(UiImageFromBitmap(hThumbnailBitmap, &thumbnail));
    DeleteObject(hPicture);
    DeleteObject(hThumbnailBitmap);
    const double psnr = Psnr(PackedBytes(thumbnail), ReadBytes(raw));
    EXPECT_GE(psnr, 35);
    std::printf("thumbnail PSNR against ffmpeg's area scaling: %.1f dB\n", psnr);
}
