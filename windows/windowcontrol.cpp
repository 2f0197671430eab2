/*
 * Places a frameless tool window holding a video render widget over a browser page. The browser
 * window is found by a UUID in its title, by a handle passed as decimal text, or as the foreground
 * window. The tool window is then either reparented into it (embedded) or kept as a separate
 * top-level window that follows it. setWndGeometry turns page coordinates into window coordinates
 * through the parent frame, Chrome's render child and the viewport offset, then refreshes the
 * render widget, the full-screen state and the taskbars. Cut and repair commands edit an optional
 * QRegion pushed to the native window, which is reapplied when the native window is recreated.
 */
#include "windows/windowcontrol.h"
#include "windows/logging.h"

#include "engine/enginecall.h"
#include "windows/renderwidget.h"
#include "windows/webclientcomponents.h"
#include "video_control.h"

#include <QCloseEvent>
#include <QEvent>
#include <QJsonDocument>
#include <QPainterPath>
#include <QRegularExpression>

namespace {
// Only this class name turns on the render-child offsets, the D3D child search and hiding a
// visible taskbar for a full-screen page.
const QString kChrome = QStringLiteral("Chrome");

// The hole of the cut and repair commands: negative corners are raised to 0
// without shortening the rectangle; round is the corner ellipse's diameter.
QRegion roundedHole(int left, int top, int width, int height, int round)
{
    // Example: left=-5 and width=20 give x=0 with width 20, so the hole covers 0..19 rather than
    // -5..14.
    const int x = qMax(0, left);
    const int y = qMax(0, top);
    const int r = qMax(0, round);
    const QRect rect(x, y, qMax(0, width), qMax(0, height));
    // addRoundedRect takes radii, hence round / 2.0; the fill polygon is rounded to whole pixels,
    // so the curved corners are approximate.
    if (r == 0 || rect.isEmpty())
        return QRegion(rect);
    QPainterPath path;
    path.addRoundedRect(rect, r / 2.0, r / 2.0);
    return QRegion(path.toFillPolygon().toPolygon());
}
} // namespace

WindowControl::WindowControl(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint)
{
    // Counts every WindowControl created in the process, starting at 1; the serial only labels the
    // state log lines.
    static int s_iWindows = 0;
    m_iSerial = ++s_iWindows;
    // Closing one of these windows does not quit the application, and closing deletes the widget,
    // so the destructor's taskbar restore runs.
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_DeleteOnClose, true);
    setAttribute(Qt::WA_NoSystemBackground, true);
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    setAutoFillBackground(false);
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("WindowControl"));
    resize(400, 300);
    setWindowTitle(tr("WindowControl"));
    // Filters its own events only to log show, hide and activation.
    installEventFilter(this);

    Desktop& rDesktop = desktop();
    m_hTaskbar = rDesktop.primaryTaskbar();
    m_hSecondaryTaskbar = rDesktop.secondaryTaskbar();
    // winId() creates the native window here, so the handle exists for every desktop call that
    // follows; onParentDestroying reads it again after recreating the window.
    m_hSelfHwnd = NativeWindow(winId());
    connect(&rDesktop, &Desktop::windowDestroying, this, &WindowControl::onParentDestroying);
    // A follower moves with its browser window as soon as the desktop tells;
    // the registry's tick catches what it does not.
    connect(&rDesktop, &Desktop::windowGeometryChanged, this, [this](NativeWindow w) {
        // Embedded windows move with their parent by themselves, so only floating ones are
        // repositioned.
        if (w == m_hParentHwnd && !m_bEmbed)
            followBrowser();
    });
}

