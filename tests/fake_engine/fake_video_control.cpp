// Scripted, recording stand-in for the video engine. Behaviour: fake_engine.h.

#include "fake_engine.h"
#include "video_control.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonValue>
#include <QSet>
#include <QtGlobal>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace {

// The names are generated from vc_functions.def, so every document-returning function, in all four
// signatures, is accepted for scripting.
const QSet<QString>& documentFunctions()
{
    static const QSet<QString> names{
#define VC_FN_RENDER_REQUEST(name) QStringLiteral(#name),
#define VC_FN_REQUEST(name) QStringLiteral(#name),
#define VC_FN_RENDER(name) QStringLiteral(#name),
#define VC_FN_NONE(name) QStringLiteral(#name),
#include "vc_functions.def"
    };
    return names;
}

const QString kWindowCount = QStringLiteral("VC_WindowCount");
const QString kIsWindowPlaying = QStringLiteral("VC_IsWindowPlaying");
const QString kIsWindowHidden = QStringLiteral("VC_IsWindowHidden");

// These three return plain values, not documents, and are scripted through intAnswers.
bool isIntFunction(const QString& name)
{
    return name == kWindowCount || name == kIsWindowPlaying || name == kIsWindowHidden;
}

// The key for an answer that covers every pane. Per-pane indices are refused when negative, so
// they cannot clash with it.
constexpr int kAllPanes = -1;

struct State {
    // Document answers: an object, or nullopt for a scripted null.
    std::map<QString, std::optional<QJsonObject>> answers;
    // Integer answers by function and pane index (kAllPanes for every pane).
    std::map<std::pair<QString, int>, int> intAnswers;
    // Hidden state left by VC_ShowWindow and VC_HideWindow, per render widget and pane. A missing
    // entry reads as not hidden.
    std::map<std::pair<const QWidget*, int>, bool> hidden;
    // At most one callback per event type. A std::map keeps the types in ascending order.
    std::map<int, VC_EventCallback> callbacks;
    // Documents handed out and not yet released. Only these are deleted by VC_Release.
    std::set<const QJsonDocument*> live;
    int badReleases = 0;
    QList<FakeEngine::Call> calls;
    // Read from the environment once. reset keeps it.
    QString logPath;
};

std::mutex mutex;
State state;

void requireDocumentFunction(const QString& name)
{
    if (!documentFunctions().contains(name))
        qFatal("FakeEngine: %s is not an engine function returning a document", qPrintable(name));
}

void requireIntFunction(const QString& name, int index)
{
    // VC_WindowCount has no pane, so it only accepts an answer for all panes.
    if (!isIntFunction(name) || (index != kAllPanes && name == kWindowCount))
        qFatal("FakeEngine: %s cannot be given an integer answer%s", qPrintable(name),
               index == kAllPanes ? "" : " per pane");
}

// Caller holds the lock.
void applyScript(const QString& path)
{
    // A script the fake cannot use stops the process, because a test running on half a script
    // would mislead.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("FakeEngine: cannot read the script %s", qPrintable(path));
    QJsonParseError error{};
    const QJsonDocument script = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !script.isObject())
        qFatal("FakeEngine: the script %s is not a JSON object", qPrintable(path));

    const QJsonObject entries = script.object();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const QString name = it.key();
        const QJsonValue value = it.value();
        if (isIntFunction(name)) {
            // A script entry always applies to all panes. true and false become 1 and 0, and other
            // numbers are cut to int.
            if (value.isBool())
                state.intAnswers[{name, kAllPanes}] = value.toBool() ? 1 : 0;
            else if (value.isDouble())
                state.intAnswers[{name, kAllPanes}] = value.toInt();
            else
                qFatal("FakeEngine: the script gives %s a value that is not a number", qPrintable(name));
            continue;
        }
        // An unknown name stops the process before any value is stored for it.
        requireDocumentFunction(name);
        if (value.isNull())
            state.answers[name] = std::nullopt;
        else if (value.isObject())
            state.answers[name] = value.toObject();
        else
            qFatal("FakeEngine: the script gives %s a value that is neither an object nor null", qPrintable(name));
    }
}

// Every entry point takes the lock through this, so the environment is
// applied before the first call is served.
std::unique_lock<std::mutex> lockState()
{
    // The mutex guards the static flag, so the environment is read exactly once, even when threads
    // race. reset does not clear the flag.
    std::unique_lock<std::mutex> lock(mutex);
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        state.logPath = qEnvironmentVariable("FAKE_VC_LOG");
        const QString script = qEnvironmentVariable("FAKE_VC_SCRIPT");
        if (!script.isEmpty())
            applyScript(script);
    }
    return lock;
}

QJsonValue requestValue(const QJsonDocument& request)
{
    if (request.isObject())
        return request.object();
    if (request.isArray())
        return request.array();
    return QJsonValue::Null;
}

