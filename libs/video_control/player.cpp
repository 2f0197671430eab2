#include "player.h"

#include "engine_log.h"

#include <QFile>
#include <QFileInfo>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace vcengine {

namespace {

qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

qint64 steadyUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

QString errorText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return QString::fromUtf8(text);
}

// Bounds on what a hostile source can make FFmpeg allocate. One allocation is
// at most kMaxAllocation: ample for a picture plane of 8K video at 16 bits
// (66 MB; a 4K stream and its recording need under 16 MB), and what stops a
// declared size from being taken at its word, such as an RTSP server's
// Content-Length of 1.5 GB for its session description.
constexpr size_t kMaxAllocation = 128 * 1024 * 1024;
constexpr char kHttpProtocols[] = "http,https,tcp,tls,crypto";
// Demuxers of single streams a camera or web server sends over HTTP (matched
// against any of a demuxer's names, so "mov" covers MP4).
constexpr char kHttpFormats[] = "mpjpeg,mjpeg,jpeg_pipe,mov,matroska,flv,mpegts,avi,h264,hevc,mpeg,asf";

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

} // namespace

// ---- Recording -------------------------------------------------------------

// Copies the video packets of a stream into an MP4 or Matroska file, from the
// next key frame on. The player thread writes and the caller's thread stops,
// both under the mutex, so stopping never waits for the source.
//
// Both files are written in pieces of about a second that reach the disk as
// they close, so a process killed while recording leaves a file that plays up
// to its last piece: MP4 as fragments (a plain MP4 keeps its index in memory
// and writes it only at the end), Matroska as clusters. The bound on a
// fragment's duration also bounds the memory it holds while a long GOP goes on.
class Recorder
{
public:
    ~Recorder() { QString ignored; finish(&ignored); }

    QString open(const QString& path, const char* format, const AVCodecParameters* params, AVRational timeBase)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failed = false;
        const QByteArray file = QFile::encodeName(path);
        int error = avformat_alloc_output_context2(&m_output, nullptr, format, file.constData());
        if (error < 0 || !m_output)
            return QStringLiteral("cannot record as %1: %2").arg(QLatin1String(format), errorText(error));
        m_stream = avformat_new_stream(m_output, nullptr);
        if (!m_stream || avcodec_parameters_copy(m_stream->codecpar, params) < 0) {
            closeLocked();
            return QStringLiteral("cannot set up the recording");
        }
        m_stream->codecpar->codec_tag = 0;
        m_stream->time_base = timeBase;
        m_inputTimeBase = timeBase;
        error = avio_open2(&m_output->pb, file.constData(), AVIO_FLAG_WRITE, nullptr, nullptr);
        if (error < 0) {
            closeLocked();
            return QStringLiteral("cannot write %1: %2").arg(path, errorText(error));
        }
        m_path = path;
        return QString();
    }

    void write(const AVPacket* packet)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_output)
            return;
        if (!m_headerWritten) {
            if (!(packet->flags & AV_PKT_FLAG_KEY))
                return;
            AVDictionary* options = nullptr;
            av_dict_set(&options, "flush_packets", "1", 0);
            if (qstrcmp(m_output->oformat->name, "mp4") == 0) {
                // delay_moov: the header waits for the first fragment, so parameter
                // sets a camera sends only in band still make it into the header.
                av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+delay_moov+default_base_moof", 0);
                av_dict_set(&options, "frag_duration", "1000000", 0); // µs
            } else {
                av_dict_set(&options, "cluster_time_limit", "1000", 0); // ms
            }
            const int error = avformat_write_header(m_output, &options);
            av_dict_free(&options);
            if (error < 0) {
                qCWarning(lcEngine) << "recording" << m_path << "cannot start";
                m_failed = true;
                closeLocked();
                return;
            }
            m_headerWritten = true;
            m_first = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
        }
        AVPacket* copy = av_packet_clone(packet);
        if (!copy)
            return;
        // The file starts at zero; RTP often leaves dts unset, and muxers want it rising.
        if (copy->dts == AV_NOPTS_VALUE)
            copy->dts = copy->pts;
        if (copy->pts == AV_NOPTS_VALUE)
            copy->pts = copy->dts;
        if (copy->dts == AV_NOPTS_VALUE) {
            copy->dts = copy->pts = m_lastDts == AV_NOPTS_VALUE ? 0 : m_lastDts;
        } else if (m_first != AV_NOPTS_VALUE) {
            copy->dts -= m_first;
            copy->pts -= m_first;
        }
        const qint64 now = steadyUs();
        if (m_lastDts != AV_NOPTS_VALUE && copy->dts <= m_lastDts) {
            // Timestamps that stand still (some cameras stamp every picture alike): the
            // pictures' arrival paces the file instead, so it does not play them all at
            // once, and its fragments and clusters still close about every second.
            const int64_t gap = av_rescale_q(now - m_lastWriteUs, AVRational{1, 1000000}, m_inputTimeBase);
            copy->dts = m_lastDts + qMax<int64_t>(1, gap);
        }
        if (copy->pts < copy->dts)
            copy->pts = copy->dts;
        m_lastDts = copy->dts;
        m_lastWriteUs = now;
        copy->stream_index = 0;
        copy->pos = -1;
        av_packet_rescale_ts(copy, m_inputTimeBase, m_stream->time_base);
        if (av_write_frame(m_output, copy) >= 0)
            ++m_packets;
        av_packet_free(&copy);
    }

    // Closes the file; an error when it holds no playable picture (and is removed).
    QString finish(QString* path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        *path = m_path;
        if (!m_output && m_path.isEmpty())
            return QStringLiteral("not recording");
        const bool written = m_headerWritten && m_packets > 0;
        if (m_headerWritten)
            av_write_trailer(m_output);
        closeLocked();
        const QString recorded = m_path;
        m_path.clear();
        if (!written) {
            QFile::remove(recorded);
            return m_failed ? QStringLiteral("the stream could not be recorded")
                            : QStringLiteral("no key frame arrived while recording");
        }
        return QString();
    }

    bool active() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_output != nullptr;
    }

