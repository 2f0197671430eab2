#pragma once

#include "windows/desktop.h"

#include <QAbstractNativeEventFilter>

// The Win32 desktop: the Desktop interface in Qt's types over win32core,
// which does the window system calls. Ids are HWNDs.
//
// A window of this process embedded in another process's window is destroyed
// with it, and nothing tells this process beforehand. The window receives
// WM_DESTROY while it goes down; windowDestroying is emitted once that message
// has been handled, when the native window no longer exists and the receiver
// has to replace it (as on X11).
class Win32Desktop : public Desktop, private QAbstractNativeEventFilter
{
    Q_OBJECT
public:
    static std::unique_ptr<Desktop> create();

    explicit Win32Desktop(QObject* parent = nullptr);
    ~Win32Desktop() override;

    QList<NativeWindow> topLevelWindows() const override;
    QString windowTitle(NativeWindow w) const override;
    QString className(NativeWindow w) const override;
    QList<NativeWindow> childWindows(NativeWindow w) const override;
    NativeWindow windowAbove(NativeWindow w) const override;
    NativeWindow parentWindow(NativeWindow w) const override;
    void setParentWindow(NativeWindow child, NativeWindow parent) override;
    bool isWindow(NativeWindow w) const override;
    bool isWindowVisible(NativeWindow w) const override;
    void showWindow(NativeWindow w, bool visible) override;
    QRect windowRect(NativeWindow w) const override;
    QPoint clientOrigin(NativeWindow w) const override;
    void addClipSiblings(NativeWindow w) override;
    void setTopmost(NativeWindow w, bool topmost) override;
    void placeBehind(NativeWindow w, NativeWindow front, bool activate) override;
    void raiseInBand(NativeWindow w, bool visible) override;
    NativeWindow foregroundWindow() const override;
    void setForegroundWindow(NativeWindow w) override;
    void attachInput(NativeWindow w, bool attach) override;
    MonitorInfo monitorOf(NativeWindow w) const override;
    NativeWindow primaryTaskbar() const override;
    NativeWindow secondaryTaskbar() const override;
    NativeWindow startButton() const override;
    void setWindowRegion(NativeWindow w, const std::optional<QRegion>& region) override;

private:
    // Sees WM_DESTROY of this process's windows (Qt runs the filters from its window procedure).
    bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;
};
