#include "demuxer.h"

#include <QFile>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
}

namespace vcengine {

namespace {

constexpr char kHttpProtocols[] = "http,https,tcp,tls,crypto";
// Demuxers of single streams a camera or web server sends over HTTP (matched
// against any of a demuxer's names, so "mov" covers MP4).
constexpr char kHttpFormats[] = "mpjpeg,mjpeg,jpeg_pipe,mov,matroska,flv,mpegts,avi,h264,hevc,mpeg,asf";

} // namespace

Demuxer::Demuxer(Connection& connection)
    : m_connection(connection)
    , m_core(connection.core)
{
}

Demuxer::~Demuxer()
{
    avformat_close_input(&m_input);
    avio_closep(&m_body);
}

int Demuxer::interrupted(void* opaque)
{
    auto* self = static_cast<Demuxer*>(opaque);
    if (self->m_core.aborted || self->m_connection.stopping)
        return 1;
    const int64_t deadline = self->m_deadlineUs.load();
    if (deadline && steadyUs() > deadline) {
        self->m_timedOut = true;
        return 1;
    }
    return 0;
}

bool Demuxer::open(Outcome* outcome)
{
    auto fail = [&](const QString& reason, const QString& message) {
        outcome->reason = reason;
        outcome->message = message;
        m_deadlineUs = 0;
        return false;
    };
    const PlayOptions& options = m_core.options;
    AVFormatContext* input = avformat_alloc_context();
    if (!input)
        return fail(QStringLiteral("error"), QStringLiteral("out of memory"));
    input->interrupt_callback.callback = &Demuxer::interrupted;
    input->interrupt_callback.opaque = this;
    input->opaque = &m_endSignalled;

    AVDictionary* dictionary = nullptr;
    QByteArray source;
    if (m_core.network) {
        source = options.url.toUtf8();
        // Nothing beyond what decoding needs, as ffplay -fflags nobuffer.
        av_dict_set(&dictionary, "fflags", "nobuffer", 0);
        if (m_core.live) {
            av_dict_set(&dictionary, "rtsp_transport", options.rtspOverTcp ? "tcp" : "udp", 0);
            av_dict_set(&dictionary, "protocol_whitelist", "rtsp,rtp,srtp,udp,tcp,tls,http,https,crypto", 0);
        } else {
            av_dict_set(&dictionary, "protocol_whitelist", kHttpProtocols, 0);
        }
    } else {
        // Local files only through the file protocol: no "concat:" or "pipe:" tricks.
        source = QByteArray("file:") + QFile::encodeName(options.url);
        av_dict_set(&dictionary, "protocol_whitelist", "file", 0);
    }

    m_deadlineUs = steadyUs() + int64_t(kConnectTimeoutMs) * 1000;
    // An HTTP body is probed here, so that only formats of one stream play:
    // a playlist (HLS, a concat list) takes kilobytes of memory per line of
    // text and opens every URL it lists, which a hostile server can make endless.
    const AVInputFormat* format = nullptr;
    if (m_core.network && !m_core.live) {
        AVDictionary* bodyOptions = nullptr;
        av_dict_set(&bodyOptions, "protocol_whitelist", kHttpProtocols, 0);
        int error = avio_open2(&m_body, source.constData(), AVIO_FLAG_READ, &input->interrupt_callback, &bodyOptions);
        av_dict_free(&bodyOptions);
        if (error >= 0)
            error = av_probe_input_buffer2(m_body, &format, source.constData(), input, 0, 0);
        if (error < 0 || !format || av_match_list(format->name, kHttpFormats, ',') <= 0) {
            const QString name = format ? QLatin1String(format->name) : QString();
            avformat_free_context(input);
            av_dict_free(&dictionary);
            if (error < 0 || !format)
                return fail(reasonOf(error, m_timedOut), errorText(error));
            return fail(QStringLiteral("unsupportedCodec"), QStringLiteral("%1 is not played over HTTP").arg(name));
        }
        input->pb = m_body;
        input->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    int error = avformat_open_input(&input, source.constData(), format, &dictionary);
    av_dict_free(&dictionary);
    if (error < 0) // avformat_open_input frees the context on failure, not the body
        return fail(reasonOf(error, m_timedOut), errorText(error));
    m_input = input;

    // RTSP describes its streams in the session description: probing would
    // only hold back the first picture.
    if (!m_core.live) {
        m_input->probesize = 2 * 1024 * 1024;
        m_input->max_analyze_duration = 2 * AV_TIME_BASE;
        error = avformat_find_stream_info(m_input, nullptr);
        if (error < 0)
            return fail(reasonOf(error, m_timedOut), errorText(error));
    }
    m_deadlineUs = 0;
    return true;
}

int Demuxer::read(AVPacket* packet)
{
    if (m_core.network)
        m_deadlineUs = steadyUs() + int64_t(kReadTimeoutMs) * 1000;
    const int error = av_read_frame(m_input, packet);
    m_deadlineUs = 0;
    return error;
}

bool Demuxer::lost(int error) const
{
    return m_core.network && !m_timedOut && connectionLost(error, m_core.live && !m_endSignalled);
}

} // namespace vcengine
