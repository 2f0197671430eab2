/*
 * Keeps a window model in memory: a hash from id to Window record, a frontmost-first list of
 * top-level windows with the topmost band ahead of the normal band, and child lists ordered the
 * same way. Each interface mutation first logs a text line into the call list and then passes
 * unknown ids through adopt, which turns them into this process's own windows that later queries
 * can see. The test-side methods create, move and destroy foreign windows and set the foreground
 * without logging anything. Foreground and active window follow a thread model: threadOf maps a
 * foreign window to its top-level root and an own window to 0, and m_attached holds the roots
 * whose input is attached. Destroying a window removes its whole subtree and records every id in
 * m_destroyed, so adopt never brings one back.
 */
#include "windows/simulateddesktop.h"
#include "windows/logging.h"

#include <QDebug>
#include <QFile>

#include <limits>

namespace {
// Turns a flag into the 1 or 0 used in recorded call lines, so a test can match a line such as
// "showWindow 1048577 1".
QString flag(bool b)
{
    return b ? QStringLiteral("1") : QStringLiteral("0");
}

// The area is computed in 64 bits, so a 100000 by 100000 overlap cannot overflow int. An empty
// intersection counts as 0, so in monitorOf it never beats the starting bestArea.
qint64 area(const QRect& r)
{
    return r.isEmpty() ? 0 : qint64(r.width()) * r.height();
}
} // namespace

// Starts with one 1920x1080 primary monitor at the origin so that placeTaskbars has somewhere to
// put the taskbar and the start button. createTestBrowser runs after setTaskbars, so the
// normal-band browser lands just behind the topmost taskbar windows.
SimulatedDesktop::SimulatedDesktop(QObject* parent)
    : Desktop(parent)
{
    MonitorInfo primary;
    primary.rect = QRect(0, 0, 1920, 1080);
    primary.primary = true;
    m_monitors = {primary};
    setTaskbars(false);
    createTestBrowser();
}

void SimulatedDesktop::createTestBrowser()
{
    m_strTestBrowserFile = qEnvironmentVariable(kTestBrowserVariable);
    // Without the variable there is no test browser and m_testBrowser stays 0, so windowTitle
    // never reads a file.
    if (m_strTestBrowserFile.isEmpty())
        return;
    const QStringList lines = readTestBrowserFile();
    // Only the first line carries geometry. Skipping empty parts lets several blanks in a row
    // separate two fields.
    const QStringList numbers = lines.value(0).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QList<int> values;
    for (const QString& number : numbers) {
        bool ok = false;
        const int value = number.toInt(&ok);
        // A field that is not an integer, or whose magnitude is above 100000, is dropped here. The
        // count check below then decides whether the file is usable.
        if (ok && qAbs(value) <= 100000)
            values << value;
    }
    // Exactly six accepted numbers are needed: four for the outer rectangle, then two for the
    // client offset.
    if (values.size() != 6) {
        qCWarning(lcWindows) << kTestBrowserVariable << "names no usable file:" << m_strTestBrowserFile;
        return;
    }
    WindowSpec spec;
    spec.className = QStringLiteral("Chrome_WidgetWin_1");
    spec.rect = QRect(values[0], values[1], values[2], values[3]);
    spec.clientOffset = QPoint(values[4], values[5]);
    // Created top-level and not topmost, so it goes to the front of the normal band. It also
    // becomes the foreground as a foreign thread, so activateWindow gives this process the
    // foreground only after its input has been attached to that thread.
    m_testBrowser = createWindow(spec);
    m_foreground = m_testBrowser;
}

QStringList SimulatedDesktop::readTestBrowserFile() const
{
    // The file is read afresh on every call and capped at 4096 bytes. A file that cannot be opened
    // gives an empty list, so createTestBrowser finds no numbers and windowTitle finds no title.
    QFile file(m_strTestBrowserFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(4096)).split(QLatin1Char('\n'));
}

SimulatedDesktop::~SimulatedDesktop() = default;

