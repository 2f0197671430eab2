#include "windows/x11desktop.h"
#include "windows/logging.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QScreen>
#include <QSocketNotifier>
#include <QThread>
#include <QWindow>
#include <QX11Info>

#include <limits>
#include <utility>
#include <vector>

#include <unistd.h>

// X headers last: their macros (None, Bool, Status, Above...) clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <xcb/xcb.h>

namespace {

Q_LOGGING_CATEGORY(lcX11, "localservice.x11", QtWarningMsg)

// Xlib's error handler is one for the whole process. Errors are expected
// here (windows of other processes vanish at any time): they are logged for
// debugging and never end the process, whichever connection they belong to.
int ignoreError(Display* pDisplay, XErrorEvent* pError)
{
    char szText[128] = {};
    XGetErrorText(pDisplay, pError->error_code, szText, sizeof(szText) - 1);
    qCDebug(lcX11, "X error %s, request %d.%d, resource 0x%lx", szText, int(pError->request_code),
            int(pError->minor_code), pError->resourceid);
    return 0;
}

const char* const kAtomNames[] = {
    "_NET_CLIENT_LIST",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_ACTIVE_WINDOW",
    "_NET_WM_NAME",
    "_NET_WM_PID",
    "_NET_WM_STATE",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_FRAME_EXTENTS",
    "_NET_RESTACK_WINDOW",
    "_NET_WM_USER_TIME",
    "_NET_WM_USER_TIME_WINDOW",
    "UTF8_STRING",
};

// EWMH: requests from pagers and other tools the user drives are obeyed
// without the window manager's focus-stealing prevention.
constexpr long kSourcePager = 2;
constexpr long kStateRemove = 0;
constexpr long kStateAdd = 1;
// A requested topmost state counts until the window manager shows it, or this long.
constexpr qint64 kPendingStateMs = 1000;
// How long a withdrawn window may take to leave the window manager's frame.
constexpr int kWithdrawWaitMs = 1000;
// Events of the watch connection: its own socket notifier reads them as they
// come; an answer reads the socket first only when it was not read this recently.
constexpr qint64 kWatchReadIntervalNs = 1000000;
constexpr uint32_t kWatchedMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
constexpr uint32_t kAncestorMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;

qint64 area(const QRect& r)
{
    return r.isEmpty() ? 0 : qint64(r.width()) * r.height();
}

QString textOf(Display* pDisplay, XTextProperty& prop, unsigned long utf8)
{
    if (!prop.value || prop.nitems == 0)
        return QString();
    const char* szText = reinterpret_cast<const char*>(prop.value);
    if (prop.encoding == utf8)
        return QString::fromUtf8(szText, int(prop.nitems));
    if (prop.encoding == XA_STRING)
        return QString::fromLatin1(szText, int(prop.nitems));
    char** ppList = nullptr;
    int count = 0;
    QString result;
    if (Xutf8TextPropertyToTextList(pDisplay, &prop, &ppList, &count) >= Success && ppList) {
        for (int i = 0; i < count; ++i)
            result += QString::fromUtf8(ppList[i]);
        XFreeStringList(ppList);
    }
    return result;
}

} // namespace

std::unique_ptr<X11Desktop> X11Desktop::create(QObject* parent)
{
    // The server Qt talks to, whatever told Qt which one it is.
    const char* szName = nullptr;
    if (Display* pQtDisplay = QX11Info::display())
        szName = DisplayString(pQtDisplay);
    XSetErrorHandler(&ignoreError);
    Display* pDisplay = XOpenDisplay(szName);
    if (!pDisplay) {
        qCWarning(lcWindows) << "X11Desktop: cannot open display" << (szName ? szName : qgetenv("DISPLAY").constData());
        return nullptr;
    }
    return std::unique_ptr<X11Desktop>(new X11Desktop(pDisplay, parent));
}

X11Desktop::X11Desktop(_XDisplay* pDisplay, QObject* parent)
    : Desktop(parent)
    , m_pDisplay(pDisplay)
{
    static_assert(sizeof(kAtomNames) / sizeof(kAtomNames[0]) == AtomCount, "one name per atom");
    XInternAtoms(m_pDisplay, const_cast<char**>(kAtomNames), AtomCount, False, m_atoms);
    int eventBase = 0;
    int errorBase = 0;
    m_bShape = XShapeQueryExtension(m_pDisplay, &eventBase, &errorBase);
    m_clock.start();

    // Events of this connection: the window-destroyed notices. Xlib may read
    // them off the socket while waiting for a reply, so the queue is also
    // looked at each time the event loop is about to wait.
    m_pNotifier = new QSocketNotifier(ConnectionNumber(m_pDisplay), QSocketNotifier::Read, this);
    connect(m_pNotifier, &QSocketNotifier::activated, this, &X11Desktop::processEvents);

    // The watch connection: the window manager's lists and the windows it
    // manages, kept from events. Without it every question goes to the server.
    m_bMoveEvents = qEnvironmentVariableIntValue("LOCALSERVICE_X11_TICK_ONLY") == 0;
    m_pWatch = xcb_connect(DisplayString(m_pDisplay), nullptr);
    if (xcb_connection_has_error(m_pWatch)) {
        qCWarning(lcWindows) << "X11Desktop: no second connection; asking the X server each time";
        xcb_disconnect(m_pWatch);
        m_pWatch = nullptr;
    } else {
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(m_pWatch, xcb_window_t(root()), XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_pWatch);
        m_pWatchNotifier = new QSocketNotifier(xcb_get_file_descriptor(m_pWatch), QSocketNotifier::Read, this);
        connect(m_pWatchNotifier, &QSocketNotifier::activated, this, [this] { pollWatch(true); });
    }

    if (QAbstractEventDispatcher* pDispatcher = QAbstractEventDispatcher::instance(thread())) {
        connect(pDispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] {
            if (XQLength(m_pDisplay) > 0)
                processEvents();
            // Waiting for a reply may have queued events without the socket becoming readable again.
            pollWatch(false);
        });
    }
}

