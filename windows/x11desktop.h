#pragma once

#include "windows/desktop.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPair>
#include <QSet>
#include <QVector>

#include <memory>

class QSocketNotifier;
class QWindow;
struct _XDisplay;
struct xcb_connection_t;

// The desktop of an X server, through a connection of its own: EWMH where the
// window manager offers it, plain X requests where it does not.
//
// Ids are X window ids. A top-level window is the client window the window
// manager lists in _NET_CLIENT_LIST(_STACKING), never its frame; its
// rectangle includes the frame (_NET_FRAME_EXTENTS), its client origin does not.
//
// This process's own windows are re-parented through Qt, so that Qt keeps
// reading their geometry relative to the right parent; their class name is
// ownClassName() whatever WM_CLASS says.
//
// X differs from the model the window algorithms were written for:
// - A window is destroyed with its X parent without notice. windowDestroying
//   comes after the fact here, once the X server reports the parent gone: the
//   receiver's native window no longer exists and has to be replaced.
// - Hiding a window the window manager manages withdraws it; showing it again
//   lets the window manager manage it anew.
// - Window managers stack their clients; some ignore the sibling of a restack
//   request, so "directly behind" is made of plain raises and lowers.
// - Questions about the window manager's lists and about the windows of other
//   processes it manages are answered from what a second connection (plain
//   xcb, its own socket notifier) hears in events, and asked again only after
//   an event says they changed. A connection of its own, not Qt's: Qt's event
//   filter would see events only of the masks Qt selects on its connection,
//   and selecting more there would change what Qt itself receives. This
//   process's own windows are asked about on each question: Qt changes them
//   on its own connection, whose requests no event here would follow in time.
// - Errors come asynchronously. They are logged (category localservice.x11,
//   debug level) and ignored: windows of other processes vanish at any time.
class X11Desktop : public Desktop
{
    Q_OBJECT
public:
    // Null when the X server cannot be reached.
    static std::unique_ptr<X11Desktop> create(QObject* parent = nullptr);
    ~X11Desktop() override;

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

    // The class name given to this process's own windows, which no page is.
    static QString ownClassName();

private:
    explicit X11Desktop(_XDisplay* pDisplay, QObject* parent);

    enum AtomId {
        NetClientList,
        NetClientListStacking,
        NetActiveWindow,
        NetWmName,
        NetWmPid,
        NetWmState,
        NetWmStateAbove,
        NetWmWindowType,
        NetWmWindowTypeDock,
        NetFrameExtents,
        NetRestackWindow,
        NetWmUserTime,
        NetWmUserTimeWindow,
        Utf8String,
        AtomCount
    };

    unsigned long atom(AtomId a) const { return m_atoms[a]; }
    unsigned long root() const;
    // Window-valued list property of the root; empty when absent. The window
    // manager's lists come from the watch connection's state.
    QVector<unsigned long> rootWindowList(AtomId property) const;
    // Asked of the X server now.
    QVector<unsigned long> liveRootWindowList(AtomId property) const;
    QString liveWindowTitle(NativeWindow w) const;
    QVector<unsigned long> cardinals(NativeWindow w, unsigned long property, unsigned long type) const;
    bool queryTree(NativeWindow w, unsigned long* pParent, QVector<unsigned long>* pChildren) const;
    // Listed by the window manager as one of its clients.
    bool isManaged(NativeWindow w) const;
    bool isManagedLive(NativeWindow w) const;
    bool isWindowLive(NativeWindow w) const;
    // A child of the root or a window manager client: stacked by the window manager, not among siblings.
    bool isTopLevel(NativeWindow w) const;
    bool hasState(NativeWindow w, unsigned long state) const;
    // In the topmost band, or asked to be and not yet answered.
    bool isAbove(NativeWindow w) const;
    void sendToRoot(NativeWindow w, unsigned long messageType, long l0, long l1, long l2, long l3 = 0);
    void restack(NativeWindow w, NativeWindow sibling, int detail);
    void placeBehindManaged(NativeWindow w, NativeWindow front);
    void withdraw(NativeWindow w);
    void mapWithoutFocus(NativeWindow w);
    void waitUntilShown(NativeWindow w);
    void setAbove(NativeWindow w, bool above);

