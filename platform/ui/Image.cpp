// Picture files through FFmpeg's image codecs: libavformat's image pipe
// demuxers find the format from the content, the decoder is bounded in
// pixels before it allocates, and the encoder is chosen by the extension.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/ui/Image.h"

namespace {

// The mjpeg quantiser scale: 2 is the best, 31 the worst.
constexpr int kJpegQuality = 3;

// FFmpeg's free functions take the address of the pointer to clear it; the deleter's own copy
// serves for that. With these owners each early return below releases what was made so far.
struct SFormatCloser {
    void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct SCodecCloser {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct SFrameCloser {
    void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct SPacketCloser {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SScaleCloser {
    void operator()(SwsContext* p) const { sws_freeContext(p); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, SFormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, SCodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, SFrameCloser>;
using PacketPtr = std::unique_ptr<AVPacket, SPacketCloser>;
using ScalePtr = std::unique_ptr<SwsContext, SScaleCloser>;

// The demuxers a picture may come through.
bool IsPictureDemuxer(const char* szName)
{
    // Names are compared whole, so a demuxer that merely contains one of them is refused.
    static const char* const kNames[] = {"jpeg_pipe", "png_pipe", "bmp_pipe", "gif", "gif_pipe"};
    for (const char* szKnown : kNames)
        if (std::strcmp(szName, szKnown) == 0)
            return true;
    return false;
}

// The 64-bit parameters matter: 70000 * 70000 is 4.9 billion, which would overflow an int before
// the comparison.
bool FitsBound(int64_t width, int64_t height)
{
    return width > 0 && height > 0 && width * height <= kUiImageMaximumPixels;
}

// JPEG's full-range formats as the scaler wants them: the plain format
// with its range given apart.
AVPixelFormat WithoutFullRange(AVPixelFormat format, bool* pbFull)
{
    // The flag is only ever set, never cleared, so a range the caller already found in the frame
    // survives an ordinary format.
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        *pbFull = true;
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        *pbFull = true;
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        *pbFull = true;
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        *pbFull = true;
        return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
        *pbFull = true;
        return AV_PIX_FMT_YUV411P;
    default:
        return format;
    }
}

// Turns a decoded frame into tightly packed BGRA rows of the same size. The bound is checked again
// here, on the frame's real size, because the header's may have been missing or different.
bool ConvertFrame(const AVFrame& frame, SUiImage* pImage)
{
    if (!FitsBound(frame.width, frame.height))
        return false;
    bool bFullRange = frame.color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat format = WithoutFullRange(static_cast<AVPixelFormat>(frame.format), &bFullRange);
    ScalePtr scaler(sws_getContext(frame.width, frame.height, format, frame.width, frame.height, AV_PIX_FMT_BGRA, SWS_BICUBIC,
                                   nullptr, nullptr, nullptr));
    if (!scaler)
        return false;
    if (bFullRange) {
        // The scaler sets all its colour details at once, so the current ones are read and written
        // back with only the source range changed to full. Taken as limited range, luma 16 would
        // turn black and 235 white, and the picture would gain contrast. If they cannot be read,
        // the defaults stay.
        int* pInverse = nullptr;
        int* pTable = nullptr;
        int sourceRange = 0;
        int targetRange = 0;
        int brightness = 0;
        int contrast = 0;
        int saturation = 0;
        if (sws_getColorspaceDetails(scaler.get(), &pInverse, &sourceRange, &pTable, &targetRange, &brightness, &contrast,
                                     &saturation) >= 0)
            sws_setColorspaceDetails(scaler.get(), pInverse, 1, pTable, targetRange, brightness, contrast, saturation);
    }
    // The image is resized before the scaling is known to work, so its contents count only when
    // this returns true.
    pImage->width = frame.width;
    pImage->height = frame.height;
    pImage->stride = frame.width * 4;
    pImage->pixels.assign(static_cast<size_t>(pImage->stride) * static_cast<size_t>(pImage->height), 0);
    uint8_t* planes[4] = {pImage->pixels.data(), nullptr, nullptr, nullptr};
    int strides[4] = {pImage->stride, 0, 0, 0};
    return sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) == frame.height;
}

// The lower-case extension of the path's file name.
std::string Extension(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory: "a.b/c" has no extension, "a.b/c.PNG"
    // gives ".png". The dot is part of the result.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::string();
    std::string extension = path.substr(dot);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

bool WriteAll(const std::string& path, const uint8_t* pData, size_t size)
{
    FILE* pFile = std::fopen(path.c_str(), "wb");
    if (pFile == nullptr)
        return false;
    const bool bWritten = std::fwrite(pData, 1, size, pFile) == size;
    // Buffered data may fail to reach the disk only on closing, so that result counts too. fclose
    // stands first so that the file is closed after a short write as well.
    return std::fclose(pFile) == 0 && bWritten;
}

// The picture in the encoder's pixel format, dithered when that has fewer
// colours.
FramePtr ConvertForEncoder(const SUiImage& image, AVPixelFormat format, bool bDither)
{
    FramePtr frame(av_frame_alloc());
    if (!frame)
        return nullptr;
    frame->format = format;
    frame->width = image.width;
    frame->height = image.height;
    // The library chooses the row alignment, so a row may be longer than its pixels; use linesize,
    // not the width, to step through it.
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return nullptr;
    // Built from options, not with sws_getContext, because range and dithering have to be set
    // before sws_init_context.
    ScalePtr scaler(sws_alloc_context());
    if (!scaler)
        return nullptr;
    av_opt_set_int(scaler.get(), "srcw", image.width, 0);
    av_opt_set_int(scaler.get(), "srch", image.height, 0);
    av_opt_set_int(scaler.get(), "src_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(scaler.get(), "dstw", image.width, 0);
    av_opt_set_int(scaler.get(), "dsth", image.height, 0);
    av_opt_set_int(scaler.get(), "dst_format", format, 0);
    av_opt_set_int(scaler.get(), "sws_flags", SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, 0);
    // Must agree with the colour range UiEncodeImage sets on the encoder, or the JPEG would be
    // labelled with a range its samples do not have.
    if (format == AV_PIX_FMT_YUV420P)
        av_opt_set_int(scaler.get(), "dst_range", 1, 0);  // JPEG's full range
    // Error diffusion passes each pixel's rounding error on to its neighbours, which hides the
    // bands a small palette would show.
    if (bDither)
        av_opt_set(scaler.get(), "sws_dither", "ed", 0);
    if (sws_init_context(scaler.get(), nullptr, nullptr) < 0)
        return nullptr;
    const uint8_t* planes[4] = {image.pixels.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {image.stride, 0, 0, 0};
    if (sws_scale(scaler.get(), planes, strides, 0, image.height, frame->data, frame->linesize) != image.height)
        return nullptr;
    return frame;
}

// Opens the encoder, gives it one frame, then a null frame to say there are no more, so that an
// encoder which holds pictures back gives up its packet. Size, pixel format, time base and quality
// must be set on the context before this call.
bool Encode(const AVCodec* pCodec, AVCodecContext* pContext, AVFrame* pFrame, AVPacket* pPacket)
{
    if (avcodec_open2(pContext, pCodec, nullptr) < 0 || avcodec_send_frame(pContext, pFrame) < 0 ||
        avcodec_send_frame(pContext, nullptr) < 0)
        return false;
    return avcodec_receive_packet(pContext, pPacket) == 0;
}

// GIF needs its container's header and trailer around the picture.
bool WriteGif(const std::string& path, AVCodecContext* pContext, AVPacket* pPacket)
{
    AVFormatContext* pRaw = nullptr;
    if (avformat_alloc_output_context2(&pRaw, nullptr, "gif", path.c_str()) < 0 || pRaw == nullptr)
        return false;
    // Closes the file if it is still open, then frees the context with its stream, so every return
    // below cleans up.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> output(pRaw, [](AVFormatContext* p) {
        if (p->pb != nullptr)
            avio_closep(&p->pb);
        avformat_free_context(p);
    });
    AVStream* pStream = avformat_new_stream(output.get(), nullptr);
    if (pStream == nullptr || avcodec_parameters_from_context(pStream->codecpar, pContext) < 0)
        return false;
    // Hundredths of a second, the unit of GIF's frame delays.
    pStream->time_base = AVRational{1, 100};
    if (avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) < 0)
        return false;
    // One picture, shown once.
    AVDictionary* pOptions = nullptr;
    av_dict_set(&pOptions, "loop", "-1", 0);
    const int header = avformat_write_header(output.get(), &pOptions);
    // The muxer leaves options it did not use in the dictionary, so it is freed before the result
    // is looked at.
    av_dict_free(&pOptions);
    if (header < 0)
        return false;
    pPacket->stream_index = 0;
    pPacket->pts = pPacket->dts = 0;
    if (av_write_frame(output.get(), pPacket) < 0 || av_write_trailer(output.get()) < 0)
        return false;
    // The error has to be read before avio_closep, which frees the I/O context. That call also
    // clears the pointer, so the deleter above does not close the file twice.
    const bool bFlushed = output->pb->error == 0;
    return avio_closep(&output->pb) == 0 && bFlushed;
}

// At the end libavformat expects AVERROR_EOF, not 0. A short read is passed on as it is.
int ReadFile(void* pOpaque, uint8_t* pData, int size)
{
    const size_t n = std::fread(pData, 1, static_cast<size_t>(size), static_cast<FILE*>(pOpaque));
    return n == 0 ? AVERROR_EOF : static_cast<int>(n);
}

int64_t SeekFile(void* pOpaque, int64_t offset, int whence)
{
    FILE* pFile = static_cast<FILE*>(pOpaque);
    // A question for the size must not move the reader, so the position is saved, the end measured
    // and the position restored.
    if (whence == AVSEEK_SIZE) {
        const long here = std::ftell(pFile);
        if (here < 0 || std::fseek(pFile, 0, SEEK_END) != 0)
            return -1;
        const long size = std::ftell(pFile);
        std::fseek(pFile, here, SEEK_SET);
        return size;
    }
    // AVSEEK_FORCE is a hint mixed into whence, and fseek would not know it.
    if (std::fseek(pFile, static_cast<long>(offset), whence & ~AVSEEK_FORCE) != 0)
        return -1;
    return std::ftell(pFile);
}

// A picture read through the reader: our own, so that the format comes from
// the content and never from a name.
bool DecodeThrough(void* pOpaque, int (*pRead)(void*, uint8_t*, int), int64_t (*pSeek)(void*, int64_t, int), SUiImage* pImage)
{
    // The buffer must come from av_malloc, because libavformat may free it and put another in its
    // place.
    constexpr int kBufferSize = 64 * 1024;
    auto* pBuffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (pBuffer == nullptr)
        return false;
    std::unique_ptr<AVIOContext, void (*)(AVIOContext*)> io(
        avio_alloc_context(pBuffer, kBufferSize, 0, pOpaque, pRead, nullptr, pSeek), [](AVIOContext* p) {
            // Frees the buffer the context holds now, which need not be the one allocated above.
            av_freep(&p->buffer);
            avio_context_free(&p);
        });
    // Without a context nobody else owns the buffer yet.
    if (!io) {
        av_free(pBuffer);
        return false;
    }
    AVFormatContext* pRaw = avformat_alloc_context();
    if (pRaw == nullptr)
        return false;
    pRaw->pb = io.get();
    // Tells libavformat that the reader is ours, so closing the input leaves it alone. It is
    // declared before the input and therefore destroyed after it, while the input may still point
    // to it.
    pRaw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure this call frees the format context itself, so the owner is made only afterwards.
    if (avformat_open_input(&pRaw, nullptr, nullptr, nullptr) < 0)
        return false;
    FormatPtr input(pRaw);
    // The format was found from the content; anything but the listed picture demuxers is refused
    // before a decoder is looked up.
    if (input->iformat == nullptr || !IsPictureDemuxer(input->iformat->name) || input->nb_streams < 1)
        return false;
    const AVCodecParameters* pParameters = input->streams[0]->codecpar;
    // Where the demuxer read the size from the header, refuse it here.
    if ((pParameters->width != 0 || pParameters->height != 0) && !FitsBound(pParameters->width, pParameters->height))
        return false;
    const AVCodec* pCodec = avcodec_find_decoder(pParameters->codec_id);
    if (pCodec == nullptr)
        return false;
    CodecPtr context(avcodec_alloc_context3(pCodec));
    if (!context || avcodec_parameters_to_context(context.get(), pParameters) < 0)
        return false;
    // The decoders check the size they parse against this before their
    // picture buffers are allocated.
    context->max_pixels = kUiImageMaximumPixels;
    // One thread decodes, so no frames are held back in the hand-over between threads.
    context->thread_count = 1;
    if (avcodec_open2(context.get(), pCodec, nullptr) < 0)
        return false;
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame)
        return false;
    bool bFlushed = false;
    // A few packets at most: a picture is one, GIF's first frame the first.
    for (int attempt = 0; attempt < 64; ++attempt) {
        // Asks for a frame first and feeds a packet only when the decoder wants more. For a plain
        // picture the first round sends its packet and the second returns the frame. A decoder
        // that waits gets a null packet once the input ends, and the next round collects what it
        // held.
        const int received = avcodec_receive_frame(context.get(), frame.get());
        if (received == 0)
            return ConvertFrame(*frame, pImage);
        // After the flush no more input can come, so a decoder that still wants some has no
        // picture to give.
        if (received != AVERROR(EAGAIN) || bFlushed)
            return false;
        if (av_read_frame(input.get(), packet.get()) < 0) {
            bFlushed = true;
            avcodec_send_packet(context.get(), nullptr);
            continue;
        }
        // Only the first stream is decoded; packets of others are dropped. The unref lets the same
        // packet be filled again.
        const int sent = packet->stream_index == 0 ? avcodec_send_packet(context.get(), packet.get()) : 0;
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN))
            return false;
    }
    return false;
}

// Borrows the caller's bytes. The position stays between 0 and size, which both functions below
// rely on and keep.
struct SMemoryReader {
    const uint8_t* pData;
    size_t size;
    size_t position;
};

int ReadMemory(void* pOpaque, uint8_t* pData, int size)
{
    auto* pReader = static_cast<SMemoryReader*>(pOpaque);
    // The subtraction cannot wrap, as the position never passes the size.
    const size_t n = std::min(static_cast<size_t>(size), pReader->size - pReader->position);
    if (n == 0)
        return AVERROR_EOF;
    std::memcpy(pData, pReader->pData + pReader->position, n);
    pReader->position += n;
    return static_cast<int>(n);
}

int64_t SeekMemory(void* pOpaque, int64_t offset, int whence)
{
    auto* pReader = static_cast<SMemoryReader*>(pOpaque);
    const int64_t size = static_cast<int64_t>(pReader->size);
    if (whence == AVSEEK_SIZE)
        return size;
    int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = static_cast<int64_t>(pReader->position);
        break;
    case SEEK_END:
        base = size;
        break;
    default:
        return -1;
    }
    // The limits are compared before anything is added, so a huge offset cannot overflow. With
    // size 100 and position 40, SEEK_CUR takes -40 to 60. The very end is allowed; the next read
    // there reports the end of the data.
    if (offset < -base || offset > size - base)
        return -1;
    pReader->position = static_cast<size_t>(base + offset);
    return base + offset;
}

} // namespace

