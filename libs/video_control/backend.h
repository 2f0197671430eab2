// The decoding half of a player, behind which the two builds differ: the
// FFmpeg pipeline (backend_ffmpeg.cpp) or, without a decoder, a stand-in that
// fails every source (backend_none.cpp). The player (player.cpp) drives
// either the same way.
#pragma once

#include "player_core.h"

#include <QImage>
#include <QString>

#include <functional>
#include <memory>

namespace vcengine {

// What one connection to a source came to.
struct Outcome {
    bool ended = false;  // the source came to its end
    bool played = false; // a picture was shown
    QString reason;      // of a failure: "disconnected", "timedOut", ...
    QString message;
};

class Backend
{
public:
    virtual ~Backend() = default;

    // Opens the source once and plays it until it ends, fails or the player
    // stops; on the player's own thread.
    virtual Outcome playOnce() = 0;
    // Wakes whatever of the pipeline waits: the player stops. Any thread.
    virtual void abort() = 0;

    // Empty error when recording began.
    virtual QString startRecording(const QString& path, const char* format) = 0;
    // Closes the recording; an error when it holds nothing playable. Only
    // called while recording.
    virtual QString stopRecording(QString* path) = 0;
    virtual bool isRecording() const = 0;

    // Work that makes the last picture an image at its own size, run off the
    // caller's thread; empty when there is no picture yet.
    virtual std::function<QImage()> snapshotJob() const = 0;

    virtual SoundTrack soundTrack() const = 0;
    // Whether the pane (or the audio clip) is heard, and how loud (0-100, a
    // linear gain).
    virtual void setSound(bool heard, int volume) = 0;
    virtual bool soundPlaying() const = 0;
    // An audio clip's sound in step with another player's pictures; null: on its own.
    virtual void follow(const std::shared_ptr<PlayerCore>& pictures) = 0;
    // How much of the sound was heard, in ms, since the source opened.
    virtual int64_t playedMs() const = 0;

    // Once per process, before the first player.
    static void initialiseLibrary();
    // Whether sound can be played at all: a device to play it on. May wait
    // up to about a second the first time.
    static bool soundOutputAvailable();
    // What this build decodes, for the page.
    static QJsonObject capabilities();
};

std::unique_ptr<Backend> makeBackend(const std::shared_ptr<PlayerCore>& core);

} // namespace vcengine