    QWindow* ownQWindow(NativeWindow w) const;
    bool isOwn(NativeWindow w) const;
    // Lets the X server see every request Qt has made so far, before this
    // connection acts on a window Qt created.
    void syncQt(NativeWindow w) const;
    void flush() const;

    // Destroyed-parent tracking.
    void track(NativeWindow child, NativeWindow parent);
    void untrack(NativeWindow child);
    void processEvents();
    void releaseUnusedWrappers();

    // What the watch connection knows of a window of another process that the
    // window manager manages. Each part holds until an event says otherwise.
    struct Watched {
        bool bFetched = false;       // bViewable, rect, origin
        bool bPidChecked = false;
        bool bOwn = false;           // carries this process's pid: asked each time
        bool bViewable = false;
        QRect rect;
        QPoint origin;
        bool bTitleFetched = false;
        QString title;
        bool bStateFetched = false;
        QVector<unsigned long> states;
        bool bChainFetched = false;
        QVector<unsigned long> ancestors; // parent upwards, the root left out
    };
    // This process's own (Qt's) windows as the watch connection hears of them:
    // current only right after syncQt, as Qt changes them on its connection.
    struct OwnWindow {
        bool bMapped = false;
        bool bStateFetched = false;
        QVector<unsigned long> states;
    };
    // Lets the server see Qt's requests for w and reads the events they caused;
    // what is known of w then, until m_syncedOwn is cleared. Null when w is
    // not a window of Qt's here, is gone, or without the watch connection.
    const OwnWindow* syncOwn(NativeWindow w) const;
    // Null when w is not one to keep (own, unmanaged, gone): then the server is asked.
    Watched* watched(NativeWindow w) const;
    void fetchWatched(NativeWindow w) const;
    void fetchChain(NativeWindow w, Watched& entry) const;
    void forgetWatched(NativeWindow w) const;
    void unwatchAncestor(NativeWindow ancestor, NativeWindow w) const;
    void selectWatchEvents(NativeWindow w) const;
    // After a change this connection made: asked again next time.
    void invalidate(NativeWindow w) const;
    void invalidateRootLists() const;
    // Reads the watch connection's events: from the socket when bRead, else only those already read.
    void pollWatch(bool bRead) const;
    // Before an answer from the state: events that have arrived are read first.
    void freshen() const;
    void handleWatchEvent(const void* pEvent) const;
    void windowChanged(NativeWindow eventWindow, bool bReparented) const;
    void emitGeometryChanged();

    _XDisplay* m_pDisplay;
    unsigned long m_atoms[AtomCount] = {};
    QSocketNotifier* m_pNotifier = nullptr;
    bool m_bProcessing = false;
    // Own windows inside windows of other processes: the parent of each, and the reverse.
    QHash<NativeWindow, NativeWindow> m_hostOf;
    QHash<NativeWindow, QSet<NativeWindow>> m_guestsOf;
    // Qt's stand-ins for foreign windows own windows were re-parented into.
    QHash<NativeWindow, QWindow*> m_wrappers;
    // The topmost state last asked for, and when: the window manager shows it later.
    QHash<NativeWindow, QPair<bool, qint64>> m_requestedAbove;
    QElapsedTimer m_clock;
    bool m_bShape = false;

    // The watch connection and its state.
    xcb_connection_t* m_pWatch = nullptr;
    QSocketNotifier* m_pWatchNotifier = nullptr;
    enum RootList { ClientListSlot, StackingSlot, ActiveSlot, RootListCount };
    mutable QVector<unsigned long> m_rootLists[RootListCount];
    mutable bool m_rootListFetched[RootListCount] = {};
    mutable QHash<NativeWindow, Watched> m_watched;
    // Ancestors (frames) of watched windows, and which watched windows each holds.
    mutable QHash<NativeWindow, QSet<NativeWindow>> m_watchedBy;
    mutable QElapsedTimer m_lastWatchRead;
    // Watched windows that moved since the signal was last given.
    mutable QSet<NativeWindow> m_moved;
    mutable QHash<NativeWindow, OwnWindow> m_ownWindows;
    // The own window synced by syncOwn for the change in progress; 0 outside one.
    mutable NativeWindow m_syncedOwn = 0;
    // Requests of this connection flushed since syncOwn last waited for them.
    mutable bool m_bSentSinceSync = false;
    // Off: following is left to the registry's tick (LOCALSERVICE_X11_TICK_ONLY=1, for comparison).
    bool m_bMoveEvents = true;
};
