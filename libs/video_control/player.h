// One playing pane, as the engine's calls see it, in both builds: a thread
// that opens the source and reconnects a live stream that drops, over a
// backend that demuxes, decodes and presents (backend.h). Pictures arrive
// already scaled to the pane in a one-picture slot for the GUI thread to
// paint; a painter that falls behind makes pictures drop from the slot,
// nothing queues up.
#pragma once

#include "player_core.h"

#include <QImage>
#include <QJsonObject>
#include <QRectF>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace vcengine {

class Backend;

class Player : public std::enable_shared_from_this<Player>
{
public:
    using State = PlayerState;
    using EventSink = PlayerCore::EventSink;
    using FrameReady = PlayerCore::FrameReady;

    // Once per process, before the first start: the decoder's own set-up.
    static void initialiseLibrary();
    // Events are raised on the player's threads, never after stop() returned.
    static std::shared_ptr<Player> start(const PlayOptions& options, EventSink events, FrameReady frameReady);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Ends playing and closes the recording; returns at once, whatever the
    // source does: the player's threads end on their own.
    void stop();
    static void stopAll(const std::vector<std::shared_ptr<Player>>& players);
    // The end of the process: waits up to kStopWaitMs for the threads of
    // stopped players still ending.
    static void waitForStoppedPlayers();

    State state() const { return m_core->state(); }
    bool isActive() const;
    bool isLive() const { return m_core->live; }

    void setTarget(const QSize& size, bool keepAspect) { m_core->setTarget(size, keepAspect); }
    // Part of the picture to show, in picture fractions; an empty rectangle shows it all.
    void setZoom(const QRectF& fraction) { m_core->setZoom(fraction); }
    // The newest picture; fresh tells whether it was not handed out before.
    QImage takeFrame(bool* fresh) { return m_core->takeFrame(fresh); }

    // File and HTTP sources only: false for live ones.
    bool setPaused(bool paused);
    bool stepFrame();
    // Multiplies the speed by factor within [1/16, 16]; the new speed, or 0 for live sources.
    double changeSpeed(double factor);

    QSize pictureSize() const { return m_core->pictureSize(); }
    // Stream time of the picture shown last, in milliseconds; -1 before the first one.
    qint64 streamTimeMs() const { return m_core->streamTimeMs(); }
    QJsonObject status() const;
    // The pane's state in words, for the pane itself (PlayerCore::stateText).
    QString stateText() const { return m_core->stateText(); }

    // Takes the last picture and writes it at its own size on a thread of its
    // own; `done` gets the error (empty on success) there. An error at once
    // when there is no picture yet (kNoPicture) or too many are being written.
    static const QString kNoPicture;
    QString snapshot(const QString& path, const QByteArray& format, QSize* size,
                     std::function<void(const QString& error)> done) const;

    QString startRecording(const QString& path, const char* format);
    // Empty error when a playable file was written.
    QString stopRecording(QString* path);
    bool isRecording() const;

    // What this build decodes and does, for the page (backend.h).
    static QJsonObject capabilities();
    // Whether sound can be heard at all; may wait up to about a second.
    static bool soundOutputAvailable();
    SoundTrack soundTrack() const;
    void setSound(bool heard, int volume);
    bool soundPlaying() const;
    // An audio clip (PlayOptions::audioOnly) in step with a pane's pictures; null: on its own.
    void follow(const Player* pane);
    // How much of an audio clip was heard, in ms.
    int64_t playedMs() const;

private:
    explicit Player(const PlayOptions& options, EventSink events, FrameReady frameReady);
    void run();

    std::shared_ptr<PlayerCore> m_core;
    std::unique_ptr<Backend> m_backend;
    std::thread m_thread;
};

} // namespace vcengine
