/*
 * Adapts the Desktop interface to win32core. Each method turns a NativeWindow id into a win32core
 * handle, makes the matching win32core call and converts the answer into Qt types. The object also
 * installs itself as a native event filter on the application for its whole lifetime. It watches
 * WM_DESTROY of this process's windows and reports, through a queued windowDestroying signal,
 * those that go down with another thread's top-level window. Apart from that filter registration
 * it keeps no state between calls.
 */
#include "windows/win32/win32desktop.h"

#include "windows/win32/win32core.h"

#include <QCoreApplication>
#include <QMetaObject>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace {

// Ids are HWND values, so the conversion is a plain integer cast in either direction, and 0 stays
// "no window".
win32core::Handle handle(NativeWindow w)
{
    return win32core::Handle(w);
}

// Keeps win32core's frontmost-first order; reserving first avoids regrowth for long window lists.
QList<NativeWindow> toList(const std::vector<win32core::Handle>& handles)
{
    QList<NativeWindow> result;
    result.reserve(int(handles.size()));
    for (win32core::Handle h : handles)
        result.append(NativeWindow(h));
    return result;
}

QString toQString(const std::wstring& text)
{
    // Uses the explicit length, so the text is copied as given without relying on a terminator; an
    // empty string gives an empty QString.
    return QString::fromWCharArray(text.data(), int(text.size()));
}

QRect toQRect(const win32core::Rect& r)
{
    // Win32 right and bottom are exclusive, so width and height are plain differences:
    // {10,20,110,70} becomes QRect(10,20,100,50), whose inclusive right() is 109.
    return QRect(r.left, r.top, r.width(), r.height());
}

} // namespace

std::unique_ptr<Desktop> Win32Desktop::create()
{
    return std::make_unique<Win32Desktop>();
}

Win32Desktop::Win32Desktop(QObject* parent)
    : Desktop(parent)
{
    // With no application instance nothing is installed, and windowDestroying is then never
    // emitted.
    if (QCoreApplication* pApp = QCoreApplication::instance())
        pApp->installNativeEventFilter(this);
}

Win32Desktop::~Win32Desktop()
{
    // Removed here so the application never calls into a filter that no longer exists.
    if (QCoreApplication* pApp = QCoreApplication::instance())
        pApp->removeNativeEventFilter(this);
}

bool Win32Desktop::nativeEventFilter(const QByteArray& eventType, void* message, long* result)
{
    Q_UNUSED(result)
    if (eventType != "windows_generic_MSG" || !message)
        return false;
    // For "windows_generic_MSG" the message is the MSG being dispatched by the window procedure.
    const MSG* pMsg = static_cast<const MSG*>(message);
    if (pMsg->message != WM_DESTROY)
        return false;
    // Qt destroying its own window (embedded or not) is no news to anyone.
    if (!win32core::isDestroyedWithForeignAncestor(win32core::Handle(pMsg->hwnd)))
        return false;
    const NativeWindow w = NativeWindow(pMsg->hwnd);
    // Queued so receivers run after the window procedure has finished WM_DESTROY, when the native
    // window is already gone. With this object as context, the call is dropped if the object is
    // deleted first. Returning false always lets Qt handle the message as usual.
    QMetaObject::invokeMethod(this, [this, w] { emit windowDestroying(w); }, Qt::QueuedConnection);
    return false;
}

QList<NativeWindow> Win32Desktop::topLevelWindows() const
{
    return toList(win32core::topLevelWindows());
}

QString Win32Desktop::windowTitle(NativeWindow w) const
{
    return toQString(win32core::windowTitle(handle(w)));
}

QString Win32Desktop::className(NativeWindow w) const
{
    return toQString(win32core::className(handle(w)));
}

QList<NativeWindow> Win32Desktop::childWindows(NativeWindow w) const
{
    return toList(win32core::childWindows(handle(w)));
}

NativeWindow Win32Desktop::windowAbove(NativeWindow w) const
{
    return NativeWindow(win32core::windowAbove(handle(w)));
}

NativeWindow Win32Desktop::parentWindow(NativeWindow w) const
{
    return NativeWindow(win32core::parentWindow(handle(w)));
}

void Win32Desktop::setParentWindow(NativeWindow child, NativeWindow parent)
{
    win32core::setParentWindow(handle(child), handle(parent));
}

bool Win32Desktop::isWindow(NativeWindow w) const
{
    return win32core::isWindow(handle(w));
}

bool Win32Desktop::isWindowVisible(NativeWindow w) const
{
    return win32core::isWindowVisible(handle(w));
}

void Win32Desktop::showWindow(NativeWindow w, bool visible)
{
    win32core::showWindow(handle(w), visible);
}

QRect Win32Desktop::windowRect(NativeWindow w) const
{
    return toQRect(win32core::windowRect(handle(w)));
}

QPoint Win32Desktop::clientOrigin(NativeWindow w) const
{
    const win32core::Point p = win32core::clientOrigin(handle(w));
    return QPoint(p.x, p.y);
}

void Win32Desktop::addClipSiblings(NativeWindow w)
{
    win32core::addClipSiblings(handle(w));
}

void Win32Desktop::setTopmost(NativeWindow w, bool topmost)
{
    win32core::setTopmost(handle(w), topmost);
}

void Win32Desktop::placeBehind(NativeWindow w, NativeWindow front, bool activate)
{
    win32core::placeBehind(handle(w), handle(front), activate);
}

void Win32Desktop::raiseInBand(NativeWindow w, bool visible)
{
    win32core::raiseInBand(handle(w), visible);
}

NativeWindow Win32Desktop::foregroundWindow() const
{
    return NativeWindow(win32core::foregroundWindow());
}

void Win32Desktop::setForegroundWindow(NativeWindow w)
{
    win32core::setForegroundWindow(handle(w));
}

void Win32Desktop::attachInput(NativeWindow w, bool attach)
{
    win32core::attachInput(handle(w), attach);
}

MonitorInfo Win32Desktop::monitorOf(NativeWindow w) const
{
    const win32core::Monitor monitor = win32core::monitorOf(handle(w));
    MonitorInfo info;
    info.rect = toQRect(monitor.rect);
    info.primary = monitor.primary;
    return info;
}

NativeWindow Win32Desktop::primaryTaskbar() const
{
    return NativeWindow(win32core::primaryTaskbar());
}

NativeWindow Win32Desktop::secondaryTaskbar() const
{
    return NativeWindow(win32core::secondaryTaskbar());
}

NativeWindow Win32Desktop::startButton() const
{
    return NativeWindow(win32core::startButton());
}

void Win32Desktop::setWindowRegion(NativeWindow w, const std::optional<QRegion>& region)
{
    // No value clears the window region, so the whole window shows again.
    if (!region) {
        win32core::setWindowRegion(handle(w), std::nullopt);
        return;
    }
    std::vector<win32core::Rect> rects;
    // rectCount is the number of rectangles iteration yields, so the vector never regrows.
    rects.reserve(size_t(region->rectCount()));
    for (const QRect& r : *region)
        rects.push_back(win32core::Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()});
    win32core::setWindowRegion(handle(w), std::optional<std::vector<win32core::Rect>>(std::move(rects)));
}
