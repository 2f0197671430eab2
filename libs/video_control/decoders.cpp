#include "decoders.h"

#include <chrono>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace vcengine {

AVCodecContext* openDecoder(const AVStream* stream, bool live, int* error)
{
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
        *error = AVERROR_DECODER_NOT_FOUND;
        return nullptr;
    }
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    if (!decoder) {
        *error = AVERROR(ENOMEM);
        return nullptr;
    }
    *error = avcodec_parameters_to_context(decoder, stream->codecpar);
    if (*error < 0) {
        avcodec_free_context(&decoder);
        return nullptr;
    }
    decoder->pkt_timebase = stream->time_base;
    if (codec->type == AVMEDIA_TYPE_VIDEO) {
        // Joining a live stream between key frames must not show grey smears until the next one.
        decoder->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
        decoder->thread_count = 0;
        if (!live) {
            // Frame threads, where FFmpeg's H.264 decoder conceals lost data
            // (it does not with slice threads, which low delay would choose).
            decoder->thread_type = FF_THREAD_FRAME;
        } else {
            decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
            // Frame threads hold pictures back by a frame each, and with slice
            // threads the H.264 decoder leaves lost slices unconcealed (blocks
            // of whatever the picture's memory held): a live H.264 stream
            // decodes on one thread, as cameras send one slice a picture anyway.
            if (codec->id == AV_CODEC_ID_H264)
                decoder->thread_count = 1;
            else
                decoder->thread_type = FF_THREAD_SLICE;
        }
    }
    *error = avcodec_open2(decoder, codec, nullptr);
    if (*error < 0) {
        avcodec_free_context(&decoder);
        return nullptr;
    }
    return decoder;
}

// ---- Video -------------------------------------------------------------------

VideoDecoder::VideoDecoder(Connection& connection, AVCodecContext* decoder)
    : m_connection(connection)
    , m_decoder(decoder)
{
}

void VideoDecoder::run()
{
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame) {
        m_connection.fail(QStringLiteral("error"), QStringLiteral("out of memory"));
        return;
    }
    const bool live = m_connection.core.live;
    for (;;) {
        const int got = m_connection.packets.get(PacketQueues::Video, packet.get());
        if (got < 0)
            return;
        // At the end, what the decoder still holds comes out too.
        const int sent = avcodec_send_packet(m_decoder, got ? packet.get() : nullptr);
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA && sent != AVERROR_EOF) {
            m_connection.fail(reasonOf(sent, false), errorText(sent));
            return;
        }
        for (;;) {
            const int received = avcodec_receive_frame(m_decoder, frame.get());
            if (received == AVERROR_EOF) {
                m_connection.pictures.pushEnd();
                return;
            }
            // EAGAIN: wants more; other errors: a broken picture the next key frame repairs.
            if (received < 0)
                break;
            AVFrame* picture = av_frame_alloc();
            if (!picture) {
                av_frame_unref(frame.get());
                continue;
            }
            av_frame_move_ref(picture, frame.get());
            int dropped = 0;
            if (!m_connection.pictures.push(picture, live, &dropped))
                return;
            if (dropped)
                m_connection.core.countDropped(dropped);
        }
        if (!got) {
            m_connection.pictures.pushEnd();
            return;
        }
    }
}

// ---- Sound -------------------------------------------------------------------

AudioDecoder::AudioDecoder(Connection& connection, AVCodecContext* decoder, SoundFeed& feed)
    : m_connection(connection)
    , m_decoder(decoder)
    , m_feed(feed)
{
}

AudioDecoder::~AudioDecoder()
{
    swr_free(&m_resampler);
    av_channel_layout_uninit(&m_inLayout);
}

bool AudioDecoder::wanted() const
{
    if (!m_feed.wanted())
        return false;
    if (m_connection.core.live)
        return true;
    // Sound is heard at its own pace only.
    std::lock_guard<std::mutex> lock(m_connection.core.controlMutex);
    return m_connection.core.speed == 1.0;
}