X11Desktop::~X11Desktop()
{
    if (qGuiApp) {
        // A stand-in that still holds own windows would take them along; it stays.
        releaseUnusedWrappers();
        delete m_pNotifier;
        delete m_pWatchNotifier;
    } else {
        // After the application (static destruction at exit) no Qt object may go any more.
        m_pNotifier->setParent(nullptr);
        if (m_pWatchNotifier)
            m_pWatchNotifier->setParent(nullptr);
    }
    if (m_pWatch)
        xcb_disconnect(m_pWatch);
    XCloseDisplay(m_pDisplay);
}

QString X11Desktop::ownClassName()
{
    // The class Qt gives its native windows elsewhere; the render-window search skips it.
    return QStringLiteral("Qt5QWindow");
}

// ---- helpers ---------------------------------------------------------------

unsigned long X11Desktop::root() const
{
    return DefaultRootWindow(m_pDisplay);
}

void X11Desktop::flush() const
{
    m_bSentSinceSync = true;
    XFlush(m_pDisplay);
}

QVector<unsigned long> X11Desktop::cardinals(NativeWindow w, unsigned long property, unsigned long type) const
{
    QVector<unsigned long> result;
    if (!w)
        return result;
    ::Atom actualType = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* pData = nullptr;
    const int status = XGetWindowProperty(m_pDisplay, w, property, 0, 1 << 16, False, type, &actualType, &format,
                                          &count, &after, &pData);
    if (status == Success && pData && format == 32 && actualType == type) {
        // Xlib hands 32-bit items over as longs.
        const unsigned long* pItems = reinterpret_cast<const unsigned long*>(pData);
        result.reserve(int(count));
        for (unsigned long i = 0; i < count; ++i)
            result.append(pItems[i]);
    }
    if (pData)
        XFree(pData);
    return result;
}

QVector<unsigned long> X11Desktop::liveRootWindowList(AtomId property) const
{
    return cardinals(root(), atom(property), XA_WINDOW);
}

QVector<unsigned long> X11Desktop::rootWindowList(AtomId property) const
{
    int slot = -1;
    if (property == NetClientList)
        slot = ClientListSlot;
    else if (property == NetClientListStacking)
        slot = StackingSlot;
    else if (property == NetActiveWindow)
        slot = ActiveSlot;
    if (!m_pWatch || slot < 0)
        return liveRootWindowList(property);
    freshen();
    if (!m_rootListFetched[slot]) {
        // Every list that changed, in one round trip.
        const AtomId atoms[RootListCount] = {NetClientList, NetClientListStacking, NetActiveWindow};
        xcb_get_property_cookie_t cookies[RootListCount] = {};
        for (int i = 0; i < RootListCount; ++i) {
            if (!m_rootListFetched[i])
                cookies[i] = xcb_get_property(m_pWatch, 0, xcb_window_t(root()), xcb_atom_t(atom(atoms[i])),
                                              XCB_ATOM_WINDOW, 0, 1 << 16);
        }
        for (int i = 0; i < RootListCount; ++i) {
            if (m_rootListFetched[i])
                continue;
            m_rootLists[i].clear();
            xcb_get_property_reply_t* pReply = xcb_get_property_reply(m_pWatch, cookies[i], nullptr);
            if (pReply && pReply->format == 32 && pReply->type == XCB_ATOM_WINDOW) {
                const uint32_t* pItems = static_cast<const uint32_t*>(xcb_get_property_value(pReply));
                const int count = xcb_get_property_value_length(pReply) / 4;
                m_rootLists[i].reserve(count);
                for (int j = 0; j < count; ++j)
                    m_rootLists[i].append(pItems[j]);
            }
            free(pReply);
            m_rootListFetched[i] = true;
        }
    }
    return m_rootLists[slot];
}

bool X11Desktop::queryTree(NativeWindow w, unsigned long* pParent, QVector<unsigned long>* pChildren) const
{
    if (!w)
        return false;
    ::Window rootReturn = 0;
    ::Window parentReturn = 0;
    ::Window* pList = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(m_pDisplay, w, &rootReturn, &parentReturn, &pList, &count))
        return false;
    if (pParent)
        *pParent = parentReturn;
    if (pChildren) {
        pChildren->clear();
        for (unsigned int i = 0; i < count; ++i)
            pChildren->append(pList[i]);
    }
    if (pList)
        XFree(pList);
    return true;
}

bool X11Desktop::isManaged(NativeWindow w) const
{
    return w && rootWindowList(NetClientList).contains(w);
}

bool X11Desktop::isManagedLive(NativeWindow w) const
{
    return w && liveRootWindowList(NetClientList).contains(w);
}

bool X11Desktop::isTopLevel(NativeWindow w) const
{
    // A client of the window manager exists (until an event says otherwise).
    if (isManaged(w))
        return true;
    unsigned long parent = 0;
    if (!queryTree(w, &parent, nullptr))
        return false;
    return parent == root();
}

bool X11Desktop::hasState(NativeWindow w, unsigned long state) const
{
    if (Watched* pEntry = watched(w)) {
        if (!pEntry->bStateFetched) {
            pEntry->states = cardinals(w, atom(NetWmState), XA_ATOM);
            pEntry->bStateFetched = true;
        }
        return pEntry->states.contains(state);
    }
    return cardinals(w, atom(NetWmState), XA_ATOM).contains(state);
}

bool X11Desktop::isAbove(NativeWindow w) const
{
    bool bActual = false;
    const auto own = m_ownWindows.find(w);
    if (w && w == m_syncedOwn && own != m_ownWindows.end()) {
        if (!own->bStateFetched) {
            own->states = cardinals(w, atom(NetWmState), XA_ATOM);
            own->bStateFetched = true;
        }
        bActual = own->states.contains(atom(NetWmStateAbove));
    } else {
        bActual = hasState(w, atom(NetWmStateAbove));
    }
    const auto it = m_requestedAbove.constFind(w);
    if (it == m_requestedAbove.constEnd())
        return bActual;
    // Until the window manager has answered, what was asked for counts.
    if (it->first == bActual || m_clock.elapsed() - it->second > kPendingStateMs)
        return bActual;
    return it->first;
}