// ---- model helpers ---------------------------------------------------------

const SimulatedDesktop::Window* SimulatedDesktop::find(NativeWindow w) const
{
    // A returned pointer stays valid only until the next insert into or removal from m_windows, so
    // callers find the record again after adopt or createWindow.
    const auto it = m_windows.constFind(w);
    return it == m_windows.constEnd() ? nullptr : &it.value();
}

SimulatedDesktop::Window* SimulatedDesktop::find(NativeWindow w)
{
    const auto it = m_windows.find(w);
    return it == m_windows.end() ? nullptr : &it.value();
}

SimulatedDesktop::Window* SimulatedDesktop::adopt(NativeWindow w)
{
    if (Window* pWindow = find(w))
        return pWindow;
    // A destroyed handle stays invalid, as the window system's would.
    if (w == 0 || m_destroyed.contains(w))
        return nullptr;
    // A new record is visible, in the normal band, without a parent and with an empty rect.
    // Setting own makes threadOf map it to 0.
    Window window;
    // The class Qt gives its native windows; the render-window search skips it.
    window.className = QStringLiteral("Qt5QWindow");
    window.own = true;
    m_windows.insert(w, window);
    insertTopLevelFront(w);
    // The record is found again because the local Window was copied into the hash, and the insert
    // may have rehashed.
    return find(w);
}

void SimulatedDesktop::record(const QString& call)
{
    // Calls are appended in the order they arrive; callsTo matches a call on the text before its
    // first space.
    m_calls.append(call);
}

QList<NativeWindow>& SimulatedDesktop::siblingList(const Window& window)
{
    // A top-level window, or one whose parent record is no longer in the hash, is ordered in
    // m_stacking.
    if (window.parent != 0) {
        if (Window* pParent = find(window.parent))
            return pParent->children;
    }
    return m_stacking;
}

void SimulatedDesktop::unlink(NativeWindow w)
{
    Window* pWindow = find(w);
    if (!pWindow)
        return;
    // removeAll guarantees no entry for w is left behind. The record itself stays in m_windows.
    siblingList(*pWindow).removeAll(w);
}

void SimulatedDesktop::insertTopLevelFront(NativeWindow w)
{
    const Window* pWindow = find(w);
    if (!pWindow)
        return;
    // Example: with stacking [T1, T2, N1], where T1 and T2 are topmost, a normal w stops at index
    // 2 and goes before N1, while a topmost w goes to index 0.
    int index = 0;
    if (!pWindow->topmost) {
        // Behind every topmost window.
        while (index < m_stacking.size() && isTopmost(m_stacking.at(index)))
            ++index;
    }
    m_stacking.insert(index, w);
}

void SimulatedDesktop::bringToFront(NativeWindow w)
{
    Window* pWindow = find(w);
    if (!pWindow)
        return;
    // w is unlinked first so that it appears in the list only once. A child simply goes first
    // among its siblings, while a top-level window goes only to the front of its own band, so a
    // normal window never passes a topmost one.
    unlink(w);
    if (pWindow->parent != 0)
        siblingList(*pWindow).prepend(w);
    else
        insertTopLevelFront(w);
}

bool SimulatedDesktop::isDescendant(NativeWindow w, NativeWindow ancestor) const
{
    const Window* pWindow = find(w);
    // Follows parent links upward; w itself does not count. An unknown w gives false, and so does
    // an ancestor of 0, because the loop stops at a top-level window before comparing its parent.
    while (pWindow && pWindow->parent != 0) {
        if (pWindow->parent == ancestor)
            return true;
        pWindow = find(pWindow->parent);
    }
    return false;
}

void SimulatedDesktop::collectDescendants(NativeWindow w, QList<NativeWindow>& out) const
{
    const Window* pWindow = find(w);
    if (!pWindow)
        return;
    // Depth first in pre-order: each child is followed by its own subtree before its next sibling,
    // taken frontmost first.
    for (NativeWindow child : pWindow->children) {
        out.append(child);
        collectDescendants(child, out);
    }
}