WindowControl::~WindowControl()
{
    qCDebug(lcWindows).noquote() << QStringLiteral("window state %1 window=%2 destroyed").arg(m_strUUID).arg(m_iSerial);
    // m_pComponents is set only by initWindow, so a window that was never initialised leaves the
    // taskbars alone.
    if (m_pComponents) {
        // A full-screen Chrome page may have hidden the taskbars; never leave them hidden.
        Desktop& rDesktop = desktop();
        // The start button is shown with the primary taskbar because checkBrowserFullScreen hides
        // the two together.
        if (m_hTaskbar && !rDesktop.isWindowVisible(m_hTaskbar)) {
            rDesktop.showWindow(m_hTaskbar, true);
            if (NativeWindow hButton = rDesktop.startButton())
                rDesktop.showWindow(hButton, true);
        }
        if (m_hSecondaryTaskbar && !rDesktop.isWindowVisible(m_hSecondaryTaskbar))
            rDesktop.showWindow(m_hSecondaryTaskbar, true);
        m_pComponents->deleteLater();
        m_pComponents = nullptr;
    }
}

RenderWidget* WindowControl::renderWidget() const
{
    // Null until initWindow has run; the methods below test m_pComponents before using the render
    // widget.
    return m_pComponents ? m_pComponents->renderWidget() : nullptr;
}

bool WindowControl::isRenderFullScreen() const
{
    const RenderWidget* pRender = renderWidget();
    return pRender && pRender->isFullScreen();
}

void WindowControl::setWndColor(const QString& background, const QString& subBackground, const QString& border,
                                const QString& selectBorder)
{
    m_strBackgroundColor = background;
    m_strSubBackgroundColor = subBackground;
    m_strBorderColor = border;
    m_strSelectBorderColor = selectBorder;
    VC_SetWndColor(background, subBackground, border, selectBorder);
}

int WindowControl::initWindow(const QString& uuid, const QString& className, bool embed, const QString& parentWnd,
                              bool bClientUsed)
{
    m_strUUID = uuid;
    m_bEmbed = embed;
    // A given parent handle with bClientUsed false both embeds the window and makes it fill the
    // parent: origin forced to 0,0 and no viewport offset.
    if (!bClientUsed && !parentWnd.isEmpty())
        m_bFillParent = true;
    qCDebug(lcWindows) << "m_bEmbed = " << m_bEmbed;

    m_pComponents = new WebClientComponents(this, uuid);
    connect(m_pComponents, &WebClientComponents::sigPageEvent, this, &WindowControl::sigPageEvent);
    connect(m_pComponents, &WebClientComponents::sigQuitedFullScreen, this, &WindowControl::onQuitedFullScreen);

    if (parentWnd.isEmpty()) {
        locateParentWindow(uuid, className);
    } else {
        if (!bClientUsed)
            m_bEmbed = true;
        // The handle arrives as decimal text; text that is not a number gives 0, and the call then
        // returns kResultNoBrowser.
        m_hParentHwnd = NativeWindow(parentWnd.toLong(nullptr, 10));
        // Reparented here whatever m_bEmbed is, unlike locateParentWindow and enumWindowsProc,
        // which reparent only embedded windows.
        desktop().setParentWindow(m_hSelfHwnd, m_hParentHwnd);
    }
    qCDebug(lcWindows) << "m_hParentHwnd = " << m_hParentHwnd;
    return m_hParentHwnd ? kResultOk : kResultNoBrowser;
}

QPoint WindowControl::renderOffset() const
{
    if (m_strClassName != kChrome || !m_hRenderHwnd)
        return QPoint();
    Desktop& rDesktop = desktop();
    // Example: a render child at screen (100,180) and a parent client origin at (100,100) give an
    // offset of (0,80).
    return rDesktop.windowRect(m_hRenderHwnd).topLeft() - rDesktop.clientOrigin(m_hParentHwnd);
}

