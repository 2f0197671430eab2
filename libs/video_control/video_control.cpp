// Reference video engine: plays RTSP, HTTP and file sources with FFmpeg into
// the panes of a render widget, behind the C interface the service loads.
// Every document function it does not implement answers a "not supported"
// failure document, never null, so callers see a well-formed answer from
// every entry point. The page-facing members of the requests it implements
// are described in README.md beside this file.
//
// Pane model: VC_Initialize(render) gives the render widget one pane,
// VC_SetLayout replaces the panes (keeping what plays in those that remain),
// VC_DestroyedWnd stops everything in the widget and forgets it. A widget the
// engine has not seen (or has forgotten) has no panes, so pane queries on it
// answer 0 / false and Show/Hide do nothing.
//
// Threads: each playing pane has its own demux, decoder and presenter
// threads (player.h, backend.h); the GUI thread only paints the newest
// picture of each pane, which the presenter has already scaled to the pane.
// One pane at a time is heard, through the sound thread (sound_output.h).

#include "video_control.h"

#include "engine_log.h"
#include "player.h"

#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWidget>


#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <vector>

Q_LOGGING_CATEGORY(lcEngine, "localservice.engine", QtWarningMsg)

namespace {

using vcengine::Player;

enum class Fn {
#define VC_FN_RENDER_REQUEST(name) name,
#define VC_FN_REQUEST(name) name,
#define VC_FN_RENDER(name) name,
#define VC_FN_NONE(name) name,
#include "vc_functions.def"
};

constexpr const char* fnNames[] = {
#define VC_FN_RENDER_REQUEST(name) #name,
#define VC_FN_REQUEST(name) #name,
#define VC_FN_RENDER(name) #name,
#define VC_FN_NONE(name) #name,
#include "vc_functions.def"
};

constexpr const char* nameOf(Fn fn) { return fnNames[static_cast<int>(fn)]; }

// Answer codes; README.md lists them for page authors.
constexpr int kNotSupported = 1;
constexpr int kBadLayout = 2;
constexpr int kBadRequest = 3;
constexpr int kNoSuchPane = 4;
constexpr int kNotPlaying = 5;
constexpr int kFileError = 6;
constexpr int kLiveSource = 7;
constexpr int kNoSound = 8;
constexpr int kNoSoundDevice = 9;
constexpr int kBusy = 10;

// Bounds on what a page can ask for.
constexpr int kMaxPanes = 64;
constexpr int kMaxGrid = 8;
constexpr int kMaxTextLength = 4096;

QJsonDocument* success(const QJsonObject& members = QJsonObject())
{
    QJsonObject answer{{"errorCode", 0}, {"errorModule", 0}};
    for (auto it = members.begin(); it != members.end(); ++it)
        answer.insert(it.key(), it.value());
    return new QJsonDocument(answer);
}

// The request's "sequence" and "uuid" are echoed with their JSON type so the
// page can match the answer even on failure.
QJsonDocument* failure(int code, const QString& module, const QJsonDocument* request)
{
    QJsonObject answer{{"errorCode", code}, {"errorModule", module}};
    if (request && request->isObject()) {
        const QJsonObject r = request->object();
        for (const char* key : {"sequence", "uuid"}) {
            const auto it = r.constFind(QLatin1String(key));
            if (it != r.constEnd())
                answer.insert(QLatin1String(key), it.value());
        }
    }
    return new QJsonDocument(answer);
}

QJsonDocument* notSupported(Fn fn, const QJsonDocument* request)
{
    return failure(kNotSupported, QStringLiteral("%1 is not supported").arg(QLatin1String(nameOf(fn))),
                   request);
}

QJsonObject objectOf(const QJsonDocument* request)
{
    return request && request->isObject() ? request->object() : QJsonObject();
}

// An integer member within [low, high]; fallback when absent. False when it
// is there but no such integer.
bool intMember(const QJsonObject& object, const char* key, int fallback, int low, int high, int* value)
{
    const QJsonValue v = object.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) {
        *value = fallback;
        return true;
    }
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    if (d != std::floor(d) || d < low || d > high)
        return false;
    *value = static_cast<int>(d);
    return true;
}

// ---- State ---------------------------------------------------------------

struct Pane {
    bool hidden = false;
    bool keepAspect = false;
    int volume = 100; // of its sound, 0-100
    QRectF zoom; // picture fractions; empty: the whole picture
    std::shared_ptr<Player> player;
};

// Colours for render widgets set up from now on: background, sub-background,
// border, selected border. Guarded by stateMutex.
std::array<QString, 4> colours;

struct RenderState {
    // Those of VC_SetWndColor when the widget was set up: a later call, which
    // may come from another page, leaves the widget as it is.
    std::array<QString, 4> colours = ::colours;
    std::vector<int> rows{1}; // panes per row
    std::vector<Pane> panes{Pane()};
    int selected = 0;
    int zoomArmed = -1; // pane where a dragged rectangle zooms in; -1: none
    int reconnectDelayMs = 3000;
    int reconnectCount = 0;
};

std::mutex stateMutex;
std::map<const QWidget*, RenderState> renders;
// The pane that is heard, if any; it stays heard when its stream is replaced.
struct HeardPane {
    const QWidget* render = nullptr;
    int index = -1;
};
HeardPane heard;

// The audio clip playing, the engine's one (audioPlay, startSycAudioPlay).
struct AudioClip {
    std::shared_ptr<Player> player;
    const QWidget* eventsTo = nullptr; // the window whose page hears of it
    int volume = 100;                  // kept for later clips
    bool synced = false;               // started by startSycAudioPlay
    // The pane whose pictures it follows; none when render is null.
    const QWidget* followedRender = nullptr;
    int followedPane = -1;
};
AudioClip clip;

std::array<std::atomic<VC_EventCallback>, vc::eventTypeCount> callbacks{};

void raise(VC_EventType type, QWidget* render, const QJsonObject& event)
{
    const VC_EventCallback callback = callbacks[static_cast<std::size_t>(type)].load();
    if (!callback)
        return;
    const QJsonDocument document(event);
    callback(type, render, &document);
}

// State of a render widget the engine knows, or null; the caller holds the lock.
template <typename Lock>
RenderState* stateOf(const Lock&, const QWidget* render)
{
    const auto it = renders.find(render);
    return it == renders.end() ? nullptr : &it->second;
}

bool validPane(const RenderState* state, int index)
{
    return state && index >= 0 && static_cast<std::size_t>(index) < state->panes.size();
}

// Panes from `from` on of a render widget go away: none of them is heard
// any more. The caller holds the lock.
template <typename Lock>
void forgetHeard(const Lock&, const QWidget* render, std::size_t from = 0)
{
    if (heard.render == render && static_cast<std::size_t>(heard.index) >= from)
        heard = HeardPane();
}

// Panes per row of a layout: an array of rows, each a non-empty array of pane
// objects; empty when the document is not such a layout or is too large.
std::vector<int> rowsOf(const QJsonDocument* layout)
{
    if (!layout || !layout->isArray())
        return {};
    std::vector<int> rows;
    int panes = 0;
    for (const QJsonValue& row : layout->array()) {
        if (!row.isArray() || row.toArray().isEmpty())
            return {};
        for (const QJsonValue& pane : row.toArray()) {
            if (!pane.isObject())
                return {};
        }
        panes += row.toArray().size();
        if (panes > kMaxPanes)
            return {};
        rows.push_back(row.toArray().size());
    }
    return rows;
}

