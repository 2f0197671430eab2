/*
 * Records a stream into a file under one mutex; the *Locked methods expect it held. open builds
 * the output and its streams: video parameters copied, sound copied when the container takes its
 * codec, otherwise through an AudioConverter to AAC, otherwise left out. The file opens at once,
 * but writeVideo writes the header only at the first key frame, then rebases every timestamp to
 * start at zero and keeps dts strictly rising. writeAudio drops sound until then, and rebases what
 * follows to the first picture's time. finish flushes the converter and writes the trailer, and
 * removes the file when no picture was written.
 */
#include "recorder.h"

#include "engine_log.h"
#include "player_core.h"

#include <QFile>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <functional>

namespace vcengine {

// Sound a container does not take, made AAC: decoded, resampled into
// frames of the encoder's size, encoded.
class AudioConverter
{
public:
    using Sink = std::function<void(AVPacket*)>;

    // Frees whatever open got to; the fifo is freed only when it was allocated.
    ~AudioConverter()
    {
        avcodec_free_context(&m_decoder);
        avcodec_free_context(&m_encoder);
        swr_free(&m_resampler);
        if (m_fifo)
            av_audio_fifo_free(m_fifo);
        av_frame_free(&m_frame);
        av_frame_free(&m_decoded);
        av_packet_free(&m_packet);
    }

    // False on any failure; the caller then drops the converter and its destructor frees what was
    // made.
    bool open(const AVCodecParameters* in, AVRational timeBase, bool globalHeader)
    {
        const AVCodec* decoder = avcodec_find_decoder(in->codec_id);
        const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!decoder || !encoder || in->sample_rate <= 0 || in->ch_layout.nb_channels <= 0)
            return false;
        m_decoder = avcodec_alloc_context3(decoder);
        if (!m_decoder || avcodec_parameters_to_context(m_decoder, in) < 0)
            return false;
        // Lets the decoder read packet times in the source's time base.
        m_decoder->pkt_timebase = timeBase;
        if (avcodec_open2(m_decoder, decoder, nullptr) < 0)
            return false;

        m_encoder = avcodec_alloc_context3(encoder);
        if (!m_encoder)
            return false;
        // Planar float is what the resampler produces and the fifo holds, as well as what the
        // encoder takes.
        m_encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
        m_encoder->sample_rate = in->sample_rate;
        // Mono stays mono; more channels become two.
        const int channels = qMin(in->ch_layout.nb_channels, 2);
        av_channel_layout_default(&m_encoder->ch_layout, channels);
        // Enough for speech and more: 24 kbit/s a channel at 8 kHz, up to 64.
        m_encoder->bit_rate = qMin(64000, in->sample_rate * 3) * channels;
        // Encoder times count samples.
        m_encoder->time_base = AVRational{1, in->sample_rate};
        // Containers that keep codec headers up front need them as extradata.
        if (globalHeader)
            m_encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(m_encoder, encoder, nullptr) < 0)
            return false;
        // Starts with room for one encoder frame; writes grow it.
        m_fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, m_encoder->frame_size);
        m_frame = av_frame_alloc();
        m_decoded = av_frame_alloc();
        m_packet = av_packet_alloc();
        return m_fifo && m_frame && m_decoded && m_packet;
    }

    const AVCodecContext* encoder() const { return m_encoder; }

    // The packet's sound, encoded; startSample is where it goes in the file, in samples.
    void convert(const AVPacket* packet, int64_t startSample, const Sink& sink)
    {
        if (avcodec_send_packet(m_decoder, packet) < 0)
            return;
        // One packet may decode into several frames.
        while (avcodec_receive_frame(m_decoder, m_decoded) >= 0) {
            // Only the first decoded frame fixes the start, clamped to 0; later samples follow on
            // by count, so later startSample values are not used.
            if (m_nextPts == AV_NOPTS_VALUE)
                m_nextPts = qMax<int64_t>(0, startSample);
            if (resample(m_decoded) < 0) {
                av_frame_unref(m_decoded);
                return;
            }
            av_frame_unref(m_decoded);
            // Only whole encoder frames are encoded; the rest waits in the fifo for the next
            // packet or flush.
            while (av_audio_fifo_size(m_fifo) >= m_encoder->frame_size)
                encode(m_encoder->frame_size, sink);
        }
    }

    // What is left, then what the encoder holds.
    void flush(const Sink& sink)
    {
        // A final short frame, then a null frame to drain the encoder.
        if (av_audio_fifo_size(m_fifo) > 0)
            encode(av_audio_fifo_size(m_fifo), sink);
        if (avcodec_send_frame(m_encoder, nullptr) >= 0)
            drain(sink);
    }

