#include "ffmpeg_common.h"

#include "engine_log.h"
#include "player_core.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace vcengine {

namespace {

// Bounds on what a hostile source can make FFmpeg allocate. One allocation is
// at most kMaxAllocation: ample for a picture plane of 8K video at 16 bits
// (66 MB; a 4K stream and its recording need under 16 MB), and what stops a
// declared size from being taken at its word, such as an RTSP server's
// Content-Length of 1.5 GB for its session description.
constexpr size_t kMaxAllocation = 128 * 1024 * 1024;

// FFmpeg 5.1's RTSP demuxer answers end of file both when every stream sent an
// RTCP BYE and when the connection closed; only this debug line, logged on the
// input, tells them apart. Should its text change, every end reads as a lost
// connection: "failed" where "ended" was due, never the other way round.
constexpr char kByeLine[] = "Received BYE for stream %d (%d/%d)\n";

void noteBye(void* avcl, va_list args)
{
    if (*static_cast<const AVClass* const*>(avcl) != avformat_get_class())
        return;
    auto* ended = static_cast<std::atomic<bool>*>(static_cast<AVFormatContext*>(avcl)->opaque);
    if (!ended)
        return;
    va_list copy;
    va_copy(copy, args);
    va_arg(copy, int); // the stream
    const int byes = va_arg(copy, int);
    const int streams = va_arg(copy, int);
    va_end(copy);
    if (byes >= streams)
        *ended = true;
}

// FFmpeg's own messages go to the engine's category, warnings and worse only.
void ffmpegLog(void* avcl, int level, const char* format, va_list args)
{
    if (level == AV_LOG_DEBUG && avcl && format && std::strcmp(format, kByeLine) == 0)
        noteBye(avcl, args);
    if (level > AV_LOG_WARNING || !lcEngine().isWarningEnabled())
        return;
    char line[1024];
    int prefix = 1;
    av_log_format_line2(avcl, level, format, args, line, sizeof line, &prefix);
    qCWarning(lcEngine, "ffmpeg: %s", QByteArray(line).trimmed().constData());
}

} // namespace

void initialiseFfmpeg()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback(&ffmpegLog);
        av_max_alloc(kMaxAllocation);
        avformat_network_init();
    });
}

QString errorText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return QString::fromUtf8(text);
}

// Page-facing reason of a failure FFmpeg reported.
QString reasonOf(int error, bool timedOut)
{
    if (timedOut)
        return QStringLiteral("timedOut");
    switch (error) {
    case AVERROR(ECONNREFUSED):
        return QStringLiteral("refused");
    case AVERROR(ENETUNREACH):
    case AVERROR(EHOSTUNREACH):
    case AVERROR(ETIMEDOUT):
    case AVERROR(EIO): // what FFmpeg answers when the host name does not resolve
        return QStringLiteral("unreachable");
    case AVERROR_HTTP_UNAUTHORIZED:
    case AVERROR_HTTP_FORBIDDEN:
    case AVERROR(EACCES):
    case AVERROR(EPERM):
        return QStringLiteral("unauthorised");
    case AVERROR_HTTP_NOT_FOUND:
    case AVERROR_STREAM_NOT_FOUND:
    case AVERROR(ENOENT):
        return QStringLiteral("notFound");
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_DEMUXER_NOT_FOUND:
        return QStringLiteral("unsupportedCodec");
    case AVERROR_INVALIDDATA:
        return QStringLiteral("invalidData");
    default:
        return QStringLiteral("error");
    }
}

// Whether a read error of an open network source means it went away: the
// connection closed or reset, or a live stream's end that it did not announce.
// An HTTP body that simply ends is its end (FFmpeg reports one cut short of its
// Content-Length as an I/O error).
bool connectionLost(int error, bool endUnannounced)
{
    switch (error) {
    case AVERROR_EOF:
        return endUnannounced;
    case AVERROR(EIO):
    case AVERROR(ECONNRESET):
    case AVERROR(ECONNABORTED):
    case AVERROR(EPIPE):
    case AVERROR(ENOTCONN):
    case AVERROR(ESHUTDOWN):
    case AVERROR(ETIMEDOUT):
    case AVERROR(ENETDOWN):
    case AVERROR(ENETRESET):
    case AVERROR(ENETUNREACH):
    case AVERROR(EHOSTDOWN):
    case AVERROR(EHOSTUNREACH):
        return true;
    default:
        return false;
    }
}

namespace {

// FFmpeg still hands out the full-range "J" formats; swscale wants the plain
// format plus the range.
AVPixelFormat plainFormat(int format, bool* fullRange)
{
    *fullRange = true;
    switch (format) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
    default: break;
    }
    *fullRange = false;
    return static_cast<AVPixelFormat>(format);
}

} // namespace

// Converts (and scales) a frame into a new QImage; null on failure.
QImage toImage(const AVFrame* frame, const QSize& size, SwsContext** context)
{
    if (size.isEmpty() || frame->width <= 0 || frame->height <= 0)
        return QImage();
    bool fullRange = false;
    const AVPixelFormat source = plainFormat(frame->format, &fullRange);
    *context = sws_getCachedContext(*context, frame->width, frame->height, source, size.width(), size.height(),
                                    AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!*context)
        return QImage();
    if (fullRange) {
        int* inv = nullptr;
        int* table = nullptr;
        int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
        if (sws_getColorspaceDetails(*context, &inv, &srcRange, &table, &dstRange, &brightness, &contrast,
                                     &saturation) >= 0) {
            sws_setColorspaceDetails(*context, inv, 1, table, dstRange, brightness, contrast, saturation);
        }
    }
    QImage image(size, QImage::Format_RGB32);
    if (image.isNull())
        return QImage();
    uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(image.bytesPerLine()), 0, 0, 0};
    if (sws_scale(*context, frame->data, frame->linesize, 0, frame->height, planes, strides) <= 0)
        return QImage();
    return image;
}

// The picture's display size: its pixels stretched by the sample aspect ratio.
QSizeF displaySize(const AVFrame* frame)
{
    double ratio = 1.0;
    if (frame->sample_aspect_ratio.num > 0 && frame->sample_aspect_ratio.den > 0)
        ratio = av_q2d(frame->sample_aspect_ratio);
    return QSizeF(frame->width * ratio, frame->height);
}


int64_t toUs(int64_t timestamp, AVRational timeBase)
{
    return timestamp == AV_NOPTS_VALUE ? kNoTime : av_rescale_q(timestamp, timeBase, AVRational{1, 1000000});
}

} // namespace vcengine