// Where each pane lies in a widget of the given size; hidden panes get an
// empty rectangle and the shown ones share the widget in a near-square grid.
std::vector<QRect> paneRects(const RenderState& state, const QSize& size)
{
    std::vector<QRect> rects(state.panes.size());
    std::vector<int> shown;
    for (std::size_t i = 0; i < state.panes.size(); ++i) {
        if (!state.panes[i].hidden)
            shown.push_back(static_cast<int>(i));
    }
    std::vector<int> rows = state.rows;
    if (shown.size() != state.panes.size()) {
        const int n = static_cast<int>(shown.size());
        const int columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
        rows.clear();
        for (int left = n; left > 0; left -= columns)
            rows.push_back(qMin(columns, left));
    }
    const int w = size.width();
    const int h = size.height();
    std::size_t next = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const int y0 = static_cast<int>(h * r / rows.size());
        const int y1 = static_cast<int>(h * (r + 1) / rows.size());
        for (int c = 0; c < rows[r] && next < shown.size(); ++c, ++next) {
            const int x0 = w * c / rows[r];
            const int x1 = w * (c + 1) / rows[r];
            rects[static_cast<std::size_t>(shown[next])] = QRect(x0, y0, x1 - x0, y1 - y0);
        }
    }
    return rects;
}

// The part of a pane a picture fills: all of it, less the one-pixel border
// when there are several panes.
QRect pictureRect(const QRect& pane, std::size_t paneCount)
{
    return paneCount > 1 ? pane.adjusted(1, 1, -1, -1) : pane;
}

// Tells each player the size it scales to; the caller holds the lock.
void updateTargets(const RenderState& state, const QSize& size)
{
    const std::vector<QRect> rects = paneRects(state, size);
    for (std::size_t i = 0; i < state.panes.size(); ++i) {
        const Pane& pane = state.panes[i];
        if (pane.player)
            pane.player->setTarget(pictureRect(rects[i], state.panes.size()).size(), pane.keepAspect);
    }
}

// Stops players outside any lock; none of it waits for their threads.
void stopAll(std::vector<std::shared_ptr<Player>>& players)
{
    Player::stopAll(players);
    players.clear();
}

// ---- Painting and the mouse ------------------------------------------------

QColor colourOf(const QString& text, const QColor& fallback)
{
    const QColor colour(QLatin1Char('#') + text);
    // Only six hex digits are a colour here; QColor would also take names.
    return text.size() == 6 && colour.isValid() ? colour : fallback;
}

const QColor kDefaultBackground(0x34, 0x34, 0x34);
const QColor kDefaultBorder(0x17, 0x1C, 0x20);
const QColor kDefaultSelectedBorder(0xFF, 0xCC, 0x00);

class RenderPainter;
// Live painters; touched on the GUI thread only, where widgets live and die.
// Never destroyed, so a widget outliving static destruction still finds it.
std::set<RenderPainter*>& painters()
{
    static auto* pPainters = new std::set<RenderPainter*>;
    return *pPainters;
}

void releaseRender(const QWidget* render);

// Paints the panes of a render widget and turns its mouse input into pane
// events. Qt would fill nothing itself: the service's render widget says it
// paints every pixel (WA_OpaquePaintEvent). A child of the widget, so it goes
// with it and stops what plays there even when VC_DestroyedWnd never comes.
class RenderPainter final : public QObject
{
public:
    explicit RenderPainter(QWidget* render)
        : QObject(render)
        , m_pRender(render)
    {
        painters().insert(this);
        render->installEventFilter(this);
        render->update();
        // A live stream whose pictures stop says so without an event: its
        // words are looked at every second.
        m_words.setInterval(1000);
        connect(&m_words, &QTimer::timeout, this, [this] {
            if (paneWords() != m_shownWords)
                m_pRender->update();
        });
        m_words.start();
    }
    ~RenderPainter() override
    {
        painters().erase(this);
        releaseRender(m_pRender);
    }

    QWidget* render() const { return m_pRender; }

    static RenderPainter* of(const QWidget* render)
    {
        for (RenderPainter* painter : painters()) {
            if (painter->m_pRender == render)
                return painter;
        }
        return nullptr;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_pRender)
            return false;
        switch (event->type()) {
        case QEvent::Paint:
            paint(static_cast<QPaintEvent*>(event)->rect());
            break;
        case QEvent::Resize: {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (const RenderState* state = stateOf(lock, m_pRender))
                updateTargets(*state, m_pRender->size());
            break;
        }
        case QEvent::MouseButtonPress:
            return press(static_cast<QMouseEvent*>(event));
        case QEvent::MouseMove:
            return move(static_cast<QMouseEvent*>(event));
        case QEvent::MouseButtonRelease:
            return release(static_cast<QMouseEvent*>(event));
        case QEvent::MouseButtonDblClick: {
            // The second press of a double click: it selects like any press, then activates.
            auto* mouse = static_cast<QMouseEvent*>(event);
            press(mouse);
            const int index = paneAt(mouse->pos());
            if (index >= 0)
                raise(VC_EVENT_PANE_ACTIVATED, m_pRender, QJsonObject{{"wndIndex", index}});
            return index >= 0;
        }
        default:
            break;
        }
        return false;
    }