void X11Desktop::sendToRoot(NativeWindow w, unsigned long messageType, long l0, long l1, long l2, long l3)
{
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = messageType;
    event.xclient.format = 32;
    event.xclient.data.l[0] = l0;
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    XSendEvent(m_pDisplay, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

void X11Desktop::restack(NativeWindow w, NativeWindow sibling, int detail)
{
    if (isManaged(w)) {
        // Asked for on every timer tick; the front window stays as it is.
        if (detail == Above && !sibling) {
            const QVector<unsigned long> order = rootWindowList(NetClientListStacking);
            if (!order.isEmpty() && order.last() == w)
                return;
        }
        // The window manager stacks its frames; a plain configure request on
        // the client would be read relative to the wrong siblings.
        sendToRoot(w, atom(NetRestackWindow), kSourcePager, long(sibling), detail);
        return;
    }
    XWindowChanges changes = {};
    changes.stack_mode = detail;
    unsigned int mask = CWStackMode;
    if (sibling) {
        changes.sibling = sibling;
        mask |= CWSibling;
    }
    XConfigureWindow(m_pDisplay, w, mask, &changes);
}

void X11Desktop::placeBehindManaged(NativeWindow w, NativeWindow front)
{
    // Window managers may ignore the sibling of a restack request (openbox
    // does) but all raise and lower. Raising w and then front and everything
    // above it, in their order, leaves w directly behind front and the others
    // as they were; so does lowering w and then everything behind front, from
    // the front back. The shorter way is taken.
    QVector<unsigned long> order = rootWindowList(NetClientListStacking);
    order.removeAll(w);
    const int index = order.indexOf(front);
    if (index < 0)
        return;
    if (order.size() - index <= index) {
        restack(w, 0, Above);
        for (int i = index; i < order.size(); ++i)
            restack(order.at(i), 0, Above);
    } else {
        restack(w, 0, Below);
        for (int i = index - 1; i >= 0; --i)
            restack(order.at(i), 0, Below);
    }
}

void X11Desktop::setAbove(NativeWindow w, bool above)
{
    const qint64 now = m_clock.elapsed();
    for (auto it = m_requestedAbove.begin(); it != m_requestedAbove.end();)
        it = now - it->second > kPendingStateMs ? m_requestedAbove.erase(it) : std::next(it);
    m_requestedAbove.insert(w, qMakePair(above, now));
    XWindowAttributes attributes;
    if (isManaged(w) || (XGetWindowAttributes(m_pDisplay, w, &attributes) && attributes.map_state != IsUnmapped)) {
        sendToRoot(w, atom(NetWmState), above ? kStateAdd : kStateRemove, long(atom(NetWmStateAbove)), 0, kSourcePager);
        return;
    }
    // Not managed: the window manager reads the property when the window is mapped.
    const auto own = m_ownWindows.find(w);
    if (own != m_ownWindows.end())
        own->bStateFetched = false;
    QVector<unsigned long> states = cardinals(w, atom(NetWmState), XA_ATOM);
    states.removeAll(atom(NetWmStateAbove));
    if (above)
        states.append(atom(NetWmStateAbove));
    XChangeProperty(m_pDisplay, w, atom(NetWmState), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states.constData()), states.size());
}

QWindow* X11Desktop::ownQWindow(NativeWindow w) const
{
    if (!w || !qGuiApp)
        return nullptr;
    const QWindowList windows = QGuiApplication::allWindows();
    for (QWindow* pWindow : windows) {
        if (pWindow->type() != Qt::ForeignWindow && pWindow->handle() && NativeWindow(pWindow->winId()) == w)
            return pWindow;
    }
    return nullptr;
}

bool X11Desktop::isOwn(NativeWindow w) const
{
    if (ownQWindow(w))
        return true;
    // Windows this process made without Qt (an engine's, say) carry its pid.
    const QVector<unsigned long> pid = cardinals(w, atom(NetWmPid), XA_CARDINAL);
    return !pid.isEmpty() && pid.first() == static_cast<unsigned long>(getpid());
}

void X11Desktop::syncQt(NativeWindow w) const
{
    // Synced already for the change in progress.
    if (!w || w == m_syncedOwn || !ownQWindow(w))
        return;
    // A request flushed on Qt's connection may still be unread by the server
    // when this connection's request arrives; a round trip settles the order.
    if (xcb_connection_t* pConnection = QX11Info::connection())
        free(xcb_get_input_focus_reply(pConnection, xcb_get_input_focus(pConnection), nullptr));
}

void X11Desktop::waitUntilShown(NativeWindow w)
{
    // A top-level window is shown once the window manager has taken it in.
    // Until then a request for it (re-parenting above all) races with the
    // window manager's handling of the map. Bounded like the withdrawal.
    QElapsedTimer waited;
    waited.start();
    while (!isManagedLive(w) && !isWindowVisible(w)) {
        if (waited.elapsed() > kWithdrawWaitMs || !isWindow(w))
            break;
        QThread::msleep(1);
    }
    invalidateRootLists();
    invalidate(w);
}

void X11Desktop::mapWithoutFocus(NativeWindow w)
{
    // EWMH: a user time of 0 asks the window manager not to focus the window
    // it maps. The time lives on the user-time window when there is one (Qt has).
    const QVector<unsigned long> timeWindow = cardinals(w, atom(NetWmUserTimeWindow), XA_WINDOW);
    const unsigned long target = timeWindow.value(0) ? timeWindow.value(0) : w;
    const long zero = 0;
    XChangeProperty(m_pDisplay, target, atom(NetWmUserTime), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&zero), 1);
    XMapRaised(m_pDisplay, w);
    waitUntilShown(w);
}

void X11Desktop::withdraw(NativeWindow w)
{
    // ICCCM: the window manager takes the unmap of a mapped window for a
    // withdrawal. The synthetic UnmapNotify it also asks for is needed only
    // when there is nothing to unmap (iconified); sent besides, it may reach
    // the window manager after the window is mapped again and withdraw that.
    XWindowAttributes attributes;
    if (XGetWindowAttributes(m_pDisplay, w, &attributes) && attributes.map_state != IsUnmapped)
        XUnmapWindow(m_pDisplay, w);
    else
        XWithdrawWindow(m_pDisplay, w, DefaultScreen(m_pDisplay));
    // Until the window manager has let go (the window is back on the root),
    // mapping or re-parenting it races with the window manager's clean-up.
    // It lets go at once; the wait, blocking, is bounded all the same.
    QElapsedTimer waited;
    waited.start();
    unsigned long parent = 0;
    while (isManagedLive(w) || (queryTree(w, &parent, nullptr) && parent != root())) {
        if (waited.elapsed() > kWithdrawWaitMs)
            break;
        QThread::msleep(1);
    }
    invalidateRootLists();
    invalidate(w);
}