void SimulatedDesktop::removeTree(NativeWindow w)
{
    // Only the root is unlinked, since the descendants sit in child lists of records that are
    // removed as well. Every removed id joins m_destroyed, loses any input attachment, and clears
    // the foreground or active window if it held either.
    QList<NativeWindow> doomed{w};
    collectDescendants(w, doomed);
    unlink(w);
    for (NativeWindow d : doomed) {
        m_windows.remove(d);
        m_destroyed.insert(d);
        m_attached.remove(d);
        if (m_foreground == d)
            m_foreground = 0;
        if (m_active == d)
            m_active = 0;
    }
}

NativeWindow SimulatedDesktop::threadOf(NativeWindow w) const
{
    const Window* pWindow = find(w);
    // Ids it did not create are this process's windows, adopted or not yet.
    if (!pWindow || pWindow->own)
        return 0;
    // A foreign window's thread is named by the id of its top-level ancestor, so a browser and all
    // its children share one thread.
    NativeWindow root = w;
    while (pWindow && pWindow->parent != 0) {
        root = pWindow->parent;
        pWindow = find(root);
    }
    return root;
}

bool SimulatedDesktop::holdsForeground() const
{
    // With no foreground window, anyone may take it. Otherwise the foreground window's thread must
    // be this process's own (0) or one whose input is attached.
    if (m_foreground == 0)
        return true;
    const NativeWindow thread = threadOf(m_foreground);
    return thread == 0 || m_attached.contains(thread);
}

void SimulatedDesktop::activateWindow(NativeWindow w, bool raise)
{
    // w counts as own when threadOf gives 0; a foreign w never becomes m_active.
    const bool bOwn = threadOf(w) == 0;
    // Activating the current foreground window succeeds every time. Only this branch restacks, and
    // only when raise is set.
    if (w == m_foreground || holdsForeground()) {
        m_foreground = w;
        if (bOwn)
            m_active = w;
        if (raise)
            bringToFront(w);
    } else if (bOwn) {
        // Another thread holds the foreground and keeps it, in front.
        m_active = w;
    }
}

// ---- queries ---------------------------------------------------------------

QList<NativeWindow> SimulatedDesktop::topLevelWindows() const
{
    return m_stacking;
}

QString SimulatedDesktop::windowTitle(NativeWindow w) const
{
    const Window* pWindow = find(w);
    // The test browser's title comes from the file's second line, read at each call and trimmed of
    // the line ending, so a test can change it without calling setWindowTitle.
    if (pWindow && w == m_testBrowser)
        return readTestBrowserFile().value(1).trimmed();
    return pWindow ? pWindow->title : QString();
}

QString SimulatedDesktop::className(NativeWindow w) const
{
    const Window* pWindow = find(w);
    return pWindow ? pWindow->className : QString();
}

QList<NativeWindow> SimulatedDesktop::childWindows(NativeWindow w) const
{
    const Window* pWindow = find(w);
    return pWindow ? pWindow->children : QList<NativeWindow>();
}

NativeWindow SimulatedDesktop::windowAbove(NativeWindow w) const
{
    const Window* pWindow = find(w);
    if (!pWindow)
        return 0;
    // The sibling list is chosen the same way siblingList does, but without needing a non-const
    // reference.
    const Window* pParent = pWindow->parent != 0 ? find(pWindow->parent) : nullptr;
    const QList<NativeWindow>& siblings = pParent ? pParent->children : m_stacking;
    const int index = siblings.indexOf(w);
    // Returns the window just before w in its frontmost-first list. The frontmost window gets 0,
    // and so does one missing from the list, because indexOf then gives -1.
    return index > 0 ? siblings.at(index - 1) : 0;
}

NativeWindow SimulatedDesktop::parentWindow(NativeWindow w) const
{
    const Window* pWindow = find(w);
    return pWindow ? pWindow->parent : 0;
}