private:
    struct PaneView {
        QRect rect;
        bool keepAspect;
        std::shared_ptr<Player> player;
    };

    // What each pane says in words now.
    std::vector<QString> paneWords() const
    {
        std::vector<std::shared_ptr<Player>> players;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (const RenderState* state = stateOf(lock, m_pRender)) {
                for (const Pane& pane : state->panes)
                    players.push_back(pane.player);
            }
        }
        std::vector<QString> words;
        for (const auto& player : players)
            words.push_back(player ? player->stateText() : QString());
        return words;
    }

    // The words over the pane's last picture or background, legible on either.
    static void drawWords(QPainter& painter, const QRect& picture, const QString& words)
    {
        if (words.isEmpty() || picture.height() < 12)
            return;
        QFont font = painter.font();
        font.setPixelSize(qBound(9, picture.height() / 14, 28));
        painter.setFont(font);
        const QFontMetrics metrics(font);
        const QString text = metrics.elidedText(words, Qt::ElideRight, qMax(0, picture.width() - 12));
        QRect box = metrics.boundingRect(text).adjusted(-6, -3, 6, 3);
        box.moveCenter(picture.center());
        painter.fillRect(box.intersected(picture), QColor(0, 0, 0, 160));
        painter.setPen(Qt::white);
        painter.drawText(box, Qt::AlignCenter, text);
    }

    void paint(const QRect& dirty)
    {
        std::vector<PaneView> views;
        int selected = 0;
        std::array<QString, 4> colour;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (const RenderState* state = stateOf(lock, m_pRender)) {
                colour = state->colours;
                const std::vector<QRect> rects = paneRects(*state, m_pRender->size());
                for (std::size_t i = 0; i < state->panes.size(); ++i)
                    views.push_back({rects[i], state->panes[i].keepAspect, state->panes[i].player});
                selected = state->selected;
            }
        }
        QPainter painter(m_pRender);
        painter.fillRect(dirty, colourOf(colour[0], kDefaultBackground));
        m_shownWords.assign(views.size(), QString());
        for (std::size_t i = 0; i < views.size(); ++i) {
            const PaneView& view = views[i];
            if (view.rect.isEmpty())
                continue;
            const QRect picture = pictureRect(view.rect, views.size());
            if (view.player) {
                bool fresh = false;
                const QImage image = view.player->takeFrame(&fresh);
                if (!image.isNull()) {
                    // Scaled by the player already; only a pane resized meanwhile scales here.
                    QSize size = image.size();
                    if (size.width() > picture.width() || size.height() > picture.height()
                        || (!view.keepAspect && size != picture.size()))
                        size = view.keepAspect ? size.scaled(picture.size(), Qt::KeepAspectRatio) : picture.size();
                    QRect target(QPoint(0, 0), size);
                    target.moveCenter(picture.center());
                    if (target.size() == image.size())
                        painter.drawImage(target.topLeft(), image);
                    else
                        painter.drawImage(target, image);
                }
                m_shownWords[i] = view.player->stateText();
                drawWords(painter, picture, m_shownWords[i]);
            }
            if (views.size() > 1) {
                const bool isSelected = static_cast<int>(i) == selected;
                painter.setPen(isSelected ? colourOf(colour[3], kDefaultSelectedBorder)
                                          : colourOf(colour[2], kDefaultBorder));
                painter.setBrush(Qt::NoBrush);
                painter.drawRect(view.rect.adjusted(0, 0, -1, -1));
            }
        }
        if (m_dragging) {
            painter.setPen(QPen(colourOf(colour[3], kDefaultSelectedBorder), 1, Qt::DashLine));
            painter.drawRect(QRect(m_dragStart, m_dragEnd).normalized());
        }
    }

    int paneAt(const QPoint& pos) const
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        const RenderState* state = stateOf(lock, m_pRender);
        if (!state)
            return -1;
        const std::vector<QRect> rects = paneRects(*state, m_pRender->size());
        for (std::size_t i = 0; i < rects.size(); ++i) {
            if (rects[i].contains(pos))
                return static_cast<int>(i);
        }
        return -1;
    }

    bool press(QMouseEvent* event)
    {
        const int index = paneAt(event->pos());
        if (index < 0)
            return false;
        bool armed = false;
        bool changed = false;
        std::shared_ptr<Player> player;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            RenderState* state = stateOf(lock, m_pRender);
            if (!validPane(state, index))
                return false;
            changed = state->selected != index;
            state->selected = index;
            armed = state->zoomArmed == index;
            Pane& pane = state->panes[static_cast<std::size_t>(index)];
            // A right click in zoom mode shows the whole picture again.
            if (armed && event->button() == Qt::RightButton) {
                pane.zoom = QRectF();
                player = pane.player;
            }
        }
        if (player)
            player->setZoom(QRectF());
        if (changed)
            m_pRender->update();
        raise(VC_EVENT_WINDOW_SELECTED, m_pRender, QJsonObject{{"wndIndex", index}});
        if (armed && event->button() == Qt::LeftButton) {
            m_dragging = true;
            m_dragPane = index;
            m_dragStart = m_dragEnd = event->pos();
        }
        return false;
    }

    bool move(QMouseEvent* event)
    {
        if (!m_dragging)
            return false;
        m_dragEnd = event->pos();
        m_pRender->update();
        return true;
    }

    bool release(QMouseEvent* event)
    {
        if (!m_dragging || event->button() != Qt::LeftButton)
            return false;
        m_dragging = false;
        m_dragEnd = event->pos();
        m_pRender->update();
        std::shared_ptr<Player> player;
        QRectF zoom;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            RenderState* state = stateOf(lock, m_pRender);
            if (!validPane(state, m_dragPane))
                return true;
            const std::vector<QRect> rects = paneRects(*state, m_pRender->size());
            const QRect picture = pictureRect(rects[static_cast<std::size_t>(m_dragPane)], state->panes.size());
            const QRect dragged = QRect(m_dragStart, m_dragEnd).normalized().intersected(picture);
            // A click is no rectangle.
            if (dragged.width() < 4 || dragged.height() < 4 || picture.isEmpty())
                return true;
            Pane& pane = state->panes[static_cast<std::size_t>(m_dragPane)];
            const QRectF shown = pane.zoom.isEmpty() ? QRectF(0, 0, 1, 1) : pane.zoom;
            // The rectangle within what the pane shows now, so zooming repeats.
            const QRectF fraction((dragged.x() - picture.x()) / double(picture.width()),
                                  (dragged.y() - picture.y()) / double(picture.height()),
                                  dragged.width() / double(picture.width()),
                                  dragged.height() / double(picture.height()));
            pane.zoom = QRectF(shown.x() + fraction.x() * shown.width(), shown.y() + fraction.y() * shown.height(),
                               fraction.width() * shown.width(), fraction.height() * shown.height());
            zoom = pane.zoom;
            player = pane.player;
        }
        if (player)
            player->setZoom(zoom);
        return true;
    }

    QWidget* m_pRender;
    QTimer m_words;
    std::vector<QString> m_shownWords; // as painted last
    bool m_dragging = false;
    int m_dragPane = -1;
    QPoint m_dragStart;
    QPoint m_dragEnd;
};

bool onGuiThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Asks for a repaint of a render widget from any thread.
void repaint(QWidget* render)
{
    if (onGuiThread())
        render->update();
    else if (QCoreApplication::instance())
        QMetaObject::invokeMethod(render, [render] { render->update(); }, Qt::QueuedConnection);
}

// Stops every player of the widget and forgets it.
void releaseRender(const QWidget* render)
{
    std::vector<std::shared_ptr<Player>> players;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (RenderState* state = stateOf(lock, render)) {
            for (Pane& pane : state->panes)
                players.push_back(std::move(pane.player));
            renders.erase(render);
            forgetHeard(lock, render);
            if (clip.eventsTo == render)
                players.push_back(std::move(clip.player));
            if (clip.followedRender == render)
                clip.followedRender = nullptr;
        }
    }
    stopAll(players);
}

// ---- Request helpers -------------------------------------------------------

// The pane a request names with "wndIndex", else the selected one; -1 when
// there is no such pane. The caller holds the lock.
template <typename Lock>
int paneIndex(const Lock& lock, const QWidget* render, const QJsonObject& request)
{
    const RenderState* state = stateOf(lock, render);
    if (!state)
        return -1;
    int index = 0;
    if (!intMember(request, "wndIndex", state->selected, 0, kMaxPanes - 1, &index) || !validPane(state, index))
        return -1;
    return index;
}

// The player of the pane a request names; error answers otherwise.
struct Target {
    int index = -1;
    int volume = 100;
    std::shared_ptr<Player> player;
    QJsonDocument* error = nullptr;
};

Target playerFor(QWidget* render, const QJsonDocument* request, bool needPlayer = true)
{
    Target target;
    std::lock_guard<std::mutex> lock(stateMutex);
    target.index = paneIndex(lock, render, objectOf(request));
    if (target.index < 0) {
        target.error = failure(kNoSuchPane, QStringLiteral("no such pane"), request);
        return target;
    }
    const Pane& pane = stateOf(lock, render)->panes[static_cast<std::size_t>(target.index)];
    target.player = pane.player;
    target.volume = pane.volume;
    if (needPlayer && !target.player)
        target.error = failure(kNotPlaying, QStringLiteral("nothing plays in the pane"), request);
    return target;
}

