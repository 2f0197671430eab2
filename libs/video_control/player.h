// One playing pane: a thread that demuxes and decodes one source with FFmpeg
// and leaves the newest picture, already scaled to the pane, in a one-frame
// slot for the GUI thread to paint. A painter that falls behind makes frames
// drop from the slot; nothing queues up.
#pragma once

#include <QImage>
#include <QJsonObject>
#include <QRectF>
#include <QSize>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct AVFrame;
struct AVCodecParameters;
struct SwsContext;

namespace vcengine {

struct PlayOptions {
    QString url;              // rtsp://, http(s):// or a local file path
    bool rtspOverTcp = true;
    int reconnectDelayMs = 3000;
    int reconnectCount = 0;   // attempts after a live stream dropped; 0: none
    QSize target;             // pane size to scale to
    bool keepAspect = false;
};

// Bounds on sources that hang: connecting, and a live stream without packets.
constexpr int kConnectTimeoutMs = 10000;
constexpr int kReadTimeoutMs = 10000;
// How long stop() waits for the thread to notice; it never waits on the network.
constexpr int kStopWaitMs = 2000;

class Recorder;

class Player : public std::enable_shared_from_this<Player>
{
public:
    enum class State { Connecting, Playing, Reconnecting, Ended, Failed, Stopped };

    // Event members ("state", "reason", ...) without the pane index; called on the
    // player's thread, never after stop() has returned.
    using EventSink = std::function<void(const QJsonObject&)>;
    // A new picture is in the slot; called on the player's thread.
    using FrameReady = std::function<void()>;

    // Once per process, before the first start: the decoder's own set-up.
    static void initialiseLibrary();
    static std::shared_ptr<Player> start(const PlayOptions& options, EventSink events, FrameReady frameReady);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Ends playing and recording. Returns within about kStopWaitMs whatever the source does.
    void stop();
    // Stops them all at once: each is told first, then each is waited for, so
    // the whole takes about one kStopWaitMs however many there are. Null entries are skipped.
    static void stopAll(const std::vector<std::shared_ptr<Player>>& players);

    State state() const { return m_state.load(); }
    bool isActive() const;
    bool isLive() const { return m_live; }

    void setTarget(const QSize& size, bool keepAspect);
    // Part of the picture to show, in picture fractions; an empty rectangle shows it all.
    void setZoom(const QRectF& fraction);

    // The newest picture; fresh tells whether it was not handed out before.
    QImage takeFrame(bool* fresh);

    // File and HTTP sources only: false for live ones.
    bool setPaused(bool paused);
    bool stepFrame();
    // Multiplies the speed by factor within [1/16, 16]; the new speed, or 0 for live sources.
    double changeSpeed(double factor);

    QSize pictureSize() const;
    // Stream time of the picture shown last, in milliseconds; -1 before the first one.
    qint64 streamTimeMs() const;
    QJsonObject status() const;

    // Writes the last decoded picture at its own size; empty error on success.
    QString snapshot(const QString& path, const QByteArray& format, QSize* size) const;
    QString startRecording(const QString& path, const char* format);
    // Empty error when a playable file was written.
    QString stopRecording(QString* path);
    bool isRecording() const;

private:
    explicit Player(const PlayOptions& options);
    // The two halves of stop(): no more events, the thread told to end and the
    // recording closed; then the thread waited for until the deadline.
    void beginStop();
    void finishStop(std::chrono::steady_clock::time_point deadline);
    void run();
    bool playOnce(bool* played, QString* reason, QString* message);
    bool waitToShow(qint64 ptsUs);
    void showFrame(AVFrame* frame, qint64 ptsUs);
    void emitEvent(const QJsonObject& event);
    void emitState(State state, const QString& reason = QString(), const QString& message = QString());
    bool sleepInterruptibly(int ms);
    static int interruptCallback(void* opaque);

    const PlayOptions m_options;
    const bool m_live;    // RTSP: shown as it comes, never paced or paused
    const bool m_network; // reads bounded by kReadTimeoutMs

    std::thread m_thread;
    std::mutex m_finishMutex;
    std::condition_variable m_finished;
    bool m_done = false;

    std::atomic<bool> m_abort{false};
    // Set (through the open input's opaque pointer) when every stream of an RTSP
    // source said goodbye: its end, where a closed connection is a lost camera.
    std::atomic<bool> m_endSignalled{false};
    std::atomic<qint64> m_deadlineMs{0}; // steady clock; 0: none
    std::atomic<bool> m_timedOut{false};
    std::atomic<State> m_state{State::Connecting};

    std::mutex m_sinkMutex;
    EventSink m_events;
    FrameReady m_frameReady;
    std::atomic<bool> m_updatePending{false};

    // Pacing, pause and speed of file and HTTP sources.
    mutable std::mutex m_controlMutex;
    std::condition_variable m_control;
    bool m_paused = false;
    int m_steps = 0;
    double m_speed = 1.0;
    bool m_resetClock = true;
    qint64 m_anchorWallUs = 0;
    qint64 m_anchorPtsUs = 0;

    // Scaling target and zoom, read by the player thread per picture.
    mutable std::mutex m_viewMutex;
    QSize m_target;
    bool m_keepAspect;
    QRectF m_zoom;

    // The slot and what the status reports.
    mutable std::mutex m_slotMutex;
    QImage m_slot;
    bool m_slotFresh = false;
    quint64 m_decoded = 0;
    quint64 m_shown = 0;
    quint64 m_dropped = 0;
    QSize m_pictureSize;
    qint64 m_streamTimeMs = -1;
    AVFrame* m_lastFrame = nullptr; // for snapshots, at full size
    AVCodecParameters* m_videoParams = nullptr; // of the open stream, for recordings
    int m_timeBaseNum = 0;
    int m_timeBaseDen = 1;
    QString m_codecName;

    SwsContext* m_scaler = nullptr; // the player thread's
    std::unique_ptr<Recorder> m_recorder;
};

// Shared by the players (player_common.cpp).
bool isRtsp(const QString& url);
bool isHttp(const QString& url);
// The URL without its password, for logs and messages.
QString redacted(const QString& url);
// The page-facing name of a state ("connecting", "playing", ...).
const char* stateName(Player::State state);

} // namespace vcengine
