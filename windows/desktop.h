#pragma once

#include <QList>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QString>

#include <memory>
#include <optional>

// Native window handle as the window system gives it; 0 is "no window".
using NativeWindow = quintptr;

struct MonitorInfo {
    QRect rect;           // the monitor's area on the virtual screen
    bool primary = false;
};

// Every native-window operation the plug-in windows need, on windows of other
// processes (the browser, the taskbars) as well as on their own. One
// implementation per window system, plus a simulated desktop for tests and for
// platforms without a supported window system.
//
// Z-order terms: windows stack in two bands, the topmost band above the normal
// one. "Above"/"behind" are within the stacking order of siblings.
class Desktop : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~Desktop() override;

    // Top-level windows, frontmost first.
    virtual QList<NativeWindow> topLevelWindows() const = 0;
    virtual QString windowTitle(NativeWindow w) const = 0;
    virtual QString className(NativeWindow w) const = 0;
    // Direct children, frontmost first.
    virtual QList<NativeWindow> childWindows(NativeWindow w) const = 0;
    // The sibling directly in front of w, or 0.
    virtual NativeWindow windowAbove(NativeWindow w) const = 0;
    virtual NativeWindow parentWindow(NativeWindow w) const = 0;
    // Makes child a native child of parent (0: a top-level window again).
    virtual void setParentWindow(NativeWindow child, NativeWindow parent) = 0;
    virtual bool isWindow(NativeWindow w) const = 0;
    virtual bool isWindowVisible(NativeWindow w) const = 0;
    virtual void showWindow(NativeWindow w, bool visible) = 0;
    // Outer rectangle on the screen, frame included.
    virtual QRect windowRect(NativeWindow w) const = 0;
    // Screen position of the client area's top-left corner.
    virtual QPoint clientOrigin(NativeWindow w) const = 0;
    // Keeps w from painting over its siblings.
    virtual void addClipSiblings(NativeWindow w) = 0;

    // Into (true) or out of (false) the topmost band, without activating.
    virtual void setTopmost(NativeWindow w, bool topmost) = 0;
    // Directly behind `front` (may activate w when asked to, as the window system would).
    virtual void placeBehind(NativeWindow w, NativeWindow front, bool activate) = 0;
    // To the front of its band, hidden or shown on the way (forces a repaint).
    virtual void raiseInBand(NativeWindow w, bool visible) = 0;

    virtual NativeWindow foregroundWindow() const = 0;
    virtual void setForegroundWindow(NativeWindow w) = 0;
    // Shares input state with the thread that owns w, so focus may be taken from it.
    virtual void attachInput(NativeWindow w, bool attach) = 0;

    // The monitor w lies on (the nearest one when it lies on none).
    virtual MonitorInfo monitorOf(NativeWindow w) const = 0;
    // The taskbar of the primary monitor, of a secondary one, and the start button; 0 when absent.
    virtual NativeWindow primaryTaskbar() const = 0;
    virtual NativeWindow secondaryTaskbar() const = 0;
    virtual NativeWindow startButton() const = 0;

    // The visible region of w relative to its top-left corner; none shows all of it.
    virtual void setWindowRegion(NativeWindow w, const std::optional<QRegion>& region) = 0;

signals:
    // w, a window of this process, went down with an ancestor that another
    // process destroyed. Emitted afterwards, as the window systems tell: w is
    // no longer a window, and the receiver has to replace it.
    void windowDestroying(NativeWindow w);
    // w, a window of another process whose rectangle was asked for, moved or
    // changed size. Only desktops that hear of it from the window system say
    // so; the registry's timers follow the windows all the same.
    void windowGeometryChanged(NativeWindow w);
};

// The desktop of this process: the window system's when it is supported,
// otherwise a simulated one.
Desktop& desktop();
// Replaces it (tests); returns the previous one.
std::unique_ptr<Desktop> setDesktop(std::unique_ptr<Desktop> pDesktop);