// Page text that names a file reaches the system as bytes: a NUL would cut it
// short there (and QFileInfo calls such a name missing, so the checks below
// would pass it), and text the file name encoding cannot carry would name
// another file.
bool nameable(const QString& text)
{
#ifdef Q_OS_WIN
    // Windows takes names as UTF-16: whole surrogate pairs are all it needs.
    return !text.contains(QChar(0)) && text.isValidUtf16();
#else
    return !text.contains(QChar(0)) && QFile::decodeName(QFile::encodeName(text)) == text;
#endif
}

// A path the engine may write: bounded, in an existing folder, and no FIFO or
// device, which would block or worse. Empty when fine, else why not.
QString checkOutputPath(const QString& path)
{
    if (!nameable(path))
        return QStringLiteral("\"path\" holds a NUL or characters no file name holds");
    if (path.isEmpty() || path.size() > kMaxTextLength)
        return QStringLiteral("\"path\" must be a file path");
    const QFileInfo info(path);
    if (info.exists() && (!info.isFile() || info.isSymLink()))
        return QStringLiteral("%1 is not a regular file").arg(path);
    if (!info.absoluteDir().exists())
        return QStringLiteral("no folder for %1").arg(path);
    return QString();
}

QString suffixOf(const QString& path)
{
    return QFileInfo(path).suffix().toLower();
}

// ---- Per-function bodies -------------------------------------------------
// Each shape has a generic body answering "not supported"; the functions the
// reference engine implements are explicit specialisations.

template <Fn F>
QJsonDocument* renderRequest(QWidget*, const QJsonDocument* request) { return notSupported(F, request); }
template <Fn F>
QJsonDocument* requestOnly(const QJsonDocument* request) { return notSupported(F, request); }
template <Fn F>
QJsonDocument* renderOnly(QWidget*) { return notSupported(F, nullptr); }
template <Fn F>
QJsonDocument* noArgument() { return notSupported(F, nullptr); }

// Start-up calls this with no widget; that only readies the engine.
template <>
QJsonDocument* renderOnly<Fn::VC_Initialize>(QWidget* render)
{
    Player::initialiseLibrary();
    if (render) {
        std::vector<std::shared_ptr<Player>> players;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            RenderState& state = renders[render];
            for (Pane& pane : state.panes)
                players.push_back(std::move(pane.player));
            state = RenderState();
            forgetHeard(lock, render);
        }
        stopAll(players);
        if (onGuiThread() && !RenderPainter::of(render))
            new RenderPainter(render);
    }
    return success();
}

template <>
QJsonDocument* renderOnly<Fn::VC_DestroyedWnd>(QWidget* render)
{
    releaseRender(render);
    if (onGuiThread())
        delete RenderPainter::of(render);
    return success();
}

template <>
QJsonDocument* renderOnly<Fn::VC_StopRealPlayAll>(QWidget* render)
{
    std::vector<std::shared_ptr<Player>> players;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (RenderState* state = stateOf(lock, render)) {
            for (Pane& pane : state->panes)
                players.push_back(std::move(pane.player));
        }
    }
    stopAll(players);
    if (render)
        repaint(render);
    return success();
}

// Replaces the panes; what plays in a pane that remains goes on playing.
QJsonDocument* applyLayout(QWidget* render, const std::vector<int>& rows, const QJsonDocument* request)
{
    if (!render || rows.empty()) {
        return failure(kBadLayout,
                       QStringLiteral("VC_SetLayout needs a render widget and a layout of rows of panes"),
                       request);
    }
    std::size_t count = 0;
    for (int n : rows)
        count += static_cast<std::size_t>(n);
    std::vector<std::shared_ptr<Player>> players;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        RenderState& state = renders[render];
        for (std::size_t i = count; i < state.panes.size(); ++i)
            players.push_back(std::move(state.panes[i].player));
        forgetHeard(lock, render, count);
        state.panes.resize(count);
        // A new layout shows all its panes.
        for (Pane& pane : state.panes)
            pane.hidden = false;
        state.rows = rows;
        if (state.selected >= static_cast<int>(count))
            state.selected = 0;
        if (state.zoomArmed >= static_cast<int>(count))
            state.zoomArmed = -1;
        updateTargets(state, render->size());
    }
    stopAll(players);
    repaint(render);
    return success();
}

// A rejected layout leaves the old in place.
template <>
QJsonDocument* renderRequest<Fn::VC_SetLayout>(QWidget* render, const QJsonDocument* request)
{
    return applyLayout(render, rowsOf(request), request);
}

// {"rows": r, "columns": c}: a grid of equal panes.
template <>
QJsonDocument* renderRequest<Fn::VC_ArrangeWindow>(QWidget* render, const QJsonDocument* request)
{
    const QJsonObject r = objectOf(request);
    int rows = 0;
    int columns = 0;
    if (!intMember(r, "rows", 1, 1, kMaxGrid, &rows) || !intMember(r, "columns", rows, 1, kMaxGrid, &columns))
        return failure(kBadLayout, QStringLiteral("\"rows\" and \"columns\" must be 1 to 8"), request);
    return applyLayout(render, std::vector<int>(static_cast<std::size_t>(rows), columns), request);
}

template <>
QJsonDocument* renderRequest<Fn::VC_SelectPlayWindow>(QWidget* render, const QJsonDocument* request)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        const QJsonObject r = objectOf(request);
        RenderState* state = stateOf(lock, render);
        int index = -1;
        if (!r.contains(QLatin1String("wndIndex")) || !intMember(r, "wndIndex", 0, 0, kMaxPanes - 1, &index)
            || !validPane(state, index))
            return failure(kNoSuchPane, QStringLiteral("no such pane"), request);
        state->selected = index;
    }
    repaint(render);
    return success();
}

// The source a request names with "url" (and "transport"): sets options'
// url and transport; the refusal otherwise.
QString sourceOf(const QJsonObject& r, vcengine::PlayOptions* options)
{
    const QJsonValue urlValue = r.value(QLatin1String("url"));
    QString url = urlValue.toString();
    if (!nameable(url))
        return QStringLiteral("\"url\" holds a NUL or characters no file name holds");
    if (!urlValue.isString() || url.isEmpty() || url.size() > kMaxTextLength)
        return QStringLiteral("\"url\" must be a text of up to 4096 characters");
    const QJsonValue transport = r.value(QLatin1String("transport"));
    if (transport == QJsonValue(QStringLiteral("udp")))
        options->rtspOverTcp = false;
    else if (!transport.isUndefined() && transport != QJsonValue(QStringLiteral("tcp")))
        return QStringLiteral("\"transport\" must be \"tcp\" or \"udp\"");

    const QString scheme = url.section(QLatin1Char(':'), 0, 0).toLower();
    if (scheme == QLatin1String("file") && url.startsWith(QLatin1String("file://"), Qt::CaseInsensitive))
        url = QUrl(url).toLocalFile();
    else if (url.contains(QLatin1String("://")) && scheme != QLatin1String("rtsp") && scheme != QLatin1String("http")
             && scheme != QLatin1String("https"))
        return QStringLiteral("only rtsp://, http://, https:// and file paths play");
    if (!url.contains(QLatin1String("://"))) {
        // The file URL's %00 decodes to a NUL only now.
        if (!nameable(url))
            return QStringLiteral("\"url\" names no file");
        // A FIFO or a device would block the player where nothing can interrupt it;
        // a relative path would depend on the service's working folder.
        const QFileInfo info(url);
        if (url.isEmpty() || info.isRelative() || (info.exists() && !info.isFile()))
            return QStringLiteral("%1 is no absolute path of a regular file").arg(url);
    }
    options->url = url;
    return QString();
}