// Caller holds the lock.
void appendLog(const FakeEngine::Call& call, bool takesRender, bool takesIndex)
{
    // Without FAKE_VC_LOG the call is only kept in memory.
    if (state.logPath.isEmpty())
        return;
    QJsonObject line{{"fn", call.function}, {"request", requestValue(call.request)}};
    // "render" is logged only for functions that take one, written as hex text.
    line.insert("render", takesRender && call.render
                              ? QJsonValue(QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(call.render), 0, 16))
                              : QJsonValue(QJsonValue::Null));
    line.insert("index", takesIndex ? QJsonValue(call.index) : QJsonValue(QJsonValue::Null));
    if (!call.colours.isEmpty())
        line.insert("colours", QJsonArray::fromStringList(call.colours));
    // The file is opened and closed for each line, so each call's line is written before the call
    // returns.
    QFile file(state.logPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        qFatal("FakeEngine: cannot append to the log %s", qPrintable(state.logPath));
    file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

// Caller holds the lock.
void record(FakeEngine::Call call, bool takesRender, bool takesIndex)
{
    // The line is logged before the call is stored, and both happen under the caller's lock.
    appendLog(call, takesRender, takesIndex);
    state.calls.append(std::move(call));
}

// A missing request is recorded as a null document.
QJsonDocument copyOf(const QJsonDocument* request)
{
    return request ? *request : QJsonDocument();
}

// Every call is recorded, even when the scripted answer is null. With no script, the answer is
// {"errorCode":0,"errorModule":0}. The caller owns the returned document until it is passed to
// VC_Release.
QJsonDocument* answerDocument(const char* function, QWidget* render, const QJsonDocument* request,
                              bool takesRender)
{
    const QString name = QString::fromLatin1(function);
    auto lock = lockState();
    FakeEngine::Call call;
    call.function = name;
    call.render = render;
    call.request = copyOf(request);
    record(std::move(call), takesRender, false);

    const auto scripted = state.answers.find(name);
    QJsonDocument* answer = nullptr;
    if (scripted == state.answers.end())
        answer = new QJsonDocument(QJsonObject{{"errorCode", 0}, {"errorModule", 0}});
    else if (scripted->second)
        answer = new QJsonDocument(*scripted->second);
    // Only handed-out documents are tracked. A null answer adds nothing to the live set.
    if (answer)
        state.live.insert(answer);
    return answer;
}

// Caller holds the lock.
std::optional<int> scriptedInt(const QString& function, int index)
{
    // A per-pane answer is looked up first, then the one for all panes.
    for (int key : {index, kAllPanes}) {
        const auto it = state.intAnswers.find({function, key});
        if (it != state.intAnswers.end())
            return it->second;
    }
    return std::nullopt;
}

// Caller holds the lock.
void recordPaneCall(const QString& function, QWidget* render, int index)
{
    FakeEngine::Call call;
    call.function = function;
    call.render = render;
    call.index = index;
    record(std::move(call), true, true);
}

} // namespace