private:
    void closeLocked()
    {
        if (m_output) {
            if (m_output->pb)
                avio_closep(&m_output->pb);
            avformat_free_context(m_output);
        }
        m_output = nullptr;
        m_stream = nullptr;
        m_headerWritten = false;
        m_packets = 0;
        m_lastDts = AV_NOPTS_VALUE;
        m_first = AV_NOPTS_VALUE;
    }

    mutable std::mutex m_mutex;
    AVFormatContext* m_output = nullptr;
    AVStream* m_stream = nullptr;
    AVRational m_inputTimeBase{1, 1};
    QString m_path;
    bool m_headerWritten = false;
    bool m_failed = false;
    qint64 m_packets = 0;
    int64_t m_first = AV_NOPTS_VALUE;
    int64_t m_lastDts = AV_NOPTS_VALUE;
    qint64 m_lastWriteUs = 0; // steady clock
};

// ---- Player ----------------------------------------------------------------

Player::Player(const PlayOptions& options)
    : m_options(options)
    , m_live(isRtsp(options.url))
    , m_network(isRtsp(options.url) || isHttp(options.url))
    , m_target(options.target)
    , m_keepAspect(options.keepAspect)
    , m_recorder(new Recorder)
{
}

Player::~Player()
{
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
    av_frame_free(&m_lastFrame);
    avcodec_parameters_free(&m_videoParams);
    sws_freeContext(m_scaler);
}

namespace {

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

void Player::initialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback(&ffmpegLog);
        av_max_alloc(kMaxAllocation);
        avformat_network_init();
    });
}

std::shared_ptr<Player> Player::start(const PlayOptions& options, EventSink events, FrameReady frameReady)
{
    std::shared_ptr<Player> player(new Player(options));
    player->m_events = std::move(events);
    player->m_frameReady = std::move(frameReady);
    // The thread keeps the player alive, so a thread stop() gave up on can finish alone.
    std::shared_ptr<Player> self = player;
    player->m_thread = std::thread([self] {
        self->run();
        std::lock_guard<std::mutex> lock(self->m_finishMutex);
        self->m_done = true;
        self->m_finished.notify_all();
    });
    return player;
}

