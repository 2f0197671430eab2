/*
 * Holds what a pane's decoding threads and the engine's calls share, each part under its own lock.
 * Pause, steps, speed, the clocks and viewChanged sit under controlMutex, and the changed
 * condition variable wakes whoever waits on them. The view has its own lock, and the one-picture
 * slot with its counters has another. The callbacks sit under m_sinkMutex until abort clears them.
 * present fills the slot and asks for one repaint, takeFrame empties it, and stateText turns the
 * state, attempt and reason kept by emitEvent into words.
 */
#include "player_core.h"

#include "engine_log.h"

#include <QUrl>

#include <chrono>

namespace vcengine {

QString redacted(const QString& url)
{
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

const char* stateName(PlayerState state)
{
    switch (state) {
    case PlayerState::Connecting: return "connecting";
    case PlayerState::Playing: return "playing";
    case PlayerState::Reconnecting: return "reconnecting";
    case PlayerState::Ended: return "ended";
    case PlayerState::Failed: return "failed";
    case PlayerState::Stopped: return "stopped";
    }
    return "stopped";
}

// Monotonic microseconds, so wall-clock changes do not disturb the clocks or the no-signal check.
int64_t steadyUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

PlayerCore::PlayerCore(const PlayOptions& playOptions, EventSink events, FrameReady frameReady)
    : options(playOptions)
    , live(isRtsp(playOptions.url))
    , network(isRtsp(playOptions.url) || isHttp(playOptions.url))
    , m_events(std::move(events))
    , m_frameReady(std::move(frameReady))
{
    m_view.target = playOptions.target;
    m_view.keepAspect = playOptions.keepAspect;
}

void PlayerCore::abort()
{
    {
        // The callbacks are cleared under the sink lock first, so once abort returns no callback
        // is running or will start.
        std::lock_guard<std::mutex> lock(m_sinkMutex);
        m_events = nullptr;
        m_frameReady = nullptr;
    }
    aborted = true;
    m_state = PlayerState::Stopped;
    // The flag is set before the lock is taken and the waiters are notified under it, so a waiter
    // that tested the flag just before cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(controlMutex);
    changed.notify_all();
}

void PlayerCore::emitEvent(const QJsonObject& event)
{
    if (event.contains(QLatin1String("state"))) {
        // Only state events reset these; a missing attempt reads 0 and a missing reason empty, so
        // a later "playing" event clears the previous failure's reason.
        m_attempt = event.value(QLatin1String("attempt")).toInt();
        std::lock_guard<std::mutex> lock(m_reasonMutex);
        m_reason = event.value(QLatin1String("reason")).toString();
    }
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    if (m_events)
        m_events(event);
}

QString PlayerCore::stateText() const
{
    QString reason;
    {
        std::lock_guard<std::mutex> lock(m_reasonMutex);
        reason = m_reason;
    }
    static const std::pair<const char*, const char*> reasons[] = {
        {"unreachable", "camera unreachable"}, {"refused", "connection refused"},
        {"unauthorised", "wrong user name or password"}, {"notFound", "not found"},
        {"unsupportedCodec", "format not supported"}, {"invalidData", "invalid data"},
        {"timedOut", "no answer"}, {"disconnected", "connection lost"}, {"error", "error"}};
    // A reason code not in the table is shown as it stands.
    QString words = reason;
    for (const auto& r : reasons) {
        if (reason == QLatin1String(r.first))
            words = QLatin1String(r.second);
    }
    switch (m_state.load()) {
    case PlayerState::Connecting:
        return QStringLiteral("Connecting…");
    case PlayerState::Reconnecting:
        // For example, attempt 2 with reason "timedOut" reads "Reconnecting (attempt 2): no
        // answer".
        return words.isEmpty() ? QStringLiteral("Reconnecting (attempt %1)…").arg(m_attempt.load())
                               : QStringLiteral("Reconnecting (attempt %1): %2").arg(m_attempt.load()).arg(words);
    case PlayerState::Failed:
        return words.isEmpty() ? QStringLiteral("Failed") : QStringLiteral("Failed: %1").arg(words);
    case PlayerState::Playing:
        // Only counted pictures refresh m_lastPictureUs, so pictures that are only repainted do
        // not hide a stalled stream.
        if (live && steadyUs() - m_lastPictureUs.load() > kNoSignalUs)
            return QStringLiteral("No signal");
        return QString();
    case PlayerState::Ended:
    case PlayerState::Stopped:
        break;
    }
    return QString();
}

void PlayerCore::emitState(PlayerState state, const QString& reason, const QString& message)
{
    // A stopped player stays stopped, whatever its threads still find out.
    if (aborted)
        return;
    m_state = state;
    QJsonObject event{{"state", QLatin1String(stateName(state))}};
    if (!reason.isEmpty())
        event.insert(QStringLiteral("reason"), reason);
    if (!message.isEmpty())
        event.insert(QStringLiteral("message"), message);
    qCDebug(lcEngine) << redacted(options.url) << event;
    emitEvent(event);
}

bool PlayerCore::sleep(int ms)
{
    std::unique_lock<std::mutex> lock(controlMutex);
    // wait_for with a predicate returns true when aborted, so the result is false on stop and true
    // after the full wait; a stop before the call returns false at once.
    return !changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return aborted.load(); });
}

void PlayerCore::setPaused(bool pause)
{
    std::lock_guard<std::mutex> lock(controlMutex);
    const int64_t now = steadyUs();
    paused = pause;
    // Pending single steps are dropped, so they do not run after the pause state changes.
    steps = 0;
    // The clock is rebased, so media time stays where it stands instead of jumping when playing
    // resumes.
    streamClock.setPaused(pause, now);
    // The sound sets its clock again once it plays on.
    audioClock.invalidate();
    changed.notify_all();
}

