// Reference video engine: honours the call shapes, ownership and pane
// bookkeeping the service relies on, and plays no video. Every document
// function it does not implement answers a "not supported" failure document,
// never null, so callers see a well-formed answer from every entry point.
//
// Pane model: VC_Initialize(render) gives the render widget one pane,
// VC_SetLayout replaces the panes, VC_DestroyedWnd forgets the widget. A
// widget the engine has not seen (or has forgotten) has no panes, so pane
// queries on it answer 0 / false and Show/Hide do nothing.
//
// It does draw one thing: the background colour of VC_SetWndColor over every
// render widget from VC_Initialize on, where a real engine shows no picture.

#include "video_control.h"

#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPaintEvent>
#include <QPainter>
#include <QString>
#include <QThread>
#include <QWidget>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace {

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

constexpr int kNotSupported = 1;
constexpr int kBadLayout = 2;

QJsonDocument* success()
{
    return new QJsonDocument(QJsonObject{{"errorCode", 0}, {"errorModule", 0}});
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

// ---- State ---------------------------------------------------------------

struct RenderState {
    std::vector<bool> hidden; // one entry per pane
};

std::mutex stateMutex;
std::map<const QWidget*, RenderState> renders;
std::array<QString, 4> colours; // background, sub-background, border, selected border

std::array<std::atomic<VC_EventCallback>, vc::eventTypeCount> callbacks{};

// ---- Background ----------------------------------------------------------

const QColor kDefaultBackground(0x34, 0x34, 0x34);

QColor backgroundColour()
{
    QString text;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        text = colours[0];
    }
    const QColor colour(QLatin1Char('#') + text);
    // Only six hex digits are a colour here; QColor would also take names.
    return text.size() == 6 && colour.isValid() ? colour : kDefaultBackground;
}

class BackgroundPainter;
// Live painters; touched on the GUI thread only, where widgets live and die.
// Never destroyed, so a widget outliving static destruction still finds it.
std::set<BackgroundPainter*>& painters()
{
    static auto* pPainters = new std::set<BackgroundPainter*>;
    return *pPainters;
}

// Fills a render widget with the background colour ahead of its own paint
// event. Qt would fill nothing: the service's render widget says it paints
// every pixel itself (WA_OpaquePaintEvent). A child of the widget, so it goes
// with it, as the service never calls VC_DestroyedWnd.
class BackgroundPainter final : public QObject
{
public:
    explicit BackgroundPainter(QWidget* render)
        : QObject(render)
        , m_pRender(render)
    {
        painters().insert(this);
        render->installEventFilter(this);
        render->update();
    }
    ~BackgroundPainter() override { painters().erase(this); }

    QWidget* render() const { return m_pRender; }

    static BackgroundPainter* of(const QWidget* render)
    {
        for (BackgroundPainter* painter : painters()) {
            if (painter->m_pRender == render)
                return painter;
        }
        return nullptr;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_pRender && event->type() == QEvent::Paint) {
            QPainter painter(m_pRender);
            painter.fillRect(static_cast<QPaintEvent*>(event)->rect(), backgroundColour());
        }
        return false;
    }

private:
    QWidget* m_pRender;
};

bool onGuiThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void repaintAll()
{
    for (BackgroundPainter* painter : painters())
        painter->render()->update();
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
    return state && index >= 0 && static_cast<std::size_t>(index) < state->hidden.size();
}

// Number of panes in a layout: an array of rows, each a non-empty array of
// pane objects; 0 when the document is not such a layout.
int paneCount(const QJsonDocument* layout)
{
    if (!layout || !layout->isArray())
        return 0;
    int panes = 0;
    for (const QJsonValue& row : layout->array()) {
        if (!row.isArray() || row.toArray().isEmpty())
            return 0;
        for (const QJsonValue& pane : row.toArray()) {
            if (!pane.isObject())
                return 0;
            ++panes;
        }
    }
    return panes;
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
    if (render) {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            renders[render].hidden.assign(1, false);
        }
        if (onGuiThread() && !BackgroundPainter::of(render))
            new BackgroundPainter(render);
    }
    return success();
}

template <>
QJsonDocument* renderOnly<Fn::VC_DestroyedWnd>(QWidget* render)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        renders.erase(render);
    }
    if (onGuiThread())
        delete BackgroundPainter::of(render);
    return success();
}

// A new layout shows all its panes; a rejected one leaves the old in place.
template <>
QJsonDocument* renderRequest<Fn::VC_SetLayout>(QWidget* render, const QJsonDocument* request)
{
    const int panes = paneCount(request);
    if (!render || panes == 0) {
        return failure(kBadLayout,
                       QStringLiteral("VC_SetLayout needs a render widget and a layout of rows of panes"),
                       request);
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    renders[render].hidden.assign(static_cast<std::size_t>(panes), false);
    return success();
}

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
    return state ? static_cast<int>(state->hidden.size()) : 0;
}

// Nothing ever plays here.
bool VC_IsWindowPlaying(QWidget*, int)
{
    return false;
}

bool VC_IsWindowHidden(QWidget* render, int index)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    const RenderState* state = stateOf(lock, render);
    return validPane(state, index) && state->hidden[static_cast<std::size_t>(index)];
}

void VC_ShowWindow(QWidget* render, int index)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    RenderState* state = stateOf(lock, render);
    if (validPane(state, index))
        state->hidden[static_cast<std::size_t>(index)] = false;
}

void VC_HideWindow(QWidget* render, int index)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    RenderState* state = stateOf(lock, render);
    if (validPane(state, index))
        state->hidden[static_cast<std::size_t>(index)] = true;
}

void VC_Release(void* document)
{
    delete static_cast<QJsonDocument*>(document);
}

void VC_SetWndColor(const QString& background, const QString& subBackground, const QString& border,
                    const QString& selectBorder)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        colours = {background, subBackground, border, selectBorder};
    }
    if (onGuiThread())
        repaintAll();
    else if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &repaintAll, Qt::QueuedConnection);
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
