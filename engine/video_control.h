// C interface of the video engine library (libvideo_control / video_control.dll).
//
// The engine draws into a render widget and exchanges JSON documents with its
// caller: a request goes in as a const QJsonDocument*, the answer comes back
// as a new QJsonDocument* that the caller frees with VC_Release. An answer may
// be null. Event callbacks may arrive on any engine thread.
#ifndef LOCALSERVICE_VIDEO_CONTROL_H
#define LOCALSERVICE_VIDEO_CONTROL_H

class QWidget;
class QJsonDocument;
class QString;

#if defined(_WIN32)
#  if defined(VC_BUILDING_LIBRARY)
#    define VC_API __declspec(dllexport)
#  else
#    define VC_API __declspec(dllimport)
#  endif
#else
#  define VC_API __attribute__((visibility("default")))
#endif

extern "C" {

// What an event callback reports. The numbers are the engine's and must not
// change.
enum VC_EventType {
    VC_EVENT_WINDOW_SELECTED = 0,    // a pane was selected
    VC_EVENT_PANE_ACTIVATED = 1,     // a pane was activated; carries "wndIndex"
    VC_EVENT_DRAW_FINISHED = 2,      // a drawn shape is finished
    VC_EVENT_STREAM = 3,             // stream event
    VC_EVENT_FISHEYE_PTZ = 4,        // fisheye PTZ information
    VC_EVENT_MOUSE = 5,              // mouse event
    VC_EVENT_RESERVED = 6,           // raised by the engine, not handled by the service
    VC_EVENT_DRAWING = 7,            // drawing event
    VC_EVENT_DRAWING_EXTRA = 8,      // drawing event, second source
    VC_EVENT_VOICE_INFO = 9,         // voice information
    VC_EVENT_AUDIO_INFO = 10,        // audio information
    VC_EVENT_UPLOAD_ALARM_INFO = 11, // uploaded alarm information
};

// The event document belongs to the engine and is valid only during the call.
typedef void (*VC_EventCallback)(VC_EventType type, QWidget* render, const QJsonDocument* event);

#define VC_FN_RENDER_REQUEST(name) VC_API QJsonDocument* name(QWidget* render, const QJsonDocument* request);
#define VC_FN_REQUEST(name) VC_API QJsonDocument* name(const QJsonDocument* request);
#define VC_FN_RENDER(name) VC_API QJsonDocument* name(QWidget* render);
#define VC_FN_NONE(name) VC_API QJsonDocument* name();
#include "vc_functions.def"

// Panes are the sub-windows the engine lays out inside one render widget,
// numbered from 0 to VC_WindowCount(render) - 1.
VC_API int VC_WindowCount(QWidget* render);
VC_API bool VC_IsWindowPlaying(QWidget* render, int index);
VC_API bool VC_IsWindowHidden(QWidget* render, int index);
VC_API void VC_ShowWindow(QWidget* render, int index);
VC_API void VC_HideWindow(QWidget* render, int index);

// Frees a document returned by any of the functions above; null is allowed.
VC_API void VC_Release(void* document);

// Colours are six-digit hexadecimal RGB texts without a prefix ("343434").
// The call names no render widget: they apply to the render widgets set up
// after it (each window sets its colours just before its engine set-up), so
// one page's colours never repaint another page's windows.
VC_API void VC_SetWndColor(const QString& background, const QString& subBackground,
                           const QString& border, const QString& selectBorder);

// One callback per event type; answers the callback it replaces (or null).
VC_API VC_EventCallback VC_InstallEventCallback(VC_EventType type, VC_EventCallback callback);

} // extern "C"

namespace vc {

constexpr int eventTypeCount = 12;

#define VC_FN_RENDER_REQUEST(name) +1
constexpr int renderRequestFunctionCount = 0
#include "vc_functions.def"
    ;
#define VC_FN_REQUEST(name) +1
constexpr int requestFunctionCount = 0
#include "vc_functions.def"
    ;
#define VC_FN_RENDER(name) +1
constexpr int renderFunctionCount = 0
#include "vc_functions.def"
    ;
#define VC_FN_NONE(name) +1
constexpr int noArgumentFunctionCount = 0
#include "vc_functions.def"
    ;

constexpr int documentFunctionCount =
    renderRequestFunctionCount + requestFunctionCount + renderFunctionCount + noArgumentFunctionCount;

// Declared by hand above: VC_WindowCount, VC_IsWindowPlaying, VC_IsWindowHidden,
// VC_ShowWindow, VC_HideWindow, VC_Release, VC_SetWndColor, VC_InstallEventCallback.
constexpr int otherFunctionCount = 8;

constexpr int functionCount = documentFunctionCount + otherFunctionCount;

} // namespace vc

#endif // LOCALSERVICE_VIDEO_CONTROL_H
