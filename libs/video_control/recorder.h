#pragma once

#include "engine_log.h"
#include "ffmpeg_common.h"
#include "player_core.h"

#include <QFile>
#include <QString>

#include <mutex>

namespace vcengine {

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

} // namespace vcengine
