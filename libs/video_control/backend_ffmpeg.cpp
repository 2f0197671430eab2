// The FFmpeg backend: for each connection a pipeline as ffplay and mpv build
// theirs. The player's thread demuxes into bounded packet queues (one per
// decoded stream, packet_queue.h) and taps the recorder; a video decoder
// fills a small picture queue; a presenter shows each picture at its time by
// the pane's clock (presenter.h); an audio decoder fills the pane's sound
// feed, which the sound output plays while the pane is heard
// (sound_output.h). What outlives a connection — the last picture, the
// recording, the sound feed — is kept here.
#include "backend.h"

#include "decoders.h"
#include "demuxer.h"
#include "engine_log.h"
#include "presenter.h"
#include "recorder.h"
#include "sound_output.h"

#include <QJsonArray>

extern "C" {
#include <libswscale/swscale.h>
}

#include <thread>

namespace vcengine {

namespace {

// One per player. playOnce runs connection after connection on the player's thread, while abort,
// sound, snapshot and recording calls come from other threads. m_mutex guards the current
// connection, the copied stream parameters and the sound track.
class FfmpegBackend final : public Backend
{
public:
    // The sound feed is made once, bound to the core, and kept across connections.
    explicit FfmpegBackend(const std::shared_ptr<PlayerCore>& core)
        : m_core(core)
        , m_feed(std::make_shared<SoundFeed>(core))
    {
    }

    ~FfmpegBackend() override
    {
        // Sound output stops using the feed before the parameter copies are freed;
        // avcodec_parameters_free accepts null.
        sound::stop(m_feed.get());
        avcodec_parameters_free(&m_videoParams);
        avcodec_parameters_free(&m_audioParams);
    }

    Outcome playOnce() override;

    // The shared pointer is copied under the lock and stopped outside it. The connection then
    // stays alive even if playOnce drops m_connection meanwhile, and Connection::stop, which takes
    // the core's control mutex, never runs under m_mutex. With no connection open, only the sound
    // is stopped.
    void abort() override
    {
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            connection = m_connection;
        }
        if (connection)
            connection->stop();
        m_feed->abort();
        sound::stop(m_feed.get());
    }

    QString startRecording(const QString& path, const char* format) override;
    QString stopRecording(QString* path) override { return m_recorder.finish(path); }
    bool isRecording() const override { return m_recorder.active(); }

    // The last picture is cloned now, on the caller's thread, so later pictures do not change the
    // snapshot. It is held by a shared_ptr because std::function needs a copyable callable. The
    // width comes from the display size, rounded (1066.7 becomes 1067), and the height is kept.
    std::function<QImage()> snapshotJob() const override
    {
        std::shared_ptr<AVFrame> frame(m_last.take().release(), FrameFree());
        if (!frame)
            return {};
        return [frame] {
            SwsContext* context = nullptr;
            const QSizeF display = displaySize(frame.get());
            const QImage image = toImage(frame.get(), QSize(qRound(display.width()), frame->height), &context);
            // toImage creates the scaling context, and each job frees its own.
            sws_freeContext(context);
            return image;
        };
    }

    SoundTrack soundTrack() const override
    {
        // Taken under the lock because playOnce and playSound write it on the player's thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_soundTrack;
    }

    void setSound(bool heard, int volume) override
    {
        // Volume and wish are set before output starts, so it begins at the right level;
        // audio-only players use the Clip slot, others the Pane slot.
        m_feed->setVolume(volume);
        m_feed->setWanted(heard);
        if (heard)
            sound::play(m_feed, m_core->options.audioOnly ? sound::Slot::Clip : sound::Slot::Pane);
        else
            sound::stop(m_feed.get());
    }

    void follow(const std::shared_ptr<PlayerCore>& pictures) override { m_feed->setFollowed(pictures); }
    // Integer division: 1999 µs reads as 1 ms.
    int64_t playedMs() const override { return m_feed->playedUs() / 1000; }