template <>
QJsonDocument* renderRequest<Fn::VC_Play>(QWidget* render, const QJsonDocument* request)
{
    Player::initialiseLibrary();
    const QJsonObject r = objectOf(request);
    vcengine::PlayOptions options;
    const QString refused = sourceOf(r, &options);
    if (!refused.isEmpty())
        return failure(kBadRequest, refused, request);
    std::shared_ptr<Player> old;
    int index = -1;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        index = paneIndex(lock, render, r);
        if (index < 0)
            return failure(kNoSuchPane, QStringLiteral("no such pane"), request);
        RenderState* state = stateOf(lock, render);
        Pane& pane = state->panes[static_cast<std::size_t>(index)];
        old = std::move(pane.player);
        options.reconnectDelayMs = state->reconnectDelayMs;
        options.reconnectCount = state->reconnectCount;
        options.keepAspect = pane.keepAspect;
        options.target = pictureRect(paneRects(*state, render->size())[static_cast<std::size_t>(index)],
                                     state->panes.size())
                             .size();
    }
    if (old)
        old->stop();

    auto events = [render, index](const QJsonObject& event) {
        QJsonObject withPane = event;
        withPane.insert(QStringLiteral("wndIndex"), index);
        raise(VC_EVENT_STREAM, render, withPane);
        // The pane shows its state in words.
        QMetaObject::invokeMethod(render, [render] { render->update(); }, Qt::QueuedConnection);
    };
    auto frameReady = [render] { QMetaObject::invokeMethod(render, [render] { render->update(); }, Qt::QueuedConnection); };
    std::shared_ptr<Player> player = Player::start(options, events, frameReady);
    std::shared_ptr<Player> replaced;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        RenderState* state = stateOf(lock, render);
        if (!validPane(state, index)) {
            // The widget or pane went away meanwhile.
            replaced = player;
        } else {
            Pane& pane = state->panes[static_cast<std::size_t>(index)];
            replaced = std::move(pane.player);
            pane.player = player;
            pane.zoom = QRectF();
            // The heard pane stays heard with its new stream.
            if (heard.render == render && heard.index == index)
                player->setSound(true, pane.volume);
            // A clip in step with the pane follows its new stream.
            if (clip.player && clip.followedRender == render && clip.followedPane == index)
                clip.player->follow(player.get());
        }
    }
    if (replaced)
        replaced->stop();
    repaint(render);
    return success(QJsonObject{{"wndIndex", index}});
}

template <>
QJsonDocument* renderRequest<Fn::VC_Stop>(QWidget* render, const QJsonDocument* request)
{
    std::shared_ptr<Player> player;
    int index;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        index = paneIndex(lock, render, objectOf(request));
        if (index < 0)
            return failure(kNoSuchPane, QStringLiteral("no such pane"), request);
        player = std::move(stateOf(lock, render)->panes[static_cast<std::size_t>(index)].player);
    }
    if (player)
        player->stop();
    repaint(render);
    return success(QJsonObject{{"wndIndex", index}});
}

template <>
QJsonDocument* renderRequest<Fn::VC_Snapshot>(QWidget* render, const QJsonDocument* request)
{
    const QString path = objectOf(request).value(QLatin1String("path")).toString();
    const QString pathError = checkOutputPath(path);
    if (!pathError.isEmpty())
        return failure(kBadRequest, pathError, request);
    const QString suffix = suffixOf(path);
    QByteArray format;
    if (suffix == QLatin1String("png"))
        format = "png";
    else if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        format = "jpg";
    else
        return failure(kBadRequest, QStringLiteral("a snapshot is a .png, .jpg or .jpeg file"), request);
    Target target = playerFor(render, request);
    if (target.error)
        return target.error;
    QSize size;
    const int index = target.index;
    // Written on a thread of its own; an event says when the file is there.
    auto written = [render, index, path](const QString& error) {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (!stateOf(lock, render))
                return;
        }
        QJsonObject event{{"wndIndex", index}, {"snapshot", path}, {"errorCode", error.isEmpty() ? 0 : kFileError}};
        if (!error.isEmpty())
            event.insert(QStringLiteral("message"), error);
        raise(VC_EVENT_STREAM, render, event);
    };
    const QString error = target.player->snapshot(path, format, &size, written);
    if (!error.isEmpty())
        return failure(error == Player::kNoPicture ? kNotPlaying : kBusy, error, request);
    return success(QJsonObject{{"wndIndex", target.index}, {"path", path}, {"width", size.width()},
                               {"height", size.height()}});
}

template <>
QJsonDocument* renderRequest<Fn::VC_StartSave>(QWidget* render, const QJsonDocument* request)
{
    const QString path = objectOf(request).value(QLatin1String("path")).toString();
    const QString pathError = checkOutputPath(path);
    if (!pathError.isEmpty())
        return failure(kBadRequest, pathError, request);
    const QString suffix = suffixOf(path);
    const char* format = suffix == QLatin1String("mp4") ? "mp4" : suffix == QLatin1String("mkv") ? "matroska" : nullptr;
    if (!format)
        return failure(kBadRequest, QStringLiteral("a recording is a .mp4 or .mkv file"), request);
    Target target = playerFor(render, request);
    if (target.error)
        return target.error;
    const QString error = target.player->startRecording(path, format);
    if (!error.isEmpty())
        return failure(target.player->isRecording() || error.startsWith(QLatin1String("no stream")) ? kNotPlaying
                                                                                                      : kFileError,
                       error, request);
    return success(QJsonObject{{"wndIndex", target.index}, {"path", path}});
}

template <>
QJsonDocument* renderRequest<Fn::VC_StopSave>(QWidget* render, const QJsonDocument* request)
{
    Target target = playerFor(render, request);
    if (target.error)
        return target.error;
    QString path;
    const QString error = target.player->stopRecording(&path);
    if (!error.isEmpty())
        return failure(kNotPlaying, error, request);
    return success(QJsonObject{{"wndIndex", target.index}, {"path", path}});
}

// Pause, resume, single steps and speed: file and HTTP sources only.
template <typename Action>
QJsonDocument* control(QWidget* render, const QJsonDocument* request, Action action)
{
    Target target = playerFor(render, request);
    if (target.error)
        return target.error;
    if (target.player->isLive())
        return failure(kLiveSource, QStringLiteral("a live stream plays as it comes"), request);
    QJsonObject answer{{"wndIndex", target.index}};
    action(*target.player, answer);
    return success(answer);
}

template <>
QJsonDocument* renderRequest<Fn::VC_Pause>(QWidget* render, const QJsonDocument* request)
{
    return control(render, request, [](Player& p, QJsonObject&) { p.setPaused(true); });
}