bool SimulatedDesktop::isWindow(NativeWindow w) const
{
    return find(w) != nullptr;
}

bool SimulatedDesktop::isWindowVisible(NativeWindow w) const
{
    // Shown only when every ancestor is shown too.
    const Window* pWindow = find(w);
    if (!pWindow)
        return false;
    // The walk stops at the first hidden window. If a parent record is missing, the walk ends and
    // the window counts as shown.
    for (; pWindow; pWindow = pWindow->parent != 0 ? find(pWindow->parent) : nullptr) {
        if (!pWindow->visible)
            return false;
    }
    return true;
}

QRect SimulatedDesktop::windowRect(NativeWindow w) const
{
    const Window* pWindow = find(w);
    return pWindow ? pWindow->rect : QRect();
}

QPoint SimulatedDesktop::clientOrigin(NativeWindow w) const
{
    const Window* pWindow = find(w);
    return pWindow ? pWindow->rect.topLeft() + pWindow->clientOffset : QPoint();
}

NativeWindow SimulatedDesktop::foregroundWindow() const
{
    return m_foreground;
}

MonitorInfo SimulatedDesktop::monitorOf(NativeWindow w) const
{
    // As MonitorFromWindow: no monitor for what is no window (0, or gone).
    if (m_monitors.isEmpty() || !isWindow(w))
        return MonitorInfo();
    // The first pass picks the monitor with the largest overlap, and a tie keeps the earlier
    // monitor because the test is strict. Example: a window from x 1800 to 2199 over monitors 0 to
    // 1919 and 1920 to 3839 overlaps them by 120 and 280 columns, so the second monitor wins.
    const QRect rect = windowRect(w);
    int best = -1;
    qint64 bestArea = 0;
    for (int i = 0; i < m_monitors.size(); ++i) {
        const qint64 overlap = area(m_monitors.at(i).rect.intersected(rect));
        if (overlap > bestArea) {
            bestArea = overlap;
            best = i;
        }
    }
    if (best >= 0)
        return m_monitors.at(best);
    // On none: the one whose centre is nearest.
    qint64 bestDistance = std::numeric_limits<qint64>::max();
    best = 0;
    for (int i = 0; i < m_monitors.size(); ++i) {
        const QPoint d = m_monitors.at(i).rect.center() - rect.center();
        // Uses the squared distance in 64 bits, so no square root is needed and large coordinates
        // cannot overflow. Because best starts at 0, equal distances also keep the earlier
        // monitor.
        const qint64 distance = qint64(d.x()) * d.x() + qint64(d.y()) * d.y();
        if (distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return m_monitors.at(best);
}

NativeWindow SimulatedDesktop::primaryTaskbar() const
{
    // The id is checked against the model, so once a test has destroyed a taskbar this returns 0
    // rather than a stale id.
    return isWindow(m_primaryTaskbar) ? m_primaryTaskbar : 0;
}

NativeWindow SimulatedDesktop::secondaryTaskbar() const
{
    return isWindow(m_secondaryTaskbar) ? m_secondaryTaskbar : 0;
}

NativeWindow SimulatedDesktop::startButton() const
{
    return isWindow(m_startButton) ? m_startButton : 0;
}

// ---- mutations through the interface ---------------------------------------

void SimulatedDesktop::setParentWindow(NativeWindow child, NativeWindow parent)
{
    // The call is recorded before any check, so refused requests still show up in calls().
    record(QStringLiteral("setParentWindow %1 %2").arg(child).arg(parent));
    Window* pChild = adopt(child);
    if (!pChild)
        return;
    // A parent of 0 means top-level. An unknown parent is adopted as an own window, while a
    // destroyed parent ends the call.
    if (parent != 0 && !adopt(parent))
        return;
    // A window cannot become its own ancestor; the window system refuses.
    if (parent == child || isDescendant(parent, child))
        return;
    pChild = find(child); // adopting the parent may have rehashed
    // Nothing changes when the parent is already right, so the window keeps its place among its
    // siblings.
    if (pChild->parent == parent)
        return;
    unlink(child);
    pChild->parent = parent;
    // Children have no bands; a window that becomes top-level starts normal.
    pChild->topmost = false;
    // A reparented window goes to the front of its new sibling list, or to the front of the normal
    // band.
    if (parent != 0)
        find(parent)->children.prepend(child);
    else
        insertTopLevelFront(child);
}

void SimulatedDesktop::showWindow(NativeWindow w, bool visible)
{
    record(QStringLiteral("showWindow %1 %2").arg(w).arg(flag(visible)));
    // Only the window's own flag changes; isWindowVisible still needs every ancestor to be shown.
    if (Window* pWindow = adopt(w))
        pWindow->visible = visible;
}

void SimulatedDesktop::addClipSiblings(NativeWindow w)
{
    record(QStringLiteral("addClipSiblings %1").arg(w));
    if (Window* pWindow = adopt(w))
        pWindow->clipSiblings = true;
}

void SimulatedDesktop::setTopmost(NativeWindow w, bool topmost)
{
    record(QStringLiteral("setTopmost %1 %2").arg(w).arg(flag(topmost)));
    Window* pWindow = adopt(w);
    if (!pWindow)
        return;
    if (pWindow->parent != 0) {
        // Among children the topmost request only brings w to the front.
        if (topmost)
            bringToFront(w);
        return;
    }
    // Leaving a band the window is not in changes nothing.
    if (!topmost && !pWindow->topmost)
        return;
    // Changing band, or asking again for topmost, moves w to the front of its band. For example, a
    // normal window made topmost goes to index 0.
    unlink(w);
    pWindow->topmost = topmost;
    insertTopLevelFront(w);
}

void SimulatedDesktop::placeBehind(NativeWindow w, NativeWindow front, bool activate)
{
    record(QStringLiteral("placeBehind %1 %2 %3").arg(w).arg(front).arg(flag(activate)));
    // Both ids are adopted before the sibling check, so unknown ids become own windows even when
    // the placement is refused.
    if (!adopt(w) || !adopt(front))
        return;
    Window* pWindow = find(w);
    const Window* pFront = find(front);
    // Only a sibling can be placed behind.
    if (w != front && pWindow->parent == pFront->parent) {
        unlink(w);
        QList<NativeWindow>& siblings = siblingList(*pWindow);
        // The index is taken after w has been unlinked, so it is the slot right after front. front
        // is in this list because the two parents match.
        const int index = siblings.indexOf(front) + 1;
        // Behind a normal window w is normal; between two topmost windows,
        // topmost; where the bands meet, behind the last topmost one, it keeps
        // its own band (as Win32 does, seen under Wine).
        if (pWindow->parent == 0) {
            // Example: with stacking [T1, T2, N1], a normal w placed behind T1 finds topmost T2
            // next and becomes topmost. Placed behind T2, it finds N1 next and stays normal.
            const bool bNextTopmost = index < siblings.size() && isTopmost(siblings.at(index));
            pWindow->topmost = pFront->topmost && (bNextTopmost || pWindow->topmost);
        }
        siblings.insert(index, w);
    }
    // Activation happens even when the placement was refused, and it never raises.
    if (activate)
        activateWindow(w, false);
}

void SimulatedDesktop::raiseInBand(NativeWindow w, bool visible)
{
    record(QStringLiteral("raiseInBand %1 %2").arg(w).arg(flag(visible)));
    Window* pWindow = adopt(w);
    if (!pWindow)
        return;
    // Visibility is set before the raise, and bringToFront keeps w inside its band.
    pWindow->visible = visible;
    bringToFront(w);
}

void SimulatedDesktop::setForegroundWindow(NativeWindow w)
{
    record(QStringLiteral("setForegroundWindow %1").arg(w));
    if (!adopt(w))
        return;
    // activateWindow uses holdsForeground to decide whether w becomes the foreground and is
    // raised, or only becomes this process's active window.
    activateWindow(w, true);
}

void SimulatedDesktop::attachInput(NativeWindow w, bool attach)
{
    record(QStringLiteral("attachInput %1 %2").arg(w).arg(flag(attach)));
    if (!adopt(w))
        return;
    // This process's own thread is nothing to attach to.
    const NativeWindow thread = threadOf(w);
    if (thread == 0)
        return;
    // Attachment is keyed by the root of the foreign thread, so attaching through any window of a
    // browser's tree covers the whole tree.
    if (attach)
        m_attached.insert(thread);
    else
        m_attached.remove(thread);
}

void SimulatedDesktop::setWindowRegion(NativeWindow w, const std::optional<QRegion>& region)
{
    // The call line carries only the region's rectangle count, or "none" when the region is
    // cleared.
    record(QStringLiteral("setWindowRegion %1 %2")
               .arg(w)
               .arg(region ? QString::number(region->rectCount()) : QStringLiteral("none")));
    if (Window* pWindow = adopt(w))
        pWindow->region = region;
}

// ---- test side -------------------------------------------------------------

NativeWindow SimulatedDesktop::createWindow(const WindowSpec& spec, NativeWindow parent)
{
    // A parent of 0 or a destroyed parent makes the window top-level; an unknown parent id is
    // first adopted as an own window.
    if (parent != 0 && !adopt(parent))
        parent = 0;
    // Ids count up from m_nextId and are never reused, which keeps destroyed ids invalid.
    const NativeWindow w = m_nextId++;
    Window window;
    window.title = spec.title;
    window.className = spec.className;
    window.rect = spec.rect;
    window.clientOffset = spec.clientOffset;
    window.visible = spec.visible;
    // A window is topmost only when it is top-level, the same rule setParentWindow applies.
    window.topmost = parent == 0 && spec.topmost;
    window.parent = parent;
    m_windows.insert(w, window);
    // The parent is looked up only after the insert, because the insert may rehash and move
    // records.
    if (parent != 0)
        find(parent)->children.prepend(w);
    else
        insertTopLevelFront(w);
    return w;
}

void SimulatedDesktop::destroyWindow(NativeWindow w)
{
    if (!isWindow(w))
        return;
    // Own descendants are collected before removal, because isOwnWindow needs their records. Only
    // descendants are examined; w itself is not.
    QList<NativeWindow> descendants;
    collectDescendants(w, descendants);
    QList<NativeWindow> own;
    for (NativeWindow d : qAsConst(descendants)) {
        if (isOwnWindow(d))
            own.append(d);
    }
    removeTree(w);
    // Win32 and X tell only afterwards: the windows are gone, their ids invalid.
    for (NativeWindow d : qAsConst(own))
        emit windowDestroying(d);
}

void SimulatedDesktop::moveWindow(NativeWindow w, const QRect& rect)
{
    Window* pWindow = find(w);
    if (!pWindow)
        return;
    // Every descendant moves by the change in the outer top-left, and its size stays the same.
    // Example: moving w from (0,0) to (100,50) translates each child by (100,50).
    const QPoint offset = rect.topLeft() - pWindow->rect.topLeft();
    pWindow->rect = rect;
    QList<NativeWindow> descendants;
    collectDescendants(w, descendants);
    for (NativeWindow d : descendants)
        find(d)->rect.translate(offset);
}

void SimulatedDesktop::setWindowTitle(NativeWindow w, const QString& title)
{
    if (Window* pWindow = find(w))
        pWindow->title = title;
}

void SimulatedDesktop::setMonitors(const QList<MonitorInfo>& monitors)
{
    m_monitors = monitors;
    // The taskbars and the start button are placed again on the new primary and secondary
    // monitors.
    placeTaskbars();
}

void SimulatedDesktop::setForeground(NativeWindow w)
{
    // The foreground is set without restacking and without checking holdsForeground. m_active
    // follows only for an own window, so a foreign w leaves this process's active window as it
    // was.
    m_foreground = w;
    if (w != 0 && threadOf(w) == 0)
        m_active = w;
}

void SimulatedDesktop::setTaskbars(bool secondary)
{
    // destroyWindow ignores ids that are 0 or already gone, so the first call, from the
    // constructor, finds nothing to remove.
    for (NativeWindow w : {m_startButton, m_secondaryTaskbar, m_primaryTaskbar})
        destroyWindow(w);
    m_startButton = m_secondaryTaskbar = m_primaryTaskbar = 0;

    WindowSpec spec;
    // spec is reused for all the windows, so all of them are topmost, and the start button,
    // created last, stands at the front of the topmost band.
    spec.topmost = true;
    spec.className = QStringLiteral("Shell_TrayWnd");
    m_primaryTaskbar = createWindow(spec);
    if (secondary) {
        spec.className = QStringLiteral("Shell_SecondaryTrayWnd");
        m_secondaryTaskbar = createWindow(spec);
    }
    spec.className = QStringLiteral("Button");
    m_startButton = createWindow(spec);
    placeTaskbars();
}

void SimulatedDesktop::placeTaskbars()
{
    if (m_monitors.isEmpty())
        return;
    // The primary is the last monitor flagged primary, or the first monitor when none is flagged.
    const MonitorInfo* pPrimary = &m_monitors.first();
    const MonitorInfo* pSecondary = nullptr;
    for (const MonitorInfo& monitor : m_monitors) {
        if (monitor.primary)
            pPrimary = &monitor;
    }
    for (const MonitorInfo& monitor : m_monitors) {
        if (&monitor != pPrimary) {
            pSecondary = &monitor;
            break;
        }
    }
    // With a single monitor, the secondary falls back to the primary.
    if (!pSecondary)
        pSecondary = pPrimary;
    // Along the bottom edge, 40 pixels high; the start button at its left end.
    const auto bar = [](const QRect& m) { return QRect(m.left(), m.bottom() - 39, m.width(), 40); };
    moveWindow(m_primaryTaskbar, bar(pPrimary->rect));
    // moveWindow ignores id 0, so when there is no secondary taskbar nothing moves.
    moveWindow(m_secondaryTaskbar, bar(pSecondary->rect));
    // Example: on a 1920x1080 monitor at the origin, bottom() is 1079, so the bars span y 1040 to
    // 1079 and the button covers x 0 to 47.
    moveWindow(m_startButton, QRect(pPrimary->rect.left(), pPrimary->rect.bottom() - 39, 48, 40));
}

QList<NativeWindow> SimulatedDesktop::stackingOrder() const
{
    return m_stacking;
}

bool SimulatedDesktop::isTopmost(NativeWindow w) const
{
    const Window* pWindow = find(w);
    return pWindow && pWindow->topmost;
}

bool SimulatedDesktop::hasClipSiblings(NativeWindow w) const
{
    const Window* pWindow = find(w);
    return pWindow && pWindow->clipSiblings;
}

std::optional<QRegion> SimulatedDesktop::windowRegion(NativeWindow w) const
{
    const Window* pWindow = find(w);
    return pWindow ? pWindow->region : std::nullopt;
}

bool SimulatedDesktop::isOwnWindow(NativeWindow w) const
{
    const Window* pWindow = find(w);
    return pWindow && pWindow->own;
}

NativeWindow SimulatedDesktop::activeWindow() const
{
    return m_active;
}

bool SimulatedDesktop::isShown(NativeWindow w) const
{
    const Window* pWindow = find(w);
    return pWindow && pWindow->visible;
}

QStringList SimulatedDesktop::calls() const
{
    return m_calls;
}

QStringList SimulatedDesktop::callsTo(const QString& operation) const
{
    QStringList result;
    for (const QString& call : m_calls) {
        // Section 0 is the text before the first space, which is the operation name.
        if (call.section(QLatin1Char(' '), 0, 0) == operation)
            result.append(call);
    }
    return result;
}

void SimulatedDesktop::clearCalls()
{
    m_calls.clear();
}
