#include "player.h"

#include "backend.h"
#include "engine_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vcengine {

namespace {

// Threads of players (and snapshots) that may still run: stop() does not wait
// for them, the end of the process does, for a while.
std::mutex liveThreadsMutex;
std::condition_variable liveThreadsEnded;
int liveThreads = 0;
int snapshotsWriting = 0;
// Snapshots being written at once; more are refused rather than queued.
constexpr int kMaxSnapshotsWriting = 4;

void threadStarted()
{
    std::lock_guard<std::mutex> lock(liveThreadsMutex);
    ++liveThreads;
}

void threadEnded()
{
    std::lock_guard<std::mutex> lock(liveThreadsMutex);
    --liveThreads;
    liveThreadsEnded.notify_all();
}

} // namespace

const QString Player::kNoPicture = QStringLiteral("no picture yet");

void Player::initialiseLibrary()
{
    Backend::initialiseLibrary();
}

Player::Player(const PlayOptions& options, EventSink events, FrameReady frameReady)
    : m_core(std::make_shared<PlayerCore>(options, std::move(events), std::move(frameReady)))
    , m_backend(makeBackend(m_core))
{
}

Player::~Player()
{
    // The last reference may be the thread's own, once it is done.
    if (m_thread.joinable())
        m_thread.detach();
}

std::shared_ptr<Player> Player::start(const PlayOptions& options, EventSink events, FrameReady frameReady)
{
    std::shared_ptr<Player> player(new Player(options, std::move(events), std::move(frameReady)));
    // The thread keeps the player alive, so a stopped one can finish alone.
    std::shared_ptr<Player> self = player;
    threadStarted();
    player->m_thread = std::thread([self]() mutable {
        self->run();
        self.reset();
        threadEnded();
    });
    return player;
}

void Player::stop()
{
    m_core->abort();
    m_backend->abort();
    // The recording is closed here, so it is whole when stop returns: the
    // player's threads write to it only briefly under its lock.
    if (m_backend->isRecording()) {
        QString ignored;
        m_backend->stopRecording(&ignored);
    }
}

void Player::stopAll(const std::vector<std::shared_ptr<Player>>& players)
{
    for (const auto& player : players) {
        if (player)
            player->stop();
    }
}

void Player::waitForStoppedPlayers()
{
    std::unique_lock<std::mutex> lock(liveThreadsMutex);
    if (!liveThreadsEnded.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [] { return liveThreads == 0; }))
        qCWarning(lcEngine) << liveThreads << "player threads still busy at the end";
}

bool Player::isActive() const
{
    const State s = m_core->state();
    return s == State::Connecting || s == State::Playing || s == State::Reconnecting;
}

void Player::run()
{
    PlayerCore& core = *m_core;
    int attemptsLeft = core.options.reconnectCount;
    int attempt = 0;
    bool lost = false; // the source went away and has not played since
    core.emitState(State::Connecting);
    for (;;) {
        Outcome outcome = m_backend->playOnce();
        if (core.aborted)
            return;
        // Attempts to bring a lost stream back that fail, however they fail, leave
        // it lost; the message still says what the last one met.
        lost = outcome.reason == QLatin1String("disconnected") || (lost && !outcome.played && !outcome.ended);
        if (lost)
            outcome.reason = QStringLiteral("disconnected");
        // A live stream that was playing comes back, also when the camera ended it;
        // a source that never played stays failed.
        const bool retry = core.live && attemptsLeft > 0 && (outcome.played || attempt > 0);
        if (!retry) {
            if (outcome.ended)
                core.emitState(State::Ended);
            else
                core.emitState(State::Failed, outcome.reason, outcome.message);
            return;
        }
        --attemptsLeft;
        ++attempt;
        core.setState(State::Reconnecting);
        QJsonObject event{{"state", "reconnecting"}, {"attempt", attempt}};
        if (!outcome.reason.isEmpty())
            event.insert(QStringLiteral("reason"), outcome.reason);
        core.emitEvent(event);
        if (!core.sleep(core.options.reconnectDelayMs))
            return;
    }
}

bool Player::setPaused(bool paused)
{
    if (m_core->live)
        return false;
    m_core->setPaused(paused);
    return true;
}

bool Player::stepFrame()
{
    if (m_core->live)
        return false;
    m_core->step();
    return true;
}

double Player::changeSpeed(double factor)
{
    if (m_core->live)
        return 0;
    return m_core->changeSpeed(factor);
}

QJsonObject Player::status() const
{
    QJsonObject status = m_core->status();
    status.insert(QStringLiteral("recording"), m_backend->isRecording());
    status.insert(QStringLiteral("stateText"), m_core->stateText());
    return status;
}

QString Player::snapshot(const QString& path, const QByteArray& format, QSize* size,
                         std::function<void(const QString& error)> done) const
{
    std::function<QImage()> job = m_backend->snapshotJob();
    if (!job)
        return kNoPicture;
    {
        std::lock_guard<std::mutex> lock(liveThreadsMutex);
        if (snapshotsWriting >= kMaxSnapshotsWriting)
            return QStringLiteral("too many snapshots being written");
        ++snapshotsWriting;
        ++liveThreads;
    }
    *size = m_core->pictureSize();
    std::thread([job, path, format, done] {
        const QImage image = job();
        QString error;
        if (image.isNull()) {
            error = QStringLiteral("cannot convert the picture");
        } else {
            // Written beside the target and renamed over it, so the path never
            // holds half a picture.
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly) || !image.save(&file, format.constData(), format == "jpg" ? 90 : -1)
                || !file.commit())
                error = QStringLiteral("cannot write %1").arg(path);
        }
        done(error);
        std::lock_guard<std::mutex> lock(liveThreadsMutex);
        --snapshotsWriting;
        --liveThreads;
        liveThreadsEnded.notify_all();
    }).detach();
    return QString();
}

QString Player::startRecording(const QString& path, const char* format)
{
    if (m_backend->isRecording())
        return QStringLiteral("already recording");
    return m_backend->startRecording(path, format);
}

QString Player::stopRecording(QString* path)
{
    if (!m_backend->isRecording())
        return QStringLiteral("not recording");
    return m_backend->stopRecording(path);
}

bool Player::isRecording() const
{
    return m_backend->isRecording();
}

QJsonObject Player::capabilities()
{
    return Backend::capabilities();
}

bool Player::soundOutputAvailable()
{
    return Backend::soundOutputAvailable();
}

SoundTrack Player::soundTrack() const
{
    return m_backend->soundTrack();
}

void Player::setSound(bool heard, int volume)
{
    m_backend->setSound(heard, volume);
}

bool Player::soundPlaying() const
{
    return m_backend->soundPlaying();
}

void Player::follow(const Player* pane)
{
    m_backend->follow(pane ? pane->m_core : nullptr);
}

int64_t Player::playedMs() const
{
    return m_backend->playedMs();
}

} // namespace vcengine