void WindowControl::readViewportOffset(const QJsonObject& request)
{
    // A request without the key leaves the current offset unchanged.
    const QJsonValue value = request.value(QStringLiteral("viewportOffset"));
    if (value.isUndefined())
        return;
    const QJsonObject offset = value.toObject();
    const auto coordinate = [&offset](const char* key, int& out) {
        const QJsonValue v = offset.value(QLatin1String(key));
        const double d = v.toDouble(-1);
        if (!v.isDouble() || d < 0 || d > kMaxViewportOffset || d != static_cast<double>(static_cast<int>(d)))
            return false;
        out = static_cast<int>(d);
        return true;
    };
    int left = 0;
    int top = 0;
    // Both coordinates must pass before either is stored, so a half-valid object changes nothing.
    if (!value.isObject() || !coordinate("left", left) || !coordinate("top", top)) {
        qCWarning(lcWindows) << "viewportOffset refused";
        return;
    }
    m_ptViewport = QPoint(left, top);
}

QPoint WindowControl::pageOffset() const
{
    // Chrome with a render child uses that child's offset inside the client area. Otherwise the
    // page-supplied viewport offset applies, except for a window that fills its parent and sits at
    // its client origin.
    if (m_strClassName == kChrome && m_hRenderHwnd)
        return renderOffset();
    return m_bFillParent ? QPoint() : m_ptViewport;
}

