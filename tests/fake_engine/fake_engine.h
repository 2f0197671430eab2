// Control side of the fake video engine (libvideo_control in <build>/fake).
//
// The fake exports every VC_ function. Each call is recorded, then answered
// from the script:
//   - document functions: a new document of the scripted object, a scripted
//     null, or by default {"errorCode":0,"errorModule":0};
//   - VC_WindowCount: scripted value, default 1;
//   - VC_IsWindowPlaying: scripted value, default false;
//   - VC_IsWindowHidden: scripted value, otherwise what the VC_ShowWindow /
//     VC_HideWindow calls for that render widget and pane left (initially
//     not hidden), so pane toggling can be followed through several events.
// A value scripted for one pane index wins over one scripted for all panes.
//
// For a test that runs the service as a separate process:
//   FAKE_VC_SCRIPT=<file.json>  {"VC_Name": answerObject | null | integer | bool, ...}
//                               is loaded on the first call into the fake;
//   FAKE_VC_LOG=<file>          every recorded call is appended as one line
//                               {"fn", "render", "request", "index"[, "colours"]}
//                               ("render" as "0x..." text or null, "request" the
//                               object or array or null, "index" an integer or null).
// A name that is not an engine function, or a value of the wrong kind for the
// function, aborts with a message starting "FakeEngine:".
//
// All functions are thread-safe.
#ifndef LOCALSERVICE_FAKE_ENGINE_H
#define LOCALSERVICE_FAKE_ENGINE_H

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

class QWidget;

#if defined(_WIN32)
#  if defined(FAKE_ENGINE_BUILDING)
#    define FAKE_ENGINE_API __declspec(dllexport)
#  else
#    define FAKE_ENGINE_API __declspec(dllimport)
#  endif
#else
#  define FAKE_ENGINE_API __attribute__((visibility("default")))
#endif

namespace FakeEngine {

struct Call {
    QString function;      // "VC_Play"
    QWidget* render = nullptr;
    QJsonDocument request; // as passed; a null document when none was passed
    int index = -1;        // pane index, or the event type for VC_InstallEventCallback
    QStringList colours;   // VC_SetWndColor: background, sub-background, border, selected border
};

// Forgets script, calls, callbacks, pane state and document accounting.
// Documents handed out before are no longer known: releasing one afterwards
// counts as a bad release. FAKE_VC_SCRIPT is not applied again.
FAKE_ENGINE_API void reset();

FAKE_ENGINE_API void setAnswer(const QString& function, const QJsonObject& answer);
FAKE_ENGINE_API void setNullAnswer(const QString& function);
// VC_WindowCount, VC_IsWindowPlaying, VC_IsWindowHidden (non-zero is true).
FAKE_ENGINE_API void setIntAnswer(const QString& function, int value);
// VC_IsWindowPlaying, VC_IsWindowHidden for one pane index.
FAKE_ENGINE_API void setIntAnswer(const QString& function, int index, int value);

FAKE_ENGINE_API QList<Call> calls();
FAKE_ENGINE_API QList<Call> callsTo(const QString& function);
FAKE_ENGINE_API QStringList callNames();
FAKE_ENGINE_API void clearCalls();

// Runs the callback installed for type on the calling thread with render and
// a document of event; false when none is installed.
FAKE_ENGINE_API bool fire(int type, QWidget* render, const QJsonObject& event);
FAKE_ENGINE_API QList<int> installedTypes(); // ascending

// Documents returned and not yet passed to VC_Release.
FAKE_ENGINE_API int liveDocuments();
// VC_Release calls with a pointer the fake did not hand out, or already
// released (such pointers are not freed). Null is a valid no-op.
FAKE_ENGINE_API int badReleases();

} // namespace FakeEngine

#endif // LOCALSERVICE_FAKE_ENGINE_H