private:
    int resample(const AVFrame* frame)
    {
        // Built once from the first decoded frame's layout, format and rate.
        if (!m_resampler) {
            AVChannelLayout in{};
            // An unspecified channel order is replaced by the default layout for that count.
            if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
                av_channel_layout_default(&in, frame->ch_layout.nb_channels);
            else
                av_channel_layout_copy(&in, &frame->ch_layout);
            const int error = swr_alloc_set_opts2(&m_resampler, &m_encoder->ch_layout, m_encoder->sample_fmt,
                                                  m_encoder->sample_rate, &in,
                                                  static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                                  nullptr);
            av_channel_layout_uninit(&in);
            if (error < 0 || swr_init(m_resampler) < 0)
                return -1;
        }
        // Room for every sample this frame and the resampler's buffered ones can yield.
        const int capacity = swr_get_out_samples(m_resampler, frame->nb_samples);
        if (capacity <= 0)
            return 0;
        uint8_t** planes = nullptr;
        if (av_samples_alloc_array_and_samples(&planes, nullptr, m_encoder->ch_layout.nb_channels, capacity,
                                               m_encoder->sample_fmt, 0)
            < 0)
            return -1;
        const int converted = swr_convert(m_resampler, planes, capacity,
                                          const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        int result = converted;
        // Only converted samples reach the fifo; a negative result tells convert to stop.
        if (converted > 0)
            result = av_audio_fifo_write(m_fifo, reinterpret_cast<void**>(planes), converted);
        // The sample buffer is freed through its first plane, then the plane array.
        av_freep(&planes[0]);
        av_freep(&planes);
        return result;
    }

    void encode(int samples, const Sink& sink)
    {
        // Drops the previous frame's buffer before a new one is allocated.
        av_frame_unref(m_frame);
        m_frame->nb_samples = samples;
        m_frame->format = m_encoder->sample_fmt;
        m_frame->sample_rate = m_encoder->sample_rate;
        av_channel_layout_copy(&m_frame->ch_layout, &m_encoder->ch_layout);
        if (av_frame_get_buffer(m_frame, 0) < 0
            || av_audio_fifo_read(m_fifo, reinterpret_cast<void**>(m_frame->data), samples) < samples) {
            // Those samples are lost rather than piling up.
            av_audio_fifo_drain(m_fifo, qMin(samples, av_audio_fifo_size(m_fifo)));
            return;
        }
        // Consecutive sample counts: from 0 with 1024-sample frames, pts go 0, 1024, 2048.
        m_frame->pts = m_nextPts;
        m_nextPts += samples;
        if (avcodec_send_frame(m_encoder, m_frame) >= 0)
            drain(sink);
    }

    void drain(const Sink& sink)
    {
        // Each packet reaches the sink in the encoder's sample time base, then is released.
        while (avcodec_receive_packet(m_encoder, m_packet) >= 0) {
            sink(m_packet);
            av_packet_unref(m_packet);
        }
    }

    AVCodecContext* m_decoder = nullptr;
    AVCodecContext* m_encoder = nullptr;
    SwrContext* m_resampler = nullptr;
    AVAudioFifo* m_fifo = nullptr;
    AVFrame* m_frame = nullptr;
    AVFrame* m_decoded = nullptr;
    AVPacket* m_packet = nullptr;
    int64_t m_nextPts = AV_NOPTS_VALUE; // in samples
};

Recorder::Recorder() = default;

// Closes any open recording properly, writing its trailer; the message is ignored.
Recorder::~Recorder()
{
    QString ignored;
    finish(&ignored);
}