void Player::beginStop()
{
    {
        // No event and no repaint request after this.
        std::lock_guard<std::mutex> lock(m_sinkMutex);
        m_events = nullptr;
        m_frameReady = nullptr;
    }
    m_abort = true;
    {
        std::lock_guard<std::mutex> lock(m_controlMutex);
        m_control.notify_all();
    }
    // Never waits for the source: the player thread writes under the same lock only briefly.
    QString ignored;
    m_recorder->finish(&ignored);
}

void Player::finishStop(std::chrono::steady_clock::time_point deadline)
{
    if (!m_thread.joinable())
        return;
    bool done;
    {
        std::unique_lock<std::mutex> lock(m_finishMutex);
        done = m_finished.wait_until(lock, deadline, [this] { return m_done; });
    }
    if (done) {
        m_thread.join();
    } else {
        // Stuck where FFmpeg cannot be interrupted (a host name lookup): let it end on its own.
        qCWarning(lcEngine) << "player of" << redacted(m_options.url) << "still busy; left to finish alone";
        m_thread.detach();
    }
    m_state = State::Stopped;
}

QImage Player::takeFrame(bool* fresh)
{
    std::lock_guard<std::mutex> lock(m_slotMutex);
    *fresh = m_slotFresh;
    if (m_slotFresh)
        ++m_shown;
    m_slotFresh = false;
    m_updatePending = false;
    return m_slot;
}

bool Player::setPaused(bool paused)
{
    if (m_live)
        return false;
    std::lock_guard<std::mutex> lock(m_controlMutex);
    m_paused = paused;
    m_steps = 0;
    m_resetClock = true;
    m_control.notify_all();
    return true;
}

bool Player::stepFrame()
{
    if (m_live)
        return false;
    std::lock_guard<std::mutex> lock(m_controlMutex);
    m_paused = true;
    // A bounded backlog: a page hammering the button cannot queue up thousands.
    m_steps = qMin(m_steps + 1, 100);
    m_control.notify_all();
    return true;
}

double Player::changeSpeed(double factor)
{
    if (m_live)
        return 0;
    std::lock_guard<std::mutex> lock(m_controlMutex);
    m_speed = qBound(1.0 / 16, m_speed * factor, 16.0);
    m_resetClock = true;
    m_control.notify_all();
    return m_speed;
}

QSize Player::pictureSize() const
{
    std::lock_guard<std::mutex> lock(m_slotMutex);
    return m_pictureSize;
}

qint64 Player::streamTimeMs() const
{
    std::lock_guard<std::mutex> lock(m_slotMutex);
    return m_streamTimeMs;
}

QJsonObject Player::status() const
{
    QJsonObject status;
    status.insert(QStringLiteral("state"), QLatin1String(stateName(m_state.load())));
    {
        std::lock_guard<std::mutex> lock(m_slotMutex);
        status.insert(QStringLiteral("width"), m_pictureSize.width());
        status.insert(QStringLiteral("height"), m_pictureSize.height());
        status.insert(QStringLiteral("codec"), m_codecName);
        status.insert(QStringLiteral("framesDecoded"), static_cast<double>(m_decoded));
        status.insert(QStringLiteral("framesShown"), static_cast<double>(m_shown));
        status.insert(QStringLiteral("framesDropped"), static_cast<double>(m_dropped));
        status.insert(QStringLiteral("streamTime"), static_cast<double>(m_streamTimeMs));
    }
    {
        std::lock_guard<std::mutex> lock(m_controlMutex);
        status.insert(QStringLiteral("paused"), m_paused);
        status.insert(QStringLiteral("speed"), m_speed);
    }
    status.insert(QStringLiteral("live"), m_live);
    status.insert(QStringLiteral("recording"), m_recorder->active());
    return status;
}