void AudioDecoder::waitUntilDue(int64_t ptsUs)
{
    PlayerCore& core = m_connection.core;
    std::unique_lock<std::mutex> lock(core.controlMutex);
    while (!core.aborted && !m_connection.stopping && ptsUs != kNoTime) {
        if (m_feed.wanted() && core.speed == 1.0)
            return;
        if (core.streamClock.valid() && ptsUs <= core.streamClock.at(steadyUs()))
            return;
        // Also wakes for the sound being opened, which tells no one here.
        core.changed.wait_for(lock, std::chrono::milliseconds(20));
    }
}

void AudioDecoder::run()
{
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame)
        return;
    bool skipped = true; // packets went by undecoded since the decoder last ran
    for (;;) {
        const int got = m_connection.packets.get(PacketQueues::Audio, packet.get());
        if (got <= 0)
            return;
        // Not heard: the packets go by undecoded, which costs next to nothing;
        // a file's as their time comes, so the queue keeps the sound to come
        // and the demuxer reads no further ahead than for the pictures.
        if (!wanted() && !m_connection.core.live)
            waitUntilDue(toUs(packet->pts, m_decoder->pkt_timebase));
        if (!wanted()) {
            av_packet_unref(packet.get());
            skipped = true;
            continue;
        }
        if (skipped) {
            avcodec_flush_buffers(m_decoder);
            skipped = false;
        }
        const int sent = avcodec_send_packet(m_decoder, packet.get());
        av_packet_unref(packet.get());
        // Broken sound is skipped, never the connection's failure.
        if (sent < 0 && sent != AVERROR(EAGAIN))
            continue;
        while (avcodec_receive_frame(m_decoder, frame.get()) >= 0) {
            const int64_t ptsUs = toUs(frame->best_effort_timestamp, m_decoder->pkt_timebase);
            QByteArray samples = convert(frame.get());
            av_frame_unref(frame.get());
            if (!samples.isEmpty())
                m_feed.push(std::move(samples), ptsUs, m_connection.stopping);
            if (m_connection.stopping)
                return;
        }
    }
}

QByteArray AudioDecoder::convert(const AVFrame* frame)
{
    if (frame->nb_samples <= 0 || frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0)
        return QByteArray();
    if (!m_resampler || frame->sample_rate != m_inRate || frame->format != m_inFormat
        || av_channel_layout_compare(&frame->ch_layout, &m_inLayout) != 0) {
        swr_free(&m_resampler);
        av_channel_layout_uninit(&m_inLayout);
        AVChannelLayout in{};
        // A layout the stream leaves unsaid is the usual one of its channel count.
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&in, frame->ch_layout.nb_channels);
        else if (av_channel_layout_copy(&in, &frame->ch_layout) < 0)
            return QByteArray();
        AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
        const int error = swr_alloc_set_opts2(&m_resampler, &out, AV_SAMPLE_FMT_S16, SoundFeed::kRate, &in,
                                              static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                              nullptr);
        av_channel_layout_uninit(&in);
        if (error < 0 || swr_init(m_resampler) < 0) {
            swr_free(&m_resampler);
            return QByteArray();
        }
        m_inRate = frame->sample_rate;
        m_inFormat = frame->format;
        av_channel_layout_copy(&m_inLayout, &frame->ch_layout);
    }
    const int capacity = swr_get_out_samples(m_resampler, frame->nb_samples);
    if (capacity <= 0)
        return QByteArray();
    QByteArray samples(capacity * SoundFeed::kBytesPerFrame, Qt::Uninitialized);
    auto* out = reinterpret_cast<uint8_t*>(samples.data());
    const int converted = swr_convert(m_resampler, &out, capacity, const_cast<const uint8_t**>(frame->extended_data),
                                      frame->nb_samples);
    if (converted <= 0)
        return QByteArray();
    samples.resize(converted * SoundFeed::kBytesPerFrame);
    return samples;
}

} // namespace vcengine