    bool soundPlaying() const override
    {
        // True only while sound is wanted, the open source has decodable sound and the output is
        // playing this feed.
        return m_feed->wanted() && soundTrack() == SoundTrack::Present && sound::playing(m_feed.get());
    }

private:
    Outcome play(Connection& connection);
    Outcome playSound(Connection& connection, Demuxer& demuxer);
    // Reads the source into the connection's queues (and the recorder) until
    // its end (true), a failure (in *failure) or a stop.
    bool readPackets(Connection& connection, Demuxer& demuxer, int videoIndex, int audioIndex, QString* failure,
                     int* failureError);

    const std::shared_ptr<PlayerCore> m_core;
    const std::shared_ptr<SoundFeed> m_feed;
    // Outlives connections: used for snapshots and for recording dimensions.
    LastPicture m_last;
    Recorder m_recorder;

    // Mutable so that const soundTrack can lock it.
    mutable std::mutex m_mutex;
    // Null between connections, so abort then reaches only the sound.
    std::shared_ptr<Connection> m_connection;
    // Replaced at each connection's start and copied by startRecording.
    AVCodecParameters* m_videoParams = nullptr; // of the open stream, for recordings
    AVRational m_videoTimeBase{1, 1};
    AVCodecParameters* m_audioParams = nullptr; // null: no sound to record
    AVRational m_audioTimeBase{1, 1};
    // Unknown until a connection has found its streams.
    SoundTrack m_soundTrack = SoundTrack::Unknown;
};

// Frees a decoder context on leaving scope.
struct DecoderFree {
    // Receives a copy of the pointer, so avcodec_free_context nulls only that copy.
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using DecoderPtr = std::unique_ptr<AVCodecContext, DecoderFree>;

Outcome FfmpegBackend::playOnce()
{
    // A new connection each time: its queues and stop flag start fresh.
    auto connection = std::make_shared<Connection>(*m_core);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connection = connection;
    }
    // A player aborted before this point has its connection stopped before the source opens.
    if (m_core->aborted)
        connection->stop();
    Outcome outcome = play(*connection);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared after play returns, so a later abort does not reach a finished connection.
        m_connection.reset();
    }
    // A dropped live stream closes its recording: the next connection starts its clock afresh.
    if (m_core->live && m_recorder.active()) {
        QString ignored;
        m_recorder.finish(&ignored);
    }
    return outcome;
}