// ---- queries ---------------------------------------------------------------

QList<NativeWindow> X11Desktop::topLevelWindows() const
{
    QVector<unsigned long> windows = rootWindowList(NetClientListStacking);
    if (windows.isEmpty())
        windows = rootWindowList(NetClientList);
    if (windows.isEmpty())
        queryTree(root(), nullptr, &windows);
    // Bottom to top in X; frontmost first here.
    QList<NativeWindow> result;
    result.reserve(windows.size());
    for (auto it = windows.crbegin(); it != windows.crend(); ++it)
        result.append(*it);
    return result;
}

QString X11Desktop::windowTitle(NativeWindow w) const
{
    if (Watched* pEntry = watched(w)) {
        if (!pEntry->bTitleFetched) {
            pEntry->title = liveWindowTitle(w);
            pEntry->bTitleFetched = true;
        }
        return pEntry->title;
    }
    return liveWindowTitle(w);
}

QString X11Desktop::liveWindowTitle(NativeWindow w) const
{
    if (!w)
        return QString();
    ::Atom actualType = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* pData = nullptr;
    QString title;
    if (XGetWindowProperty(m_pDisplay, w, atom(NetWmName), 0, 1 << 16, False, atom(Utf8String), &actualType, &format,
                           &count, &after, &pData)
            == Success
        && pData && format == 8 && actualType == atom(Utf8String)) {
        title = QString::fromUtf8(reinterpret_cast<const char*>(pData), int(count));
    }
    if (pData)
        XFree(pData);
    if (!title.isEmpty())
        return title;
    XTextProperty prop = {};
    if (XGetWMName(m_pDisplay, w, &prop)) {
        title = textOf(m_pDisplay, prop, atom(Utf8String));
        if (prop.value)
            XFree(prop.value);
    }
    return title;
}

QString X11Desktop::className(NativeWindow w) const
{
    if (!w)
        return QString();
    if (isOwn(w))
        return ownClassName();
    XClassHint hint = {};
    if (!XGetClassHint(m_pDisplay, w, &hint))
        return QString();
    const QString result = QString::fromLocal8Bit(hint.res_class);
    if (hint.res_name)
        XFree(hint.res_name);
    if (hint.res_class)
        XFree(hint.res_class);
    return result;
}

QList<NativeWindow> X11Desktop::childWindows(NativeWindow w) const
{
    QVector<unsigned long> children;
    QList<NativeWindow> result;
    if (!queryTree(w, nullptr, &children))
        return result;
    for (auto it = children.crbegin(); it != children.crend(); ++it)
        result.append(*it);
    return result;
}

NativeWindow X11Desktop::windowAbove(NativeWindow w) const
{
    QVector<unsigned long> siblings = rootWindowList(NetClientListStacking);
    // A client the window manager stacks: its list says it all.
    const int listed = siblings.indexOf(w);
    if (w && listed >= 0)
        return listed + 1 < siblings.size() ? siblings.at(listed + 1) : 0;
    unsigned long parent = 0;
    if (!queryTree(w, &parent, nullptr))
        return 0;
    if (!siblings.contains(w)) {
        // With a window manager, root children are its frames, no windows of ours to name.
        if (parent == root() && !siblings.isEmpty())
            return 0;
        queryTree(parent, nullptr, &siblings);
    }
    const int index = siblings.indexOf(w);
    return index >= 0 && index + 1 < siblings.size() ? siblings.at(index + 1) : 0;
}

NativeWindow X11Desktop::parentWindow(NativeWindow w) const
{
    // A client of the window manager is a top-level window, whatever frame holds it.
    if (isManaged(w))
        return 0;
    unsigned long parent = 0;
    if (!queryTree(w, &parent, nullptr) || parent == root())
        return 0;
    return parent;
}

bool X11Desktop::isWindow(NativeWindow w) const
{
    if (watched(w))
        return true;
    XWindowAttributes attributes;
    return w && XGetWindowAttributes(m_pDisplay, w, &attributes);
}

bool X11Desktop::isWindowLive(NativeWindow w) const
{
    XWindowAttributes attributes;
    return w && XGetWindowAttributes(m_pDisplay, w, &attributes);
}

bool X11Desktop::isWindowVisible(NativeWindow w) const
{
    if (const Watched* pEntry = watched(w))
        return pEntry->bViewable;
    XWindowAttributes attributes;
    return w && XGetWindowAttributes(m_pDisplay, w, &attributes) && attributes.map_state == IsViewable;
}

QRect X11Desktop::windowRect(NativeWindow w) const
{
    if (const Watched* pEntry = watched(w))
        return pEntry->rect;
    ::Window rootReturn = 0;
    int x = 0;
    int y = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int border = 0;
    unsigned int depth = 0;
    if (!w || !XGetGeometry(m_pDisplay, w, &rootReturn, &x, &y, &width, &height, &border, &depth))
        return QRect();
    int rootX = 0;
    int rootY = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(m_pDisplay, w, rootReturn, 0, 0, &rootX, &rootY, &child))
        return QRect();
    const int b = int(border);
    QRect rect(rootX - b, rootY - b, int(width) + 2 * b, int(height) + 2 * b);
    // left, right, top, bottom
    const QVector<unsigned long> extents = cardinals(w, atom(NetFrameExtents), XA_CARDINAL);
    if (extents.size() == 4)
        rect.adjust(-int(extents[0]), -int(extents[2]), int(extents[1]), int(extents[3]));
    return rect;
}

QPoint X11Desktop::clientOrigin(NativeWindow w) const
{
    if (const Watched* pEntry = watched(w))
        return pEntry->origin;
    int rootX = 0;
    int rootY = 0;
    ::Window child = 0;
    if (!w || !XTranslateCoordinates(m_pDisplay, w, root(), 0, 0, &rootX, &rootY, &child))
        return QPoint();
    return QPoint(rootX, rootY);
}

