// One connection to a source in the FFmpeg backend: what its demuxer (the
// player's thread), its decoders and its presenter share from the source's
// opening to its end, and the last picture shown, which outlives it.
#pragma once

#include "ffmpeg_common.h"
#include "frame_queue.h"
#include "packet_queue.h"
#include "player_core.h"

#include <atomic>
#include <mutex>

namespace vcengine {

class Connection
{
public:
    // Pictures decoded ahead of the presenter: a file's are ready when due;
    // a live stream's newest wins.
    static constexpr std::size_t kFilePictures = 3;
    static constexpr std::size_t kLivePictures = 2;

    explicit Connection(PlayerCore& playerCore)
        : core(playerCore)
        , packets(playerCore.live)
        , pictures(playerCore.live ? kLivePictures : kFilePictures)
    {
    }

    PlayerCore& core;
    PacketQueues packets;
    FrameQueue pictures;
    std::atomic<bool> stopping{false};
    std::atomic<bool> played{false}; // a picture was shown

    // Ends the connection: every part wakes and leaves.
    void stop()
    {
        stopping = true;
        packets.abort();
        pictures.abort();
        std::lock_guard<std::mutex> lock(core.controlMutex);
        core.changed.notify_all();
    }

    // A part failed: the first failure is the connection's.
    void fail(const QString& reason, const QString& message)
    {
        {
            std::lock_guard<std::mutex> lock(m_failureMutex);
            if (m_reason.isEmpty()) {
                m_reason = reason;
                m_message = message;
            }
        }
        stop();
    }

    bool failure(QString* reason, QString* message) const
    {
        std::lock_guard<std::mutex> lock(m_failureMutex);
        *reason = m_reason;
        *message = m_message;
        return !m_reason.isEmpty();
    }

private:
    mutable std::mutex m_failureMutex;
    QString m_reason;
    QString m_message;
};

// The picture shown last, at its decoded size: for snapshots, for the
// recording's dimensions, and to show again in a new view while paused.
class LastPicture
{
public:
    ~LastPicture() { av_frame_free(&m_frame); }

    void set(const AVFrame* frame, int64_t ptsUs)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_frame)
            m_frame = av_frame_alloc();
        if (!m_frame)
            return;
        av_frame_unref(m_frame);
        if (av_frame_ref(m_frame, frame) < 0)
            av_frame_free(&m_frame);
        m_ptsUs = ptsUs;
    }

    // A new reference to it, or null; *ptsUs its time.
    FramePtr take(int64_t* ptsUs = nullptr) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (ptsUs)
            *ptsUs = m_ptsUs;
        return FramePtr(m_frame ? av_frame_clone(m_frame) : nullptr);
    }

private:
    mutable std::mutex m_mutex;
    AVFrame* m_frame = nullptr;
    int64_t m_ptsUs = kNoTime;
};

} // namespace vcengine