// Opens the source and picks the video stream and, if decodable, the sound. It saves their
// parameters for recordings and starts the video decoder, presenter and audio decoder threads. It
// then demuxes on this thread until the end, a failure or a stop, joins the threads and turns the
// connection's state into an Outcome.
Outcome FfmpegBackend::play(Connection& connection)
{
    Outcome outcome;
    Demuxer demuxer(connection);
    if (!demuxer.open(&outcome))
        return outcome;
    if (m_core->options.audioOnly)
        return playSound(connection, demuxer);
    AVFormatContext* input = demuxer.input();

    const int videoIndex = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (videoIndex < 0) {
        outcome.reason = QStringLiteral("unsupportedCodec");
        outcome.message = QStringLiteral("no video stream");
        return outcome;
    }
    AVStream* video = input->streams[videoIndex];
    int error = 0;
    DecoderPtr videoDecoder(openDecoder(video, m_core->live, &error));
    if (!videoDecoder) {
        // Any negative error, not-found included, counts as an unsupported codec; "error" remains
        // only when no decoder came back without a negative code.
        outcome.reason = error == AVERROR_DECODER_NOT_FOUND || error < 0 ? QStringLiteral("unsupportedCodec")
                                                                        : QStringLiteral("error");
        outcome.message = error == AVERROR_DECODER_NOT_FOUND
            ? QStringLiteral("no decoder for %1").arg(QLatin1String(avcodec_get_name(video->codecpar->codec_id)))
            : errorText(error);
        return outcome;
    }
    // Sound the engine cannot decode leaves the pictures alone.
    const int audioIndex = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, videoIndex, nullptr, 0);
    AVStream* audio = audioIndex >= 0 ? input->streams[audioIndex] : nullptr;
    DecoderPtr audioDecoder(audio ? openDecoder(audio, m_core->live, &error) : nullptr);
    if (audio && !audioDecoder)
        qCWarning(lcEngine) << "no decoder for the sound in" << avcodec_get_name(audio->codecpar->codec_id);
    // The demuxer drops packets of every other stream; readPackets also releases any that still
    // arrive.
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (static_cast<int>(i) != videoIndex && static_cast<int>(i) != audioIndex)
            input->streams[i]->discard = AVDISCARD_ALL;
    }
    {
        // The whole set is replaced under one lock, so startRecording never copies a mix of two
        // connections' parameters.
        std::lock_guard<std::mutex> lock(m_mutex);
        avcodec_parameters_free(&m_videoParams);
        m_videoParams = avcodec_parameters_alloc();
        if (m_videoParams)
            avcodec_parameters_copy(m_videoParams, video->codecpar);
        m_videoTimeBase = video->time_base;
        // Recordings keep sound the engine cannot decode, since readPackets still taps the audio
        // stream. With no audio stream, or a failed copy, this stays null and recordings have no
        // sound.
        avcodec_parameters_free(&m_audioParams);
        if (audio) {
            m_audioParams = avcodec_parameters_alloc();
            if (m_audioParams && avcodec_parameters_copy(m_audioParams, audio->codecpar) < 0)
                avcodec_parameters_free(&m_audioParams);
            m_audioTimeBase = audio->time_base;
        }
        // Present only when the sound can be decoded.
        m_soundTrack = audioDecoder ? SoundTrack::Present : SoundTrack::None;
    }
    m_core->setCodecs(QLatin1String(videoDecoder->codec->name),
                      audio ? QLatin1String(avcodec_get_name(audio->codecpar->codec_id)) : QString());
    {
        // A new connection's pictures start the clock afresh.
        std::lock_guard<std::mutex> lock(m_core->controlMutex);
        m_core->streamClock.invalidate();
        m_core->audioClock.invalidate();
    }

    // Each queue gets its stream's time base; the audio queue opens only with a decoder.
    connection.packets.open(PacketQueues::Video, video->time_base);
    if (audioDecoder)
        connection.packets.open(PacketQueues::Audio, audio->time_base);
    // Drops sound left in the feed by the previous connection.
    m_feed->clear();

    VideoDecoder videoPart(connection, videoDecoder.get());
    Presenter presenter(connection, m_last, video->time_base);
    // The lambdas capture locals by reference; every thread is joined below before these locals
    // leave scope.
    std::thread videoThread([&] { videoPart.run(); });
    std::thread presenterThread([&] { presenter.run(); });
    std::unique_ptr<AudioDecoder> audioPart;
    std::thread audioThread;
    if (audioDecoder) {
        audioPart = std::make_unique<AudioDecoder>(connection, audioDecoder.get(), *m_feed);
        audioThread = std::thread([&] { audioPart->run(); });
    }

    QString failure;
    int failureError = 0;
    const bool ended = readPackets(connection, demuxer, videoIndex, audioIndex, &failure, &failureError);
    if (ended) {
        // The decoders drain and the presenter shows the last picture before the end is told.
        connection.packets.putEnd(PacketQueues::Video);
        connection.packets.putEnd(PacketQueues::Audio);
    } else {
        // An empty failure means the connection was stopped from outside, so it only stops.
        if (!failure.isEmpty())
            connection.fail(failure, errorText(failureError));
        connection.stop();
    }
    videoThread.join();
    presenterThread.join();
    if (audioThread.joinable()) {
        // The audio decoder may wait on the feed, so the feed is woken before the join.
        m_feed->wake();
        audioThread.join();
    }
    outcome.played = connection.played;
    // A failure or an abort returns without ended, but still reports whether a picture was shown.
    if (connection.failure(&outcome.reason, &outcome.message) || m_core->aborted)
        return outcome;
    // Data that never made a picture is no video.
    if (ended && !outcome.played) {
        outcome.reason = QStringLiteral("invalidData");
        outcome.message = errorText(AVERROR_INVALIDDATA);
        return outcome;
    }
    outcome.ended = ended;
    return outcome;
}

