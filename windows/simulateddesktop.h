#pragma once

#include "windows/desktop.h"

#include <QHash>
#include <QSet>
#include <QStringList>

// A desktop held in memory, with the stacking rules of the Win32 window
// manager: top-level windows in one list, the topmost band before the normal
// one; children ordered among their siblings; all rectangles in screen
// coordinates. Tests build foreign windows (browser, taskbars) with the
// test-side calls and read back what the window algorithms asked for; at run
// time it stands in where no supported window system is present.
//
// Ids this desktop did not create are this process's own windows: the first
// mutating call naming one adopts it. Ids of destroyed windows stay invalid.
//
// Activation follows Win32's threads: this process's windows share one
// thread, each foreign top-level window (with its descendants) is a thread of
// its own. A thread has its active window; the foreground window is the
// active window of the foreground thread. This process takes the foreground
// only while it holds it, while nothing holds it, or while its input is
// attached to the thread that holds it; otherwise activating one of its
// windows makes that window only its own active window.
class SimulatedDesktop : public Desktop
{
    Q_OBJECT
public:
    struct WindowSpec {
        QString title;
        QString className;
        QRect rect;
        QPoint clientOffset; // client-area top-left relative to the outer top-left
        bool visible = true;
        bool topmost = false; // top-level windows only
    };

    // With LOCALSERVICE_TEST_BROWSER naming a file, the desktop holds one
    // browser window for black-box tests of a page: the file's first line is
    // "left top width height clientLeft clientTop", its second line the
    // window's title, read again whenever the title is asked for (the test
    // writes it once the page has its uuid).
    static constexpr const char* kTestBrowserVariable = "LOCALSERVICE_TEST_BROWSER";

    explicit SimulatedDesktop(QObject* parent = nullptr);
    ~SimulatedDesktop() override;

    // Desktop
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

    // Test side: none of these is recorded as a call.

    // A foreign window at the front of its band, or the frontmost child of parent.
    NativeWindow createWindow(const WindowSpec& spec, NativeWindow parent = 0);
    // Another process destroys w with everything below it; then
    // windowDestroying for each own window that went along (depth first), as
    // the window system tells only once they are gone.
    void destroyWindow(NativeWindow w);
    // Descendants move along by the same offset.
    void moveWindow(NativeWindow w, const QRect& rect);
    void setWindowTitle(NativeWindow w, const QString& title);
    // Existing taskbars move to the new monitors.
    void setMonitors(const QList<MonitorInfo>& monitors);
    // The user or another process gives w the foreground, without restacking.
    void setForeground(NativeWindow w);
    // Replaces the taskbars and the start button with new windows (new ids);
    // the secondary taskbar only when asked, on the first non-primary monitor.
    void setTaskbars(bool secondary);

    QList<NativeWindow> stackingOrder() const;
    bool isTopmost(NativeWindow w) const;
    bool hasClipSiblings(NativeWindow w) const;
    std::optional<QRegion> windowRegion(NativeWindow w) const;
    bool isOwnWindow(NativeWindow w) const;
    // This process's active window: the foreground window while it holds the foreground.
    NativeWindow activeWindow() const;
    // The window's own shown/hidden state (isWindowVisible also needs every ancestor shown).
    bool isShown(NativeWindow w) const;

    // Every call made through the Desktop interface that changes something, in order.
    QStringList calls() const;
    // Those whose first word is operation.
    QStringList callsTo(const QString& operation) const;
    void clearCalls();

private:
    struct Window {
        QString title;
        QString className;
        QRect rect;
        QPoint clientOffset;
        bool visible = true;
        bool topmost = false;
        bool clipSiblings = false;
        bool own = false;
        NativeWindow parent = 0;
        QList<NativeWindow> children; // frontmost first
        std::optional<QRegion> region;
    };

    const Window* find(NativeWindow w) const;
    Window* find(NativeWindow w);
    // Known windows as they are; unknown ids adopted as own windows; 0 and destroyed ids: null.
    Window* adopt(NativeWindow w);
    void record(const QString& call);

    // The list w is ordered in: its parent's children, or the stacking order.
    QList<NativeWindow>& siblingList(const Window& window);
    void unlink(NativeWindow w);
    // Inserts top-level w at the front of its band.
    void insertTopLevelFront(NativeWindow w);
    void bringToFront(NativeWindow w);
    bool isDescendant(NativeWindow w, NativeWindow ancestor) const;
    void collectDescendants(NativeWindow w, QList<NativeWindow>& out) const;
    void removeTree(NativeWindow w);
    // The thread w belongs to: 0 for this process's, else its top-level ancestor.
    NativeWindow threadOf(NativeWindow w) const;
    bool holdsForeground() const;
    // Activation asked for by this process; raise: as SetForegroundWindow does.
    void activateWindow(NativeWindow w, bool raise);
    void placeTaskbars();
    void createTestBrowser();
    // The test browser file's lines, at most a few KiB of it.
    QStringList readTestBrowserFile() const;

    QHash<NativeWindow, Window> m_windows;
    QList<NativeWindow> m_stacking; // top-level windows, frontmost first
    QSet<NativeWindow> m_destroyed;
    NativeWindow m_nextId = 0x100000;
    NativeWindow m_foreground = 0;
    NativeWindow m_active = 0;  // this process's active window
    QSet<NativeWindow> m_attached; // foreign threads this process's input is attached to
    NativeWindow m_primaryTaskbar = 0;
    NativeWindow m_secondaryTaskbar = 0;
    NativeWindow m_startButton = 0;
    QList<MonitorInfo> m_monitors;
    QStringList m_calls;
    QString m_strTestBrowserFile;
    NativeWindow m_testBrowser = 0;
};