void PlayerCore::step()
{
    std::lock_guard<std::mutex> lock(controlMutex);
    // A step while playing first pauses, so the step then advances exactly one picture.
    if (!paused) {
        paused = true;
        streamClock.setPaused(true, steadyUs());
        audioClock.invalidate();
    }
    // A bounded backlog: a page hammering the button cannot queue up thousands.
    steps = qMin(steps + 1, 100);
    changed.notify_all();
}

double PlayerCore::changeSpeed(double factor)
{
    std::lock_guard<std::mutex> lock(controlMutex);
    // For example, speed 8 times factor 4 gives 16, not 32, and repeated halving stops at 1/16.
    speed = qBound(1.0 / 16, speed * factor, 16.0);
    streamClock.setSpeed(speed, steadyUs());
    audioClock.invalidate();
    changed.notify_all();
    return speed;
}

PlayerCore::View PlayerCore::view() const
{
    std::lock_guard<std::mutex> lock(m_viewMutex);
    return m_view;
}

void PlayerCore::setTarget(const QSize& size, bool keepAspect)
{
    {
        std::lock_guard<std::mutex> lock(m_viewMutex);
        // An unchanged view returns early, so the presenter is not woken for nothing.
        if (m_view.target == size && m_view.keepAspect == keepAspect)
            return;
        m_view.target = size;
        m_view.keepAspect = keepAspect;
    }
    // The view lock is released before controlMutex is taken, so the two are never held together.
    std::lock_guard<std::mutex> lock(controlMutex);
    viewChanged = true;
    changed.notify_all();
}

void PlayerCore::setZoom(const QRectF& fraction)
{
    {
        std::lock_guard<std::mutex> lock(m_viewMutex);
        // Unlike setTarget, a zoom is not compared with the old one, so it always marks the view
        // changed.
        m_view.zoom = fraction;
    }
    std::lock_guard<std::mutex> lock(controlMutex);
    viewChanged = true;
    changed.notify_all();
}

void PlayerCore::present(QImage image, const QSize& pictureSize, int64_t ptsUs, bool counted)
{
    if (counted)
        m_lastPictureUs = steadyUs();
    {
        std::lock_guard<std::mutex> lock(m_slotMutex);
        if (counted)
            ++m_decoded;
        m_pictureSize = pictureSize;
        // A picture without a timestamp keeps the previous stream time, or 0 if there was none, so
        // after the first picture the status no longer reports -1.
        if (ptsUs != kNoTime)
            m_streamTimeMs = ptsUs / 1000;
        else if (m_streamTimeMs < 0)
            m_streamTimeMs = 0;
        // A null image only updates counts, size and time; the slot keeps its picture.
        if (image.isNull())
            return;
        // A picture not yet taken is replaced and counted as dropped.
        if (m_slotFresh)
            ++m_dropped;
        m_slot = std::move(image);
        m_slotFresh = true;
    }
    // Only the first present after a takeFrame calls frameReady. Three pictures arriving before
    // the GUI takes one give one callback and two dropped pictures.
    if (!m_updatePending.exchange(true)) {
        std::lock_guard<std::mutex> lock(m_sinkMutex);
        if (m_frameReady)
            m_frameReady();
    }
}

void PlayerCore::countDropped(int pictures)
{
    std::lock_guard<std::mutex> lock(m_slotMutex);
    // These pictures count as decoded and dropped, never as shown.
    m_decoded += static_cast<quint64>(pictures);
    m_dropped += static_cast<quint64>(pictures);
}

QImage PlayerCore::takeFrame(bool* fresh)
{
    std::lock_guard<std::mutex> lock(m_slotMutex);
    *fresh = m_slotFresh;
    if (m_slotFresh)
        ++m_shown;
    m_slotFresh = false;
    // Cleared here, so the next present asks for a repaint again. The same picture comes back with
    // fresh false until a new one arrives.
    m_updatePending = false;
    return m_slot;
}

QSize PlayerCore::pictureSize() const
{
    std::lock_guard<std::mutex> lock(m_slotMutex);
    return m_pictureSize;
}

int64_t PlayerCore::streamTimeMs() const
{
    std::lock_guard<std::mutex> lock(m_slotMutex);
    return m_streamTimeMs;
}

void PlayerCore::setCodecs(const QString& video, const QString& audio)
{
    std::lock_guard<std::mutex> lock(m_slotMutex);
    m_codec = video;
    m_audioCodec = audio;
}

QJsonObject PlayerCore::status() const
{
    QJsonObject status;
    // Each group is read under its own lock, so the values are not one consistent snapshot.
    status.insert(QStringLiteral("state"), QLatin1String(stateName(m_state.load())));
    {
        std::lock_guard<std::mutex> lock(m_slotMutex);
        status.insert(QStringLiteral("width"), m_pictureSize.width());
        status.insert(QStringLiteral("height"), m_pictureSize.height());
        status.insert(QStringLiteral("codec"), m_codec);
        status.insert(QStringLiteral("audioCodec"), m_audioCodec);
        // The counters go out as doubles because JSON numbers are doubles.
        status.insert(QStringLiteral("framesDecoded"), static_cast<double>(m_decoded));
        status.insert(QStringLiteral("framesShown"), static_cast<double>(m_shown));
        status.insert(QStringLiteral("framesDropped"), static_cast<double>(m_dropped));
        status.insert(QStringLiteral("streamTime"), static_cast<double>(m_streamTimeMs));
    }
    {
        std::lock_guard<std::mutex> lock(controlMutex);
        status.insert(QStringLiteral("paused"), paused);
        status.insert(QStringLiteral("speed"), speed);
    }
    status.insert(QStringLiteral("live"), live);
    return status;
}

} // namespace vcengine