NativeWindow X11Desktop::foregroundWindow() const
{
    const QVector<unsigned long> active = rootWindowList(NetActiveWindow);
    if (!active.isEmpty())
        return active.first();
    // Without a window manager that says so: the top-level holding the focus.
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(m_pDisplay, &focus, &revert);
    if (focus == None || focus == PointerRoot)
        return 0;
    unsigned long parent = 0;
    NativeWindow w = focus;
    while (queryTree(w, &parent, nullptr) && parent && parent != root())
        w = parent;
    return w == root() ? 0 : w;
}

MonitorInfo X11Desktop::monitorOf(NativeWindow w) const
{
    MonitorInfo result;
    if (!qGuiApp)
        return result;
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty())
        return result;
    // Window rectangles are device pixels; so are screens once scaled.
    const auto nativeRect = [](const QScreen* pScreen) {
        const QRect g = pScreen->geometry();
        return QRect(g.topLeft(), g.size() * pScreen->devicePixelRatio());
    };
    const QRect rect = windowRect(w);
    const QScreen* pBest = nullptr;
    qint64 bestArea = 0;
    for (const QScreen* pScreen : screens) {
        const qint64 overlap = area(nativeRect(pScreen).intersected(rect));
        if (overlap > bestArea) {
            bestArea = overlap;
            pBest = pScreen;
        }
    }
    if (!pBest) {
        qint64 bestDistance = std::numeric_limits<qint64>::max();
        for (const QScreen* pScreen : screens) {
            const QPoint d = nativeRect(pScreen).center() - rect.center();
            const qint64 distance = qint64(d.x()) * d.x() + qint64(d.y()) * d.y();
            if (distance < bestDistance) {
                bestDistance = distance;
                pBest = pScreen;
            }
        }
    }
    result.rect = nativeRect(pBest);
    result.primary = pBest == QGuiApplication::primaryScreen();
    return result;
}

NativeWindow X11Desktop::primaryTaskbar() const
{
    // Panels are docks in EWMH; a bare window manager has none.
    for (unsigned long w : rootWindowList(NetClientList)) {
        if (cardinals(w, atom(NetWmWindowType), XA_ATOM).contains(atom(NetWmWindowTypeDock)) && monitorOf(w).primary)
            return w;
    }
    return 0;
}

NativeWindow X11Desktop::secondaryTaskbar() const
{
    for (unsigned long w : rootWindowList(NetClientList)) {
        if (cardinals(w, atom(NetWmWindowType), XA_ATOM).contains(atom(NetWmWindowTypeDock)) && !monitorOf(w).primary)
            return w;
    }
    return 0;
}

NativeWindow X11Desktop::startButton() const
{
    // No X desktop has one as a window of its own.
    return 0;
}

// ---- changes ---------------------------------------------------------------

void X11Desktop::setParentWindow(NativeWindow child, NativeWindow parent)
{
    if (!isWindow(child) || (parent && !isWindow(parent)) || child == parent)
        return;
    // X refuses to make a window its own ancestor.
    for (unsigned long up = parent; up && up != root();) {
        if (up == child || !queryTree(up, &up, nullptr))
            return;
    }
    syncQt(child);
    if (!parent && isTopLevel(child)) {
        untrack(child);
        return;
    }

    XWindowAttributes attributes;
    const bool bMapped = XGetWindowAttributes(m_pDisplay, child, &attributes) && attributes.map_state != IsUnmapped;
    const QPoint screenPos = clientOrigin(child);
    // A window the window manager holds in its frame is withdrawn first and
    // let go, or the window manager would take it back to the root. It lets
    // go at once; the wait, blocking, is bounded all the same.
    const bool bWithdrawn = isManaged(child);
    if (bWithdrawn)
        withdraw(child);

    if (QWindow* pOwn = ownQWindow(child)) {
        // Qt re-parents its own windows, so that it reads their geometry
        // relative to the new parent from then on.
        QWindow* pParent = nullptr;
        if (parent) {
            pParent = ownQWindow(parent);
            if (!pParent) {
                QWindow*& pWrapper = m_wrappers[parent];
                if (!pWrapper)
                    pWrapper = QWindow::fromWinId(WId(parent));
                pParent = pWrapper;
            }
        }
        pOwn->setParent(pParent);
        if (!parent)
            pOwn->setPosition(screenPos);
        syncQt(child);
    } else {
        QPoint pos = screenPos;
        if (parent) {
            ::Window rootReturn = 0;
            unsigned int width = 0, height = 0, border = 0, depth = 0;
            int x = 0, y = 0;
            XGetGeometry(m_pDisplay, child, &rootReturn, &x, &y, &width, &height, &border, &depth);
            pos = QPoint(x, y);
        }
        XReparentWindow(m_pDisplay, child, parent ? parent : root(), pos.x(), pos.y());
    }
    // A mapped window is mapped again by the re-parenting itself, unless it was withdrawn.
    if (bWithdrawn && bMapped)
        XMapWindow(m_pDisplay, child);
    // On the root, the window manager takes it in first.
    if (!parent && bMapped)
        waitUntilShown(child);

    if (parent && !isOwn(parent))
        track(child, parent);
    else
        untrack(child);
    flush();
    invalidate(child);
    releaseUnusedWrappers();
}

void X11Desktop::showWindow(NativeWindow w, bool visible)
{
    if (!isWindow(w))
        return;
    syncQt(w);
    const bool bTopLevel = isTopLevel(w);
    if (visible) {
        XMapWindow(m_pDisplay, w);
        if (bTopLevel)
            waitUntilShown(w);
    } else if (bTopLevel) {
        withdraw(w);
    } else {
        XUnmapWindow(m_pDisplay, w);
    }
    flush();
    invalidate(w);
}

void X11Desktop::addClipSiblings(NativeWindow)
{
    // X clips every window by the siblings above it already; nothing to ask for.
}

void X11Desktop::setTopmost(NativeWindow w, bool topmost)
{
    // Asked for on every activation tick: answered from state when nothing changed.
    const auto unsync = qScopeGuard([this] { m_syncedOwn = 0; });
    if (!syncOwn(w) && !isWindow(w))
        return;
    syncQt(w);
    if (!isTopLevel(w)) {
        // Children have no bands; the request only brings w to the front.
        if (topmost)
            XRaiseWindow(m_pDisplay, w);
    } else if (isAbove(w) != topmost) {
        setAbove(w, topmost);
    } else if (topmost) {
        restack(w, 0, Above);
    }
    flush();
}