template <>
QJsonDocument* renderRequest<Fn::VC_Resume>(QWidget* render, const QJsonDocument* request)
{
    return control(render, request, [](Player& p, QJsonObject&) { p.setPaused(false); });
}

template <>
QJsonDocument* renderRequest<Fn::VC_FrameForward>(QWidget* render, const QJsonDocument* request)
{
    return control(render, request, [](Player& p, QJsonObject&) { p.stepFrame(); });
}

template <>
QJsonDocument* renderRequest<Fn::VC_Fast>(QWidget* render, const QJsonDocument* request)
{
    return control(render, request, [](Player& p, QJsonObject& a) { a.insert(QStringLiteral("speed"), p.changeSpeed(2)); });
}

template <>
QJsonDocument* renderRequest<Fn::VC_Slow>(QWidget* render, const QJsonDocument* request)
{
    return control(render, request,
                   [](Player& p, QJsonObject& a) { a.insert(QStringLiteral("speed"), p.changeSpeed(0.5)); });
}

template <>
QJsonDocument* renderRequest<Fn::VC_QueryPlayStatus>(QWidget* render, const QJsonDocument* request)
{
    Target target = playerFor(render, request, false);
    if (target.error)
        return target.error;
    QJsonObject answer = target.player ? target.player->status() : QJsonObject{{"state", "stopped"}};
    answer.insert(QStringLiteral("wndIndex"), target.index);
    answer.insert(QStringLiteral("playing"), target.player && target.player->isActive());
    bool isHeard;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        isHeard = heard.render == render && heard.index == target.index;
        answer.insert(QStringLiteral("volume"), target.volume);
    }
    answer.insert(QStringLiteral("soundOn"), isHeard && target.player && target.player->soundPlaying());
    return success(answer);
}

template <>
QJsonDocument* renderRequest<Fn::VC_GetPictureSize>(QWidget* render, const QJsonDocument* request)
{
    Target target = playerFor(render, request);
    if (target.error)
        return target.error;
    const QSize size = target.player->pictureSize();
    if (size.isEmpty())
        return failure(kNotPlaying, QStringLiteral("no picture yet"), request);
    return success(QJsonObject{{"wndIndex", target.index}, {"width", size.width()}, {"height", size.height()}});
}

template <>
QJsonDocument* renderRequest<Fn::VC_GetOSDTime>(QWidget* render, const QJsonDocument* request)
{
    Target target = playerFor(render, request);
    if (target.error)
        return target.error;
    const qint64 ms = target.player->streamTimeMs();
    if (ms < 0)
        return failure(kNotPlaying, QStringLiteral("no picture yet"), request);
    return success(QJsonObject{{"wndIndex", target.index}, {"osdTime", static_cast<double>(ms)}});
}

// {"mode": "fill" | "keep", "wndIndex": n}; without "wndIndex", every pane.
template <>
QJsonDocument* renderRequest<Fn::VC_SetWndRatioMode>(QWidget* render, const QJsonDocument* request)
{
    const QJsonObject r = objectOf(request);
    const QJsonValue mode = r.value(QLatin1String("mode"));
    bool keep;
    if (mode == QJsonValue(QStringLiteral("keep")) || mode == QJsonValue(1))
        keep = true;
    else if (mode == QJsonValue(QStringLiteral("fill")) || mode == QJsonValue(0))
        keep = false;
    else
        return failure(kBadRequest, QStringLiteral("\"mode\" must be \"fill\" or \"keep\""), request);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        RenderState* state = stateOf(lock, render);
        if (!state)
            return failure(kNoSuchPane, QStringLiteral("no such pane"), request);
        if (r.contains(QLatin1String("wndIndex"))) {
            const int index = paneIndex(lock, render, r);
            if (index < 0)
                return failure(kNoSuchPane, QStringLiteral("no such pane"), request);
            state->panes[static_cast<std::size_t>(index)].keepAspect = keep;
        } else {
            for (Pane& pane : state->panes)
                pane.keepAspect = keep;
        }
        updateTargets(*state, render->size());
    }
    repaint(render);
    return success();
}

// Arms the mouse: a rectangle dragged over the pane zooms into it. With
// "rect" ({"x","y","width","height"} as fractions of the picture) it zooms at once.
template <>
QJsonDocument* renderRequest<Fn::VC_EnableEZoom>(QWidget* render, const QJsonDocument* request)
{
    const QJsonObject r = objectOf(request);
    QRectF zoom;
    if (r.contains(QLatin1String("rect"))) {
        const QJsonObject rect = r.value(QLatin1String("rect")).toObject();
        zoom = QRectF(rect.value(QLatin1String("x")).toDouble(-1), rect.value(QLatin1String("y")).toDouble(-1),
                      rect.value(QLatin1String("width")).toDouble(-1), rect.value(QLatin1String("height")).toDouble(-1));
        if (zoom.x() < 0 || zoom.y() < 0 || zoom.width() <= 0 || zoom.height() <= 0 || zoom.right() > 1.0
            || zoom.bottom() > 1.0)
            return failure(kBadRequest, QStringLiteral("\"rect\" must lie within 0..1"), request);
    }
    std::shared_ptr<Player> player;
    int index;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        index = paneIndex(lock, render, r);
        if (index < 0)
            return failure(kNoSuchPane, QStringLiteral("no such pane"), request);
        RenderState* state = stateOf(lock, render);
        state->zoomArmed = index;
        Pane& pane = state->panes[static_cast<std::size_t>(index)];
        if (!zoom.isEmpty()) {
            pane.zoom = zoom;
            player = pane.player;
        }
    }
    if (player)
        player->setZoom(zoom);
    return success(QJsonObject{{"wndIndex", index}});
}

// Every pane shows its whole picture again and the mouse no longer zooms.
template <>
QJsonDocument* renderOnly<Fn::VC_DisableEZoom>(QWidget* render)
{
    std::vector<std::shared_ptr<Player>> players;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (RenderState* state = stateOf(lock, render)) {
            state->zoomArmed = -1;
            for (Pane& pane : state->panes) {
                pane.zoom = QRectF();
                if (pane.player)
                    players.push_back(pane.player);
            }
        }
    }
    for (auto& player : players)
        player->setZoom(QRectF());
    return success();
}

// {"delay": ms, "count": n}: later plays of the widget's live panes come back
// after a drop, count times, delay apart.
template <>
QJsonDocument* renderRequest<Fn::VC_SetReconnectInfo>(QWidget* render, const QJsonDocument* request)
{
    const QJsonObject r = objectOf(request);
    int delay = 0;
    int count = 0;
    if (!intMember(r, "delay", 3000, 0, 600000, &delay) || !intMember(r, "count", 0, 0, 1000, &count))
        return failure(kBadRequest, QStringLiteral("\"delay\" is 0 to 600000 ms, \"count\" 0 to 1000"), request);
    std::lock_guard<std::mutex> lock(stateMutex);
    RenderState* state = stateOf(lock, render);
    if (!state)
        return failure(kNoSuchPane, QStringLiteral("no such pane"), request);
    state->reconnectDelayMs = delay;
    state->reconnectCount = count;
    return success();
}