// One line per change of what a page sees: the black-box tests read it from the debug output.
void WindowControl::logState() const
{
    QStringList holes;
    if (m_region) {
        for (const QRect& r : *m_region)
            holes << QStringLiteral("%1,%2,%3,%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    }
    // region=all means no region is set; otherwise each rectangle appears as x,y,w,h joined by
    // ';'. page is the requested rectangle, geometry the widget's position after conversion.
    qCDebug(lcWindows).noquote() << QStringLiteral("window state %1 window=%2 visible=%3 page=%4,%5,%6,%7 offset=%8,%9 geometry=%10,%11,%12,%13 region=%14")
                              .arg(m_strUUID)
                              .arg(m_iSerial)
                              .arg(isVisible() ? 1 : 0)
                              .arg(m_rcWindow.x())
                              .arg(m_rcWindow.y())
                              .arg(m_rcWindow.width())
                              .arg(m_rcWindow.height())
                              .arg(m_ptViewport.x())
                              .arg(m_ptViewport.y())
                              .arg(geometry().x())
                              .arg(geometry().y())
                              .arg(geometry().width())
                              .arg(geometry().height())
                              .arg(m_region ? holes.join(QLatin1Char(';')) : QStringLiteral("all"));
}

void WindowControl::setWndGeometry(int x, int y, int width, int height, bool resizeRender)
{
    width = qMax(0, width);
    height = qMax(0, height);
    // A window that fills its parent ignores the requested position and keeps only the size.
    if (m_bFillParent) {
        x = 0;
        y = 0;
    }
    Desktop& rDesktop = desktop();
    // Both values are empty when no parent is known, so the conversions below then add nothing.
    const QRect rcParent = m_hParentHwnd ? rDesktop.windowRect(m_hParentHwnd) : QRect();
    const QPoint ptClient = m_hParentHwnd ? rDesktop.clientOrigin(m_hParentHwnd) : QPoint();
    // A render child that has disappeared is forgotten, because findRenderHwnd searches only while
    // the handle is 0.
    if (!m_hRenderHwnd || !rDesktop.isWindow(m_hRenderHwnd)) {
        m_hRenderHwnd = 0;
        findRenderHwnd();
    }
    const QRect rcRender = m_hRenderHwnd ? rDesktop.windowRect(m_hRenderHwnd) : QRect();

    // Compared with the old size before m_rcWindow is replaced. An existing region is united with
    // the whole new rectangle, which shows again every hole lying inside it.
    if (width != m_rcWindow.width() || height != m_rcWindow.height())
        growRegionTo(width, height);
    m_rcWindow = QRect(x, y, width, height);

    QPoint pos(x, y);
    // Floating Chrome starts from the client origin, other browsers from the frame's top-left;
    // embedded windows are already relative to the parent's client area.
    if (!m_bEmbed)
        pos += m_strClassName == kChrome ? ptClient : rcParent.topLeft();
    // For floating Chrome this sums to page + render top-left: page (10,20) with the render child
    // at (300,180) puts the window at (310,200).
    if (m_strClassName == kChrome && m_hRenderHwnd)
        pos += rcRender.topLeft() - ptClient;
    else if (!m_bFillParent)
        pos += m_ptViewport;
    QWidget::setGeometry(pos.x(), pos.y(), width, height);

    // followBrowser passes false, so a move leaves the render widget's size alone, and a
    // full-screen render widget is never resized.
    if (resizeRender && m_pComponents && !isRenderFullScreen())
        renderWidget()->setGeometry(0, 0, width, height);
    adjustRenderToCover();
    // Uses the parent and render rectangles read at the start, before this window moved.
    checkBrowserFullScreen(rcParent, rcRender);
    logState();
}

void WindowControl::showWnd()
{
    // While the render widget is full screen, showing and hiding are ignored so its state is not
    // disturbed.
    if (isRenderFullScreen())
        return;
    if (!m_hParentHwnd)
        locateParentWindow(QString(), QString());
    show();
    if (m_bEmbed)
        activateBrowser();
    else
        applyZOrder(true);
    // Reapplies the stored page rectangle so the position matches the parent as it is now.
    setWndGeometry(m_rcWindow.x(), m_rcWindow.y(), m_rcWindow.width(), m_rcWindow.height(), true);
}

void WindowControl::hideWnd()
{
    if (!isRenderFullScreen())
        hide();
}

void WindowControl::setWndGeometryCommand(const QRect& rect)
{
    const QSize oldSize = m_rcWindow.size();
    setWndGeometry(rect.x(), rect.y(), rect.width(), rect.height(), true);
    // A page that follows its element sends a move on every frame while it
    // scrolls; hiding the window each time would make it flicker, and a move
    // alone leaves nothing to redraw that the window system does not expose.
    if (isVisible() && m_rcWindow.size() != oldSize) {
        // Hiding and showing again forces the native window to repaint.
        desktop().raiseInBand(m_hSelfHwnd, false);
        desktop().raiseInBand(m_hSelfHwnd, true);
    }
}

void WindowControl::setWindowSelected(const QJsonObject& request)
{
    if (!m_pComponents)
        return;
    const QJsonDocument doc(request);
    releaseDocument(VC_SelectPlayWindow(renderWidget(), &doc));
}

QByteArray WindowControl::fullScreen(const QJsonObject& request)
{
    if (!m_pComponents)
        return QByteArray();
    if (m_bEmbed) {
        // A child window cannot cover the screen: out of the browser into the
        // topmost band until full screen ends.
        Desktop& rDesktop = desktop();
        // Parent 0 makes it a top-level popup; onQuitedFullScreen puts an embedded window back
        // into the browser.
        rDesktop.setParentWindow(m_hSelfHwnd, 0);
        rDesktop.setTopmost(m_hSelfHwnd, true);
        QWidget::setGeometry(0, 0, 0, 0);
        rDesktop.showWindow(m_hSelfHwnd, true);
    }
    return renderWidget()->fullScreen(request);
}

QByteArray WindowControl::setFullScreenCapability(const QJsonObject& request)
{
    return m_pComponents ? renderWidget()->setFullScreenCapability(request) : QByteArray();
}

void WindowControl::locateParentWindow(const QString& uuid, const QString& className)
{
    // Only the uuid branch sets m_strClassName, and both child searches at the end require it to
    // be Chrome.
    Desktop& rDesktop = desktop();
    if (!uuid.isEmpty()) {
        m_strClassName = className;
        const QList<NativeWindow> windows = rDesktop.topLevelWindows();
        for (NativeWindow hwnd : windows) {
            // enumWindowsProc returns false on a match, so the frontmost window whose title holds
            // the uuid becomes the parent.
            if (!enumWindowsProc(hwnd))
                break;
        }
    } else {
        m_hParentHwnd = rDesktop.foregroundWindow();
        if (m_hParentHwnd && m_bEmbed)
            rDesktop.setParentWindow(m_hSelfHwnd, m_hParentHwnd);
        qCDebug(lcWindows) << "::GetForegroundWindow = " << m_hParentHwnd;
    }
    findRenderHwnd();
    findD3dHwnd();
}

bool WindowControl::enumWindowsProc(NativeWindow hwnd)
{
    // Titles are read into a buffer of 260 characters.
    if (!desktop().windowTitle(hwnd).left(259).contains(m_strUUID))
        return true;
    m_hParentHwnd = hwnd;
    qCDebug(lcWindows) << "enumWindowsProc = " << hwnd;
    if (m_bEmbed)
        desktop().setParentWindow(m_hSelfHwnd, hwnd);
    return false;
}

namespace {
// Qt's window classes: "Qt5QWindow..." in older Qt 5 releases, with the
// version in between since ("Qt5158QWindowToolSaveBits" in Qt 5.15.8).
bool isPluginWindowClass(const QString& strClass)
{
    static const QRegularExpression re(QStringLiteral("Qt5\\d*QWindow"));
    // The pattern is not anchored, so it may occur anywhere in the class name.
    return re.match(strClass).hasMatch();
}
} // namespace

void WindowControl::findRenderHwnd()
{
    // A known handle is kept; callers set it to 0 first to force a new search.
    if (!m_hParentHwnd || m_strClassName != kChrome || m_hRenderHwnd)
        return;
    Desktop& rDesktop = desktop();
    const QList<NativeWindow> children = rDesktop.childWindows(m_hParentHwnd);
    // Takes the frontmost child that is neither a plug-in window nor a D3D window; if none
    // qualifies, the handle stays 0.
    for (NativeWindow child : children) {
        // Compared on the first 99 characters only.
        const QString strClass = rDesktop.className(child).left(99);
        // Plug-in windows embedded earlier are not the page.
        if (isPluginWindowClass(strClass) || strClass.contains(QLatin1String("D3D Window")))
            continue;
        m_hRenderHwnd = child;
        return;
    }
}

void WindowControl::findD3dHwnd()
{
    // Only embedded Chrome windows look for the browser's D3D or software output child.
    if (!m_hParentHwnd || m_strClassName != kChrome || !m_bEmbed)
        return;
    Desktop& rDesktop = desktop();
    const QList<NativeWindow> children = rDesktop.childWindows(m_hParentHwnd);
    for (NativeWindow child : children) {
        const QString strClass = rDesktop.className(child).left(259);
        if (strClass.contains(QLatin1String("D3D Window")) || strClass.contains(QLatin1String("Software Window"))) {
            m_hD3dHwnd = child;
            qCDebug(lcWindows) << "findD3dHwnd" << child;
            // Otherwise the browser's composed output paints over the plug-in window.
            rDesktop.addClipSiblings(child);
            return;
        }
    }
}

void WindowControl::updateParentWnd()
{
    Desktop& rDesktop = desktop();
    const NativeWindow hOld = m_hParentHwnd;
    m_hParentHwnd = rDesktop.foregroundWindow();
    qCDebug(lcWindows) << "updateParentWnd hParentWnd = " << m_hParentHwnd;
    // m_bParentChange records whether the foreground window differs from the old parent; the
    // render child is not searched again here.
    if (m_hParentHwnd == hOld) {
        m_bParentChange = false;
    } else {
        m_bParentChange = true;
        if (m_bEmbed)
            rDesktop.setParentWindow(m_hSelfHwnd, m_hParentHwnd);
        // A window hidden because its old parent was destroyed comes back once a new parent is
        // found.
        if (m_bHiddenByParentDestroy) {
            m_bHiddenByParentDestroy = false;
            show();
        }
        findD3dHwnd();
    }
    qCDebug(lcWindows) << "updateParentWnd m_bParentChange = " << m_bParentChange;
}

void WindowControl::followBrowser()
{
    if (!m_hParentHwnd || !isVisible())
        return;
    const QPoint ptParent = desktop().windowRect(m_hParentHwnd).topLeft();
    // Only the frame's top-left is compared, so a resize without a move does nothing here.
    if (ptParent == m_ptParentLast)
        return;
    m_ptParentLast = ptParent;
    setWndGeometry(m_rcWindow.x(), m_rcWindow.y(), m_rcWindow.width(), m_rcWindow.height(), false);
    // Restacked after the move with force, so the topmost state is reset as well.
    applyZOrder(true);
}

void WindowControl::applyZOrder(bool force)
{
    // Without force, a window already in the topmost band stays there.
    if (m_bTopMost && !force)
        return;
    Desktop& rDesktop = desktop();
    // Always leaves the topmost band first, so each branch below starts from the normal band.
    rDesktop.setTopmost(m_hSelfHwnd, false);
    if (m_bBrowserFullScreen) {
        rDesktop.setTopmost(m_hSelfHwnd, true);
        m_bTopMost = true;
    } else {
        // Directly behind the taskbar, so the taskbar stays in front of the video.
        if (m_hTaskbar)
            rDesktop.placeBehind(m_hSelfHwnd, m_hTaskbar, true);
        else
            rDesktop.raiseInBand(m_hSelfHwnd, isVisible());
        m_bTopMost = false;
    }
}

void WindowControl::checkActivation()
{
    if (!isVisible() || m_bEmbed)
        return;
    Desktop& rDesktop = desktop();
    const NativeWindow hForeground = rDesktop.foregroundWindow();
    NativeWindow hRoot = m_hParentHwnd;
    // Climbs to the outermost ancestor, because the foreground window may be the browser's
    // top-level window while the parent is one of its children.
    for (NativeWindow hUp = rDesktop.parentWindow(hRoot); hUp; hUp = rDesktop.parentWindow(hUp))
        hRoot = hUp;
    // When the browser, its root or this window is in front, only the normal stacking is applied.
    if (hForeground == m_hParentHwnd || hForeground == m_hSelfHwnd || hForeground == hRoot) {
        applyZOrder(false);
        return;
    }
    // Another application is in front: stay directly above the browser, and
    // give that application its focus back if moving took it.
    if (setBrowserPrev()) {
        if (hForeground)
            rDesktop.setForegroundWindow(hForeground);
        else
            qCDebug(lcWindows) << "GetForegroundWindow=NULL";
    }
}

bool WindowControl::setBrowserPrev()
{
    Desktop& rDesktop = desktop();
    const NativeWindow hPrev = rDesktop.windowAbove(m_hParentHwnd);
    // Already directly in front of the browser: nothing moves and focus is left alone.
    if (hPrev == m_hSelfHwnd)
        return false;
    qCDebug(lcWindows) << "Set Browser Prev";
    rDesktop.setTopmost(m_hSelfHwnd, false);
    // Going behind the window that was in front of the browser puts this window directly above it;
    // with nothing in front, it goes to the top of its band.
    if (hPrev)
        rDesktop.placeBehind(m_hSelfHwnd, hPrev, false);
    else
        rDesktop.raiseInBand(m_hSelfHwnd, true);
    m_bTopMost = false;
    return true;
}

void WindowControl::checkBrowserMove()
{
    if (!m_bEmbed || !isVisible())
        return;
    Desktop& rDesktop = desktop();
    const QPoint ptLast = m_rcParentLast.topLeft();
    m_rcParentLast = m_hParentHwnd ? rDesktop.windowRect(m_hParentHwnd) : QRect();
    // A new top-left for the parent restarts the wait. The repaint happens on the sixth call after
    // the last move that finds the position unchanged (count 0 to 5, then act).
    if (m_rcParentLast.topLeft() != ptLast) {
        m_nSettleCount = 0;
        m_bBrowserMoving = true;
        return;
    }
    if (!m_bBrowserMoving)
        return;
    if (m_nSettleCount != 5) {
        ++m_nSettleCount;
        return;
    }
    qCDebug(lcWindows) << "checkBrowserMove";
    QRect rect = m_rcWindow;
    if (m_strClassName == kChrome && m_hRenderHwnd && !rDesktop.isWindow(m_hRenderHwnd)) {
        m_hRenderHwnd = 0;
        findRenderHwnd();
    }
    // For an embedded window the result is relative to the parent's client area.
    rect.translate(pageOffset());
    // One pixel larger and back: the native window redraws itself.
    QWidget::setGeometry(rect.adjusted(0, 0, 1, 1));
    QWidget::setGeometry(rect);
    m_bBrowserMoving = false;
}

void WindowControl::activateBrowser()
{
    qCDebug(lcWindows) << m_strUUID << "Browser Activate";
    // Only clears the browser's topmost state; no activation call is made.
    desktop().setTopmost(m_hParentHwnd, false);
}

void WindowControl::checkBrowserFullScreen(const QRect& rcParent, const QRect& rcRender)
{
    Desktop& rDesktop = desktop();
    const MonitorInfo monitor = rDesktop.monitorOf(m_hParentHwnd);
    if (!m_hParentHwnd || monitor.rect.isEmpty()) {
        // Without a browser (gone, or not found) nothing is full screen (the
        // empty sizes of no window and no monitor would compare equal), and
        // a taskbar hidden for its page comes back.
        m_bBrowserFullScreen = false;
        for (NativeWindow hBar : {m_hTaskbar, rDesktop.startButton(), m_hSecondaryTaskbar}) {
            if (hBar && !rDesktop.isWindowVisible(hBar))
                rDesktop.showWindow(hBar, true);
        }
        return;
    }
    // Full screen means the frame spans the monitor's height or width and the render child starts
    // at the frame's top. Without a render child rcRender is empty with top 0, so the frame must
    // start at y=0. Example: monitor 1920x1080 and frame 1920x1040 with equal tops count as full
    // screen.
    const bool bFullScreen = (monitor.rect.height() == rcParent.height() || monitor.rect.width() == rcParent.width())
        && rcRender.top() == rcParent.top();
    m_bBrowserFullScreen = bFullScreen;
    const bool bChrome = m_strClassName == kChrome;
    // The primary monitor's taskbar and start button go together; on any other monitor only the
    // secondary taskbar is handled.
    if (monitor.primary) {
        if (!m_hTaskbar)
            return;
        const bool bVisible = rDesktop.isWindowVisible(m_hTaskbar);
        // Full screen hides a visible taskbar only for Chrome, while leaving full screen shows a
        // hidden taskbar for any browser.
        if (bFullScreen ? (bVisible && bChrome) : !bVisible) {
            rDesktop.showWindow(m_hTaskbar, !bFullScreen);
            if (NativeWindow hButton = rDesktop.startButton())
                rDesktop.showWindow(hButton, !bFullScreen);
        }
    } else if (m_hSecondaryTaskbar) {
        const bool bVisible = rDesktop.isWindowVisible(m_hSecondaryTaskbar);
        if (bFullScreen ? (bVisible && bChrome) : !bVisible)
            rDesktop.showWindow(m_hSecondaryTaskbar, !bFullScreen);
    }
}

void WindowControl::cuttingPartWindow(int left, int top, int width, int height, int round)
{
    // The first cut starts from the whole window in its own coordinates (0,0,w,h); later cuts
    // start from the stored region.
    const QRegion base = m_region ? *m_region : QRegion(0, 0, m_rcWindow.width(), m_rcWindow.height());
    m_region = base.subtracted(roundedHole(left, top, width, height, round));
    applyRegion();
    qCDebug(lcWindows) << "cuttingPartWindow";
}

void WindowControl::repairPartWindow(int left, int top, int width, int height, int round)
{
    // Without a region everything shows already.
    if (m_region) {
        m_region = m_region->united(roundedHole(left, top, width, height, round));
        applyRegion();
    }
    qCDebug(lcWindows) << "repairPartWindow";
}

void WindowControl::growRegionTo(int width, int height)
{
    // Without a region the window already shows everything and stays without one.
    if (m_region) {
        m_region = m_region->united(QRect(0, 0, width, height));
        applyRegion();
    }
    qCDebug(lcWindows) << "repairPartWindow";
}

void WindowControl::applyRegion()
{
    // An empty optional clears the native region; each change is logged for the tests.
    desktop().setWindowRegion(m_hSelfHwnd, m_region);
    logState();
}

void WindowControl::setWndCover(const QString& position, int size)
{
    // A window that fills its parent takes no cover margins.
    if (m_bFillParent)
        return;
    const CoverMargins old = m_rcCover;
    QRect rect = m_rcWindow;
    if (position == QLatin1String("left")) {
        m_rcCover.left = size;
        // The side moves by the change in size while the opposite edge stays put: a left cover
        // going 0→30 turns x=100, width 400 into x=130, width 370.
        rect.setRect(rect.x() + (size - old.left), rect.y(), rect.width() + (old.left - size), rect.height());
    } else if (position == QLatin1String("right")) {
        m_rcCover.right = size;
        rect.setWidth(rect.width() + (old.right - size));
    } else if (position == QLatin1String("top")) {
        m_rcCover.top = size;
        rect.setRect(rect.x(), rect.y() + (size - old.top), rect.width(), rect.height() + (old.top - size));
    } else if (position == QLatin1String("bottom")) {
        m_rcCover.bottom = size;
        rect.setHeight(rect.height() + (old.bottom - size));
    }
    // An unknown position reapplies the current geometry unchanged.
    setWndGeometry(rect.x(), rect.y(), rect.width(), rect.height(), true);
}

void WindowControl::adjustRenderToCover()
{
    if (m_bFillParent || !m_pComponents || isRenderFullScreen())
        return;
    // Negative margins count as 0.
    const int l = qMax(0, m_rcCover.left);
    const int t = qMax(0, m_rcCover.top);
    const int r = qMax(0, m_rcCover.right);
    const int b = qMax(0, m_rcCover.bottom);
    // The picture reaches under the covered strips, which lie outside the shrunken window.
    renderWidget()->setGeometry(-l, -t, width() + l + r, height() + t + b);
}

bool WindowControl::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == this) {
        if (event->type() == QEvent::Show || event->type() == QEvent::Hide)
            logState();
        else if (event->type() == QEvent::WindowActivate)
            qCDebug(lcWindows) << "WindowActivate";
        else if (event->type() == QEvent::WindowDeactivate)
            qCDebug(lcWindows) << "WindowDeactivate";
        // Always false, so the widget still handles these events itself.
        return false;
    }
    return QWidget::eventFilter(watched, event);
}