void X11Desktop::placeBehind(NativeWindow w, NativeWindow front, bool activate)
{
    if (w == front || !isWindow(w) || !isWindow(front))
        return;
    syncQt(w);
    if (isManaged(w) && isManaged(front)) {
        // Behind front means in front's band.
        const bool bFrontAbove = isAbove(front);
        if (isAbove(w) != bFrontAbove)
            setAbove(w, bFrontAbove);
        placeBehindManaged(w, front);
    } else {
        unsigned long parent = 0;
        unsigned long frontParent = 0;
        // Only a sibling can be placed behind.
        if (queryTree(w, &parent, nullptr) && queryTree(front, &frontParent, nullptr) && parent == frontParent)
            restack(w, front, Below);
    }
    if (activate)
        setForegroundWindow(w);
    flush();
}

void X11Desktop::raiseInBand(NativeWindow w, bool visible)
{
    const auto unsync = qScopeGuard([this] { m_syncedOwn = 0; });
    bool bMapped = false;
    if (const OwnWindow* pOwn = syncOwn(w)) {
        bMapped = pOwn->bMapped;
    } else {
        XWindowAttributes attributes;
        if (!w || !XGetWindowAttributes(m_pDisplay, w, &attributes))
            return;
        syncQt(w);
        bMapped = attributes.map_state != IsUnmapped;
    }
    if (!visible) {
        if (bMapped) {
            if (isTopLevel(w))
                withdraw(w);
            else
                XUnmapWindow(m_pDisplay, w);
        }
    } else if (!bMapped) {
        // The window manager puts a newly mapped window in front by itself.
        if (isTopLevel(w))
            mapWithoutFocus(w);
        else
            XMapRaised(m_pDisplay, w);
    } else {
        restack(w, 0, Above);
    }
    flush();
}

void X11Desktop::setForegroundWindow(NativeWindow w)
{
    if (!isWindow(w))
        return;
    syncQt(w);
    if (isManaged(w)) {
        sendToRoot(w, atom(NetActiveWindow), kSourcePager, CurrentTime, 0);
    } else if (isWindowVisible(w)) {
        XRaiseWindow(m_pDisplay, w);
        XSetInputFocus(m_pDisplay, w, RevertToParent, CurrentTime);
    }
    flush();
}

void X11Desktop::attachInput(NativeWindow, bool)
{
    // X has no per-thread input state to share: any client may ask for the focus.
}

void X11Desktop::setWindowRegion(NativeWindow w, const std::optional<QRegion>& region)
{
    if (!m_bShape || !isWindow(w))
        return;
    syncQt(w);
    if (!region) {
        XShapeCombineMask(m_pDisplay, w, ShapeBounding, 0, 0, None, ShapeSet);
    } else {
        std::vector<XRectangle> rects;
        rects.reserve(size_t(region->rectCount()));
        for (const QRect& r : *region) {
            XRectangle x;
            x.x = short(qBound(-32768, r.x(), 32767));
            x.y = short(qBound(-32768, r.y(), 32767));
            x.width = static_cast<unsigned short>(qBound(0, r.width(), 65535));
            x.height = static_cast<unsigned short>(qBound(0, r.height(), 65535));
            rects.push_back(x);
        }
        // An empty region leaves nothing of the window, as it should.
        XShapeCombineRectangles(m_pDisplay, w, ShapeBounding, 0, 0, rects.data(), int(rects.size()), ShapeSet,
                                Unsorted);
    }
    flush();
}

// ---- destroyed parents -----------------------------------------------------

void X11Desktop::track(NativeWindow child, NativeWindow parent)
{
    untrack(child);
    m_hostOf.insert(child, parent);
    m_guestsOf[parent].insert(child);
    // Structure events of both: the parent's end, and the child's own end
    // when its owner destroys it first.
    XSelectInput(m_pDisplay, parent, StructureNotifyMask);
    XSelectInput(m_pDisplay, child, StructureNotifyMask);
}

void X11Desktop::untrack(NativeWindow child)
{
    const auto it = m_hostOf.find(child);
    if (it == m_hostOf.end())
        return;
    const NativeWindow parent = it.value();
    m_hostOf.erase(it);
    XSelectInput(m_pDisplay, child, NoEventMask);
    QSet<NativeWindow>& guests = m_guestsOf[parent];
    guests.remove(child);
    if (guests.isEmpty()) {
        m_guestsOf.remove(parent);
        XSelectInput(m_pDisplay, parent, NoEventMask);
    }
}

void X11Desktop::processEvents()
{
    if (m_bProcessing)
        return;
    m_bProcessing = true;
    QList<NativeWindow> lost;
    while (XPending(m_pDisplay) > 0) {
        XEvent event;
        XNextEvent(m_pDisplay, &event);
        if (event.type != DestroyNotify)
            continue;
        const NativeWindow w = event.xdestroywindow.window;
        // Heard of here first: what the watch connection keeps of w is over.
        forgetWatched(w);
        if (m_guestsOf.contains(w)) {
            // A parent of another process went, and own windows inside it went along.
            const QSet<NativeWindow> guests = m_guestsOf.take(w);
            for (NativeWindow guest : guests) {
                m_hostOf.remove(guest);
                lost.append(guest);
            }
        } else if (m_hostOf.contains(w) && isWindowLive(m_hostOf.value(w))) {
            // Destroyed by its owner while the parent lives on. Asked of the
            // server, not of the watch connection's state: the parent's end
            // may be this connection's next event, not yet heard of there.
            untrack(w);
        }
    }
    m_bProcessing = false;
    for (NativeWindow w : qAsConst(lost))
        emit windowDestroying(w);
    if (!lost.isEmpty())
        releaseUnusedWrappers();
}

void X11Desktop::releaseUnusedWrappers()
{
    for (auto it = m_wrappers.begin(); it != m_wrappers.end();) {
        QWindow* pWrapper = it.value();
        const bool bUsed = pWrapper && !pWrapper->findChildren<QWindow*>(QString(), Qt::FindDirectChildrenOnly).isEmpty();
        if (bUsed) {
            ++it;
            continue;
        }
        delete pWrapper;
        it = m_wrappers.erase(it);
    }
}

// ---- state from events -----------------------------------------------------