// What this engine does, for the page to choose by.
template <>
QJsonDocument* requestOnly<Fn::VC_GetEngineSupport>(const QJsonDocument*)
{
    QJsonObject support = Player::capabilities();
    support.insert(QStringLiteral("sources"), QJsonArray{"rtsp", "http", "https", "file"});
    support.insert(QStringLiteral("maxPanes"), kMaxPanes);
    return success(support);
}

// ---- Sound ----------------------------------------------------------------

// {"wndIndex": n}: the pane is heard, and no other.
template <>
QJsonDocument* renderRequest<Fn::VC_OpenSound>(QWidget* render, const QJsonDocument* request)
{
    Target target = playerFor(render, request, false);
    if (target.error)
        return target.error;
    // Before anything else, as it may wait for the sound thread to look.
    if (!Player::soundOutputAvailable())
        return failure(kNoSoundDevice, QStringLiteral("no sound device"), request);
    if (target.player && target.player->soundTrack() == vcengine::SoundTrack::None)
        return failure(kNoSound, QStringLiteral("the stream has no sound"), request);
    std::shared_ptr<Player> silenced;
    std::shared_ptr<Player> player;
    int volume = 100;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        RenderState* state = stateOf(lock, render);
        if (!validPane(state, target.index))
            return failure(kNoSuchPane, QStringLiteral("no such pane"), request);
        if (heard.render != render || heard.index != target.index) {
            if (RenderState* before = stateOf(lock, heard.render); validPane(before, heard.index))
                silenced = before->panes[static_cast<std::size_t>(heard.index)].player;
        }
        heard = HeardPane{render, target.index};
        const Pane& pane = state->panes[static_cast<std::size_t>(target.index)];
        player = pane.player;
        volume = pane.volume;
    }
    if (silenced)
        silenced->setSound(false, 0);
    if (player)
        player->setSound(true, volume);
    return success(QJsonObject{{"wndIndex", target.index}});
}

// No pane is heard.
template <>
QJsonDocument* noArgument<Fn::VC_CloseSound>()
{
    std::shared_ptr<Player> player;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (RenderState* state = stateOf(lock, heard.render); validPane(state, heard.index))
            player = state->panes[static_cast<std::size_t>(heard.index)].player;
        heard = HeardPane();
    }
    if (player)
        player->setSound(false, 0);
    return success();
}

// {"volume": 0-100, "wndIndex": n}: a linear gain, 50 halving the amplitude.
template <>
QJsonDocument* renderRequest<Fn::VC_SetVolume>(QWidget* render, const QJsonDocument* request)
{
    const QJsonObject r = objectOf(request);
    int volume = 0;
    if (!r.contains(QLatin1String("volume")) || !intMember(r, "volume", 0, 0, 100, &volume))
        return failure(kBadRequest, QStringLiteral("\"volume\" is 0 to 100"), request);
    std::shared_ptr<Player> player;
    int index;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        index = paneIndex(lock, render, r);
        if (index < 0)
            return failure(kNoSuchPane, QStringLiteral("no such pane"), request);
        Pane& pane = stateOf(lock, render)->panes[static_cast<std::size_t>(index)];
        pane.volume = volume;
        if (heard.render == render && heard.index == index)
            player = pane.player;
    }
    if (player)
        player->setSound(true, volume);
    return success(QJsonObject{{"wndIndex", index}, {"volume", volume}});
}

// ---- Audio clips -----------------------------------------------------------
// One at a time for the engine, mixed with the heard pane's sound. Its events
// go to the page of the window it was started from (or set with
// setAudioPlayWin) as VC_EVENT_AUDIO_INFO: {"audioPlay": "playing" | "ended"
// | "failed", "reason", "message"}.

// Starts a clip in place of any other; followed: a pane whose pictures it
// follows, or null.
QJsonDocument* startClip(QWidget* render, const QJsonDocument* request, bool synced)
{
    Player::initialiseLibrary();
    const QJsonObject r = objectOf(request);
    vcengine::PlayOptions options;
    const QString refused = sourceOf(r, &options);
    if (!refused.isEmpty())
        return failure(kBadRequest, refused, request);
    options.audioOnly = true;
    if (!Player::soundOutputAvailable())
        return failure(kNoSoundDevice, QStringLiteral("no sound device"), request);
    int pane = -1;
    std::shared_ptr<Player> followed;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!stateOf(lock, render))
            return failure(kNoSuchPane, QStringLiteral("no such window"), request);
        if (synced) {
            pane = paneIndex(lock, render, r);
            if (pane < 0)
                return failure(kNoSuchPane, QStringLiteral("no such pane"), request);
            followed = stateOf(lock, render)->panes[static_cast<std::size_t>(pane)].player;
            if (!followed)
                return failure(kNotPlaying, QStringLiteral("nothing plays in the pane"), request);
        }
    }
    auto events = [](const QJsonObject& event) {
        const QString state = event.value(QLatin1String("state")).toString();
        if (state == QLatin1String("connecting") || state == QLatin1String("reconnecting"))
            return;
        QWidget* to;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            to = const_cast<QWidget*>(clip.eventsTo);
            if (!to || !stateOf(lock, to))
                return;
        }
        QJsonObject told{{"audioPlay", state}};
        for (const char* key : {"reason", "message"}) {
            if (event.contains(QLatin1String(key)))
                told.insert(QLatin1String(key), event.value(QLatin1String(key)));
        }
        raise(VC_EVENT_AUDIO_INFO, to, told);
    };
    {
        // Before the clip starts: a source that fails at once tells this window.
        std::lock_guard<std::mutex> lock(stateMutex);
        clip.eventsTo = render;
    }
    std::shared_ptr<Player> player = Player::start(options, events, [] {});
    std::shared_ptr<Player> replaced;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        replaced = std::move(clip.player);
        clip.player = player;
        clip.synced = synced;
        clip.followedRender = synced ? render : nullptr;
        clip.followedPane = pane;
        player->follow(followed.get());
        player->setSound(true, clip.volume);
    }
    if (replaced)
        replaced->stop();
    return success(QJsonObject{{"url", options.url}});
}

// The clip playing, or an answer saying there is none.
std::shared_ptr<Player> clipOf(const QJsonDocument* request, QJsonDocument** error)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!clip.player || !clip.player->isActive()) {
        *error = failure(kNotPlaying, QStringLiteral("no audio clip plays"), request);
        return nullptr;
    }
    return clip.player;
}

QJsonDocument* stopClip(const QJsonDocument* request, bool syncedOnly)
{
    std::shared_ptr<Player> player;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!clip.player || (syncedOnly && !clip.synced))
            return failure(kNotPlaying, QStringLiteral("no audio clip plays"), request);
        player = std::move(clip.player);
    }
    player->stop();
    return success();
}

QJsonDocument* pauseClip(const QJsonDocument* request, bool paused)
{
    QJsonDocument* error = nullptr;
    const std::shared_ptr<Player> player = clipOf(request, &error);
    if (!player)
        return error;
    if (!player->setPaused(paused))
        return failure(kLiveSource, QStringLiteral("a live source plays as it comes"), request);
    return success();
}

// {"url": ...} as startPlay's (and "transport"): played, heard beside the pane's sound.
template <>
QJsonDocument* renderRequest<Fn::VC_AudioPlay>(QWidget* render, const QJsonDocument* request)
{
    return startClip(render, request, false);
}