QString Player::snapshot(const QString& path, const QByteArray& format, QSize* size) const
{
    AVFrame* frame = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_slotMutex);
        if (m_lastFrame)
            frame = av_frame_clone(m_lastFrame);
    }
    if (!frame)
        return QStringLiteral("no picture yet");
    SwsContext* context = nullptr;
    const QSizeF display = displaySize(frame);
    const QImage image = toImage(frame, QSize(qRound(display.width()), frame->height), &context);
    sws_freeContext(context);
    av_frame_free(&frame);
    if (image.isNull())
        return QStringLiteral("cannot convert the picture");
    if (!image.save(path, format.constData(), format == "jpg" ? 90 : -1))
        return QStringLiteral("cannot write %1").arg(path);
    *size = image.size();
    return QString();
}

QString Player::startRecording(const QString& path, const char* format)
{
    AVCodecParameters* params = avcodec_parameters_alloc();
    AVRational timeBase{1, 1};
    {
        std::lock_guard<std::mutex> lock(m_slotMutex);
        if (!m_videoParams || !params || avcodec_parameters_copy(params, m_videoParams) < 0) {
            avcodec_parameters_free(&params);
            return QStringLiteral("no stream to record yet");
        }
        timeBase = AVRational{m_timeBaseNum, m_timeBaseDen};
    }
    if (m_recorder->active()) {
        avcodec_parameters_free(&params);
        return QStringLiteral("already recording");
    }
    const QString error = m_recorder->open(path, format, params, timeBase);
    avcodec_parameters_free(&params);
    return error;
}

QString Player::stopRecording(QString* path)
{
    return m_recorder->finish(path);
}

bool Player::isRecording() const
{
    return m_recorder->active();
}

bool Player::sleepInterruptibly(int ms)
{
    std::unique_lock<std::mutex> lock(m_controlMutex);
    return !m_control.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_abort.load(); });
}

int Player::interruptCallback(void* opaque)
{
    auto* self = static_cast<Player*>(opaque);
    if (self->m_abort)
        return 1;
    const qint64 deadline = self->m_deadlineMs.load();
    if (deadline && steadyMs() > deadline) {
        self->m_timedOut = true;
        return 1;
    }
    return 0;
}

void Player::run()
{
    int attemptsLeft = m_options.reconnectCount;
    int attempt = 0;
    bool lost = false; // the source went away and has not played since
    emitState(State::Connecting);
    for (;;) {
        bool played = false;
        QString reason;
        QString message;
        const bool ended = playOnce(&played, &reason, &message);
        if (m_abort)
            return;
        // Attempts to bring a lost stream back that fail, however they fail, leave
        // it lost; the message still says what the last one met.
        lost = reason == QLatin1String("disconnected") || (lost && !played && !ended);
        if (lost)
            reason = QStringLiteral("disconnected");
        // A live stream that was playing comes back, also when the camera ended it;
        // a source that never played stays failed.
        const bool retry = m_live && attemptsLeft > 0 && (played || attempt > 0);
        if (!retry) {
            if (ended)
                emitState(State::Ended);
            else
                emitState(State::Failed, reason, message);
            return;
        }
        --attemptsLeft;
        ++attempt;
        m_state = State::Reconnecting;
        QJsonObject event{{"state", "reconnecting"}, {"attempt", attempt}};
        if (!reason.isEmpty())
            event.insert(QStringLiteral("reason"), reason);
        emitEvent(event);
        if (!sleepInterruptibly(m_options.reconnectDelayMs))
            return;
    }
}

