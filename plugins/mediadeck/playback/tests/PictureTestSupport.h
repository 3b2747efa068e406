#pragma once
// Pictures for the conversion tests: planes of exactly their line size
// times their rows (so a read or write past them is caught by the
// sanitizer build), pictures and references made by ffmpeg, and the PSNR
// between two BGR24 pictures.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "plugins/mediadeck/playback/DibBitmap.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

class CTestPicture {
public:
    // 4:2:0 planes; chroma lines of chromaLine bytes (0: half the luma line).
    CTestPicture(int32_t width, int32_t height, int lumaLine = 0, int chromaLine = 0,
                 AVPixelFormat format = AV_PIX_FMT_YUV420P)
    {
        m_frame.width = width;
        m_frame.height = height;
        m_frame.format = format;
        const int32_t chromaWidth = (width + 1) / 2;
        const int32_t chromaRows = format == AV_PIX_FMT_YUV422P ? height : (height + 1) / 2;
        const int lines[3] = {lumaLine > 0 ? lumaLine : width, chromaLine > 0 ? chromaLine : chromaWidth,
                              chromaLine > 0 ? chromaLine : chromaWidth};
        const int32_t rows[3] = {height, chromaRows, chromaRows};
        for (int i = 0; i < 3; ++i) {
            m_sizes[i] = static_cast<size_t>(lines[i]) * static_cast<size_t>(rows[i]);
            m_planes[i].reset(new uint8_t[m_sizes[i]]);
            m_frame.data[i] = m_planes[i].get();
            m_frame.linesize[i] = lines[i];
            m_rows[i] = rows[i];
            m_columns[i] = i == 0 ? width : chromaWidth;
        }
    }

    AVFrame& Frame() { return m_frame; }
    uint8_t* Plane(int i) { return m_planes[i].get(); }
    int Line(int i) const { return m_frame.linesize[i]; }
    int32_t Rows(int i) const { return m_rows[i]; }
    int32_t Columns(int i) const { return m_columns[i]; }

    void Fill(uint8_t y, uint8_t u, uint8_t v)
    {
        const uint8_t values[3] = {y, u, v};
        for (int i = 0; i < 3; ++i)
            std::fill(m_planes[i].get(), m_planes[i].get() + m_sizes[i], values[i]);
    }
    // Raw planar bytes as ffmpeg's rawvideo writes them (no padding).
    bool LoadRaw(const std::string& raw)
    {
        size_t at = 0;
        for (int i = 0; i < 3; ++i) {
            for (int32_t r = 0; r < m_rows[i]; ++r) {
                if (at + static_cast<size_t>(m_columns[i]) > raw.size())
                    return false;
                std::copy(raw.data() + at, raw.data() + at + m_columns[i], m_planes[i].get() + static_cast<size_t>(r) * Line(i));
                at += static_cast<size_t>(m_columns[i]);
            }
        }
        return at == raw.size();
    }

private:
    AVFrame m_frame{};
    std::unique_ptr<uint8_t[]> m_planes[3];
    size_t m_sizes[3] = {};
    int32_t m_rows[3] = {};
    int32_t m_columns[3] = {};
};

inline std::string RunFfmpegOutput(const std::string& arguments)
{
    const SToolResult result = RunTool("ffmpeg -v error -nostdin " + arguments + " 2>/dev/null", "");
    return result.exitCode == 0 ? result.output : std::string();
}

// One picture of a lavfi source as raw planar bytes, and the same file kept
// in the folder for references.
inline std::string MakeRawPicture(const CScratchFolder& folder, const std::string& source, int32_t width,
                                  int32_t height, const std::string& pixelFormat, std::string* pPath)
{
    *pPath = folder.Native() + "/picture-" + std::to_string(width) + "x" + std::to_string(height) + "-" + pixelFormat + ".yuv";
    const std::string raw = RunFfmpegOutput("-f lavfi -i " + source + "=size=" + std::to_string(width) + "x" +
                                            std::to_string(height) + " -frames:v 1 -f rawvideo -pix_fmt " + pixelFormat +
                                            " -y " + *pPath + " && cat " + *pPath);
    return raw;
}

// ffmpeg's BGR24 of the raw picture through the filter chain (may be empty).
inline std::string ReferenceBgr(const std::string& rawPath, int32_t width, int32_t height,
                                const std::string& pixelFormat, const std::string& filters)
{
    std::string arguments = "-f rawvideo -pix_fmt " + pixelFormat + " -s " + std::to_string(width) + "x" +
                            std::to_string(height) + " -i " + rawPath;
    arguments += " -vf " + (filters.empty() ? std::string() : filters + ",") + "format=bgr24 -f rawvideo -";
    return RunFfmpegOutput(arguments);
}

// A rectangle of the bitmap as packed top-down BGR24.
inline std::string BitmapArea(const CDibBitmap& bitmap, int32_t left, int32_t top, int32_t width, int32_t height)
{
    std::string out;
    out.reserve(static_cast<size_t>(width) * height * 3);
    for (int32_t y = top; y < top + height; ++y) {
        const uint8_t* pRow = bitmap.TopDownRow(y) + 3 * static_cast<size_t>(left);
        out.append(reinterpret_cast<const char*>(pRow), static_cast<size_t>(width) * 3);
    }
    return out;
}

// The picture files a frame is saved as, with the codec ffprobe names.
struct SPictureFileKind {
    const wchar_t* name;
    const char* codec;
};
inline constexpr SPictureFileKind kPictureFileKinds[] = {
    {L"frame.bmp", "bmp"}, {L"frame.jpg", "mjpeg"}, {L"frame.png", "png"}, {L"frame.gif", "gif"}};

// ffprobe's "codec,width,height" line of a picture file.
inline std::string ProbePictureFile(const std::wstring& path)
{
    const std::string native(path.begin(), path.end());
    return RunTool("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + native + "'", "").output;
}

inline double Psnr(const std::string& a, const std::string& b)
{
    if (a.size() != b.size() || a.empty())
        return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(static_cast<uint8_t>(a[i])) - static_cast<uint8_t>(b[i]);
        sum += d * d;
    }
    if (sum == 0.0)
        return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}