// {"url", "wndIndex"}: a clip whose sound follows the pane's pictures.
template <>
QJsonDocument* renderRequest<Fn::VC_StartSycAudioPlay>(QWidget* render, const QJsonDocument* request)
{
    return startClip(render, request, true);
}

template <>
QJsonDocument* renderRequest<Fn::VC_StopSycAudioPlay>(QWidget*, const QJsonDocument* request)
{
    return stopClip(request, true);
}

template <>
QJsonDocument* requestOnly<Fn::VC_StopAudioPlay>(const QJsonDocument* request)
{
    return stopClip(request, false);
}

template <>
QJsonDocument* requestOnly<Fn::VC_AudioPlayPasue>(const QJsonDocument* request)
{
    return pauseClip(request, true);
}

template <>
QJsonDocument* requestOnly<Fn::VC_AudioPlayResume>(const QJsonDocument* request)
{
    return pauseClip(request, false);
}

// {"status": "play" | "pause" | "stop"}
template <>
QJsonDocument* requestOnly<Fn::VC_SetAudioPlayStatus>(const QJsonDocument* request)
{
    const QJsonValue status = objectOf(request).value(QLatin1String("status"));
    if (status == QJsonValue(QStringLiteral("play")))
        return pauseClip(request, false);
    if (status == QJsonValue(QStringLiteral("pause")))
        return pauseClip(request, true);
    if (status == QJsonValue(QStringLiteral("stop")))
        return stopClip(request, false);
    return failure(kBadRequest, QStringLiteral("\"status\" must be \"play\", \"pause\" or \"stop\""), request);
}

// {"volume": 0-100}: the clip's, kept for later clips.
template <>
QJsonDocument* requestOnly<Fn::VC_SetAudioVolume>(const QJsonDocument* request)
{
    const QJsonObject r = objectOf(request);
    int volume = 0;
    if (!r.contains(QLatin1String("volume")) || !intMember(r, "volume", 0, 0, 100, &volume))
        return failure(kBadRequest, QStringLiteral("\"volume\" is 0 to 100"), request);
    std::shared_ptr<Player> player;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        clip.volume = volume;
        player = clip.player;
    }
    if (player)
        player->setSound(true, volume);
    return success(QJsonObject{{"volume", volume}});
}

template <>
QJsonDocument* requestOnly<Fn::VC_GetAudioPlayedTime>(const QJsonDocument* request)
{
    std::shared_ptr<Player> player;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        player = clip.player;
    }
    if (!player)
        return failure(kNotPlaying, QStringLiteral("no audio clip"), request);
    return success(QJsonObject{{"playedTime", static_cast<double>(player->playedMs())},
                               {"playing", player->isActive()}});
}

// The clip's events go to this window's page from now on.
template <>
QJsonDocument* renderRequest<Fn::VC_SetAudioPlayWin>(QWidget* render, const QJsonDocument* request)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!stateOf(lock, render))
        return failure(kNoSuchPane, QStringLiteral("no such window"), request);
    clip.eventsTo = render;
    return success();
}

// The clip playing follows the heard pane's pictures.
template <>
QJsonDocument* requestOnly<Fn::VC_SycVideoAndAudio>(const QJsonDocument* request)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    const RenderState* state = stateOf(lock, heard.render);
    if (!clip.player || !validPane(state, heard.index) || !state->panes[static_cast<std::size_t>(heard.index)].player)
        return failure(kNotPlaying, QStringLiteral("no audio clip, or no pane heard"), request);
    clip.followedRender = heard.render;
    clip.followedPane = heard.index;
    clip.player->follow(state->panes[static_cast<std::size_t>(heard.index)].player.get());
    return success(QJsonObject{{"wndIndex", heard.index}});
}

template <>
QJsonDocument* requestOnly<Fn::VC_StopSycVideoAndAudio>(const QJsonDocument* request)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!clip.player)
        return failure(kNotPlaying, QStringLiteral("no audio clip"), request);
    clip.followedRender = nullptr;
    clip.followedPane = -1;
    clip.player->follow(nullptr);
    return success();
}

template <>
QJsonDocument* requestOnly<Fn::VC_GetSycVideoAndAudioStatus>(const QJsonDocument*)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    const bool synced = clip.player && clip.followedRender;
    return success(QJsonObject{{"synced", synced}, {"wndIndex", synced ? clip.followedPane : -1},
                               {"playing", clip.player && clip.player->isActive()}});
}

// Players stopped near the end of the process may still be ending: the
// library's end gives them a moment.
struct StoppedPlayersAtExit {
    ~StoppedPlayersAtExit() { Player::waitForStoppedPlayers(); }
} stoppedPlayersAtExit;

} // namespace

extern "C" {

#define VC_FN_RENDER_REQUEST(name) \
    QJsonDocument* name(QWidget* render, const QJsonDocument* request) { return renderRequest<Fn::name>(render, request); }
#define VC_FN_REQUEST(name) \
    QJsonDocument* name(const QJsonDocument* request) { return requestOnly<Fn::name>(request); }
#define VC_FN_RENDER(name) \
    QJsonDocument* name(QWidget* render) { return renderOnly<Fn::name>(render); }
#define VC_FN_NONE(name) \
    QJsonDocument* name() { return noArgument<Fn::name>(); }
#include "vc_functions.def"

int VC_WindowCount(QWidget* render)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    const RenderState* state = stateOf(lock, render);
    return state ? static_cast<int>(state->panes.size()) : 0;
}

// Connecting, playing or coming back; not once stopped, ended or failed.
bool VC_IsWindowPlaying(QWidget* render, int index)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    const RenderState* state = stateOf(lock, render);
    if (!validPane(state, index))
        return false;
    const auto& player = state->panes[static_cast<std::size_t>(index)].player;
    return player && player->isActive();
}

bool VC_IsWindowHidden(QWidget* render, int index)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    const RenderState* state = stateOf(lock, render);
    return validPane(state, index) && state->panes[static_cast<std::size_t>(index)].hidden;
}

static void setHidden(QWidget* render, int index, bool hidden)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        RenderState* state = stateOf(lock, render);
        if (!validPane(state, index) || state->panes[static_cast<std::size_t>(index)].hidden == hidden)
            return;
        state->panes[static_cast<std::size_t>(index)].hidden = hidden;
        updateTargets(*state, render->size());
    }
    repaint(render);
}

void VC_ShowWindow(QWidget* render, int index)
{
    setHidden(render, index, false);
}

void VC_HideWindow(QWidget* render, int index)
{
    setHidden(render, index, true);
}

void VC_Release(void* document)
{
    delete static_cast<QJsonDocument*>(document);
}

void VC_SetWndColor(const QString& background, const QString& subBackground, const QString& border,
                    const QString& selectBorder)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    colours = {background, subBackground, border, selectBorder};
}

// Types the engine does not know are refused: nothing is stored, null comes back.
VC_EventCallback VC_InstallEventCallback(VC_EventType type, VC_EventCallback callback)
{
    const int slot = static_cast<int>(type);
    if (slot < 0 || slot >= vc::eventTypeCount)
        return nullptr;
    return callbacks[static_cast<std::size_t>(slot)].exchange(callback);
}

} // extern "C"