X11Desktop::Watched* X11Desktop::watched(NativeWindow w) const
{
    if (!w || !m_pWatch)
        return nullptr;
    freshen();
    auto it = m_watched.find(w);
    if (it == m_watched.end()) {
        // Own windows change through Qt's connection, unseen here in time.
        if (!isManaged(w) || ownQWindow(w))
            return nullptr;
        it = m_watched.insert(w, Watched());
        // Events first: whatever changes after the answers below is heard of.
        selectWatchEvents(w);
    }
    if (it->bOwn)
        return nullptr;
    if (!it->bFetched || !it->bChainFetched) {
        fetchWatched(w);
        it = m_watched.find(w);
        if (it == m_watched.end() || it->bOwn)
            return nullptr;
    }
    return &it.value();
}

void X11Desktop::selectWatchEvents(NativeWindow w) const
{
    const uint32_t mask = m_watched.contains(w) ? kWatchedMask : m_watchedBy.contains(w) ? kAncestorMask : 0;
    xcb_change_window_attributes(m_pWatch, xcb_window_t(w), XCB_CW_EVENT_MASK, &mask);
}

void X11Desktop::fetchChain(NativeWindow w, Watched& entry) const
{
    // The frames around w: their moves move w without an event of w's own.
    for (NativeWindow ancestor : qAsConst(entry.ancestors))
        unwatchAncestor(ancestor, w);
    entry.ancestors.clear();
    NativeWindow up = w;
    for (int depth = 0; depth < 16; ++depth) {
        xcb_query_tree_reply_t* pReply = xcb_query_tree_reply(m_pWatch, xcb_query_tree(m_pWatch, xcb_window_t(up)), nullptr);
        if (!pReply)
            break;
        const NativeWindow parent = pReply->parent;
        free(pReply);
        if (!parent || parent == root())
            break;
        entry.ancestors.append(parent);
        m_watchedBy[parent].insert(w);
        selectWatchEvents(parent);
        up = parent;
    }
    entry.bChainFetched = true;
}

void X11Desktop::unwatchAncestor(NativeWindow ancestor, NativeWindow w) const
{
    const auto it = m_watchedBy.find(ancestor);
    if (it == m_watchedBy.end())
        return;
    it->remove(w);
    if (it->isEmpty()) {
        m_watchedBy.erase(it);
        selectWatchEvents(ancestor);
    }
}

void X11Desktop::fetchWatched(NativeWindow w) const
{
    Watched& entry = m_watched[w];
    if (!entry.bChainFetched)
        fetchChain(w, entry);
    // Sent together, answered together: one round trip.
    const xcb_window_t window = xcb_window_t(w);
    const xcb_get_window_attributes_cookie_t attributesCookie = xcb_get_window_attributes(m_pWatch, window);
    const xcb_get_geometry_cookie_t geometryCookie = xcb_get_geometry(m_pWatch, window);
    const xcb_translate_coordinates_cookie_t originCookie =
        xcb_translate_coordinates(m_pWatch, window, xcb_window_t(root()), 0, 0);
    const xcb_get_property_cookie_t extentsCookie =
        xcb_get_property(m_pWatch, 0, window, xcb_atom_t(atom(NetFrameExtents)), XCB_ATOM_CARDINAL, 0, 4);
    xcb_get_property_cookie_t pidCookie = {};
    if (!entry.bPidChecked)
        pidCookie = xcb_get_property(m_pWatch, 0, window, xcb_atom_t(atom(NetWmPid)), XCB_ATOM_CARDINAL, 0, 1);

    xcb_get_window_attributes_reply_t* pAttributes = xcb_get_window_attributes_reply(m_pWatch, attributesCookie, nullptr);
    xcb_get_geometry_reply_t* pGeometry = xcb_get_geometry_reply(m_pWatch, geometryCookie, nullptr);
    xcb_translate_coordinates_reply_t* pOrigin = xcb_translate_coordinates_reply(m_pWatch, originCookie, nullptr);
    xcb_get_property_reply_t* pExtents = xcb_get_property_reply(m_pWatch, extentsCookie, nullptr);
    xcb_get_property_reply_t* pPid =
        entry.bPidChecked ? nullptr : xcb_get_property_reply(m_pWatch, pidCookie, nullptr);

    const bool bExists = pAttributes && pGeometry && pOrigin;
    if (bExists) {
        entry.bViewable = pAttributes->map_state == XCB_MAP_STATE_VIEWABLE;
        const int b = pGeometry->border_width;
        entry.origin = QPoint(pOrigin->dst_x, pOrigin->dst_y);
        entry.rect = QRect(pOrigin->dst_x - b, pOrigin->dst_y - b, pGeometry->width + 2 * b, pGeometry->height + 2 * b);
        // left, right, top, bottom
        if (pExtents && pExtents->format == 32 && pExtents->type == XCB_ATOM_CARDINAL
            && xcb_get_property_value_length(pExtents) == 16) {
            const uint32_t* pE = static_cast<const uint32_t*>(xcb_get_property_value(pExtents));
            entry.rect.adjust(-int(pE[0]), -int(pE[2]), int(pE[1]), int(pE[3]));
        }
        if (!entry.bPidChecked) {
            entry.bPidChecked = true;
            entry.bOwn = pPid && pPid->format == 32 && xcb_get_property_value_length(pPid) >= 4
                && *static_cast<const uint32_t*>(xcb_get_property_value(pPid)) == uint32_t(getpid());
        }
        entry.bFetched = true;
    }
    free(pAttributes);
    free(pGeometry);
    free(pOrigin);
    free(pExtents);
    free(pPid);
    // Gone before its end was heard of: the server answers from now on.
    if (!bExists)
        forgetWatched(w);
}

void X11Desktop::forgetWatched(NativeWindow w) const
{
    const auto it = m_watched.find(w);
    if (it == m_watched.end())
        return;
    const QVector<unsigned long> ancestors = it->ancestors;
    m_watched.erase(it);
    m_moved.remove(w);
    for (NativeWindow ancestor : ancestors)
        unwatchAncestor(ancestor, w);
    selectWatchEvents(w);
}

void X11Desktop::invalidate(NativeWindow w) const
{
    const auto it = m_watched.find(w);
    if (it == m_watched.end())
        return;
    it->bFetched = false;
    it->bStateFetched = false;
}