// Reads packets and sends those of the video and audio streams to the recorder and to their
// queues. A file waits for room in the queues, so reading keeps pace with decoding; a live stream
// reads without waiting. A stop, or a packet that could not be allocated, returns false with no
// failure.
bool FfmpegBackend::readPackets(Connection& connection, Demuxer& demuxer, int videoIndex, int audioIndex,
                                QString* failure, int* failureError)
{
    AVFormatContext* input = demuxer.input();
    PacketPtr packet(av_packet_alloc());
    while (packet && !connection.stopping) {
        if (!m_core->live && !connection.packets.waitForRoom())
            break;
        const int error = demuxer.read(packet.get());
        // Checked first: a lost connection counts as "disconnected" even when the error would
        // otherwise read as the end.
        if (error < 0 && demuxer.lost(error)) {
            *failureError = error;
            *failure = QStringLiteral("disconnected");
            return false;
        }
        // For a source that is not on the network, any error at the end of its bytes counts as the
        // end.
        if (error == AVERROR_EOF || (error < 0 && !m_core->network && avio_feof(input->pb)))
            return true;
        // EAGAIN only means no packet yet, so reading goes on.
        if (error == AVERROR(EAGAIN))
            continue;
        if (error < 0) {
            *failureError = error;
            *failure = reasonOf(error, demuxer.timedOut());
            return false;
        }
        if (packet->stream_index == videoIndex) {
            // Each packet reaches the recorder before its queue.
            m_recorder.writeVideo(packet.get());
            connection.packets.put(PacketQueues::Video, packet.get());
        } else if (packet->stream_index == audioIndex) {
            m_recorder.writeAudio(packet.get());
            connection.packets.put(PacketQueues::Audio, packet.get());
        } else {
            av_packet_unref(packet.get());
        }
    }
    return false;
}

// An audio clip: its sound decoded into the feed, heard in the clip's slot,
// told ended once the feed has played out.
Outcome FfmpegBackend::playSound(Connection& connection, Demuxer& demuxer)
{
    Outcome outcome;
    AVFormatContext* input = demuxer.input();
    // The first choice among the audio streams; with none, the clip fails with "no sound".
    const int audioIndex = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    int error = 0;
    DecoderPtr decoder(audioIndex >= 0 ? openDecoder(input->streams[audioIndex], m_core->live, &error) : nullptr);
    if (!decoder) {
        outcome.reason = QStringLiteral("unsupportedCodec");
        outcome.message = audioIndex < 0 ? QStringLiteral("no sound")
                                         : QStringLiteral("no decoder for %1")
                                               .arg(QLatin1String(
                                                   avcodec_get_name(input->streams[audioIndex]->codecpar->codec_id)));
        return outcome;
    }
    AVStream* audio = input->streams[audioIndex];
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (static_cast<int>(i) != audioIndex)
            input->streams[i]->discard = AVDISCARD_ALL;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_soundTrack = SoundTrack::Present;
    }
    m_core->setCodecs(QString(), QLatin1String(avcodec_get_name(audio->codecpar->codec_id)));
    connection.packets.open(PacketQueues::Audio, audio->time_base);
    m_feed->clear();
    // playedMs counts from this clip's start.
    m_feed->resetPlayed();
    AudioDecoder decoding(connection, decoder.get(), *m_feed);
    std::thread audioThread([&] { decoding.run(); });
    // Counted as played, with Playing emitted, before any packet, so a clip that fails later still
    // reports played.
    connection.played = true;
    m_core->emitState(PlayerState::Playing);

    QString failure;
    int failureError = 0;
    // A video index of -1 matches no packet, so only sound is queued and recorded.
    const bool ended = readPackets(connection, demuxer, -1, audioIndex, &failure, &failureError);
    if (ended) {
        connection.packets.putEnd(PacketQueues::Audio);
    } else {
        if (!failure.isEmpty())
            connection.fail(failure, errorText(failureError));
        connection.stop();
    }
    audioThread.join();
    // What the feed and the device still hold is heard before the end is told.
    while (ended && !connection.stopping && !m_core->aborted && m_feed->bufferedBytes() > 0)
        m_core->sleep(20);
    if (ended && !connection.stopping)
        m_core->sleep(static_cast<int>(m_feed->queuedUs() / 1000));
    outcome.played = true;
    if (connection.failure(&outcome.reason, &outcome.message) || m_core->aborted)
        return outcome;
    outcome.ended = ended;
    return outcome;
}