// One connection: open, decode until the end, an error or stop. True when the
// source came to its end; otherwise *reason and *message say what failed.
// *played when a picture was shown.
bool Player::playOnce(bool* played, QString* reason, QString* message)
{
    m_timedOut = false;
    auto fail = [&](const QString& why, const QString& what) {
        *reason = why;
        *message = what;
        return false;
    };

    AVFormatContext* input = avformat_alloc_context();
    if (!input) {
        return fail(QStringLiteral("error"), QStringLiteral("out of memory"));
    }
    input->interrupt_callback.callback = &Player::interruptCallback;
    input->interrupt_callback.opaque = this;
    m_endSignalled = false;
    input->opaque = &m_endSignalled;

    AVDictionary* options = nullptr;
    QByteArray source;
    if (m_network) {
        source = m_options.url.toUtf8();
        // Nothing beyond what decoding needs, as ffplay -fflags nobuffer.
        av_dict_set(&options, "fflags", "nobuffer", 0);
        if (m_live) {
            av_dict_set(&options, "rtsp_transport", m_options.rtspOverTcp ? "tcp" : "udp", 0);
            av_dict_set(&options, "protocol_whitelist", "rtsp,rtp,srtp,udp,tcp,tls,http,https,crypto", 0);
        } else {
            av_dict_set(&options, "protocol_whitelist", kHttpProtocols, 0);
        }
    } else {
        // Local files only through the file protocol: no "concat:" or "pipe:" tricks.
        source = QByteArray("file:") + QFile::encodeName(m_options.url);
        av_dict_set(&options, "protocol_whitelist", "file", 0);
    }

    m_deadlineMs = steadyMs() + kConnectTimeoutMs;
    // An HTTP body is probed here, so that only formats of one stream play:
    // a playlist (HLS, a concat list) takes kilobytes of memory per line of
    // text and opens every URL it lists, which a hostile server can make endless.
    AVIOContext* body = nullptr;
    const AVInputFormat* format = nullptr;
    if (m_network && !m_live) {
        AVDictionary* bodyOptions = nullptr;
        av_dict_set(&bodyOptions, "protocol_whitelist", kHttpProtocols, 0);
        int error = avio_open2(&body, source.constData(), AVIO_FLAG_READ, &input->interrupt_callback, &bodyOptions);
        av_dict_free(&bodyOptions);
        if (error >= 0)
            error = av_probe_input_buffer2(body, &format, source.constData(), input, 0, 0);
        if (error < 0 || !format || av_match_list(format->name, kHttpFormats, ',') <= 0) {
            const QString name = format ? QLatin1String(format->name) : QString();
            avio_closep(&body);
            avformat_free_context(input);
            av_dict_free(&options);
            if (error < 0 || !format)
                return fail(reasonOf(error, m_timedOut), errorText(error));
            return fail(QStringLiteral("unsupportedCodec"), QStringLiteral("%1 is not played over HTTP").arg(name));
        }
        input->pb = body;
        input->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    int error = avformat_open_input(&input, source.constData(), format, &options);
    av_dict_free(&options);
    if (error < 0) {
        // avformat_open_input frees the context on failure, not the body.
        avio_closep(&body);
        return fail(reasonOf(error, m_timedOut), errorText(error));
    }

    AVCodecContext* decoder = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto cleanup = [&] {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        avformat_close_input(&input);
        avio_closep(&body);
        m_deadlineMs = 0;
    };

    // RTSP describes its streams in the session description: probing would
    // only hold back the first picture.
    if (!m_live) {
        input->probesize = 2 * 1024 * 1024;
        input->max_analyze_duration = 2 * AV_TIME_BASE;
        error = avformat_find_stream_info(input, nullptr);
        if (error < 0) {
            cleanup();
            return fail(reasonOf(error, m_timedOut), errorText(error));
        }
    }

    const int videoIndex = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = nullptr;
    if (videoIndex >= 0)
        codec = avcodec_find_decoder(input->streams[videoIndex]->codecpar->codec_id);
    if (!codec) {
        const QString what = videoIndex < 0
            ? QStringLiteral("no video stream")
            : QStringLiteral("no decoder for %1")
                  .arg(QLatin1String(avcodec_get_name(input->streams[videoIndex]->codecpar->codec_id)));
        cleanup();
        return fail(QStringLiteral("unsupportedCodec"), what);
    }
    AVStream* stream = input->streams[videoIndex];
    decoder = avcodec_alloc_context3(codec);
    if (!decoder || avcodec_parameters_to_context(decoder, stream->codecpar) < 0) {
        cleanup();
        return fail(QStringLiteral("error"), QStringLiteral("cannot set up the decoder"));
    }
    decoder->pkt_timebase = stream->time_base;
    decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Joining a live stream between key frames must not show grey smears until the next one.
    decoder->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
    // Frame threads hold pictures back by one frame each: live streams decode by slices only.
    decoder->thread_count = 0;
    decoder->thread_type = m_live ? FF_THREAD_SLICE : (FF_THREAD_FRAME | FF_THREAD_SLICE);
    error = avcodec_open2(decoder, codec, nullptr);
    if (error < 0) {
        cleanup();
        return fail(QStringLiteral("unsupportedCodec"), errorText(error));
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (static_cast<int>(i) != videoIndex)
            input->streams[i]->discard = AVDISCARD_ALL;
    }
    {
        std::lock_guard<std::mutex> lock(m_slotMutex);
        avcodec_parameters_free(&m_videoParams);
        m_videoParams = avcodec_parameters_alloc();
        if (m_videoParams)
            avcodec_parameters_copy(m_videoParams, stream->codecpar);
        m_timeBaseNum = stream->time_base.num;
        m_timeBaseDen = stream->time_base.den;
        m_codecName = QLatin1String(codec->name);
    }
    {
        std::lock_guard<std::mutex> lock(m_controlMutex);
        m_resetClock = true;
    }

    auto deliver = [&]() -> bool {
        for (;;) {
            const int received = avcodec_receive_frame(decoder, frame);
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return true;
            if (received < 0)
                return true; // a broken picture; the next key frame repairs it
            const int64_t pts = frame->best_effort_timestamp;
            const qint64 ptsUs = pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                                       : av_rescale_q(pts, stream->time_base, AVRational{1, 1000000});
            if (!waitToShow(ptsUs)) {
                av_frame_unref(frame);
                return false;
            }
            showFrame(frame, ptsUs);
            av_frame_unref(frame);
            if (!*played) {
                *played = true;
                emitState(State::Playing);
            }
        }
    };

    QString failure;
    int failureError = 0;
    for (;;) {
        if (m_abort)
            break;
        if (m_network)
            m_deadlineMs = steadyMs() + kReadTimeoutMs;
        error = av_read_frame(input, packet);
        if (error < 0 && m_network && !m_timedOut && connectionLost(error, m_live && !m_endSignalled)) {
            failureError = error;
            failure = QStringLiteral("disconnected");
            break;
        }
        if (error == AVERROR_EOF || (error < 0 && !m_network && avio_feof(input->pb))) {
            // A file's end: what the decoder still holds comes out too.
            avcodec_send_packet(decoder, nullptr);
            // Data that never made a picture is no video.
            if (deliver() && !m_abort && !*played) {
                failure = QStringLiteral("invalidData");
                failureError = AVERROR_INVALIDDATA;
            }
            break;
        }
        if (error == AVERROR(EAGAIN))
            continue;
        if (error < 0) {
            failureError = error;
            failure = reasonOf(error, m_timedOut);
            break;
        }
        if (packet->stream_index == videoIndex) {
            // Dimensions RTSP leaves out come from the decoder, and muxers need them.
            if (m_recorder->active() && stream->codecpar->width == 0 && decoder->width > 0) {
                stream->codecpar->width = decoder->width;
                stream->codecpar->height = decoder->height;
            }
            m_recorder->write(packet);
            const int sent = avcodec_send_packet(decoder, packet);
            av_packet_unref(packet);
            if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
                failureError = sent;
                failure = reasonOf(sent, false);
                break;
            }
            if (!deliver())
                break;
            if (decoder->width > 0 && m_videoParams && !m_videoParams->width) {
                std::lock_guard<std::mutex> lock(m_slotMutex);
                m_videoParams->width = decoder->width;
                m_videoParams->height = decoder->height;
            }
        } else {
            av_packet_unref(packet);
        }
    }
    cleanup();
    // A dropped live stream closes its recording: the next connection starts its clock afresh.
    if (m_live) {
        QString ignored;
        m_recorder->finish(&ignored);
    }
    if (!failure.isEmpty())
        return fail(failure, errorText(failureError));
    return true;
}