bool UiDecodeImage(const std::string& path, SUiImage* pImage)
{
    if (pImage == nullptr)
        return false;
    // Held open until the decoding is over, since ReadFile and SeekFile work on it; a null file is
    // never passed to fclose.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        return false;
    return DecodeThrough(file.get(), &ReadFile, &SeekFile, pImage);
}

// The bytes need to live only for this call, because the image gets pixels of its own.
bool UiDecodeImageFromMemory(const void* pData, size_t size, SUiImage* pImage)
{
    if (pImage == nullptr || pData == nullptr || size == 0)
        return false;
    SMemoryReader reader{static_cast<const uint8_t*>(pData), size, 0};
    return DecodeThrough(&reader, &ReadMemory, &SeekMemory, pImage);
}

bool UiEncodeImage(const SUiImage& image, const std::string& path)
{
    // The scaler will read stride * height bytes, so a stride too short for a row, or a buffer too
    // small for the rows, is refused before anything is allocated.
    if (!FitsBound(image.width, image.height) || image.stride < image.width * 4 ||
        image.pixels.size() < static_cast<size_t>(image.stride) * static_cast<size_t>(image.height))
        return false;
    const std::string extension = Extension(path);
    AVCodecID codecId;
    AVPixelFormat format;
    if (extension == ".jpg" || extension == ".jpeg") {
        codecId = AV_CODEC_ID_MJPEG;
        format = AV_PIX_FMT_YUV420P;  // in full range, below
    } else if (extension == ".png") {
        codecId = AV_CODEC_ID_PNG;
        format = AV_PIX_FMT_RGBA;
    } else if (extension == ".bmp") {
        codecId = AV_CODEC_ID_BMP;
        format = AV_PIX_FMT_BGR24;
    } else if (extension == ".gif") {
        codecId = AV_CODEC_ID_GIF;
        format = AV_PIX_FMT_RGB8;
    } else {
        return false;
    }
    if (codecId == AV_CODEC_ID_PNG) {
        // Opaque pictures are saved without their alpha.
        bool bOpaque = true;
        // Alpha is the fourth byte of each BGRA pixel. The first pixel that is not opaque ends
        // both loops and keeps the alpha channel.
        for (int32_t y = 0; y < image.height && bOpaque; ++y)
            for (int32_t x = 0; x < image.width; ++x)
                if (image.pixels[static_cast<size_t>(y) * static_cast<size_t>(image.stride) + static_cast<size_t>(x) * 4 + 3] != 0xFF) {
                    bOpaque = false;
                    break;
                }
        if (bOpaque)
            format = AV_PIX_FMT_RGB24;
    }
    const AVCodec* pCodec = avcodec_find_encoder(codecId);
    if (pCodec == nullptr)
        return false;
    CodecPtr context(avcodec_alloc_context3(pCodec));
    // GIF is the one dithered, since RGB8 has just eight bits for a whole pixel.
    FramePtr frame = ConvertForEncoder(image, format, codecId == AV_CODEC_ID_GIF);
    PacketPtr packet(av_packet_alloc());
    if (!context || !frame || !packet)
        return false;
    context->width = image.width;
    context->height = image.height;
    context->pix_fmt = format;
    context->time_base = AVRational{1, 25};
    if (codecId == AV_CODEC_ID_MJPEG) {
        // Fixed quality instead of a bit rate. The value is in lambda units, 118 * 3 = 354, and is
        // set on the frame as well, where the encoder looks for each picture's own quality.
        context->flags |= AV_CODEC_FLAG_QSCALE;
        context->global_quality = FF_QP2LAMBDA * kJpegQuality;
        context->color_range = AVCOL_RANGE_JPEG;
        frame->quality = context->global_quality;
    }
    frame->pts = 0;
    if (!Encode(pCodec, context.get(), frame.get(), packet.get()))
        return false;
    // For the other formats the packet already is the complete file.
    if (codecId == AV_CODEC_ID_GIF)
        return WriteGif(path, context.get(), packet.get());
    return WriteAll(path, packet->data, static_cast<size_t>(packet->size));
}
