// What a player is and does whatever decodes for it: the pieces the FFmpeg
// player (player.cpp) and the player without a decoder (player_nodecoder.cpp)
// share.
#include "player.h"

#include "engine_log.h"

#include <QUrl>

namespace vcengine {

// The URL without its password, for logs and messages.
QString redacted(const QString& url)
{
    // A URL that does not parse, or carries no password, comes back unchanged; otherwise only the
    // password is replaced by asterisks, and the user name and host stay readable.
    QUrl parsed(url);
    if (!parsed.isValid() || parsed.password().isEmpty())
        return url;
    parsed.setPassword(QStringLiteral("***"));
    return parsed.toString();
}

bool isRtsp(const QString& url)
{
    return url.startsWith(QLatin1String("rtsp://"), Qt::CaseInsensitive);
}

bool isHttp(const QString& url)
{
    return url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
        || url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

const char* stateName(Player::State state)
{
    switch (state) {
    case Player::State::Connecting: return "connecting";
    case Player::State::Playing: return "playing";
    case Player::State::Reconnecting: return "reconnecting";
    case Player::State::Ended: return "ended";
    case Player::State::Failed: return "failed";
    case Player::State::Stopped: return "stopped";
    }
    // Reached only for a value outside the enumerators, which then reads as "stopped".
    return "stopped";
}

void Player::stop()
{
    // A single stop gets its own deadline of kStopWaitMs from now.
    beginStop();
    finishStop(std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs));
}

void Player::stopAll(const std::vector<std::shared_ptr<Player>>& players)
{
    for (const auto& player : players) {
        if (player)
            player->beginStop();
    }
    // One deadline is taken after every player has begun stopping and is shared by all, so
    // stopping many players waits at most about kStopWaitMs in all, not kStopWaitMs for each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
    for (const auto& player : players) {
        if (player)
            player->finishStop(deadline);
    }
}

bool Player::isActive() const
{
    const State s = m_state.load();
    return s == State::Connecting || s == State::Playing || s == State::Reconnecting;
}

void Player::setTarget(const QSize& size, bool keepAspect)
{
    std::lock_guard<std::mutex> lock(m_viewMutex);
    m_target = size;
    m_keepAspect = keepAspect;
}

void Player::setZoom(const QRectF& fraction)
{
    std::lock_guard<std::mutex> lock(m_viewMutex);
    m_zoom = fraction;
}

void Player::emitEvent(const QJsonObject& event)
{
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    if (m_events)
        m_events(event);
}

void Player::emitState(State state, const QString& reason, const QString& message)
{
    // The state is stored before the event is raised, so a sink that reads the state while
    // handling the event already sees the new one.
    m_state = state;
    QJsonObject event{{"state", QLatin1String(stateName(state))}};
    if (!reason.isEmpty())
        event.insert(QStringLiteral("reason"), reason);
    if (!message.isEmpty())
        event.insert(QStringLiteral("message"), message);
    qCDebug(lcEngine) << redacted(m_options.url) << event;
    emitEvent(event);
}

} // namespace vcengine