// Paces file and HTTP sources to their timestamps and the speed, and holds
// them while paused; false when stopped meanwhile.
bool Player::waitToShow(qint64 ptsUs)
{
    std::unique_lock<std::mutex> lock(m_controlMutex);
    for (;;) {
        if (m_abort)
            return false;
        if (m_paused) {
            // Before the first picture a paused player still shows one, so the pane is not empty.
            if (m_steps > 0 || m_streamTimeMs < 0) {
                if (m_steps > 0)
                    --m_steps;
                m_resetClock = true;
                return true;
            }
            m_control.wait(lock);
            continue;
        }
        if (m_live || ptsUs == AV_NOPTS_VALUE)
            return true;
        const qint64 now = steadyUs();
        if (m_resetClock) {
            m_anchorWallUs = now;
            m_anchorPtsUs = ptsUs;
            m_resetClock = false;
            return true;
        }
        const qint64 due = m_anchorWallUs + static_cast<qint64>((ptsUs - m_anchorPtsUs) / m_speed);
        // Timestamps that jump (a new segment, a broken file) restart the clock instead of stalling.
        if (due - now > 5 * 1000000 || now - due > 5 * 1000000) {
            m_resetClock = true;
            continue;
        }
        if (now >= due)
            return true;
        m_control.wait_for(lock, std::chrono::microseconds(due - now));
    }
}