void X11Desktop::invalidateRootLists() const
{
    for (bool& bFetched : m_rootListFetched)
        bFetched = false;
}

void X11Desktop::freshen() const
{
    pollWatch(!m_lastWatchRead.isValid() || m_lastWatchRead.nsecsElapsed() > kWatchReadIntervalNs);
}

void X11Desktop::pollWatch(bool bRead) const
{
    if (!m_pWatch)
        return;
    if (bRead)
        m_lastWatchRead.start();
    while (xcb_generic_event_t* pEvent = bRead ? xcb_poll_for_event(m_pWatch) : xcb_poll_for_queued_event(m_pWatch)) {
        handleWatchEvent(pEvent);
        free(pEvent);
    }
}

void X11Desktop::windowChanged(NativeWindow eventWindow, bool bReparented) const
{
    const auto mark = [this, bReparented](NativeWindow w) {
        const auto it = m_watched.find(w);
        if (it == m_watched.end())
            return;
        it->bFetched = false;
        if (bReparented)
            it->bChainFetched = false;
        if (!m_bMoveEvents)
            return;
        // Given from the event loop, never from inside a question being answered.
        if (m_moved.isEmpty())
            QMetaObject::invokeMethod(const_cast<X11Desktop*>(this), &X11Desktop::emitGeometryChanged,
                                      Qt::QueuedConnection);
        m_moved.insert(w);
    };
    mark(eventWindow);
    const auto it = m_watchedBy.constFind(eventWindow);
    if (it != m_watchedBy.constEnd()) {
        const QSet<NativeWindow> holders = it.value();
        for (NativeWindow w : holders)
            mark(w);
    }
}

void X11Desktop::emitGeometryChanged()
{
    const QSet<NativeWindow> moved = std::exchange(m_moved, {});
    for (NativeWindow w : moved)
        emit windowGeometryChanged(w);
}

void X11Desktop::handleWatchEvent(const void* pEvent) const
{
    const auto* pGeneric = static_cast<const xcb_generic_event_t*>(pEvent);
    switch (pGeneric->response_type & 0x7f) {
    case XCB_PROPERTY_NOTIFY: {
        const auto* pProperty = static_cast<const xcb_property_notify_event_t*>(pEvent);
        if (pProperty->window == root()) {
            if (pProperty->atom == atom(NetClientList))
                m_rootListFetched[ClientListSlot] = false;
            else if (pProperty->atom == atom(NetClientListStacking))
                m_rootListFetched[StackingSlot] = false;
            else if (pProperty->atom == atom(NetActiveWindow))
                m_rootListFetched[ActiveSlot] = false;
            return;
        }
        const auto own = m_ownWindows.find(pProperty->window);
        if (own != m_ownWindows.end() && pProperty->atom == atom(NetWmState))
            own->bStateFetched = false;
        const auto it = m_watched.find(pProperty->window);
        if (it == m_watched.end())
            return;
        if (pProperty->atom == atom(NetFrameExtents))
            windowChanged(pProperty->window, false);
        else if (pProperty->atom == atom(NetWmName) || pProperty->atom == XCB_ATOM_WM_NAME)
            it->bTitleFetched = false;
        else if (pProperty->atom == atom(NetWmState))
            it->bStateFetched = false;
        return;
    }
    case XCB_CONFIGURE_NOTIFY:
        windowChanged(static_cast<const xcb_configure_notify_event_t*>(pEvent)->event, false);
        return;
    case XCB_GRAVITY_NOTIFY:
        windowChanged(static_cast<const xcb_gravity_notify_event_t*>(pEvent)->event, false);
        return;
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY: {
        const bool bMapped = (pGeneric->response_type & 0x7f) == XCB_MAP_NOTIFY;
        // Both events begin alike: the window told, then the window mapped or unmapped.
        const NativeWindow w = static_cast<const xcb_map_notify_event_t*>(pEvent)->event;
        const auto own = m_ownWindows.find(w);
        if (own != m_ownWindows.end())
            own->bMapped = bMapped;
        windowChanged(w, false);
        return;
    }
    case XCB_REPARENT_NOTIFY:
        windowChanged(static_cast<const xcb_reparent_notify_event_t*>(pEvent)->event, true);
        return;
    case XCB_DESTROY_NOTIFY: {
        const NativeWindow w = static_cast<const xcb_destroy_notify_event_t*>(pEvent)->event;
        // A frame gone: its clients are elsewhere now, or gone themselves.
        windowChanged(w, true);
        m_watchedBy.remove(w);
        forgetWatched(w);
        m_ownWindows.remove(w);
        return;
    }
    default:
        // Errors (type 0) of requests about windows that have gone meanwhile, and the rest.
        return;
    }
}

const X11Desktop::OwnWindow* X11Desktop::syncOwn(NativeWindow w) const
{
    m_syncedOwn = 0;
    if (!w || !ownQWindow(w))
        return nullptr;
    syncQt(w);
    if (!m_pWatch)
        return nullptr;
    // The server has handled Qt's requests. Requests this connection sent
    // since the last look (a hide a moment ago) need a round trip too, and
    // then one on the watch connection brings every event they caused ahead
    // of its reply: without them a show right after a hide could still read
    // the window as mapped, and restack it instead of mapping it. A tick over
    // still windows sends nothing, and so pays for neither.
    if (m_bSentSinceSync) {
        m_bSentSinceSync = false;
        XSync(m_pDisplay, False);
        free(xcb_get_input_focus_reply(m_pWatch, xcb_get_input_focus(m_pWatch), nullptr));
    }
    pollWatch(true);
    auto it = m_ownWindows.find(w);
    if (it == m_ownWindows.end()) {
        xcb_change_window_attributes(m_pWatch, xcb_window_t(w), XCB_CW_EVENT_MASK, &kWatchedMask);
        xcb_get_window_attributes_reply_t* pReply =
            xcb_get_window_attributes_reply(m_pWatch, xcb_get_window_attributes(m_pWatch, xcb_window_t(w)), nullptr);
        if (!pReply)
            return nullptr;
        it = m_ownWindows.insert(w, OwnWindow());
        it->bMapped = pReply->map_state != XCB_MAP_STATE_UNMAPPED;
        free(pReply);
    }
    m_syncedOwn = w;
    return &it.value();
}
