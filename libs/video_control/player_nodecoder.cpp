// The player of an engine built without FFmpeg (the Windows build here, where
// no Windows FFmpeg is at hand): every source fails at once with reason
// "unsupportedCodec", so panes paint, requests answer and events come as with
// the decoding engine, only without pictures.
#include "player.h"

namespace vcengine {

// Nothing to record without a stream.
class Recorder
{
};

Player::Player(const PlayOptions& options)
    : m_options(options)
    , m_live(isRtsp(options.url))
    , m_network(isRtsp(options.url) || isHttp(options.url))
    , m_target(options.target)
    , m_keepAspect(options.keepAspect)
{
}

Player::~Player()
{
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
}

void Player::initialiseLibrary()
{
}

std::shared_ptr<Player> Player::start(const PlayOptions& options, EventSink events, FrameReady frameReady)
{
    std::shared_ptr<Player> player(new Player(options));
    player->m_events = std::move(events);
    player->m_frameReady = std::move(frameReady);
    // Events come from a thread of the player's, as with the decoding engine.
    std::shared_ptr<Player> self = player;
    player->m_thread = std::thread([self] { self->run(); });
    return player;
}

void Player::run()
{
    emitState(State::Connecting);
    emitState(State::Failed, QStringLiteral("unsupportedCodec"),
              QStringLiteral("this engine was built without a video decoder"));
}

void Player::beginStop()
{
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    m_events = nullptr;
    m_frameReady = nullptr;
}

// The thread only reports its failure: it ends at once.
void Player::finishStop(std::chrono::steady_clock::time_point)
{
    if (m_thread.joinable())
        m_thread.join();
    m_state = State::Stopped;
}

QImage Player::takeFrame(bool* fresh)
{
    *fresh = false;
    return QImage();
}

bool Player::setPaused(bool) { return !m_live; }
bool Player::stepFrame() { return !m_live; }
double Player::changeSpeed(double) { return m_live ? 0 : 1; }
QSize Player::pictureSize() const { return QSize(); }
qint64 Player::streamTimeMs() const { return -1; }

QJsonObject Player::status() const
{
    return QJsonObject{{"state", QLatin1String(stateName(m_state.load()))}, {"width", 0}, {"height", 0},
                       {"codec", QString()}, {"framesDecoded", 0}, {"framesShown", 0}, {"framesDropped", 0},
                       {"streamTime", -1}, {"paused", false}, {"speed", 1.0}, {"live", m_live},
                       {"recording", false}};
}

QString Player::snapshot(const QString&, const QByteArray&, QSize*) const
{
    return QStringLiteral("no picture yet");
}

QString Player::startRecording(const QString&, const char*)
{
    return QStringLiteral("no stream to record yet");
}

QString Player::stopRecording(QString*)
{
    return QString();
}

bool Player::isRecording() const { return false; }

} // namespace vcengine