extern "C" {

// Each macro defines one exported function of that signature. takesRender tells the log whether
// the function has a render parameter.
#define VC_FN_RENDER_REQUEST(name) \
    QJsonDocument* name(QWidget* render, const QJsonDocument* request) { return answerDocument(#name, render, request, true); }
#define VC_FN_REQUEST(name) \
    QJsonDocument* name(const QJsonDocument* request) { return answerDocument(#name, nullptr, request, false); }
#define VC_FN_RENDER(name) \
    QJsonDocument* name(QWidget* render) { return answerDocument(#name, render, nullptr, true); }
#define VC_FN_NONE(name) \
    QJsonDocument* name() { return answerDocument(#name, nullptr, nullptr, false); }
#include "vc_functions.def"

int VC_WindowCount(QWidget* render)
{
    auto lock = lockState();
    FakeEngine::Call call;
    call.function = kWindowCount;
    call.render = render;
    record(std::move(call), true, false);
    // Defaults to 1 when nothing is scripted.
    return scriptedInt(kWindowCount, kAllPanes).value_or(1);
}

bool VC_IsWindowPlaying(QWidget* render, int index)
{
    auto lock = lockState();
    recordPaneCall(kIsWindowPlaying, render, index);
    // Defaults to false when nothing is scripted.
    return scriptedInt(kIsWindowPlaying, index).value_or(0) != 0;
}

bool VC_IsWindowHidden(QWidget* render, int index)
{
    auto lock = lockState();
    recordPaneCall(kIsWindowHidden, render, index);
    // A scripted value wins over the state left by show and hide calls.
    if (const auto scripted = scriptedInt(kIsWindowHidden, index))
        return *scripted != 0;
    const auto it = state.hidden.find({render, index});
    return it != state.hidden.end() && it->second;
}

void VC_ShowWindow(QWidget* render, int index)
{
    auto lock = lockState();
    recordPaneCall(QStringLiteral("VC_ShowWindow"), render, index);
    state.hidden[{render, index}] = false;
}

void VC_HideWindow(QWidget* render, int index)
{
    auto lock = lockState();
    recordPaneCall(QStringLiteral("VC_HideWindow"), render, index);
    state.hidden[{render, index}] = true;
}

// Not recorded as a call: releases are checked through the document accounting.
void VC_Release(void* document)
{
    // Null returns before the lock is taken and is not counted.
    if (!document)
        return;
    auto* doc = static_cast<QJsonDocument*>(document);
    auto lock = lockState();
    // erase finds nothing for a pointer that was never handed out or was already released. Such a
    // pointer is counted and left alone.
    if (state.live.erase(doc) == 0) {
        ++state.badReleases;
        return;
    }
    // The document is deleted after the lock is released.
    lock.unlock();
    delete doc;
}

void VC_SetWndColor(const QString& background, const QString& subBackground, const QString& border,
                    const QString& selectBorder)
{
    auto lock = lockState();
    FakeEngine::Call call;
    call.function = QStringLiteral("VC_SetWndColor");
    call.colours = QStringList{background, subBackground, border, selectBorder};
    record(std::move(call), false, false);
}

// Returns the callback this one replaces. A null callback removes the slot, so installedTypes
// stops listing the type.
VC_EventCallback VC_InstallEventCallback(VC_EventType type, VC_EventCallback callback)
{
    const int slot = static_cast<int>(type);
    auto lock = lockState();
    FakeEngine::Call call;
    call.function = QStringLiteral("VC_InstallEventCallback");
    call.index = slot;
    record(std::move(call), false, true);

    VC_EventCallback previous = nullptr;
    const auto it = state.callbacks.find(slot);
    if (it != state.callbacks.end()) {
        previous = it->second;
        state.callbacks.erase(it);
    }
    if (callback)
        state.callbacks[slot] = callback;
    return previous;
}

} // extern "C"

namespace FakeEngine {

// The environment is not read again, so FAKE_VC_SCRIPT stays unapplied after a reset.
void reset()
{
    auto lock = lockState();
    const QString logPath = state.logPath;
    state = State();
    state.logPath = logPath;
}

void setAnswer(const QString& function, const QJsonObject& answer)
{
    // The name is checked before the lock is taken, and a bad name stops the process.
    requireDocumentFunction(function);
    auto lock = lockState();
    state.answers[function] = answer;
}

void setNullAnswer(const QString& function)
{
    requireDocumentFunction(function);
    auto lock = lockState();
    state.answers[function] = std::nullopt;
}

void setIntAnswer(const QString& function, int value)
{
    requireIntFunction(function, kAllPanes);
    auto lock = lockState();
    state.intAnswers[{function, kAllPanes}] = value;
}

// A negative index would clash with kAllPanes.
void setIntAnswer(const QString& function, int index, int value)
{
    if (index < 0)
        qFatal("FakeEngine: pane index %d is negative", index);
    requireIntFunction(function, index);
    auto lock = lockState();
    state.intAnswers[{function, index}] = value;
}

QList<Call> calls()
{
    auto lock = lockState();
    return state.calls;
}

QList<Call> callsTo(const QString& function)
{
    auto lock = lockState();
    QList<Call> matching;
    for (const Call& call : qAsConst(state.calls)) {
        if (call.function == function)
            matching.append(call);
    }
    return matching;
}

QStringList callNames()
{
    auto lock = lockState();
    QStringList names;
    for (const Call& call : qAsConst(state.calls))
        names.append(call.function);
    return names;
}

void clearCalls()
{
    auto lock = lockState();
    state.calls.clear();
}

// The callback pointer is copied under the lock and called without it.
bool fire(int type, QWidget* render, const QJsonObject& event)
{
    VC_EventCallback callback = nullptr;
    {
        auto lock = lockState();
        const auto it = state.callbacks.find(type);
        if (it == state.callbacks.end())
            return false;
        callback = it->second;
    }
    // Called without the lock, so the callback may call into the engine.
    const QJsonDocument document(event);
    // The document lives only for this call and is not in the live set, so passing it to
    // VC_Release counts as a bad release.
    callback(static_cast<VC_EventType>(type), render, &document);
    return true;
}

// Ascending, because callbacks is a std::map keyed by type.
QList<int> installedTypes()
{
    auto lock = lockState();
    QList<int> types;
    for (const auto& entry : state.callbacks)
        types.append(entry.first);
    return types;
}

int liveDocuments()
{
    auto lock = lockState();
    return static_cast<int>(state.live.size());
}

int badReleases()
{
    auto lock = lockState();
    return state.badReleases;
}

} // namespace FakeEngine
