// Records a pane's stream into an MP4 or Matroska file: its video copied
// without re-encoding from the next key frame on, and its sound copied where
// the container takes the codec, otherwise converted to AAC (G.711, G.726 or
// PCM into MP4, say). The demuxer's thread writes and the engine's calls
// start and stop, all under one lock held only briefly, so stopping never
// waits for the source.
//
// Both files are written in pieces of about a second that reach the disk as
// they close, so a process killed while recording leaves a file that plays up
// to its last piece: MP4 as fragments (a plain MP4 keeps its index in memory
// and writes it only at the end), Matroska as clusters. The bound on a
// fragment's duration also bounds the memory it holds while a long GOP goes
// on, and the muxer holds at most a second of one track waiting for the other.
#pragma once

#include "ffmpeg_common.h"

#include <QString>

#include <memory>
#include <mutex>

namespace vcengine {

class AudioConverter;

class Recorder
{
public:
    struct Track {
        const AVCodecParameters* params = nullptr; // null: no such track
        AVRational timeBase{1, 1};
    };

    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Empty error when the file is open; it starts with the next key frame.
    QString open(const QString& path, const char* format, const Track& video, const Track& audio);
    void writeVideo(const AVPacket* packet);
    void writeAudio(const AVPacket* packet);
    // Closes the file; an error when it holds no playable picture (and is removed).
    QString finish(QString* path);
    bool active() const;

private:
    void writeAudioLocked(AVPacket* packet);
    void closeLocked();

    mutable std::mutex m_mutex;
    AVFormatContext* m_output = nullptr;
    AVStream* m_video = nullptr;
    AVStream* m_audio = nullptr;
    AVRational m_videoTimeBase{1, 1};
    AVRational m_audioTimeBase{1, 1};
    std::unique_ptr<AudioConverter> m_converter; // when the sound is converted
    QString m_path;
    bool m_headerWritten = false;
    bool m_failed = false;
    qint64 m_packets = 0;
    int64_t m_first = AV_NOPTS_VALUE;       // first video timestamp, in its time base
    int64_t m_firstUs = AV_NOPTS_VALUE;     // the same in microseconds
    int64_t m_lastDts = AV_NOPTS_VALUE;     // video
    int64_t m_lastAudioDts = AV_NOPTS_VALUE;
    qint64 m_lastWriteUs = 0; // steady clock
};

} // namespace vcengine