QString Recorder::open(const QString& path, const char* format, const Track& video, const Track& audio)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reset so finish reports on this recording only.
    m_failed = false;
    const QByteArray file = QFile::encodeName(path);
    int error = avformat_alloc_output_context2(&m_output, nullptr, format, file.constData());
    if (error < 0 || !m_output)
        return QStringLiteral("cannot record as %1: %2").arg(QLatin1String(format), errorText(error));
    // A camera whose sound stops holds back at most this much of its pictures.
    m_output->max_interleave_delta = AV_TIME_BASE;
    m_video = avformat_new_stream(m_output, nullptr);
    if (!m_video || avcodec_parameters_copy(m_video->codecpar, video.params) < 0) {
        closeLocked();
        return QStringLiteral("cannot set up the recording");
    }
    // Cleared so the muxer chooses the tag for its own container, not the source's.
    m_video->codecpar->codec_tag = 0;
    m_video->time_base = video.timeBase;
    m_videoTimeBase = video.timeBase;

    if (audio.params) {
        // Only a result of 1 means the container stores the codec; anything else means conversion.
        const bool copied = avformat_query_codec(m_output->oformat, audio.params->codec_id, FF_COMPLIANCE_NORMAL) == 1;
        std::unique_ptr<AudioConverter> converter;
        if (!copied) {
            converter = std::make_unique<AudioConverter>();
            // When conversion fails the file is still recorded, with no sound stream.
            if (!converter->open(audio.params, audio.timeBase, m_output->oformat->flags & AVFMT_GLOBALHEADER)) {
                qCWarning(lcEngine) << "recording" << path << "without its sound:"
                                    << avcodec_get_name(audio.params->codec_id) << "cannot be converted";
                converter.reset();
            }
        }
        if (copied || converter) {
            m_audio = avformat_new_stream(m_output, nullptr);
            const int set = !m_audio ? -1
                : converter         ? avcodec_parameters_from_context(m_audio->codecpar, converter->encoder())
                                    : avcodec_parameters_copy(m_audio->codecpar, audio.params);
            if (set < 0) {
                closeLocked();
                return QStringLiteral("cannot set up the recording");
            }
            m_audio->codecpar->codec_tag = 0;
            // Converted sound's stream counts samples; m_audioTimeBase stays the source's, as
            // incoming packets are in it.
            m_audio->time_base = converter ? converter->encoder()->time_base : audio.timeBase;
            m_audioTimeBase = audio.timeBase;
            m_converter = std::move(converter);
        }
    }
    // Opened now; the header still waits for a key frame. On failure nothing remains open and no
    // path is kept.
    error = avio_open2(&m_output->pb, file.constData(), AVIO_FLAG_WRITE, nullptr, nullptr);
    if (error < 0) {
        closeLocked();
        return QStringLiteral("cannot write %1: %2").arg(path, errorText(error));
    }
    // Set only on success; finish returns it and removes that file when nothing played.
    m_path = path;
    return QString();
}

void Recorder::writeVideo(const AVPacket* packet)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_output)
        return;
    if (!m_headerWritten) {
        // Pictures before the first key frame are skipped, and writeAudio drops sound until the
        // header exists.
        if (!(packet->flags & AV_PKT_FLAG_KEY))
            return;
        AVDictionary* options = nullptr;
        // Every write reaches the file at once.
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
        // The path stays while the output is closed, so finish reports the failure and removes the
        // file.
        if (error < 0) {
            qCWarning(lcEngine) << "recording" << m_path << "cannot start";
            m_failed = true;
            closeLocked();
            return;
        }
        m_headerWritten = true;
        // Prefers dts, the same order the rebasing below uses.
        m_first = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
        m_firstUs = toUs(m_first, m_videoTimeBase);
    }
    AVPacket* copy = av_packet_clone(packet);
    if (!copy)
        return;
    // The file starts at zero; RTP often leaves dts unset, and muxers want it rising.
    if (copy->dts == AV_NOPTS_VALUE)
        copy->dts = copy->pts;
    if (copy->pts == AV_NOPTS_VALUE)
        copy->pts = copy->dts;
    // No time at all: the packet takes the last dts (0 at first) and the step below moves it on.
    if (copy->dts == AV_NOPTS_VALUE) {
        copy->dts = copy->pts = m_lastDts == AV_NOPTS_VALUE ? 0 : m_lastDts;
    } else if (m_first != AV_NOPTS_VALUE) {
        copy->dts -= m_first;
        copy->pts -= m_first;
    }
    const qint64 now = steadyUs();
    // Timestamps stuck at 0 in a 1/90000 time base, pictures 40 ms apart: the second gets 0 +
    // 3600, the third 3600 + 3600 = 7200. qMax keeps a step of at least 1 when arrivals share a
    // microsecond.
    if (m_lastDts != AV_NOPTS_VALUE && copy->dts <= m_lastDts) {
        // Timestamps that stand still (some cameras stamp every picture alike): the
        // pictures' arrival paces the file instead, so it does not play them all at
        // once, and its fragments and clusters still close about every second.
        const int64_t gap = av_rescale_q(now - m_lastWriteUs, AVRational{1, 1000000}, m_videoTimeBase);
        copy->dts = m_lastDts + qMax<int64_t>(1, gap);
    }
    // A pts before its dts is not accepted by muxers.
    if (copy->pts < copy->dts)
        copy->pts = copy->dts;
    // Kept in the source's time base, before rescaling.
    m_lastDts = copy->dts;
    m_lastWriteUs = now;
    copy->stream_index = m_video->index;
    copy->pos = -1;
    // The muxer may have changed the stream's time base when writing the header.
    av_packet_rescale_ts(copy, m_videoTimeBase, m_video->time_base);
    // Counts written pictures only; finish judges the file by it.
    if (av_interleaved_write_frame(m_output, copy) >= 0)
        ++m_packets;
    av_packet_free(&copy);
}