void Player::showFrame(AVFrame* frame, qint64 ptsUs)
{
    QSize target;
    bool keepAspect;
    QRectF zoom;
    {
        std::lock_guard<std::mutex> lock(m_viewMutex);
        target = m_target;
        keepAspect = m_keepAspect;
        zoom = m_zoom;
    }
    {
        std::lock_guard<std::mutex> lock(m_slotMutex);
        if (!m_lastFrame)
            m_lastFrame = av_frame_alloc();
        if (m_lastFrame) {
            av_frame_unref(m_lastFrame);
            av_frame_ref(m_lastFrame, frame);
        }
        m_pictureSize = QSize(frame->width, frame->height);
        if (ptsUs != AV_NOPTS_VALUE)
            m_streamTimeMs = ptsUs / 1000;
        else if (m_streamTimeMs < 0)
            m_streamTimeMs = 0;
    }

    // The zoomed part is cut out of the decoded picture before scaling, so only it is scaled.
    AVFrame* view = frame;
    AVFrame* cropped = nullptr;
    if (!zoom.isEmpty()) {
        cropped = av_frame_clone(frame);
        if (cropped) {
            const QRectF r = zoom.intersected(QRectF(0, 0, 1, 1));
            cropped->crop_left = static_cast<size_t>(r.left() * frame->width);
            cropped->crop_top = static_cast<size_t>(r.top() * frame->height);
            cropped->crop_right = static_cast<size_t>((1 - r.right()) * frame->width);
            cropped->crop_bottom = static_cast<size_t>((1 - r.bottom()) * frame->height);
            if (cropped->crop_left + cropped->crop_right < static_cast<size_t>(frame->width) - 1
                && cropped->crop_top + cropped->crop_bottom < static_cast<size_t>(frame->height) - 1
                && av_frame_apply_cropping(cropped, AV_FRAME_CROP_UNALIGNED) >= 0)
                view = cropped;
        }
    }

    QSize size = target;
    if (keepAspect && !target.isEmpty()) {
        const QSizeF display = displaySize(view);
        size = display.scaled(QSizeF(target), Qt::KeepAspectRatio).toSize().expandedTo(QSize(1, 1));
    }
    QImage image = toImage(view, size, &m_scaler);
    av_frame_free(&cropped);

    {
        std::lock_guard<std::mutex> lock(m_slotMutex);
        ++m_decoded;
        if (image.isNull())
            return;
        if (m_slotFresh)
            ++m_dropped;
        m_slot = std::move(image);
        m_slotFresh = true;
    }
    if (!m_updatePending.exchange(true)) {
        std::lock_guard<std::mutex> lock(m_sinkMutex);
        if (m_frameReady)
            m_frameReady();
    }
}

} // namespace vcengine