// Copies the current parameters under the lock, so a new connection may replace them meanwhile. It
// fails when no stream has opened yet or the copy cannot be made, and frees its own copies once
// the recorder has opened.
QString FfmpegBackend::startRecording(const QString& path, const char* format)
{
    AVCodecParameters* params = avcodec_parameters_alloc();
    AVCodecParameters* audio = nullptr;
    Recorder::Track videoTrack;
    Recorder::Track audioTrack;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_videoParams || !params || avcodec_parameters_copy(params, m_videoParams) < 0) {
            avcodec_parameters_free(&params);
            return QStringLiteral("no stream to record yet");
        }
        videoTrack.timeBase = m_videoTimeBase;
        if (m_audioParams) {
            audio = avcodec_parameters_alloc();
            if (audio && avcodec_parameters_copy(audio, m_audioParams) < 0)
                avcodec_parameters_free(&audio);
            audioTrack.timeBase = m_audioTimeBase;
        }
    }
    videoTrack.params = params;
    audioTrack.params = audio;
    // Dimensions RTSP leaves out come from the pictures, and muxers need them.
    if (params->width <= 0) {
        if (const FramePtr last = m_last.take()) {
            params->width = last->width;
            params->height = last->height;
        }
    }
    const QString error = m_recorder.open(path, format, videoTrack, audioTrack);
    avcodec_parameters_free(&params);
    avcodec_parameters_free(&audio);
    return error;
}

} // namespace

void Backend::initialiseLibrary()
{
    // Called once per process, before the first player.
    initialiseFfmpeg();
}

bool Backend::soundOutputAvailable()
{
    return sound::available();
}

// Lists, for the page, only the codecs this FFmpeg has a decoder for: without an HEVC decoder,
// "hevc" is left out. Recording and snapshot formats are fixed lists.
QJsonObject Backend::capabilities()
{
    // What cameras and their recordings send, by FFmpeg's names, as far as this FFmpeg decodes it.
    auto decodable = [](std::initializer_list<AVCodecID> ids) {
        QJsonArray names;
        for (AVCodecID id : ids) {
            if (avcodec_find_decoder(id))
                names.append(QLatin1String(avcodec_get_name(id)));
        }
        return names;
    };
    return QJsonObject{
        {"decoder", true},
        {"videoCodecs", decodable({AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_MJPEG, AV_CODEC_ID_MPEG4,
                                   AV_CODEC_ID_AV1, AV_CODEC_ID_VP8, AV_CODEC_ID_VP9})},
        {"audioCodecs", decodable({AV_CODEC_ID_PCM_MULAW, AV_CODEC_ID_PCM_ALAW, AV_CODEC_ID_ADPCM_G726,
                                   AV_CODEC_ID_ADPCM_G726LE, AV_CODEC_ID_AAC, AV_CODEC_ID_OPUS, AV_CODEC_ID_MP3,
                                   AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_ADPCM_G722})},
        {"sound", true},
        {"recording", QJsonArray{"mp4", "mkv"}},
        {"snapshot", QJsonArray{"png", "jpg"}}};
}

std::unique_ptr<Backend> makeBackend(const std::shared_ptr<PlayerCore>& core)
{
    // Every player in this build gets the FFmpeg backend, bound to its core.
    return std::make_unique<FfmpegBackend>(core);
}

} // namespace vcengine