void Recorder::writeAudio(const AVPacket* packet)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Sound starts with the first picture.
    if (!m_output || !m_headerWritten || !m_audio || m_firstUs == kNoTime)
        return;
    const int64_t startUs = toUs(packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts, m_audioTimeBase);
    // Compared in microseconds, as the two tracks have different time bases.
    if (startUs == kNoTime || startUs < m_firstUs)
        return;
    if (m_converter) {
        // Sound at 10.5 s with the first picture at 10.0 s and 8000 Hz encoding starts at sample
        // 4000.
        const int64_t startSample =
            av_rescale_q(startUs - m_firstUs, AVRational{1, 1000000}, m_converter->encoder()->time_base);
        // The sink runs while this lock is held, which writeAudioLocked relies on.
        m_converter->convert(packet, startSample, [this](AVPacket* encoded) { writeAudioLocked(encoded); });
        return;
    }
    AVPacket* copy = av_packet_clone(packet);
    if (!copy)
        return;
    // The first picture's time in the sound's own time base.
    const int64_t offset = av_rescale_q(m_firstUs, AVRational{1, 1000000}, m_audioTimeBase);
    if (copy->pts == AV_NOPTS_VALUE)
        copy->pts = copy->dts;
    if (copy->dts == AV_NOPTS_VALUE)
        copy->dts = copy->pts;
    copy->pts -= offset;
    copy->dts -= offset;
    av_packet_rescale_ts(copy, m_audioTimeBase, m_audio->time_base);
    writeAudioLocked(copy);
    av_packet_free(&copy);
}

// A packet in the audio stream's time base.
void Recorder::writeAudioLocked(AVPacket* packet)
{
    // Converted packets arrive in the encoder's sample time base; copied ones are already
    // rescaled.
    if (m_converter)
        av_packet_rescale_ts(packet, m_converter->encoder()->time_base, m_audio->time_base);
    // Muxers want it rising; sound that jumps back is dropped.
    if (m_lastAudioDts != AV_NOPTS_VALUE && packet->dts <= m_lastAudioDts)
        return;
    m_lastAudioDts = packet->dts;
    packet->stream_index = m_audio->index;
    packet->pos = -1;
    // Sound writes are not counted.
    av_interleaved_write_frame(m_output, packet);
}

QString Recorder::finish(QString* path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    *path = m_path;
    // A failed header leaves the path but no output, so that case still goes on to report and
    // remove.
    if (!m_output && m_path.isEmpty())
        return QStringLiteral("not recording");
    // Taken before closeLocked resets the counters.
    const bool written = m_headerWritten && m_packets > 0;
    if (m_headerWritten) {
        // The converter is flushed before the trailer so its last samples go in the file.
        if (m_converter)
            m_converter->flush([this](AVPacket* encoded) { writeAudioLocked(encoded); });
        av_write_trailer(m_output);
    }
    closeLocked();
    const QString recorded = m_path;
    m_path.clear();
    // No written picture: the file is removed and the reason follows m_failed.
    if (!written) {
        QFile::remove(recorded);
        return m_failed ? QStringLiteral("the stream could not be recorded")
                        : QStringLiteral("no key frame arrived while recording");
    }
    return QString();
}

bool Recorder::active() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // True from a successful open until finish, or until the header fails.
    return m_output != nullptr;
}

// Leaves m_path and m_failed for finish and open to manage.
void Recorder::closeLocked()
{
    if (m_output) {
        if (m_output->pb)
            avio_closep(&m_output->pb);
        avformat_free_context(m_output);
    }
    m_output = nullptr;
    m_video = nullptr;
    m_audio = nullptr;
    m_converter.reset();
    m_headerWritten = false;
    m_packets = 0;
    m_lastDts = AV_NOPTS_VALUE;
    m_lastAudioDts = AV_NOPTS_VALUE;
    m_first = AV_NOPTS_VALUE;
    m_firstUs = AV_NOPTS_VALUE;
}

} // namespace vcengine