void WindowControl::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    // sigClosing is emitted only for an accepted close, after which the widget deletes itself.
    if (event->isAccepted())
        emit sigClosing(this);
}

void WindowControl::onQuitedFullScreen()
{
    qCDebug(lcWindows) << "Quited FullScreen";
    // An embedded window goes back into the browser it left in fullScreen; a floating one returns
    // to normal stacking.
    if (m_bEmbed)
        desktop().setParentWindow(m_hSelfHwnd, m_hParentHwnd);
    else
        applyZOrder(true);
}

void WindowControl::onParentDestroying(NativeWindow w)
{
    // The desktop reports this process's own windows, so a match means this native window is going
    // down with the browser's.
    if (w != m_hSelfHwnd || !m_bEmbed)
        return;
    // The native window went down with the browser's, and so did the
    // browser's own windows: none of them may be asked about any more.
    m_hParentHwnd = 0;
    m_hRenderHwnd = 0;
    m_hD3dHwnd = 0;
    if (isVisible()) {
        // Remembered so updateParentWnd shows the window again once it finds a new parent.
        m_bHiddenByParentDestroy = true;
        hide();
    }
    // A new native window, hidden, with the same region.
    destroy(true, true);
    create();
    m_hSelfHwnd = NativeWindow(winId());
    // The stored region is pushed to the new native window, which starts without one.
    if (m_region)
        applyRegion();
}
