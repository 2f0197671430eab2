// What a playing pane's threads share with the engine's calls, whatever
// decodes: the options, the events, pause and speed, the pane's clocks, the
// view the pictures are scaled to, and the one-picture slot the GUI thread
// paints from. It knows no decoder, so both builds use it as it is.
#pragma once

#include <QImage>
#include <QJsonObject>
#include <QRectF>
#include <QSize>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vcengine {

struct PlayOptions {
    QString url;              // rtsp://, http(s):// or a local file path
    bool rtspOverTcp = true;
    int reconnectDelayMs = 3000;
    int reconnectCount = 0;   // attempts after a live stream dropped; 0: none
    QSize target;             // pane size to scale to
    bool keepAspect = false;
    bool audioOnly = false;   // an audio clip: its sound, no pictures
};

// Bounds on sources that hang: connecting, and a live stream without packets.
constexpr int kConnectTimeoutMs = 10000;
constexpr int kReadTimeoutMs = 10000;
// How long the end of the process waits for players still ending.
constexpr int kStopWaitMs = 2000;

enum class PlayerState { Connecting, Playing, Reconnecting, Ended, Failed, Stopped };
// What the pane's stream carries for sound: not known before it is open.
enum class SoundTrack { Unknown, None, Present };

// The page-facing name of a state ("connecting", "playing", ...).
const char* stateName(PlayerState state);
bool isRtsp(const QString& url);
bool isHttp(const QString& url);
// The URL without its password, for logs and messages.
QString redacted(const QString& url);

constexpr int64_t kNoTime = INT64_MIN;
int64_t steadyUs();

// Media time against the steady clock: anchored at a point, running at a
// speed, or standing still while paused. Guarded by its owner's lock.
class MediaClock
{
public:
    bool valid() const { return m_pts != kNoTime; }
    void invalidate() { m_pts = kNoTime; }
    void set(int64_t ptsUs, int64_t nowUs)
    {
        m_pts = ptsUs;
        m_anchor = nowUs;
    }
    // kNoTime when not set.
    int64_t at(int64_t nowUs) const
    {
        if (m_pts == kNoTime || m_paused)
            return m_pts;
        return m_pts + static_cast<int64_t>((nowUs - m_anchor) * m_speed);
    }
    // Both keep the media time where it is now.
    void setSpeed(double speed, int64_t nowUs)
    {
        rebase(nowUs);
        m_speed = speed;
    }
    void setPaused(bool paused, int64_t nowUs)
    {
        rebase(nowUs);
        m_paused = paused;
    }

private:
    void rebase(int64_t nowUs)
    {
        if (m_pts != kNoTime)
            m_pts = at(nowUs);
        m_anchor = nowUs;
    }

    int64_t m_pts = kNoTime;
    int64_t m_anchor = 0;
    double m_speed = 1.0;
    bool m_paused = false;
};

class PlayerCore
{
public:
    // Event members ("state", "reason", ...) without the pane index.
    using EventSink = std::function<void(const QJsonObject&)>;
    // A new picture is in the slot.
    using FrameReady = std::function<void()>;

    PlayerCore(const PlayOptions& options, EventSink events, FrameReady frameReady);
    PlayerCore(const PlayerCore&) = delete;
    PlayerCore& operator=(const PlayerCore&) = delete;

    const PlayOptions options;
    const bool live;    // RTSP: shown as it comes, never paced or paused
    const bool network; // reads bounded by kReadTimeoutMs

    // ---- Stopping and events --------------------------------------------
    std::atomic<bool> aborted{false};
    // No event and no repaint request after this returns; every wait wakes.
    void abort();
    // Raises the event; its state, attempt and reason are what the pane shows.
    void emitEvent(const QJsonObject& event);
    void emitState(PlayerState state, const QString& reason = QString(), const QString& message = QString());
    PlayerState state() const { return m_state.load(); }
    void setState(PlayerState state) { m_state = state; }
    // What the pane says in words: its state, the reconnecting attempt, the
    // failure's reason, or "No signal" when a live stream's pictures stopped
    // for kNoSignalUs. Empty while pictures come, once ended, or stopped.
    QString stateText() const;
    static constexpr int64_t kNoSignalUs = 5000000;
    // Sleeps up to ms; false when stopped meanwhile.
    bool sleep(int ms);

    // ---- Pace: pause, single steps, speed and the clocks -----------------
    // Files and HTTP only; the presenter waits on `changed`.
    mutable std::mutex controlMutex;
    std::condition_variable changed;
    bool paused = false;
    int steps = 0;
    double speed = 1.0;
    // Media time of the pictures: runs from where the first one was shown.
    MediaClock streamClock;
    // Media time of the sound heard, while it is and leads.
    MediaClock audioClock;
    // The view changed: the presenter shows its picture again.
    bool viewChanged = false;
    // The clock pictures are shown by; the caller holds controlMutex.
    const MediaClock& masterClock() const { return audioClock.valid() ? audioClock : streamClock; }

    void setPaused(bool paused);
    void step();
    double changeSpeed(double factor);

    // ---- View ------------------------------------------------------------
    struct View {
        QSize target;
        bool keepAspect = false;
        QRectF zoom; // picture fractions; empty: all of it
    };
    View view() const;
    void setTarget(const QSize& size, bool keepAspect);
    void setZoom(const QRectF& fraction);

    // ---- The slot and what the status reports ----------------------------
    // A picture scaled for the pane; a null image only counts the picture.
    void present(QImage image, const QSize& pictureSize, int64_t ptsUs, bool counted);
    void countDropped(int pictures);
    QImage takeFrame(bool* fresh);
    QSize pictureSize() const;
    int64_t streamTimeMs() const;
    void setCodecs(const QString& video, const QString& audio);
    QJsonObject status() const;

private:
    std::atomic<PlayerState> m_state{PlayerState::Connecting};
    std::atomic<int> m_attempt{0};
    mutable std::mutex m_reasonMutex;
    QString m_reason; // of the last failure or drop
    std::atomic<int64_t> m_lastPictureUs{0}; // steady clock

    std::mutex m_sinkMutex;
    EventSink m_events;
    FrameReady m_frameReady;
    std::atomic<bool> m_updatePending{false};

    mutable std::mutex m_viewMutex;
    View m_view;

    mutable std::mutex m_slotMutex;
    QImage m_slot;
    bool m_slotFresh = false;
    quint64 m_decoded = 0;
    quint64 m_shown = 0;
    quint64 m_dropped = 0;
    QSize m_pictureSize;
    int64_t m_streamTimeMs = -1;
    QString m_codec;
    QString m_audioCodec;
};

} // namespace vcengine
